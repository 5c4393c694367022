// Hands arbitrary host-daemon op-12 payloads (switch id, failed DPU, new active DPU, reason, as
// the link cuts them) to SmartNICManager::ProcessFailOverEvent on a switch it knows. Whatever
// the fields hold, the helper command must keep its four fields, and the record must end with
// no failover in progress and its configured DPUs untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/zema/ulvo/smartnic_manager.h"
#include "app/zema/ulvo/trevd_request.h"
#include "framework/logger.h"

namespace {

using zem::zema::SmartNICManager;

const char* const kDvs = "dvs-fuzz";
const char* const kActive = "11111111-2222-3333-4444-555555555555";
const char* const kStandby = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

std::string lastCommand;

void Setup() {
    static bool done = [] {
        zem::Logger::logLevel = 0;
        SmartNICManager::Dependencies deps;
        deps.tarnDbClient = [] { return boost::shared_ptr<zem::tarndb::TarnDbClientInterface>(); };
        // The helper: DPU ids map to themselves uppercased; the failover answers "ok".
        deps.invokeCommand = [](const std::string& command, const std::string& expected, std::string& reply) {
            lastCommand = command;
            if (command.rfind("GetUlvoSNIDFromSNID(", 0) == 0) {
                reply = command.substr(20, command.size() - 21) + "-ULVO";
                return 0;
            }
            reply = "ok";
            return expected.empty() || reply == expected ? 0 : -1;
        };
        SmartNICManager::SetDependencies(deps);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    Setup();
    SmartNICManager::ResetForTest();
    SmartNICManager* manager = SmartNICManager::GetInstance();
    manager->UpdateHostSwitchSmartNICInfo(kDvs, kActive, kStandby, true);
    zem::zema::TrevdRequest request;
    request.payload.assign(data, data + size);
    // The first bytes name which known parts to keep, so that the fuzzer reaches the command.
    std::string dvs = request.PayloadText(0);
    std::string active = request.PayloadText(176);
    if (size > 0 && (data[0] & 1)) dvs = kDvs;
    if (size > 0 && (data[0] & 2)) active = std::string(kStandby) + "-ULVO" + active;
    lastCommand.clear();
    std::string error;
    const bool ok = manager->ProcessFailOverEvent(dvs, request.PayloadText(48), active,
                                                  request.PayloadText(304), request.OpId(), error);
    if (!ok && error.empty()) std::abort();
    if (lastCommand.rfind("ApplyDPUFailoverOnDvs(", 0) == 0) {
        size_t bars = 0;
        for (char c : lastCommand) bars += c == '|';
        if (bars != 3 || lastCommand.back() != ')' ||
            lastCommand.find_first_of("()", 22) != lastCommand.size() - 1)
            std::abort();
    }
    SmartNICManager::HostSwitchSmartNICInfo info;
    if (!manager->GetHostSwitchSmartNICInfo(kDvs, info)) std::abort();
    if (info.failoverInProgress || info.activeSnicId != kActive || info.stbySnicId != kStandby) std::abort();
    std::string mapped;
    if (ok && (!manager->LookupSnId(active, mapped) || info.currentActiveSnicId != mapped)) std::abort();
    return 0;
}
