// Host configuration through the whole agent on the simulated host: the simulated management
// plane calls the switching host service with a HostConfigMsg; the agent applies it through the
// management-API helper (hostsim/zemalumo/zemaLumo.py with its host model, which the
// switch-library stand-in reads too) and answers with the realised tunnel endpoints, or with the
// failure text of a configuration it refuses. Also the transport-node delete, the CLI reset, a
// removed switch whose router port would not unplumb, the stateless-host checks and a helper
// that stalls mid-apply.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/zema/ulvo/trevd_request.h"
#include "hostsim/mp/unified_message.h"
#include "proto/switching.pb.h"
#include "tests/agent/host_switch_sandbox.h"
#include "tests/agent/smartnic_sandbox.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/helper_log.h"
#include "tests/fixtures/mp_sim_control.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::MpSimControl;
using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace fs = std::filesystem;
namespace sw = tarvex::zem::switching;
namespace sn = zem::test_support::smartnic;

// Inside the sandbox: the helper's log of every request.
constexpr const char* kLumoLog = "/etc/tarvex/hostsim/zemaLumo.log";
constexpr const char* kHostConfigFile = "/etc/tarvex/zema/host_config.bin";
// The stateless-host flags of a regular host; a case adds or overrides commands after them.
constexpr const char* kRegularHostCommands = zem::test_support::kPlainHostHelperCommands;

class ZemaHostConfigAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        sandbox = zem::test_support::MakeHostSwitchSandbox(&why);
        if (!sandbox) GTEST_SKIP() << why;
        std::error_code ec;
        fs::create_directories(sandbox->Outside("/etc/tarvex/hostsim"), ec);
        fs::create_directories(sandbox->Outside("/etc/tarvex/zem-korvel"), ec);
        fs::create_directories(sandbox->Outside("/etc/tarvex/zema"), ec);  // as on a host (scripts/run)
        Write(sandbox->Outside(kHostModel), "{\"switches\": {}}\n");
        // The stateless-host flags are not set on this host.
        SetLumoState("");
        // One switch-ready poll (5 s) before the stateless-host wait gives up.
        Write(sandbox->Outside("/etc/tarvex/zem-korvel/zema.json"),
              "{\"hostConfig\": {\"dvsReadyPollTimeout\": 5}}\n");
        setenv("ZEM_HOST_MODEL", kHostModel, 1);
        setenv("ZEM_LUMO_LOG", kLumoLog, 1);
        PrepareHost();
        ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
        ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s))
            << sandbox->Stdout() << LastTexts();
        ASSERT_TRUE(sandbox->WaitForText("Received client registration ACK from VEK", 30s))
            << sandbox->PeerLog("zem-mp-sim");
    }

    // The agent's last log records, for a failure's message.
    std::string LastTexts() const {
        const std::vector<std::string> texts = sandbox->Texts();
        std::string out;
        for (size_t i = texts.size() > 40 ? texts.size() - 40 : 0; i < texts.size(); ++i)
            out += texts[i] + "\n";
        return out;
    }

    // The management plane's control, one for the test (its call ids count up).
    MpSimControl& Mp() {
        if (!mp_) mp_ = std::make_unique<MpSimControl>(*sandbox);
        return *mp_;
    }

    // What a variant of the host adds before the host script starts.
    virtual void PrepareHost() {}

    void TearDown() override {
        unsetenv("ZEM_HOST_MODEL");
        unsetenv("ZEM_LUMO_LOG");
        if (!sandbox) return;
        sandbox->Signal(SIGTERM);
        sandbox->WaitExit(30s);
    }

    static void Write(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The helper's answers: the regular host's flags, then `extra` (",\"fault_key\": ..." items
    // of the state file, or more "commands" after `commands`); a variant of the host puts its
    // own members (each followed by a comma) first, in `helperMembers_`.
    void SetLumoState(const std::string& commands, const std::string& extra = "") {
        Write(sandbox->Outside(kLumoState), "{" + helperMembers_ + "\"commands\": {" +
                                                std::string(kRegularHostCommands) + commands + "}" + extra +
                                                "}\n");
    }
    // The text commands the helper received, in order (its start dialogue left out).
    std::vector<std::string> Commands() const {
        return zem::test_support::HelperCommandsWithArguments(sandbox->Outside(kLumoLog));
    }
    size_t CountPrefix(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& c : Commands()) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    // The helper processes the agent started, oldest first.
    std::vector<pid_t> HelperPids() const {
        std::istringstream log(Read(sandbox->Outside(kLumoLog)));
        std::vector<pid_t> out;
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("start ", 0) == 0) out.push_back(static_cast<pid_t>(std::atoi(line.c_str() + 6)));
        }
        return out;
    }
    bool Logged(const std::string& part) const {
        for (const std::string& t : sandbox->Texts()) {
            if (t.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::string Model() const { return Read(sandbox->Outside(kHostModel)); }

    // The agent's answer to one host configuration.
    sw::HostConfigMsg Apply(const sw::HostConfigMsg& config) {
        // One control for the whole test: it numbers its calls as the simulator does.
        std::optional<std::string> answer = Mp().CallOnceReached(
            "SwitchingVertical", kL2HostService, kHostConfig, config.SerializeAsString(), 90s);
        sw::HostConfigMsg reply;
        EXPECT_TRUE(answer) << sandbox->PeerLog("zem-mp-sim");
        if (answer) {
            EXPECT_TRUE(reply.ParseFromString(zem::test_support::FieldOf(
                *answer, zem::hostsim::mp::UnifiedLayout::Switching().FieldFor(kHostConfig))));
        }
        return reply;
    }

    static void AddSwitch(sw::HostConfigMsg& config, const std::string& id, const std::string& name,
                          const std::string& vtepIp) {
        sw::HostSwitchMsg* hs = config.add_host_switches();
        hs->set_uuid(id);
        hs->set_name(name);
        hs->set_host_switch_type(1);
        hs->set_mtu(1600);
        hs->set_vlan(0);
        hs->set_subnet_mask("255.255.255.0");
        hs->set_default_gateway("10.0.0.1");
        hs->set_static_ip_assignment(true);
        sw::PhysicalNicMsg* pnic = hs->add_pnics();
        pnic->set_device_name("pnic-" + name);
        pnic->set_uplink_name("uplink-1");
        auto* profile = hs->mutable_profiles()->mutable_uplink_profile();
        profile->set_teaming_policy(0);
        profile->add_active_uplinks()->set_uplink_name("uplink-1");
        hs->add_vteps()->set_ip_address(vtepIp);
    }

    static sw::HostConfigMsg TwoSwitches(int phase = 0) {
        sw::HostConfigMsg config;
        config.set_transport_node_id(kTn);
        if (phase != 0) config.set_config_phase(phase);
        AddSwitch(config, "dvs-a", "switch-a", "10.0.0.11");
        AddSwitch(config, "dvs-b", "switch-b", "10.0.0.12");
        return config;
    }

    std::unique_ptr<AgentSandbox> sandbox;
    std::unique_ptr<MpSimControl> mp_;
    std::string helperMembers_;
};

// The same agent with the router port of switch "dvs-b" refusing to unplumb.
class ZemaHostConfigAgentUnplumbFails : public ZemaHostConfigAgent {
  protected:
    void SetUp() override {
        setenv("ZEM_KAVOB_UNPLUMB_FAIL", "dvs-b", 1);
        ZemaHostConfigAgent::SetUp();
    }
    void TearDown() override {
        ZemaHostConfigAgent::TearDown();
        unsetenv("ZEM_KAVOB_UNPLUMB_FAIL");
    }
};

TEST_F(ZemaHostConfigAgent, TwoSwitchesAreRealisedAndTheirEndpointsAnswered) {
    sw::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    AddSwitch(config, "dvs-a", "switch-a", "10.0.0.11");
    AddSwitch(config, "dvs-b", "switch-b", "10.0.0.12");
    const sw::HostConfigMsg reply = Apply(config);
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    EXPECT_EQ(reply.result_message(), "");
    ASSERT_EQ(reply.host_switches_size(), 2);
    for (const auto& hs : reply.host_switches()) {
        ASSERT_EQ(hs.vteps_size(), 1) << hs.ShortDebugString();
        EXPECT_FALSE(hs.vteps(0).device_name().empty()) << hs.ShortDebugString();
    }
    // Each switch of the reply is the one configured, with its own VTEP address.
    EXPECT_EQ(reply.host_switches(0).uuid(), "dvs-a");
    EXPECT_EQ(reply.host_switches(1).uuid(), "dvs-b");
    EXPECT_EQ(reply.host_switches(0).vteps(0).ip_address(), "10.0.0.11");
    EXPECT_EQ(reply.host_switches(1).vteps(0).ip_address(), "10.0.0.12");
    EXPECT_NE(reply.host_switches(0).vteps(0).device_name(), reply.host_switches(1).vteps(0).device_name());
    const std::string model = Model();
    EXPECT_NE(model.find("\"dvs-a\""), std::string::npos) << model;
    EXPECT_NE(model.find("\"dvs-b\""), std::string::npos) << model;
}

TEST_F(ZemaHostConfigAgent, ValueThatWouldChangeAHelperCommandIsRefused) {
    sw::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    AddSwitch(config, "dvs-a", "switch|reset=True", "10.0.0.11");
    const sw::HostConfigMsg reply = Apply(config);
    EXPECT_EQ(reply.result_code(), 8700);
    EXPECT_EQ(reply.result_message(), "Invalid character in host_switches[0].name: [switch|reset=True]; ");
    EXPECT_EQ(Model().find("dvs-a"), std::string::npos) << Model();
}

TEST_F(ZemaHostConfigAgent, TransportNodeDeleteRemovesTheSwitchesAndTheStoredConfiguration) {
    ASSERT_EQ(Apply(TwoSwitches()).result_code(), 0);
    ASSERT_TRUE(fs::exists(sandbox->Outside(kHostConfigFile)));

    sw::HostConfigMsg del;
    del.set_body("-1");
    del.set_host_id(kHostUuid);
    const sw::HostConfigMsg reply = Apply(del);
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    EXPECT_EQ(reply.result_message(), "");
    const std::string model = Model();
    EXPECT_EQ(model.find("\"dvs-a\""), std::string::npos) << model;
    EXPECT_EQ(model.find("\"dvs-b\""), std::string::npos) << model;
    EXPECT_FALSE(fs::exists(sandbox->Outside(kHostConfigFile)));
    const std::vector<std::string> commands = Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(CountPrefix("applyDvsList(;reset=False;management;deleteTn=True|dvs-a,dvs-b)"), 1u);
    EXPECT_EQ(CountPrefix("applyDvses("), 1u);  // only the first configuration's
    // The logical switches are cleared with an empty bulk (kind 0 only).
    sw::LogicalSwitchBulkMsg empty;
    empty.set_kind(0);
    EXPECT_NE(Read(sandbox->Outside(kLumoLog))
                  .find("request 11 " + zem::hostsim::mp::ToHex(empty.SerializeAsString()) + "\n"),
              std::string::npos);
    // The delete marker is written for the host, then flushed once the switches are gone.
    EXPECT_TRUE(Logged(std::string("Writing TransportNodeConfigDeleteMsg for Host ") + kHostUuid));
    EXPECT_TRUE(Logged("FlushTransportNodeConfigDeleteMsg"));
    EXPECT_TRUE(Logged("Cleared all Opaque LogicalSwitches during TN delete"));
    EXPECT_TRUE(Logged("Skipping ReconnectKavoPorts()...reason, TN Delete case 1, del zem cli case 0"));
}

TEST_F(ZemaHostConfigAgent, CliResetRemovesEverySwitch) {
    ASSERT_EQ(Apply(TwoSwitches()).result_code(), 0);
    zem::test_support::TempDir scratch;
    const zem::test_support::AppctlResult reset =
        zem::test_support::RunAppctl(sandbox->Outside(kCliSocket), {"zema/reset"}, scratch.Path(""));
    if (reset.exitCode == -1 && zem::test_support::AppctlPath().empty()) GTEST_SKIP() << "no ovs-appctl";
    EXPECT_EQ(reset.exitCode, 0) << reset.out << reset.err;
    EXPECT_TRUE(zem::test_support::Eventually([&] {
        return CountPrefix("applyDvsList(;reset=True;management;deleteTn=True|") == 1;
    })) << ::testing::PrintToString(Commands());
    const std::string model = Model();
    EXPECT_EQ(model.find("\"dvs-a\""), std::string::npos) << model;
    EXPECT_TRUE(Logged("Skipping ReconnectKavoPorts()...reason, TN Delete case 0, del zem cli case 1"));
}

TEST_F(ZemaHostConfigAgentUnplumbFails, RemovedSwitchWithOnlyTheBenignRouterPortTextSucceeds) {
    ASSERT_EQ(Apply(TwoSwitches()).result_code(), 0);
    sw::HostConfigMsg one;
    one.set_transport_node_id(kTn);
    AddSwitch(one, "dvs-a", "switch-a", "10.0.0.11");
    const sw::HostConfigMsg reply = Apply(one);
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    EXPECT_EQ(reply.result_message(), "");
    EXPECT_TRUE(Logged("Failed to disconnect kavo port of dvs [dvs-b]"));
    EXPECT_TRUE(Logged("Removing benign DisconnectKavoPort error"));
    EXPECT_TRUE(Logged("Clearing EC_HOST_CFG_KAVO_ERRO and setting errorCode as EC_SUCCESS"));
    const std::string model = Model();
    EXPECT_NE(model.find("\"dvs-a\""), std::string::npos) << model;
    EXPECT_EQ(model.find("\"dvs-b\""), std::string::npos) << model;
}

// What the helper answers decides the reply: the stateless-host flags, the switch-ready wait,
// the phase and a physical NIC the management interface uses.
TEST_F(ZemaHostConfigAgent, HelperAnswersDecideTheReply) {
    constexpr const char* kStateless =
        ", \"IsZemInstallStatusOpaqueSwitchSet\": \"ok\", \"IsZemDvsConfigRequiredSet\": \"ok\"";
    struct Case {
        const char* name;
        std::string commands;
        int phase;
        int code;
        const char* text;  // a part of the reply text; empty: the text is empty
        size_t applies;    // "applyDvses" sent
        size_t readyAsks;  // "IsDvsReadySet" sent
    };
    const std::vector<Case> cases = {
        {"install status flag", ", \"IsZemInstallStatusSet\": \"ok\"", 2, 8700,
         "Host Profile applied is not correct.", 0, 0},
        {"config flag not set", ", \"IsZemInstallStatusOpaqueSwitchSet\": \"ok\"", 2, 8700,
         "TransportNodeProfile has LORX configuration but Host Profile applied does not have it.", 0, 0},
        {"switches never ready", std::string(kStateless) + ", \"IsDvsReadySet\": \"no\"", 2, 8700,
         "HostProfileEngine did not create LORX on host post reboot before timeout.", 0, 1},
        {"stateless, not phase 2", kStateless, 0, 8700, "Failed to configure host in HostConfigMsg phase.", 0,
         0},
        {"stateless, switches ready", std::string(kStateless) + ", \"IsDvsReadySet\": \"ok\"", 2, 0, "", 1,
         1},
        {"phase 1", "", 1, 0, "", 0, 0},
        {"management NIC",
         ", \"applyDvses\": \"zem.PnicUsedByMgmtInterfaceException-ApplyDvs(pnic-switch-a)\"", 2, 8701,
         "host switch apply operation failed: "
         "[zem.PnicUsedByMgmtInterfaceException-ApplyDvs(pnic-switch-a)]; ",
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLumoState(c.commands);
        const size_t applies = CountPrefix("applyDvses(");
        const size_t asks = CountPrefix("IsDvsReadySet(");
        const sw::HostConfigMsg reply = Apply(TwoSwitches(c.phase));
        EXPECT_EQ(reply.result_code(), c.code) << reply.result_message();
        if (*c.text == '\0') {
            EXPECT_EQ(reply.result_message(), "");
        } else {
            EXPECT_NE(reply.result_message().find(c.text), std::string::npos) << reply.result_message();
        }
        EXPECT_EQ(CountPrefix("applyDvses(") - applies, c.applies);
        EXPECT_EQ(CountPrefix("IsDvsReadySet(") - asks, c.readyAsks);
    }
}

TEST_F(ZemaHostConfigAgent, HelperStalledMidApplyIsKilledAndRecorded) {
    SetLumoState("", ", \"command_faults\": [{\"name\": \"applyVtep\", \"call\": 1, \"action\": \"stall\"}]");
    std::optional<sw::HostConfigMsg> reply;
    std::thread apply([&] { reply = Apply(TwoSwitches()); });
    // The helper has read the first endpoint command and will never answer it (the one-shot fault
    // is gone from its state file, so the next helper answers): it is killed.
    const bool stalled = zem::test_support::Eventually([&] {
        return CountPrefix("applyVtep(") == 1 &&
               Read(sandbox->Outside(kLumoState)).find("\"stall\"") == std::string::npos;
    });
    const std::vector<pid_t> helpers = HelperPids();
    if (stalled && !helpers.empty()) kill(helpers.back(), SIGKILL);
    apply.join();
    ASSERT_TRUE(stalled) << ::testing::PrintToString(Commands());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_code(), 8700);
    EXPECT_EQ(reply->result_message().rfind("VTEP apply operation failed: [socket read failed]; ", 0), 0u)
        << reply->result_message();
    EXPECT_TRUE(Logged("Reading reply from socket failed. Restarting python process.."));
    // A new helper realised the second switch's endpoint.
    EXPECT_EQ(HelperPids().size(), helpers.size() + 1);
    ASSERT_EQ(reply->host_switches_size(), 2);
    EXPECT_EQ(reply->host_switches(0).vteps_size(), 0) << reply->ShortDebugString();
    ASSERT_EQ(reply->host_switches(1).vteps_size(), 1) << reply->ShortDebugString();
    EXPECT_FALSE(reply->host_switches(1).vteps(0).device_name().empty()) << reply->ShortDebugString();
}

TEST_F(ZemaHostConfigAgent, KernelNicsMoveToTheirLogicalSwitches) {
    sw::HostConfigMsg config = TwoSwitches();
    config.mutable_host_switches(0)->set_overlay_enabled(true);  // a VTEP only moves into an overlay switch
    sw::UlvoMgmtIfMigrationMsg* move = config.mutable_ulvo_if_migration();
    sw::UlvoMgmtIfToLogicSwitchMsg* vtep = move->add_to_logical_switch();
    vtep->set_host_switch_id("dvs-a");
    vtep->set_vnic_id("knic10");
    vtep->set_logical_switch_id("ls-vtep");
    vtep->set_logical_switch_vlan_id(12);
    vtep->set_is_vtep(true);
    sw::UlvoMgmtIfToLogicSwitchMsg* mgmt = move->add_to_logical_switch();
    mgmt->set_host_switch_id("dvs-a");
    mgmt->set_vnic_id("knic0");
    mgmt->set_vif_id("vif-mgmt");
    mgmt->set_logical_switch_id("ls-mgmt");
    mgmt->set_logical_port_id("lp-mgmt");
    const sw::HostConfigMsg reply = Apply(config);
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    EXPECT_EQ(reply.result_message(), "");
    EXPECT_EQ(CountPrefix("migrateToLS(dvsUuid=dvs-a|"), 1u) << ::testing::PrintToString(Commands());
    for (const std::string& c : Commands()) {
        if (c.rfind("migrateToLS(", 0) != 0) continue;
        EXPECT_NE(c.find("|brakToLs=knic10,ls-vtep,12,,is_vtep,"), std::string::npos) << c;
        EXPECT_NE(c.find("|brakToLs=knic0,vif-mgmt,ls-mgmt,,not_vtep,"), std::string::npos) << c;
    }
    const std::string model = Model();
    EXPECT_NE(model.find("\"nic\": \"knic10\""), std::string::npos) << model;
    EXPECT_NE(model.find("\"nic\": \"knic0\""), std::string::npos) << model;
}

// A host with SmartNICs whose switches are offloaded to DPUs (the simulated SmartNIC proxy's
// peers play the DPU agents): dvs-a on the pair A (active) / B (standby), dvs-b on C alone. The
// agent waits 3 s for a DPU's answer to a VTEP request and 5 s for one to a host configuration.
class ZemaSmartNicHostConfigAgent : public ZemaHostConfigAgent {
  protected:
    static constexpr const char* kSnA = sn::kSnA;
    static constexpr const char* kSnB = sn::kSnB;
    static constexpr const char* kSnC = sn::kSnC;
    static constexpr int kVtepRelayWaitSeconds = 3;
    static constexpr int kHostConfigRelayWaitSeconds = 5;

    void PrepareHost() override {
        sn::WriteSmartNicHost(*sandbox);
        helperMembers_ = sn::HelperSnicIds();
        SetLumoState("");
        Write(sandbox->Outside("/etc/tarvex/zem-korvel/zema.json"),
              "{\"hostConfig\": {\"dvsReadyPollTimeout\": 5, \"snicHostConfigReplyTimeout\": " +
                  std::to_string(kHostConfigRelayWaitSeconds) +
                  "}, \"vtepOperations\": {\"snicVtepOperationsRpcTimeout\": " +
                  std::to_string(kVtepRelayWaitSeconds) + "}}\n");
    }
    void Backing(const std::string& reply) {
        Write(sandbox->Outside(kHostModel), "{\"switches\": {}, \"backing\": \"" + reply + "\"}\n");
    }
    // Once the SmartNICs are connected: dvs-a and dvs-b, backed as the helper's `backing` reply says.
    sw::HostConfigMsg ApplyTwoSwitches(const std::string& backing) {
        EXPECT_TRUE(sandbox->WaitForText("SN apps connected...", 30s)) << sandbox->Stdout();
        Backing(backing);
        sw::HostConfigMsg config;
        config.set_transport_node_id(kTn);
        AddSwitch(config, "dvs-a", "switch-a", "10.0.0.11");
        AddSwitch(config, "dvs-b", "switch-b", "10.0.0.12");
        return Apply(config);
    }
    // The helper's answers from now on: the backing query's `backing` reply (the host model
    // keeps its switches), then `commands`.
    void ScriptBacking(const std::string& backing, const std::string& commands = "") {
        SetLumoState(", \"fetchSmartNICBackingInfoDualDPU\": \"" + backing + "\"" + commands);
    }
    bool SnProxyLogHas(const std::string& part) {
        return zem::test_support::Eventually(
            [&] { return sandbox->PeerLog(sn::kSnProxy).find(part) != std::string::npos; }, 20s);
    }
    // Once DPU `snicId` has stayed silent on the relayed request whose msg_id begins with
    // `msgId`: the zira holds that call from then on, whatever mode the DPU is set to later.
    bool SilentOn(const std::string& snicId, const std::string& msgId) {
        return SnProxyLogHas("dpu " + snicId + " silent on " + msgId + "-");
    }
    size_t HostConfigsOn(const std::string& snicId) const {
        return sn::SnProxyLogCount(*sandbox, "dpu " + snicId + " host config ");
    }
    // The agent's answer (its `resultType` message) to one VTEP request of the management plane;
    // nullopt when none came within `limit`.
    template <typename Result>
    std::optional<Result> AskVtep(const google::protobuf::Message& request, const char* requestType,
                                  const char* resultType, std::chrono::seconds limit = 60s) {
        std::optional<std::string> answer =
            Mp().Call("SwitchingVertical", kL2HostService, requestType, request.SerializeAsString(), limit);
        if (!answer) return std::nullopt;
        Result result;
        if (!result.ParseFromString(zem::test_support::FieldOf(
                *answer, zem::hostsim::mp::UnifiedLayout::Switching().FieldFor(resultType))))
            return std::nullopt;
        return result;
    }
    std::optional<sw::VTEPAdminStateMgmtResultMsg> AdminState(const std::string& dvs, const std::string& vtep,
                                                              int state, const std::string& msgId) {
        sw::VTEPAdminStateMgmtRequestMsg request;
        request.set_dvs_uuid(dvs);
        request.set_vtep_name(vtep);
        request.set_admin_state(state);
        request.set_msg_id(msgId);
        return AskVtep<sw::VTEPAdminStateMgmtResultMsg>(
            request, "com.tarvex.zem.switching.VTEPAdminStateMgmtRequestMsg",
            "com.tarvex.zem.switching.VTEPAdminStateMgmtResultMsg");
    }
    // Sends the host daemon's uplink update (op 13) of `dvs`; the daemon's view of the answer.
    std::string UplinkUpdate(const std::string& opId, const std::string& dvs) {
        std::vector<uint8_t> payload(zem::zema::kUplinkPayloadMin, 0);
        std::copy(dvs.begin(), dvs.end(), payload.begin());
        return sn::TrevdRequest(*sandbox, opId, 13, payload);
    }
};

TEST_F(ZemaSmartNicHostConfigAgent, OffloadedSwitchesAreRelayedToTheirDpusAndAnsweredWithTheirVteps) {
    const sw::HostConfigMsg reply = ApplyTwoSwitches("ok;dvs-a|10.0.0.1,:10.0.0.2,;dvs-b|10.0.0.3,");
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    ASSERT_EQ(reply.host_switches_size(), 2);
    for (const auto& hs : reply.host_switches()) {
        ASSERT_EQ(hs.vteps_size(), 1) << hs.ShortDebugString();
        EXPECT_EQ(hs.vteps(0).state(), 4) << hs.ShortDebugString();
        EXPECT_TRUE(hs.vteps(0).has_mac()) << hs.ShortDebugString();
    }
    EXPECT_EQ(reply.host_switches(0).vteps(0).ip_address(), "10.0.0.11");
    // The active DPU of dvs-a first, then its standby; dvs-b's DPU alone.
    EXPECT_TRUE(SnProxyLogHas(std::string("dpu ") + kSnA + " host config")) << sandbox->PeerLog(sn::kSnProxy);
    EXPECT_TRUE(SnProxyLogHas(std::string("dpu ") + kSnB + " host config"));
    EXPECT_TRUE(SnProxyLogHas(std::string("dpu ") + kSnC + " host config"));
    const std::string log = sandbox->PeerLog(sn::kSnProxy);
    EXPECT_LT(log.find(std::string("dpu ") + kSnA), log.find(std::string("dpu ") + kSnB)) << log;
    // The host side of each offloaded switch is in DPU mode.
    const std::string model = Model();
    EXPECT_NE(model.find("\"replication\": \"1\""), std::string::npos) << model;
    EXPECT_NE(model.find("\"mux\": \"1\""), std::string::npos) << model;

    // A VTEP recovery of an offloaded switch is answered by its active DPU.
    sw::VTEPRecoveryRequestMsg recovery;
    recovery.set_dvs_uuid("dvs-a");
    recovery.set_vtep_name("knic10");
    recovery.set_msg_id("rec-1");
    std::optional<sw::VTEPRecoveryResultMsg> answer =
        AskVtep<sw::VTEPRecoveryResultMsg>(recovery, "com.tarvex.zem.switching.VTEPRecoveryRequestMsg",
                                           "com.tarvex.zem.switching.VTEPRecoveryResultMsg");
    ASSERT_TRUE(answer) << sandbox->PeerLog("zem-mp-sim");
    const sw::VTEPRecoveryResultMsg& result = *answer;
    EXPECT_EQ(result.result_code(), 0) << result.ShortDebugString();
    EXPECT_EQ(result.result_message(), std::string("DPU ") + kSnA + " recovered knic10")
        << result.ShortDebugString();
}

TEST_F(ZemaSmartNicHostConfigAgent, TwoSwitchesOnOneDpuAreRefused) {
    const sw::HostConfigMsg reply = ApplyTwoSwitches("ok;dvs-a|10.0.0.1,:10.0.0.2,;dvs-b|10.0.0.2,");
    EXPECT_EQ(reply.result_code(), 8700);
    EXPECT_NE(
        reply.result_message().find(std::string("Host config validation failed:2 offloaded DVSes are sharing "
                                                "the same DPU. DPU=[") +
                                    kSnB + "], DVS1=[dvs-b], DVS2=[dvs-a]."),
        std::string::npos)
        << reply.result_message();
    EXPECT_EQ(sandbox->PeerLog(sn::kSnProxy).find(" host config "), std::string::npos);
}

// VTEP admin state of an offloaded switch goes to the switch's active DPU, whose answer is the
// reply; a switch that no DPU runs is the host's own and is set here. A DPU that stays silent
// past the wait is answered -1 with the time-out text within the configured seconds; its late
// answer finds no waiter and is dropped, and is not taken for the next request's.
TEST_F(ZemaSmartNicHostConfigAgent, VtepAdminStateIsRelayedAndASilentDpuTimesOut) {
    ASSERT_TRUE(sandbox->WaitForText("SN apps connected...", 30s)) << sandbox->Stdout();
    Backing("ok;dvs-a|10.0.0.1,:10.0.0.2,;dvs-b|10.0.0.3,");
    sw::HostConfigMsg config = TwoSwitches();
    AddSwitch(config, "dvs-h", "switch-h", "10.0.0.13");
    const sw::HostConfigMsg applied = Apply(config);
    ASSERT_EQ(applied.result_code(), 0) << applied.result_message();
    ASSERT_EQ(applied.host_switches_size(), 3);
    ASSERT_EQ(applied.host_switches(2).vteps_size(), 1) << applied.ShortDebugString();
    const std::string hostVtep = applied.host_switches(2).vteps(0).device_name();
    struct Local {
        std::string vtep;
        int code;
        const char* outcome;
    };
    for (const Local& c :
         {Local{hostVtep, 0, "succeeded"},
          Local{"knic-none", -1, "failed with error code 2 : No such file or directory on dvs switch-h"}}) {
        SCOPED_TRACE(c.vtep);
        const std::optional<sw::VTEPAdminStateMgmtResultMsg> local = AdminState("dvs-h", c.vtep, 0, "adm-h");
        ASSERT_TRUE(local) << sandbox->PeerLog("zem-mp-sim");
        EXPECT_EQ(local->result_code(), c.code) << local->ShortDebugString();
        EXPECT_EQ(local->result_message(), std::string("Sending VTEP Admin State response ") + c.outcome);
        EXPECT_EQ(local->msg_id(), "adm-h");
    }
    EXPECT_TRUE(Logged("GetHostSwitchSmartNICInfo: Not Found for DVS [dvs-h] failed "));

    struct Case {
        const char* dvs;
        const char* vtep;
        int state;
        const char* dpu;
    };
    for (const Case& c : {Case{"dvs-a", "knic10", 1, kSnA}, Case{"dvs-b", "knic11", 0, kSnC}}) {
        SCOPED_TRACE(c.dvs);
        const std::string msgId = std::string("adm-") + c.dvs;
        const std::optional<sw::VTEPAdminStateMgmtResultMsg> answer =
            AdminState(c.dvs, c.vtep, c.state, msgId);
        ASSERT_TRUE(answer) << sandbox->PeerLog("zem-mp-sim");
        EXPECT_EQ(answer->result_code(), 0) << answer->ShortDebugString();
        EXPECT_EQ(answer->result_message(),
                  std::string("DPU ") + c.dpu + " set " + c.vtep + " to " + std::to_string(c.state));
        EXPECT_EQ(answer->msg_id(), msgId) << answer->ShortDebugString();
    }

    ASSERT_TRUE(sn::SnProxyCommand(*sandbox, std::string("dpu ") + kSnA + " silent"))
        << sandbox->PeerLog(sn::kSnProxy);
    const auto asked = std::chrono::steady_clock::now();
    const std::optional<sw::VTEPAdminStateMgmtResultMsg> timedOut =
        AdminState("dvs-a", "knic10", 0, "adm-silent");
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(timedOut) << sandbox->PeerLog("zem-mp-sim");
    EXPECT_EQ(timedOut->result_code(), -1) << timedOut->ShortDebugString();
    EXPECT_EQ(timedOut->msg_id(), "adm-silent");
    EXPECT_NE(timedOut->result_message().find("RPC call to ZEM management plane timeout"), std::string::npos)
        << timedOut->ShortDebugString();
    EXPECT_GE(waited, std::chrono::seconds(kVtepRelayWaitSeconds));
    EXPECT_LT(waited, std::chrono::seconds(kVtepRelayWaitSeconds + 20));
    EXPECT_TRUE(Logged("[SN_RelayVTEPAdminStateTask] RPC call [adm-silent-"));
    EXPECT_TRUE(Logged("to SmartNIC management plane timeout"));

    // The DPU answers the held request late: no one waits for it any more.
    ASSERT_TRUE(SilentOn(kSnA, "adm-silent")) << sandbox->PeerLog(sn::kSnProxy);
    ASSERT_TRUE(sn::SnProxyCommand(*sandbox, std::string("dpu ") + kSnA + " realise"));
    ASSERT_TRUE(sn::SnProxyCommand(*sandbox, std::string("release ") + kSnA, "released 1\n"));
    EXPECT_TRUE(sandbox->WaitForText("[SetResultToPendingRPC] pending RPC for [adm-silent-", 20s))
        << sandbox->PeerLog(sn::kSnProxy);
    const std::optional<sw::VTEPAdminStateMgmtResultMsg> next = AdminState("dvs-a", "knic10", 1, "adm-next");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_code(), 0) << next->ShortDebugString();
    EXPECT_EQ(next->result_message(), std::string("DPU ") + kSnA + " set knic10 to 1");
    EXPECT_EQ(next->msg_id(), "adm-next") << next->ShortDebugString();
}

// A DPU that answers late but within the wait: the relay takes its answer, not the time-out.
// The request is held at the DPU; the DPU is switched back and released only once it has stayed
// silent on it (the zira logs the arrival before it asks the DPU: a switch back between the two
// would answer at once), so the answer is late on every run.
TEST_F(ZemaSmartNicHostConfigAgent, ADpuAnsweringLateWithinTheWaitIsAnswered) {
    ASSERT_TRUE(sandbox->WaitForText("SN apps connected...", 30s)) << sandbox->Stdout();
    Backing("ok;dvs-a|10.0.0.1,:10.0.0.2,;dvs-b|10.0.0.3,");
    ASSERT_EQ(Apply(TwoSwitches()).result_code(), 0);
    ASSERT_TRUE(sn::SnProxyCommand(*sandbox, std::string("dpu ") + kSnA + " silent"))
        << sandbox->PeerLog(sn::kSnProxy);
    const auto asked = std::chrono::steady_clock::now();
    auto answer =
        std::async(std::launch::async, [&] { return AdminState("dvs-a", "knic10", 0, "adm-late"); });
    ASSERT_TRUE(SilentOn(kSnA, "adm-late")) << sandbox->PeerLog(sn::kSnProxy);
    ASSERT_TRUE(sn::SnProxyCommand(*sandbox, std::string("dpu ") + kSnA + " realise"));
    ASSERT_TRUE(sn::SnProxyCommand(*sandbox, std::string("release ") + kSnA, "released 1\n"))
        << sandbox->PeerLog(sn::kSnProxy);
    const std::optional<sw::VTEPAdminStateMgmtResultMsg> late = answer.get();
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(late) << sandbox->PeerLog("zem-mp-sim");
    EXPECT_EQ(late->result_code(), 0) << late->ShortDebugString();
    EXPECT_EQ(late->result_message(), std::string("DPU ") + kSnA + " set knic10 to 0");
    EXPECT_EQ(late->msg_id(), "adm-late") << late->ShortDebugString();
    EXPECT_LT(waited, std::chrono::seconds(kVtepRelayWaitSeconds)) << "answered by the time-out";
    EXPECT_FALSE(Logged("to SmartNIC management plane timeout"));
}

// An offloaded switch removed from the configuration while YOX vNICs are still on it is
// refused, and nothing is switched back; once they are gone it leaves: its DPU gets the
// configuration without it and its host side goes back to host mode.
TEST_F(ZemaSmartNicHostConfigAgent, SwitchLeavingTheOffloadWaitsForItsYoxVnics) {
    constexpr const char* kBoth = "ok;dvs-a|10.0.0.1,:10.0.0.2,;dvs-b|10.0.0.3,";
    constexpr const char* kEnabled = ", \"fetchSmartNICEnabledDvsInfo\": \"ok;dvs-a|true;dvs-b|true\"";
    ASSERT_EQ(ApplyTwoSwitches(kBoth).result_code(), 0);
    // The second apply finds both switches enabled on their DPUs.
    ScriptBacking(kBoth, kEnabled);
    ASSERT_EQ(Apply(TwoSwitches()).result_code(), 0);
    const size_t onC = HostConfigsOn(kSnC);
    sw::HostConfigMsg onlyA;
    onlyA.set_transport_node_id(kTn);
    AddSwitch(onlyA, "dvs-a", "switch-a", "10.0.0.11");

    // dvs-b goes; the helper still finds YOX vNICs on it.
    ScriptBacking("ok;dvs-a|10.0.0.1,:10.0.0.2,",
                  std::string(kEnabled) + ", \"CheckYOXVNICsOnDVSes\": \"ok;dvs-b\"");
    const sw::HostConfigMsg refused = Apply(onlyA);
    EXPECT_EQ(refused.result_code(), 8700);
    EXPECT_NE(
        refused.result_message().find("YOX VNICs found for DVS IDs [dvs-b]. Please disconnect or power off "
                                      "the YOX VMs before deleting the DVSes"),
        std::string::npos)
        << refused.result_message();
    EXPECT_EQ(CountPrefix("CheckYOXVNICsOnDVSes(dvs-b)"), 1u) << ::testing::PrintToString(Commands());
    EXPECT_EQ(CountPrefix("applyDvsMuxMode(dvs-b|0)"), 0u);
    EXPECT_EQ(HostConfigsOn(kSnC), onC);

    // The YOX vNICs are gone.
    ScriptBacking("ok;dvs-a|10.0.0.1,:10.0.0.2,", kEnabled);
    const sw::HostConfigMsg left = Apply(onlyA);
    EXPECT_EQ(left.result_code(), 0) << left.result_message();
    EXPECT_TRUE(zem::test_support::Eventually([&] { return HostConfigsOn(kSnC) == onC + 1; }))
        << sandbox->PeerLog(sn::kSnProxy);
    // What C got last: its only switch has left, so no switch stays on it.
    const std::string log = sandbox->PeerLog(sn::kSnProxy);
    const size_t last = log.rfind(std::string("dpu ") + kSnC + " host config ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(log.substr(last, log.find('\n', last) - last).find(": 0 switches, realised"), std::string::npos)
        << log.substr(last);
    EXPECT_EQ(CountPrefix("applyDvsMuxMode(dvs-b|0)"), 1u) << ::testing::PrintToString(Commands());
    EXPECT_EQ(CountPrefix("applyDvsReplication(dvs-b|0)"), 1u);
}

// An uplink update (op 13 of the host daemon) of a non-HA switch whose backing now names a
// standby DPU: the switch turns HA, its stored configuration goes to its active DPU and then to
// the new standby, and its database record names the standby. The way back to non-HA by an
// uplink update is refused.
TEST_F(ZemaSmartNicHostConfigAgent, UplinkUpdateTurnsANonHaSwitchIntoHa) {
    ASSERT_EQ(ApplyTwoSwitches("ok;dvs-a|10.0.0.1,;dvs-b|10.0.0.3,").result_code(), 0);
    ASSERT_TRUE(fs::exists(sandbox->Outside(kHostConfigFile)));
    const size_t onA = HostConfigsOn(kSnA);
    EXPECT_EQ(HostConfigsOn(kSnB), 0u);

    ScriptBacking("ok;dvs-a|10.0.0.1,:10.0.0.2,;dvs-b|10.0.0.3,");
    const std::string answer = UplinkUpdate("up-1", "dvs-a");
    EXPECT_NE(answer.find("result=0"), std::string::npos) << answer << LastTexts();
    EXPECT_TRUE(Logged("[ReconfigureOnUplinkUpdate] Current state Non-HA mode. Check for HA transition."));
    EXPECT_TRUE(SnProxyLogHas(std::string("dpu ") + kSnB + " host config "))
        << sandbox->PeerLog(sn::kSnProxy);
    EXPECT_EQ(HostConfigsOn(kSnA), onA + 1);
    const std::string log = sandbox->PeerLog(sn::kSnProxy);
    EXPECT_LT(log.rfind(std::string("dpu ") + kSnA + " host config "),
              log.find(std::string("dpu ") + kSnB + " host config "))
        << log;
    EXPECT_TRUE(zem::test_support::Eventually(
        [&] {
            for (const auto& b : sn::BackingsReceived(*sandbox))
                if (b.dvs_id() == "dvs-a" && b.has_stby_snic_id() && sn::SameUuid(b.stby_snic_id(), kSnB))
                    return true;
            return false;
        },
        20s))
        << sandbox->PeerLog("zem-tarndb-sim") << LastTexts();

    // Back to non-HA: refused, nothing relayed.
    ScriptBacking("ok;dvs-a|10.0.0.1,;dvs-b|10.0.0.3,");
    const size_t onB = HostConfigsOn(kSnB);
    const std::string back = UplinkUpdate("up-2", "dvs-a");
    EXPECT_NE(back.find("result=0"), std::string::npos) << back;
    EXPECT_TRUE(
        sandbox->WaitForText("[ReconfigureOnUplinkUpdate] Current state HA mode. Transition to non-HA via "
                             "Update Uplink not allowed.",
                             20s));
    EXPECT_EQ(HostConfigsOn(kSnB), onB);
}

// A standby DPU that does not answer the relayed configuration within the wait fails the apply
// with the time-out text; the active DPU got it first and answered.
TEST_F(ZemaSmartNicHostConfigAgent, SilentStandbyDpuFailsTheApplyAfterTheWait) {
    ASSERT_TRUE(sandbox->WaitForText("SN apps connected...", 30s)) << sandbox->Stdout();
    ASSERT_TRUE(sn::SnProxyCommand(*sandbox, std::string("dpu ") + kSnB + " silent"))
        << sandbox->PeerLog(sn::kSnProxy);
    const auto asked = std::chrono::steady_clock::now();
    const sw::HostConfigMsg reply = ApplyTwoSwitches("ok;dvs-a|10.0.0.1,:10.0.0.2,;dvs-b|10.0.0.3,");
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(reply.result_code(), 8700) << reply.result_message();
    EXPECT_NE(reply.result_message().find(std::string("InvokeApplyHostSwitchOnSmartNIC on stdby SN UUID [") +
                                          kSnB + "] failed : RPC call to ZEM management plane timeout"),
              std::string::npos)
        << reply.result_message();
    EXPECT_GE(waited, std::chrono::seconds(kHostConfigRelayWaitSeconds));
    EXPECT_TRUE(Logged("[SN_RelayHostConfigMsg] RPC call ["));
    EXPECT_TRUE(Logged("to SmartNIC management plane timeout"));
    EXPECT_EQ(HostConfigsOn(kSnA), 1u) << sandbox->PeerLog(sn::kSnProxy);
    EXPECT_EQ(HostConfigsOn(kSnB), 0u);
}

}  // namespace
