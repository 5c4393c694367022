#include "framework/cli/cli_json.h"

#include <cstdlib>

#include "openvswitch/json.h"

namespace zem::Korvel {

std::string TakeJsonText(struct json* value) {
    if (value == nullptr) return "null";
    char* text = json_to_string(value, 0);
    std::string result(text);
    free(text);
    json_destroy(value);
    return result;
}

std::string LevelJsonText(const std::string& name) {
    struct json* object = json_object_create();
    json_object_put_string(object, "level", name.c_str());
    return TakeJsonText(object);
}

}  // namespace zem::Korvel
