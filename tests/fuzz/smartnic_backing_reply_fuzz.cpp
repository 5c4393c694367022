// Hands arbitrary bytes to the DPU backing query as the helper's reply to
// "fetchSmartNICBackingInfoDualDPU" on a host with SmartNICs: records without "|", empty address
// lists, stray ":" and ";" must be refused or resolved, never indexed out of range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "framework/logger.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/lumo_canned_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::zema;
    zem::Logger::logLevel = 0;
    if (size > 65536) return 0;
    static zem::test_support::NoSleepUlvoClock clock;
    static const bool persona = [] {
        SNUtilControl::SetNodePersona(1);
        return true;
    }();
    (void)persona;
    zem::test_support::CannedLumoReply canned(std::string(reinterpret_cast<const char*>(data), size), &clock);
    if (canned.lumo() == nullptr) return 0;
    HostConfigRealisationSlots().lumo = canned.lumo();
    HostConfigTaskUlvo task;
    auto* hs = task.Message().add_host_switches();
    hs->set_uuid("sw1");
    hs->set_mode(3);  // a record of sw1 fails on the mode; others resolve
    HostSwitchSmartNICInfoMap backing;
    std::string error;
    FetchHostSwitchSmartNICBackingInfoInternal(task, task.Message(), backing, error);
    HostConfigRealisationSlots().lumo = nullptr;
    return 0;
}
