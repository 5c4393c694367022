#include "app/zema/ulvo/vtep_recovery_task.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include "app/zema/core/slot_call.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/ulvo/host_config_validate.h"
#include "app/zema/ulvo/query_dvs_names.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "platform/snutil/sn_util.h"
#include "platform/tuml2/tuml2.h"

namespace zem::zema {

namespace {

namespace sw = ::tarvex::zem::switching;

// The switch's configured active DPU on a host with SmartNICs; false when no DPU runs it.
bool ActiveSmartNicOf(const std::string& dvsUuid, std::string& smartNic) {
    return Korvel::CallSlot(Korvel::AppSlots().getHostSwitchSmartNic,
                            "SmartNICManager::GetHostSwitchSmartNICInfo", false, dvsUuid, smartNic);
}

// The local action shared by both tasks: the switch's name from the helper, then `module` (the
// overlay module's call with the name); fills the three result fields.
template <typename Result>
void LocalVtepAction(const std::string& prefix, const std::string& dvsUuid, const std::string& msgId,
                     const std::function<int(const std::string& dvsName)>& module, Result& result) {
    std::string outcome = prefix;
    // The uuid is written into "queryDvsNames(...)": a separator would change the query.
    if (HasHelperSeparator(dvsUuid)) {
        ULVO_ERROR("42009").put("Invalid character in dvs_uuid: [%s]; not queried", dvsUuid.c_str());
        result.set_result_code(-1);
        result.set_result_message(outcome + "failed: invalid character in dvs_uuid.");
        result.set_msg_id(msgId);
        return;
    }
    const DvsNameMap names = QueryDvsNames(dvsUuid + ",");
    std::string dvsName;
    auto found = names.find(dvsUuid);
    if (found == names.end()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("dvsName not retrieved");
        outcome += "failed to retrieve the dvsName.";
    } else {
        dvsName = found->second;
    }
    int32_t code = -1;
    if (!dvsName.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("dvsName retrieved [%s] for dvsUuid[%s]", dvsName.c_str(), dvsUuid.c_str());
        errno = 0;
        const int rc = module(dvsName);
        if (rc != 0) {
            const int err = errno;
            outcome += "failed with error code " + std::to_string(err) + " : " + std::strerror(err) +
                       " on dvs " + dvsName;
            code = rc;
        } else {
            outcome += "succeeded";
            code = 0;
        }
        ULVO_LOG(LOG_LEVEL_WARNING).put("%s", outcome.c_str());
    }
    result.set_result_code(code);
    result.set_result_message(outcome);
    result.set_msg_id(msgId);
}

// Run of both tasks: relay on a host with SmartNICs (no reply for a switch no DPU runs), the
// local action elsewhere, then the reply when there is a sender.
template <typename Task, typename Result>
void RunVtepTask(Task& task,
                 const std::function<void(Korvel::ZemManager&, Result&, const std::string&)>& relay,
                 const std::function<void(Result&)>& local,
                 void (VekMessageSender::*reply)(const std::string&, const std::string&, const Result&)) {
    Result result;
    if (SNUtil::GetNodePersona() == SNUtil::kPersonaHostWithSmartNICs) {
        const std::string& dvsUuid = task.Request().dvs_uuid();
        std::string smartNic;
        Korvel::ZemManager* manager = Korvel::ZemManager::GetInstance();
        if (!ActiveSmartNicOf(dvsUuid, smartNic)) {
            // A switch that no DPU runs is the host's own: it is acted on here and answered,
            // so the management plane is not left waiting.
            ULVO_LOG(LOG_LEVEL_ERROR)
                .put("GetHostSwitchSmartNICInfo: Not Found for DVS [%s] failed ", dvsUuid.c_str());
            local(result);
        } else if (manager == nullptr) {
            result.set_result_code(-1);
            result.set_result_message("ZemManager not initialized");
            result.set_msg_id(task.Request().msg_id());
        } else {
            Thread::ScopedLock hold(task);
            relay(*manager, result, smartNic);
            // The relay sends the DPU its own id to match the answer; the management plane gets
            // its request's id back, also when the DPU never answered.
            result.set_msg_id(task.Request().msg_id());
        }
    } else {
        local(result);
    }
    if (task.Sender() != nullptr) (task.Sender()->*reply)(task.CorrelationId(), task.ReplyTo(), result);
}

}  // namespace

int ModuleAdminState(bool present, int32_t requested) {
    if (!present) return -1;
    if (requested == 0) return 1;
    if (requested == 1) return 0;
    return -1;
}

VtepRecoveryTask::VtepRecoveryTask(VekMessageSender* sender, const std::string& correlationId,
                                   const std::string& replyTo)
    : VekMessageTask(sender, correlationId, replyTo), Thread(true, nullptr, 0) {}

VtepRecoveryTask::~VtepRecoveryTask() = default;

void VtepRecoveryTask::Run() {
    RunVtepTask<VtepRecoveryTask, sw::VTEPRecoveryResultMsg>(
        *this,
        [this](Korvel::ZemManager& manager, sw::VTEPRecoveryResultMsg& result, const std::string& smartNic) {
            manager.SN_RelayVTEPRecoveryTask(this, Request(), result, smartNic);
        },
        [this](sw::VTEPRecoveryResultMsg& result) { RecoverVtep(result); },
        &VekMessageSender::VtepRecoveryReply);
}

void VtepRecoveryTask::RecoverVtep(sw::VTEPRecoveryResultMsg& result) {
    ULVO_LOG(LOG_LEVEL_INFO).put("VtepRecoveryTask started...");
    const std::string vtep = Request().vtep_name();
    LocalVtepAction<sw::VTEPRecoveryResultMsg>(
        "Sending VTEP Recovery response ", Request().dvs_uuid(), Request().msg_id(),
        [&vtep](const std::string& dvsName) {
            return TUML2BRAK_TEPHARecoverBraknic(dvsName.c_str(), vtep.c_str(), 0);
        },
        result);
}

VtepAdminStateTask::VtepAdminStateTask(VekMessageSender* sender, const std::string& correlationId,
                                       const std::string& replyTo)
    : VekMessageTask(sender, correlationId, replyTo), Thread(true, nullptr, 0) {}

VtepAdminStateTask::~VtepAdminStateTask() = default;

void VtepAdminStateTask::Run() {
    ULVO_LOG(LOG_LEVEL_INFO).put("VtepAdminStateTask started");
    RunVtepTask<VtepAdminStateTask, sw::VTEPAdminStateMgmtResultMsg>(
        *this,
        [this](Korvel::ZemManager& manager, sw::VTEPAdminStateMgmtResultMsg& result,
               const std::string& smartNic) {
            manager.SN_RelayVTEPAdminStateTask(this, Request(), result, smartNic);
        },
        [this](sw::VTEPAdminStateMgmtResultMsg& result) { SetVtepAdminState(result); },
        &VekMessageSender::VtepAdminStateReply);
}

void VtepAdminStateTask::SetVtepAdminState(sw::VTEPAdminStateMgmtResultMsg& result) {
    const std::string vtep = Request().vtep_name();
    const int state = ModuleAdminState(Request().has_admin_state(), Request().admin_state());
    LocalVtepAction<sw::VTEPAdminStateMgmtResultMsg>(
        "Sending VTEP Admin State response ", Request().dvs_uuid(), Request().msg_id(),
        [&vtep, state](const std::string& dvsName) {
            return TUML2BRAK_SetBraknicState(dvsName.c_str(), vtep.c_str(), 0, state);
        },
        result);
}

}  // namespace zem::zema
