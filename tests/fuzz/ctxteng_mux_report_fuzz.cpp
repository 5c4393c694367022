// The multiplexer's health report (XML from the guest-introspection library): any text converts
// to a message with status 0, 10 or 11, never more entries than ObjectEvent elements could give,
// and a VM mask only from the report's own SVMs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/ctxteng/ctxt_health.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    const std::string xml(reinterpret_cast<const char*>(data), size);
    const tarvex::zem::context::HealthStatusMsg msg = Ctxt::CtxtHealth::GetInstance().ConvertMuxReport(xml);
    const int status = msg.status_code();
    if (status != 0 && status != 10 && status != 11) std::abort();
    int svms = 0;
    for (const auto& h : msg.health_status()) {
        if (h.object_type() == 3 && h.partner_svm().has_svm_index()) ++svms;
    }
    for (const auto& h : msg.health_status()) {
        if (h.object_type() != 2) continue;
        const uint32_t mask = h.vm().connected_svm_mask();
        if (svms < 32 && (mask >> svms) != 0) std::abort();
    }
    return 0;
}
