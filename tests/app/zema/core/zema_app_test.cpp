// The host-switch agent application: registration by persona and node type, the start-up loop
// with its doubling (capped) retry on the injected sleep, what Stop releases for each failing
// stage, a stop that ends a sleeping retry, and the registration acknowledged over the
// simulated management plane reaching the receive slot.
#include "app/zema/core/zema_app.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/zema/common/options.h"
#include "app/zema/common/thread_log_context.h"
#include "app/zema/common/util.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/tarndb/local_db_wiring.h"
#include "app/zema/tarndb/tarndb_handler.h"
#include "app/zema/ulvo/host_daemon_link.h"
#include "framework/platform_info.h"
#include "framework/util/uuid_msg.h"
#include "hostsim/mp/host_request.h"
#include "hostsim/mp/unified_message.h"
#include "hostsim/snproxy/snproxy_sim.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/switching_unified.pb.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/log_line_gate.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/sn_side_world.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/thread_state.h"
#include "tests/fixtures/zema_loopback.h"
#include "tests/fixtures/zemda_support.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/private/vek_private_app_parts.h"
#include "vekclient/snproxy/snproxy_client_common.h"

namespace zem::Korvel {
namespace {

using test_support::Eventually;
using test_support::SyslogCapture;
using test_support::TempDir;
using Outcome = ZemaApp::StartOutcome;

// Stores the node kind that the start reads, from a node-type file of the test's own.
void SetNodeType(const TempDir& dir, const std::string& name) {
    // The loaded platform info outlives this call: a later start of the agent reads it, so the
    // node type has to be set before the start it is meant for. The host OS is given as a ready
    // record instead of being read from the machine, and the distribution command is one that
    // succeeds and prints nothing.
    Util::PlatformSources sources;
    sources.nodeTypePath = dir.Write("node-type", "node-type: " + name + "\n");
    sources.hostOs = Util::HostOsInfo{true, "Linux", "6.1.0"};
    sources.distributionCommand = "/bin/true";
    Util::LoadPlatformInfo(sources);
}

// A received message carries its header as the document's bytes.
void Received(test_support::Outgoing& msg) {
    // The test's message builder leaves a pointer to the bson object in the header slot, while the
    // receive callbacks get a pointer to its bytes. The conversion works once per message: a
    // second call would read the document's bytes as if they were a bson object.
    msg.get()->amqpHeader = static_cast<bsonlegacy::bson*>(msg.get()->amqpHeader)->data;
}

// Fixture for one agent at a time. The slots, the persona, the client registry and the application
// instance belong to the whole process, so SetUp puts them all into a known state and TearDown
// puts them back. The slot replacements count calls and record delays in members that the test
// reads afterwards.
class ZemaAppTest : public ::testing::Test {
  protected:
    // Also called directly by the failing-stage test, once for each row, so it has to work when
    // run twice without a TearDown between. It does not reset the counters, abortOnSleep or the
    // recorded delays; a test that repeats it clears those itself.
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        // Both slot tables go back to their defaults before the replacements below are put in, so
        // that a replacement left by an earlier test, with its captured references, is not carried
        // over.
        AppSlots() = ZemaAppSlots();
        zema::TaskSlots() = zema::TaskThreadSlots();
        AppSlots().initVersionInfo = [] { return 0; };
        AppSlots().parseOptions = [] { return 0; };
        AppSlots().terminateLumoPy = [this] { ++lumoTerminated; };
        // The test process keeps its own signal dispositions.
        AppSlots().setupSignals = [] {};
        AppSlots().stopSwitchHandler = [this] { ++handlerStopped; };
        // Stands in for the pause between two start attempts: it notes the length and returns at
        // once, so the test spends no real time waiting. A result of true makes the start give up
        // (outcome kAbandoned), false lets it try again. It is called while the test's thread goes
        // on, which is why the list is locked.
        AppSlots().retrySleep = [this](std::chrono::seconds delay) {
            std::lock_guard<std::mutex> lock(mutex);
            delays.push_back(static_cast<int>(delay.count()));
            return abortOnSleep.load();
        };
        // The default node type of the tests; one that needs another calls SetNodeType again
        // before it creates the application.
        SetNodeType(dir, "zem-ulvo");
    }
    // The order matters: the application is stopped first, then the task threads are deleted, then
    // the instance, and the slots are reset last. The replacements in the slots capture this
    // fixture, so they have to stay valid as long as something of the agent can still call them.
    void TearDown() override {
        // The captured log lines are printed for a failed test only, since they usually show which
        // stage the start reached.
        if (HasFailure())
            for (const std::string& line : log.Messages()) std::fprintf(stderr, "log: %s\n", line.c_str());
        // There is no instance when the test destroyed it itself, or when it never created one;
        // the remaining steps then still run.
        if (ZemaApp* app = ZemaApp::GetInstance()) app->Stop(0);
        zema::DeleteTaskThreadObjects();
        ZemaApp::DestroyInstance();
        AppSlots() = ZemaAppSlots();
        zema::TaskSlots() = zema::TaskThreadSlots();
        SNUtilControl::Reset();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }

    // Returns the existing instance when there is one, so a test that wants a new application has
    // to destroy the old one first. The null second argument means that there is no database
    // client; the edge test creates its instance with a real one.
    ZemaApp& Create() { return *ZemaApp::CreateInstance(&provider, nullptr); }
    // Start returns before the start-up work has come to an end, so its result of 0 says nothing
    // about the outcome. Tests poll here before they read logs, counters or threads that the
    // start-up produces.
    bool OutcomeIs(ZemaApp& app, Outcome outcome) {
        return Eventually([&] { return app.GetStartOutcome() == outcome; });
    }
    // Returns a copy made under the lock, so that the caller can compare it while a start may
    // still be adding delays.
    std::vector<int> Delays() {
        std::lock_guard<std::mutex> lock(mutex);
        return delays;
    }

    // Declared first and so destroyed last: the other members can still log while they are being
    // destroyed.
    SyslogCapture log;
    TempDir dir;
    AsioZemProvider provider{boost::property_tree::ptree(), "zema-app-test"};
    std::atomic<int> lumoTerminated{0};
    std::atomic<int> handlerStopped{0};
    // While false, failing attempts go on being retried. Set to true, the first pause ends the
    // start, which leaves exactly one recorded delay.
    std::atomic<bool> abortOnSleep{false};
    std::mutex mutex;
    std::vector<int> delays;
    test_support::TaskJournal journal;
};

// A second creation does not replace the instance or fail: it logs a line and hands back the first
// object, so both references have the same address.
TEST_F(ZemaAppTest, SecondCreateReturnsTheFirstInstance) {
    ZemaApp& first = Create();
    EXPECT_EQ(&Create(), &first);
    EXPECT_EQ(ZemaApp::GetInstance(), &first);
    EXPECT_EQ(log.Count("App instance is already present"), 1u);
}

// Each row runs a whole life of the agent, from creation to destruction, under one persona and
// node type. The registration depends on the persona, the start-up on the node type: the
// zem-manager row still registers its client, and only its start fails.
TEST_F(ZemaAppTest, PersonaAndNodeTypeDecideRegistrationAndStart) {
    struct Case {
        int persona;
        const char* nodeType;
        bool relayRegistered;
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
        // The log is emptied for each row, because the counts below are exact and would otherwise
        // add up over the rows.
        log.Clear();
        // The persona is set and the registry rebuilt for it before the application is created, as
        // the start reads both. Changing the persona alone would leave the registry of the
        // previous row in place.
        SNUtilControl::SetNodePersona(c.persona);
        ResetVekClientRegistryForTest(c.persona);
        SetNodeType(dir, c.nodeType);
        ZemaApp& app = Create();
        // Start gives 0 on the failing row too: an unknown platform is found after the
        // registration, and is reported through the outcome instead of the return value.
        EXPECT_EQ(app.Start(), 0);
        EXPECT_EQ(app.appType, "SwitchingVertical");
        EXPECT_EQ(app.agentPort, 9002);
        EXPECT_EQ(app.persona, c.persona);
        EXPECT_TRUE(GetVekClient("SwitchingVertical"));
        // Personas 1 and 2 register their relay client (none is built without a SmartNIC proxy
        // client).
        EXPECT_EQ(log.Count("No SmartNIC proxy client: relay client not built"), c.relayRegistered ? 1u : 0u);
        // The outcome is awaited before the log and the threads are looked at. Were this left out,
        // the checks below would race with the start-up that is still running.
        ASSERT_TRUE(OutcomeIs(app, c.outcome));
        EXPECT_EQ(log.Count(c.line), 1u);
        if (std::string(c.nodeType) == "zem-edge") {
            // Only the controller and host-sync threads run on an edge node.
            EXPECT_NE(zema::FindTaskThread(zema::kControllerTaskThread), nullptr);
            EXPECT_NE(zema::FindTaskThread(zema::kHostSyncTaskThread), nullptr);
            EXPECT_EQ(zema::FindTaskThread(zema::kTnJobTaskThread), nullptr);
        }
        // A full teardown inside the loop: otherwise the next Create would return this row's
        // application, already started and with this row's persona.
        app.Stop(0);
        zema::DeleteTaskThreadObjects();
        ZemaApp::DestroyInstance();
    }
}

// A refused registration is found inside Start itself, so here the call throws, in contrast to a
// later failure, which leaves Start returning 0. The outcome is set to kFailed as well, so a
// thread that waits for the start does not wait for ever.
TEST_F(ZemaAppTest, RefusedRegistrationFailsTheStart) {
    // The app type is taken: the registration is refused.
    ASSERT_TRUE(RegisterVekClient(provider, nullptr, "SwitchingVertical", "unused", 1, 9002, 1, 1, nullptr));
    // The type name was registered just above, so the agent's own registration under the same name
    // is the second one and is turned down.
    ZemaApp& app = Create();
    EXPECT_THROW(app.Start(), std::runtime_error);
    EXPECT_EQ(log.Count("Error Registering SwitchingVertical to VEK"), 1u);
    EXPECT_EQ(app.GetStartOutcome(), Outcome::kFailed);
}

// A start left without its client fails: on a host with SmartNICs (whose relay client is not
// built without a SmartNIC proxy client) the registered client is gone (unregistered while the
// relay client was being built) before the start takes it.
TEST_F(ZemaAppTest, AStartLeftWithoutItsClientFails) {
    // SetUp chose the regular persona, which builds no relay client. This test needs the relay
    // step, since its log line is the point at which the start can be held, so the persona and the
    // registry are changed before the application is created.
    SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
    ResetVekClientRegistryForTest(SNUtil::kPersonaHostWithSmartNICs);
    ZemaApp& app = Create();
    // Declared outside the block on purpose. If an assertion inside fails, the gate is destroyed
    // first and lets the start go on; the future's destructor, which waits for an std::async
    // thread, comes after that. The other way round the test would hang.
    std::future<std::string> started;
    {
        // The gate holds the thread that logs this line, which lies after the registration and
        // before the start fetches its client. That makes the window for the unregistering below a
        // fixed one instead of a matter of timing.
        test_support::LogLineGate building("No SmartNIC proxy client: relay client not built");
        // Start runs on a thread of its own because the gate blocks it; on the test's thread
        // nobody would be left to open the gate. The exception is turned into its text, so that
        // the result can be compared below.
        started = std::async(std::launch::async, [&app]() -> std::string {
            try {
                app.Start();
                return "started";
            } catch (const std::runtime_error& e) {
                return e.what();
            }
        });
        ASSERT_TRUE(Eventually([&] { return building.Held() == 1; })) << "the relay client was not built";
        // Done while the start is held. The gate opens at the end of this block, and the start
        // then looks for a client that is no longer registered.
        UnRegisterVekClient("SwitchingVertical");
    }
    ASSERT_TRUE(test_support::Ready(started));
    EXPECT_EQ(started.get(), "Invalid VEK Client Stub");
    EXPECT_EQ(log.Count("[Start] Invalid VEK Client Stub"), 1u);
    EXPECT_EQ(app.GetStartOutcome(), Outcome::kFailed);
}

// Six attempts fail and the seventh succeeds, which makes six pauses: 30, 60, 120, 240 and 480
// seconds, and then 480 again, because doubling to 960 would pass the cap. The recorded delays are
// compared as a whole, so an additional or missing pause is noticed too.
TEST_F(ZemaAppTest, FailedAttemptsRetryAfterDoublingDelaysUpToTheCap) {
    std::atomic<int> attempts{0};
    // The counter goes up on each attempt, and results for the values 1 to 6 are failures. It is
    // atomic because the start-up calls this while the test's thread waits.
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

// Each row makes one stage fail, lets the start give up at its first pause, and checks what was
// undone. A stop of something that had not been started is as much an error as a missing one, so
// the expected counts are exact.
TEST_F(ZemaAppTest, EachFailingStageStopsOnlyWhatItStarted) {
    // One failing stage: script puts the failing replacement into the slots, stage is the number
    // expected in the log, and the last two fields say whether the switch handler and the task
    // threads are expected to be stopped.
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
        {"set-up",
         [] { AppSlots().startHelperLink = [](const std::string&, const std::string&) { return -1; }; },
         kStageSetUp, 0, false},
        // The handler never started: there is nothing of it to stop.
        {"handler", [] { AppSlots().startSwitchHandler = [] { return -1; }; }, kStageSwitchHandler, 0, false},
        {"task threads",
         [] {
             // The handler has to start in this row, because the task threads come after it; that
             // is why this is the one row that expects a handler stop.
             AppSlots().startSwitchHandler = [] { return 0; };
             // Only the controller thread fails to start. Threads that were started before it are
             // really running, so the clean-up has something to stop.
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
        // The loop runs the fixture's SetUp and TearDown for each row, in addition to the
        // framework's own calls around the test. The last TearDown of the framework then finds no
        // instance, which it allows for.
        SetUp();
        // Ends the start at its first pause. A replacement that always fails would otherwise be
        // retried without end, and the outcome would never be reached.
        abortOnSleep = true;
        // Runs after SetUp, which resets the slots and would wipe out the failing replacement, and
        // before the start, which calls it.
        c.script();
        ZemaApp& app = Create();
        ASSERT_EQ(app.Start(), 0);
        ASSERT_TRUE(OutcomeIs(app, Outcome::kAbandoned));
        EXPECT_EQ(Delays(), std::vector<int>{30});
        EXPECT_EQ(handlerStopped.load(), c.handlerStops);
        EXPECT_EQ(log.Count("[StopTaskThreads] terminating tnJobTaskThread"), c.taskThreadsStopped ? 1u : 0u);
        EXPECT_EQ(lumoTerminated.load(), 1);
        EXPECT_EQ(log.Count("failed: stage " + std::to_string(c.stage)), 1u);
        // The counters are cleared after the TearDown and not before, because the stop inside it
        // can log and count as well, and that would show up in the next row.
        TearDown();
        log.Clear();
        handlerStopped = 0;
        lumoTerminated = 0;
        delays.clear();
    }
}

// The real stop slot of the host-daemon link after the task threads failed: the process-wide
// TrevdHandler thread is asked to stop and joined (no shutdown is under way), and the next
// attempt starts the same object again and completes.
TEST_F(ZemaAppTest, ATaskThreadFailureStopsTheRealSwitchHandlerAndTheNextAttemptStartsIt) {
    // Puts the real host-daemon link into the slots, so the handler thread is started and stopped
    // for real here instead of being counted by the fixture's replacement.
    zema::FillHostDaemonLinkSlots(AppSlots());
    // Set again after the filling, so that the counting replacement is the one in force whatever
    // the filling put into that slot.
    AppSlots().terminateLumoPy = [this] { ++lumoTerminated; };
    std::atomic<int> controllerStarts{0};
    zema::TaskSlots().startThread = [&](zema::TaskThread& thread) {
        // The counter moves for the controller thread alone, because the name is compared first.
        // Its first start throws, which fails the first attempt at the task threads; the second
        // start goes through, so the total ends at 2.
        if (thread.Name() == zema::kControllerTaskThread && ++controllerStarts == 1)
            throw zema::Exception("pthread_create", 11);
        thread.Start();
    };
    ZemaApp& app = Create();
    ASSERT_EQ(app.Start(), 0);
    // Reached only if the second attempt can start the handler again after its thread was stopped
    // and joined. Had the stop left the thread running or the object unusable, the start would
    // fail or never complete.
    ASSERT_TRUE(OutcomeIs(app, Outcome::kStarted));
    EXPECT_EQ(Delays(), std::vector<int>{30});
    EXPECT_EQ(log.Count("failed: stage " + std::to_string(kStageTaskThreads)), 1u);
    EXPECT_EQ(log.Count("stop of the TrevdHandler thread requested"), 1u);
    EXPECT_EQ(log.Count("TrevdHandler ended"), 1u);
    // The second attempt's thread runs (it may not have logged yet when the start completes).
    EXPECT_TRUE(Eventually([&] { return log.Count("TrevdHandler started...") == 2u; }));
    EXPECT_EQ(log.Count("thread has been started"), 0u);
    EXPECT_EQ(controllerStarts.load(), 2);
}

// Step 13 by what the host-config file holds: nothing, a configuration, a truncated file.
TEST_F(ZemaAppTest, StartRestoresTheLastHostConfiguration) {
    tarvex::zem::switching::HostConfigMsg config;
    config.set_host_id("host-1");
    config.set_body(std::string(100, 'x'));
    // The body alone takes 100 bytes, so the first 40 bytes of this text end inside it. The length
    // stored in front of the body then promises more than is there, and the truncated row cannot
    // be parsed.
    const std::string whole = config.SerializeAsString();
    struct Case {
        const char* name;
        std::string content;  // "-": no file
        const char* line;
        int profiles;
    };
    for (const Case& c : std::vector<Case>{
             {"none", "-", "No HostConfigMsg found on disk during startup", 0},
             {"stored", whole, "HostConfigMsg found on disk during startup: [body: ", 1},
             {"truncated", whole.substr(0, 40),
              "HostConfigMsg could not be read from disk during startup: [Failed to parse config file.]", 0},
         }) {
        SCOPED_TRACE(c.name);
        log.Clear();
        // Counted anew for each row. The replacement below holds a reference to this variable, and
        // the stop at the end of the row comes before it goes out of scope.
        int profiles = 0;
        AppSlots().processVtepHaProfile = [&](const tarvex::zem::switching::HostConfigMsg& m) {
            EXPECT_EQ(m.host_id(), "host-1");
            ++profiles;
        };
        ZemaApp& app = Create();
        // The path is set between creation and start, because the start reads the file. For the
        // row without a file it names one that was never written to the temporary directory.
        app.hostConfigPath =
            c.content == "-" ? dir.Path("absent.bin") : dir.Write("host_config.bin", c.content);
        ASSERT_EQ(app.Start(), 0);
        ASSERT_TRUE(OutcomeIs(app, Outcome::kStarted));
        EXPECT_EQ(log.Count(c.line), 1u);
        EXPECT_EQ(profiles, c.profiles);
        app.Stop(0);
        zema::DeleteTaskThreadObjects();
        ZemaApp::DestroyInstance();
    }
}

// The start is left sleeping in its own 30-second pause, and Stop has to cut that short. The limit
// of five seconds tells an interrupted sleep from one that ran out. The watcher is expected to be
// called once, for the change to kAbandoned.
TEST_F(ZemaAppTest, StopEndsASleepingRetryAndWakesTheWatcher) {
    AppSlots().retrySleep = nullptr;  // the app's own wait
    AppSlots().openSwitchLibrary = [] { return -1; };
    std::atomic<int> changes{0};
    ZemaApp& app = Create();
    app.SetStartOutcomeWatcher([&] { ++changes; });
    ASSERT_EQ(app.Start(), 0);
    // The line is logged on the way into the pause, so the stop below meets a start that has
    // failed once and not one still at its first attempt.
    ASSERT_TRUE(Eventually([&] { return log.Count("retrying in 30 seconds") == 1; }));
    const auto start = std::chrono::steady_clock::now();
    app.Stop(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(app.GetStartOutcome(), Outcome::kAbandoned);
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ(log.Count("Agent is shutting down, abort zemaApp start"), 1u);
}

// Seven of the fourteen steps have a fail stage of their own; the other seven carry kStageStarted
// and are left out of the comparison. The stage numbers do not rise with the position, so moving a
// step or giving it another stage changes this list.
TEST_F(ZemaAppTest, MainThreadHasItsFourteenStepsInOrder) {
    const std::vector<MainStep>& steps = MainSteps();
    ASSERT_EQ(steps.size(), 14u);
    std::vector<int32_t> stages;
    for (const MainStep& s : steps)
        if (s.failStage != kStageStarted) stages.push_back(s.failStage);
    EXPECT_EQ(stages, (std::vector<int32_t>{1, 2, 6, -1, 3, 4, 5}));
}

// Registration is by module id, and the first callback for an id wins: the second call returns
// false and changes nothing. The stored callback is called directly from the map, which shows that
// it is still the first one.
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

// The receive callback on messages as the messaging client hands them over: which thread
// each switching type's task lands on, which errors are logged, and the connection-level types.
TEST_F(ZemaAppTest, ReceivedTypesLandOnTheirThreadsOrAreRefused) {
    const std::string kValid("\x12\x01x", 3);  // field 2, one byte
    // The length byte says 5 but only two bytes follow, so the parser runs out of input. The
    // literal is written in two pieces because a hex escape takes in all hex digits after it, and
    // the letters a and b would become part of the escape. The explicit size keeps the text at
    // four bytes.
    const std::string kBroken(
        "\x0a\x05"
        "ab",
        4);  // a field longer than the bytes
    std::mutex m;
    std::map<std::string, std::string> ranOn;  // task name -> thread
    // Makes a task which, when run, notes the name of the thread it is on. The name comes from the
    // thread's log context, and the map is locked because the tasks of different types run on
    // different threads.
    auto recorder = [&](const std::string& name) -> zema::Runnable* {
        return new test_support::RecordingTask(journal, name, [&, name] {
            std::lock_guard<std::mutex> lock(m);
            ranOn[name] = zema::GetThreadLogContext()->name;
        });
    };
    // One generic factory for all the slots. The trailing parameter pack takes the additional
    // argument that the host-configuration slot passes and is empty for the others. It keeps the
    // name as a pointer, which is fine for the string literals used below.
    auto factory = [&](const char* name) {
        return [&recorder, name](ZemaApp&, const std::string&, const std::string&, const auto&,
                                 const auto&...) { return recorder(name); };
    };
    AppSlots().makeHostConfigTask = factory("HostConfigMsg");
    AppSlots().makeMmodeConfigTask = factory("MaintenanceModeConfigMsg");
    AppSlots().makeRestoreTask = factory("ChecksumMsg");
    AppSlots().makeTnJobTask = factory("TransportNodeJobMsg");
    AppSlots().makeHostProfileTask = factory("HostProfileMsg");
    AppSlots().makeVtepRecoveryTask = factory("VTEPRecoveryRequestMsg");
    AppSlots().makeVtepAdminStateTask = factory("VTEPAdminStateMgmtRequestMsg");
    AppSlots().makeLogicalSwitchFullSyncTask = factory("LogicalSwitchBulkMsg");
    AppSlots().sendSleep = [](std::chrono::seconds) {};
    ZemaApp& app = Create();
    // The application is never started in this test, so the persona that a start would have set is
    // written directly.
    app.persona = SNUtil::kPersonaSmartNIC;  // no acknowledgement goes out
    // Only the task threads are started; the callback needs nothing else to hand its tasks over,
    // so there is no client and no management plane here.
    ASSERT_EQ(zema::StartTaskThreads(), 0);

    // One received message and what becomes of it. A row without a thread expects a refusal, which
    // is recognised by its log line alone.
    struct Case {
        const char* type;  // after "com.tarvex.zem.switching."; null: no type header
        std::string payload;
        const char* thread;  // where its task ran; null: no task
        const char* line;    // logged once; null: nothing to check
    };
    const std::vector<Case> cases = {
        {"HostConfigMsg", kValid, zema::kHostSyncTaskThread, "HostConfigMsg ["},
        {"MaintenanceModeConfigMsg", kValid, zema::kHostSyncTaskThread, "MaintenanceModeConfigMsg ["},
        {"ChecksumMsg", kValid, zema::kPostHostSyncTaskThread, "Restore msg ["},
        {"TransportNodeJobMsg", kValid, zema::kTnJobTaskThread, "TransportNodeJobMsg ["},
        {"HostProfileMsg", kValid, zema::kHostSyncTaskThread, "HostProfileMsg ["},
        {"VTEPRecoveryRequestMsg", kValid, zema::kHostSyncTaskThread, "VtepRecoveryRequestMsg ["},
        {"VTEPAdminStateMgmtRequestMsg", kValid, zema::kHostSyncTaskThread, "VtepAdminStateRequestMsg ["},
        {"LogicalSwitchBulkMsg", kValid, zema::kHostSyncTaskThread, nullptr},
        {"HostConfigMsg", kBroken, nullptr, "Failed to parse HostConfigMsg message"},
        {"ChecksumMsg", kBroken, nullptr, "Failed to parse CheckSum message"},
        {"TransportNodeJobMsg", kBroken, nullptr, "Failed to parse TN Job message"},
        {"TransportNodeHostSwitchesMigrationMsg", kValid, nullptr, "Migrate to DAXO feature is not enabled"},
        {"NoSuchMsg", kValid, nullptr,
         "Unsupported message type [com.tarvex.zem.switching.NoSuchMsg] from VEK"},
        {nullptr, kValid, nullptr, "Unsupported message type [] from VEK"},
        {"HostConfigMsg", std::string(), nullptr, "NULL/empty payload of length [0]"},
    };
    for (const Case& c : cases) {
        const std::string type = c.type != nullptr ? std::string("com.tarvex.zem.switching.") + c.type : "";
        SCOPED_TRACE(type + " / " + std::to_string(c.payload.size()));
        log.Clear();
        {
            std::lock_guard<std::mutex> lock(m);
            ranOn.clear();
        }
        test_support::Outgoing in(PMQ_MP_RPC_REQUEST, type, c.payload, "corr-1");
        Received(in);
        // Done after Received, which follows the header pointer and could not work on a null one.
        // Without a header the type is taken as the empty text, which is what the expected line
        // shows between its brackets.
        if (c.type == nullptr) in.get()->amqpHeader = nullptr;
        app.ZemaAppRxCallback(in.get());
        // A task runs on another thread some time after the callback returned, so its rows are
        // polled. The refusals are logged by the callback itself and can be counted straight away.
        if (c.thread != nullptr) {
            ASSERT_TRUE(Eventually([&] {
                std::lock_guard<std::mutex> lock(m);
                return ranOn.count(c.type) == 1;
            }));
            std::lock_guard<std::mutex> lock(m);
            EXPECT_EQ(ranOn[c.type], c.thread);
        }
        if (c.line != nullptr) {
            EXPECT_EQ(log.Count(c.line), 1u);
        }
    }
    EXPECT_EQ(log.Count("sending HostConfig ack message"), 0u);
}

// The SmartNIC-host callback: which types it hands on, and what a SmartNIC's answer becomes.
TEST_F(ZemaAppTest, SmartNicAnswersReachThePendingRequestsOrAreDropped) {
    namespace sw = tarvex::zem::switching;
    std::mutex m;
    std::map<std::string, std::string> results;  // id -> result kind
    // The receiver owns the result it is given, so it is put into a unique_ptr first and freed on
    // return. The kind is found by casting to each of the three result classes; a result of some
    // other class would leave no entry and fail the size check below.
    AppSlots().setResultToPendingRpc = [&](const std::string& id, MpRpcObj* result) {
        std::unique_ptr<MpRpcObj> owned(result);
        std::lock_guard<std::mutex> lock(m);
        if (dynamic_cast<HostConfigMsgRpcObj*>(result) != nullptr) results[id] = "HostConfig";
        if (dynamic_cast<VtepRecoveryResultRpcObj*>(result) != nullptr) results[id] = "VtepRecovery";
        if (dynamic_cast<VtepAdminStateMgmtResultMsgRpcObj*>(result) != nullptr) results[id] = "AdminState";
    };
    ZemaApp& app = Create();
    sw::HostConfigMsg config;
    config.set_msg_id("relay-hc");
    sw::VTEPRecoveryResultMsg recovery;
    recovery.set_msg_id("relay-rec");
    sw::VTEPAdminStateMgmtResultMsg admin;
    admin.set_msg_id("relay-admin");
    const std::string kBroken(
        "\x0a\x05"
        "ab",
        4);
    // One message from a SmartNIC. The expected result is written as id and kind, such as
    // relay-hc=HostConfig.
    struct Case {
        int32_t type;
        const char* name;  // after "com.tarvex.zem.switching."
        std::string payload;
        const char* result;  // "<id>=<kind>" handed to the manager; null: nothing
        const char* line;    // logged once; null: nothing to check
    };
    // The id handed to the manager is the msg_id inside the message, not its correlation id: all
    // rows are sent with sn-corr, yet the results are named relay-hc, relay-rec and relay-admin.
    // An answer is accepted as a request or as a response, which is why both message types occur
    // among the good rows.
    const std::vector<Case> cases = {
        {PMQ_CLIENT_RPC_RESPONSE, "HostConfigMsg", config.SerializeAsString(), "relay-hc=HostConfig",
         "HostConfigMsg from SmartNIC["},
        {PMQ_CLIENT_RPC_RESPONSE, "VTEPRecoveryResultMsg", recovery.SerializeAsString(),
         "relay-rec=VtepRecovery", "VTEPRecoveryResultMsg from SmartNIC["},
        {PMQ_CLIENT_RPC_REQUEST, "VTEPAdminStateMgmtResultMsg", admin.SerializeAsString(),
         "relay-admin=AdminState", "VtepAdminStateMgmtResultMsg from SmartNIC["},
        {PMQ_CLIENT_RPC_RESPONSE, "HostConfigMsg", kBroken, nullptr, "Failed to parse HostConfigMsg message"},
        {PMQ_CLIENT_RPC_RESPONSE, "VTEPRecoveryResultMsg", kBroken, nullptr,
         "Failed to parse VTEPRecoveryResultMsg message"},
        // A broken or empty event is not passed on to the manager.
        {PMQ_CLIENT_RPC_REQUEST, "TransportNodeEventMsg", kBroken, nullptr,
         "Failed to parse TransportNodeEventMsg message"},
        {PMQ_CLIENT_RPC_REQUEST, "TransportNodeEventMsg", std::string(), nullptr,
         "NULL/empty payload of length [0]"},
        {PMQ_CLIENT_RPC_RESPONSE, "VifMsg", config.SerializeAsString(), nullptr,
         "Unsupported message type [com.tarvex.zem.switching.VifMsg] from SmartNIC"},
        // Only the SmartNICs' requests and answers are handed on.
        {PMQ_MP_RPC_REQUEST, "HostConfigMsg", config.SerializeAsString(), nullptr, nullptr},
        {PMQ_CLIENT_PAYLOAD, "HostConfigMsg", config.SerializeAsString(), nullptr, nullptr},
        {PMQ_CLIENT_REGISTRATION_ACK, "", std::string(), nullptr,
         "ZemaSNHostAppRxCallback: Received client registration ACK from VEK"},
    };
    for (const Case& c : cases) {
        const std::string type = std::string("com.tarvex.zem.switching.") + c.name;
        SCOPED_TRACE(std::to_string(c.type) + " " + type + " / " + std::to_string(c.payload.size()));
        log.Clear();
        {
            std::lock_guard<std::mutex> lock(m);
            results.clear();
        }
        test_support::Outgoing in(c.type, type, c.payload, "sn-corr");
        Received(in);
        app.ZemaSNHostAppRxCallback(in.get());
        // The callback gives its result to the slot before it returns, so the map can be examined
        // at once, without polling.
        std::lock_guard<std::mutex> lock(m);
        if (c.result != nullptr) {
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results.begin()->first + "=" + results.begin()->second, c.result);
        } else {
            EXPECT_TRUE(results.empty());
        }
        if (c.line != nullptr) {
            EXPECT_EQ(log.Count(c.line), 1u) << c.line;
        }
        // The line is logged on the message type alone, before the payload is examined, so broken,
        // empty and unsupported messages count as well. The registration acknowledgement and the
        // two types that are not passed on leave no such line.
        const bool handedOn = c.type == PMQ_CLIENT_RPC_REQUEST || c.type == PMQ_CLIENT_RPC_RESPONSE;
        EXPECT_EQ(log.Count("ZEMA SNHost received message from SN"), handedOn ? 1u : 0u);
    }
    // Nothing was forwarded: the forward runs on the I/O thread, which was never needed.
    EXPECT_EQ(log.Count("IOServiceThread started"), 0u);
}

// The application has no client, and so its cookie is -1. A close with cookie 5 belongs to some
// other connection and is ignored, while one with -1 matches and marks the manager disconnected.
// The last two rows are types the callback does not know, and they touch nothing.
TEST_F(ZemaAppTest, ConnectionLevelTypes) {
    std::vector<bool> marks;
    AppSlots().markManagerConnection = [&](bool connected) { marks.push_back(connected); };
    ZemaApp& app = Create();
    struct Case {
        int32_t type;
        int32_t cookie;
        const char* line;
    };
    for (const Case& c : std::vector<Case>{
             // No client yet: its cookie is -1.
             {PMQ_CLIENT_CLOSE, 5, "Message's cookieId [5] does not match with [-1], ignored"},
             {PMQ_CLIENT_CLOSE, -1, "Got CLIENT CLOSE Message for cookie:[-1], disconnected from VEK"},
             {PMQ_CLIENT_RPC_REQUEST, 3, "Unrecognized PMQ messageType [PMQ_CLIENT_RPC_REQUEST] from VEK"},
             {77, 3, "Unrecognized PMQ messageType [UNKNOWN_PMQ_CLIENT_MESSAGE_TYPE 77] from VEK"},
         }) {
        SCOPED_TRACE(c.line);
        log.Clear();
        test_support::Outgoing in(c.type, "com.tarvex.zem.switching.HostConfigMsg", "x");
        in.get()->cookieId = c.cookie;
        Received(in);
        app.ZemaAppRxCallback(in.get());
        EXPECT_EQ(log.Count(c.line), 1u);
    }
    // Only the live connection's close marks the manager disconnected.
    EXPECT_EQ(marks, (std::vector<bool>{false}));
}

// On an edge node every message goes to the database; a host configuration is acknowledged at
// once, its transport-node id kept and the registered callbacks told; one that does not parse
// is dropped.
TEST_F(ZemaAppTest, EdgeNodeStoresEveryMessageAndDropsAnUnparsableHostConfig) {
    // Replaces the node type that SetUp stored, before the application is created.
    SetNodeType(dir, "zem-edge");
    std::vector<std::string> stored;
    std::vector<std::string> tnIds;
    // Records the type and gives back no task, so nothing is queued. The list has no lock, which
    // holds as long as the callback calls this factory on the thread that delivered the message,
    // here the test's own.
    AppSlots().makeTarnDbOpTask = [&](ZemaApp&, pmqClientMessage*, const std::string& type,
                                      const std::string&, const std::string&) -> zema::Runnable* {
        stored.push_back(type);
        return nullptr;
    };
    AppSlots().makeUpdateTnUuidTask = [&](const std::string& id) -> zema::Runnable* {
        tnIds.push_back(id);
        return nullptr;
    };
    // The application has no connection, so sending the acknowledgement would pause for real; this
    // makes those pauses take no time.
    AppSlots().sendSleep = [](std::chrono::seconds) {};
    ZemaApp& app = Create();
    int notified = 0;
    // The check inside runs for the valid message only. The count of 1 at the end therefore also
    // shows that the broken one did not reach the registered callbacks.
    ASSERT_TRUE(app.RegisterHostCfgMsgCallBack(1, [&](const tarvex::zem::switching::HostConfigMsg& m) {
        EXPECT_EQ(m.transport_node_id(), "tn-1");
        ++notified;
    }));
    const std::string kHostConfig = "com.tarvex.zem.switching.HostConfigMsg";
    tarvex::zem::switching::HostConfigMsg config;
    config.set_transport_node_id("tn-1");
    // The length byte promises five bytes and none follow. The message is still stored in the
    // database, because storing comes without parsing; what is left out is the part that needs the
    // parsed configuration.
    test_support::Outgoing broken(PMQ_MP_RPC_REQUEST, kHostConfig, std::string("\x0a\x05", 2));
    Received(broken);
    app.ZemaAppRxCallback(broken.get());
    EXPECT_TRUE(tnIds.empty());
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(log.Count("sending HostConfig ack message"), 0u);
    test_support::Outgoing valid(PMQ_MP_RPC_REQUEST, kHostConfig, config.SerializeAsString());
    Received(valid);
    app.ZemaAppRxCallback(valid.get());
    test_support::Outgoing ack(PMQ_CLIENT_REGISTRATION_ACK, "", "x");
    Received(ack);
    app.ZemaAppRxCallback(ack.get());
    // Three messages, three entries: the broken configuration, the valid one, and the registration
    // acknowledgement, whose type is the empty text. Parsing has no influence on what is stored.
    EXPECT_EQ(stored, (std::vector<std::string>{kHostConfig, kHostConfig, ""}));
    EXPECT_EQ(tnIds, std::vector<std::string>{"tn-1"});
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(log.Count("sending HostConfig ack message"), 1u);
    std::string hostId;
    EXPECT_TRUE(zema::GetHostId(hostId));
    EXPECT_EQ(hostId, "tn-1");
    // The host id set by the valid configuration is kept outside the application object, so
    // destroying the instance would not remove it and later tests would find tn-1.
    zema::UnsetHostId();
}

// The wait has timeout minus 10 seconds, spent in one-second steps. With 15 that is five steps,
// and then -1 for a dropped message; if the connection comes after two steps, the result is 2.
// With 10 nothing is left and the message is dropped without a pause, while 9 skips the check and
// gives 0, the same as being connected already.
TEST_F(ZemaAppTest, ConnectionWaitStaysInsideTheBudget) {
    struct Case {
        int32_t timeout;
        int connectedAfter;  // sleeps before the connection is there; -1 never
        int32_t result;
        int sleeps;
    };
    for (const Case& c : std::vector<Case>{
             {9, -1, 0, 0},    // no check at all
             {10, -1, -1, 0},  // no time to wait: dropped at once
             {15, -1, -1, 5},  // five one-second steps, then dropped
             {15, 2, 2, 2},    // connected after two steps
             {400, 0, 0, 0},   // connected already
         }) {
        SCOPED_TRACE(std::to_string(c.timeout) + " " + std::to_string(c.connectedAfter));
        log.Clear();
        int sleeps = 0;
        // The connection counts as present once the given number of pauses has been made, so the
        // rows depend on the number of steps and not on a clock.
        const int32_t result = WaitForConnection(
            c.timeout, [&] { return c.connectedAfter >= 0 && sleeps >= c.connectedAfter; },
            [&](std::chrono::seconds d) {
                EXPECT_EQ(d, std::chrono::seconds(1));
                ++sleeps;
                // Here true lets the wait go on, the opposite of the retrySleep slot, where true
                // ends the start.
                return true;
            });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(log.Count("Not connected to VEK, dropped message to VEK"), c.result < 0 ? 1u : 0u);
    }
}

// An edge node's start makes the database handler and configures its monitor: the host
// configuration that the edge's writer stored (114, with the request's header) and another writer
// realised (123, the same header) completes the management plane's open call.
// Writes `realized` to the database as the realised host configuration and waits for it to
// answer the management plane's open call `id` with status 0; `replied` gets the reply's host
// configuration.
void WriteRealizedAndReadTheAnswer(hostsim::tarndb::TarnDbSim& sim, const hostsim::mp::Zira& master,
                                   uint64_t id, const tarvex::zem::tarndb::RealizedHostConfigMsg& realized,
                                   tarvex::zem::switching::HostConfigMsg* replied) {
    // The write goes to the database simulator directly, as another writer's would, and not
    // through the agent. The agent hears of it through its monitor, and that is the path under
    // test.
    tarvex::zem::tarndb::ModifyRequestMsg write;
    auto* object = write.add_modify()->mutable_put()->mutable_object();
    object->set_object_type(tarvex::zem::tarndb::REALIZED_HOST_CONFIG);
    object->set_value(realized.SerializeAsString());
    sim.Modify(write);
    auto result = master.WaitHostCall(id, std::chrono::seconds(10));
    // A fatal failure leaves this helper only. The callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, so that they do not go on with an empty reply.
    ASSERT_TRUE(result) << "the open call was not completed";
    EXPECT_EQ(result->code, 0) << result->message;
    ASSERT_EQ(result->replies.size(), 1u);
    // The reply is a unified message that carries the typed one in a numbered field. The layout
    // gives the field number for the type name, and the bytes of that field are parsed.
    ASSERT_TRUE(replied->ParseFromString(test_support::FieldOf(
        result->replies[0].payload(),
        hostsim::mp::UnifiedLayout::Switching().FieldFor("com.tarvex.zem.switching.HostConfigMsg"))));
}

// A database callback that holds the application (the relay of a realized configuration) keeps
// it alive: DestroyInstance waits for it to return instead of deleting under it.
TEST_F(ZemaAppTest, DestroyInstanceWaitsForACallerThatHoldsTheInstance) {
    // One thread holds the instance inside WithInstance until it is told to go on, and a second
    // one destroys it meanwhile. The test needs proof that the second thread waits, so it looks at
    // what that thread is blocked in instead of sleeping for a while.
    Create();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread caller([&] {
        // The callback runs while the instance is held and the call gives true; without an
        // instance it gives false and the callback does not run, as the last line of this test
        // checks.
        EXPECT_TRUE(ZemaApp::WithInstance([&](ZemaApp& app) {
            entered.set_value();
            released.wait();
            EXPECT_EQ(app.appType, "");  // still the live object: never started
        }));
    });
    // If the caller never got in, it is released and joined before the test gives up, because
    // destroying a thread object that is still joinable ends the whole process.
    if (!test_support::Ready(entered.get_future())) {
        release.set_value();
        caller.join();
        FAIL() << "the caller never held the instance";
    }
    std::atomic<pid_t> destroyerTid{0};
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        destroyerTid = test_support::ThreadId();
        ZemaApp::DestroyInstance();
        destroyed = true;
    });
    // Three things have to hold together: the instance is no longer handed out, the destroying
    // thread has stored its id, and that thread is asleep in a futex wait. The instance disappears
    // from GetInstance before the wait, so no new caller can get hold of it and prolong the wait.
    EXPECT_TRUE(Eventually([&] {
        return ZemaApp::GetInstance() == nullptr && destroyerTid != 0 &&
               test_support::BlockedIn(destroyerTid, {SYS_futex});
    })) << "the destroy did not wait for the caller";
    // Checked before the release: had the destroy finished already, it would have deleted the
    // object under the caller.
    EXPECT_FALSE(destroyed.load());
    release.set_value();
    caller.join();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(ZemaApp::WithInstance([](ZemaApp&) {}));
}

TEST_F(ZemaAppTest, OnAnEdgeNodeARealizedHostConfigInTheDatabaseCompletesTheOpenCall) {
    SetNodeType(dir, "zem-edge");
    // The feature registration, the database and its wiring are all in place before the instance
    // is created and started, because the edge node's start builds the database handler and its
    // monitor from them.
    RegisterSwitchingFeatures();
    test_support::ConnectedDatabase db;
    ASSERT_TRUE(db.Start());
    zema::InstallLocalDatabaseWiring();
    AppSlots().sendSleep = [](std::chrono::seconds) {};
    test_support::SimulatedManagementPlane world;
    ASSERT_NO_FATAL_FAILURE(world.Start(test_support::ZemaLoopback::kMaster,
                                        test_support::ZemaLoopback::kOther, "zema-app-test"));
    // Created directly and not through Create, which passes no database client. The client belongs
    // to db, a local of this test, and so the teardown at the end has to let go of it before the
    // function returns.
    ZemaApp& app = *ZemaApp::CreateInstance(&provider, db.client());
    ASSERT_EQ(app.Start(), 0);
    ASSERT_TRUE(OutcomeIs(app, Outcome::kStarted));
    // This line would mean that the handler was made later, by the first user that found none.
    // Zero occurrences and one configured monitor show that the start itself made it.
    EXPECT_EQ(log.Count("Db handler is empty, creating a new one"), 0u);
    EXPECT_EQ(log.Count("Successfully Configured Monitor"), 1u);
    world.proxy->Start();
    // The clock behind the connection set-up is a manual one, so nothing moves until the test
    // advances it. Each poll takes it to its next timer, until the second zira has its stub.
    ASSERT_TRUE(Eventually([&] {
        world.forwardingClock().AdvanceToNext();
        return log.Count(std::string("Stub created for ZIRA (") + test_support::ZemaLoopback::kOther) >= 1;
    })) << "no stub for the second zira";

    const std::string kHostConfig = "com.tarvex.zem.switching.HostConfigMsg";
    tarvex::zem::switching::HostConfigMsg config;
    config.set_transport_node_id(test_support::SimulatedManagementPlane::kTnUuid);
    hostsim::mp::HostCall call;
    call.target = "SwitchingVertical";
    call.service = "tarvex.zem.messaging.L2HostService";
    call.request = hostsim::mp::MakeHostRequest(call.service, kHostConfig, config.SerializeAsString(),
                                                hostsim::mp::NewCorrelationId());
    // The call stays open at the management plane after this returns; an id of 0 means that it
    // could not be placed. The same id is used at the end to collect the answer.
    const uint64_t id = world.master->CallHost(call);
    ASSERT_NE(id, 0u);
    std::vector<tarvex::zem::tarndb::TypedObjectMsg> stored;
    ASSERT_TRUE(Eventually([&] {
        stored = db.sim->Objects(1, 114);
        return !stored.empty();
    })) << "the edge did not store the host configuration";
    tarvex::zem::tarndb::HostConfigMsg saved;
    ASSERT_TRUE(saved.ParseFromString(stored[0].value()));
    // The header names the open call. It is the only link between the stored configuration and the
    // request, so without it a realised configuration could not be matched to a call.
    ASSERT_TRUE(saved.has_header()) << "the stored configuration names no request";

    // What another writer would store after applying the configuration: the node's id, a result,
    // and the header copied unchanged from the stored request. The text of the result is looked
    // for in the reply, which shows that the answer was made from this object.
    tarvex::zem::tarndb::RealizedHostConfigMsg realized;
    Util::StringToUuidMsg(test_support::SimulatedManagementPlane::kTnUuid, *realized.mutable_id());
    realized.set_result_code(0);
    realized.set_result_message("realized on the edge");
    *realized.mutable_header() = saved.header();
    tarvex::zem::switching::HostConfigMsg replied;
    ASSERT_NO_FATAL_FAILURE(WriteRealizedAndReadTheAnswer(*db.sim, *world.master, id, realized, &replied));
    EXPECT_EQ(replied.result_message(), "realized on the edge");

    // Taken down by hand because db and world are locals and go before the fixture's TearDown
    // runs. The agent and its threads end first, then the process-wide handler is closed and
    // dropped while the database still exists, and the management plane goes last.
    app.Stop(0);
    zema::StopTaskThreads();
    zema::DeleteTaskThreadObjects();
    ZemaApp::DestroyInstance();
    if (auto handler = zema::GetTarnDbHandler()) handler->Close();
    zema::SetTarnDbHandler(nullptr);
    ClearVekPrivateMakers("SwitchingVertical");
    world.Stop();
}

// A sender waiting for the manager connection holds no lock across its pauses: a client close
// delivered meanwhile is handled at once, not after the sender's budget.
TEST_F(ZemaAppTest, AClientCloseIsNotHeldUpByASenderWaitingForTheConnection) {
    std::mutex m;
    std::condition_variable changed;
    bool waiting = false;
    bool release = false;
    // The pause lasts until the test opens it, so the sender stays in the middle of its wait for
    // as long as needed. The condition variable gives the lock back while it waits, which lets the
    // test's thread set release.
    AppSlots().sendSleep = [&](std::chrono::seconds) {
        std::unique_lock<std::mutex> lock(m);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    ZemaApp& app = Create();  // not started: no client, never connected
    // The sender needs its own thread, since it will be held in the pause. It is expected to get
    // false, as no connection ever comes up.
    std::thread sender([&] {
        tarvex::zem::switching::ChecksumMsg checksum;
        checksum.set_transport_node_id("tn-1");
        EXPECT_FALSE(app.SendMsg("com.tarvex.zem.switching.ChecksumMsg", checksum.SerializeAsString(),
                                 nullptr, nullptr));
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // The close is sent only once the sender is known to be inside its pause; sent earlier, it
        // could be handled before the sender took any lock, and the test would prove nothing.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting; }));
    }
    test_support::Outgoing close(PMQ_CLIENT_CLOSE, "", "x");
    Received(close);
    // Handled on a further thread, so that a callback that does block can be noticed after five
    // seconds instead of hanging the test.
    auto handled = std::async(std::launch::async, [&] { app.ZemaAppRxCallback(close.get()); });
    // The result is kept and checked at the very end. Failing here would leave the sender blocked
    // in its pause with nobody to release it.
    const bool prompt = handled.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        changed.notify_all();
    }
    handled.wait();
    app.Stop(0);
    sender.join();
    EXPECT_TRUE(prompt) << "the close waited for the sender";
    EXPECT_EQ(log.Count("Got CLIENT CLOSE Message"), 1u);
}

// Over loopback: the agent's client against the simulated management plane, started.
class ZemaAppOverLoopback : public ZemaAppTest {
  protected:
    // The base sets the default slots first, and the loopback then starts an agent on top of them
    // and waits until the manager is marked connected. If that fails, app stays null and TearDown
    // skips the stop.
    void SetUp() override {
        ZemaAppTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(loop.Start(provider, log, "zema-app-test", &managerConnected));
        app = loop.app;
    }
    // The agent is stopped while the management plane still runs. The pointer in loop is cleared
    // before the base destroys the instance, so that loop.Stop has no pointer to a deleted
    // application.
    void TearDown() override {
        if (app != nullptr) app->Stop(0);
        loop.app = nullptr;
        ZemaAppTest::TearDown();
        loop.Stop();
    }

    // The master zira calls the host's switching service with `typeName` and `body`.
    uint64_t CallHost(const std::string& typeName, const std::string& body, const std::string& corr) {
        // The returned id is what WaitHostCall takes to collect the reply; the tests treat 0 as a
        // call that could not be placed.
        hostsim::mp::HostCall call;
        call.target = "SwitchingVertical";
        call.service = "tarvex.zem.messaging.L2HostService";
        call.request = hostsim::mp::MakeHostRequest(call.service, typeName, body, corr);
        return world.master->CallHost(call);
    }

    static constexpr const char* kMaster = test_support::ZemaLoopback::kMaster;
    static constexpr const char* kOther = test_support::ZemaLoopback::kOther;
    test_support::ZemaLoopback loop;
    // A shorthand for the loopback's management plane. It is bound to a member of loop and so has
    // to be declared after it.
    test_support::SimulatedManagementPlane& world = loop.world;
    std::atomic<bool> managerConnected{false};
    ZemaApp* app = nullptr;
};

// SetUp returns once the connection mark is there. The first line is logged before that mark and
// can be counted at once, the second one after it, so it has to be polled.
TEST_F(ZemaAppOverLoopback, RegistrationAcknowledgementMarksTheManagerConnected) {
    EXPECT_EQ(
        log.Count(
            "Received client registration ACK from VEK, sending/receiving messages is enabled using cookie"),
        1u);
    // Logged after the connection mark that SetUp waited for.
    EXPECT_TRUE(
        Eventually([&] { return log.Count("Registering for Db events. Appliance version [4].[2]") == 1; }));
}

TEST_F(ZemaAppOverLoopback, HostConfigIsAcknowledgedFromTheIoThreadBeforeItsTaskReplies) {
    const std::string kHostConfig = "com.tarvex.zem.switching.HostConfigMsg";
    const std::string kAck = "com.tarvex.zem.switching.HostConfigAckMsg";
    tarvex::zem::switching::HostConfigMsg config;
    config.set_transport_node_id(test_support::SimulatedManagementPlane::kTnUuid);
    config.set_host_id("host-17");
    config.set_msg_id("relay-1");
    std::atomic<bool> ackSeenFirst{false};
    // The task refuses to answer until the master has received the acknowledgement. Were the
    // acknowledgement sent from the task's own thread after the task, the wait would run out after
    // ten seconds and the flag would stay false.
    AppSlots().makeHostConfigTask = [&](ZemaApp& sender, const std::string& corr, const std::string& replyTo,
                                        const tarvex::zem::switching::HostConfigMsg& msg,
                                        const pmqClientMessage*) -> zema::Runnable* {
        // The correlation id, the reply-to and the message are captured by copy, as the factory's
        // arguments are gone by the time the task runs on its thread.
        return new test_support::RecordingTask(journal, "HostConfigTask", [&, corr, replyTo, msg] {
            ackSeenFirst = world.master
                               ->WaitForMessage(
                                   [&](const hostsim::mp::ReceivedMessage& r) { return r.type_name == kAck; },
                                   std::chrono::seconds(10))
                               .has_value();
            tarvex::zem::switching::HostConfigMsg reply = msg;
            // The request carries no generation, so the 7 in the reply shows that the answer came
            // from this task.
            reply.set_generation(7);
            sender.HostConfigReply(corr, replyTo, reply);
        });
    };
    const std::string corr = hostsim::mp::NewCorrelationId();
    const uint64_t id = CallHost(kHostConfig, config.SerializeAsString(), corr);
    ASSERT_NE(id, 0u);
    auto result = world.master->WaitHostCall(id, std::chrono::seconds(10));
    ASSERT_TRUE(result) << "the host configuration got no reply";
    EXPECT_EQ(result->code, 0) << result->message;
    EXPECT_TRUE(ackSeenFirst.load()) << "the task replied before the acknowledgement went out";
    // The acknowledgement has been received by now, since the task waited for it, so one second is
    // ample.
    auto ack = world.master->WaitForMessage(
        [&](const hostsim::mp::ReceivedMessage& r) { return r.type_name == kAck; }, std::chrono::seconds(1));
    ASSERT_TRUE(ack);
    tarvex::zem::switching::HostConfigAckMsg sent;
    ASSERT_TRUE(sent.ParseFromString(test_support::FieldOf(
        ack->envelope.payload(), hostsim::mp::UnifiedLayout::Switching().FieldFor(kAck))));
    EXPECT_EQ(sent.transport_node_id(), test_support::SimulatedManagementPlane::kTnUuid);
    EXPECT_EQ(sent.host_id(), "host-17");
    EXPECT_EQ(sent.msg_id(), "relay-1");
    // One I/O thread was made, and the acknowledgement went out from it. That is why a busy task
    // thread cannot hold the acknowledgement back.
    EXPECT_EQ(log.Count("IOServiceThread started"), 1u);
    ASSERT_EQ(result->replies.size(), 1u);
    tarvex::zem::switching::HostConfigMsg replied;
    ASSERT_TRUE(replied.ParseFromString(test_support::FieldOf(
        result->replies[0].payload(), hostsim::mp::UnifiedLayout::Switching().FieldFor(kHostConfig))));
    EXPECT_EQ(replied.generation(), 7u);
}

// No replacement for the host-profile task is installed, so the callback gets no task to queue. It
// then has to answer the manager itself, with status 2 and a text; otherwise the call would stay
// open until the manager's wait ran out.
TEST_F(ZemaAppOverLoopback, HostProfileWithoutItsTaskIsAnsweredWithAFailure) {
    const std::string kHostProfile = "com.tarvex.zem.switching.HostProfileMsg";
    tarvex::zem::switching::HostProfileMsg request;
    request.set_body("profile");
    const std::string corr = hostsim::mp::NewCorrelationId();
    const uint64_t id = CallHost(kHostProfile, request.SerializeAsString(), corr);
    auto result = world.master->WaitHostCall(id, std::chrono::seconds(10));
    ASSERT_TRUE(result) << "no failure reply";
    ASSERT_EQ(result->replies.size(), 1u);
    tarvex::zem::switching::HostProfileMsg reply;
    ASSERT_TRUE(reply.ParseFromString(test_support::FieldOf(
        result->replies[0].payload(), hostsim::mp::UnifiedLayout::Switching().FieldFor(kHostProfile))));
    EXPECT_EQ(reply.status(), 2);
    EXPECT_EQ(reply.error_message(), "Error creating HostProfile task");
}

TEST_F(ZemaAppOverLoopback, UnsupportedOutgoingTypeIsRefused) {
    const std::string none;
    // The refusal comes from the type alone: the connection is up and both ziras are there. The
    // type lookup is what decides, and the two calls below show that it gives different values for
    // an event and for a job.
    EXPECT_FALSE(app->SendMsg("com.tarvex.zem.switching.NoSuchMsg", "x", &none, &none));
    EXPECT_EQ(log.Count("Unsupported message type com.tarvex.zem.switching.NoSuchMsg to VEK"), 1u);
    EXPECT_EQ(ZemaApp::GetClientRpcMessageType("com.tarvex.zem.switching.TransportNodeEventMsg"), 11);
    EXPECT_EQ(ZemaApp::GetClientRpcMessageType("com.tarvex.zem.switching.TransportNodeJobMsg"), 10);
}

// The master zira's stream is gone: the message goes to the other zira, and a retry context is
// registered under the zira that took it.
TEST_F(ZemaAppOverLoopback, FailsOverToTheOtherZiraWhenThePrimaryIsGone) {
    // The list ends with the primary: the other zira comes first, although the master is the one
    // tried first.
    EXPECT_EQ(app->GetZiraList(), (std::vector<std::string>{kOther, kMaster}));
    world.master->Vanish();
    // The send has to come after the agent has noticed the lost stream, otherwise it could still
    // be handed to the dead one and the order of attempts would depend on timing.
    ASSERT_TRUE(Eventually([&] { return log.Count(std::string("OnStreamDown for ZIRA (") + kMaster) >= 1; }));
    const std::string kEvent = "com.tarvex.zem.switching.TransportNodeEventMsg";
    const std::string none;
    std::string messageId = "unchanged";
    // The message id starts as a marker text and is overwritten by a successful send, here with
    // the empty text. A failed send leaves the marker alone, which the test without a reachable
    // zira relies on. The operation id op-1 is the key of the retry context.
    EXPECT_TRUE(app->SendMsg(kEvent, "event", nullptr, &none, &messageId, "op-1"));
    EXPECT_EQ(messageId, "");
    EXPECT_TRUE(world.other->WaitForMessage(
        [&](const hostsim::mp::ReceivedMessage& r) { return r.type_name == kEvent; },
        std::chrono::seconds(10)));
    EXPECT_EQ(log.Count("Error while sending to Primary ZIRA, trying Secondary ZIRA"), 1u);
    EXPECT_EQ(log.Count(std::string("SendMsg to ZIRA: ") + kOther + " succeeded."), 1u);
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{1, 1}));
    // The map is read directly and the resend thread uses it too, so its own mutex has to be held.
    // RetryMapSizes is called before the lock is taken.
    boost::lock_guard<boost::mutex> lock(app->retryMapMutex);
    EXPECT_EQ(app->msgRetryContextMap.at("op-1")->ziraUuid, kOther);
}

// The transport-node proxy restarts while a message waits to go out: the send waits it out
// within its budget (its pauses step the clocks the proxy client's retries run on) and the
// message reaches a zira once the stubs are back.
TEST_F(ZemaAppOverLoopback, AProxyRestartedMidSendDeliversOnceItIsBack) {
    const std::string kEvent = "com.tarvex.zem.switching.TransportNodeEventMsg";
    // The common client interface has no stub count, so the pointer is cast to the private client
    // of this service; a null result would mean that the agent was given some other kind of
    // client.
    auto client = boost::dynamic_pointer_cast<VekClientPrivate<tarvex::zem::messaging::L2MpService::Stub>>(
        app->vekClient);
    ASSERT_TRUE(client);
    world.tnsim->Stop();
    // Both stubs gone: a send cannot leave before the proxy is back.
    ASSERT_TRUE(Eventually([&] { return client->StubCount() == 0; }));
    std::atomic<int> pauses{0};
    // Two manual clocks are involved, the one for the proxy client's retries and the one for the
    // forwarding side. Both have to move, because the reconnection passes through timers on each
    // of them.
    auto step = [&] {
        world.proxy->getSubscriptionProvider().manual_timers()->AdvanceToNext();
        world.forwardingClock().AdvanceToNext();
    };
    // The replacement for the sender's pause does the repair: the first pause brings the proxy and
    // both ziras back, and each pause moves the clocks. The restart therefore falls in the middle
    // of a send on each run.
    AppSlots().sendSleep = [&](std::chrono::seconds) {
        if (pauses++ == 0) {
            // Taken before the restart, so that the wait below looks for a stub made after it; the
            // line is already in the log from SetUp.
            const size_t stubs = log.Count("Stub created for Master ZIRA (");
            ASSERT_TRUE(world.tnsim->Start());
            for (const auto& zira : {world.master, world.other}) {
                // Each zira first drops its old connection and then starts again, so that it
                // connects to the restarted proxy and not to what is left of the old one.
                zira->Vanish();
                ASSERT_TRUE(zira->Start());
                ASSERT_TRUE(zira->WaitConnected(std::chrono::seconds(10)));
            }
            // This pause lasts until the proxy client is back with the master's stub.
            ASSERT_TRUE(Eventually([&] {
                step();
                return log.Count("Stub created for Master ZIRA (") > stubs;
            })) << "the master's stub did not come back";
        }
        step();
    };
    const std::string none;
    EXPECT_TRUE(app->SendMsg(kEvent, "event", nullptr, &none));
    EXPECT_GE(pauses.load(), 1);
    auto isEvent = [&](const hostsim::mp::ReceivedMessage& r) { return r.type_name == kEvent; };
    // Either zira is a valid receiver, as the order in which the stubs return decides which one is
    // tried successfully. Each is asked for ten milliseconds at a time.
    EXPECT_TRUE(Eventually([&] {
        return world.master->WaitForMessage(isEvent, std::chrono::milliseconds(10)) ||
               world.other->WaitForMessage(isEvent, std::chrono::milliseconds(10));
    })) << "no zira got the message";
}

// No zira flagged master: the primary is the empty text, its attempt fails, and the pass tries
// the listed ziras in order.
TEST_F(ZemaAppOverLoopback, WithoutAMasterThePassTriesEveryListedZira) {
    // Changes the simulator's list only; the agent learns of it through the push below.
    ASSERT_TRUE(world.tnsim->SetZiras({{kMaster, false}, {kOther, false}}));
    // Counted before the push, so that an update which was already in the log is not taken for the
    // one this push causes.
    const size_t updates = log.Count("performUpdateStubMap End");
    world.tnsim->Push();
    // The proxy client's list and the per-service client's own view of it (a send to the empty
    // zira goes to the master that view still names until its update ran).
    ASSERT_TRUE(Eventually([&] {
        world.forwardingClock().AdvanceToNext();
        // The last place holds the primary, and it is the empty text because no zira is flagged
        // master.
        return app->GetZiraList() == std::vector<std::string>{kMaster, kOther, ""} &&
               log.Count("performUpdateStubMap End") > updates;
    })) << "the zira list did not change";
    const std::string kEvent = "com.tarvex.zem.switching.TransportNodeEventMsg";
    const std::string none;
    // Emptied so that the counts below cover this one send. The empty primary fails first, then
    // the first listed zira takes the message, so there is one error line and one success.
    log.Clear();
    EXPECT_TRUE(app->SendMsg(kEvent, "event", nullptr, &none));
    EXPECT_EQ(log.Count("Error while sending to Primary ZIRA, trying Secondary ZIRA"), 1u);
    EXPECT_EQ(log.Count(std::string("SendMsg to ZIRA: ") + kMaster + " succeeded."), 1u);
    EXPECT_TRUE(world.master->WaitForMessage(
        [&](const hostsim::mp::ReceivedMessage& r) { return r.type_name == kEvent; },
        std::chrono::seconds(10)));
}

// With every zira gone the passes go on, two seconds apart, until the budget T - 10 is used; a
// failed hand-over registers nothing. An excluded primary is never tried.
TEST_F(ZemaAppOverLoopback, NoZiraTakesItWithinTheBudget) {
    world.master->Vanish();
    world.other->Vanish();
    // Both streams have to be reported down. With one still up, the message could be delivered and
    // the budget would never be used.
    ASSERT_TRUE(Eventually([&] { return log.Count("OnStreamDown for ZIRA (") >= 2; }));
    std::atomic<int> pauses{0};
    AppSlots().sendSleep = [&](std::chrono::seconds d) {
        EXPECT_EQ(d, std::chrono::seconds(2));
        ++pauses;
    };
    const int32_t timeout = zema::GetZemaOptions().vifOperationTimeout;
    log.Clear();
    const std::string kEvent = "com.tarvex.zem.switching.TransportNodeEventMsg";
    const std::string none;
    std::string messageId = "unchanged";
    // The master is the primary and is excluded by the last argument. It is skipped in each pass,
    // which is why no error line names it and the other zira is named once for each pass.
    EXPECT_FALSE(app->SendMsg(kEvent, "event", nullptr, &none, &messageId, "op-2", ZiraSet{kMaster}));
    EXPECT_EQ(messageId, "unchanged");
    // Half of the budget of timeout minus 10 seconds, rounded up, since a pass is still made when
    // one second is left. For a timeout of 15 that is (15 - 10 + 1) / 2 = 3 passes, starting at 0,
    // 2 and 4 seconds.
    const int passes = (timeout - 10 + 1) / 2;
    EXPECT_EQ(pauses.load(), passes);
    EXPECT_EQ(log.Count(std::string("Error while sending to ZIRA ") + kOther + ", trying next ZIRA"),
              static_cast<size_t>(passes));
    EXPECT_EQ(log.Count(std::string("Error while sending to ZIRA ") + kMaster), 0u);
    EXPECT_EQ(log.Count("failed to send message (type:com.tarvex.zem.switching.TransportNodeEventMsg)"), 1u);
    // The context is stored only after a zira has taken the message. Storing it for a failed send
    // would leave op-2 in the maps with no answer to come that could remove it.
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 0}));
}

// A reply whose correlation text no zira can take (the logical-switch batch acknowledgement)
// fails at once instead of trying every zira for the whole budget.
TEST_F(ZemaAppOverLoopback, ARefusalNoRetryCuresFailsAtOnce) {
    std::atomic<int> pauses{0};
    AppSlots().sendSleep = [&](std::chrono::seconds) { ++pauses; };
    // This reply uses a fixed text as its correlation id, and that is no UUID. Another zira would
    // refuse it for the same reason, so the send ends before its first attempt, with no pause and
    // no error line for the primary.
    app->LogicalSwitchReply("reply-to", tarvex::zem::switching::LogicalSwitchMsg());
    EXPECT_EQ(pauses.load(), 0);
    EXPECT_EQ(log.Count("correlationId (LogicalSwitchACK) is not a UUID: no ZIRA takes the message"), 1u);
    EXPECT_EQ(log.Count("Error while sending to Primary ZIRA"), 0u);
    EXPECT_EQ(log.Count("sent LogicalSwitch reply."), 1u);
}

// A VIF request whose call fails on one zira is sent again, leaving that zira out, from the
// resend thread; failing on the second too, the excluded set covers every zira and is cleared.
TEST_F(ZemaAppOverLoopback, FailedVifRequestIsResentThroughAZiraNotTriedYet) {
    const std::string kVif = "com.tarvex.zem.switching.VifMsg";
    // Counts the VIF requests a zira has received so far, refused and held ones included, so the
    // numbers show where each attempt went.
    auto vifsAt = [&](hostsim::mp::Zira& zira) {
        size_t n = 0;
        for (const auto& r : zira.Received())
            if (r.type_name == kVif) ++n;
        return n;
    };
    // The master refuses the call, and the other zira takes it without answering. The held call
    // keeps the retry context in place, so it can be examined between two attempts.
    world.master->SetFailure({13, "refused", false});
    world.other->SetHold(true);
    std::string messageId;
    ASSERT_TRUE(
        app->SendVIFAttachmentInfo(true, "op-7", "vif-1", "ls-1", "lp-1", "host-1", "/vm.cfg", &messageId));
    ASSERT_TRUE(Eventually([&] { return vifsAt(*world.other) == 1; })) << "no resend to the other zira";
    EXPECT_EQ(vifsAt(*world.master), 1u);
    ASSERT_TRUE(Eventually([&] { return app->RetryMapSizes() == std::pair<size_t, size_t>{1, 1}; }));
    {
        boost::lock_guard<boost::mutex> lock(app->retryMapMutex);
        const auto& context = app->msgRetryContextMap.at("op-7");
        // The context now names the zira that holds the request, and the one that refused it is
        // excluded. The request itself is still open, so both maps keep their single entry.
        EXPECT_EQ(context->ziraUuid, kOther);
        EXPECT_EQ(context->excludedZiras, ZiraSet{kMaster});
    }
    tarvex::zem::switching::VifMsg sent;
    for (const auto& r : world.other->Received()) {
        if (r.type_name != kVif) continue;
        ASSERT_TRUE(sent.ParseFromString(test_support::FieldOf(
            r.envelope.payload(), hostsim::mp::UnifiedLayout::Switching().MpFieldFor(kVif))));
    }
    // The parsed request shows what the arguments became on the wire: the first argument, true,
    // gives operation 0, and the operation id and the configuration path are carried in the
    // attachment.
    EXPECT_EQ(sent.operation(), 0);
    EXPECT_EQ(sent.type(), 0);
    EXPECT_EQ(sent.vif_attachment().op_id(), "op-7");
    EXPECT_EQ(sent.vif_attachment().vm_config_path(), "/vm.cfg");
    // The other zira refuses too: every zira was left out, so all may be tried again; the master
    // (the primary) takes it and holds it.
    world.master->SetFailure({});
    world.master->SetHold(true);
    // The order of these steps matters. The master is made ready to accept before the other zira
    // answers, because the resend follows at once, and the other zira's failure is set before its
    // held call is released, so that the release answers with it.
    world.other->SetFailure({13, "refused", false});
    world.other->ReleaseHeld();
    // Two at the master: the first one it refused and this one. The excluded set held the master,
    // and with the other zira it would have covered both, so it was cleared and the primary came
    // first again.
    ASSERT_TRUE(Eventually([&] { return vifsAt(*world.master) == 2; })) << "no second resend";
    ASSERT_TRUE(Eventually([&] { return app->RetryMapSizes() == std::pair<size_t, size_t>{1, 1}; }));
    {
        boost::lock_guard<boost::mutex> lock(app->retryMapMutex);
        EXPECT_EQ(app->msgRetryContextMap.at("op-7")->ziraUuid, kMaster);
        EXPECT_TRUE(app->msgRetryContextMap.at("op-7")->excludedZiras.empty());
    }
    // The master still holds the request, so no answer will end the retry; removing the context by
    // its operation id empties both maps.
    app->RemoveMsgRetryContextForOpId("op-7");
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 0}));
    // One line for each failed call: the master's refusal and then the other zira's.
    EXPECT_EQ(log.Count("status (1), correlationId"), 2u);
}

// The management plane's VIF answer reaches the manager's pending request and ends the resending.
TEST_F(ZemaAppOverLoopback, VifAnswerReachesThePendingRequestAndEndsTheRetry) {
    const std::string kVif = "com.tarvex.zem.switching.VifMsg";
    tarvex::zem::switching::VifMsg answer;
    answer.set_type(1);
    answer.mutable_lp_attachment()->set_op_id("op-9");
    answer.mutable_lp_attachment()->set_lp_id("lp-9");
    const auto layout = hostsim::mp::UnifiedLayout::Switching();
    // The answer is prepared in advance and is sent for each VIF request the master gets. Its type
    // name and its body are written into the fields that the unified layout gives for this type.
    world.master->SetReply(kVif,
                           hostsim::mp::WriteUnified(layout.type_name_field, kVif, layout.FieldFor(kVif),
                                                     answer.SerializeAsString()));
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> results;
    // Takes over the result and frees it on return, so the port id is copied out. A result of
    // another class is recorded as a text that the comparison below would not accept.
    AppSlots().setResultToPendingRpc = [&](const std::string& id, MpRpcObj* result) {
        std::unique_ptr<MpRpcObj> owned(result);
        auto* port = dynamic_cast<PortAttached*>(result);
        std::lock_guard<std::mutex> lock(m);
        results.emplace_back(id, port != nullptr ? port->lpUuid : "not a port");
    };
    std::string messageId;
    ASSERT_TRUE(app->SendVIFAttachmentInfo(false, "op-9", "vif-9", "ls-9", "", "host-9", "", &messageId));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return results.size() == 1;
    }));
    EXPECT_EQ(results[0], (std::pair<std::string, std::string>{"op-9", "lp-9"}));
    // Polled, because the context can be removed after the result has been handed to the manager.
    ASSERT_TRUE(Eventually([&] { return app->RetryMapSizes() == std::pair<size_t, size_t>{0, 0}; }));
    EXPECT_EQ(log.Count("No correlationId"), 0u);
}

// The replies of the tasks go back as the answers of the manager's calls.
TEST_F(ZemaAppOverLoopback, TaskRepliesAnswerTheManagersCalls) {
    namespace sw = tarvex::zem::switching;
    // A request type, the type its reply is expected to have, and the script that installs the
    // task factory for it.
    struct Case {
        const char* request;
        const char* reply;
        std::function<void()> script;
    };
    // Wraps a reply in a task, so that it is sent from a task thread and not from inside the
    // receive callback.
    auto task = [this](std::function<void()> reply) -> zema::Runnable* {
        return new test_support::RecordingTask(journal, "reply", std::move(reply));
    };
    const std::vector<Case> cases = {
        {"MaintenanceModeConfigMsg", "MaintenanceModeConfigResultMsg",
         [&] {
             AppSlots().makeMmodeConfigTask = [&](ZemaApp& a, const std::string& c, const std::string& r,
                                                  const sw::MaintenanceModeConfigMsg&) {
                 // The application is captured by reference, since it outlives the task, and the
                 // ids by copy, since the factory's parameters do not.
                 return task(
                     [&a, c, r] { a.TnMmodeConfigReply(c, r, sw::MaintenanceModeConfigResultMsg()); });
             };
         }},
        {"VTEPRecoveryRequestMsg", "VTEPRecoveryResultMsg",
         [&] {
             AppSlots().makeVtepRecoveryTask = [&](ZemaApp& a, const std::string& c, const std::string& r,
                                                   const sw::VTEPRecoveryRequestMsg&) {
                 return task([&a, c, r] { a.VtepRecoveryReply(c, r, sw::VTEPRecoveryResultMsg()); });
             };
         }},
        {"VTEPAdminStateMgmtRequestMsg", "VTEPAdminStateMgmtResultMsg",
         [&] {
             AppSlots().makeVtepAdminStateTask = [&](ZemaApp& a, const std::string& c, const std::string& r,
                                                     const sw::VTEPAdminStateMgmtRequestMsg&) {
                 return task([&a, c, r] { a.VtepAdminStateReply(c, r, sw::VTEPAdminStateMgmtResultMsg()); });
             };
         }},
        {"TransportNodeJobMsg", "TransportNodeJobMsg",
         [&] {
             AppSlots().makeTnJobTask = [&](ZemaApp& a, const std::string& c, const std::string& r,
                                            const sw::TransportNodeJobMsg&) {
                 return task([&a, c, r] { a.SendTnJobReplyMsg(c, r, sw::TransportNodeJobMsg()); });
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        c.script();
        const std::string request = std::string("com.tarvex.zem.switching.") + c.request;
        // The same minimal payload serves all four requests, as the replies do not depend on its
        // content. Each call gets a correlation id of its own, so that a late reply cannot be
        // taken for the answer to the next row.
        const uint64_t id = CallHost(request, std::string("\x12\x01x", 3), hostsim::mp::NewCorrelationId());
        auto result = world.master->WaitHostCall(id, std::chrono::seconds(10));
        ASSERT_TRUE(result) << "no reply";
        EXPECT_EQ(result->code, 0) << result->message;
        ASSERT_EQ(result->replies.size(), 1u);
        hostsim::mp::UnifiedView view;
        // The replies are empty messages, so the type name is what tells them apart. The job
        // message is answered with its own type, the other three with a separate result type.
        ASSERT_TRUE(hostsim::mp::ReadUnified(result->replies[0].payload(), &view,
                                             hostsim::mp::UnifiedLayout::Switching().type_name_field));
        EXPECT_EQ(view.type_name, std::string("com.tarvex.zem.switching.") + c.reply);
    }
}

namespace sw = tarvex::zem::switching;
constexpr const char* kSnA = "11111111-1111-1111-1111-111111111111";
constexpr const char* kSnB = "22222222-2222-2222-2222-222222222222";
constexpr const char* kSwitchingPrefix = "com.tarvex.zem.switching.";

// What the agent on a SmartNIC answers: one switching message in its MP unified message.
template <typename Msg>
std::string SmartNicAnswer(const char* name, const Msg& msg,
                           Msg* (tarvex::zem::messaging::SwitchingMpUnifiedMsg::*field)()) {
    tarvex::zem::messaging::SwitchingMpUnifiedMsg unified;
    (unified.*field)()->CopyFrom(msg);
    // The type name has to match the field that was filled, since the receiver uses it to choose
    // the field that it reads.
    unified.set_type_name(std::string(kSwitchingPrefix) + name);
    return unified.SerializeAsString();
}

// A host with two SmartNICs: the agent's relay client reaches both through the simulated
// SmartNIC proxy, and its main client the simulated management plane.
class ZemaAppSmartNicHost : public ZemaAppTest {
  protected:
    // The base sets the regular persona, so the SmartNIC persona, the two SmartNICs and a fresh
    // registry follow it. Both simulators have to run before the application starts, and the two
    // proxy clients are started after it, when there are clients to connect.
    void SetUp() override {
        ZemaAppTest::SetUp();
        SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
        SNUtilControl::SetSmartNICs({{kSnA, "10.0.0.1", "u1", "d1"}, {kSnB, "10.0.0.2", "u2", "d2"}});
        ResetVekClientRegistryForTest(SNUtil::kPersonaHostWithSmartNICs);
        RegisterSwitchingFeatures();
        ASSERT_NO_FATAL_FAILURE(world.Start(kMaster, kOther, "zema-sn-test"));
        hostsim::snproxy::SnProxySimOptions o;
        o.info_endpoint = info.text();
        o.gateway_endpoint = gateway.text();
        o.local_uuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
        o.peers = {kSnA, kSnB};
        snsim = std::make_unique<hostsim::snproxy::SnProxySim>(o);
        ASSERT_TRUE(snsim->Start());
        ASSERT_TRUE(snsim->WaitPeersConnected(std::chrono::seconds(10)));
        SNProxyClientCommon::Options p;
        p.clientId = "zema-sn-test";
        p.endPoint = info.text();
        p.stubsEndPoint = gateway.text();
        p.providerConfig.put("provider.manual_clock", true);
        // Has to precede the application's start: without a SmartNIC proxy client no relay client
        // is built, and the assertion on snVekClient further down would fail.
        SNProxyClientCommon::Init(p);
        AppSlots().markManagerConnection = [this](bool connected) { managerConnected = connected; };
        // The map owns the results, so that a test can examine them later. A second result for the
        // same id frees the first one.
        AppSlots().setResultToPendingRpc = [this](const std::string& id, MpRpcObj* result) {
            std::lock_guard<std::mutex> lock(mutex);
            pending[id].reset(result);
        };
        app = &Create();
        ASSERT_EQ(app->Start(), 0);
        ASSERT_TRUE(OutcomeIs(*app, Outcome::kStarted));
        ASSERT_TRUE(app->snVekClient) << "no relay client";
        SNProxyClientCommon::getInstance()->Start();
        world.proxy->Start();
        // Only the management plane's side is moved by hand here; the connection mark is set from
        // the agent's receive callback, which is why the flag is atomic.
        ASSERT_TRUE(Eventually([&] {
            world.forwardingClock().AdvanceToNext();
            return managerConnected.load();
        })) << "no registration acknowledgement";
        // The state reaches 2 once the relay client has what it needs for both SmartNICs; a relay
        // sent earlier could find its SmartNIC without a stub.
        ASSERT_TRUE(Eventually([&] { return app->snVekClient->GetConnectionState() == 2; }))
            << "the relay client has no stub for each SmartNIC";
    }
    // The agent goes first, then the SmartNIC proxy client that it used, then the simulators that
    // the clients were connected to. The reverse order would have the clients report lost
    // connections while they are being taken down.
    void TearDown() override {
        if (app != nullptr) app->Stop(0);
        ZemaAppTest::TearDown();
        SNProxyClientCommon::ResetInstanceForTest();
        ClearVekPrivateMakers("SwitchingVertical");
        snsim.reset();
        world.Stop();
    }
    // The pointer still belongs to the map; it stays valid until another result with the same id
    // arrives or the fixture is destroyed. Null means that no result has come yet.
    MpRpcObj* Pending(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(id);
        return it == pending.end() ? nullptr : it->second.get();
    }

    static constexpr const char* kMaster = "5c1e0f3a-8b2d-4e6f-9a7b-0c1d2e3f4a5b";
    static constexpr const char* kOther = "6d2f1a4b-9c3e-4f70-8b8c-1d2e3f4a5b6c";
    test_support::SimulatedManagementPlane world;
    test_support::UnusedEndpoint info{"snproxy-info.sock"};
    test_support::UnusedEndpoint gateway{"snproxy-gw.sock"};
    std::unique_ptr<hostsim::snproxy::SnProxySim> snsim;
    std::atomic<bool> managerConnected{false};
    std::map<std::string, std::unique_ptr<MpRpcObj>> pending;
    ZemaApp* app = nullptr;
};

// Each relay reaches the SmartNIC it names as a request of the switching host service, and the
// SmartNIC's result comes back to the manager's pending request of its message id.
TEST_F(ZemaAppSmartNicHost, RelaysReachTheirSmartNicAndResultsThePendingRequests) {
    // The msg_id in each prepared answer is what names the pending request. The relayed requests
    // for recovery and admin state are empty, so the ids found at the end can only come from the
    // SmartNICs' answers.
    sw::HostConfigMsg config;
    config.set_msg_id("relay-hc");
    sw::VTEPRecoveryResultMsg recovered;
    recovered.set_msg_id("relay-rec");
    sw::VTEPAdminStateMgmtResultMsg adminDone;
    adminDone.set_msg_id("relay-admin");
    using Unified = tarvex::zem::messaging::SwitchingMpUnifiedMsg;
    snsim->Peer(kSnA)->SetReply(std::string(kSwitchingPrefix) + "HostConfigMsg",
                                SmartNicAnswer("HostConfigMsg", config, &Unified::mutable_host_config_msg));
    snsim->Peer(kSnB)->SetReply(
        std::string(kSwitchingPrefix) + "VTEPRecoveryRequestMsg",
        SmartNicAnswer("VTEPRecoveryResultMsg", recovered, &Unified::mutable_vtep_recovery_result_msg));
    snsim->Peer(kSnB)->SetReply(std::string(kSwitchingPrefix) + "VTEPAdminStateMgmtRequestMsg",
                                SmartNicAnswer("VTEPAdminStateMgmtResultMsg", adminDone,
                                               &Unified::mutable_vtep_admin_state_mgmt_result_msg));
    struct Case {
        const char* peer;
        const char* type;
        std::function<bool()> relay;
        const char* resultId;  // null: the answer is an echo the manager is not waiting for
    };
    const std::vector<Case> cases = {
        {kSnA, "HostConfigMsg", [&] { return app->SendHostConfigMsgToSN(config, kSnA); }, "relay-hc"},
        {kSnB, "VTEPRecoveryRequestMsg",
         [&] { return app->SendVTEPRecoveryRequestMsgToSN(sw::VTEPRecoveryRequestMsg(), kSnB); },
         "relay-rec"},
        {kSnB, "VTEPAdminStateMgmtRequestMsg",
         [&] { return app->SendVTEPAdminStateMgmtRequestMsgToSN(sw::VTEPAdminStateMgmtRequestMsg(), kSnB); },
         "relay-admin"},
        {kSnA, "VtepIPSyncMsg", [&] { return app->SendVtepIpSyncMsgToSN(sw::VtepIPSyncMsg(), kSnA); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string type = std::string(kSwitchingPrefix) + c.type;
        // The relay returns once the message has been handed over; that it arrived, and at which
        // SmartNIC, is checked at the peer.
        EXPECT_TRUE(c.relay());
        auto got = snsim->Peer(c.peer)->WaitForMessage(
            [&](const hostsim::mp::ReceivedMessage& r) { return r.type_name == type; },
            std::chrono::seconds(10));
        ASSERT_TRUE(got) << "the SmartNIC got no " << c.type;
        EXPECT_EQ(got->service, "tarvex.zem.messaging.L2HostService");
        EXPECT_EQ(got->method, hostsim::mp::kRpcMsgHandler);
        if (c.resultId != nullptr) {
            EXPECT_TRUE(Eventually([&] { return Pending(c.resultId) != nullptr; })) << c.resultId;
        }
    }
    EXPECT_NE(dynamic_cast<HostConfigMsgRpcObj*>(Pending("relay-hc")), nullptr);
    EXPECT_NE(dynamic_cast<VtepRecoveryResultRpcObj*>(Pending("relay-rec")), nullptr);
    EXPECT_NE(dynamic_cast<VtepAdminStateMgmtResultMsgRpcObj*>(Pending("relay-admin")), nullptr);
    // Two of the four relays go to this SmartNIC, the host configuration and the IP
    // synchronisation.
    EXPECT_EQ(log.Count(std::string("SendMsgtoSN: ") + kSnA + " succeeded."), 2u);
    // No SmartNIC takes a message of a type the table has no row for; an answer without an
    // open call of the SmartNIC is refused on every attempt of the budget.
    AppSlots().sendSleep = [](std::chrono::seconds) {};
    // Refused by its type before any attempt, so there is one line about the type and no error
    // line for the SmartNIC.
    EXPECT_FALSE(app->SendMsgToSN(std::string(kSwitchingPrefix) + "NoSuchMsg", "x", nullptr, kSnA));
    EXPECT_EQ(log.Count("Unsupported message type com.tarvex.zem.switching.NoSuchMsg to VEK"), 1u);
    // The type is known, but it answers a call, and this SmartNIC has none open. The send is tried
    // again until the budget is used, which leaves at least two error lines; the pauses take no
    // time because of the replacement above.
    EXPECT_FALSE(app->SendMsgToSN(std::string(kSwitchingPrefix) + "HostConfigAckMsg", "x", nullptr, kSnB));
    EXPECT_GE(log.Count(std::string("Error while sending to SN ") + kSnB), 2u);
}

// A SmartNIC reports an event to its host: the host passes it on to the management plane with
// the SmartNIC's suffix cut from the node name.
TEST_F(ZemaAppSmartNicHost, ASmartNicsEventReachesTheManagerUnderTheHostsName) {
    const std::string kEvent = std::string(kSwitchingPrefix) + "TransportNodeEventMsg";
    sw::TransportNodeEventMsg event;
    event.set_transport_node_id(test_support::SimulatedManagementPlane::kTnUuid);
    event.set_node_name("ulvo-17-sn1");
    hostsim::mp::HostCall call;
    call.target = "SwitchingVertical";
    // The SmartNIC uses the service that an agent uses towards its manager, because to a SmartNIC
    // the host takes the manager's place.
    call.service = "tarvex.zem.messaging.L2MpService";
    call.request.set_payload(
        SmartNicAnswer("TransportNodeEventMsg", event,
                       &tarvex::zem::messaging::SwitchingMpUnifiedMsg::mutable_transport_node_event_msg));
    // Set by hand, since this request is put together here and not by MakeHostRequest, which is
    // given the id as an argument.
    call.request.mutable_ctrl_headers()->set_correlation_id(hostsim::mp::NewCorrelationId());
    ASSERT_NE(snsim->Peer(kSnB)->CallHost(call), 0u);
    auto got = world.master->WaitForMessage(
        [&](const hostsim::mp::ReceivedMessage& r) { return r.type_name == kEvent; },
        std::chrono::seconds(10));
    ASSERT_TRUE(got) << "the manager got no event";
    sw::TransportNodeEventMsg sent;
    ASSERT_TRUE(sent.ParseFromString(test_support::FieldOf(
        got->envelope.payload(), hostsim::mp::UnifiedLayout::Switching().FieldFor(kEvent))));
    // The name went in as ulvo-17-sn1 and comes out without its last part, while the node id is
    // passed on unchanged. The manager thus sees the event under the host's name.
    EXPECT_EQ(sent.node_name(), "ulvo-17");
    EXPECT_EQ(sent.transport_node_id(), test_support::SimulatedManagementPlane::kTnUuid);
    EXPECT_EQ(log.Count("ZEMA SNHost received message from SN 10"), 1u);
}

// The agent on a SmartNIC: its host calls the switching host service through the simulated
// SmartNIC proxy; the request becomes a task whose reply completes the host's call, and the
// agent's own reports go to the listed host.
TEST_F(ZemaAppTest, OnASmartNicTheHostsRequestIsAnsweredThroughTheRelayClient) {
    const std::string kHost = test_support::SmartNicSideWorld::kHost;
    const std::string kHostConfig = std::string(kSwitchingPrefix) + "HostConfigMsg";
    const std::string kEvent = std::string(kSwitchingPrefix) + "TransportNodeEventMsg";
    test_support::SmartNicSideWorld sn;
    // Called after the fixture's SetUp, which had chosen the regular persona; this world replaces
    // it with the SmartNIC side and provides the proxy through which the host is reached.
    ASSERT_NO_FATAL_FAILURE(sn.SetUp("zema-sn-test", std::chrono::seconds(10)));
    hostsim::mp::Zira& host = sn.Host();
    AppSlots().makeHostConfigTask = [&](ZemaApp& sender, const std::string& corr, const std::string& replyTo,
                                        const sw::HostConfigMsg& msg,
                                        const pmqClientMessage*) -> zema::Runnable* {
        return new test_support::RecordingTask(journal, "HostConfigTask", [&sender, corr, replyTo, msg] {
            sw::HostConfigMsg reply = msg;
            // Tells this task's reply from an echo of the request, which has no generation; the
            // msg_id is kept, so that the host can match the reply to its relay.
            reply.set_generation(9);
            sender.HostConfigReply(corr, replyTo, reply);
        });
    };
    ZemaApp& app = Create();
    ASSERT_EQ(app.Start(), 0);
    ASSERT_TRUE(OutcomeIs(app, Outcome::kStarted));
    ASSERT_TRUE(app.snVekClient);
    SNProxyClientCommon::getInstance()->Start();
    ASSERT_TRUE(Eventually([&] { return app.snVekClient->GetConnectionState() == 2; }));

    sw::HostConfigMsg config;
    config.set_msg_id("relay-9");
    hostsim::mp::HostCall call;
    call.target = "SwitchingVertical";
    call.service = "tarvex.zem.messaging.L2HostService";
    call.request = hostsim::mp::MakeHostRequest(call.service, kHostConfig, config.SerializeAsString(),
                                                hostsim::mp::NewCorrelationId());
    const uint64_t id = host.CallHost(call);
    ASSERT_NE(id, 0u);
    auto result = host.WaitHostCall(id, std::chrono::seconds(10));
    ASSERT_TRUE(result) << "the host's request got no reply";
    EXPECT_EQ(result->code, 0) << result->message;
    ASSERT_EQ(result->replies.size(), 1u);
    sw::HostConfigMsg replied;
    ASSERT_TRUE(replied.ParseFromString(test_support::FieldOf(
        result->replies[0].payload(), hostsim::mp::UnifiedLayout::Switching().FieldFor(kHostConfig))));
    EXPECT_EQ(replied.generation(), 9u);
    EXPECT_EQ(replied.msg_id(), "relay-9");
    EXPECT_EQ(log.Count("sending HostConfig ack message"), 0u);  // none on a SmartNIC

    // A report of the agent's own has no reply-to: it goes to the one host listed.
    sw::TransportNodeEventMsg event;
    event.set_node_name("ulvo-17-sn1");
    // Without a reply-to there is no address in the message, so the receiver is taken from the
    // list of hosts, which has one entry.
    EXPECT_TRUE(app.SendMsg(kEvent, event.SerializeAsString(), nullptr, nullptr));
    auto got =
        host.WaitForMessage([&](const hostsim::mp::ReceivedMessage& r) { return r.type_name == kEvent; },
                            std::chrono::seconds(10));
    ASSERT_TRUE(got) << "the host got no event";
    EXPECT_EQ(got->service, "tarvex.zem.messaging.L2MpService");
    // The reply's line is written after its send returned, maybe after the host saw the reply.
    EXPECT_TRUE(Eventually([&] { return log.Count("SendMsgtoSNHost: " + kHost + " succeeded.") == 2; }));

    // A request (type 10) waits for the relay client, which is connected: it goes at once.
    const std::string kChecksum = std::string(kSwitchingPrefix) + "ChecksumMsg";
    std::atomic<int> pauses{0};
    // Counts the pauses instead of making them. Zero pauses shows that the connection check looked
    // at the relay client: on a SmartNIC that is the connection in use.
    AppSlots().sendSleep = [&](std::chrono::seconds) { ++pauses; };
    sw::ChecksumMsg checksum;
    checksum.set_transport_node_id("tn-sn");
    EXPECT_TRUE(app.SendMsg(kChecksum, checksum.SerializeAsString(), nullptr, nullptr));
    EXPECT_EQ(pauses.load(), 0);
    EXPECT_EQ(log.Count("Not connected to VEK"), 0u);
    EXPECT_TRUE(
        host.WaitForMessage([&](const hostsim::mp::ReceivedMessage& r) { return r.type_name == kChecksum; },
                            std::chrono::seconds(10)))
        << "the host got no checksum";
    // The application is destroyed here and not in TearDown, because sn is a local of this test
    // and the relay client must not outlive the world it is connected to.
    app.Stop(0);
    zema::DeleteTaskThreadObjects();
    ZemaApp::DestroyInstance();
    sn.TearDown();
}

// A realised host configuration that a second writer stores in the local database, naming the
// open call's correlation id in its stored header, completes that call at the management plane.
TEST_F(ZemaAppOverLoopback, RealizedHostConfigInTheDatabaseCompletesTheOpenCall) {
    test_support::ConnectedDatabase db;
    ASSERT_TRUE(db.Start());
    // The handler is made by the test, as this host's start was given no database client. The
    // reference held here keeps it alive until the end of the test.
    boost::intrusive_ptr<zema::TarnDbHandler> handler(new zema::TarnDbHandler(db.client(), &provider));
    // The monitor is set up and given time to settle before anything is written; a write made
    // earlier might not be reported to it as a change.
    ASSERT_TRUE(handler->ConfigureMonitor());
    ASSERT_TRUE(tarndb::testing::Settle(*db.client()));
    std::mutex seenMutex;
    std::string seenCorr, seenReplyTo;
    bool seenHeader = false;
    // Runs on the thread that delivers the message, so the values are kept under a lock. They are
    // the only record of which call is open, and the header for the database is built from them
    // below.
    AppSlots().makeHostConfigTask = [&](ZemaApp&, const std::string& corr, const std::string& replyTo,
                                        const tarvex::zem::switching::HostConfigMsg&,
                                        const pmqClientMessage* received) -> zema::Runnable* {
        std::lock_guard<std::mutex> lock(seenMutex);
        seenCorr = corr;
        seenReplyTo = replyTo;
        // The factory gets the message as received, its header with it.
        seenHeader = received != nullptr && received->amqpHeader != nullptr;
        return nullptr;  // the configuration is realised by another writer of the database
    };
    const std::string kHostConfig = "com.tarvex.zem.switching.HostConfigMsg";
    tarvex::zem::switching::HostConfigMsg config;
    config.set_transport_node_id(test_support::SimulatedManagementPlane::kTnUuid);
    const std::string corr = hostsim::mp::NewCorrelationId();
    const uint64_t id = CallHost(kHostConfig, config.SerializeAsString(), corr);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(seenMutex);
        return !seenCorr.empty();
    }));
    EXPECT_EQ(seenCorr, corr);
    EXPECT_TRUE(seenHeader);

    // The header is built as a second writer would keep it, with the correlation id and the
    // reply-to of the open call. The document has to be finished before its size and bytes are
    // read.
    bsonlegacy::bson header;
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_string(&header, "amqp_correlationId", seenCorr.c_str());
    bsonlegacy::bson_append_string(&header, "amqp_replyTo", seenReplyTo.c_str());
    bsonlegacy::bson_finish(&header);
    tarvex::zem::tarndb::RealizedHostConfigMsg realized;
    Util::StringToUuidMsg(test_support::SimulatedManagementPlane::kTnUuid, *realized.mutable_id());
    realized.set_result_code(0);
    realized.set_result_message("realized by the host");
    // The bytes are copied together with their size, because a bson document contains zero bytes
    // and would be cut short as a C string. The copy also allows the document to be destroyed
    // right after.
    realized.mutable_header()->set_raw_header(
        std::string(bsonlegacy::bson_data(&header), bsonlegacy::bson_size(&header)));
    bsonlegacy::bson_destroy(&header);
    tarvex::zem::switching::HostConfigMsg replied;
    ASSERT_NO_FATAL_FAILURE(WriteRealizedAndReadTheAnswer(*db.sim, *world.master, id, realized, &replied));
    // The text comes from the database object, not from the task, which never existed; it proves
    // that the monitor's report completed the call.
    EXPECT_EQ(replied.result_message(), "realized by the host");
    EXPECT_EQ(replied.transport_node_id(), test_support::SimulatedManagementPlane::kTnUuid);
    // Closed while the database is still there, as db is a local of this test and goes when the
    // function ends.
    handler->Close();
}

}  // namespace
}  // namespace zem::Korvel
