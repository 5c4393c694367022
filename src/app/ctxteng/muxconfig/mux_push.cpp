/*
 * Hands a feeder's result code and text unchanged to the health reporter.
 */
#include "app/ctxteng/muxconfig/mux_push.h"

#include "app/ctxteng/ctxt_health.h"

namespace Ctxt {

void ReportContextError(int32_t code, const std::string& text) {
    CtxtHealth::GetInstance().SendHealthStatus(code, text);
}

}  // namespace Ctxt
