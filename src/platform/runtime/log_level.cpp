#include "platform/runtime/log_level.h"

#include <atomic>

// The one definition of each library's level. The network and RPC levels live only here; the
// others stay weak so that a library which still defines its own level links without a clash.
#define ZEM_LIB_LEVEL __attribute__((weak))

namespace zem {

namespace metrics {
ZEM_LIB_LEVEL std::atomic<int> library_log_level = LOG_LEVEL_INFO;
}
namespace net {
std::atomic<int> library_log_level = LOG_LEVEL_INFO;
}
namespace rpc {
std::atomic<int> library_log_level = LOG_LEVEL_INFO;
}
namespace hvia {
ZEM_LIB_LEVEL std::atomic<int> library_log_level = LOG_LEVEL_INFO;
}
namespace smartnic::demux {
ZEM_LIB_LEVEL std::atomic<int> library_log_level = LOG_LEVEL_INFO;
}
namespace rix {
ZEM_LIB_LEVEL std::atomic<int> library_log_level = LOG_LEVEL_INFO;
}

}  // namespace zem
