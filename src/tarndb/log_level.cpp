#include "tarndb/log_level.h"

namespace zem::tarndb {

int library_log_level = LOG_LEVEL_INFO;

}  // namespace zem::tarndb
