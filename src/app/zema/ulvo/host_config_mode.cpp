// The datapath mode of one host switch, its CPU configuration, and its real-time and PRP
// settings (applied, or cleared when the switch has none).
#include <string>

#include "app/zema/common/options.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/host_switch_mode.h"
#include "app/zema/ulvo/ulvo_log.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;

bool ApplyHostSwitchMode(HostConfigTaskUlvo& task, const sw::HostSwitchMsg& hs) {
    const char* fn = "ApplyHostSwitchMode";
    const std::string& id = hs.uuid();
    HostSwitchModeInput input{id, hs.has_mode(), hs.mode(), hs.offloaded_to_dpu(),
                              GetZemaOptions().hostSwitchModeStandardRealization};
    const std::string text = ChooseHostSwitchModeText(input, [] {
        std::string reply;
        return InvokeLumoCommand("IsUlvonVersionGreaterThanEqual80()", "ok", reply) != -1;
    });
    std::string reply;
    if (text == kModeEnhanced && hs.cpu_config_size() > 0) {
        const std::string params = id + "|" + BuildCpuConfigEntries(hs);
        if (InvokeLumoCommand("applyHostSwitchCpuConfig(" + params + ")", "ok", reply) != 0) {
            ULVO_ERROR("42008").put("[%s] ApplyHostSwitchCpuConfig(%s) failed: %s\n", fn, params.c_str(),
                                    reply.c_str());
            task.RecordError(hostcfg::kGeneralFailure,
                             "ApplyHostSwitchCpuConfig to [" + hs.name() + "] failed : " + reply + ". ");
            return false;
        }
    } else {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Switch mode is [%s], skipping setting cpu configuration for the switch.", text.c_str());
    }
    const std::string params = id + "|" + text;
    if (InvokeLumoCommand("applyHostSwitchMode(" + params + ")", "ok", reply) != 0) {
        ULVO_ERROR("42008").put("[%s] ApplyHostSwitchMode(%s) failed: %s\n", fn, params.c_str(),
                                reply.c_str());
        task.RecordError(hostcfg::kGeneralFailure,
                         "ApplyHostSwitchMode to [" + hs.name() + "] failed : " + reply + ". ");
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] ApplyHostSwitchMode [%s] completed\n", fn, params.c_str());
    ConfigOpsManager* config = ConfigOpsManager::Instance();
    if (config == nullptr) return true;
    if (!hs.has_fasc_rt_config()) {
        if (config->IsPrpConfigured(id)) {
            config->ClearGlobalProperty(id, "com.tarvex.zemData.fasc.prp.config");
            config->ClearHostProperty(id, "com.tarvex.zemData.fasc.prp.tunables");
            InvokeLumoRpc(kLumoTeamingClear, id, reply);
            config->ClearHostProperty(id, "com.tarvex.vswitch.prp.teaming");
            InvokeLumoRpc(kLumoSwitchMode, id, reply);
        }
        config->ClearHostProperty(id, "com.tarvex.vswitch.mcast.user.addresses");
        config->ClearHostProperty(id, "com.tarvex.zemData.fasc.RTvswitch");
        config->ClearHostProperty(id, "com.tarvex.zemData.fasc.latencyMeasurement");
        return true;
    }
    if (config->ApplyPrpAndRtVswitchConfig(id, hs.fasc_rt_config(), reply) == -1) {
        task.RecordError(hostcfg::kGeneralFailure,
                         "vSwitch-RT config on [" + hs.name() + "] failed: " + reply + ". ");
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Apply RT config [%s] completed\n", fn, hs.name().c_str());
    return true;
}

}  // namespace zem::zema
