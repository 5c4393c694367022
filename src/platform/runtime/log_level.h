// Library log levels shared by the agent and the compiled-in platform libraries.
// Each library exports its own level (default LOG_LEVEL_INFO); the agent sets them at start-up
// and when the operator changes them. Plain ints: read racily by design, like the C libraries do.
#pragma once

#include <atomic>

#include <cstdint>

namespace zem {

enum LibraryLogLevel : int32_t {
    LOG_LEVEL_OFF = 0,
    LOG_LEVEL_FATAL = 1,
    LOG_LEVEL_ERROR = 2,
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_INFO = 4,
    LOG_LEVEL_DEBUG = 5,
    LOG_LEVEL_TRACE = 6
};

namespace metrics {
extern std::atomic<int> library_log_level;
}
namespace net {
extern std::atomic<int> library_log_level;
}
namespace rpc {
extern std::atomic<int> library_log_level;
}
namespace hvia {
extern std::atomic<int> library_log_level;
}
namespace smartnic::demux {
extern std::atomic<int> library_log_level;
}
namespace rix {
extern std::atomic<int> library_log_level;
}

}  // namespace zem
