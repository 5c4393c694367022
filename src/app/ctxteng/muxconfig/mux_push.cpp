#include "app/ctxteng/muxconfig/mux_push.h"

#include <vector>

#include "app/ctxteng/ctxt_health.h"
#include "app/ctxteng/ovsec_util.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"

namespace OVSecUtil {
namespace {
constexpr const char* kComp = "ctxteng";
}

const char* MuxStatusToString(uint32_t status) {
    switch (status) {
        case OVSEC_MUX_ERROR_PARSING_CONFIG:
            return "OVSEC_MUX_ERROR_PARSING_CONFIG";
        case OVSEC_MUX_ERROR_QUMI_SOCKET:
            return "OVSEC_MUX_ERROR_QUMI_SOCKET";
        case OVSEC_MUX_ERROR_UNKNOWN:
            return "OVSEC_MUX_ERROR_UNKNOWN";
        case OVSEC_MUX_ERROR_UNIX_SOCKET:
            return "OVSEC_MUX_ERROR_UNIX_SOCKET";
        default:
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX1052")
                .put("OVSecUtil: Error: Unknown mux error code: 0x%x", status);
            return "*** Unknown OVSecMux error code";
    }
}

uint32_t ConfigureMux(const uint8_t* buffer, uint32_t length) {
    uint32_t status = OVSecConfigureMux(buffer, length);
    for (int attempt = 1; status == OVSEC_MUX_ERROR_UNIX_SOCKET && attempt <= 3; ++attempt) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Retry attempt %d to configure MUX.", attempt);
        status = OVSecConfigureMux(buffer, length);
    }
    if (status == 0) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("OVSecUtil: Successfully configured Mux");
    } else {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1055")
            .put("OVSecUtil: Failed to configure Mux, error: %s", MuxStatusToString(status));
    }
    return status;
}

uint32_t GetHealthStatus(std::string* out) {
    uint32_t size = 0;
    uint32_t status = OVSecGetHealthStatus(nullptr, &size);
    if (status == OVSEC_ERROR_BUFFER_TOO_SMALL && size > 0) {
        std::vector<char> buffer(size);
        status = OVSecGetHealthStatus(buffer.data(), &size);
        if (status == OVSEC_SUCCESS) {
            out->assign(buffer.data(), size > 0 && buffer[size - 1] == '\0' ? size - 1 : size);
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("OVSecUtil: Context health status: [%s]", out->c_str());
            return status;
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX1055")
        .put("OVSecUtil: Failed to get health status, error: %s", GetStatusName(status));
    return status;
}

}  // namespace OVSecUtil

namespace Ctxt {

void ReportContextError(int32_t code, const std::string& text) {
    CtxtHealth::GetInstance().SendHealthStatus(code, text);
}

}  // namespace Ctxt
