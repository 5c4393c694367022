// The log-level environment value (Logger::ParseLogLevelEnv) on arbitrary text: a level only for
// one of the six names exactly as written, -1 for anything else, and never a read past the
// value's end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The value as the environment holds it: its own allocation, ending at its first NUL.
    const std::string value(reinterpret_cast<const char*>(data), size);
    const char* text = value.c_str();
    static const struct {
        const char* name;
        int level;
    } kNames[] = {{"PANIC", zem::LOG_LEVEL_FATAL},     {"ERROR", zem::LOG_LEVEL_ERROR},
                  {"WARNING", zem::LOG_LEVEL_WARNING}, {"INFO", zem::LOG_LEVEL_INFO},
                  {"VERBOSE", zem::LOG_LEVEL_DEBUG},   {"TRIVIA", zem::LOG_LEVEL_TRACE}};
    int expected = -1;
    for (const auto& n : kNames) {
        if (std::strcmp(text, n.name) == 0) expected = n.level;
    }
    if (zem::Logger::ParseLogLevelEnv(text) != expected) std::abort();
    return 0;
}
