// The guest-introspection library as the context engine calls it: initialisation with a
// key/value configuration, seven callback registrations, callbacks enabled once the caller is
// ready, a per-VM record pointer handed back with every later event of that VM, and unload.
// A working model (ovsec_model.h) stands behind these functions; the callbacks run on the
// library's worker threads ("OVSecWorker<n>"), events of one VM always on the same thread and in
// order. Every function returns a status: 0 success, otherwise one of the codes below.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t OVSEC_SUCCESS = 0;
constexpr uint32_t OVSEC_ERROR_ALREADY_SET = 1;
constexpr uint32_t OVSEC_ERROR_INVALID_HANDLE = 2;
constexpr uint32_t OVSEC_ERROR_TIMEOUT = 4;
constexpr uint32_t OVSEC_ERROR_VM_DISCONNECTED = 5;
constexpr uint32_t OVSEC_ERROR_NOT_INITIALIZED = 8;
constexpr uint32_t OVSEC_ERROR_INVALID_POINTER = 11;
constexpr uint32_t OVSEC_ERROR_INVALID_PARAMETER = 12;
constexpr uint32_t OVSEC_ERROR_BUFFER_TOO_SMALL = 13;
constexpr uint32_t OVSEC_ERROR_WRONG_CONTEXT = 14;
constexpr uint32_t OVSEC_ERROR_INVALID_CONFIG = 15;
constexpr uint32_t OVSEC_ERROR_NOT_FOUND = 28;
constexpr uint32_t OVSEC_ERROR_ALREADY_UNLOADED = 29;
constexpr uint32_t OVSEC_ERROR_WRONG_CALL_ORDER = 30;
constexpr uint32_t OVSEC_ERROR_NO_MEMORY = 21;
constexpr uint32_t OVSEC_ERROR_NOT_SUPPORTED = 24;
constexpr uint32_t OVSEC_ERROR_GUEST_NOT_READY = 259;

// Address family 0 IPv4 (first 4 bytes), 1 IPv6 (16 bytes), in network order.
#pragma pack(push, 1)
struct OVSecIpAddress {
    uint32_t family;
    uint8_t address[16];
};
#pragma pack(pop)

constexpr uint32_t OVSEC_OS_WINDOWS = 1;
constexpr uint32_t OVSEC_OS_LINUX = 2;

// Records of variable size come in two calls: a first call with a null buffer (or one too
// small) answers OVSEC_ERROR_BUFFER_TOO_SMALL and writes the size it needs into *size; a second
// call with a buffer of that size fills it. These records are packed (a pointer directly after
// a 32-bit field) and their texts lie inside the buffer, after the record itself.
#pragma pack(push, 1)
// A counted text: `length` bytes at `data`; UTF-16LE in the Windows records marked wide, one
// byte per character elsewhere.
struct OVSecLibText {
    uint32_t length;
    const uint8_t* data;
};

// The VM of the running callback: 16 id bytes (its BIOS UUID), then the path of its
// configuration file, NUL-terminated.
struct OVSecVMIdRecord {
    uint8_t id[16];
    char configPath[1];
};

constexpr uint32_t OVSEC_SYSTEM_INFO_OS = 3;
constexpr uint32_t OVSEC_SYSTEM_INFO_INTROSPECTION = 4;
constexpr uint32_t OVSEC_SYSTEM_INFO_OS_EX = 5;

// OVSEC_SYSTEM_INFO_OS (100 bytes). Windows: the service pack's name is wide. Linux: eight
// narrow texts: LSB version, distribution id, description, release, codename, kernel release,
// kernel version, operating system.
struct OVSecOsInfo {
    uint32_t osType;
    union {
        struct {
            uint32_t majorVersion;
            uint32_t minorVersion;
            uint32_t buildNumber;
            OVSecLibText servicePack;
            uint16_t servicePackMajor;
            uint16_t servicePackMinor;
            uint8_t productType;
        } win;
        OVSecLibText lin[8];
    };
};

// OVSEC_SYSTEM_INFO_OS_EX: the OS record, then `count` entries of a key and a pointer to its
// value byte. Key 1: the guest is a multi-user remote-desktop host (value 1) or not.
struct OVSecOsInfoExEntry {
    uint64_t key;
    const uint8_t* value;
};
struct OVSecOsInfoEx {
    OVSecOsInfo os;
    uint32_t count;
    OVSecOsInfoExEntry entries[1];
};

// OVSEC_SYSTEM_INFO_INTROSPECTION: the guest's introspection agent. Windows: four wide texts
// (file driver, network driver, tools and UMC versions). Linux: the thin agent's driver
// status, then its version and the network driver's version (narrow).
struct OVSecGiInfo {
    uint32_t osType;
    union {
        struct {
            OVSecLibText driverVersion;
            OVSecLibText networkDriverVersion;
            OVSecLibText toolsVersion;
            OVSecLibText umcVersion;
        } win;
        struct {
            uint32_t status;
            OVSecLibText version;
            OVSecLibText networkDriverVersion;
        } lin;
    };
};
#pragma pack(pop)
static_assert(sizeof(OVSecLibText) == 12, "a library text is 12 bytes");
static_assert(sizeof(OVSecOsInfo) == 100, "the OS record is 100 bytes");
static_assert(sizeof(OVSecOsInfoExEntry) == 16, "an OS-ex entry is 16 bytes");
static_assert(offsetof(OVSecOsInfoEx, entries) == 104, "OS-ex entries start at 104");

// The information classes of the event, process and session queries.
constexpr uint32_t OVSEC_SESSION_INFO_GROUPS = 1;         // OVSecQuerySessionInfo: an OVSecGroupList
constexpr uint32_t OVSEC_SYSTEM_EVENT_INFO_SESSION = 2;   // OVSecQuerySystemEventInformation
constexpr uint32_t OVSEC_PROCESS_INFO_HASH = 4;           // OVSecQueryProcessInfo: an OVSecProcessHash
constexpr uint32_t OVSEC_PROCESS_INFO_GROUPS = 5;         // OVSecQueryProcessInfo: an OVSecGroupList
constexpr uint32_t OVSEC_NETWORK_EVENT_INFO_PROCESS = 4;  // OVSecQueryNetworkEventInformation
constexpr uint32_t OVSEC_NETWORK_EVENT_INFO_HASH = 8;     // OVSecQueryNetworkEventInformation

// The event, process, session and user records, in two calls as above. Texts are wide
// (UTF-16LE) for Windows guests, narrow for Linux guests; a hash is its raw digest bytes.
// Counts and lengths are the guest's word: a caller reads only what lies inside its buffer.
#pragma pack(push, 1)
// A connection (OVSecNetworkGetEventInfo). Protocol 0 TCP, 1 UDP, 2 ICMP. `process`: the
// handle of the connection's process for OVSecQueryProcessInfo, valid during the event.
struct OVSecNetworkEventInfo {
    uint32_t protocol;
    OVSecIpAddress source;
    uint16_t sourcePort;
    OVSecIpAddress destination;
    uint16_t destinationPort;
    OVSecLibText sid;  // Windows guests
    uint32_t uid;      // Linux guests
    uint64_t pid;
    uint64_t creationTime;
    uint64_t process;
};

// OVSEC_NETWORK_EVENT_INFO_PROCESS: the process's image name and command line.
struct OVSecProcessInfo {
    OVSecLibText name;
    OVSecLibText cmdline;
};

// OVSEC_NETWORK_EVENT_INFO_HASH, OVSEC_PROCESS_INFO_HASH: the image's SHA-256 digest.
struct OVSecProcessHash {
    OVSecLibText digest;
};

// OVSEC_SESSION_INFO_GROUPS, OVSEC_PROCESS_INFO_GROUPS: `count` entries; Windows guests give
// each entry's `sid`, Linux guests its `gid`.
struct OVSecGroupEntry {
    OVSecLibText sid;
    uint32_t gid;
};
struct OVSecGroupList {
    uint32_t count;
    OVSecGroupEntry entries[1];
};

// OVSEC_SYSTEM_EVENT_INFO_SESSION: a logon or logoff. Client family 65535: no address.
struct OVSecSystemEventInfo {
    OVSecLibText userName;
    OVSecLibText domainName;
    OVSecLibText sid;
    int32_t uid;  // -1 when the event has none
    uint32_t hasSid;
    uint32_t sessionId;
    OVSecIpAddress client;
};

// The user behind a SID or a uid.
struct OVSecUserInfo {
    OVSecLibText userName;
    OVSecLibText domainName;
};

// The guest's logon sessions (OVSecQueryLogonSessionsEx): `count` entries.
struct OVSecLogonSession {
    uint64_t sessionId;
    uint32_t state;  // 0 active
    OVSecLibText userName;
    OVSecLibText domainName;
    OVSecLibText sid;
};
struct OVSecLogonSessionList {
    uint32_t count;
    OVSecLogonSession sessions[1];
};
#pragma pack(pop)
static_assert(sizeof(OVSecGroupEntry) == 16, "a group entry is 16 bytes");
static_assert(offsetof(OVSecGroupList, entries) == 4, "group entries start at 4");
static_assert(sizeof(OVSecUserInfo) == 24, "the user record is two texts");

// VM event types.
constexpr uint32_t OVSEC_VM_POWER_ON = 0;
constexpr uint32_t OVSEC_VM_POWER_OFF = 1;

using OVSecVMEventHandler = void (*)(uint32_t eventType, uint64_t event, void* vmData);
using OVSecNetworkEventHandler = int (*)(uint32_t eventClass, uint64_t event, void* vmData);
using OVSecSystemEventHandler = void (*)(uint32_t eventType, uint64_t event, void* vmData);
using OVSecTimerEventHandler = void (*)(void* vmData);
using OVSecMuxEventHandler = void (*)(uint32_t event);
using OVSecErrorHandler = void (*)(uint32_t status);
using OVSecPanicHandler = void (*)();

// `version` must be 1; `keys` and `values` are parallel arrays ended by a null key. Known keys:
// "OVSecPort", "OVSecWorkerThreads" (1 to 64), "OVSecMaxEventsVM" (1 to 99 queued events per VM;
// more are dropped); others are accepted and ignored. *statusWord (may be null) is set to 0.
uint32_t OVSecLibInit(uint32_t version, const char* const* keys, const char* const* values,
                      uint32_t* statusWord);
uint32_t OVSecRegisterVMEventHandler(OVSecVMEventHandler handler);
uint32_t OVSecRegisterNetworkEventHandler(OVSecNetworkEventHandler handler);
uint32_t OVSecRegisterSystemEventHandler(OVSecSystemEventHandler handler);
uint32_t OVSecRegisterTimerEventHandler(OVSecTimerEventHandler handler);
uint32_t OVSecRegisterMuxEventHandler(OVSecMuxEventHandler handler);
uint32_t OVSecRegisterErrorHandler(OVSecErrorHandler handler);
uint32_t OVSecRegisterPanicHandler(OVSecPanicHandler handler);
// Starts delivering events (those raised before wait until now).
uint32_t OVSecEnableCallbacks();
// Attaches `vmData` to the VM of `event` (a handle passed to a VM event callback).
uint32_t OVSecSetVMData(uint64_t event, void* vmData);
// Guest data. The VM queries answer for the VM whose callback runs on the calling thread; the
// event queries for the event being delivered (`event` is its handle). Outside a callback, or
// with another handle: OVSEC_ERROR_WRONG_CONTEXT / OVSEC_ERROR_INVALID_HANDLE. A null record:
// OVSEC_ERROR_INVALID_POINTER.
// Two calls each (above): an OVSecVMIdRecord; the record of `infoClass`
// (OVSEC_SYSTEM_INFO_*; another class: OVSEC_ERROR_INVALID_PARAMETER). A guest whose agent is
// too old answers OVSEC_ERROR_NOT_SUPPORTED, one not ready OVSEC_ERROR_GUEST_NOT_READY.
uint32_t OVSecGetVMId(void* buffer, uint32_t* size);
uint32_t OVSecQuerySystemInfo(uint32_t infoClass, void* buffer, uint32_t* size);
// The records of the event being delivered (`event`), of its process (`process`, from its
// OVSecNetworkEventInfo) and of a logon session of the VM, each of the class given (another
// class: OVSEC_ERROR_INVALID_PARAMETER); no hash or no such session: OVSEC_ERROR_NOT_FOUND.
uint32_t OVSecNetworkGetEventInfo(uint64_t event, void* buffer, uint32_t* size);
uint32_t OVSecQueryNetworkEventInformation(uint64_t event, uint32_t infoClass, void* buffer, uint32_t* size);
uint32_t OVSecQueryProcessInfo(uint64_t process, uint32_t infoClass, void* buffer, uint32_t* size);
uint32_t OVSecQuerySessionInfo(uint32_t sessionId, uint32_t infoClass, void* buffer, uint32_t* size);
uint32_t OVSecQuerySystemEventInformation(uint64_t event, uint32_t infoClass, void* buffer, uint32_t* size);
// The user behind a SID (Windows, a library text: wide when its second byte is 0) or uid
// (Linux) of the VM, an OVSecUserInfo; OVSEC_ERROR_NOT_FOUND when unknown. `context`: the
// handle of the event being delivered.
uint32_t OVSecQuerySidInfo(uint64_t context, const OVSecLibText* sid, void* buffer, uint32_t* size);
uint32_t OVSecLinuxQueryUidInfo(uint64_t context, uint32_t uid, void* buffer, uint32_t* size);
// The VM's logon sessions, an OVSecLogonSessionList.
uint32_t OVSecQueryLogonSessionsEx(void* buffer, uint32_t* size);
// The events the library raises for the VM whose callback runs here: `mask` replaces the VM's
// mask (`replace`) or is added to it (`enable`) or taken from it (neither).
uint32_t OVSecConfigureEventsMask(uint64_t mask, bool enable, bool replace);
// The library's configuration as the caller reads and replaces it (packed, 18 bytes): the
// events mask of the VM whose callback runs here, and two fields the library keeps as given.
#pragma pack(push, 1)
struct OVSecConfiguration {
    uint64_t eventsMask;
    uint16_t flags;
    uint64_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(OVSecConfiguration) == 18, "the library's configuration record is 18 bytes");
// *size must be at least 18 (else OVSEC_ERROR_BUFFER_TOO_SMALL with the size written).
uint32_t OVSecQueryConfiguration(OVSecConfiguration* record, uint32_t* size);
uint32_t OVSecSetConfiguration(const OVSecConfiguration* record);

// The solution id of the service VM that connected or disconnected last (mux events 3, 4):
// one narrow OVSecLibText, in two calls.
uint32_t OVSecGetSolutionId(void* buffer, uint32_t* size);

// Multiplexer statuses of OVSecConfigureMux (0 is success).
constexpr uint32_t OVSEC_MUX_ERROR_PARSING_CONFIG = 0x10002;
constexpr uint32_t OVSEC_MUX_ERROR_QUMI_SOCKET = 0x10003;
constexpr uint32_t OVSEC_MUX_ERROR_UNKNOWN = 0x10004;
constexpr uint32_t OVSEC_MUX_ERROR_UNIX_SOCKET = 0x10005;

// Hands a serialised multiplexer configuration to the multiplexer: 0 when it took it (the
// multiplexer side, ovsec_model.h, keeps every configuration taken), a scripted status otherwise;
// OVSEC_ERROR_INVALID_POINTER for a null buffer with a length.
uint32_t OVSecConfigureMux(const void* buffer, uint32_t length);
// The multiplexer's current health report (an XML text), a record as OVSecGetSolutionId's.
uint32_t OVSecGetHealthStatus(void* buffer, uint32_t* size);

// Queries the context engine does not make; the stand-in answers OVSEC_ERROR_NOT_SUPPORTED.
uint32_t OVSecQueryRegistry(uint64_t context, const char* key, void* buffer, uint32_t* size);
uint32_t OVSecFileGetName(uint64_t file, void* buffer, uint32_t* size);
uint32_t OVSecLinuxQueryGidInfo(uint64_t context, uint32_t gid, void* buffer, uint32_t* size);

// Stops the workers (after the callback that runs, if any), drops queued events, forgets the
// handlers. Must not be called from a callback.
uint32_t OVSecLibUnload();
