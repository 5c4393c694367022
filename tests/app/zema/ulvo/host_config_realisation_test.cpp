// Host-switch realisation end to end over the real management-API helper (a zemaLumo.py child
// keeping the host model) and the switch-library stand-in that reads the same model: the
// commands the chain sends, what the reply carries back into the message, the switch
// properties it writes, and the failures of the helper (a refused apply, a killed helper, the
// stateless-host checks).
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/common/task_thread.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/lumo_helper.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::zema {
namespace {

namespace sw = ::tarvex::zem::switching;
using Strings = std::vector<std::string>;

void AddPnic(sw::HostSwitchMsg& hs, const std::string& device, const std::string& uplink) {
    auto* p = hs.add_pnics();
    p->set_device_name(device);
    p->set_uplink_name(uplink);
}

// Switch "hs-a": two NICs, active up1 / standby up2, a LAG, a named teaming, two static VTEPs.
// Switch "hs-b": one NIC, one DHCP VTEP with IPv6 auto-configuration, ECMP 2.
sw::HostConfigMsg TwoSwitchConfig() {
    sw::HostConfigMsg msg;
    msg.set_config_phase(2);
    sw::HostSwitchMsg* a = msg.add_host_switches();
    a->set_uuid("hs-a");
    a->set_name("switch-a");
    a->set_host_switch_type(2);
    a->add_transport_zone_ids("tz-1");
    AddPnic(*a, "pravnic0", "up1");
    AddPnic(*a, "pravnic1", "up2");
    auto* profile = a->mutable_profiles()->mutable_uplink_profile();
    profile->set_teaming_policy(0);
    profile->add_active_uplinks()->set_uplink_name("up1");
    profile->add_standby_uplinks()->set_uplink_name("up2");
    auto* lag = profile->add_lags();
    lag->set_name("lag1");
    lag->set_id("lag-id-1");
    lag->set_number_of_uplinks(2);
    auto* named = profile->add_named_teamings();
    named->set_name("blue");
    named->mutable_uplink_profile()->add_active_uplinks()->set_uplink_name("up2");
    a->set_static_ip_assignment(true);
    a->set_default_gateway("10.0.0.1");
    a->set_subnet_mask("255.255.255.0");
    a->set_mtu(1600);
    a->add_vteps()->set_ip_address("10.0.0.11");
    a->add_vteps()->set_ip_address("10.0.0.12");

    sw::HostSwitchMsg* b = msg.add_host_switches();
    b->set_uuid("hs-b");
    b->set_name("switch-b");
    b->set_host_switch_type(2);
    b->add_transport_zone_ids("tz-2");
    AddPnic(*b, "pravnic2", "up1");
    b->mutable_profiles()->mutable_uplink_profile()->add_active_uplinks()->set_uplink_name("up1");
    b->set_static_ip_assignment(false);
    b->set_ipv6_auto_conf(true);
    b->set_ecmp_mode(2);
    b->add_vteps();
    return msg;
}

class HostConfigRealisationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        dir_.Write("state.json", "{}");
        dir_.Write("model.json", "{}");
        setenv("ZEM_HOST_MODEL", dir_.Path("model.json").c_str(), 1);
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(3);
        lorx_ = std::make_unique<test_support::LorxBinding>();
        ASSERT_EQ(lorx_->openResult(), 0);
        lumo_ = test_support::MakeLumoHelperWithModel(dir_, &clock_);
        ASSERT_NE(lumo_, nullptr);
        HostConfigRealisationSlots() = HostConfigSlots();
        HostConfigRealisationSlots().lumo = lumo_.get();
        HostConfigRealisationSlots().clock = &clock_;
    }
    void TearDown() override {
        HostConfigRealisationSlots() = HostConfigSlots();
        lumo_.reset();
        lorx_.reset();
        unsetenv("ZEM_HOST_MODEL");
        SNUtilControl::Reset();
        Util::CloseShutdownPipe();
    }

    // The text commands the helper received, in order (the start dialogue left out).
    Strings Commands() { return test_support::LumoCommands(dir_); }
    size_t CountPrefix(const std::string& prefix) {
        size_t n = 0;
        for (const auto& c : Commands()) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    bool Sent(const std::string& command) {
        for (const auto& c : Commands()) {
            if (c == command) return true;
        }
        return false;
    }

    int Configure(HostConfigTaskUlvo& task, bool stateless = false) {
        BrakMigrationMap map;
        return task.ConfigureDvses(false, stateless, false, map, false);
    }

    test_support::TempDir dir_{"hostcfg-real"};
    test_support::UlvoTestClock clock_;
    std::unique_ptr<test_support::LorxBinding> lorx_;
    std::unique_ptr<LumoHandler> lumo_;
};

TEST_F(HostConfigRealisationTest, TwoSwitchesAreRealisedWithTeamingModeAndVteps) {
    HostConfigTaskUlvo task;
    task.Message() = TwoSwitchConfig();
    ASSERT_EQ(Configure(task), 0);
    EXPECT_EQ(task.Result(), 0);
    EXPECT_TRUE(task.Errors().empty()) << task.Errors().front();

    Strings commands = Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(
        commands.front(),
        "applyDvses(hs-a|switch-a|0|tz-1||pravnic0~up1,pravnic1~up2|pravnic0,pravnic1|0|lag1,lag-id-1,active,"
        "srcMac,slow,2|none|0|0;hs-b|switch-b|0|tz-2||pravnic2~up1|pravnic2,|0||none|0|0)");
    EXPECT_TRUE(Sent("applyHostSwitchMode(hs-a|false)"));
    EXPECT_TRUE(Sent("IsUlvonVersionGreaterThanEqual801()"));  // hs-b auto-configures IPv6
    EXPECT_TRUE(Sent("CreateRavlinInterface(hs-a)"));
    EXPECT_TRUE(Sent("CreateRavlinInterface(hs-b)"));

    // Teaming, named teaming and ECMP on the switches the helper made.
    std::vector<std::string> active, standby;
    uint32_t type = 99;
    ASSERT_EQ(lorx_->config().GetTeamingPolicy("hs-a", active, standby, type), 0u);
    EXPECT_EQ(active, (Strings{"pravnic0"}));
    EXPECT_EQ(standby, (Strings{"pravnic1"}));
    DvsBuffer buffer;
    uint32_t len = 0;
    EXPECT_EQ(
        lorx_->config().GetGlobalProperty("hs-a", "com.tarvex.vswitch.logicalswitch.teaming", buffer, len),
        0);
    EXPECT_EQ(lorx_->config().GetEcmpMode("hs-a"), 1);
    EXPECT_EQ(lorx_->config().GetEcmpMode("hs-b"), 2);

    // Realised VTEPs, in endpoint-id order, with names, MACs and the static addresses.
    const sw::HostSwitchMsg& a = task.Message().host_switches(0);
    ASSERT_EQ(a.vteps_size(), 2);
    EXPECT_EQ(a.vteps(0).device_name(), "knic10");
    EXPECT_EQ(a.vteps(0).ip_address(), "10.0.0.11");
    EXPECT_EQ(a.vteps(0).state(), 4);
    EXPECT_EQ(a.vteps(0).mac(), 0x024b7d6b0001ULL);
    EXPECT_EQ(a.vteps(1).device_name(), "knic11");
    // The DHCP VTEP waits for its addresses.
    const sw::HostSwitchMsg& b = task.Message().host_switches(1);
    ASSERT_EQ(b.vteps_size(), 1);
    EXPECT_EQ(b.vteps(0).device_name(), "knic12");
    EXPECT_EQ(b.vteps(0).ip_address(), "");
    EXPECT_EQ(task.PendingVtepIpv4(), (Strings{"knic12"}));
    ASSERT_EQ(task.PendingVtepIpv6().count("knic12"), 1u);
    EXPECT_EQ(task.PendingVtepIpv6().at("knic12"), "linklayer");

    // A second apply without the second VTEP of hs-a: the helper removes it and the reply says so.
    HostConfigTaskUlvo again;
    again.Message() = task.Message();
    again.Message().mutable_host_switches(0)->mutable_vteps()->RemoveLast();
    ASSERT_EQ(Configure(again), 0);
    const sw::HostSwitchMsg& a2 = again.Message().host_switches(0);
    ASSERT_EQ(a2.vteps_size(), 2);
    EXPECT_EQ(a2.vteps(0).device_name(), "knic10");
    EXPECT_EQ(a2.vteps(1).device_name(), "knic11");
    EXPECT_EQ(a2.vteps(1).state(), 5);
    EXPECT_EQ(again.Result(), 0);
}

TEST_F(HostConfigRealisationTest, PnicUsedByManagementKeeps8701AndLaterSwitchesStillGetModeAndVteps) {
    dir_.Write(
        "state.json",
        "{\"commands\": {\"applyDvses\": \"zem.PnicUsedByMgmtInterfaceException-ApplyDvs(pravnic0)\"}}");
    HostConfigTaskUlvo task;
    task.Message() = TwoSwitchConfig();
    EXPECT_EQ(Configure(task), -1);
    EXPECT_EQ(task.Result(), 8701);  // the VTEP failures' 8700 does not lower it
    ASSERT_FALSE(task.Errors().empty());
    EXPECT_EQ(
        task.Errors().front(),
        "host switch apply operation failed: [zem.PnicUsedByMgmtInterfaceException-ApplyDvs(pravnic0)]");
    EXPECT_TRUE(Sent("applyHostSwitchMode(hs-b|false)"));
    EXPECT_EQ(CountPrefix("applyVtep("), 2u);
    std::vector<std::string> active, standby;
    uint32_t type = 0;
    EXPECT_NE(lorx_->config().GetTeamingPolicy("hs-a", active, standby, type), 0u);  // no switch, no teaming
    EXPECT_EQ(task.Message().host_switches(0).vteps_size(), 0);                      // none was created
}

TEST_F(HostConfigRealisationTest, HelperKilledDuringVtepApplyIsRecorded) {
    dir_.Write("state.json",
               "{\"command_faults\": [{\"name\": \"applyVtep\", \"call\": 1, \"action\": \"die\"}]}");
    HostConfigTaskUlvo task;
    task.Message() = TwoSwitchConfig();
    EXPECT_EQ(Configure(task), 0);  // the chain goes on; the failure is in the reply fields
    EXPECT_EQ(task.Result(), 8700);
    ASSERT_FALSE(task.Errors().empty());
    EXPECT_EQ(task.Errors().front(), "VTEP apply operation failed: [socket read failed]");
    EXPECT_EQ(task.Message().host_switches(0).vteps_size(), 0);
    // The respawned helper realised the second switch.
    EXPECT_EQ(task.Message().host_switches(1).vteps(0).device_name(), "knic10");
}

TEST_F(HostConfigRealisationTest, StatelessHostChecks) {
    struct Case {
        const char* name;
        std::string state;
        int phase;
        const char* text;
        size_t readyAsks;
    };
    const std::vector<Case> cases = {
        {"config flag not set", "{\"commands\": {\"IsZemDvsConfigRequiredSet\": \"no\"}}", 2,
         "TransportNodeProfile has LORX configuration but Host Profile applied does not have it.", 0},
        {"switches never ready", "{\"commands\": {\"IsDvsReadySet\": \"no\"}}", 2,
         "HostProfileEngine did not create LORX on host post reboot before timeout.", 18},
        {"not phase 2", "{}", 0, "Failed to configure host in HostConfigMsg phase.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.Write("state.json", c.state);
        const size_t asksBefore = CountPrefix("IsDvsReadySet(");
        HostConfigTaskUlvo task;
        task.Message() = TwoSwitchConfig();
        if (c.phase == 0) task.Message().clear_config_phase();
        const size_t appliesBefore = CountPrefix("applyDvses(");
        EXPECT_EQ(Configure(task, true), -1);
        EXPECT_EQ(task.Result(), 8700);
        ASSERT_EQ(task.Errors().size(), 1u);
        EXPECT_NE(task.Errors()[0].find(c.text), std::string::npos) << task.Errors()[0];
        EXPECT_EQ(CountPrefix("applyDvses("), appliesBefore);  // no switch touched
        EXPECT_EQ(CountPrefix("IsDvsReadySet(") - asksBefore, c.readyAsks);
    }
    // Phase 1 realises nothing and succeeds.
    HostConfigTaskUlvo phase1;
    phase1.Message() = TwoSwitchConfig();
    phase1.Message().set_config_phase(1);
    EXPECT_EQ(Configure(phase1, true), 0);
    EXPECT_EQ(Configure(phase1, false), 0);
    EXPECT_EQ(CountPrefix("applyDvses("), 0u);
}

// The apply's task thread is asked to stop while the apply waits: the wait for the switches to
// be ready and the pause after a PRP pseudo uplink end at that stop instead of running out their
// time (the agent's shutdown ends them at once as well). A stop is no fault: the cut wait logs
// one INFO line, and neither it nor the apply's step logs the stop as an ERROR.
TEST_F(HostConfigRealisationTest, WaitsOfTheApplyEndAtTheStopOfItsThread) {
    struct Case {
        const char* name;
        const char* state;
        bool stateless;
        bool prp;
        const char* error;
    };
    const Case cases[] = {
        {"switches never ready", "{\"commands\": {\"IsDvsReadySet\": \"no\"}}", true, false,
         "DVS_READY not awaited: the agent is stopping"},
        {"PRP pseudo uplink", "{}", false, true, "PRP teaming on hs-b not set: the agent is stopping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.Write("state.json", c.state);
        HostConfigTaskUlvo task;
        task.Message() = TwoSwitchConfig();
        if (c.prp)
            task.Message().mutable_host_switches(1)->mutable_fasc_rt_config()->mutable_prp()->set_enable(
                true);
        const size_t pausesBefore = clock_.CountSleeps(5000000);
        TaskThread thread("applyStopTestThread");
        thread.Start();
        test_support::SyslogCapture log;
        test_support::TaskJournal journal;
        thread.AddTask(new test_support::RecordingTask(journal, "apply", [&] {
            thread.Stop();
            Configure(task, c.stateless);
        }));
        thread.Join();
        EXPECT_EQ(journal.Runs(), (Strings{"apply"}));
        EXPECT_EQ(clock_.CountSleeps(5000000), pausesBefore) << "a wait ran on after the stop";
        EXPECT_TRUE(std::any_of(task.Errors().begin(), task.Errors().end(), [&](const std::string& e) {
            return e.find(c.error) != std::string::npos;
        })) << ::testing::PrintToString(task.Errors());
        // (The scripted host's own answers are ERROR records of their own here.)
        EXPECT_FALSE(log.Has({"level=\"ERROR\"", "stopping"})) << log.All();
        EXPECT_FALSE(log.Has({"level=\"ERROR\"", "DVS_READY"})) << log.All();
        EXPECT_EQ(log.Count("the agent is stopping"), 1u) << log.All();
    }
}

TEST_F(HostConfigRealisationTest, ResultIsCarriedFromSwitchToSwitch) {
    // hs-a's HA profile fails: hs-a and hs-b end false, hs-b still gets its mode and VTEPs but no ECMP.
    // (The ECMP modes are process-wide: an earlier test's mode of hs-b goes first.)
    lorx_->config().DeleteHostSwitchAttribute("hs-b");
    std::vector<std::string> haAsked;
    HostConfigRealisationSlots().processVtepHaProfile = [&](const sw::HostSwitchMsg& hs,
                                                            std::vector<std::string>&) {
        haAsked.push_back(hs.uuid());
        return hs.uuid() != "hs-a";
    };
    HostConfigTaskUlvo task;
    task.Message() = TwoSwitchConfig();
    EXPECT_EQ(Configure(task), -1);
    EXPECT_EQ(haAsked, (Strings{"hs-a", "hs-b"}));
    EXPECT_EQ(task.Errors(), (Strings{"Failed sending the VTEP_HA Params to DataPath on dvshs-a"}));
    EXPECT_EQ(task.Result(), 8700);
    EXPECT_TRUE(Sent("applyHostSwitchMode(hs-b|false)"));
    EXPECT_EQ(task.Message().host_switches(1).vteps(0).state(), 4);
    EXPECT_EQ(lorx_->config().GetEcmpMode("hs-b"), 1);  // its mode 2 was not written (1: none cached)
}

TEST_F(HostConfigRealisationTest, OffloadedSwitchOnSmartNicHostTakesTheDpuBranch) {
    SNUtilControl::SetNodePersona(1);
    std::vector<std::string> dpuCalls;
    auto& slots = HostConfigRealisationSlots();
    slots.applyDvsReplication = [&](HostConfigTaskUlvo&, const std::string& id, int on) {
        dpuCalls.push_back("replication " + id + " " + std::to_string(on));
        return true;
    };
    slots.applyDvsMuxMode = [&](HostConfigTaskUlvo&, const std::string& id, int on) {
        dpuCalls.push_back("mux " + id + " " + std::to_string(on));
        return true;
    };
    slots.invokeApplyHostSwitchOnSmartNic = [&](HostConfigTaskUlvo&) {
        dpuCalls.push_back("relay");
        return true;
    };
    HostConfigTaskUlvo task;
    task.Message() = TwoSwitchConfig();
    task.Message().mutable_host_switches(0)->set_offloaded_to_dpu(true);
    EXPECT_EQ(Configure(task), 0);
    EXPECT_EQ(dpuCalls, (Strings{"replication hs-a 1", "mux hs-a 1", "relay"}));
    EXPECT_FALSE(Sent("GetRavlinBrak(hs-a)"));
    EXPECT_TRUE(Sent("GetRavlinBrak(hs-b)"));
    EXPECT_EQ(CountPrefix("applyVtep(uuid=hs-a"), 0u);
    EXPECT_EQ(lorx_->config().GetEcmpMode("hs-b"), 2);

    // Without the DPU part built, an offloaded switch is never reported realised.
    slots = HostConfigSlots();
    slots.lumo = lumo_.get();
    slots.clock = &clock_;
    HostConfigTaskUlvo unbuilt;
    unbuilt.Message() = task.Message();
    EXPECT_EQ(Configure(unbuilt), -1);
}

TEST_F(HostConfigRealisationTest, VtepsAreOrderedByEndpointIdAndEqualIdsKeepBoth) {
    // The kernel knows knic21 as endpoint 2, knic20 and knic22 both as endpoint 5.
    dir_.Write("model.json",
               "{\"switches\": {\"hs-a\": {\"name\": \"switch-a\", \"status\": \"up\", \"vteps\": ["
               "{\"device\": \"knic20\", \"endpoint_id\": 5}, {\"device\": \"knic21\", \"endpoint_id\": 2},"
               "{\"device\": \"knic22\", \"endpoint_id\": 5}]}}}");
    dir_.Write("state.json",
               "{\"commands\": {\"applyVtep\": \"10.0.0.1~ok|255.255.255.0~ok|~ok|~ok|knic20~10.0.0.20~~ok|"
               "knic21~169.254.3.3~~ok|knic22~10.0.0.22~~ok\"}}");
    HostConfigTaskUlvo task;
    sw::HostSwitchMsg hs = TwoSwitchConfig().host_switches(0);
    hs.set_static_ip_assignment(false);
    hs.add_vteps();
    task.ApplyVTEP(hs, false, "");
    EXPECT_EQ(task.Result(), 0);
    ASSERT_EQ(hs.vteps_size(), 3);  // none lost to the equal ids
    EXPECT_EQ(hs.vteps(0).device_name(), "knic21");
    EXPECT_EQ(hs.vteps(0).ip_address(), "");  // link-local under DHCP: still to come
    EXPECT_EQ(hs.vteps(1).device_name(), "knic20");
    EXPECT_EQ(hs.vteps(2).device_name(), "knic22");
    EXPECT_EQ(task.PendingVtepIpv4(), (Strings{"knic21"}));
}

TEST_F(HostConfigRealisationTest, ModeCpuAndPrpTeaming) {
    // hs-a: enhanced datapath with CPU entries; hs-b: PRP on, its pseudo uplink refused by the helper.
    dir_.Write("state.json", "{\"rpc\": {\"23\": [1, \"no pseudo uplink on hs-b\"]}}");
    sw::HostConfigMsg msg = TwoSwitchConfig();
    sw::HostSwitchMsg* a = msg.mutable_host_switches(0);
    a->set_mode(1);
    auto* cpu = a->add_cpu_config();
    cpu->set_numa_node(0);
    cpu->set_lcore_count(4);
    sw::HostSwitchMsg* b = msg.mutable_host_switches(1);
    b->set_mode(2);
    b->mutable_fasc_rt_config()->mutable_prp()->set_enable(true);
    HostConfigTaskUlvo task;
    task.Message() = msg;
    EXPECT_EQ(Configure(task), 0);
    ASSERT_FALSE(task.Errors().empty());
    EXPECT_EQ(task.Errors().front(), "no pseudo uplink on hs-b");  // teaming runs before the modes
    EXPECT_EQ(task.Result(), 8700);
    Strings commands = Commands();
    auto at = [&](const std::string& c) {
        return std::find(commands.begin(), commands.end(), c) - commands.begin();
    };
    EXPECT_LT(at("applyHostSwitchCpuConfig(hs-a|0~4)"), at("applyHostSwitchMode(hs-a|true)"));
    EXPECT_LT(at("applyHostSwitchMode(hs-a|true)"), static_cast<long>(commands.size()));
    EXPECT_TRUE(Sent("applyHostSwitchMode(hs-b|intr)"));
    std::vector<std::string> active, standby;
    uint32_t type = 0;
    EXPECT_EQ(lorx_->config().GetTeamingPolicy("hs-a", active, standby, type), 0u);
    EXPECT_NE(lorx_->config().GetTeamingPolicy("hs-b", active, standby, type), 0u);  // no teaming at all

    // A refused CPU configuration records its text and sends no mode for that switch.
    dir_.Write("state.json",
               "{\"command_faults\": [{\"name\": \"applyHostSwitchCpuConfig\", \"call\": 2, \"reply\": \"no "
               "cores\"}]}");
    HostConfigTaskUlvo again;
    again.Message() = msg;
    again.Message().mutable_host_switches(1)->clear_fasc_rt_config();
    const size_t modesBefore = CountPrefix("applyHostSwitchMode(hs-a|");
    EXPECT_EQ(Configure(again), 0);
    EXPECT_EQ(again.Errors(), (Strings{"ApplyHostSwitchCpuConfig to [switch-a] failed : no cores. "}));
    EXPECT_EQ(CountPrefix("applyHostSwitchMode(hs-a|"), modesBefore);
}

// The transport node's id goes to the host daemon through the helper (RPC 15); a refusal is the
// configuration's failure 8702 with its text, an accepted id leaves the result alone.
TEST_F(HostConfigRealisationTest, ARefusedTransportNodeIdIsTheConfigurationsFailure8702) {
    HostConfigTaskUlvo accepted;
    accepted.UpdateTnIdToTrevd("tn-17");
    EXPECT_EQ(accepted.Result(), 0);
    EXPECT_TRUE(accepted.Errors().empty());

    dir_.Write("state.json", R"({"rpc": {"15": [1, "daemon not listening"]}})");
    HostConfigTaskUlvo refused;
    refused.UpdateTnIdToTrevd("tn-17");
    EXPECT_EQ(refused.Result(), 8702);
    EXPECT_EQ(refused.Errors(), (Strings{"Failed to update transport node id to trevd."}));
    EXPECT_EQ(refused.BuildReply().result_code(), 8702);
    std::ifstream in(dir_.Path("lumo.log"));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("request 15 746e2d3137"), std::string::npos) << log;  // "tn-17", as hex
}

}  // namespace
}  // namespace zem::zema
