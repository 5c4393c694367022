/*
 * Converts between level names and numbers by position in two ordered tables: an entry's index is
 * its level, so moving or inserting a name renumbers the ones after it.
 */
#include "framework/cli/level_names.h"

#include <array>

namespace zem::Korvel {
namespace {

constexpr std::array<const char*, 7> kLogNames = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
constexpr std::array<const char*, 5> kTraceNames = {"off", "warn", "info", "debug", "trace"};

template <size_t N>
int FindName(const std::array<const char*, N>& names, const std::string& name) {
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i]) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

int LogLevelFromName(const std::string& name) {
    return FindName(kLogNames, name);
}

int TraceLevelFromName(const std::string& name) {
    return FindName(kTraceNames, name);
}

std::string TraceLevelToName(int level) {
    // Compared while still signed: -1 cast to size_t would become a huge index far past the table.
    if (level < 0 || level >= static_cast<int>(kTraceNames.size())) return std::string();
    return kTraceNames[static_cast<size_t>(level)];
}

}  // namespace zem::Korvel
