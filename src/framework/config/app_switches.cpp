#include "framework/config/app_switches.h"

#include "framework/logger.h"

namespace {

// name, log format, compiled-in default
#define ZEM_APP_SWITCHES(X)                                            \
    X(SampleClientMode, "SetSampleClientMode: %s", false)              \
    X(VelquistAppMode, "SetVelquistAppMode: %s", true)                 \
    X(CtxtEngMode, "SetCtxtEngMode: %s", true)                         \
    X(PktCapMode, "SetPktCapMode: %s", true)                           \
    X(LldpMode, "SetLldpMode: %s", true)                               \
    X(HealthCheckMode, "SetHealthCheckMode: %s", true)                 \
    X(SupportBundleClientMode, "SetSupportBundleClientMode: %s", true) \
    X(ZemaAppMode, "SetZemaAppMode: %s", true)                         \
    X(ZemdaMode, "SetZemdaMode: %s", true)                             \
    X(AlarmsProviderMode, "SetAlarmsProviderMode: %s", true)           \
    X(EdgesvcMode, "SetEdgesvcMode %s", true)                          \
    X(OvsDpdkMode, "SetOvsDpdkMode %s", false)                         \
    X(BMSConfiguratorMode, "SetBMSConfiguratorMode %s", true)          \
    X(OvsDpdkCreateVif, "SetOvsDpdkCreateVif %s", false)               \
    X(LacpBonding, "SetLacpBonding %s", false)                         \
    X(GlimraAppMode, "SetGlimraAppMode: %s", true)                     \
    X(EdgeIdsEvtMode, "SetEdgeIdsEvtMode: %s", false)                  \
    X(IsK8sEnv, "SetIsK8sEnv: %s", false)

#define ZEM_SWITCH_VARIABLE(name, format, initial) bool g_##name = initial;
ZEM_APP_SWITCHES(ZEM_SWITCH_VARIABLE)
#undef ZEM_SWITCH_VARIABLE

}  // namespace

#define ZEM_SWITCH_ACCESSORS(name, format, initial)                                   \
    void Set##name(bool on) {                                                         \
        ZEM_LOG(zem::LOG_LEVEL_INFO, "framework").put(format, on ? "true" : "false"); \
        g_##name = on;                                                                \
    }                                                                                 \
    void Get##name(bool* on) {                                                        \
        if (on != nullptr) *on = g_##name;                                            \
    }
ZEM_APP_SWITCHES(ZEM_SWITCH_ACCESSORS)
#undef ZEM_SWITCH_ACCESSORS

void ResetAppSwitchesToDefaults() {
#define ZEM_SWITCH_RESET(name, format, initial) g_##name = initial;
    ZEM_APP_SWITCHES(ZEM_SWITCH_RESET)
#undef ZEM_SWITCH_RESET
}
