// LumoHandler against the real helper (hostsim/zemalumo/zemaLumo.py, a child process) over its
// Unix socket: the start dialogue, commands and RPCs, and the helper's faults (dies in a call and
// in its dialogue, stalls, half a reply, never gets ready, refuses the login, floods its output).
#include "app/zema/ulvo/lumo_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "app/zema/common/util.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "framework/util/shutdown_pipe.h"
#include "framework/util/take_down_deadline.h"
#include "platform/rix/workflow_recorder.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/lumo_helper.h"
#include "tests/fixtures/process_state.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/thread_state.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::zema {
namespace {

using test_support::Eventually;
using namespace std::chrono_literals;

class LumoHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        Slots() = UlvoSlots();
        Slots().setZemaLumoReady = [this] { ready_ = true; };
        Slots().setZemaLumoNotReady = [this] { ready_ = false; };
        State("{}");
    }
    void TearDown() override {
        lumo_.reset();
        Slots() = UlvoSlots();
    }

    LumoHandlerOptions Options() {
        LumoHandlerOptions o = test_support::LumoHelperOptions(dir_, &clock_);
        o.replyTimeoutSec = 1;
        return o;
    }
    LumoHandler& Make(LumoHandlerOptions o) {
        lumo_ = std::make_unique<LumoHandler>(std::move(o));
        lumo_->SetLogin("zem-user", "");
        return *lumo_;
    }
    LumoHandler& Make() { return Make(Options()); }

    void State(const std::string& json) { dir_.Write("state.json", json); }
    // The requests the helper logged, in order ("request CODE DATA").
    std::vector<std::string> Requests() {
        std::ifstream in(dir_.Path("lumo.log"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("request ", 0) == 0) out.push_back(line.substr(8));
        }
        return out;
    }
    size_t Starts() {
        std::ifstream in(dir_.Path("lumo.log"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.rfind("start ", 0) == 0 ? 1 : 0;
        return n;
    }

    test_support::TempDir dir_{"lumo"};
    test_support::UlvoTestClock clock_;
    std::unique_ptr<LumoHandler> lumo_;
    std::atomic<bool> ready_{false};
};

TEST_F(LumoHandlerTest, StartWalksTheDialogueAndCallsReachTheHelper) {
    LumoHandler& lumo = Make();
    ASSERT_EQ(lumo.Start(), 0);
    EXPECT_TRUE(ready_);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"10 ping", "10 login=" + GetUlvoVersion() + "|zem-user|",
                                                    "10 ping"}));
    std::string reply;
    EXPECT_EQ(lumo.InvokeCommand("getVm(id=1)", "ok", reply), 0);
    EXPECT_EQ(lumo.InvokeCommand("getVm(id=2)", "", reply), 0);
    State(R"({"commands": {"getVm": "nope"}})");
    EXPECT_EQ(lumo.InvokeCommand("getVm(id=3)", "ok", reply), -1);
    EXPECT_EQ(reply, "nope");
    EXPECT_EQ(lumo.InvokeRPC(kLumoPendoPathQuery, "/vm/x.cfg", 9, reply), 0u);
    EXPECT_EQ(reply, "/vm/x.cfg");
    State(R"({"rpc": {"22": [5, "disabled"], "15": [0, ""]}})");
    EXPECT_EQ(lumo.InvokeRPC(kLumoRuntimeUpdateOff, nullptr, 0, reply), 5u);
    EXPECT_EQ(reply, "disabled");
    EXPECT_EQ(lumo.InvokeRPC(kLumoTransportNodeId, "tn-1", 4, reply), 0u);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(Requests().back(), "15 " + std::string("746e2d31"));
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(LumoHandlerTest, DialogueVariants) {
    struct Case {
        const char* name;
        const char* state;
        int result;
        bool loginSent;
    } cases[] = {
        {"ready at once", R"({"fault": "skip_login"})", 0, false},
        {"login refused", R"({"fault": "refuse_login"})", -1, true},
        {"never ready", R"({"fault": "never_ready"})", -1, true},
        {"floods stdout", R"({"flood": 2000000})", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State(c.state);
        std::remove(dir_.Path("lumo.log").c_str());
        LumoHandlerOptions o = Options();
        o.readyPings = 5;
        LumoHandler& lumo = Make(o);
        EXPECT_EQ(lumo.Start(), c.result);
        bool login = false;
        for (const auto& r : Requests()) login = login || r.rfind("10 login=", 0) == 0;
        EXPECT_EQ(login, c.loginSent);
        EXPECT_EQ(ready_.load(), c.result == 0);
        if (std::string(c.name) == "never ready") {
            size_t pings = 0;
            for (const auto& r : Requests()) pings += r == "10 ping" ? 1 : 0;
            EXPECT_EQ(pings, 1u + 5u);
        }
        lumo_.reset();
    }
}

TEST_F(LumoHandlerTest, CallsBeforeStartRpcFailsQuietlyCommandStartsTheHelper) {
    LumoHandler& lumo = Make();
    std::string reply;
    EXPECT_EQ(lumo.InvokeRPC(kLumoPendoPathQuery, "x", 1, reply), kLumoLocalFailure);
    EXPECT_EQ(reply, "LumoHandler not initialized");
    EXPECT_EQ(lumo.HelperPid(), -1);
    EXPECT_EQ(lumo.InvokeCommand("getVm(id=1)", "ok", reply), -1);
    EXPECT_EQ(reply, "LumoHandler not initialized");
    EXPECT_GT(lumo.HelperPid(), 0);
    EXPECT_TRUE(lumo.Connected());
    EXPECT_EQ(lumo.InvokeCommand("getVm(id=1)", "ok", reply), 0);
}

TEST_F(LumoHandlerTest, HelperKilledInACallIsRestartedBeforeTheCallReturns) {
    LumoHandler& lumo = Make();
    ASSERT_EQ(lumo.Start(), 0);
    const int first = lumo.HelperPid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    std::string reply;
    EXPECT_EQ(lumo.InvokeRPC(kLumoPendoPathQuery, "x", 1, reply), kLumoLocalFailure);
    EXPECT_TRUE(reply == "Internal Socket error in reading data." ||
                reply == "Internal Socket error in sending data.")
        << reply;
    EXPECT_NE(lumo.HelperPid(), first);
    EXPECT_TRUE(ready_);
    EXPECT_EQ(lumo.InvokeRPC(kLumoPendoPathQuery, "y", 1, reply), 0u);
    EXPECT_EQ(reply, "y");
    // Only helpers this handler started were ever signalled.
    std::ifstream ps(dir_.Path("lumo.ps"));
    for (std::string line; std::getline(ps, line);) {
        EXPECT_NE(line.find("process [" + std::to_string(first) + "] killed"), std::string::npos) << line;
    }
}

TEST_F(LumoHandlerTest, StalledOrHalfRepliesTimeOutAndRespawnsStayBounded) {
    for (const char* fault : {"silent", "half"}) {
        SCOPED_TRACE(fault);
        LumoHandler& lumo = Make();
        ASSERT_EQ(lumo.Start(), 0);
        State(std::string(R"({"fault": ")") + fault + "\"}");
        std::string reply;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lumo.InvokeCommand("getVm(id=1)", "ok", reply), -1);
        EXPECT_EQ(reply, "socket read failed");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_FALSE(ready_);
        State("{}");
        EXPECT_EQ(lumo.InvokeCommand("getVm(id=2)", "ok", reply), -1);
        EXPECT_EQ(lumo.InvokeCommand("getVm(id=3)", "ok", reply), 0);
        EXPECT_TRUE(ready_);
        lumo_.reset();
    }
}

TEST_F(LumoHandlerTest, HelperDyingInItsDialogueFailsTheStartInBoundedTime) {
    State(R"({"fault": "die_on_login"})");
    LumoHandler& lumo = Make();
    EXPECT_EQ(lumo.Start(), -1);
    EXPECT_FALSE(ready_);
    EXPECT_LE(Starts(), 3u);
}

// The helper dies at its first ping of the ready wait, once: the nested respawn brings up a
// second helper that gets ready, and the start succeeds through it.
TEST_F(LumoHandlerTest, AHelperThatDiesOnceInItsDialogueIsReplacedAndTheStartSucceeds) {
    State(R"({"command_faults": [{"name": "ping", "call": 2, "action": "die"}]})");
    LumoHandler& lumo = Make();
    EXPECT_EQ(lumo.Start(), 0);
    EXPECT_TRUE(ready_);
    EXPECT_EQ(Starts(), 2u);
    std::string reply;
    EXPECT_EQ(lumo.InvokeCommand("getVm(id=1)", "ok", reply), 0);
}

// A call that waits for a reply the helper never sends (its full 300 s), and a second caller
// waiting for the handler's lock behind it, both end at the stop: StopCalls (the agent's
// take-down) or the agent's shutdown. The cut call fails as a failed read does, with one INFO
// line and no ERROR, and neither ends the helper nor starts a new one; no call reaches the
// helper after the stop until Start takes calls again.
TEST_F(LumoHandlerTest, TheStopEndsACallInFlightAndTheCallersWaitingForTheLock) {
    test_support::SyslogCapture log;
    for (const bool byShutdown : {false, true}) {
        SCOPED_TRACE(byShutdown ? "the agent's shutdown" : "StopCalls");
        std::remove(dir_.Path("lumo.log").c_str());
        State("{}");
        LumoHandlerOptions o = Options();
        o.replyTimeoutSec = 300;
        LumoHandler& lumo = Make(o);
        ASSERT_EQ(lumo.Start(), 0);
        const size_t dialogue = Requests().size();
        State(R"({"fault": "silent"})");
        std::string commandReply;
        std::string rpcReply;
        auto inFlight = std::async(std::launch::async,
                                   [&] { return lumo.InvokeCommand("getVm(id=1)", "ok", commandReply); });
        ASSERT_TRUE(Eventually([&] { return Requests().size() == dialogue + 1; }));
        std::atomic<pid_t> waiter{0};
        auto queued = std::async(std::launch::async, [&] {
            waiter = test_support::ThreadId();
            return lumo.InvokeRPC(kLumoPendoPathQuery, "x", 1, rpcReply);
        });
        ASSERT_TRUE(Eventually(
            [&] { return waiter != 0 && test_support::BlockedOnLockOf(waiter, &lumo, sizeof(lumo)); }));

        const int helper = lumo.HelperPid();
        log.Clear();
        if (byShutdown) {
            Util::CloseShutdownPipe();
        } else {
            lumo.StopCalls();
        }
        const bool ended = test_support::Ready(inFlight, 30s) && test_support::Ready(queued, 30s);
        EXPECT_TRUE(ended) << "the calls still wait after the stop";
        // Ends the waits so that a failure reports instead of hanging.
        if (!ended) {
            State("{}");
            ::kill(lumo.HelperPid(), SIGKILL);
        }
        EXPECT_EQ(inFlight.get(), -1);
        EXPECT_EQ(commandReply, "socket read failed");
        EXPECT_EQ(queued.get(), kLumoLocalFailure);
        EXPECT_EQ(rpcReply, "LumoHandler stopped");
        std::string reply;
        EXPECT_EQ(lumo.InvokeCommand("getVm(id=2)", "ok", reply), -1);
        EXPECT_EQ(reply, "LumoHandler stopped");
        EXPECT_EQ(Requests().size(), dialogue + 1);
        EXPECT_EQ(Starts(), 1u);
        EXPECT_EQ(log.Count("level=\"ERROR\""), 0u) << log.All();
        EXPECT_EQ(log.Count("[getVm(id=1)] cut short by the stop"), 1u) << log.All();
        EXPECT_EQ(::kill(helper, 0), 0) << "the stop ended the helper to start it again";

        if (byShutdown) {
            ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        }
        State("{}");
        ASSERT_EQ(lumo.Start(), 0);
        EXPECT_EQ(lumo.InvokeCommand("getVm(id=3)", "ok", reply), 0);
        lumo_.reset();
    }
}

// The two removal tools of the take-down share one deadline, kill graces included: a tool that
// never ends (deaf to SIGTERM or not) is killed within its half, and both tools always run. The
// take-down's deadline, when it leaves less, shortens the step (each tool keeps its floor).
TEST_F(LumoHandlerTest, RemovalToolsShareOneDeadline) {
    const std::string log = dir_.Path("tools.log");
    ::setenv("ZEM_TOOL_LOG", log.c_str(), 1);
    const std::vector<std::string> both = {"permission --remove", "deluser zem-user"};
    struct Case {
        const char* stalled;
        bool deaf;
        std::chrono::milliseconds takeDownLeft;  // 0: no take-down under way
        std::chrono::milliseconds within;        // how long the step may take at most
    } cases[] = {
        {"permission", false, 0ms, 2s}, {"deluser", false, 0ms, 2s},
        {"all", false, 0ms, 2s},        {"all", true, 0ms, 2s},
        {"all", true, 1500ms, 1500ms},  {"all", true, 1ms, 2 * kLumoRemovalToolFloor},
    };
    LumoHandler& lumo = Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stalled) + (c.deaf ? " deaf" : "") + " " +
                     std::to_string(c.takeDownLeft.count()));
        std::remove(log.c_str());
        ::setenv("ZEM_TOOL_STALL", c.stalled, 1);
        if (c.deaf) ::setenv("ZEM_TOOL_IGNORE_TERM", "1", 1);
        if (c.takeDownLeft.count() > 0) Util::TakeDownDeadline::Process().Begin(c.takeDownLeft);
        const auto start = std::chrono::steady_clock::now();
        if (c.takeDownLeft.count() > 0)
            lumo.RemovePermissionAndDeleteUser("zem-user");
        else
            lumo.RemovePermissionAndDeleteUser("zem-user", 2s);
        const auto took = std::chrono::steady_clock::now() - start;
        Util::TakeDownDeadline::Process().Reset();
        ::unsetenv("ZEM_TOOL_IGNORE_TERM");
        // Each tool on its own would have had 10 s, and the step alone 5 s; the margin is for the
        // reaping of the killed tools.
        EXPECT_LT(took, c.within + 400ms);
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        EXPECT_EQ(lines, both);
    }
    ::unsetenv("ZEM_TOOL_STALL");
    ::unsetenv("ZEM_TOOL_LOG");
}

TEST_F(LumoHandlerTest, LoginCredentialIsNeverLogged) {
    test_support::SyslogCapture syslog;
    syslog.AtLevel(LOG_LEVEL_TRACE);
    rix::WorkflowRecorder::Reset();
    State(R"({"fault": "refuse_login"})");
    LumoHandler& lumo = Make();
    lumo.SetLogin("zem-user", "s3cret-pass");
    EXPECT_EQ(lumo.Start(), -1);
    EXPECT_TRUE(Requests().size() >= 2 && Requests()[1].find("s3cret-pass") != std::string::npos);
    EXPECT_EQ(syslog.All().find("s3cret-pass"), std::string::npos);
    bool loginSpan = false;
    for (const auto& span : rix::WorkflowRecorder::FinishedSpans()) {
        for (const auto& [key, value] : span.tags) {
            EXPECT_EQ(value.find("s3cret-pass"), std::string::npos) << span.name << " " << key;
            loginSpan = loginSpan || value.rfind("login=", 0) == 0;
        }
    }
    EXPECT_TRUE(loginSpan);
}

TEST_F(LumoHandlerTest, RemovalToolsRunWithTheUserAsOneArgument) {
    const std::string log = dir_.Path("tools.log");
    ::setenv("ZEM_TOOL_LOG", log.c_str(), 1);
    LumoHandler& lumo = Make();
    lumo.RemovePermissionAndDeleteUser("zem-user; touch /tmp/x");
    ::setenv("ZEM_TOOL_EXIT", "1", 1);
    EXPECT_EQ(lumo.DeleteUser("zem-user"), -1);
    EXPECT_EQ(lumo.RemovePermission(), -1);
    ::unsetenv("ZEM_TOOL_EXIT");
    ::unsetenv("ZEM_TOOL_LOG");
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "permission --remove");
    EXPECT_EQ(lines[1], "deluser zem-user; touch /tmp/x");
}

// The helper's end takes its whole process group: a process the helper started (here one that
// ignores SIGTERM, as the helper does) goes with it, frozen or not.
TEST_F(LumoHandlerTest, TerminatingTheHelperEndsWhatItStarted) {
    for (const bool freeze : {false, true}) {
        SCOPED_TRACE(freeze ? "frozen" : "running");
        LumoHandlerOptions o = Options();
        o.extraArgs.insert(o.extraArgs.end(), {"--child", "--ignore-term"});
        LumoHandler& lumo = Make(o);
        ASSERT_EQ(lumo.Start(), 0);
        const int helper = lumo.HelperPid();
        // "child PID"
        int child = 0;
        std::ifstream in(dir_.Path("lumo.log"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("child ", 0) == 0) child = std::atoi(line.c_str() + 6);
        ASSERT_GT(child, 0);
        if (freeze) {
            ASSERT_EQ(::kill(helper, SIGSTOP), 0);
        }
        lumo.TerminateZemaLumoPy();
        EXPECT_EQ(::waitpid(helper, nullptr, WNOHANG), -1) << "the helper was not reaped";
        EXPECT_TRUE(Eventually([&] { return test_support::GoneOrZombie(child); }))
            << "its process " << child << " was left running";
    }
}

}  // namespace
}  // namespace zem::zema
