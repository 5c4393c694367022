#include "app/ctxteng/ovsec_util.h"

#include "framework/logger.h"

namespace OVSecUtil {

const char* GetStatusName(uint32_t status) {
    static const char* const kLow[] = {"OVSEC_SUCCESS",
                                       "OVSEC_ERROR_ALREADY_SET",
                                       "OVSEC_ERROR_INVALID_HANDLE",
                                       "OVSEC_ERROR_OUT_OF_RANGE",
                                       "OVSEC_ERROR_TIMEOUT",
                                       "OVSEC_ERROR_VM_DISCONNECTED",
                                       "OVSEC_ERROR_UNSUCCESSFUL",
                                       "OVSEC_ERROR_INVALID_SEEK_POS",
                                       "OVSEC_ERROR_NOT_INITIALIZED",
                                       "OVSEC_ERROR_REQ_VER_TOO_OLD",
                                       "OVSEC_ERROR_REQ_VER_TOO_NEW",
                                       "OVSEC_ERROR_INVALID_POINTER",
                                       "OVSEC_ERROR_INVALID_PARAMETER",
                                       "OVSEC_ERROR_BUFFER_TOO_SMALL",
                                       "OVSEC_ERROR_WRONG_CONTEXT",
                                       "OVSEC_ERROR_INVALID_CONFIG",
                                       "OVSEC_ERROR_ODS_BAD_MAX_PAUSE",
                                       "OVSEC_ERROR_ODS_WRONG_CONTEXT",
                                       "OVSEC_ERROR_ODS_UNKNOWN_FLAG",
                                       "OVSEC_ERROR_INVALID_PATH",
                                       "OVSEC_ERROR_ACCESS_DENIED",
                                       "OVSEC_ERROR_NO_MEMORY",
                                       "OVSEC_ERROR_DISK_FULL",
                                       "OVSEC_ERROR_WRONG_GUEST_OS",
                                       "OVSEC_ERROR_NOT_SUPPORTED",
                                       "OVSEC_ERROR_FILE_SYSTEM_ERROR",
                                       "OVSEC_ERROR_EVENT_TERMINATED",
                                       "OVSEC_ERROR_LOCK_CONFLICT",
                                       "OVSEC_ERROR_NOT_FOUND",
                                       "OVSEC_ERROR_ALREADY_UNLOADED",
                                       "OVSEC_ERROR_WRONG_CALL_ORDER",
                                       "OVSEC_ERROR_PROCESS_IS_TERMINATING"};
    static const char* const kHigh[] = {"OVSEC_ERROR_PANIC", "OVSEC_ERROR_ENTRY_NOT_FOUND",
                                        "OVSEC_ERROR_GUEST_NOT_SUPPORTED", "OVSEC_ERROR_GUEST_NOT_READY",
                                        "OVSEC_ERROR_RESOURCE_NOT_FOUND"};
    if (status < sizeof(kLow) / sizeof(kLow[0])) return kLow[status];
    if (status >= 256 && status - 256 < sizeof(kHigh) / sizeof(kHigh[0])) return kHigh[status - 256];
    ZEM_LOG(zem::LOG_LEVEL_ERROR, "ctxteng")
        .tag("errorCode:CTX1051")
        .put("OVSecUtil: Error: Unknown error code: 0x%x", status);
    return "*** Unknown OVSEC error code";
}

}  // namespace OVSecUtil
