/*
 * Defines the one shared, atomic log level of this namespace.
 */
#include "platform/olk/olk_log_level.h"

#include <atomic>

namespace zem::olk {

std::atomic<int> library_log_level = 4;

}  // namespace zem::olk
