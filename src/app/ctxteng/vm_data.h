// The per-VM record: created by the core at a VM's power-on from what the guest-introspection
// library tells about the VM, kept in the powered-on VM map and attached to the VM in the
// library, which hands it back with every later event of that VM. Shared: the map, the library
// attachment and every callback that uses it hold a handle, so a power-off on one library thread
// cannot free it under another. The ids and the OS part of the guest information are written
// once, before the record is shared; the counters are atomic; the event masks and the
// introspection versions (fetched later, on the VM's timer events) are guarded by the core's
// VM-map lock, under which readers outside the core take their copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace OVSecUtil {
struct Buffer;
}

namespace Locks {
class Mutex;
}

namespace Ctxt {

// Client types of the event masks.
constexpr uint32_t kClientTypeIdfw = 2;
constexpr uint32_t kClientTypeIds = 3;
constexpr uint32_t kClientTypeQuelt = 4;

struct EventMaskConfig {
    uint64_t mask = 0;
    bool dirty = false;
};

struct WinInfo {
    std::string majorVersion;
    std::string minorVersion;
    std::string buildNumber;
    std::string servicePack;
    std::string servicePackMajor;
    std::string servicePackMinor;
    std::string productType;
    bool terminalSvcEnabled = false;  // a multi-user remote-desktop session host (RDSH)
    std::string driverVersion;        // the introspection file driver's
    std::string networkDriverVersion;
    std::string toolsVersion;  // the guest tools'
    std::string umcVersion;
};

struct LinInfo {
    std::string lsbVersion;
    std::string distributionId;
    std::string distributionDescription;
    std::string distributionRelease;
    std::string distributionCodename;
    std::string kernelRelease;
    std::string kernelVersion;
    std::string os;
    uint32_t status = 0;  // the thin agent's driver status
    std::string serviceVersion;
    std::string networkDriverVersion;
};

// The guest operating system and its introspection agent.
struct GuestInfo {
    uint32_t osType = 0;  // 1 Windows, 2 Linux, 0 unknown
    WinInfo windows;
    LinInfo linux;
    bool giInfoValid = false;  // the introspection agent's versions are known
};

}  // namespace Ctxt

// The Windows product type's text: 1 "WORKSTATION", 2 "DOMAIN CONTROLLER", 3 "SERVER", any
// other "UNKNOWN".
const char* ProductTypeToString(uint8_t code);

class VmData {
  public:
    VmData();
    // A snapshot: the ids, the guest information, the masks and the counters' current values.
    // Take it under the core's VM-map lock.
    VmData(const VmData& other);
    VmData& operator=(const VmData&) = delete;

    // Fills the record for the VM whose callback runs on this thread: BIOS UUID and
    // configuration path from the VM id query, the OS part of the guest information, the KQ
    // uuid from the VM's configuration file. 0 on success; the failing query's status; 19
    // (CTX283) when the KQ uuid is empty. An agent too old for the OS query (24) leaves the
    // guest information empty and is no failure.
    uint32_t Initialize();
    uint32_t Init() { return Initialize(); }

    // Run on the VM's timer events after timerTick was counted: every 5th tick, until it
    // succeeds once, asks the library for the introspection versions. True when they were
    // fetched just now. `vmMapLock` (the core's, when the record is in its map) is held while
    // they are written.
    bool FetchGiInfo(Locks::Mutex* vmMapLock = nullptr);

    // Copy a library OS / introspection record into guestInfo (a null or short record changes
    // nothing).
    void SetOsInfo(const OVSecUtil::Buffer& osRecord);
    void SetGiInfo(const OVSecUtil::Buffer& giRecord);
    // INFO lines describing `guestInfo`.
    static void DumpGuestInfo(const Ctxt::GuestInfo& guestInfo);

    std::atomic<uint32_t> timerTick{0};  // timer events since power-on: paces FetchGiInfo
    std::string biosUuid;                // 32 lower-case hex digits
    std::string kqUuid;                  // normalised 8-4-4-4-12 form; the key of the VM map
    std::string ncKqUuid;                // as the configuration file writes it: the id of the VM's filters
    std::string pendoPath;
    Ctxt::GuestInfo guestInfo;
    // Set with the OS part of guestInfo: its osType, and its terminalSvcEnabled for Windows.
    uint32_t osType = 0;  // 1 Windows, 2 Linux
    bool rdsh = true;     // also when the host type cannot be fetched

    std::atomic<uint32_t> powerOnCount{0};
    std::atomic<uint64_t> systemEventCount{0};
    std::atomic<uint64_t> networkEventCount{0};
    std::atomic<uint64_t> timerTickCount{0};
    std::atomic<int64_t> lastTimerEvent{0};  // seconds since the epoch

    // Per client type 2, 3, 4 (index type - 2); under the core's VM-map lock.
    Ctxt::EventMaskConfig masks[3];
};
