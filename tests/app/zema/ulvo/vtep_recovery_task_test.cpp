// Tunnel-endpoint recovery and admin state over the real management-API helper (zemaLumo.py with
// a host model) and, on a host with SmartNICs, relayed to simulated DPU agents through the
// manager: the switch-name query and its reply grammar, the local outcome texts, the relay's
// answers (realised, failed, silent) and the switch that no DPU runs.
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/common/options.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_wiring.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/query_dvs_names.h"
#include "app/zema/ulvo/smartnic_manager.h"
#include "app/zema/ulvo/vtep_recovery_task.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/snutil/sn_util_control.h"
#include "platform/tuml2/tuml2.h"
#include "tests/fixtures/dpu_relay_link.h"
#include "tests/fixtures/lumo_helper.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::zema {
namespace {

namespace sw = ::tarvex::zem::switching;

constexpr const char* kSnA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kSnB = "22222222-2222-4222-8222-222222222222";

class VtepTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        dir_.Write("state.json", "{}");
        Model("{\"switches\": {\"hs-a\": {\"name\": \"switch-a\", \"status\": \"up\"}}}");
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(3);
        tuml2::Tuml2Control::Reset();
        tuml2::Tuml2Control::AddBraknic("switch-a", "knic10", 1);
        lumo_ = test_support::MakeLumoHelperWithModel(dir_, &clock_);
        ASSERT_NE(lumo_, nullptr);
        HostConfigRealisationSlots() = HostConfigSlots();
        HostConfigRealisationSlots().lumo = lumo_.get();
    }
    void TearDown() override {
        Korvel::AppSlots().getHostSwitchSmartNic = nullptr;
        HostConfigRealisationSlots() = HostConfigSlots();
        lumo_.reset();
        SNUtilControl::Reset();
        tuml2::Tuml2Control::Reset();
        Util::CloseShutdownPipe();
    }
    void Model(const std::string& json) { dir_.Write("model.json", json); }

    template <typename Task>
    std::unique_ptr<Task> MakeTask(const std::string& dvs, const std::string& vtep) {
        auto task = std::make_unique<Task>(&sender_, "corr-1", "reply-to-1");
        task->Request().set_dvs_uuid(dvs);
        task->Request().set_vtep_name(vtep);
        task->Request().set_msg_id("msg-7");
        return task;
    }
    // The one reply sent, parsed as `Result`; fails the test when there is not exactly one.
    template <typename Result>
    Result OnlyReply(const char* op) {
        Result r;
        const auto replies = sender_.Replies();
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() != 1) return r;
        EXPECT_EQ(replies[0].op, op);
        EXPECT_EQ(replies[0].correlationId, "corr-1");
        EXPECT_EQ(replies[0].replyTo, "reply-to-1");
        EXPECT_TRUE(r.ParseFromString(replies[0].bytes));
        return r;
    }

    test_support::SyslogCapture log_;
    test_support::TempDir dir_{"vtep-task"};
    test_support::UlvoTestClock clock_;
    std::unique_ptr<LumoHandler> lumo_;
    test_support::RecordingSender sender_;
};

// The reply grammar of "queryDvsNames": "ok;" then "uuid|name" entries; anything else is logged.
TEST_F(VtepTaskTest, QueryDvsNamesReadsTheReplyGrammar) {
    struct Case {
        const char* reply;
        DvsNameMap names;
        const char* logged;  // null: no error line
    };
    const std::vector<Case> cases = {
        {"ok;", {}, nullptr},
        {"ok;hs-a|switch-a;hs-b|switch-b", {{"hs-a", "switch-a"}, {"hs-b", "switch-b"}}, nullptr},
        {"ok;hs-a|switch-a;junk;hs-b|switch-b",
         {{"hs-a", "switch-a"}, {"hs-b", "switch-b"}},
         "Invalid dvs query result [junk]."},
        {"ok;hs-a|x|y;hs-b|b", {{"hs-b", "b"}}, "Invalid dvs query result [hs-a|x|y]."},
        {"ok;;hs-a|a", {{"hs-a", "a"}}, "Invalid dvs query result []."},
        {"ok;hs-a|old;hs-a|new", {{"hs-a", "new"}}, nullptr},
        {"ok;hs-a|", {}, "Invalid dvs query result [hs-a|]."},
        {"failed: no helper", {}, "Query DVS Names failed: failed: no helper"},
        {"ok", {}, "Query DVS Names failed: ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        log_.Clear();
        Model(std::string("{\"switches\": {}, \"commands\": {\"queryDvsNames\": \"") + c.reply + "\"}}");
        EXPECT_EQ(QueryDvsNames("hs-a,hs-b,"), c.names);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log_.Has({"VEK42009", c.logged}));
        } else {
            EXPECT_EQ(log_.Count("VEK42009"), 0u);
        }
    }
    EXPECT_EQ(test_support::LumoCommands(dir_).back(), "queryDvsNames(hs-a,hs-b,)");
}

// Without a name the module is not called: -1 and the text says why; the msg_id is echoed and
// the reply goes to the request's correlation id and reply-to.
TEST_F(VtepTaskTest, LocalActionWithoutASwitchNameAnswersMinusOne) {
    struct Case {
        const char* model;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"{\"switches\": {}}", "Sending VTEP Recovery response failed to retrieve the dvsName."},
        {"{\"switches\": {}, \"commands\": {\"queryDvsNames\": \"ok;hs-a|\"}}",
         "Sending VTEP Recovery response failed to retrieve the dvsName."},
        {"{\"switches\": {}, \"commands\": {\"queryDvsNames\": \"boom\"}}",
         "Sending VTEP Recovery response failed to retrieve the dvsName."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        Model(c.model);
        sender_.Clear();
        auto task = MakeTask<VtepRecoveryTask>("hs-a", "knic10");
        task->Run();
        const auto r = OnlyReply<sw::VTEPRecoveryResultMsg>("VtepRecoveryReply");
        EXPECT_EQ(r.result_code(), -1);
        EXPECT_EQ(r.result_message(), c.text);
        EXPECT_EQ(r.msg_id(), "msg-7");
    }
    // Without a sender the request is carried out and nothing is answered.
    sender_.Clear();
    VtepAdminStateTask quiet(nullptr, "c", "r");
    quiet.Request().set_dvs_uuid("hs-a");
    quiet.Run();
    EXPECT_TRUE(sender_.Replies().empty());
    EXPECT_TRUE(log_.Has({"VtepAdminStateTask started"}));
}

// A dvs_uuid holding a separator of the helper's command is refused before the query: nothing
// reaches the helper or the module, the reply says why and the error is logged.
TEST_F(VtepTaskTest, SeparatorInTheSwitchUuidIsRefusedBeforeTheQuery) {
    for (const char* dvs : {"hs-a,hs-b", "hs-a)", "hs-a|x", "hs-a;x"}) {
        SCOPED_TRACE(dvs);
        log_.Clear();
        sender_.Clear();
        const size_t before = test_support::LumoCommands(dir_).size();
        auto task = MakeTask<VtepRecoveryTask>(dvs, "knic10");
        task->Run();
        const auto r = OnlyReply<sw::VTEPRecoveryResultMsg>("VtepRecoveryReply");
        EXPECT_EQ(r.result_code(), -1);
        EXPECT_EQ(r.result_message(),
                  "Sending VTEP Recovery response failed: invalid character in dvs_uuid.");
        EXPECT_EQ(r.msg_id(), "msg-7");
        EXPECT_TRUE(log_.Has({"VEK42009", std::string("Invalid character in dvs_uuid: [") + dvs + "]"}));
        EXPECT_EQ(test_support::LumoCommands(dir_).size(), before);
        EXPECT_EQ(tuml2::Tuml2Control::RecoverCount("switch-a", "knic10"), 0);
    }
}

// With the name the overlay module acts; its failure is the result code, with errno's text.
TEST_F(VtepTaskTest, LocalActionCallsTheOverlayModule) {
    using tuml2::Tuml2Control;
    auto ok = MakeTask<VtepRecoveryTask>("hs-a", "knic10");
    ok->Run();
    auto r = OnlyReply<sw::VTEPRecoveryResultMsg>("VtepRecoveryReply");
    EXPECT_EQ(r.result_code(), 0);
    EXPECT_EQ(r.result_message(), "Sending VTEP Recovery response succeeded");
    EXPECT_EQ(Tuml2Control::RecoverCount("switch-a", "knic10"), 1);
    EXPECT_TRUE(log_.Has({"dvsName retrieved [switch-a] for dvsUuid[hs-a]"}));

    sender_.Clear();
    Tuml2Control::FailCall("TUML2BRAK_TEPHARecoverBraknic", 1, 22);
    auto failed = MakeTask<VtepRecoveryTask>("hs-a", "knic10");
    failed->Run();
    r = OnlyReply<sw::VTEPRecoveryResultMsg>("VtepRecoveryReply");
    EXPECT_EQ(r.result_code(), -1);
    EXPECT_EQ(r.result_message(), std::string("Sending VTEP Recovery response failed with error code 22 : ") +
                                      std::strerror(22) + " on dvs switch-a");
    EXPECT_EQ(Tuml2Control::RecoverCount("switch-a", "knic10"), 1);

    // Admin state: 0 is the module's up (1), 1 its down (0); no value or another is -1, which
    // the module refuses (EINVAL) and the reply reports.
    struct Case {
        bool present;
        int32_t requested;
        int32_t code;
        std::optional<int> moduleState;
    };
    const std::vector<Case> cases = {{true, 0, 0, 1}, {true, 1, 0, 0}, {false, 0, -1, 0}, {true, 2, -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.present) + " " + std::to_string(c.requested));
        sender_.Clear();
        auto task = MakeTask<VtepAdminStateTask>("hs-a", "knic10");
        if (c.present) task->Request().set_admin_state(c.requested);
        task->Run();
        const auto a = OnlyReply<sw::VTEPAdminStateMgmtResultMsg>("VtepAdminStateReply");
        EXPECT_EQ(a.result_code(), c.code);
        if (c.code != 0) {
            EXPECT_NE(a.result_message().find("failed with error code 22 : "), std::string::npos);
        }
        EXPECT_EQ(Tuml2Control::BraknicState("switch-a", "knic10"), c.moduleState);
    }
}

// The requested administrative state maps to the module's inverted one; anything else is -1.
TEST_F(VtepTaskTest, AdminStateMapsToTheModulesState) {
    EXPECT_EQ(ModuleAdminState(true, 0), 1);
    EXPECT_EQ(ModuleAdminState(true, 1), 0);
    EXPECT_EQ(ModuleAdminState(true, 2), -1);
    EXPECT_EQ(ModuleAdminState(true, -1), -1);
    EXPECT_EQ(ModuleAdminState(false, 0), -1);
}

// On a host with SmartNICs the request of an offloaded switch goes to the switch's active DPU
// and the DPU's answer is the reply: realised, failed, or -1 when the DPU stays silent or cannot
// be reached. A switch that no DPU runs is acted on locally and answered.
class VtepTaskOnSmartNicHost : public VtepTaskTest {
  protected:
    void SetUp() override {
        VtepTaskTest::SetUp();
        SNUtilControl::SetNodePersona(1);
        ASSERT_EQ(ParseOptions(
                      dir_.Write("zema.json", "{\"vtepOperations\": {\"snicVtepOperationsRpcTimeout\": 2}}")),
                  0);
        SmartNICManager::Init();
        SmartNICManager::ResetForTest();
        InstallSmartNicOffloadWiring(Korvel::AppSlots());
        link_ = std::make_unique<test_support::DpuRelayLink>();
        SmartNICManager::GetInstance()->UpdateHostSwitchSmartNICInfo("hs-off", kSnA, kSnB, true);
    }
    void TearDown() override {
        link_.reset();
        SmartNICManager::ResetForTest();
        VtepTaskTest::TearDown();
    }
    std::unique_ptr<test_support::DpuRelayLink> link_;
};

TEST_F(VtepTaskOnSmartNicHost, OffloadedSwitchIsAnsweredByItsActiveDpu) {
    using Mode = hostsim::snproxy::DpuAgent::Mode;
    struct Case {
        Mode mode;
        int32_t code;
        std::string text;
    };
    auto dpu = link_->Dpu(kSnA);
    link_->Dpu(kSnB);
    const std::vector<Case> cases = {
        {Mode::kRealise, 0, std::string("DPU ") + kSnA + " recovered knic10"},
        {Mode::kFail, 17, "knic10 busy"},
        {Mode::kSilent, -1, Korvel::kRpcTimeoutText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sender_.Clear();
        dpu->SetMode(c.mode, c.code, c.text);
        auto task = MakeTask<VtepRecoveryTask>("hs-off", "knic10");
        task->Run();
        const auto r = OnlyReply<sw::VTEPRecoveryResultMsg>("VtepRecoveryReply");
        EXPECT_EQ(r.result_code(), c.code);
        EXPECT_EQ(r.result_message(), c.text);
        // The management plane gets its own id back, also when the DPU is silent.
        EXPECT_EQ(r.msg_id(), "msg-7");
    }
    dpu->SetMode(Mode::kRealise);
    sender_.Clear();
    auto admin = MakeTask<VtepAdminStateTask>("hs-off", "knic11");
    admin->Request().set_admin_state(1);
    admin->Run();
    const auto a = OnlyReply<sw::VTEPAdminStateMgmtResultMsg>("VtepAdminStateReply");
    EXPECT_EQ(a.result_code(), 0);
    EXPECT_EQ(a.result_message(), std::string("DPU ") + kSnA + " set knic11 to 1");
    for (const std::string& sn : link_->Sends()) EXPECT_EQ(sn, kSnA);
}

TEST_F(VtepTaskOnSmartNicHost, UnreachableDpuAndHostOwnSwitch) {
    // No agent answers kSnA: the send is refused, -1 with the relay's text.
    auto task = MakeTask<VtepAdminStateTask>("hs-off", "knic10");
    task->Run();
    auto r = OnlyReply<sw::VTEPAdminStateMgmtResultMsg>("VtepAdminStateReply");
    EXPECT_EQ(r.result_code(), -1);
    EXPECT_EQ(r.result_message(), Korvel::kSnVtepSendFailed);
    EXPECT_EQ(r.msg_id(), "msg-7");

    // The host's own switch: logged, then carried out here (the helper knows no name for it).
    sender_.Clear();
    auto local = MakeTask<VtepAdminStateTask>("hs-local", "knic10");
    local->Run();
    EXPECT_TRUE(log_.Has({"GetHostSwitchSmartNICInfo: Not Found for DVS [hs-local] failed"}));
    r = OnlyReply<sw::VTEPAdminStateMgmtResultMsg>("VtepAdminStateReply");
    EXPECT_EQ(r.result_code(), -1);
    EXPECT_EQ(r.result_message(), "Sending VTEP Admin State response failed to retrieve the dvsName.");
    EXPECT_EQ(link_->Sends().size(), 1u);
}

}  // namespace
}  // namespace zem::zema
