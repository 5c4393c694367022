// The per-VM record: created by the core at a VM's power-on from what the guest-introspection
// library tells about the VM, kept in the powered-on VM map and attached to the VM in the
// library, which hands it back with every later event of that VM. Shared: the map, the library
// attachment and every callback that uses it hold a handle, so a power-off on one library thread
// cannot free it under another. The ids and texts are written once, before the record is
// shared; the counters are atomic; the event masks are guarded by the core's VM-map lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Ctxt {

// Client types of the event masks.
constexpr uint32_t kClientTypeIdfw = 2;
constexpr uint32_t kClientTypeIds = 3;
constexpr uint32_t kClientTypeQuelt = 4;

struct EventMaskConfig {
    uint64_t mask = 0;
    bool dirty = false;
};

}  // namespace Ctxt

class VmData {
  public:
    VmData() = default;
    // A snapshot: the ids, texts, masks and the counters' current values.
    VmData(const VmData& other);
    VmData& operator=(const VmData&) = delete;

    // Fills the record for the VM whose callback runs on this thread: BIOS UUID, configuration
    // path and KQ uuid from the VM id query, OS family and RDSH flag from the system query.
    // 0 on success; the failing query's status; 19 (CTX283) when the KQ uuid is empty.
    uint32_t Init();

    std::string biosUuid;
    std::string kqUuid;    // normalised 8-4-4-4-12 form; the key of the VM map
    std::string ncKqUuid;  // as the configuration file writes it: the id of the VM's filters
    std::string pendoPath;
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
