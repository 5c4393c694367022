#include "framework/util/json_file.h"

#include <boost/property_tree/json_parser.hpp>

#include "framework/logger.h"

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
    try {
        boost::property_tree::write_json(path, tree, std::locale(), true);
    } catch (const boost::property_tree::json_parser_error& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00001").c_str())
            .put("Failed to parse json config %s. Error (%s)", path.c_str(), e.what());
        return false;
    }
    return true;
}

}  // namespace Util
