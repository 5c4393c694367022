// JSON files read into and written from boost property trees.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace Util {

// Reads the JSON file at path into tree. Returns true on success; false after
// an error line (OPS00001) when the file is missing or is not valid JSON.
// Other exceptions pass through.
bool ParseJsonConfig(const std::string& path, boost::property_tree::ptree& tree);

// Writes tree to path as pretty-printed JSON, the file replaced whole as
// WriteFileWhole does (safe_file.h). Returns true on success; false after an
// error line (OPS00001): "Failed to parse json config" when the tree cannot be
// written as JSON, "Refused to write json file" with the level refused and why,
// "Failed to write json file" when the write did not finish.
bool WriteJsonFile(const std::string& path, const boost::property_tree::ptree& tree);

}  // namespace Util
