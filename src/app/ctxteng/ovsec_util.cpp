#include "app/ctxteng/ovsec_util.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"

namespace OVSecUtil {

namespace {

constexpr const char* kComp = "ctxteng";
constexpr int kMuxRetries = 3;

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

const char* StatusToString(uint32_t status) {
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
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX1051")
        .put("OVSecUtil: Error: Unknown error code: 0x%x", status);
    return "*** Unknown OVSEC error code";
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

uint32_t ConfigureEventsMask(uint64_t mask, bool enable, bool replace) {
    OVSecConfiguration record{};
    if (replace) {
        record.eventsMask = mask;
    } else {
        uint32_t size = sizeof(record);
        const uint32_t status = OVSecQueryConfiguration(&record, &size);
        if (status != OVSEC_SUCCESS) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX1055")
                .put("OVSecUtil: Failed to get OVSec configuration, error: %s", StatusToString(status));
            return status;
        }
        const uint64_t old = record.eventsMask;
        if (enable) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("OVSecUtil: Events mask to enable: 0x%lX, original mask: 0x%lX",
                     static_cast<unsigned long>(mask), static_cast<unsigned long>(old));
            record.eventsMask = old | mask;
        } else {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("OVSecUtil: Events mask to disable: 0x%lX, original mask: 0x%lX",
                     static_cast<unsigned long>(mask), static_cast<unsigned long>(old));
            record.eventsMask = old & ~mask;
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("OVSecUtil: Setting ovsec configuration, eventsMask: 0x%lX",
             static_cast<unsigned long>(record.eventsMask));
    const uint32_t status = OVSecSetConfiguration(&record);
    if (status != OVSEC_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1055")
            .put("OVSecUtil: Failed to set OVSec configuration, error: %s", StatusToString(status));
    }
    return status;
}

uint32_t ConfigureMux(const void* buffer, uint32_t length) {
    uint32_t status = OVSecConfigureMux(buffer, length);
    for (int attempt = 1; status == OVSEC_MUX_ERROR_UNIX_SOCKET && attempt <= kMuxRetries; ++attempt) {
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

std::string GetKqUuidFromPendoFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_FILE_OPEN")
            .put("OVSecUtil: Failed to open file %s, file may not exist", path.c_str());
        return std::string();
    }
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> pieces;
        size_t start = 0;
        for (;;) {
            const size_t eq = line.find('=', start);
            pieces.push_back(line.substr(start, eq == std::string::npos ? std::string::npos : eq - start));
            if (eq == std::string::npos) break;
            start = eq + 1;
        }
        if (pieces.size() != 2) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:ERR_CTXT_PENDO_FILE")
                .put("OVSecUtil: Malformed string %s in PENDO File %s", line.c_str(), path.c_str());
            continue;
        }
        if (!EqualsIgnoreCase(Trim(pieces[0]), "kq.uuid")) continue;
        std::string value = Trim(pieces[1]);
        std::string out;
        for (char c : value) {
            if (c != '"') out.push_back(c);
        }
        return out;
    }
    return std::string();
}

char* IpToString(char* buffer, size_t length, const OVSecIpAddress* ip) {
    if (ip == nullptr || buffer == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX1051").put("Invalid IP pointer.");
        return nullptr;
    }
    if (length == 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX1051").put("Invalid ipStrLen");
        return nullptr;
    }
    if (ip->family != 0 && ip->family != 1) {
        snprintf(buffer, length, "Invalid ip type %d", static_cast<int>(ip->family));
        return buffer;
    }
    if (inet_ntop(ip->family == 0 ? AF_INET : AF_INET6, ip->address, buffer,
                  static_cast<socklen_t>(length)) == nullptr) {
        buffer[0] = '\0';
    }
    return buffer;
}

}  // namespace OVSecUtil
