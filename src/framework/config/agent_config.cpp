#include "framework/config/agent_config.h"

#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <boost/property_tree/xml_parser.hpp>

#include "framework/config/app_switches.h"
#include "framework/config/build_info.h"
#include "framework/config/log_settings.h"
#include "framework/logger.h"
#include "framework/platform_info.h"
#include "platform/rix/workflow_util.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/runtime/log_level.h"

namespace zem {

namespace {

using boost::property_tree::ptree;

void ApplyLogLevels(const ptree& cfg) {
    SetLogLevel(cfg.get<int>("log.level", LOG_LEVEL_DEBUG));
    metrics::library_log_level = cfg.get<int>("log.metrics", LOG_LEVEL_INFO);
    net::library_log_level = cfg.get<int>("log.net", LOG_LEVEL_INFO);
    rpc::library_log_level = cfg.get<int>("log.rpc", LOG_LEVEL_INFO);
    hvia::library_log_level = cfg.get<int>("log.hvia", LOG_LEVEL_INFO);
    smartnic::demux::library_log_level = cfg.get<int>("log.smartnic.demux", LOG_LEVEL_INFO);
    Logger::SetOutputToConsole(cfg.get<bool>("log.outputToConsole", false));
}

void OpenSystemLog() {
    openlog("zem-korvel", LOG_PID, LOG_DAEMON);
    setlogmask(LOG_UPTO(LOG_DEBUG));
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Build Number: %s", BuildInfo::c_str());
}

void ApplyTracingLevels(const ptree& cfg) {
    rix::WorkflowUtil::SetTraceLevel(static_cast<uint8_t>(cfg.get<int>("tracing.trace_level", 2)));
    rix::library_log_level = cfg.get<int>("tracing.log_level", LOG_LEVEL_INFO);
}

// The RPC library's bound on the connections each listener holds (the daemon-health port, the
// alarms provider's): a whole number of connections, 1 to kMaxRpcConnections.
constexpr uint32_t kMaxRpcConnections = 65536;

void ApplyRpcSettings(const ptree& cfg) {
    uint32_t bound = rpc::RpcConnectionOptions::kDefaultMaxConnections;
    if (auto text = cfg.get_optional<std::string>("rpc.maxConnections")) {
        size_t used = 0;
        unsigned long value = 0;
        try {
            value = std::stoul(*text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != 0 && used == text->size() && (*text)[0] != '-' && value >= 1 &&
            value <= kMaxRpcConnections)
            bound = static_cast<uint32_t>(value);
        else
            ZEM_LOG(LOG_LEVEL_WARNING, "framework")
                .put(
                    "Ignoring rpc.maxConnections '%s': not a number of connections from 1 to %u; each RPC "
                    "listener holds at most %u",
                    text->c_str(), kMaxRpcConnections, bound);
    }
    rpc::library_max_connections = bound;
}

bool Current(void (*getter)(bool*)) {
    bool value = false;
    getter(&value);
    return value;
}

bool ZemaAppAllowed() {
    constexpr int kHostKinds =
        Util::NODE_TYPE_ULVO | Util::NODE_TYPE_KVM | Util::NODE_TYPE_BMS | Util::NODE_TYPE_BMC;
    return (Util::GetNodeType() & kHostKinds) != 0 || Util::IsEdgeOrGatewayNode();
}

bool ZemdaAllowed() {
    return (Util::GetNodeType() & Util::NODE_TYPE_EDGE) == 0;
}

void ApplySwitches(const ptree& cfg) {
    // Read in the order of the key table; four are stored as soon as they are read.
    bool sampleClient = cfg.get<bool>("app.sampleClient", Current(GetSampleClientMode));
    bool velquist = cfg.get<bool>("app.velquist", Current(GetVelquistAppMode));
    bool pktcap = cfg.get<bool>("app.pktcap", Current(GetPktCapMode));
    bool lldp = cfg.get<bool>("app.lldp", Current(GetLldpMode));
    bool alarms = cfg.get<bool>("app.alarmsprovider", Current(GetAlarmsProviderMode));
    bool glimra = cfg.get<bool>("app.glimra", Current(GetGlimraAppMode));
    SetHealthCheckMode(cfg.get<bool>("app.healthcheck", Current(GetHealthCheckMode)));
    SetCtxtEngMode(cfg.get<bool>("app.ctxteng", Current(GetCtxtEngMode)));
    bool edgeIds = cfg.get<bool>("app.edgeids", Current(GetEdgeIdsEvtMode));
    SetEdgeIdsEvtMode(edgeIds && Util::IsEdgeOrGatewayNode());
    bool zemda = cfg.get<bool>("app.zemda", Current(GetZemdaMode));
    SetZemdaMode(zemda && ZemdaAllowed());
    bool supportBundle = cfg.get<bool>("app.supportBundleClient", Current(GetSupportBundleClientMode));
    bool zemaApp = cfg.get<bool>("app.zemaApp", Current(GetZemaAppMode));
    bool dpdk = cfg.get<bool>("ovs.dpdk", Current(GetOvsDpdkMode));
    bool dpdkCreateVif = cfg.get<bool>("ovs.dpdk_create_vif", Current(GetOvsDpdkCreateVif));
    bool balanceTcp = cfg.get<bool>("lacp.allowBalanceTCP", Current(GetLacpBonding));
    bool bmsConfigurator = cfg.get<bool>("app.bmsconfigurator", Current(GetBMSConfiguratorMode));
    bool edgesvc = cfg.get<bool>("app.edgesvc", Current(GetEdgesvcMode));
    bool k8s = cfg.get<bool>("isK8sEnv", Current(GetIsK8sEnv));

    SetSampleClientMode(sampleClient);
    SetVelquistAppMode(velquist);
    SetPktCapMode(pktcap);
    SetLldpMode(lldp);
    SetAlarmsProviderMode(alarms);
    SetSupportBundleClientMode(supportBundle && Util::IsAgentNodeType());
    SetZemaAppMode(zemaApp && ZemaAppAllowed());
    SetEdgesvcMode(edgesvc && Util::IsEdgeOrGatewayNode());
    SetOvsDpdkMode(dpdk);
    SetOvsDpdkCreateVif(dpdkCreateVif);
    SetLacpBonding(balanceTcp);
    SetGlimraAppMode(glimra);
    SetBMSConfiguratorMode(bmsConfigurator);
    SetIsK8sEnv(k8s);
}

}  // namespace

ptree& ConfigurationTree() {
    static ptree* tree = new ptree;
    return *tree;
}

ptree& AgentConfiguration() {
    static ptree* tree = new ptree;
    return *tree;
}

int LoadAgentConfig(const std::string& path) {
    ZEM_LOG(LOG_LEVEL_DEBUG, "framework").put("Try loading config file: %s", path.c_str());
    try {
        ptree whole;
        boost::property_tree::read_xml(path, whole,
                                       boost::property_tree::xml_parser::no_comments |
                                           boost::property_tree::xml_parser::trim_whitespace);
        ptree agent = whole.get_child("config.korvel");
        ConfigurationTree() = std::move(whole);
        AgentConfiguration() = std::move(agent);
    } catch (const std::exception&) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00001").c_str())
            .put("Failed loading config file: %s", path.c_str());
        std::printf("Error: ZEM Korvel failed to start.\nConfiguration file %s is invalid.\n", path.c_str());
        std::fflush(stdout);
        return -1;
    }

    const ptree& cfg = AgentConfiguration();
    ApplyLogLevels(cfg);
    OpenSystemLog();
    ApplyTracingLevels(cfg);
    ApplyRpcSettings(cfg);
    ApplySwitches(cfg);
    return 0;
}

}  // namespace zem
