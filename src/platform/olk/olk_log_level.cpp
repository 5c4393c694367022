#include "platform/olk/olk_log_level.h"

namespace zem::olk {

int library_log_level = 4;

}  // namespace zem::olk
