// The host-switch agent application: registration by persona and node type, the start-up loop
// with its doubling (capped) retry on the injected sleep, what Stop releases for each failing
// stage, a stop that ends a sleeping retry, and the registration acknowledged over the
// simulated management plane reaching the receive slot.
#include "app/zema/core/zema_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "app/zema/core/zema_util.h"
#include "framework/platform_info.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace zem::Korvel {
namespace {

using test_support::Eventually;
using test_support::SyslogCapture;
using test_support::TempDir;
using Outcome = ZemaApp::StartOutcome;

// Stores the node kind that the start reads, from a node-type file of the test's own.
void SetNodeType(const TempDir& dir, const std::string& name) {
    Util::PlatformSources sources;
    sources.nodeTypePath = dir.Write("node-type", "node-type: " + name + "\n");
    sources.hostOs = Util::HostOsInfo{true, "Linux", "6.1.0"};
    sources.distributionCommand = "/bin/true";
    Util::LoadPlatformInfo(sources);
}

class ZemaAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        AppSlots() = ZemaAppSlots();
        zema::TaskSlots() = zema::TaskThreadSlots();
        AppSlots().initVersionInfo = [] { return 0; };
        AppSlots().parseOptions = [] { return 0; };
        AppSlots().terminateLumoPy = [this] { ++lumoTerminated; };
        AppSlots().stopSwitchHandler = [this] { ++handlerStopped; };
        AppSlots().retrySleep = [this](std::chrono::seconds delay) {
            std::lock_guard<std::mutex> lock(mutex);
            delays.push_back(static_cast<int>(delay.count()));
            return abortOnSleep.load();
        };
        SetNodeType(dir, "zem-ulvo");
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : log.Messages()) std::fprintf(stderr, "log: %s\n", line.c_str());
        if (ZemaApp* app = ZemaApp::GetInstance()) app->Stop(0);
        zema::DeleteTaskThreadObjects();
        ZemaApp::DestroyInstance();
        AppSlots() = ZemaAppSlots();
        zema::TaskSlots() = zema::TaskThreadSlots();
        SNUtilControl::Reset();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }

    ZemaApp& Create() { return *ZemaApp::CreateInstance(&provider, nullptr); }
    bool OutcomeIs(ZemaApp& app, Outcome outcome) {
        return Eventually([&] { return app.GetStartOutcome() == outcome; });
    }
    std::vector<int> Delays() {
        std::lock_guard<std::mutex> lock(mutex);
        return delays;
    }

    SyslogCapture log;
    TempDir dir;
    AsioZemProvider provider{boost::property_tree::ptree(), "zema-app-test"};
    std::atomic<int> lumoTerminated{0};
    std::atomic<int> handlerStopped{0};
    std::atomic<bool> abortOnSleep{false};
    std::mutex mutex;
    std::vector<int> delays;
};

TEST_F(ZemaAppTest, SecondCreateReturnsTheFirstInstance) {
    ZemaApp& first = Create();
    EXPECT_EQ(&Create(), &first);
    EXPECT_EQ(ZemaApp::GetInstance(), &first);
    EXPECT_EQ(log.Count("App instance is already present"), 1u);
}

TEST_F(ZemaAppTest, PersonaAndNodeTypeDecideRegistrationAndStart) {
    struct Case {
        int persona;
        const char* nodeType;
        bool snSlotCalled;
        Outcome outcome;
        const char* line;
    };
    for (const Case& c : std::vector<Case>{
             {SNUtil::kPersonaRegularHost, "zem-ulvo", false, Outcome::kStarted,
              "Finished setting up zemaApp"},
             {SNUtil::kPersonaRegularHost, "zem-kvm", false, Outcome::kStarted,
              "Finished setting up zemaApp"},
             {SNUtil::kPersonaSmartNIC, "zem-ulvo", true, Outcome::kStarted, "Finished setting up zemaApp"},
             {SNUtil::kPersonaHostWithSmartNICs, "zem-ulvo", true, Outcome::kStarted,
              "Finished setting up zemaApp"},
             {SNUtil::kPersonaRegularHost, "zem-edge", false, Outcome::kStarted, "ZEMA node persona: 3"},
             // Nothing starts there: the bring-up's wait must still end.
             {SNUtil::kPersonaRegularHost, "zem-manager", false, Outcome::kFailed, "Unknown Platform"},
         }) {
        SCOPED_TRACE(std::to_string(c.persona) + " " + c.nodeType);
        log.Clear();
        SNUtilControl::SetNodePersona(c.persona);
        SetNodeType(dir, c.nodeType);
        int snCalls = 0;
        AppSlots().registerSmartNicClient = [&](ZemaApp&) { ++snCalls; };
        ZemaApp& app = Create();
        EXPECT_EQ(app.Start(), 0);
        EXPECT_EQ(app.appType, "SwitchingVertical");
        EXPECT_EQ(app.agentPort, 9002);
        EXPECT_EQ(app.persona, c.persona);
        EXPECT_TRUE(GetVekClient("SwitchingVertical"));
        EXPECT_EQ(snCalls, c.snSlotCalled ? 1 : 0);
        ASSERT_TRUE(OutcomeIs(app, c.outcome));
        EXPECT_EQ(log.Count(c.line), 1u);
        if (std::string(c.nodeType) == "zem-edge") {
            // Only the controller and host-sync threads run on an edge node.
            EXPECT_NE(zema::FindTaskThread(zema::kControllerTaskThread), nullptr);
            EXPECT_NE(zema::FindTaskThread(zema::kHostSyncTaskThread), nullptr);
            EXPECT_EQ(zema::FindTaskThread(zema::kTnJobTaskThread), nullptr);
        }
        app.Stop(0);
        zema::DeleteTaskThreadObjects();
        ZemaApp::DestroyInstance();
    }
}

TEST_F(ZemaAppTest, RefusedRegistrationFailsTheStart) {
    // The app type is taken: the registration is refused.
    ASSERT_TRUE(RegisterVekClient(provider, nullptr, "SwitchingVertical", "unused", 1, 9002, 1, 1, nullptr));
    ZemaApp& app = Create();
    EXPECT_THROW(app.Start(), std::runtime_error);
    EXPECT_EQ(log.Count("Error Registering SwitchingVertical to VEK"), 1u);
    EXPECT_EQ(app.GetStartOutcome(), Outcome::kFailed);
}

TEST_F(ZemaAppTest, FailedAttemptsRetryAfterDoublingDelaysUpToTheCap) {
    std::atomic<int> attempts{0};
    AppSlots().openSwitchLibrary = [&] { return ++attempts <= 6 ? -1 : 0; };
    ZemaApp& app = Create();
    ASSERT_EQ(app.Start(), 0);
    ASSERT_TRUE(OutcomeIs(app, Outcome::kStarted));
    EXPECT_EQ(Delays(), (std::vector<int>{30, 60, 120, 240, 480, 480}));
    EXPECT_EQ(attempts.load(), 7);
    EXPECT_EQ(log.Count("Zema App start failed, retrying in 30 seconds..."), 1u);
    EXPECT_EQ(log.Count("Zema App start failed, retrying in 60 seconds..."), 1u);
    // Every task thread runs after the successful attempt.
    EXPECT_NE(zema::FindTaskThread(zema::kTnJobTaskThread), nullptr);
}

TEST_F(ZemaAppTest, EachFailingStageStopsOnlyWhatItStarted) {
    struct Case {
        const char* name;
        std::function<void()> script;
        int stage;
        int handlerStops;
        bool taskThreadsStopped;
    };
    const std::vector<Case> cases = {
        {"version", [] { AppSlots().initVersionInfo = [] { return 1; }; }, kStageVersionInfo, 0, false},
        {"options", [] { AppSlots().parseOptions = [] { return -1; }; }, kStageOptions, 0, false},
        {"switch library", [] { AppSlots().openSwitchLibrary = [] { return -1; }; }, kStageSwitchLibrary, 0,
         false},
        {"smartnic", [] { AppSlots().initSmartNicManager = [](int32_t) { return -1; }; },
         kStageSmartNicBacking, 0, true},
        {"set-up", [] { AppSlots().setUp = [] { return -1; }; }, kStageSetUp, 0, false},
        // The handler never started: there is nothing of it to stop.
        {"handler", [] { AppSlots().startSwitchHandler = [] { return -1; }; }, kStageSwitchHandler, 0, false},
        {"task threads",
         [] {
             AppSlots().startSwitchHandler = [] { return 0; };
             zema::TaskSlots().startThread = [](zema::TaskThread& thread) {
                 if (thread.Name() == zema::kControllerTaskThread)
                     throw zema::Exception("pthread_create", 11);
                 thread.Start();
             };
         },
         kStageTaskThreads, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        abortOnSleep = true;
        c.script();
        ZemaApp& app = Create();
        ASSERT_EQ(app.Start(), 0);
        ASSERT_TRUE(OutcomeIs(app, Outcome::kAbandoned));
        EXPECT_EQ(Delays(), std::vector<int>{30});
        EXPECT_EQ(handlerStopped.load(), c.handlerStops);
        EXPECT_EQ(log.Count("[StopTaskThreads] terminating tnJobTaskThread"), c.taskThreadsStopped ? 1u : 0u);
        EXPECT_EQ(lumoTerminated.load(), 1);
        EXPECT_EQ(log.Count("failed: stage " + std::to_string(c.stage)), 1u);
        TearDown();
        log.Clear();
        handlerStopped = 0;
        lumoTerminated = 0;
        delays.clear();
    }
}

TEST_F(ZemaAppTest, StopEndsASleepingRetryAndWakesTheWatcher) {
    AppSlots().retrySleep = nullptr;  // the app's own wait
    AppSlots().openSwitchLibrary = [] { return -1; };
    std::atomic<int> changes{0};
    ZemaApp& app = Create();
    app.SetStartOutcomeWatcher([&] { ++changes; });
    ASSERT_EQ(app.Start(), 0);
    ASSERT_TRUE(Eventually([&] { return log.Count("retrying in 30 seconds") == 1; }));
    const auto start = std::chrono::steady_clock::now();
    app.Stop(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(app.GetStartOutcome(), Outcome::kAbandoned);
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ(log.Count("Agent is shutting down, abort zemaApp start"), 1u);
}

TEST_F(ZemaAppTest, MainThreadHasItsFourteenStepsInOrder) {
    const std::vector<MainStep>& steps = MainSteps();
    ASSERT_EQ(steps.size(), 14u);
    std::vector<int32_t> stages;
    for (const MainStep& s : steps)
        if (s.failStage != kStageStarted) stages.push_back(s.failStage);
    EXPECT_EQ(stages, (std::vector<int32_t>{1, 2, 6, -1, 3, 4, 5}));
}

TEST_F(ZemaAppTest, RegisterHostCfgMsgCallBackKeepsTheFirst) {
    ZemaApp& app = Create();
    int which = 0;
    EXPECT_TRUE(
        app.RegisterHostCfgMsgCallBack(1, [&](const tarvex::zem::switching::HostConfigMsg&) { which = 1; }));
    EXPECT_FALSE(
        app.RegisterHostCfgMsgCallBack(1, [&](const tarvex::zem::switching::HostConfigMsg&) { which = 2; }));
    app.hostCfgMsgCallbackMap.at(1)(tarvex::zem::switching::HostConfigMsg());
    EXPECT_EQ(which, 1);
    EXPECT_EQ(log.Count("Module_id 1 has registered HostCfgMsg callback"), 1u);
}

// Over loopback: the started agent opens its client, and the management plane's registration
// acknowledgement arrives in the receive slot.
TEST_F(ZemaAppTest, RegistrationAcknowledgementReachesTheReceiveSlot) {
    RegisterSwitchingFeatures();
    test_support::SimulatedManagementPlane world;
    ASSERT_NO_FATAL_FAILURE(world.Start("5c1e0f3a-8b2d-4e6f-9a7b-0c1d2e3f4a5b",
                                        "6d2f1a4b-9c3e-4f70-8b8c-1d2e3f4a5b6c", "zema-app-test"));
    std::mutex m;
    std::vector<int> types;
    AppSlots().processReceiveMessages = [&](ZemaApp&, pmqClientMessage* msg) {
        std::lock_guard<std::mutex> lock(m);
        types.push_back(msg->messageType);
    };
    ZemaApp& app = Create();
    ASSERT_EQ(app.Start(), 0);
    ASSERT_TRUE(OutcomeIs(app, Outcome::kStarted));
    world.proxy->Start();
    EXPECT_TRUE(Eventually([&] {
        world.forwardingClock().AdvanceToNext();
        std::lock_guard<std::mutex> lock(m);
        return std::find(types.begin(), types.end(), PMQ_CLIENT_REGISTRATION_ACK) != types.end();
    })) << "no registration acknowledgement";
    app.Stop(0);
    UnRegisterVekClient("SwitchingVertical");
    ClearVekPrivateMakers("SwitchingVertical");
    world.Stop();
}

}  // namespace
}  // namespace zem::Korvel
