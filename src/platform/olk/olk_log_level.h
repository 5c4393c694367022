#pragma once

#include <atomic>

#include <cstdint>

namespace zem::olk {

// Log level of the profile service's own lines (zem::LibraryLogLevel values), INFO at start.
extern std::atomic<int> library_log_level;

}  // namespace zem::olk
