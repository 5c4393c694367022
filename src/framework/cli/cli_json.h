// Turning the Open vSwitch library's JSON values into reply texts.
#pragma once

#include <string>

struct json;

namespace zem::Korvel {

// Serialises `value` compactly (no indentation, keys unsorted: in the library's own hash
// order, not the order they were put in) and destroys it.
// Takes ownership; a null value gives "null".
std::string TakeJsonText(struct json* value);

// {"level": name}, compact.
std::string LevelJsonText(const std::string& name);

}  // namespace zem::Korvel
