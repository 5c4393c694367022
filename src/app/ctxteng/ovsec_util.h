// Helpers over the guest-introspection library: the names of its status codes, the typed
// queries that hide the library's two calls for a record of variable size (ask the size,
// allocate, ask again), the events-mask configuration, the multiplexer configuration push (with
// its retries), a VM's identifier read from its configuration file, and address text. They keep
// no state; any thread may call them. The queries go through the process's facade
// (`Ctxt::OVSecLib`); the configuration and multiplexer calls go to the library directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct OVSecIpAddress;
struct OVSecLibText;

namespace OVSecUtil {

// A record a query handed over: the library's answer, `size` bytes, owned by the holder. An
// empty buffer is no data (a query may succeed with none).
struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;

    explicit operator bool() const { return data != nullptr; }
    // The record at the start of the buffer, or null when the buffer is shorter than it.
    template <typename T>
    const T* As() const {
        return data != nullptr && size >= sizeof(T) ? reinterpret_cast<const T*>(data.get()) : nullptr;
    }
    void Release() {
        data.reset();
        size = 0;
    }
};

// A text of a record in `buffer`: its bytes must lie within the buffer (a length reaching past
// the end is cut there; a pointer outside gives the empty text). `convert`: the library-text
// conversion (UTF-16LE detection, low 16 bits of the length); else byte for byte.
std::string BufferText(const Buffer& buffer, const OVSecLibText& text, bool convert);

// The library status's name: "OVSEC_SUCCESS" for 0, the library's error names for 1-31 and
// 256-260; any other value gives "*** Unknown OVSEC error code" and logs CTX1051.
const char* StatusToString(uint32_t status);
inline const char* GetStatusName(uint32_t status) {
    return StatusToString(status);
}
// The multiplexer status's name for 0x10002-0x10005; any other value (0 included) gives
// "*** Unknown OVSecMux error code" and logs CTX1052.
const char* MuxStatusToString(uint32_t status);

// The typed queries: the library status (0 success; a failure is logged once, CTX1053 for the
// sizing call, CTX1054 for the allocation, CTX1055 for the fetch). A failed allocation is 21.
// The VM whose callback runs here: its BIOS UUID (32 lower-case hex digits) and configuration
// path.
uint32_t GetVmId(std::string* vmId, std::string* configPath);
// The OS record (100 bytes). Handed over zero-filled after a second call whatever it returned;
// for an agent too old for the query (24) a Windows record with every version 0. Dumped when
// the second call succeeded.
uint32_t GetOsInfo(Buffer* out);
// The host type: `*rdsh` becomes the value of the extended record's first entry of key 1; kept
// when there is none.
uint32_t GetOsInfoEx(bool* rdsh);
// The introspection record, handed over zero-filled after a second call whatever it returned;
// none for 24 (an old agent) or a sizing call that answered 0. Dumped.
uint32_t GetGiInfo(Buffer* out);
// The event, process, session and user queries, during the library's callback for the event
// (`event`, `context`: its handle; `process`: the process handle of its network record). Each
// hands over the record on 0 (none when the library answered 0 to the sizing call).
// A connection: an OVSecNetworkEventInfo.
uint32_t GetNetworkInfo(uint64_t event, Buffer* out);
// The connection's process: name and command line (OVSecProcessInfo); its hash
// (OVSecProcessHash) through the event, or through the process handle; its groups
// (OVSecGroupList) through the process handle.
uint32_t QueryNetworkEventProcessInfo(uint64_t event, Buffer* out);
uint32_t GetNetworkEventProcessHash(uint64_t event, Buffer* out);
uint32_t GetProcessHash(uint64_t process, Buffer* out);
uint32_t GetProcessGroupInfo(uint64_t process, Buffer* out);
// The groups of a logon session (OVSecGroupList): for a connection, and for a logon (then
// `*out` is empty after any failure).
uint32_t GetNetworkEventProcessGroup(uint32_t sessionId, Buffer* out);
uint32_t GetSessionGroupInfo(uint32_t sessionId, Buffer* out);
// A logon or logoff (OVSecSystemEventInfo); `*out` is empty after any failure.
uint32_t GetSystemEventInfo(uint64_t event, Buffer* out);
// The guest's logon sessions (OVSecLogonSessionList). Its buffer's allocation throws
// std::bad_alloc when it fails, as do the user queries'.
uint32_t GetLogonSessions(Buffer* out);
// The user behind a SID (a text as the library gives it) or a Linux uid: its name and domain.
uint32_t GetSidInfo(uint64_t context, const std::string& sid, std::string* userName, std::string* domainName);
uint32_t GetLinuxUidInfo(uint64_t context, uint32_t uid, std::string* userName, std::string* domainName);

// The solution id of the service VM that connected or disconnected last.
uint32_t GetSolutionId(std::string* out);
// Trace dumps of an OS / introspection record (null or short: a warning / "NULL GI Info").
void DumpOsInfo(const Buffer& record);
void DumpGiInfo(const Buffer& record);

// Changes the library's events mask: `replace` sets it to `mask`; otherwise the current mask
// is read and `mask` is added (`enable`) or taken away. The library status (0 success); a
// failure is logged (CTX1055).
uint32_t ConfigureEventsMask(uint64_t mask, bool enable, bool replace);

// Hands a serialised multiplexer configuration to the library, retrying at once up to three
// times while the multiplexer's socket is not there. The last multiplexer status (0 success);
// a failure is logged (CTX1055).
uint32_t ConfigureMux(const void* buffer, uint32_t length);
// The multiplexer's current health report into `out`; the library status (0 success).
uint32_t GetHealthStatus(std::string* out);

// The value of the key "kq.uuid" (any letter case) in the VM configuration file at `path`,
// without blanks around it and without double quotes; empty when the file cannot be read or
// holds no such line. Malformed lines are logged and skipped.
std::string GetKqUuidFromPendoFile(const std::string& path);

// Writes the text form of `ip` into `buffer` (`length` bytes) and returns `buffer`; null, with
// an error line, for a null pointer or length 0. An unknown address type gives "Invalid ip type
// <n>" cut to the buffer.
char* IpToString(char* buffer, size_t length, const OVSecIpAddress* ip);

}  // namespace OVSecUtil
