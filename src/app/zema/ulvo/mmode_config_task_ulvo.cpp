#include "app/zema/ulvo/mmode_config_task_ulvo.h"

#include <fstream>

#include "app/zema/common/util.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "framework/util/safe_file.h"

namespace zem::zema {

namespace {

namespace sw = tarvex::zem::switching;

using Korvel::ZemaHealth;
using Korvel::ZemManager;

bool InMaintenanceMode() {
    ZemManager* manager = ZemManager::GetInstance();
    return manager != nullptr && manager->IsInMaintenanceMode();
}

void SetMaintenanceMode(bool on) {
    if (ZemManager* manager = ZemManager::GetInstance()) manager->SetMaintenanceMode(on);
}

void HealthEnter() {
    if (ZemaHealth* health = ZemaHealth::GetInstance()) health->enterTnMmode();
}

void HealthExit() {
    if (ZemaHealth* health = ZemaHealth::GetInstance()) health->exitTnMmode();
}

}  // namespace

MmodeConfigSettings& MmodeConfigTaskSettings() {
    static MmodeConfigSettings settings;
    return settings;
}

MmodeConfigTaskUlvo* MmodeConfigTaskUlvo::Create(VekMessageSender* sender, const std::string& correlationId,
                                                 const std::string& replyTo) {
    return new MmodeConfigTaskUlvo(sender, correlationId, replyTo);
}

bool MmodeConfigTaskUlvo::ValidateMmodeConfigMsg(const sw::MaintenanceModeConfigMsg& msg) {
    const char* self = "ValidateMmodeConfigMsg";
    if (!msg.has_mmode_setting()) {
        ULVO_ERROR("41020").put("[%s] Invalid mmode setting(null)", self);
        RaiseResult(kInvalidSetting);
        return false;
    }
    switch (msg.mmode_setting()) {
        case kEnter: {
            if (InMaintenanceMode()) return true;
            std::string reply;
            if (InvokeLumoCommand("checkVmConnection()", "ok", reply) == -1) {
                ULVO_ERROR("42070").put("[%s] Detected VIF connection to zem network: [%s]", self,
                                        reply.c_str());
                RaiseResult(kVnicConnected);
                return false;
            }
            return true;
        }
        case kLeave:
        case kEnterSkipVnicCheck:
            return true;
        default:
            ULVO_ERROR("41020").put("[%s] Invalid mmode setting", self);
            RaiseResult(kInvalidSetting);
            return false;
    }
}

bool MmodeConfigTaskUlvo::WriteFile() {
    const char* self = "PersistMmodeCfgToFile";
    const std::string& path = MmodeConfigTaskSettings().file;
    std::string bytes;
    if (!request_.SerializeToString(&bytes)) {
        ULVO_ERROR("42014").put("[%s] Failed to write to maintenance mode config file [%s][%s].\n", self,
                                path.c_str(), "the request cannot be serialised");
        return false;
    }
    // Replaced whole through a new file beside it: a link at the path is never written through,
    // and the file never holds a part of the request.
    std::string error;
    const Util::FileWrite written = Util::WriteFileWhole(path, bytes, 0644, error);
    if (written == Util::FileWrite::kNotOpened) {
        ULVO_ERROR("42011").put("[%s] Failed to open maintenance mode config file [%s]: %s\n", self,
                                path.c_str(), error.c_str());
        return false;
    }
    if (written == Util::FileWrite::kNotWritten) {
        ULVO_ERROR("42014").put("[%s] Failed to write to maintenance mode config file [%s][%s].\n", self,
                                path.c_str(), error.c_str());
        return false;
    }
    return true;
}

void MmodeConfigTaskUlvo::PersistMmodeCfgToFile() {
    if (!ValidateMmodeConfigMsg(request_)) return;
    if (!WriteFile()) RaiseResult(kFileNotKept);
    std::string reply;
    const int setting = request_.mmode_setting();
    if (setting == kEnter || setting == kEnterSkipVnicCheck) {
        HealthEnter();
        if (SetCliMaintenanceMode(reply, true, MmodeConfigTaskSettings().zemcli) != 0)
            RaiseResult(kToolDidNotSwitch);
        SetMaintenanceMode(true);
    } else {
        if (SetCliMaintenanceMode(reply, false, MmodeConfigTaskSettings().zemcli) != 0)
            RaiseResult(kToolDidNotSwitch);
        SetMaintenanceMode(false);
        HealthExit();
    }
}

sw::MaintenanceModeConfigResultMsg MmodeConfigTaskUlvo::BuildReply() {
    sw::MaintenanceModeConfigResultMsg result;
    result.set_transport_node_id(request_.transport_node_id());
    result.set_host_id(request_.host_id());
    result.set_state(InMaintenanceMode() ? kStateIn : kStateOut);
    result.set_result_code(resultCode_);
    result.set_operation_id(request_.operation_id());
    return result;
}

void MmodeConfigTaskUlvo::UpdateCache() {
    const std::string& path = MmodeConfigTaskSettings().file;
    if (IsFileEmpty(path)) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] unable to retrieve persisted mmconfig file [%s]", "UpdateCache", path.c_str());
        return;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] reading persisted mmconfig file [%s]", "UpdateCache", path.c_str());
    std::ifstream in(path, std::ios::binary);
    sw::MaintenanceModeConfigMsg msg;
    if (!in.is_open() || !msg.ParseFromIstream(&in)) {
        ULVO_ERROR("42012").put("[%s] Failed to parse maintenance mode config file.\n",
                                "RetrieveMmodeCfgMsgFromFile");
        return;
    }
    if (!msg.has_mmode_setting()) return;
    if (msg.mmode_setting() == kEnter || msg.mmode_setting() == kEnterSkipVnicCheck) {
        HealthEnter();
        SetMaintenanceMode(true);
    } else {
        SetMaintenanceMode(false);
        HealthExit();
    }
}

}  // namespace zem::zema
