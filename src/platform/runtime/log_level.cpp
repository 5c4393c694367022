#include "platform/runtime/log_level.h"

// The levels are defined here, weak, so that a library which still defines its own level links
// without a clash; there is one variable per library either way.
#define ZEM_LIB_LEVEL __attribute__((weak))

namespace zem {

namespace metrics {
ZEM_LIB_LEVEL int library_log_level = LOG_LEVEL_INFO;
}
namespace net {
ZEM_LIB_LEVEL int library_log_level = LOG_LEVEL_INFO;
}
namespace rpc {
ZEM_LIB_LEVEL int library_log_level = LOG_LEVEL_INFO;
}
namespace hvia {
ZEM_LIB_LEVEL int library_log_level = LOG_LEVEL_INFO;
}
namespace smartnic::demux {
ZEM_LIB_LEVEL int library_log_level = LOG_LEVEL_INFO;
}
namespace rix {
ZEM_LIB_LEVEL int library_log_level = LOG_LEVEL_INFO;
}

}  // namespace zem
