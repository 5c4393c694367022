#include "framework/metrics/metric.h"

#include <cstdio>
#include <stdexcept>

#include "framework/logger.h"

namespace zem::metrics::detail {

void ThrowWrongValueType(uint64_t found, uint64_t wanted) {
    char text[96];
    std::snprintf(text, sizeof(text), "Metric: wrong value type (%lu != %lu)",
                  static_cast<unsigned long>(found), static_cast<unsigned long>(wanted));
    ZEM_LIB_LOG(zem::metrics::library_log_level, zem::LOG_LEVEL_ERROR, "zem-metrics")
        .tag(zem::Logger::ErrorCodeTag("MXLIB200").c_str())
        .put("%s", text);
    throw std::runtime_error(text);
}

}  // namespace zem::metrics::detail
