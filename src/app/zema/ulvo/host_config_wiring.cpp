#include "app/zema/ulvo/host_config_wiring.h"

#include "app/zema/core/core_task_wiring.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/ulvo/host_config_apply_slots.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_smartnic.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/mmode_config_task_ulvo.h"
#include "app/zema/ulvo/query_dvs_names.h"
#include "app/zema/ulvo/smartnic_manager.h"
#include "app/zema/ulvo/smartnic_wiring.h"
#include "app/zema/ulvo/trevd_request.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "app/zema/ulvo/vtep_recovery_task.h"

namespace zem::zema {

namespace {

// A check's error text (empty: passed).
template <bool (*Check)(HostConfigTaskUlvo&, std::string&)>
std::string CheckText(HostConfigTaskUlvo& task) {
    std::string error;
    Check(task, error);
    return error;
}

}  // namespace

void InstallSmartNicOffloadWiring(Korvel::ZemaAppSlots& app) {
    HostConfigApplySlots& apply = ApplySlots();
    apply.fetchSmartNicEnabledInfo = CheckText<FetchHostSwitchSmartNICEnabledInfo>;
    apply.validateSmartNicOffloadingConfig = CheckText<ValidateSmartNICBackingChanges>;
    apply.validateNoSharedDpu = CheckText<ValidateSmartNICOffloadingConfig>;
    apply.disconnectKavoPortsOnSmartNic = DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC;
    HostConfigSlots& realise = HostConfigRealisationSlots();
    realise.applyDvsReplication = [](HostConfigTaskUlvo& task, const std::string& dvsId, int enable) {
        return ApplyDvsReplication(task, dvsId, enable != 0);
    };
    realise.applyDvsMuxMode = [](HostConfigTaskUlvo& task, const std::string& dvsId, int enable) {
        return ApplyDvsMuxMode(task, dvsId, enable != 0);
    };
    realise.invokeApplyHostSwitchOnSmartNic = [](HostConfigTaskUlvo& task) {
        return InvokeApplyHostSwitchOnSmartNIC(task, task.Message());
    };
    // The switch's configured active DPU (VTEP requests, the VTEP address sync).
    app.getHostSwitchSmartNic = [](const std::string& dvsId, std::string& smartNic) {
        SmartNICManager* manager = SmartNICManager::GetInstance();
        SmartNICManager::HostSwitchSmartNICInfo info;
        if (manager == nullptr || !manager->GetHostSwitchSmartNICInfo(dvsId, info)) return false;
        smartNic = info.activeSnicId;
        return true;
    };
}

void InstallHostConfigWiring(Korvel::ZemaAppSlots& app, UlvoSlots& ulvo) {
    app.makeHostConfigTask = [](Korvel::ZemaApp& sender, const std::string& correlationId,
                                const std::string& replyTo, const tarvex::zem::switching::HostConfigMsg& msg,
                                const pmqClientMessage* received) -> Runnable* {
        auto* task = new HostConfigTaskUlvo(&sender, correlationId, replyTo, msg);
        if (received != nullptr && !task->KeepReceivedMessage(*received)) {
            delete task;
            return nullptr;
        }
        return static_cast<HostConfigTask*>(task);
    };
    app.makeMmodeConfigTask = [](Korvel::ZemaApp& sender, const std::string& correlationId,
                                 const std::string& replyTo,
                                 const tarvex::zem::switching::MaintenanceModeConfigMsg& msg) -> Runnable* {
        MmodeConfigTaskUlvo* task = MmodeConfigTaskUlvo::Create(&sender, correlationId, replyTo);
        task->Request() = msg;
        return static_cast<MmodeConfigTask*>(task);
    };
    namespace sw = tarvex::zem::switching;
    app.makeVtepRecoveryTask = [](Korvel::ZemaApp& sender, const std::string& correlationId,
                                  const std::string& replyTo,
                                  const sw::VTEPRecoveryRequestMsg& msg) -> Runnable* {
        auto* task = new VtepRecoveryTask(&sender, correlationId, replyTo);
        task->Request() = msg;
        return static_cast<VekMessageTask<sw::VTEPRecoveryRequestMsg>*>(task);
    };
    app.makeVtepAdminStateTask = [](Korvel::ZemaApp& sender, const std::string& correlationId,
                                    const std::string& replyTo,
                                    const sw::VTEPAdminStateMgmtRequestMsg& msg) -> Runnable* {
        auto* task = new VtepAdminStateTask(&sender, correlationId, replyTo);
        task->Request() = msg;
        return static_cast<VekMessageTask<sw::VTEPAdminStateMgmtRequestMsg>*>(task);
    };
    ApplySlots().queryDvsNames = QueryDvsNames;
    InstallSmartNicOffloadWiring(app);
    app.updateCacheMap = HostConfigTaskUlvo::UpdateCacheMap;
    app.updateMmodeCache = [] { MmodeConfigTaskUlvo::UpdateCache(); };
    // The port caches are filled when the helper link starts; then the router ports, the SPF
    // ports, Velquist and, last, the configuration saved before an upgrade.
    app.restoreHostSwitch = [] {
        HostConfigTaskUlvo::RunKavoPortReconnection();
        HostConfigTaskUlvo::CreateSpfPorts();
        HostConfigTaskUlvo::EnableVelquist();
        Korvel::RestoreHostSwitchFromBackup();
    };
    // The upgrade restore and the reset apply on their own thread, through a task made here. The
    // reset builds the reply; the restore sends none, so it takes only the result and does not
    // wait for the host daemon as a reply would.
    app.applyHostConfig = [](const tarvex::zem::switching::HostConfigMsg& msg, bool upgradeCase, bool reset,
                             tarvex::zem::switching::HostConfigMsg& reply) {
        HostConfigTaskUlvo task;
        task.Request() = msg;
        task.ApplyHostConfig(upgradeCase, reset);
        if (upgradeCase) {
            reply.set_result_code(task.Result());
        } else {
            reply = task.BuildReply();
        }
        return reply.result_code() == 0;
    };
    ulvo.shouldDeferVifOperation = [](const TrevdRequest& request) {
        return HostConfigTaskUlvo::ShouldDeferVifOperation(request);
    };
    InstallSmartNicWiring(app, ulvo);
}

}  // namespace zem::zema
