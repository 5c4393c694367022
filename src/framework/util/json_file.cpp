#include "framework/util/json_file.h"

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "framework/logger.h"
#include "framework/util/safe_file.h"

namespace Util {

bool ParseJsonConfig(const std::string& path, boost::property_tree::ptree& tree) {
    try {
        boost::property_tree::read_json(path, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00001").c_str())
            .put("Failed to parse json config %s. Error (%s)", path.c_str(), e.what());
        return false;
    }
    return true;
}

bool WriteJsonFile(const std::string& path, const boost::property_tree::ptree& tree) {
    std::ostringstream text;
    try {
        boost::property_tree::write_json(text, tree, true);
    } catch (const boost::property_tree::json_parser_error& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00001").c_str())
            .put("Failed to parse json config %s. Error (%s)", path.c_str(), e.what());
        return false;
    }
    std::string error;
    const FileWrite written = WriteFileWhole(path, text.str(), 0644, error);
    if (written != FileWrite::kWritten) {
        // Not a parse failure: the file's place was refused (the level named and why) or the
        // write did not finish.
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00001").c_str())
            .put(written == FileWrite::kNotOpened ? "Refused to write json file %s. Error (%s)"
                                                  : "Failed to write json file %s. Error (%s)",
                 path.c_str(), error.c_str());
        return false;
    }
    return true;
}

}  // namespace Util
