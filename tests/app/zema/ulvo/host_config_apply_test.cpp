// The host-configuration sequence run whole (HostConfigTaskUlvo::Run and ApplyHostConfig) against
// the real management-API helper keeping the host model (a zemaLumo.py child), the switch-library
// and router-library stand-ins that read the same host, the database simulator behind the local
// database handler and the agent's health record: what the manager's reply carries, what the
// helper was sent and what the host's switches and ports hold afterwards. Covered: an apply that
// throws, the manager's health request, the upgrade flag, the switch-security property and the
// VIF runtime updates, the validation texts, the kernel-NIC consistency refusals and the router
// MAC change.
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/common/options.h"
#include "app/zema/common/util.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/ulvo/host_config_apply_slots.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/kavob/kavob_control.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/local_db.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/lumo_helper.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::zema {
namespace {

namespace sw = ::tarvex::zem::switching;
using Strings = std::vector<std::string>;

constexpr const char* kSecurityProperty = "com.tarvex.zem.lorxSecurity.enabled";

// The helper's answers on a host without the stateless-host flags, then `extra` commands (JSON
// members, each preceded by a comma; a later answer replaces an earlier one), with `rest` (further
// members of the state file, each followed by a comma).
std::string PlainHostState(const std::string& extra = "", const std::string& rest = "") {
    return "{" + rest +
           "\"commands\": {\"IsZemInstallStatusSet\": \"no\", \"IsZemInstallStatusOpaqueSwitchSet\": \"no\","
           " \"IsZemDvsConfigRequiredSet\": \"no\", \"GetSecurityEnabledDvsIds\": \"ok|\","
           " \"querySecurityEnabledNonDaxoList\": \"ok|\"" +
           extra + "}}";
}

// A phase-2 configuration of transport node "tn-1" with the two switches the host already has: "hs-a"
// collects VIFs (status `vifA`), "hs-b" does not (status 0).
sw::HostConfigMsg TwoSwitches(int vifA = 1) {
    sw::HostConfigMsg msg;
    msg.set_config_phase(2);
    // Without a transport-node id the configuration would be the node's deletion.
    msg.set_transport_node_id("tn-1");
    for (const char* id : {"hs-a", "hs-b"}) {
        sw::HostSwitchMsg* hs = msg.add_host_switches();
        hs->set_uuid(id);
        hs->set_name(std::string("switch-") + id[3]);
        hs->set_host_switch_type(2);
    }
    msg.mutable_host_switches(0)->set_vif_collection_status(vifA);
    msg.mutable_host_switches(1)->set_vif_collection_status(0);
    return msg;
}

class HostConfigApplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(world_.Start(false));
        world_.dir.Write("state.json", PlainHostState());
        // The reply of a realised configuration waits for no host daemon here.
        ASSERT_EQ(
            ParseOptions(world_.dir.Write("zema.json", R"({"hostConfig": {"HostConfigReplyTimeout": 0}})")),
            0);
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(3);
        KavobControl::Reset();
        SetFirstIterationPostUpgrade(false);
        SetLorxStatusDecoupledFromHealth(false);
        lorx_ = std::make_unique<test_support::LorxBinding>();
        ASSERT_EQ(lorx_->openResult(), 0);
        // Written after the stand-in's reset, which would otherwise forget the file's switches.
        world_.dir.Write("model.json", R"({"switches": {"hs-a": {"name": "switch-a", "status": "up"},)"
                                       R"( "hs-b": {"name": "switch-b", "status": "up"}}})");
        setenv("ZEM_HOST_MODEL", world_.dir.Path("model.json").c_str(), 1);
        lumo_ = test_support::MakeLumoHelperWithModel(world_.dir, &world_.clock);
        ASSERT_NE(lumo_, nullptr);
        HostConfigRealisationSlots() = HostConfigSlots();
        HostConfigRealisationSlots().lumo = lumo_.get();
        HostConfigRealisationSlots().clock = &chainClock_;
        ApplySlots() = HostConfigApplySlots();
        app_ = Korvel::ZemaApp::CreateInstance(&world_.provider, nullptr);
        app_->hostConfigPath = world_.dir.Path("host_config.bin");
        Korvel::ZemaHealth::CreateInstance(3);
    }
    void TearDown() override {
        Korvel::ZemaHealth::DeleteInstance();
        Korvel::ZemaApp::DestroyInstance();
        UnsetHostId();
        ApplySlots() = HostConfigApplySlots();
        HostConfigRealisationSlots() = HostConfigSlots();
        lumo_.reset();
        lorx_.reset();
        unsetenv("ZEM_HOST_MODEL");
        KavobControl::Reset();
        SNUtilControl::Reset();
        SetFirstIterationPostUpgrade(false);
        SetLorxStatusDecoupledFromHealth(false);
        ParseOptions(world_.dir.Write("zema.json", "{}"));
    }

    // Runs a task of `msg` as the manager's request "c-<n>" and returns the reply it got.
    sw::HostConfigMsg RunFromManager(const sw::HostConfigMsg& msg) {
        sender_.Clear();
        HostConfigTaskUlvo task(&sender_, "c-" + std::to_string(++requests_), "mp", msg);
        EXPECT_NO_THROW(task.Run());
        sw::HostConfigMsg reply;
        const auto replies = sender_.Replies();
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() != 1u) return reply;
        EXPECT_EQ(replies[0].correlationId, "c-" + std::to_string(requests_));
        EXPECT_TRUE(reply.ParseFromString(replies[0].bytes));
        return reply;
    }

    Strings Commands() { return test_support::LumoCommands(world_.dir); }
    size_t CountPrefix(const std::string& prefix) {
        size_t n = 0;
        for (const auto& c : Commands()) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    // How many calls of RPC `code` the helper received.
    size_t RpcCalls(int code) {
        std::ifstream in(world_.dir.Path("lumo.log"));
        const std::string prefix = "request " + std::to_string(code);
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line == prefix || line.rfind(prefix + " ", 0) == 0;
        return n;
    }
    // The switch's host property as stored (bytes, terminating zero included).
    std::string HostProp(const std::string& dvs, const std::string& name) {
        const auto props = lorx_->control().HostProps(dvs);
        auto it = props.find(name);
        return it == props.end() ? std::string("<none>") : it->second.bytes;
    }
    Korvel::ZemaHealth& Health() { return *Korvel::ZemaHealth::GetInstance(); }

    test_support::LocalDbWorld world_;
    test_support::UlvoTestClock chainClock_;
    std::unique_ptr<test_support::LorxBinding> lorx_;
    std::unique_ptr<LumoHandler> lumo_;
    Korvel::ZemaApp* app_ = nullptr;
    test_support::RecordingSender sender_;
    int requests_ = 0;
};

// A step that throws (here the DPU offload check, a neighbouring part) leaves the manager with
// a failure answer, never with no answer and never with success.
TEST_F(HostConfigApplyTest, AnApplyThatThrowsIsAnsweredAsAFailure) {
    struct Case {
        const char* name;
        std::function<std::string(HostConfigTaskUlvo&)> check;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"standard exception",
         [](HostConfigTaskUlvo&) -> std::string { throw std::runtime_error("DPU table unreadable"); },
         "Host configuration failed: DPU table unreadable; "},
        {"other exception", [](HostConfigTaskUlvo&) -> std::string { throw 7; },
         "Host configuration failed; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SyslogCapture log;
        ApplySlots().validateNoSharedDpu = c.check;
        const sw::HostConfigMsg reply = RunFromManager(TwoSwitches());
        EXPECT_EQ(reply.result_code(), 8700);
        EXPECT_EQ(reply.result_message(), c.text);
        EXPECT_EQ(log.Count("errorCode=\"VEK41004\""), 1u);
    }
    EXPECT_EQ(CountPrefix("applyDvses("), 0u);  // nothing after the throwing step ran
}

// On a SmartNIC host a backing map the agent could not keep fails the configuration, and the
// manager's answer says which file and what refused it.
TEST_F(HostConfigApplyTest, ABackingMapNotKeptIsAnsweredAsFailedWithItsReason) {
    SNUtilControl::SetNodePersona(1);
    ApplySlots().persistSmartNicBackingMap = [](std::string& why) {
        why = "smartnic backing file [/b.bin]: /b.bin is a link of another user";
        return -1;
    };
    const sw::HostConfigMsg reply = RunFromManager(TwoSwitches());
    EXPECT_EQ(reply.result_code(), 8700);
    EXPECT_NE(reply.result_message().find("Failed to persist smartnic backing info: smartnic backing file "
                                          "[/b.bin]: /b.bin is a link of another user"),
              std::string::npos)
        << reply.result_message();
}

// A host configuration that the agent's stop cuts short (its helper calls ended by the stop) is
// answered failed, but a stop is no fault: its steps log no ERROR, nor an INFO line each. The
// same cut without the stop is an ERROR.
TEST_F(HostConfigApplyTest, AHostConfigurationTheStopCutsShortLogsNoError) {
    lumo_->StopCalls();
    {
        test_support::SyslogCapture log;
        RunFromManager(TwoSwitches());
        EXPECT_GE(log.Count("level=\"ERROR\""), 1u) << log.All();
    }
    Util::CloseShutdownPipe();
    test_support::SyslogCapture log;
    const sw::HostConfigMsg reply = RunFromManager(TwoSwitches());
    Util::OpenShutdownPipe();
    EXPECT_NE(reply.result_code(), 0);
    EXPECT_EQ(log.Count("level=\"ERROR\""), 0u) << log.All();
    EXPECT_EQ(log.Count("level=\"INFO\" errorCode="), 0u) << log.All();  // the failures' lines are details
    EXPECT_GE(log.Count("LumoHandler stopped"), 1u) << log.All();
}

// The manager's health request: "zema_down" publishes "down" on the host's switches at once and
// keeps it through the whole apply; the next configuration without it brings "up" back.
TEST_F(HostConfigApplyTest, ZemaDownIsPublishedOnTheSwitchesUntilAConfigurationWithoutIt) {
    const std::string up("up\0", 3);
    const std::string down("down\0", 5);
    Health().vekConnected();
    Health().setZemaLumoReady();
    Health().opaqueSocketConnected();
    ASSERT_EQ(Health().setDvsNameKavoMacs({{"hs-a", ""}, {"hs-b", ""}}, true), 0);
    ASSERT_EQ(HostProp("hs-a", Korvel::kZemaHealthProperty), up);

    test_support::SyslogCapture log;
    sw::HostConfigMsg msg = TwoSwitches();
    msg.set_zema_down(true);
    sw::HostConfigMsg reply = RunFromManager(msg);
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    EXPECT_EQ(log.Count("Updating zema health to DOWN as per zem_down = 1"), 1u);
    for (const char* dvs : {"hs-a", "hs-b"})
        EXPECT_EQ(HostProp(dvs, Korvel::kZemaHealthProperty), down) << dvs;
    EXPECT_FALSE(Health().isHealthPublishedUp());

    msg.set_zema_down(false);  // present and false counts as absent
    reply = RunFromManager(msg);
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    EXPECT_EQ(log.Count("Updating zema health to UP"), 1u);
    for (const char* dvs : {"hs-a", "hs-b"}) EXPECT_EQ(HostProp(dvs, Korvel::kZemaHealthProperty), up) << dvs;
    EXPECT_TRUE(Health().isHealthPublishedUp());
}

// The re-apply after an upgrade sets the process-wide flag without touching the VIF collection,
// with extra-config on ports off and no router MAC checked; only the next phase-2 apply turns status 3 into
// 1, once (a phase-1 apply in between leaves the flag alone).
TEST_F(HostConfigApplyTest, UpgradeFlagResetsVifCollectionOnceInTheNextPhase2Apply) {
    test_support::SyslogCapture log;
    // The restore asks for a new router MAC on a checked switch: an upgrade apply checks none.
    KavobControl::SetRouterMac("hs-a", "02:4b:7d:00:00:01");
    HostConfigTaskUlvo restore;
    restore.Message() = TwoSwitches(3);
    restore.Message().mutable_host_switches(0)->set_router_mac("02:4b:7d:00:00:02");
    restore.Message().mutable_host_switches(0)->set_router_mac_check(true);
    restore.ApplyHostConfig(true, false);
    EXPECT_EQ(restore.Result(), 0) << restore.BuildReply().result_message();
    EXPECT_TRUE(FirstIterationPostUpgrade());
    EXPECT_EQ(log.Count("firstIterationPostUpgrade set to true"), 1u);
    EXPECT_EQ(log.Count("[ApplyHostConfig] apply extra-config on discovered ports: false"), 1u);
    EXPECT_EQ(restore.Message().host_switches(0).vif_collection_status(), 3);
    EXPECT_EQ(CountPrefix("unsetKavoDvptrackingInDvses("), 0u);
    EXPECT_TRUE(chainClock_.Sleeps().empty());

    sw::HostConfigMsg phase1 = TwoSwitches(3);
    phase1.set_config_phase(1);
    EXPECT_EQ(RunFromManager(phase1).result_code(), 0);
    EXPECT_TRUE(FirstIterationPostUpgrade());

    sw::HostConfigMsg reply = RunFromManager(TwoSwitches(3));
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    EXPECT_EQ(reply.host_switches(0).vif_collection_status(), 1);
    EXPECT_EQ(reply.host_switches(1).vif_collection_status(), 0);
    EXPECT_FALSE(FirstIterationPostUpgrade());
    EXPECT_EQ(log.Count("Upgrade was completed recently. Reset vifCollectionStatus to resend vmInformation"),
              1u);
    EXPECT_EQ(log.Count("Resetting vif collection status of lorx: hs-a"), 1u);
    EXPECT_EQ(log.Count("firstIterationPostUpgrade set to false"), 1u);
    EXPECT_EQ(log.Count("[ApplyHostConfig] apply extra-config on discovered ports: true"), 1u);
    // The stored configuration is the reset one.
    sw::HostConfigMsg stored;
    ASSERT_TRUE(Korvel::RetrieveHostConfigMsgFromFile(stored, nullptr, app_->hostConfigPath));
    EXPECT_EQ(stored.host_switches(0).vif_collection_status(), 1);

    reply = RunFromManager(TwoSwitches(3));
    EXPECT_EQ(reply.host_switches(0).vif_collection_status(), 3);
    EXPECT_EQ(log.Count("Resetting vif collection status of lorx"), 1u);
}

// Phase 2 publishes each switch's security property from its VIF collection status; a switch
// without VIF collection turns the runtime updates off (RPC 22), keeps the switch status apart
// from the health, and only when the helper answers "disabled" loses its ports' security data.
TEST_F(HostConfigApplyTest, SecurityPropertyAndRuntimeUpdatesFollowTheVifCollectionStatus) {
    struct Case {
        const char* name;
        std::string rpc22;
        int vifB;
        size_t rpc22Calls;
        bool bCleared;
        bool decoupled;
    };
    const std::vector<Case> cases = {
        {"helper disabled the updates", R"([0, "disabled"])", 0, 1, true, true},
        {"helper kept the updates", R"([0, "kept"])", 2, 1, false, true},
        {"every switch collects", R"([0, "disabled"])", 3, 0, false, false},
    };
    for (const char* dvs : {"hs-a", "hs-b"}) ASSERT_TRUE(lorx_->control().AddPort(dvs, "p-1"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLorxStatusDecoupledFromHealth(false);
        world_.dir.Write("state.json", PlainHostState("", "\"rpc\": {\"22\": " + c.rpc22 + "},"));
        for (const char* dvs : {"hs-a", "hs-b"}) {
            ASSERT_TRUE(lorx_->control().SetPortProp(dvs, "p-1", kPropSecurityEnable, "true"));
            ASSERT_TRUE(lorx_->control().SetPortProp(dvs, "p-1", kPropVnicExternalId, "vif-7"));
        }
        const size_t before = RpcCalls(22);
        sw::HostConfigMsg msg = TwoSwitches(1);
        msg.mutable_host_switches(1)->set_vif_collection_status(c.vifB);
        const sw::HostConfigMsg reply = RunFromManager(msg);
        EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
        EXPECT_EQ(HostProp("hs-a", kSecurityProperty), std::string("true\0", 5));
        EXPECT_EQ(lorx_->control().HostProps("hs-a").at(kSecurityProperty).flags, kFlagsText);
        EXPECT_EQ(HostProp("hs-b", kSecurityProperty),
                  c.vifB == 3 ? std::string("true\0", 5) : std::string("false\0", 6));
        EXPECT_EQ(RpcCalls(22) - before, c.rpc22Calls);
        EXPECT_EQ(IsLorxStatusDecoupledFromHealth(), c.decoupled);
        EXPECT_TRUE(lorx_->control().PortProp("hs-a", "p-1", kPropVnicExternalId).has_value());
        EXPECT_EQ(lorx_->control().PortProp("hs-b", "p-1", kPropVnicExternalId).has_value(), !c.bCleared);
        EXPECT_EQ(lorx_->control().PortProp("hs-b", "p-1", kPropSecurityEnable).has_value(), !c.bCleared);
    }
}

// Each check's refusal reaches the manager with its own text, as the checks word it, result
// 8700, and no switch is touched.
TEST_F(HostConfigApplyTest, EachCheckRefusesWithItsOwnText) {
    using Edit = std::function<void(sw::HostConfigMsg&)>;
    auto toLs = [](sw::HostConfigMsg& m, const char* vnic, const char* dvs) {
        auto* e = m.mutable_ulvo_if_migration()->add_to_logical_switch();
        e->set_vnic_id(vnic);
        e->set_host_switch_id(dvs);
        e->set_logical_switch_id("ls-1");
        return e;
    };
    struct Case {
        const char* name;
        Edit edit;
        std::string commands;  // helper answers beside the plain host's (see PlainHostState)
        std::string text;
        bool portKeepsSecurity = false;  // RPC 19 names hs-a, whose port's security cannot be cleared
    };
    const std::vector<Case> cases = {
        {"move to a port group",
         [](sw::HostConfigMsg& m) {
             auto* e = m.mutable_ulvo_if_migration()->add_to_mudo();
             e->set_vnic_id("knic1");
             e->set_host_switch_id("hs-a");
             e->set_port_group_name("pg-1");
         },
         "", "Invalid ulvo_if_migration msg. Migration to MUDO or LORX is not supported."},
        {"NICs out without a port group",
         [](sw::HostConfigMsg& m) {
             m.mutable_ulvo_if_migration()->add_to_mudo()->set_host_switch_id("hs-a");
         },
         "",
         "Invalid ulvo_if_migration message: DVS/MUDO name is not found in port_group field for "
         "migrating only PNICs out of host-switch hs-a"},
        {"unknown switch", [&](sw::HostConfigMsg& m) { toLs(m, "knic1", "hs-x"); }, "",
         "Invalid ulvo_if_migration msg: host_switch_id hs-x not found in HostConfigMsg.host_switches"},
        {"VTEP into a non-overlay switch",
         [&](sw::HostConfigMsg& m) { toLs(m, "knic1", "hs-a")->set_is_vtep(true); }, "",
         "Cannot migrate VTEP knic1 into non-overlay MIROX hs-a"},
        {"non-VTEP into a LORX switch", [&](sw::HostConfigMsg& m) { toLs(m, "knic2", "hs-b"); }, "",
         "Cannot migrate non-VTEP knic2 into LORX hs-b"},
        {"port data refused", [](sw::HostConfigMsg& m) { m.set_health_pre_check(true); }, "",
         "Cannot perform install due to an existing VM on the host. Please put ULVO in the maintenance mode "
         "and retry."},
        {"switch security not cleared", [](sw::HostConfigMsg& m) { m.set_health_pre_check(true); }, "",
         "Failed to clear switch security properties on DVS(s): [hs-a]. Security properties that need to "
         "be cleared: {com.tarvex.vswitch.port.swsec.discovery, "
         "com.tarvex.vswitch.port.swsec.discovery.ignorelist, com.tarvex.vswitch.port.swsec.discovery.ipv6, "
         "com.tarvex.vswitch.port.swsec.discovery.pravtools, com.tarvex.vswitch.port.swsec.enabled, "
         "com.tarvex.vswitch.port.swsec.security}. Please manually clear these properties on all ports of "
         "the affected DVS(s) and try again.",
         true},
        {"host profile flags left from an older install", [](sw::HostConfigMsg&) {},
         R"(, "IsZemInstallStatusSet": "ok")",
         "Manager TransportNodeProfile configuration does not match Host Profile applied to Moravi "
         "cluster this host is part of. Host Profile applied is not correct. Please update Manager "
         "TransportNodeProfile, Moravi Cluster Host Profile and reboot host."},
    };
    Health().setZemaLumoReady();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.portKeepsSecurity) {
            world_.dir.Write("state.json", PlainHostState(c.commands, R"("rpc": {"19": [0, "hs-a|"]},)"));
            ASSERT_TRUE(lorx_->control().AddPort("hs-a", "p-9"));
            ASSERT_TRUE(
                lorx_->control().SetPortProp("hs-a", "p-9", "com.tarvex.vswitch.port.swsec.security", "x"));
            ASSERT_TRUE(lorx_->control().Fail("DVSBRAK_PortDataClear", 1, 0xbad0020, 0));
        } else {
            world_.dir.Write("state.json",
                             PlainHostState(c.commands, R"("rpc": {"19": [1, "VM vm-3 is on hs-a"]},)"));
        }
        sw::HostConfigMsg msg = TwoSwitches();
        msg.mutable_host_switches(0)->set_host_switch_type(1);
        c.edit(msg);
        const sw::HostConfigMsg reply = RunFromManager(msg);
        EXPECT_EQ(reply.result_code(), 8700);
        EXPECT_EQ(reply.result_message(), c.text + "; ");
    }
    ASSERT_TRUE(lorx_->control().Ok("clear-faults"));
    EXPECT_EQ(CountPrefix("applyDvses("), 0u);
    EXPECT_EQ(CountPrefix("applyDvsList("), 0u);

    // The CLI's "del" asks the helper whether the host may be cleaned.
    world_.dir.Write("state.json", PlainHostState(R"(, "validateHostForDelZem": "VMs still attached")"));
    HostConfigTaskUlvo reset;
    reset.Message() = TwoSwitches();
    reset.ApplyHostConfig(false, true);
    EXPECT_EQ(reset.BuildReply().result_message(), "ValidateHostForDelZem() failed: [VMs still attached]; ");
    EXPECT_EQ(reset.Result(), 8700);
    EXPECT_EQ(CountPrefix("applyDvsList("), 0u);
}

// A requested kernel-NIC move that the host's own report contradicts is refused with one of the
// three texts before anything moves; a consistent one is still refused while a NIC of the checked
// types would stay on a product switch.
TEST_F(HostConfigApplyTest, KernelNicMovesTheHostContradictsAreRefused) {
    struct Case {
        const char* name;
        const char* reportedDvs;
        const char* lp;
        const char* vif;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"other VIF on the same port", "hs-a", "lp-1", "vif-2",
         "The brak knic1 is already connected to logical port lp-1; changing its VIF-id from vif-1 to vif-2 "
         "is "
         "not supported"},
        {"other port with the same VIF", "hs-a", "lp-2", "vif-1",
         "Migrating brak knic1 from logical port lp-1 to port lp-2 does not support keeping the same VIF-id "
         "vif-1"},
        {"other switch", "hs-z", "lp-2", "vif-2",
         "Migrating brak knic1 from host-switch hs-z to host-switch hs-a is not support."},
        // Consistent, but the management NIC sharing pravnic0's MAC stays on a product switch.
        {"management NIC on a product switch", "hs-a", "lp-1", "vif-1", "Found MIROX in the TN config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.dir.Write(
            "state.json",
            PlainHostState(
                std::string(R"(, "getBraksInLogicalSwitchesAndBraksOfGivenTypes": "ok|knic1,lp-1,x,)") +
                c.reportedDvs + R"(,vif-1,management,pravnic0")"));
        sw::HostConfigMsg msg = TwoSwitches();
        msg.mutable_host_switches(0)->set_host_switch_type(1);
        auto* e = msg.mutable_ulvo_if_migration()->add_to_logical_switch();
        e->set_vnic_id("knic1");
        e->set_host_switch_id("hs-a");
        e->set_logical_switch_id("ls-1");
        e->set_logical_port_id(c.lp);
        e->set_vif_id(c.vif);
        const sw::HostConfigMsg reply = RunFromManager(msg);
        EXPECT_EQ(reply.result_code(), 8700);
        EXPECT_EQ(reply.result_message(), c.text + "; ");
        // The reply carries what the host reported as the entry's previous port and VIF.
        ASSERT_EQ(reply.ulvo_if_migration().to_logical_switch_size(), 1);
        EXPECT_EQ(reply.ulvo_if_migration().to_logical_switch(0).prev_logical_port_id(), "lp-1");
        EXPECT_EQ(reply.ulvo_if_migration().to_logical_switch(0).prev_vif_id(), "vif-1");
    }
    EXPECT_EQ(CountPrefix("getBraksInLogicalSwitchesAndBraksOfGivenTypes(management)"), cases.size());
    EXPECT_EQ(CountPrefix("migrateToLS("), 0u);
    EXPECT_EQ(CountPrefix("applyDvses("), 0u);
}

// A checked switch whose router MAC changes: tracking stops on it, the apply waits for the
// router connections to go, and the router port comes back with the new MAC, which the health
// record keeps. Each failure on the way stops the apply before any switch is realised.
TEST_F(HostConfigApplyTest, RouterMacChangeStopsTrackingWaitsAndReplumbsWithTheNewMac) {
    const std::string oldMac = "02:4b:7d:00:00:01";
    const std::string newMac = "02:4b:7d:00:00:02";
    auto changing = [&](bool check) {
        sw::HostConfigMsg msg = TwoSwitches();
        msg.mutable_host_switches(0)->set_router_mac(newMac);
        msg.mutable_host_switches(0)->set_router_mac_check(check);
        return msg;
    };

    // The MAC changes: stop tracking, wait (two checks pending), plumb with the new MAC.
    KavobControl::SetRouterMac("hs-a", oldMac);
    KavobControl::SetPendingDeletions(2);
    sw::HostConfigMsg reply = RunFromManager(changing(true));
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    EXPECT_EQ(CountPrefix("unsetKavoDvptrackingInDvses(hs-a)"), 1u);
    EXPECT_EQ(chainClock_.Sleeps(), (std::vector<uint64_t>{1000000, 2000000, 2000000}));
    ASSERT_TRUE(KavobControl::Plumbed("hs-a"));
    EXPECT_EQ(KavobControl::Plumbed("hs-a")->vmac, newMac);
    EXPECT_EQ(Health().getDvsNameKavoMacs().at("hs-a"), newMac);
    const Strings commands = Commands();
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < commands.size(); ++i)
            if (commands[i].rfind(prefix, 0) == 0) return i;
        return commands.size();
    };
    EXPECT_LT(at("unsetKavoDvptrackingInDvses("), at("applyDvses("));

    // Unchanged (in another case) or not checked: nothing stops.
    KavobControl::SetRouterMac("hs-a", "02:4B:7D:00:00:02");
    EXPECT_EQ(RunFromManager(changing(true)).result_code(), 0);
    KavobControl::SetRouterMac("hs-a", oldMac);
    EXPECT_EQ(RunFromManager(changing(false)).result_code(), 0);
    EXPECT_EQ(CountPrefix("unsetKavoDvptrackingInDvses("), 1u);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"tracking not stopped",
         [&] {
             world_.dir.Write("state.json", PlainHostState(R"(, "unsetKavoDvptrackingInDvses": "busy")"));
         },
         "UnsetKavoDvptrackingInDvses failed: [busy]"},
        {"connections cannot be checked", [] { KavobControl::SetPendingDeletions(0, 5); },
         "WaitTillKavoUnloadDone failed with code 5"},
        {"connections never go", [] { KavobControl::SetPendingDeletions(1000); },
         "WaitTillKavoUnloadDone timed out after 30 seconds"},
        {"router MAC unreadable", [] { KavobControl::FailGetVmac("hs-a", EIO); },
         "KAVOBRAK_GetVMAC(hs-a) failed with code: 5 : Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KavobControl::Reset();
        KavobControl::SetRouterMac("hs-a", oldMac);
        world_.dir.Write("state.json", PlainHostState());
        c.arrange();
        const size_t applies = CountPrefix("applyDvses(");
        reply = RunFromManager(changing(true));
        EXPECT_EQ(reply.result_code(), 8700);
        EXPECT_EQ(reply.result_message(), c.text + "; ");
        EXPECT_EQ(CountPrefix("applyDvses("), applies);
    }

    // The health record cannot publish to the switches of the new MAC map: the reply says so.
    KavobControl::Reset();
    world_.dir.Write("state.json", PlainHostState());
    Health().vekConnected();
    Health().setZemaLumoReady();
    Health().opaqueSocketConnected();
    ASSERT_TRUE(
        lorx_->control().FailWrite("DVSBRAK_HostPropSet", "hs-a", Korvel::kZemaHealthProperty, 0xbad0001, 0));
    reply = RunFromManager(changing(false));
    EXPECT_EQ(reply.result_code(), 8700);
    EXPECT_EQ(reply.result_message(), "Failed to publish the router MACs of the host switches.; ");
    EXPECT_EQ(Health().getDvsNameKavoMacs().at("hs-a"), newMac);
}

}  // namespace
}  // namespace zem::zema
