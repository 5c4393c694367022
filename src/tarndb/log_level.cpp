#include "tarndb/log_level.h"

#include <atomic>

namespace zem::tarndb {

std::atomic<int> library_log_level = LOG_LEVEL_INFO;

}  // namespace zem::tarndb
