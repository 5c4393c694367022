// The high-performance profile against the scripted datapath script (hostsim/tools/hp_dp_script.py,
// run as a child), the switch library stand-in (its host properties) and the real helper for
// the maintenance-mode question; the background task on its own task thread with a clock that
// records its pauses.
#include "app/zema/ulvo/high_performance_profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/zema/common/options.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/ulvo/ulvo_clock.h"
#include "framework/util/shutdown_pipe.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/helper_link.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::zema {
namespace {

namespace sw = tarvex::zem::switching;
using test_support::Eventually;

const std::string kScript = std::string(ZEM_BINARY_DIR) + "/hostsim/tools/hp_dp_script.py";
const std::string kPendingValue("maintenance_mode\0", 17);

class HighPerformanceProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(lorx_.openResult(), 0);
        for (const char* id : {"dvs-a", "dvs-b"}) ASSERT_TRUE(lorx_.control().AddSwitch(id));
        HppSettings().scriptCommand = {"python3", kScript, "--state", dir_.path().string()};
        HppSettings().clock = &clock_;
        HppSettings().hostConfigPath = dir_.Path("host_config.bin");
    }
    void TearDown() override {
        StopTaskThreads();
        DeleteTaskThreadObjects();
        HppSettings() = HighPerformanceProfileSettings();
    }

    // The script's answers: per switch name a list of [code, stdout, stderr].
    void Script(const std::string& json) { dir_.Write("hp_dp_script.json", json); }
    std::vector<std::string> ScriptCalls() const {
        std::ifstream in(dir_.Path("hp_dp_script.log"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static sw::HostSwitchMsg Switch(const std::string& id, const std::string& name, bool profile) {
        sw::HostSwitchMsg hs;
        hs.set_uuid(id);
        hs.set_name(name);
        if (profile) hs.mutable_profiles()->mutable_high_performance_profile()->set_revision(3);
        return hs;
    }
    std::optional<std::string> Pending(const std::string& dvs) const {
        return lorx_.control().HostProp(dvs, kPendingUserActionsProperty);
    }

    test_support::TempDir dir_{"hpp"};
    test_support::LorxBinding lorx_;
    test_support::UlvoTestClock clock_;
};

TEST(DPScriptErrorTextTest, EachExitCodeHasItsReason) {
    const std::string prefix = "Setting high performance parameters on datapath failed with error code ";
    const std::vector<std::pair<int, std::string>> cases = {
        {2, prefix + "2 for dvs S.Reason : auto_config value 1 is not supported for ULVOn version < 7.0.3 . "
                     "Please provide correct configuration and retry."},
        {100, prefix + "100 for dvs S.Reason : High performance configuration parameters X have incorrect "
                       "key/value. Please provide correct configuration parameters and try again."},
        {101, prefix + "101 for dvs S.Reason : Failed to apply high performance configuration parameters for "
                       "high performance configuration type : X"},
        {102, prefix +
                  "102 for dvs S.Reason :  Error while reading system configurations while applying high "
                  "performance configuration parameters."},
        {3, prefix +
                "3 for dvs S.Reason :  Failure received while configuring high configuration parameters on "
                "datapath."},
        {-1, prefix +
                 "-1 for dvs S.Reason :  Failure received while configuring high configuration parameters "
                 "on datapath."},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(GetDPScriptErrorText(code, "X", "S"), text) << code;
}

TEST_F(HighPerformanceProfileTest, OneSwitchByScriptExitCode) {
    struct Case {
        const char* name;
        bool profile;
        std::string answer;  // the script's [code, stdout, stderr]
        std::set<int32_t> pendingBefore;
        int result;
        bool pendingAfter;
        bool propertySet;
        std::string error;
    };
    const std::string prefix = "Setting high performance parameters on datapath failed with error code ";
    const Case cases[] = {
        {"no profile", false, "[0, \"\", \"\"]", {}, 0, false, false, ""},
        {"applied", true, "[0, \"done\", \"\"]", {}, 0, false, false, ""},
        {"waits for maintenance mode", true, "[1, \"not in mmode\", \"\"]", {}, 1, true, true, ""},
        {"bad keys",
         true,
         "[100, \"k=v\", \"\"]",
         {},
         -1,
         false,
         false,
         prefix + "100 for dvs sw-a.Reason : High performance configuration parameters k=v have incorrect "
                  "key/value. Please provide correct configuration parameters and try again."},
        // The script's standard error is part of its output.
        {"type refused",
         true,
         "[101, \"\", \"lowlat\"]",
         {},
         -1,
         false,
         false,
         prefix +
             "101 for dvs sw-a.Reason : Failed to apply high performance configuration parameters for high "
             "performance configuration type : lowlat"},
        {"unknown code",
         true,
         "[3, \"\", \"\"]",
         {},
         -1,
         false,
         false,
         prefix +
             "3 for dvs sw-a.Reason :  Failure received while configuring high configuration parameters on "
             "datapath."},
        // A script that prints past its cap still runs to its end: its own code decides.
        {"prints past its cap",
         true,
         "[0, \"" + std::string(300000, 'x') + "\", \"\"]",
         {},
         0,
         false,
         false,
         ""},
        {"prints past its cap and fails",
         true,
         "[3, \"" + std::string(300000, 'x') + "\", \"\"]",
         {},
         -1,
         false,
         false,
         prefix +
             "3 for dvs sw-a.Reason :  Failure received while configuring high configuration parameters on "
             "datapath."},
        // An earlier switch of the apply waits: this one keeps its property and answers 1 ...
        {"earlier switch waits", true, "[0, \"\", \"\"]", {1}, 1, true, true, ""},
        // ... unless its own script failed: that failure is not hidden behind the wait.
        {"earlier waits, this fails",
         true,
         "[3, \"\", \"\"]",
         {1},
         -1,
         true,
         false,
         prefix +
             "3 for dvs sw-a.Reason :  Failure received while configuring high configuration parameters on "
             "datapath."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_.Path("hp_dp_script.calls.json"));
        Script(std::string("{\"switches\": {\"sw-a\": [") + c.answer + "]}}");
        ASSERT_TRUE(lorx_.control().SetHostProp("dvs-a", kPendingUserActionsProperty,
                                                c.pendingBefore.empty() ? "stale" : kPendingValue));
        std::vector<std::string> errors;
        std::set<int32_t> pending = c.pendingBefore;
        EXPECT_EQ(ProcessHighPerformanceProfile(Switch("dvs-a", "sw-a", c.profile), errors, pending),
                  c.result);
        EXPECT_EQ(pending.count(1) != 0, c.pendingAfter);
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], c.error);
        }
        const auto stored = lorx_.control().HostProps("dvs-a");
        const auto prop = stored.find(kPendingUserActionsProperty);
        if (c.propertySet) {
            ASSERT_NE(prop, stored.end());
            EXPECT_EQ(prop->second.bytes, kPendingValue);
        } else {
            EXPECT_EQ(prop, stored.end()) << prop->second.bytes;
        }
    }
}

TEST_F(HighPerformanceProfileTest, PendingPropertyIsWrittenWithItsZeroAndFlag16) {
    Script(R"({"switches": {"sw-a": [[1, "", ""]]}})");
    std::vector<std::string> errors;
    std::set<int32_t> pending;
    EXPECT_EQ(ProcessHighPerformanceProfile(Switch("dvs-a", "sw-a", true), errors, pending), 1);
    const auto stored = lorx_.control().HostProps("dvs-a");
    ASSERT_EQ(stored.count(kPendingUserActionsProperty), 1u);
    EXPECT_EQ(stored.at(kPendingUserActionsProperty).bytes, kPendingValue);
    EXPECT_EQ(stored.at(kPendingUserActionsProperty).flags, 16u);
}

TEST_F(HighPerformanceProfileTest, FailedPropertyWriteIsAnErrorNotAWait) {
    test_support::SyslogCapture logs;
    Script(R"({"switches": {"sw-a": [[1, "", ""]]}})");
    ASSERT_TRUE(lorx_.control().FailWrite("DVSBRAK_HostPropSet", "dvs-a", kPendingUserActionsProperty, 5));
    std::vector<std::string> errors;
    std::set<int32_t> pending;
    EXPECT_EQ(ProcessHighPerformanceProfile(Switch("dvs-a", "sw-a", true), errors, pending), -1);
    EXPECT_TRUE(pending.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0],
        "Failed to set pending actions property [com.tarvex.zem.pendingUserActions] on dvs. Please resync.");
    EXPECT_TRUE(logs.Has({"VEK44305",
                          "Unable to set [com.tarvex.zem.pendingUserActions] host property on dvs "
                          "[dvs-a]"}))
        << logs.All();
}

TEST_F(HighPerformanceProfileTest, SwitchNameReachesTheScriptAsOneArgument) {
    const std::string name = "sw;touch " + dir_.Path("owned") + ";$(id)";
    std::vector<std::string> errors;
    std::set<int32_t> pending;
    EXPECT_EQ(ProcessHighPerformanceProfile(Switch("dvs-a", name, true), errors, pending), 0);
    EXPECT_EQ(ScriptCalls(), std::vector<std::string>{"-d " + name});
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("owned")));
}

// The background task: a persisted configuration whose dvs-a waits, a helper that first says
// the host is not in maintenance mode, then that it is.
class HighPerformanceProfileTaskTest : public HighPerformanceProfileTest {
  protected:
    void SetUp() override {
        HighPerformanceProfileTest::SetUp();
        sw::HostConfigMsg msg;
        *msg.add_host_switches() = Switch("dvs-a", "sw-a", true);
        *msg.add_host_switches() = Switch("dvs-b", "sw-b", false);
        ASSERT_EQ(Korvel::PersistHostConfigToFile(msg, HppSettings().hostConfigPath), 0);
        ASSERT_TRUE(lorx_.control().SetHostProp("dvs-a", kPendingUserActionsProperty, kPendingValue));
        ASSERT_EQ(StartHighPerformanceProfileTaskThread(), 0);
    }
    // Full pauses of the retry interval so far (each is a run of shutdown waits).
    size_t RetrySleeps() {
        return static_cast<size_t>(clock_.ShutdownWaitSeconds() / GetZemaOptions().hppRetryIntervalSec);
    }

    test_support::RecordingSender sender_;
};

TEST_F(HighPerformanceProfileTaskTest, WaitsForMaintenanceModeAppliesAndReports) {
    test_support::SyslogCapture logs;
    test_support::HelperLink helper(R"({"commands": {"fetchMMode": "false"}})");
    ASSERT_TRUE(helper.started());
    // In maintenance mode the script first still says "not yet", then applies.
    Script(R"({"switches": {"sw-a": [[1, "", ""], [0, "", ""]]}})");
    HighPerformanceProfileTask* task =
        StartHighPerformanceProfileTask(&sender_, "c-1", "mp", "host-1", "tn-1");
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(Eventually([&] { return RetrySleeps() >= 2; }));
    // A second start while it waits returns the running task and queues nothing.
    EXPECT_EQ(StartHighPerformanceProfileTask(&sender_, "c-2", "mp", "host-1", "tn-1"), task);
    EXPECT_EQ(logs.Count("A task already exists. Hence skipping."), 1u);
    EXPECT_TRUE(ScriptCalls().empty());

    helper.SetState(R"({"commands": {"fetchMMode": "true"}})");
    ASSERT_TRUE(Eventually([&] { return sender_.Replies().size() == 1; }));
    const auto reply = sender_.Replies()[0];
    EXPECT_EQ(reply.op, "SendTransportNodeEventMsg");
    EXPECT_EQ(reply.replyTo, "mp");
    sw::TransportNodeEventMsg event;
    ASSERT_TRUE(event.ParseFromString(reply.bytes));
    EXPECT_EQ(event.host_id(), "host-1");
    EXPECT_EQ(event.transport_node_id(), "tn-1");
    EXPECT_EQ(event.event_type(), 1);
    EXPECT_EQ(event.error_message(), "");
    EXPECT_EQ(event.result(), 0);
    EXPECT_EQ(ScriptCalls(), (std::vector<std::string>{"-d sw-a", "-d sw-a"}));
    EXPECT_FALSE(Pending("dvs-a").has_value());
    // The task lets go of the pointer as it ends, after its last line and reply.
    EXPECT_TRUE(Eventually([] { return RunningHighPerformanceProfileTask() == nullptr; }));
    EXPECT_EQ(logs.Count("The call to DP script no more returned pending maintenance mode."), 1u);
}

TEST_F(HighPerformanceProfileTaskTest, ScriptStillRefusingInMaintenanceModeIsRetriedAfterThePause) {
    test_support::HelperLink helper(R"({"commands": {"fetchMMode": "true"}})");
    ASSERT_TRUE(helper.started());
    Script(R"({"switches": {"sw-a": [[1, "", ""], [1, "", ""], [1, "", ""], [0, "", ""]]}})");
    ASSERT_NE(StartHighPerformanceProfileTask(&sender_, "c-1", "mp", "host-1", "tn-1"), nullptr);
    ASSERT_TRUE(Eventually([&] { return sender_.Replies().size() == 1; }));
    // Four script runs with a full pause before each of the three repeats: no busy loop.
    EXPECT_EQ(ScriptCalls().size(), 4u);
    EXPECT_EQ(RetrySleeps(), 3u);
}

TEST_F(HighPerformanceProfileTaskTest, ScriptFailuresAreJoinedIntoTheEvent) {
    // Both switches carry a profile and both fail.
    sw::HostConfigMsg msg;
    *msg.add_host_switches() = Switch("dvs-a", "sw-a", true);
    *msg.add_host_switches() = Switch("dvs-b", "sw-b", true);
    ASSERT_EQ(Korvel::PersistHostConfigToFile(msg, HppSettings().hostConfigPath), 0);
    test_support::HelperLink helper(R"({"commands": {"fetchMMode": "true"}})");
    ASSERT_TRUE(helper.started());
    Script(R"({"switches": {"sw-a": [[3, "", ""]], "sw-b": [[102, "", ""]]}})");
    ASSERT_NE(StartHighPerformanceProfileTask(&sender_, "c-1", "mp", "host-1", "tn-1"), nullptr);
    ASSERT_TRUE(Eventually([&] { return sender_.Replies().size() == 1; }));
    sw::TransportNodeEventMsg event;
    ASSERT_TRUE(event.ParseFromString(sender_.Replies()[0].bytes));
    EXPECT_EQ(event.result(), -1);
    EXPECT_EQ(event.error_message(),
              GetDPScriptErrorText(3, "", "sw-a") + "; " + GetDPScriptErrorText(102, "", "sw-b") + "; ");
}

// The task that waits for maintenance mode on the wall clock (a pause of a minute) ends within
// a couple of seconds of its thread's stop or of the agent's shutdown, without an event.
TEST_F(HighPerformanceProfileTaskTest, WaitingTaskEndsPromptlyAtStopOrShutdown) {
    for (const bool byShutdown : {false, true}) {
        SCOPED_TRACE(byShutdown ? "agent shutdown" : "thread stop");
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        HppSettings().clock = &DefaultUlvoClock();
        test_support::SyslogCapture logs;
        test_support::HelperLink helper(R"({"commands": {"fetchMMode": "false"}})");
        ASSERT_TRUE(helper.started());
        ASSERT_NE(StartHighPerformanceProfileTask(&sender_, "c-1", "mp", "host-1", "tn-1"), nullptr);
        ASSERT_TRUE(Eventually([&] { return logs.Count("The host is not in maintenance mode.") >= 1; }));
        const auto start = std::chrono::steady_clock::now();
        std::future<void> stopped;
        if (byShutdown) {
            Util::CloseShutdownPipe();
        } else {
            stopped = std::async(std::launch::async, [] { StopTaskThreads(); });
            ASSERT_TRUE(test_support::Ready(stopped, std::chrono::seconds(5)));
        }
        ASSERT_TRUE(Eventually([] { return RunningHighPerformanceProfileTask() == nullptr; },
                               std::chrono::seconds(5)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(logs.Count("HighPerformanceProfileTask stopped before the profiles were applied."), 1u);
        EXPECT_TRUE(sender_.Replies().empty());
        EXPECT_TRUE(ScriptCalls().empty());
        // A fresh thread for the next case.
        StopTaskThreads();
        DeleteTaskThreadObjects();
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        ASSERT_EQ(StartHighPerformanceProfileTaskThread(), 0);
    }
}

TEST_F(HighPerformanceProfileTaskTest, NothingLeftToWaitForEndsWithoutAnEvent) {
    test_support::SyslogCapture logs;
    test_support::HelperLink helper(R"({"commands": {"fetchMMode": "true"}})");
    ASSERT_TRUE(helper.started());
    ASSERT_TRUE(lorx_.control().SetHostProp("dvs-a", kPendingUserActionsProperty, "none"));
    ASSERT_NE(StartHighPerformanceProfileTask(&sender_, "c-1", "mp", "host-1", "tn-1"), nullptr);
    ASSERT_TRUE(Eventually([] { return RunningHighPerformanceProfileTask() == nullptr; }));
    ASSERT_TRUE(Eventually([&] {
        return logs.Count("isPendingMaintenanceModePropertyPresent : [0], hostConfigFound : [1]") == 1;
    }));
    EXPECT_TRUE(sender_.Replies().empty());
    EXPECT_TRUE(ScriptCalls().empty());
    EXPECT_EQ(helper.CountOf("fetchMMode()"), 0u);
}

TEST_F(HighPerformanceProfileTaskTest, MissingConfigurationEndsWithoutAnEvent) {
    test_support::SyslogCapture logs;
    std::filesystem::remove(HppSettings().hostConfigPath);
    ASSERT_NE(StartHighPerformanceProfileTask(&sender_, "c-1", "mp", "host-1", "tn-1"), nullptr);
    ASSERT_TRUE(Eventually([&] {
        return logs.Count("isPendingMaintenanceModePropertyPresent : [0], hostConfigFound : [0]") == 1;
    }));
    EXPECT_TRUE(logs.Has({"VEK42009", "HostConfig not retrieved from the disk."})) << logs.All();
    // The task lets go of the pointer as it ends, after its last line and reply.
    EXPECT_TRUE(Eventually([] { return RunningHighPerformanceProfileTask() == nullptr; }));
    EXPECT_TRUE(sender_.Replies().empty());
}

}  // namespace
}  // namespace zem::zema
