// The host-switch agent's fixed paths, names and span-tag keys, each defined once here. A
// component that opens one of these paths takes the path as an argument defaulting to the
// constant, so that tests hand it a path of their own.
#pragma once

#include <array>

namespace zem::zema {

// Keys with which the agent tags the current workflow-tracing span, in this order.
inline constexpr const char* kSpanTagLsId = "LS-ID";
inline constexpr const char* kSpanTagLspId = "LSP-ID";
inline constexpr const char* kSpanTagLspEipId = "LSP-EIP-ID";
inline constexpr const char* kSpanTagLrId = "LR-ID";
inline constexpr const char* kSpanTagLrpId = "LRP-ID";
inline constexpr const char* kSpanTagOperation = "operation";
inline constexpr const char* kSpanTagVif = "VIF";
inline constexpr const char* kSpanTagTnId = "TN-ID";
inline constexpr const char* kSpanTagTzId = "TZ-ID";
inline constexpr const char* kSpanTagHsId = "HS-ID";
inline constexpr const char* kSpanTagVni = "VNI";
inline constexpr const char* kSpanTagVlan = "VLAN";
inline constexpr const char* kSpanTagWorkflow = "workflow";
inline constexpr const char* kSpanTagError = "error";
inline constexpr const char* kSpanTagErrorMsg = "error-msg";
inline constexpr const char* kSpanTagException = "exception";

// Files of the agent.
inline constexpr const char* kOptionsFile = "/etc/tarvex/zem-korvel/zema.json";
inline constexpr const char* kHostConfigFile = "/etc/tarvex/zema/host_config.bin";
inline constexpr const char* kMmodeConfigFile = "/etc/tarvex/zema/host_config_mmode.bin";
inline constexpr const char* kSmartNicBackingFile = "/etc/tarvex/zema/hs_backing_msgs.bin";
inline constexpr const char* kControllerInfoFile = "/etc/tarvex/zem/controller-info.xml";
// The last host configuration that an upgrade left behind, and its name once restored.
inline constexpr const char* kUpgradeBackupHostConfig = "/tmp/zem/host_config.bin";
inline constexpr const char* kUpgradeRestoredHostConfig = "/tmp/zem/host_config_saved.bin";
inline constexpr const char* kVifDvpSocket = "/etc/tarvex/zemaVifDvp";

// Helper scripts and host tools.
inline constexpr const char* kLumoScript = "/usr/lib64/tarvex/zem-korvel/pylumo/zema/zemaLumo.py";
inline constexpr const char* kResyncScript = "/usr/lib64/tarvex/zem-korvel/pylumo/zema/resync.py";
inline constexpr const char* kDelUserTool = "/usr/lib/tarvex/auth/bin/deluser";
inline constexpr const char* kZemCliTool = "/opt/tarvex/zem-cli/bin/scripts/zemcli";
inline constexpr const char* kZemAppctlTool = "/opt/tarvex/zem-cli/bin/zem-appctl";
inline constexpr const char* kZemProxyCliSocket = "/var/run/tarvex/zem-proxy/zem-proxy-cli";
// Found on the agent's PATH.
inline constexpr const char* kUnameTool = "uname";
inline constexpr const char* kTarvexTool = "tarvex";
inline constexpr const char* kLsbReleaseTool = "lsb_release";

// Names.
inline constexpr const char* kHelperLoginUser = "zem-user";
inline constexpr const char* kHostIdUnset = "uninitialized";
inline constexpr const char* kDvPortGroupPrefix = "dvportgroup-";
inline constexpr const char* kIpv6LinkLocalPrefix = "fe80";
inline constexpr const char* kVswitchStatusProperty = "com.tarvex.common.opaqueDvs.status.component.vswitch";
inline constexpr const char* kPendingUserActionsProperty = "com.tarvex.zem.pendingUserActions";
// The distributed-router port's default virtual MAC (locally administered, unicast).
inline constexpr const char* kKavoDefaultVmac = "02:50:56:56:44:52";
inline constexpr const char* kKavoDisconnectPrefix = "kavo port disconnect for host switch [";
// The switch-security port properties, in the order of their ordered set.
inline constexpr std::array<const char*, 6> kSwitchSecurityPortProperties = {
    "com.tarvex.vswitch.port.swsec.discovery",      "com.tarvex.vswitch.port.swsec.discovery.ignorelist",
    "com.tarvex.vswitch.port.swsec.discovery.ipv6", "com.tarvex.vswitch.port.swsec.discovery.pravtools",
    "com.tarvex.vswitch.port.swsec.enabled",        "com.tarvex.vswitch.port.swsec.security",
};

}  // namespace zem::zema
