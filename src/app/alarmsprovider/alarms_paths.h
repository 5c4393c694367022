// The host paths, endpoints and names of the alarms provider, shared by all its source files.
// Components take their paths as constructor arguments; these are the values the agent uses.
#pragma once

namespace zem::Korvel {

inline constexpr const char* kAlarmsAppType = "AlarmsProvider";
inline constexpr const char* kAlarmsAppIdentity = "AlarmsProvider";
inline constexpr const char* kCollectorMpMsgTypeName = "com.tarvex.zem.monitoring.CollectorMpMsg";

// The provider's RPC server and the id it serves under.
inline constexpr const char* kProviderEndpoint = "tcp://127.0.0.1:9100";
inline constexpr const char* kProviderLocalEndpointId = "AlarmsProvider";
// A client library announces this prefix followed by its source id.
inline constexpr const char* kAlarmsLibEndpointPrefix = "ALARMSLIB_EP::";
// The SmartNIC-host proxy.
inline constexpr const char* kSnHostProxyEndpoint = "tcp://127.0.0.1:4999";

inline constexpr const char* kEventCustomizationsFile =
    "/var/run/tarvex/zem-monitoring/event_customizations.json";
inline constexpr const char* kCentralConfigUpdateScript =
    "/opt/tarvex/zem-korvel/libexec/zem-central-node-config-update";
inline constexpr const char* kCentralConfigOverrideFile = "/etc/tarvex/central_config_local_override";

inline constexpr const char* kNodeTypeFilePath = "/etc/zem_issue";
inline constexpr const char* kHostConfigFile = "/etc/tarvex/zem/host-cfg.xml";
inline constexpr const char* kSerialNumberFile = "/common/configs/serial_number";
inline constexpr const char* kProxyHubPublicConfigFile =
    "/etc/tarvex/zem-appl-proxy/appl-proxy-public-cfg.json";
inline constexpr const char* kDpuListCommand =
    "pramcli --plugin-dir /usr/lib/tarvex/ulvocli/int --formatter=json hardwareinternal dpu list";

}  // namespace zem::Korvel
