// Hands arbitrary bytes to ApplyVTEP as the helper's reply to "applyVtep": the first byte picks
// how many VTEPs were asked for (0 to 7) and whether the addresses come by DHCP; the rest is the
// reply line. Every token count, piece count and status must end in recorded failures or a
// rewritten VTEP list, never a read out of range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "framework/logger.h"
#include "tests/fixtures/lumo_canned_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::zema;
    zem::Logger::logLevel = 0;
    if (size == 0 || size > 65536) return 0;
    static zem::test_support::NoSleepUlvoClock clock;
    zem::test_support::CannedLumoReply canned(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                                              &clock);
    if (canned.lumo() == nullptr) return 0;
    HostConfigRealisationSlots().lumo = canned.lumo();
    HostConfigRealisationSlots().clock = &clock;
    HostConfigTaskUlvo task;
    tarvex::zem::switching::HostSwitchMsg hs;
    hs.set_uuid("sw");
    hs.set_name("switch");
    hs.set_static_ip_assignment((data[0] & 0x8) != 0);
    for (int i = 0; i < (data[0] & 0x7); ++i) hs.add_vteps()->set_state(i == 1 ? 1 : 0);
    task.ApplyVTEP(hs, false, "");
    HostConfigRealisationSlots().lumo = nullptr;
    return 0;
}
