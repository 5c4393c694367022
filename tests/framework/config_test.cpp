#include "framework/config/agent_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/config/app_switches.h"
#include "framework/config/build_info.h"
#include "framework/config/log_settings.h"
#include "framework/logger.h"
#include "framework/platform_info.h"
#include "platform/rix/workflow_util.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/runtime/log_level.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem {
namespace {

using test_support::SyslogCapture;

using test_support::TempDir;

// Every switch by its key, with its getter, in the order of the key table.
struct SwitchInfo {
    const char* key;
    void (*get)(bool*);
    bool initial;
};
const SwitchInfo kSwitches[] = {
    {"app.sampleClient", GetSampleClientMode, false},
    {"app.velquist", GetVelquistAppMode, true},
    {"app.pktcap", GetPktCapMode, true},
    {"app.lldp", GetLldpMode, true},
    {"app.alarmsprovider", GetAlarmsProviderMode, true},
    {"app.glimra", GetGlimraAppMode, true},
    {"app.healthcheck", GetHealthCheckMode, true},
    {"app.ctxteng", GetCtxtEngMode, true},
    {"app.edgeids", GetEdgeIdsEvtMode, false},
    {"app.zemda", GetZemdaMode, true},
    {"app.supportBundleClient", GetSupportBundleClientMode, true},
    {"app.zemaApp", GetZemaAppMode, true},
    {"ovs.dpdk", GetOvsDpdkMode, false},
    {"ovs.dpdk_create_vif", GetOvsDpdkCreateVif, false},
    {"lacp.allowBalanceTCP", GetLacpBonding, false},
    {"app.bmsconfigurator", GetBMSConfiguratorMode, true},
    {"app.edgesvc", GetEdgesvcMode, true},
    {"isK8sEnv", GetIsK8sEnv, false},
};

bool Value(void (*get)(bool*)) {
    bool v = false;
    get(&v);
    return v;
}

// The texts of the captured records (after the structured data).
std::vector<std::string> Texts(const SyslogCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& m : capture.Messages()) {
        size_t end = m.find("] ");
        if (end != std::string::npos && m.compare(0, 4, "ZEM ") == 0) out.push_back(m.substr(end + 2));
    }
    return out;
}

// A configuration file whose korvel element holds `body`.
std::string Korvel(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<!-- agent -->\n<config>\n  <korvel>\n  <!-- keys -->\n" + body +
           "\n  </korvel>\n</config>\n";
}

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetAppSwitchesToDefaults();
        SetNode("zem-ulvo");
        Logger::logLevel = LOG_LEVEL_INFO;
        capture_.Clear();
    }
    void TearDown() override {
        ResetAppSwitchesToDefaults();
        for (std::atomic<int>* level :
             {&metrics::library_log_level, &net::library_log_level, &rpc::library_log_level,
              &hvia::library_log_level, &smartnic::demux::library_log_level, &rix::library_log_level}) {
            *level = LOG_LEVEL_INFO;
        }
        rix::WorkflowUtil::SetTraceLevel(rix::TRACE_LEVEL_INFO);
        rpc::library_max_connections = rpc::RpcConnectionOptions::kDefaultMaxConnections;
    }

    // Stores the node kind that a node-type file naming `kind` gives.
    void SetNode(const std::string& kind) {
        Util::PlatformSources sources;
        sources.nodeTypePath = dir_.Write("zem_issue", "node-type: " + kind + "\n");
        sources.hostOs = Util::HostOsInfo{true, "Linux", "6.1.0"};
        sources.distributionCommand = "true";
        Util::LoadPlatformInfo(sources);
    }

    int Load(const std::string& xml) {
        std::string path = dir_.Write("zem-korvel.xml", xml);
        capture_.Clear();
        return LoadAgentConfig(path);
    }

    SyslogCapture capture_;
    TempDir dir_{"config"};
};

TEST_F(ConfigTest, InvalidFiles) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
    };
    const Case cases[] = {
        {"missing file", nullptr},
        {"no config.korvel", "<config><other/></config>"},
        {"korvel outside config", "<korvel><log><level>2</level></log></korvel>"},
        {"not XML", "<config><korvel>"},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.content ? dir_.Write("bad.xml", c.content) : dir_.Path("absent.xml");
        capture_.Clear();
        Logger::logLevel = LOG_LEVEL_INFO;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(LoadAgentConfig(path), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Error: ZEM Korvel failed to start.\nConfiguration file " + path + " is invalid.\n");
        auto messages = capture_.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("s2comp=\"framework\""), std::string::npos);
        EXPECT_NE(
            messages[0].find("level=\"ERROR\" errorCode=\"OPS00001\"] Failed loading config file: " + path),
            std::string::npos)
            << messages[0];
        EXPECT_EQ(Logger::logLevel, LOG_LEVEL_INFO);
    }
}

TEST_F(ConfigTest, EmptyElementGivesDefaults) {
    metrics::library_log_level = 1;
    rix::library_log_level = 1;
    Logger::SetOutputToConsole(true);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Load(Korvel("")), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Logger::logLevel, LOG_LEVEL_DEBUG);
    EXPECT_FALSE(Logger::OutputToConsole());
    for (const std::atomic<int>* level :
         {&metrics::library_log_level, &net::library_log_level, &rpc::library_log_level,
          &hvia::library_log_level, &smartnic::demux::library_log_level, &rix::library_log_level}) {
        EXPECT_EQ(level->load(), LOG_LEVEL_INFO);
    }
    EXPECT_EQ(rix::WorkflowUtil::GetTraceLevel(), rix::TRACE_LEVEL_INFO);
    // On this host every switch keeps its initial value but app.edgesvc, whose node condition fails.
    for (const SwitchInfo& s : kSwitches) {
        EXPECT_EQ(Value(s.get), s.initial && std::string(s.key) != "app.edgesvc") << s.key;
    }

    auto texts = Texts(capture_);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "SetLogLevel set korvel logLevel to: debug");
    EXPECT_EQ(texts[1], "Build Number: 25145108");
    EXPECT_STREQ(BuildInfo::c_str(), "25145108");
}

TEST_F(ConfigTest, LevelsFromTheFile) {
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Load(Korvel("<log><level>4</level><metrics>1</metrics><net>2</net><rpc>3</rpc><hvia>5</hvia>"
                          "<smartnic><demux>6</demux></smartnic><outputToConsole>1</outputToConsole></log>"
                          "<tracing><trace_level>3</trace_level><log_level>0</log_level></tracing>")),
              0);
    EXPECT_TRUE(Logger::OutputToConsole());
    Logger::SetOutputToConsole(false);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("] Build Number: 25145108\n"), std::string::npos);
    EXPECT_EQ(Logger::logLevel, 4);
    EXPECT_EQ(metrics::library_log_level, 1);
    EXPECT_EQ(net::library_log_level, 2);
    EXPECT_EQ(rpc::library_log_level, 3);
    EXPECT_EQ(hvia::library_log_level, 5);
    EXPECT_EQ(smartnic::demux::library_log_level, 6);
    EXPECT_EQ(rix::library_log_level, 0);
    EXPECT_EQ(rix::WorkflowUtil::GetTraceLevel(), rix::TRACE_LEVEL_DEBUG);

    struct Case {
        const char* level;
        int stored;
        const char* line;  // null: no level line
    };
    const Case cases[] = {
        {"debug", 5, "SetLogLevel set korvel logLevel to: debug"},
        {"4.5", 5, "SetLogLevel set korvel logLevel to: debug"},
        {"6", 6, "SetLogLevel set korvel logLevel to: trace"},
        {"9", 9, "SetLogLevel set korvel logLevel to: "},
        {"3", 3, nullptr},
        {"-1", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_EQ(Load(Korvel(std::string("<log><level>") + c.level + "</level></log>")), 0);
        EXPECT_EQ(Logger::logLevel, c.stored);
        auto lines = capture_.MessagesContaining("set korvel logLevel");
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2), c.line);
        }
    }

    // The trace level is narrowed to one byte.
    ASSERT_EQ(Load(Korvel("<tracing><trace_level>259</trace_level></tracing>")), 0);
    EXPECT_EQ(static_cast<int>(rix::WorkflowUtil::GetTraceLevel()), 3);
}

// The bound on the connections each RPC listener holds: a whole number from 1 to 65536, else
// the default with a line that names the value.
TEST_F(ConfigTest, RpcListenersConnectionBound) {
    struct Case {
        const char* value;  // null: no key
        uint32_t stored;
        bool logged;
    };
    const Case cases[] = {
        {nullptr, 64, false}, {"200", 200, false}, {"1", 1, false},    {"65536", 65536, false},
        {"0", 64, true},      {"-3", 64, true},    {"many", 64, true}, {"12x", 64, true},
        {"65537", 64, true},  {"", 64, true},      {"4.5", 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(no key)");
        rpc::library_max_connections = 7;
        std::string body =
            c.value ? std::string("<rpc><maxConnections>") + c.value + "</maxConnections></rpc>" : "";
        ASSERT_EQ(Load(Korvel(body)), 0);
        EXPECT_EQ(rpc::library_max_connections.load(), c.stored);
        auto lines = capture_.MessagesContaining("rpc.maxConnections");
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_NE(lines[0].find(std::string("Ignoring rpc.maxConnections '") + c.value + "'"),
                      std::string::npos)
                << lines[0];
        }
    }
}

TEST_F(ConfigTest, SwitchesAreReadAndLoggedInOrder) {
    std::string body =
        "<app><sampleClient>true</sampleClient><velquist>0</velquist><pktcap>false</pktcap>"
        "<lldp>yes</lldp><healthcheck>false</healthcheck><edgeids>1</edgeids></app>"
        "<ovs><dpdk>true</dpdk><dpdk_create_vif>1</dpdk_create_vif></ovs>"
        "<lacp><allowBalanceTCP>true</allowBalanceTCP></lacp><isK8sEnv>true</isK8sEnv>";
    ASSERT_EQ(Load(Korvel(body)), 0);
    std::vector<std::string> setters;
    for (const std::string& t : Texts(capture_)) {
        if (t.compare(0, 3, "Set") == 0 && t.find("logLevel") == std::string::npos) setters.push_back(t);
    }
    const std::vector<std::string> expected = {
        "SetHealthCheckMode: false",   "SetCtxtEngMode: true",
        "SetEdgeIdsEvtMode: false",  // a host: the edge condition fails
        "SetZemdaMode: true",          "SetSampleClientMode: true",
        "SetVelquistAppMode: false",   "SetPktCapMode: false",
        "SetLldpMode: true",  // "yes" is not a bool: the default stays
        "SetAlarmsProviderMode: true", "SetSupportBundleClientMode: true",
        "SetZemaAppMode: true",        "SetEdgesvcMode false",
        "SetOvsDpdkMode true",         "SetOvsDpdkCreateVif true",
        "SetLacpBonding true",         "SetGlimraAppMode: true",
        "SetBMSConfiguratorMode true", "SetIsK8sEnv: true",
    };
    EXPECT_EQ(setters, expected);
    EXPECT_TRUE(Value(GetSampleClientMode));
    EXPECT_FALSE(Value(GetVelquistAppMode));
    EXPECT_TRUE(Value(GetLacpBonding));
    EXPECT_TRUE(Value(GetIsK8sEnv));
}

TEST_F(ConfigTest, QuietLevelStillStoresSwitches) {
    ASSERT_EQ(
        Load(Korvel(
            "<log><level>3</level></log><app><pktcap>false</pktcap><sampleClient>1</sampleClient></app>")),
        0);
    EXPECT_TRUE(Texts(capture_).empty());
    EXPECT_FALSE(Value(GetPktCapMode));
    EXPECT_TRUE(Value(GetSampleClientMode));
}

TEST_F(ConfigTest, NodeConditions) {
    struct Case {
        const char* node;
        const char* key;
        bool fileValue;
        bool stored;
    };
    const Case cases[] = {
        {"zem-manager", "app.zemaApp", true, false},
        {"zem-controller", "app.zemaApp", true, false},
        {"zem-ulvo", "app.zemaApp", true, true},
        {"zem-kvm", "app.zemaApp", true, true},
        {"zem-bms", "app.zemaApp", true, true},
        {"zem-bmc", "app.zemaApp", true, true},
        {"zem-edge", "app.zemaApp", true, true},
        {"zem-public-cloud-gateway", "app.zemaApp", true, true},
        {"zem-ulvo", "app.zemaApp", false, false},
        {"zem-edge", "app.zemda", true, false},
        {"zem-public-cloud-gateway", "app.zemda", true, true},
        {"zem-manager", "app.zemda", true, true},
        {"zem-ulvo", "app.edgeids", true, false},
        {"zem-edge", "app.edgeids", true, true},
        {"zem-public-cloud-gateway", "app.edgeids", true, true},
        {"zem-ulvo", "app.edgesvc", true, false},
        {"zem-edge", "app.edgesvc", true, true},
        {"zem-edge", "app.edgesvc", false, false},
        {"zem-keymanager", "app.supportBundleClient", true, false},
        {"zem-host-public-cloud", "app.supportBundleClient", true, false},
        {"zem-manager zem-controller", "app.supportBundleClient", true, true},
        {"zem-ulvo", "app.supportBundleClient", true, true},
        {"zem-keymanager", "app.pktcap", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + c.key);
        ResetAppSwitchesToDefaults();
        SetNode(c.node);
        std::string key = c.key;
        size_t dot = key.find('.');
        std::string outer = key.substr(0, dot), inner = key.substr(dot + 1);
        const char* v = c.fileValue ? "true" : "false";
        ASSERT_EQ(Load(Korvel("<" + outer + "><" + inner + ">" + v + "</" + inner + "></" + outer + ">")), 0);
        for (const SwitchInfo& s : kSwitches) {
            if (key == s.key) {
                EXPECT_EQ(Value(s.get), c.stored);
            }
        }
    }
}

TEST_F(ConfigTest, AgentConfigurationIsTheKorvelSubtree) {
    ASSERT_EQ(Load(Korvel("<metrics><collector><interval>30</interval></collector></metrics>"
                          "<provider><threads>3</threads></provider>")),
              0);
    EXPECT_EQ(AgentConfiguration().get<int>("metrics.collector.interval"), 30);
    EXPECT_EQ(AgentConfiguration().get<int>("provider.threads"), 3);
    EXPECT_EQ(ConfigurationTree().get<int>("config.korvel.provider.threads"), 3);
    EXPECT_EQ(AgentConfiguration().count("<xmlcomment>"), 0u);
    EXPECT_EQ(ConfigurationTree().count("<xmlcomment>"), 0u);
}

TEST(LogLevelToName, Names) {
    const std::pair<int, const char*> cases[] = {{0, "off"},   {1, "fatal"}, {2, "error"},
                                                 {3, "warn"},  {4, "info"},  {5, "debug"},
                                                 {6, "trace"}, {7, ""},      {-1, ""}};
    for (const auto& [level, name] : cases) EXPECT_EQ(LogLevelToName(level), name) << level;
}

}  // namespace
}  // namespace zem
