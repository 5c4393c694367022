/*
 * Wraps the guest-introspection library's calls so that callers get owned buffers, strings and
 * logged failures. Most queries run through TwoCalls: a first call learns the size, a second fills
 * a Buffer, which reaches the caller only on success. Records hold texts as pointers into that
 * same buffer, so BufferText checks them against its bounds before copying. The queries go through
 * Ctxt::OVSecLib(), while event mask and multiplexer configuration call the library directly. The
 * dump, status and address helpers turn records and codes into text. No state is kept between
 * calls.
 */
#include "app/ctxteng/ovsec_util.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <vector>

#include "app/ctxteng/ctxt_conversions.h"
#include "app/ctxteng/ovsec_lib_impl.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"

namespace OVSecUtil {

namespace {

constexpr const char* kComp = "ctxteng";
// Retries on top of the first attempt, so ConfigureMux makes at most 1 + 3 = 4 calls.
constexpr int kMuxRetries = 3;

// Strips blanks, tabs and line ends on both sides, so a carriage return that std::getline leaves
// on a line with a CRLF ending goes too.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    // Without this, a string of blanks would reach substr with npos as its start, which throws
    // std::out_of_range.
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// `text` is used as the format and gets one argument, the status name; a text that needs more goes
// through QueryTexts::log.
void LogError(const char* tag, const char* text, uint32_t status) {
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag(tag).put(text, StatusToString(status));
}

// A buffer of `size` bytes, zero-filled; false (and the memory line) when it cannot be had.
bool Allocate(uint32_t size, Buffer* out, const char* memoryText) {
    // At least one byte is requested, so a size of 0 still gives a non-null pointer with `size` 0.
    // The trailing () clears the bytes, so parts the library leaves unwritten read as zero.
    out->data.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
    if (!out->data) {
        out->size = 0;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX1054").put("%s", memoryText);
        return false;
    }
    out->size = size;
    return true;
}

// How a query's failures are logged: the size, memory and fetch lines (the memory line null for
// a throwing allocation), each with the status name as its first "%s"; `log`, when set, writes
// a line whose text takes more than the status name.
struct QueryTexts {
    const char* size;
    const char* memory;
    const char* fetch;
    std::function<void(const char* tag, const char* text, uint32_t status)> log;
    // Without `log` the line goes to LogError, which passes the status name only. A text with a
    // second conversion therefore needs `log`, or it would be formatted with a missing argument.
    void Log(const char* tag, const char* text, uint32_t status) const {
        if (log) {
            log(tag, text, status);
        } else {
            LogError(tag, text, status);
        }
    }
};

// The library's two calls through `call(buffer, size)`: the buffer on 0, else nothing (and the
// size or fetch line). A throwing allocation (no memory line) lets std::bad_alloc through.
template <typename Call>
uint32_t TwoCalls(Call&& call, Buffer* out, const QueryTexts& texts) {
    // Starts at 0 to match the null buffer; the library writes the wanted size here.
    uint32_t size = 0;
    uint32_t status = call(nullptr, &size);
    // The one answer that means a record is waiting. A success is returned as it stands with *out
    // untouched, so callers that go on to read the buffer have to test it as well as the status.
    if (status != OVSEC_ERROR_BUFFER_TOO_SMALL) {
        texts.Log("errorCode:CTX1053", texts.size, status);
        return status;
    }
    Buffer buffer;
    // No memory text selects the throwing path; std::bad_alloc then takes the place of
    // OVSEC_ERROR_NO_MEMORY.
    if (texts.memory == nullptr) {
        buffer.data.reset(new uint8_t[size == 0 ? 1 : size]());
        buffer.size = size;
    } else if (!Allocate(size, &buffer, texts.memory)) {
        return OVSEC_ERROR_NO_MEMORY;
    }
    // A copy, so that `size` still holds the allocated length when the two are compared below.
    uint32_t filled = size;
    status = call(buffer.data.get(), &filled);
    if (status != OVSEC_SUCCESS) {
        // The buffer is still local at this point, so a failed fetch drops it and leaves *out as
        // it was.
        texts.Log("errorCode:CTX1055", texts.fetch, status);
        return status;
    }
    // The library may have used less than it asked for; never more than the buffer.
    buffer.size = filled < size ? filled : size;
    *out = std::move(buffer);
    return OVSEC_SUCCESS;
}

template <typename Call>
uint32_t TwoCalls(Call&& call, Buffer* out, const char* sizeText, const char* memoryText,
                  const char* fetchText) {
    return TwoCalls(std::forward<Call>(call), out, QueryTexts{sizeText, memoryText, fetchText, nullptr});
}

// The user record's two texts.
uint32_t UserRecord(const Buffer& buffer, uint32_t status, std::string* userName, std::string* domainName) {
    // On failure both names keep what the caller put there.
    if (status != OVSEC_SUCCESS) return status;
    const auto* user = buffer.As<OVSecUserInfo>();
    // Covers a status of 0 that came without a record, as when the sizing call itself succeeds;
    // the names stay unchanged then too.
    if (user == nullptr) return status;
    const OVSecUserInfo record = *user;
    *userName = BufferText(buffer, record.userName, true);
    *domainName = BufferText(buffer, record.domainName, true);
    return status;
}

// One library text as a narrow string, the whole record of `buffer` being a text.
std::string WholeText(const Buffer& buffer, bool stopAtZero) {
    const auto* text = buffer.As<OVSecLibText>();
    if (text == nullptr) return std::string();
    std::string out = BufferText(buffer, *text, false);
    if (stopAtZero) {
        // Cuts at the first zero byte: the five bytes "100\0\0" become "100". Without the cut the
        // zeros would count in the string's length and in comparisons.
        const size_t zero = out.find('\0');
        if (zero != std::string::npos) out.resize(zero);
    }
    return out;
}

// A record that is one library text, in two calls with a throwing allocation. A failed sizing
// call is left to the caller to log (`*needed` the size the library wrote); a failed second
// call is logged with `fetchText` (`*needed` UINT32_MAX).
uint32_t TextRecord(uint32_t (Ctxt::IOVSecLib::*query)(void*, uint32_t*), bool stopAtZero, std::string* out,
                    uint32_t* needed, const char* fetchText) {
    // One reference for both calls, so the size and the data come from the same facade.
    Ctxt::IOVSecLib& lib = Ctxt::OVSecLib();
    uint32_t size = 0;
    uint32_t status = (lib.*query)(nullptr, &size);
    *needed = size;
    // Also the way out for a success that brings no data, which leaves *out untouched.
    if (status != OVSEC_ERROR_BUFFER_TOO_SMALL) return status;
    Buffer buffer;
    buffer.data.reset(new uint8_t[size == 0 ? 1 : size]());
    buffer.size = size;
    status = (lib.*query)(buffer.data.get(), &size);
    if (status != OVSEC_SUCCESS) {
        *needed = UINT32_MAX;
        LogError("errorCode:CTX1055", fetchText, status);
        return status;
    }
    *out = WholeText(buffer, stopAtZero);
    return status;
}

}  // namespace

// The text's pointer and length come from the record, so both are checked: the start must lie
// inside the buffer, and the length is cut to what remains. With a 100-byte buffer, a text at
// offset 90 that claims 50 bytes yields 10. With `convert` the bytes go through GuestTextToString;
// otherwise they are copied unchanged. A start out of bounds gives an empty string.
std::string BufferText(const Buffer& buffer, const OVSecLibText& text, bool convert) {
    const uint8_t* data = text.data;
    const uint32_t claimed = text.length;
    if (buffer.data == nullptr || data == nullptr || claimed == 0) return std::string();
    const uint8_t* begin = buffer.data.get();
    const uint8_t* end = begin + buffer.size;
    // `end` itself is refused: a text starting there has no byte in the buffer.
    if (data < begin || data >= end) return std::string();
    const size_t room = static_cast<size_t>(end - data);
    if (convert) {
        // The converter takes a 16-bit length, so only the low 16 bits of the claim count and the
        // cast below loses nothing: a claim of 0x10004 is read as 4 bytes.
        const size_t length = std::min<size_t>(claimed & 0xFFFFu, room);
        return Ctxt::GuestTextToString(data, static_cast<uint16_t>(length));
    }
    return std::string(reinterpret_cast<const char*>(data), std::min<size_t>(claimed, room));
}

// Splits the record into the id, as 32 lower-case hex digits, and the configuration path behind
// it. Both outputs are written together at the end, so an early return changes neither.
uint32_t GetVmId(std::string* vmId, std::string* configPath) {
    Buffer buffer;
    const uint32_t status = TwoCalls(
        [](void* b, uint32_t* size) { return Ctxt::OVSecLib().OVSecGetVMId(b, size); }, &buffer,
        "OVSecUtil: Failed to get VM Id, error: %s", "OVSecUtil: Failed to allocate memory for VM Id",
        "OVSecUtil: Failed to get VM Id, error: %s");
    if (status != OVSEC_SUCCESS || !buffer) return status;
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    // A record shorter than 16 bytes gives a shorter id, two digits a byte, and no path.
    const uint32_t idBytes = buffer.size < 16 ? buffer.size : 16;
    for (uint32_t i = 0; i < idBytes; ++i) {
        id.push_back(kHex[buffer.data[i] >> 4]);
        id.push_back(kHex[buffer.data[i] & 0xF]);
    }
    std::string path;
    // Ends at a zero byte or at the end of the record, so a missing terminator cannot lead past
    // the buffer.
    for (uint32_t i = 16; i < buffer.size && buffer.data[i] != 0; ++i)
        path.push_back(static_cast<char>(buffer.data[i]));
    *vmId = id;
    *configPath = path;
    return status;
}

// On failure *out keeps its earlier content, as in the other TwoCalls helpers that do not release
// it first.
uint32_t GetNetworkInfo(uint64_t event, Buffer* out) {
    return TwoCalls(
        [event](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecNetworkGetEventInfo(event, b, size);
        },
        out, "OVSecUtil: Failed to fetch networkInfo buffer length for VM,error: %s",
        "OVSecUtil: Failed to allocate memory for network info",
        "OVSecUtil: Failed to fetch networkInfo for VM, error %s");
}

uint32_t GetNetworkEventProcessHash(uint64_t event, Buffer* out) {
    return TwoCalls(
        [event](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecQueryNetworkEventInformation(event, OVSEC_NETWORK_EVENT_INFO_HASH, b,
                                                                      size);
        },
        out, "OVSecUtil: Failed to fetch network event info - processHashInfo buffer length, error: %s",
        "OVSecUtil: Failed to allocate memory for network event info - processHashInfo",
        "OVSecUtil: Failed to fetch network event info - processHashInfo, error: %s");
}

// Asks the same question as GetSessionGroupInfo, but leaves an earlier buffer in *out when the
// query fails, and logs other texts.
uint32_t GetNetworkEventProcessGroup(uint32_t sessionId, Buffer* out) {
    return TwoCalls(
        [sessionId](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecQuerySessionInfo(sessionId, OVSEC_SESSION_INFO_GROUPS, b, size);
        },
        out, "OVSecUtil: Failed to fetch network event info - processGroupInfo buffer length, error: %s",
        "OVSecUtil: Failed to allocate memory for network event info - processGroupInfo",
        "OVSecUtil: Failed to fetch network event info - processGroupInfo, error: %s");
}

// The null memory text makes a failed allocation throw std::bad_alloc here, so callers must be
// ready for that.
uint32_t GetLogonSessions(Buffer* out) {
    return TwoCalls(
        [](void* b, uint32_t* size) { return Ctxt::OVSecLib().OVSecQueryLogonSessionsEx(b, size); }, out,
        "OVSecUtil: Failed to fetch network event info - logonSessionListEx buffer length, error: %s",
        nullptr, "OVSecUtil: Failed to fetch network event info - logonSessionListEx, error: %s");
}

uint32_t QueryNetworkEventProcessInfo(uint64_t event, Buffer* out) {
    return TwoCalls(
        [event](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecQueryNetworkEventInformation(event, OVSEC_NETWORK_EVENT_INFO_PROCESS,
                                                                      b, size);
        },
        out, "OVSecUtil: Failed to fetch network event info - processInfo buffer length, error: %s",
        "OVSecUtil: Failed to allocate memory for network event info - processInfo",
        "OVSecUtil: Failed to fetch network event info - processInfo, error: %s");
}

uint32_t GetProcessHash(uint64_t process, Buffer* out) {
    return TwoCalls(
        [process](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecQueryProcessInfo(process, OVSEC_PROCESS_INFO_HASH, b, size);
        },
        out, "OVSecUtil: Failed to fetch processHashInfo buffer length, error: %s",
        "OVSecUtil: Failed to allocate memory for processHashInfo",
        "OVSecUtil: Failed to fetch processHashInfo, error: %s");
}

uint32_t GetProcessGroupInfo(uint64_t process, Buffer* out) {
    return TwoCalls(
        [process](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecQueryProcessInfo(process, OVSEC_PROCESS_INFO_GROUPS, b, size);
        },
        out, "OVSecUtil: Failed to fetch processGroupInfo buffer length, error: %s",
        "OVSecUtil: Failed to allocate memory for processGroupInfo",
        "OVSecUtil: Failed to fetch processGroupInfo, error: %s");
}

uint32_t GetSessionGroupInfo(uint32_t sessionId, Buffer* out) {
    // Lets go of any earlier record before the query, so a failure does not leave an old session's
    // groups behind.
    out->Release();
    return TwoCalls(
        [sessionId](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecQuerySessionInfo(sessionId, OVSEC_SESSION_INFO_GROUPS, b, size);
        },
        out, "OVSecUtil: Failed to query session group info, status: %s",
        "OVSecUtil: Failed to allocate memory for session group info",
        "OVSecUtil: Failed to query session group info, status: %s");
}

uint32_t GetSystemEventInfo(uint64_t event, Buffer* out) {
    out->Release();
    return TwoCalls(
        [event](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecQuerySystemEventInformation(event, OVSEC_SYSTEM_EVENT_INFO_SESSION,
                                                                     b, size);
        },
        out, "OVSecUtil: Failed to fetch systemEventInfo, error: %s",
        "OVSecUtil: Insufficient memory to allocate systemEventInfo",
        "OVSecUtil: Failed to fetch systemEventInfo, error: %s,");
}

uint32_t GetSidInfo(uint64_t context, const std::string& sid, std::string* userName,
                    std::string* domainName) {
    // Points at the caller's characters without copying them; `sid` outlives both calls, as they
    // end before this method returns.
    const OVSecLibText text{static_cast<uint32_t>(sid.size()), reinterpret_cast<const uint8_t*>(sid.data())};
    // Both lines take the sid as a second argument, so `log` is set; the null memory text lets
    // std::bad_alloc through.
    QueryTexts texts{
        "OVSecUtil: Failed to query sid info, error: %s sid: %s", nullptr,
        "OVSecUtil: Failed to query sid info, error: %s sid: %s",
        [&sid](const char* tag, const char* line, uint32_t status) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag(tag).put(line, StatusToString(status), sid.c_str());
        }};
    Buffer buffer;
    const uint32_t status = TwoCalls(
        [context, &text](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecQuerySidInfo(context, &text, b, size);
        },
        &buffer, texts);
    return UserRecord(buffer, status, userName, domainName);
}

uint32_t GetLinuxUidInfo(uint64_t context, uint32_t uid, std::string* userName, std::string* domainName) {
    QueryTexts texts{"OVSecUtil: Failed to query Linux uid info, error: %s uid: %u", nullptr,
                     "OVSecUtil: Failed to query Linux uid info, error: %s uid: %u",
                     [uid](const char* tag, const char* line, uint32_t status) {
                         ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                             .tag(tag)
                             .put(line, StatusToString(status), static_cast<unsigned>(uid));
                     }};
    Buffer buffer;
    const uint32_t status = TwoCalls(
        [context, uid](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecLinuxQueryUidInfo(context, uid, b, size);
        },
        &buffer, texts);
    return UserRecord(buffer, status, userName, domainName);
}

// Makes the two calls itself, as three first answers are told apart: a size to fetch, an agent
// that does not support the query, and success with nothing to fetch. Any other status is logged
// and returned.
uint32_t GetOsInfo(Buffer* out) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("OVSecUtil: Querying operating system information");
    uint32_t size = 0;
    uint32_t status = Ctxt::OVSecLib().OVSecQuerySystemInfo(OVSEC_SYSTEM_INFO_OS, nullptr, &size);
    if (status == OVSEC_ERROR_BUFFER_TOO_SMALL) {
        Buffer buffer;
        if (!Allocate(size, &buffer, "OVSecUtil: Failed to allocate memory for os info"))
            return OVSEC_ERROR_NO_MEMORY;
        uint32_t filled = size;
        status = Ctxt::OVSecLib().OVSecQuerySystemInfo(OVSEC_SYSTEM_INFO_OS, buffer.data.get(), &filled);
        if (status == OVSEC_SUCCESS) {
            if (filled < size) buffer.size = filled;
            DumpOsInfo(buffer);
        }
        *out = std::move(buffer);
        // The record is handed over whatever the second call answered, so the status has to be
        // read before the bytes.
        return status;
    }
    // An agent that does not support the query is treated as a Windows guest: the caller gets a
    // zeroed record with that type in it, yet the status stays OVSEC_ERROR_NOT_SUPPORTED.
    if (status == OVSEC_ERROR_NOT_SUPPORTED) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("OVSecUtil: OVSecQuerySystemInfo OVSEC_SYSTEM_INFO_OS returned %s", StatusToString(status));
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("OVSecUtil: Detected old thin agent from OS Info");
        Buffer buffer;
        if (!Allocate(sizeof(OVSecOsInfo), &buffer, "OVSecUtil: Failed to allocate memory for os info")) {
            return OVSEC_ERROR_NO_MEMORY;
        }
        const uint32_t windows = OVSEC_OS_WINDOWS;
        // Fills the first four bytes; the rest stays zero from Allocate, so the version fields
        // read as 0.
        memcpy(buffer.data.get(), &windows, sizeof(windows));
        *out = std::move(buffer);
        return status;
    }
    if (status == OVSEC_SUCCESS) {
        // An empty buffer makes the dump log its line for a missing record; *out stays as it was.
        DumpOsInfo(Buffer());
        return status;
    }
    LogError("errorCode:CTX1055", "OVSecUtil: Failed to query system info: %s", status);
    return status;
}

// Writes *rdsh only when an entry with key 1 is found, so the caller has to set a default before
// the call. The first such entry decides.
uint32_t GetOsInfoEx(bool* rdsh) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("OVSecUtil: Querying operating system information with OVSEC_SYSTEM_INFO_OS_EX");
    Buffer buffer;
    const uint32_t status = TwoCalls(
        [](void* b, uint32_t* size) {
            return Ctxt::OVSecLib().OVSecQuerySystemInfo(OVSEC_SYSTEM_INFO_OS_EX, b, size);
        },
        &buffer, "OVSecUtil: Failed to query OS Info Ex, error: %s",
        "OVSecUtil: Failed to allocate memory for OSInfoEx",
        "OVSecUtil: ERROR. Failed to query OS Info Ex, error: %s");
    // A record that ends before its entries is not read at all; the unsigned subtraction below
    // would wrap around for one.
    if (status != OVSEC_SUCCESS || buffer.size < offsetof(OVSecOsInfoEx, entries)) return status;
    uint32_t count = 0;
    memcpy(&count, buffer.data.get() + offsetof(OVSecOsInfoEx, count), sizeof(count));
    // The count is the guest's word: only entries inside the buffer are read.
    const size_t room = (buffer.size - offsetof(OVSecOsInfoEx, entries)) / sizeof(OVSecOsInfoExEntry);
    const uint8_t* begin = buffer.data.get();
    const uint8_t* end = begin + buffer.size;
    // With a count of 1000 and room for 3 entries, the loop stops after 3.
    for (size_t i = 0; i < count && i < room; ++i) {
        OVSecOsInfoExEntry entry;
        // Copied out bytewise, so the entry's alignment inside the record does not matter.
        memcpy(&entry, begin + offsetof(OVSecOsInfoEx, entries) + i * sizeof(entry), sizeof(entry));
        if (entry.key != 1) continue;
        // A value byte outside the record reads as "not a session host".
        *rdsh = entry.value != nullptr && entry.value >= begin && entry.value < end && *entry.value == 1;
        break;
    }
    return status;
}

// Follows GetOsInfo's pattern, except that an agent without the query gets no substitute record:
// *out is left alone and the status returned.
uint32_t GetGiInfo(Buffer* out) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("OVSecUtil: Querying GI information");
    uint32_t size = 0;
    uint32_t status = Ctxt::OVSecLib().OVSecQuerySystemInfo(OVSEC_SYSTEM_INFO_INTROSPECTION, nullptr, &size);
    if (status == OVSEC_ERROR_BUFFER_TOO_SMALL) {
        Buffer buffer;
        if (!Allocate(size, &buffer, "OVSecUtil: Failed to allocate memory for GI info"))
            return OVSEC_ERROR_NO_MEMORY;
        uint32_t filled = size;
        status = Ctxt::OVSecLib().OVSecQuerySystemInfo(OVSEC_SYSTEM_INFO_INTROSPECTION, buffer.data.get(),
                                                       &filled);
        if (status == OVSEC_SUCCESS && filled < size) buffer.size = filled;
        DumpGiInfo(buffer);
        *out = std::move(buffer);
        return status;
    }
    if (status == OVSEC_ERROR_NOT_SUPPORTED) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("OVSecUtil: OVSecQuerySystemInfo OVSEC_SYSTEM_INFO_INTROSPECTION returned %s",
                 StatusToString(status));
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("OVSecUtil: Detected old thin agent from GI Info");
        DumpGiInfo(Buffer());
        return status;
    }
    if (status == OVSEC_SUCCESS) {
        DumpGiInfo(Buffer());
        return status;
    }
    LogError("errorCode:CTX1055", "OVSecUtil: Failed to query GI info: %s", status);
    return status;
}

uint32_t GetSolutionId(std::string* out) {
    uint32_t needed = 0;
    const uint32_t status = TextRecord(&Ctxt::IOVSecLib::OVSecGetSolutionId, true, out, &needed,
                                       "OVSecUtil: Failed to get Solution Id, error: %s");
    if (status == OVSEC_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("OVSecUtil: Solution ID for MUX alarm: [%s]", out->c_str());
    } else if (needed != UINT32_MAX) {
        // `needed` tells the two failures apart: a failed sizing call is logged here with its byte
        // count, while UINT32_MAX means that TextRecord has already logged a failed fetch.
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1053")
            .put("OVSecUtil: Failed to get Solution Id, bytes needed are: %u, error: %s", needed,
                 StatusToString(status));
    }
    return status;
}

// `record` has to be the whole buffer, not just the OVSecOsInfo part, because the text fields
// point into it and BufferText checks them against it. An OS type other than Windows or Linux logs
// the heading alone.
void DumpOsInfo(const Buffer& record) {
    const auto* os = record.As<OVSecOsInfo>();
    if (os == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Variable: osInfo NULL");
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("OVSecUtil: OS Information:");
    auto trace = [](const char* format, auto... values) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put(format, values...);
    };
    if (os->osType == OVSEC_OS_WINDOWS) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("\tGuestOS Type      : Windows");
        trace("\tMajor Version     : %u", static_cast<unsigned>(os->win.majorVersion));
        trace("\tMinor version     : %u", static_cast<unsigned>(os->win.minorVersion));
        trace("\tBuild Number      : %u", static_cast<unsigned>(os->win.buildNumber));
        const OVSecLibText servicePackText = os->win.servicePack;
        const std::string servicePack = BufferText(record, servicePackText, true);
        // The service pack and product lines appear only when there is a service pack name.
        if (!servicePack.empty()) {
            trace("\tService Pack      : %s", servicePack.c_str());
            trace("\tService pack Major: %d", static_cast<int>(os->win.servicePackMajor));
            trace("\tService pack Minor: %d", static_cast<int>(os->win.servicePackMinor));
            trace("\tProduct Type      : %d\n", static_cast<int>(os->win.productType));
        }
    } else if (os->osType == OVSEC_OS_LINUX) {
        // Entry i belongs to lin[i], so the order here must follow the record's eight fields.
        static const char* const kLines[] = {
            "\tLSB version              : %s", "\tDistribution Id          : %s",
            "\tDistribution Description : %s", "\tDistribution Release     : %s",
            "\tDistribution Codename    : %s", "\tKernel release           : %s",
            "\tKernel version           : %s", "\tOperating System         : %s\n"};
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("\tGuestOS Type             : Linux");
        for (size_t i = 0; i < 8; ++i) {
            const OVSecLibText field = os->lin[i];
            const std::string text = BufferText(record, field, false);
            if (!text.empty()) trace(kLines[i], text.c_str());
        }
    }
}

void DumpGiInfo(const Buffer& record) {
    const auto* gi = record.As<OVSecGiInfo>();
    if (gi == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("OVSecUtil: NULL GI Info");
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("OVSecUtil: GI Information:");
    auto trace = [&](const char* format, const OVSecLibText& field, bool convert) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put(format, BufferText(record, field, convert).c_str());
    };
    if (gi->osType == OVSEC_OS_WINDOWS) {
        trace("\tDriver version : %s", gi->win.driverVersion, true);
        trace("\tNetwork driver version : %s", gi->win.networkDriverVersion, true);
        trace("\tTools version : %s", gi->win.toolsVersion, true);
        trace("\tUMC version : %s", gi->win.umcVersion, true);
    } else if (gi->osType == OVSEC_OS_LINUX) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("\tThin agent Driver status is: %u", static_cast<unsigned>(gi->lin.status));
        trace("\tThin agent version     : %s", gi->lin.version, false);
        trace("\tNetwork driver version : %s", gi->lin.networkDriverVersion, false);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("\tIntrospection info: Unknown OS");
    }
}

// Names a status from two tables: 0 to 31 index kLow directly, and 256 to 260 index kHigh after
// 256 is taken off, so 257 is OVSEC_ERROR_ENTRY_NOT_FOUND. Anything else, such as 40, is logged
// with its number and gets a fixed text. The strings are static, so callers must not free them.
const char* StatusToString(uint32_t status) {
    // The position is the status value: an entry added or removed in the middle would misname
    // those after it.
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

// These statuses are not in StatusToString's tables. Success has no case here, so callers should
// ask only after a failure, as ConfigureMux does.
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

// With `replace` the mask is written as it is and `enable` has no effect; otherwise the current
// mask is read and changed. From a current 0x6, a mask of 0x3 gives 0x7 when enabling and 0x4 when
// disabling.
uint32_t ConfigureEventsMask(uint64_t mask, bool enable, bool replace) {
    // Cleared first, so with `replace` any field besides the mask is sent as zero; without it the
    // query fills the record and only the mask is changed.
    OVSecConfiguration record{};
    if (replace) {
        record.eventsMask = mask;
    } else {
        uint32_t size = sizeof(record);
        // The name resolves to the library's own function, not to the facade, so a substitute
        // IOVSecLib does not see this call.
        const uint32_t status = OVSecQueryConfiguration(&record, &size);
        if (status != OVSEC_SUCCESS) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX1055")
                .put("OVSecUtil: Failed to get OVSec configuration, error: %s", StatusToString(status));
            // Nothing is written while the current mask is unknown, as the bits outside `mask`
            // could be lost.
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

// Repeats the call while the multiplexer's socket fails, without a pause between attempts; any
// other status ends the loop at once. The same bytes are sent each time, so `buffer` must stay
// valid until the return.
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
    uint32_t needed = 0;
    // The false keeps zero bytes in the text, unlike in GetSolutionId.
    const uint32_t status = TextRecord(&Ctxt::IOVSecLib::OVSecGetHealthStatus, false, out, &needed,
                                       "OVSecUtil: Failed to get health status, error: %s");
    if (status == OVSEC_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("OVSecUtil: Context health status: [%s]", out->c_str());
    } else if (needed != UINT32_MAX) {
        LogError("errorCode:CTX1053", "OVSecUtil: Failed to get health status, error: %s", status);
    }
    return status;
}

// Reads name=value lines and returns the value of the first kq.uuid line, stripped of outer blanks
// and of double quotes: KQ.UUID = "12-ab" gives 12-ab. A file that cannot be opened and a file
// without the key both give an empty string.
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
        // Splits at each '=' and keeps empty pieces: a=b gives two, a= also two with the second
        // empty, a=b=c three.
        for (;;) {
            const size_t eq = line.find('=', start);
            pieces.push_back(line.substr(start, eq == std::string::npos ? std::string::npos : eq - start));
            if (eq == std::string::npos) break;
            start = eq + 1;
        }
        // Lines without exactly one '=' are logged and skipped, blank lines included, and the
        // reading goes on.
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

// Writes into the caller's buffer and returns it, or returns null with the buffer untouched when a
// pointer is null or the length is 0. A family that is neither 0 (IPv4) nor 1 (IPv6) gives a
// message text, which snprintf cuts to fit.
char* IpToString(char* buffer, size_t length, const OVSecIpAddress* ip) {
    if (ip == nullptr || buffer == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX1051").put("Invalid IP pointer.");
        return nullptr;
    }
    // The failure branch at the end writes one byte, so a length of 0 must stop here.
    if (length == 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX1051").put("Invalid ipStrLen");
        return nullptr;
    }
    if (ip->family != 0 && ip->family != 1) {
        snprintf(buffer, length, "Invalid ip type %d", static_cast<int>(ip->family));
        return buffer;
    }
    // inet_ntop fails when the text does not fit; an IPv4 address can need 16 bytes and an IPv6
    // one 46, the final zero included. The caller then gets an empty string, not a null result.
    if (inet_ntop(ip->family == 0 ? AF_INET : AF_INET6, ip->address, buffer,
                  static_cast<socklen_t>(length)) == nullptr) {
        buffer[0] = '\0';
    }
    return buffer;
}

}  // namespace OVSecUtil
