// The DPU offload steps of a host configuration on a host with SmartNICs, over the real
// management-API helper (zemaLumo.py and its host model), the SmartNIC manager's records and
// simulated DPU agents behind the manager's relay: two offloaded switches on one DPU pair are
// relayed to the active DPU and then to the standby with the active's VTEPs copied back; the
// enabled-state reply, the backing changes (a dropped standby, a changed active), a DPU shared by
// two switches, and switches leaving the offload (with and without passthrough vNICs).
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/common/options.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_smartnic.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/smartnic_manager.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/dpu_relay_link.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/lumo_helper.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::zema {
namespace {

namespace sw = ::tarvex::zem::switching;
using Strings = std::vector<std::string>;
using Mode = hostsim::snproxy::DpuAgent::Mode;

constexpr const char* kSnA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kSnB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kSnC = "33333333-3333-4333-8333-333333333333";

sw::HostSwitchMsg* AddSwitch(sw::HostConfigMsg& msg, const std::string& id, int vteps, bool offloaded) {
    sw::HostSwitchMsg* hs = msg.add_host_switches();
    hs->set_uuid(id);
    hs->set_name("name-" + id);
    hs->set_offloaded_to_dpu(offloaded);
    for (int i = 0; i < vteps; ++i) hs->add_vteps();
    return hs;
}

class HostConfigSmartNicTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        dir_.Write("state.json", "{}");
        Model(
            "{\"switches\": {\"hs-a\": {\"name\": \"a\"}, \"hs-b\": {\"name\": \"b\"}, \"hs-c\": {\"name\": "
            "\"c\"}}}");
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(1);
        SNUtilControl::SetSmartNICs({{kSnA, "10.0.0.1", "dpu-a", "d1"},
                                     {kSnB, "10.0.0.2", "dpu-b", "d2"},
                                     {kSnC, "10.0.0.3", "dpu-c", "d3"}});
        lumo_ = test_support::MakeLumoHelperWithModel(dir_, &clock_);
        ASSERT_NE(lumo_, nullptr);
        HostConfigRealisationSlots() = HostConfigSlots();
        HostConfigRealisationSlots().lumo = lumo_.get();
        ASSERT_EQ(
            ParseOptions(dir_.Write("zema.json", "{\"hostConfig\": {\"snicHostConfigReplyTimeout\": 2}}")),
            0);
        SmartNICManager::Init();
        SmartNICManager::Dependencies deps;
        deps.invokeCommand = [this](const std::string& c, const std::string& e, std::string& r) {
            return lumo_->InvokeCommand(c, e, r);
        };
        deps.backingFilePath = dir_.Path("backing.bin");
        SmartNICManager::SetDependencies(deps);
        SmartNICManager::ResetForTest();
        link_ = std::make_unique<test_support::DpuRelayLink>();
        for (const char* sn : {kSnA, kSnB, kSnC}) link_->Dpu(sn);
    }
    void TearDown() override {
        link_.reset();
        SmartNICManager::ResetForTest();
        SmartNICManager::SetDependencies(SmartNICManager::Dependencies());
        HostConfigRealisationSlots() = HostConfigSlots();
        lumo_.reset();
        SNUtilControl::Reset();
        Util::CloseShutdownPipe();
    }
    void Model(const std::string& json) { dir_.Write("model.json", json); }
    SmartNICManager& Manager() { return *SmartNICManager::GetInstance(); }
    void Offload(const std::string& id, const std::string& active, const std::string& standby) {
        Manager().UpdateHostSwitchSmartNICInfo(id, active, standby, true);
        Manager().UpdateDvsEnabledStatus(id, true);
    }
    std::vector<sw::HostConfigMsg> ConfigsOf(const char* sn) { return link_->Dpu(sn)->Configs(); }

    test_support::SyslogCapture log_;
    test_support::TempDir dir_{"hostcfg-snic"};
    test_support::UlvoTestClock clock_;
    std::unique_ptr<LumoHandler> lumo_;
    std::unique_ptr<test_support::DpuRelayLink> link_;
};

// Two offloaded switches on the pair A (active) / B (standby) go in one relay to A, then to B;
// what A realised comes back into every switch of the message, and B gets the same VTEPs with
// A's MACs at the same places. The host's own switch is not relayed.
TEST_F(HostConfigSmartNicTest, TwoSwitchesOnOneDpuPairAreRelayedToActiveThenStandby) {
    Offload("hs-a", kSnA, kSnB);
    Offload("hs-b", kSnA, kSnB);
    HostConfigTaskUlvo task;
    sw::HostConfigMsg& msg = task.Message();
    AddSwitch(msg, "hs-b", 2, true)->mutable_vteps(1)->set_ip_address("192.0.2.7");
    AddSwitch(msg, "hs-c", 1, false);
    AddSwitch(msg, "hs-a", 1, true);
    ASSERT_TRUE(InvokeApplyHostSwitchOnSmartNIC(task, msg)) << task.Errors().front();
    EXPECT_EQ(task.Result(), 0);
    EXPECT_EQ(link_->Sends(), (Strings{kSnA, kSnB}));

    const auto active = ConfigsOf(kSnA);
    ASSERT_EQ(active.size(), 1u);
    ASSERT_EQ(active[0].host_switches_size(), 2);
    EXPECT_EQ(active[0].host_switches(0).uuid(), "hs-b");
    EXPECT_EQ(active[0].host_switches(1).uuid(), "hs-a");
    for (const char* id : {"hs-a", "hs-b"}) {
        const sw::HostSwitchMsg* hs = nullptr;
        for (const auto& h : msg.host_switches())
            if (h.uuid() == id) hs = &h;
        ASSERT_NE(hs, nullptr);
        for (const sw::VtepMsg& v : hs->vteps()) {
            SCOPED_TRACE(std::string(id) + " " + v.device_name());
            EXPECT_EQ(v.state(), 4);
            EXPECT_TRUE(v.has_mac());
            EXPECT_FALSE(v.device_name().empty());
        }
    }
    EXPECT_EQ(msg.host_switches(0).vteps(1).ip_address(), "192.0.2.7");
    EXPECT_FALSE(msg.host_switches(1).vteps(0).has_mac());

    const auto standby = ConfigsOf(kSnB);
    ASSERT_EQ(standby.size(), 1u);
    ASSERT_EQ(standby[0].host_switches_size(), 2);
    for (int s = 0; s < 2; ++s) {
        const sw::HostSwitchMsg& got = standby[0].host_switches(s);
        const sw::HostSwitchMsg& want = msg.host_switches(s == 0 ? 0 : 2);
        ASSERT_EQ(got.vteps_size(), want.vteps_size());
        for (int j = 0; j < got.vteps_size(); ++j) {
            EXPECT_EQ(got.vteps(j).mac(), want.vteps(j).mac()) << got.uuid() << " vtep " << j;
            EXPECT_EQ(got.vteps(j).device_name(), want.vteps(j).device_name());
        }
    }
}

// A failing or silent active DPU stops before the standby; a failing standby is reported with its id.
TEST_F(HostConfigSmartNicTest, RelayFailuresRaiseTheResultAndNameTheDpu) {
    struct Case {
        const char* sn;
        Mode mode;
        int32_t code;
        int32_t result;
        std::string error;
        Strings sends;
    };
    const std::vector<Case> cases = {
        {kSnA,
         Mode::kFail,
         8765,
         8765,
         std::string("InvokeApplyHostSwitchOnSmartNIC on SN UUID [") + kSnA + "] failed : no uplink",
         {kSnA}},
        {kSnA,
         Mode::kFail,
         0,
         8700,
         std::string("InvokeApplyHostSwitchOnSmartNIC on SN UUID [") + kSnA + "] failed : no uplink",
         {kSnA}},
        {kSnA,
         Mode::kSilent,
         0,
         8700,
         std::string("InvokeApplyHostSwitchOnSmartNIC on SN UUID [") + kSnA +
             "] failed : " + Korvel::kRpcTimeoutText,
         {kSnA}},
        {kSnB,
         Mode::kFail,
         9001,
         9001,
         std::string("InvokeApplyHostSwitchOnSmartNIC on stdby SN UUID [") + kSnB + "] failed : no uplink",
         {kSnA, kSnB}},
    };
    Offload("hs-a", kSnA, kSnB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        link_.reset();
        link_ = std::make_unique<test_support::DpuRelayLink>();
        link_->Dpu(kSnA);
        link_->Dpu(kSnB);
        link_->Dpu(c.sn)->SetMode(c.mode, c.code, "no uplink");
        HostConfigTaskUlvo task;
        AddSwitch(task.Message(), "hs-a", 1, true);
        EXPECT_FALSE(InvokeApplyHostSwitchOnSmartNIC(task, task.Message()));
        EXPECT_EQ(task.Result(), c.result);
        EXPECT_EQ(task.Errors(), Strings{c.error});
        EXPECT_EQ(link_->Sends(), c.sends);
    }
    // A switch the manager does not know is refused before anything is sent.
    HostConfigTaskUlvo unknown;
    AddSwitch(unknown.Message(), "hs-x", 1, true);
    EXPECT_FALSE(InvokeApplyHostSwitchOnSmartNIC(unknown, unknown.Message()));
    EXPECT_EQ(unknown.Errors(), Strings{"InvokeApplyHostSwitchOnSmartNIC for DVS  [hs-x] failed : "
                                        "GetHostSwitchSmartNICInfo: Not Found"});
}

// One DPU in any role for two switches is refused; the same DPU twice for one switch is not.
TEST_F(HostConfigSmartNicTest, ASharedDpuIsRefused) {
    struct Case {
        std::string aActive, aStandby, bActive, bStandby;
        std::string error;  // empty: valid
    };
    const std::string head =
        "Host config validation failed:2 offloaded DVSes are sharing the same DPU. DPU=[";
    const std::vector<Case> cases = {
        {kSnA, kSnB, kSnC, "", ""},
        {kSnA, "", kSnA, "", head + kSnA + "], DVS1=[hs-b], DVS2=[hs-a]."},
        {kSnA, kSnB, kSnC, kSnB, head + kSnB + "], DVS1=[hs-b], DVS2=[hs-a]."},
        {kSnA, kSnB, kSnB, kSnC, head + kSnB + "], DVS1=[hs-b], DVS2=[hs-a]."},
        {kSnA, kSnA, kSnB, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        SmartNICManager::ResetForTest();
        Offload("hs-a", c.aActive, c.aStandby);
        Offload("hs-b", c.bActive, c.bStandby);
        HostConfigTaskUlvo task;
        AddSwitch(task.Message(), "hs-a", 0, true);
        AddSwitch(task.Message(), "hs-b", 0, true);
        std::string error;
        EXPECT_EQ(ValidateSmartNICOffloadingConfig(task, error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

// A new switch that the new backing puts on the DPU of another switch is refused before any
// record changes: the corrected configuration (the new switch on its own DPU) then passes both
// checks and is recorded.
TEST_F(HostConfigSmartNicTest, ARefusedSharedDpuLeavesTheRecordsAndTheCorrectionPasses) {
    Offload("hs-a", kSnA, "");
    HostConfigTaskUlvo task;
    AddSwitch(task.Message(), "hs-a", 0, true);
    AddSwitch(task.Message(), "hs-b", 0, true);
    Model("{\"switches\": {}, \"backing\": \"ok;hs-a|10.0.0.1,;hs-b|10.0.0.1,\"}");
    std::string error;
    ASSERT_TRUE(ValidateSmartNICBackingChanges(task, error));
    EXPECT_EQ(error,
              std::string("Host config validation failed:2 offloaded DVSes are sharing the same DPU. DPU=[") +
                  kSnA + "], DVS1=[hs-b], DVS2=[hs-a].");
    auto records = Manager().HostSwitchInfoMapCopy();
    EXPECT_EQ(records.count("hs-b"), 0u);
    EXPECT_EQ(records["hs-a"].activeSnicId, kSnA);

    Model("{\"switches\": {}, \"backing\": \"ok;hs-a|10.0.0.1,;hs-b|10.0.0.3,\"}");
    ASSERT_TRUE(ValidateSmartNICBackingChanges(task, error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(ValidateSmartNICOffloadingConfig(task, error));
    EXPECT_EQ(error, "");
    records = Manager().HostSwitchInfoMapCopy();
    EXPECT_EQ(records["hs-b"].activeSnicId, kSnC);
    EXPECT_EQ(records["hs-a"].activeSnicId, kSnA);
}

// The enabled-state reply sets the known switches' flags and ignores the others; a reply out of
// grammar is the error text; phase 1 asks nothing.
TEST_F(HostConfigSmartNicTest, EnabledStateReplyUpdatesKnownSwitches) {
    Manager().UpdateHostSwitchSmartNICInfo("hs-a", kSnA, "", true);
    Manager().UpdateHostSwitchSmartNICInfo("hs-b", kSnC, "", true);
    Manager().UpdateDvsEnabledStatus("hs-b", true);
    Model("{\"switches\": {}, \"smartnic_enabled\": {\"hs-a\": true, \"hs-b\": false, \"ghost\": true}}");
    HostConfigTaskUlvo task;
    std::string error = "stale";
    ASSERT_TRUE(FetchHostSwitchSmartNICEnabledInfo(task, error));
    EXPECT_EQ(error, "");
    auto records = Manager().HostSwitchInfoMapCopy();
    EXPECT_TRUE(records["hs-a"].zemEnabled);
    EXPECT_FALSE(records["hs-b"].zemEnabled);
    EXPECT_EQ(records.count("ghost"), 0u);

    Model("{\"switches\": {}, \"commands\": {\"fetchSmartNICEnabledDvsInfo\": \"not ready\"}}");
    EXPECT_FALSE(FetchHostSwitchSmartNICEnabledInfo(task, error));
    EXPECT_EQ(error, "not ready");
    EXPECT_TRUE(log_.Has({"VEK44432", "Failed to get SmartNIC Dvs Enabled Info, reply [not ready]"}));

    const size_t asked = test_support::LumoCommands(dir_).size();
    task.Message().set_config_phase(hostcfg::kPhase1Partial);
    EXPECT_TRUE(FetchHostSwitchSmartNICEnabledInfo(task, error));
    EXPECT_EQ(test_support::LumoCommands(dir_).size(), asked);
}

// Old backing A/B. New backing A alone: B gets the switch marked as a transport-node delete.
// New backing C: the active cannot change. Both findings of two switches in one text.
TEST_F(HostConfigSmartNicTest, BackingChangesDropAStandbyAndRefuseANewActive) {
    Offload("hs-a", kSnA, kSnB);
    Offload("hs-b", kSnC, "");
    HostConfigTaskUlvo task;
    task.Message().set_config_phase(hostcfg::kPhase2Combined);
    AddSwitch(task.Message(), "hs-a", 1, true);
    AddSwitch(task.Message(), "hs-b", 1, true);
    Model("{\"switches\": {}, \"backing\": \"ok;hs-a|10.0.0.1,;hs-b|10.0.0.3,\"}");
    std::string error;
    ASSERT_TRUE(ValidateSmartNICBackingChanges(task, error));
    EXPECT_EQ(error, "");
    const auto dropped = ConfigsOf(kSnB);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].body(), "-1");
    ASSERT_EQ(dropped[0].host_switches_size(), 1);
    EXPECT_EQ(dropped[0].host_switches(0).uuid(), "hs-a");
    EXPECT_EQ(Manager().HostSwitchInfoMapCopy()["hs-a"].stbySnicId, "");

    Model("{\"switches\": {}, \"backing\": \"ok;hs-a|10.0.0.2,;hs-b|10.0.0.1,\"}");
    ASSERT_TRUE(ValidateSmartNICBackingChanges(task, error));
    EXPECT_EQ(error,
              "Configured active DPU for DVS [hs-a] cannot be changed;"
              "Configured active DPU for DVS [hs-b] cannot be changed");
    EXPECT_EQ(Manager().HostSwitchInfoMapCopy()["hs-a"].activeSnicId, kSnA);
}

// The dropped standby is the DPU that is active now (the switch's failover state says so): the
// change is refused, naming the DPU's host-OS id, and nothing is sent.
TEST_F(HostConfigSmartNicTest, ADroppedStandbyThatIsActiveNowIsRefused) {
    setenv("ZEM_HOST_MODEL", dir_.Path("model.json").c_str(), 1);
    dir_.Write("state.json", std::string("{\"snic_ulvo_ids\": {\"") + kSnA + "\": \"dpu-a\", \"" + kSnB +
                                 "\": \"dpu-b\"}}");
    Model("{\"switches\": {}, \"backing\": \"ok;hs-a|10.0.0.1,\"}");
    test_support::LorxBinding lorx;
    ASSERT_EQ(lorx.openResult(), 0);
    SmartNICManager::Init();
    ASSERT_TRUE(lorx.control().AddSwitch("hs-a"));
    ASSERT_TRUE(lorx.control().SetFailoverState("hs-a", "d2", {"d1"}));
    Offload("hs-a", kSnA, kSnB);
    HostConfigTaskUlvo task;
    task.Message().set_config_phase(hostcfg::kPhase2Combined);
    AddSwitch(task.Message(), "hs-a", 1, true);
    std::string error;
    EXPECT_TRUE(ValidateSmartNICBackingChanges(task, error));
    EXPECT_EQ(error,
              "Removal of ZEM config for DVS [hs-a] from configured backup but currently active [dpu-b] DPU "
              "is not allowed");
    EXPECT_TRUE(link_->Sends().empty());
    EXPECT_EQ(Manager().HostSwitchInfoMapCopy()["hs-a"].stbySnicId, kSnB);
    unsetenv("ZEM_HOST_MODEL");
}

// Switches leaving the offload: refused while one has passthrough vNICs (nothing reaches a DPU);
// else the DPU gets its staying switches (none when the last leaves) and the leaving ones go back
// to host mode, mux mode first.
TEST_F(HostConfigSmartNicTest, LeavingSwitchesAreCheckedForYoxVnicsAndSwitchedBack) {
    Offload("hs-a", kSnA, kSnB);
    Offload("hs-b", kSnA, kSnB);
    HostConfigTaskUlvo task;
    AddSwitch(task.Message(), "hs-a", 1, true);
    Model("{\"switches\": {\"hs-a\": {\"name\": \"a\"}, \"hs-b\": {\"name\": \"b\", \"yox_vnics\": true}}}");
    std::vector<std::string> disabled;
    EXPECT_FALSE(DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC(task, task.Message(), disabled));
    EXPECT_EQ(task.Errors(),
              Strings{"YOX VNICs found for DVS IDs [hs-b]. Please disconnect or power off the YOX "
                      "VMs before deleting the DVSes"});
    EXPECT_TRUE(link_->Sends().empty());
    EXPECT_TRUE(disabled.empty());

    Model("{\"switches\": {\"hs-a\": {\"name\": \"a\"}, \"hs-b\": {\"name\": \"b\"}}}");
    HostConfigTaskUlvo next;
    AddSwitch(next.Message(), "hs-a", 1, true);
    ASSERT_TRUE(DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC(next, next.Message(), disabled))
        << next.Errors().front();
    EXPECT_EQ(disabled, Strings{"hs-b"});
    EXPECT_EQ(link_->Sends(), (Strings{kSnA, kSnB}));
    const auto toActive = ConfigsOf(kSnA);
    ASSERT_EQ(toActive.size(), 1u);
    ASSERT_EQ(toActive[0].host_switches_size(), 1);
    EXPECT_EQ(toActive[0].host_switches(0).uuid(), "hs-a");
    EXPECT_EQ(next.Message().host_switches(0).vteps(0).state(), 4);
    const Strings commands = test_support::LumoCommands(dir_);
    const auto mux = std::find(commands.begin(), commands.end(), "applyDvsMuxMode(hs-b|0)");
    const auto rep = std::find(commands.begin(), commands.end(), "applyDvsReplication(hs-b|0)");
    ASSERT_NE(mux, commands.end());
    ASSERT_NE(rep, commands.end());
    EXPECT_LT(mux - commands.begin(), rep - commands.begin());

    // The last enabled switch of the pair leaves: the DPUs get a configuration without switches.
    Manager().UpdateHostSwitchSmartNICInfo("hs-b", "", "", false);
    HostConfigTaskUlvo last;
    ASSERT_TRUE(DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC(last, last.Message(), disabled));
    EXPECT_EQ(disabled, Strings{"hs-a"});
    EXPECT_EQ(ConfigsOf(kSnA).back().host_switches_size(), 0);
    EXPECT_EQ(ConfigsOf(kSnB).back().host_switches_size(), 0);
}

// The DPU modes of the host side: the commands' texts; a refusal raises the result and says why.
TEST_F(HostConfigSmartNicTest, DpuModeCommands) {
    HostConfigTaskUlvo task;
    EXPECT_TRUE(ApplyDvsReplication(task, "hs-a", true));
    EXPECT_TRUE(ApplyDvsMuxMode(task, "hs-a", true));
    EXPECT_FALSE(ApplyDvsMuxMode(task, "hs-gone", false));
    EXPECT_EQ(task.Result(), 8700);
    EXPECT_EQ(task.Errors(),
              Strings{"ApplyDvsMuxMode to [hs-gone] failed : failed: no host switch hs-gone. "});
    const Strings commands = test_support::LumoCommands(dir_);
    EXPECT_EQ(commands, (Strings{"applyDvsReplication(hs-a|1)", "applyDvsMuxMode(hs-a|1)",
                                 "applyDvsMuxMode(hs-gone|0)"}));
    EXPECT_TRUE(log_.Has({"VEK42008", "ApplyDvsMuxMode(hs-gone|0) failed: failed: no host switch"}));
}

}  // namespace
}  // namespace zem::zema
