// Util::RunChild with real children: the normal exit and its input, the time-out, the output
// cap, the stop request and the agent's shutdown, a child that ignores SIGTERM, and grandchildren
// that hold the output pipe, inside the group and outside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/util/argv_command.h"
#include "framework/util/shutdown_pipe.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/process_state.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zem::test_support::Eventually;
using zem::test_support::TempDir;

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The pid a script wrote into `path`; 0 when there is none yet.
pid_t PidIn(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Whether `pid` is gone or only a zombie that is not ours.
bool Gone(pid_t pid) {
    return zem::test_support::GoneOrZombie(pid);
}

Util::ChildRequest Request(std::vector<std::string> args, milliseconds timeout = milliseconds(10000)) {
    Util::ChildRequest request;
    request.args = std::move(args);
    request.timeout = timeout;
    return request;
}

TEST(RunChildTest, ExitStatusInputAndOutputs) {
    Util::ChildRequest cat = Request({"cat"});
    cat.input = std::string(300000, 'k');
    Util::ChildResult fed = Util::RunChild(cat);
    EXPECT_TRUE(fed.Succeeded());
    EXPECT_EQ(fed.out, cat.input);

    Util::ChildRequest both = Request({"sh", "-c", "printf out; printf err >&2; exit 7"});
    both.stderrMode = Util::ChildStderr::Collect;
    Util::ChildResult seven = Util::RunChild(both);
    EXPECT_EQ(seven.end, Util::ChildEnd::Exited);
    EXPECT_EQ(seven.exitCode, 7);
    EXPECT_EQ(seven.out, "out");
    EXPECT_EQ(seven.err, "err");

    Util::ChildResult own = Util::RunChild(Request({"sh", "-c", "kill -USR1 $$"}));
    EXPECT_EQ(own.end, Util::ChildEnd::Exited);
    EXPECT_EQ(own.signal, SIGUSR1);
    EXPECT_EQ(own.exitCode, -1);

    Util::ChildRequest env = Request({"sh", "-c", "echo \"$ZEM_PROBE\"; echo \"$HOME\""});
    env.env = std::vector<std::string>{"ZEM_PROBE=pnic0"};
    EXPECT_EQ(Util::RunChild(env).out, "pnic0\n\n");

    // Its own process group: the group id is the child's pid.
    Util::ChildResult group = Util::RunChild(Request({"sh", "-c", "echo $$; ps -o pgid= -p $$"}));
    const size_t nl = group.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(std::stoi(group.out.substr(0, nl)), std::stoi(group.out.substr(nl + 1)));

    zem::test_support::SyslogCapture logs;
    EXPECT_EQ(Util::RunChild(Request({"/nonexistent/tool"})).end, Util::ChildEnd::NotStarted);
    EXPECT_EQ(Util::RunChild(Request({})).end, Util::ChildEnd::NotStarted);
    EXPECT_EQ(logs.MessagesContaining("errorCode=\"ERR_ULVO_POPEN_FAIL\"").size(), 2u);
}

TEST(RunChildTest, TimeOutKillsTheGroup) {
    TempDir dir("run-child");
    const std::string pidFile = dir.Path("grandchild");
    // The grandchild shares the group and the output pipe; the kill of the group ends both.
    Util::ChildRequest request =
        Request({"sh", "-c", "sleep 30 & echo $! > " + pidFile + "; echo started; wait"}, milliseconds(300));
    const Clock::time_point start = Clock::now();
    Util::ChildResult result = Util::RunChild(request);
    EXPECT_EQ(result.end, Util::ChildEnd::TimedOut);
    EXPECT_GE(Since(start), milliseconds(300));
    EXPECT_LT(Since(start), milliseconds(2500));
    EXPECT_EQ(result.out, "started\n");
    const pid_t grandchild = PidIn(pidFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(Eventually([&] { return Gone(grandchild); }));
}

// A child that prints without end and without a cap still meets its time-out.
TEST(RunChildTest, EndlessPrinterMeetsItsTimeOut) {
    Util::ChildRequest request = Request({"yes", "pnic0"}, milliseconds(300));
    request.discardOutput = true;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Util::RunChild(request).end, Util::ChildEnd::TimedOut);
    EXPECT_LT(Since(start), milliseconds(2500));
}

TEST(RunChildTest, ChildThatIgnoresSigtermIsKilledAfterTheGrace) {
    Util::ChildRequest request =
        Request({"sh", "-c", "trap '' TERM; echo ready; sleep 30; echo late"}, milliseconds(200));
    const Clock::time_point start = Clock::now();
    Util::ChildResult result = Util::RunChild(request);
    EXPECT_EQ(result.end, Util::ChildEnd::TimedOut);
    EXPECT_TRUE(WIFSIGNALED(result.rawStatus) && WTERMSIG(result.rawStatus) == SIGKILL);
    EXPECT_GE(Since(start), milliseconds(1100));  // the time-out and the SIGTERM grace
    EXPECT_LT(Since(start), milliseconds(3500));
    EXPECT_EQ(result.out, "ready\n");
}

TEST(RunChildTest, OutputOverTheCapKillsTheChild) {
    Util::ChildRequest request = Request({"cat", "/dev/zero"});
    request.maxOutputBytes = 5000;
    Util::ChildResult result = Util::RunChild(request);
    EXPECT_EQ(result.end, Util::ChildEnd::OutputCapped);
    EXPECT_EQ(result.out.size(), 5000u);

    // Exactly the cap is not over it; discarded output is never capped.
    Util::ChildRequest exact = Request({"head", "-c", "5000", "/dev/zero"});
    exact.maxOutputBytes = 5000;
    EXPECT_TRUE(Util::RunChild(exact).Succeeded());
    Util::ChildRequest discard = Request({"head", "-c", "200000", "/dev/zero"});
    discard.maxOutputBytes = 10;
    discard.discardOutput = true;
    Util::ChildResult dropped = Util::RunChild(discard);
    EXPECT_TRUE(dropped.Succeeded());
    EXPECT_TRUE(dropped.out.empty());
}

TEST(RunChildTest, StopRequestKillsTheChild) {
    std::atomic<bool> stop{false};
    Util::ChildRequest request = Request({"sleep", "30"}, milliseconds(30000));
    request.stopRequested = [&] { return stop.load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(200));
        stop = true;
    });
    const Clock::time_point start = Clock::now();
    Util::ChildResult result = Util::RunChild(request);
    stopper.join();
    EXPECT_EQ(result.end, Util::ChildEnd::Stopped);
    EXPECT_LT(Since(start), milliseconds(2000));
    EXPECT_TRUE(WIFSIGNALED(result.rawStatus) && WTERMSIG(result.rawStatus) == SIGTERM);

    // A stop asked for before the call stops the child at once.
    stop = true;
    const Clock::time_point again = Clock::now();
    EXPECT_EQ(Util::RunChild(request).end, Util::ChildEnd::Stopped);
    EXPECT_LT(Since(again), milliseconds(1500));
}

TEST(RunChildTest, AgentShutdownStopsTheChildUnlessToldOtherwise) {
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    std::thread closer([] {
        std::this_thread::sleep_for(milliseconds(200));
        Util::CloseShutdownPipe();
    });
    const Clock::time_point start = Clock::now();
    Util::ChildResult result = Util::RunChild(Request({"sleep", "30"}, milliseconds(30000)));
    closer.join();
    EXPECT_EQ(result.end, Util::ChildEnd::Stopped);
    EXPECT_LT(Since(start), milliseconds(2000));

    // A take-down step still runs its command to its end.
    Util::ChildRequest late = Request({"sh", "-c", "sleep 0.2; echo done"});
    late.stopAtShutdown = false;
    Util::ChildResult done = Util::RunChild(late);
    EXPECT_TRUE(done.Succeeded());
    EXPECT_EQ(done.out, "done\n");
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
}

TEST(RunChildTest, GrandchildOutsideTheGroupNeverHoldsTheRun) {
    struct Case {
        const char* name;
        std::string tail;  // what the child does after starting the holder
        milliseconds timeout;
        Util::ChildEnd end;
    };
    const std::vector<Case> cases = {
        {"child exits", "echo done", milliseconds(10000), Util::ChildEnd::Exited},
        {"child times out", "echo done; exec sleep 30", milliseconds(300), Util::ChildEnd::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("run-child");
        const std::string pidFile = dir.Path("holder");
        // setsid puts the holder in a session (and group) of its own, so no kill of the child's
        // group reaches it, and it keeps the output pipe open for 30 s.
        Util::ChildRequest request =
            Request({"sh", "-c", "setsid sleep 30 & echo $! > " + pidFile + "; " + c.tail}, c.timeout);
        const Clock::time_point start = Clock::now();
        Util::ChildResult result = Util::RunChild(request);
        EXPECT_EQ(result.end, c.end);
        EXPECT_LT(Since(start), c.timeout.count() < 1000 ? milliseconds(3500) : milliseconds(3000));
        EXPECT_EQ(result.out, "done\n");
        const pid_t holder = PidIn(pidFile);
        ASSERT_GT(holder, 0);
        EXPECT_FALSE(Gone(holder));
        kill(holder, SIGKILL);
    }
}

TEST(RunChildTest, ExecuteArgvGetOutputReportsEachEnd) {
    std::string out;
    EXPECT_EQ(
        Util::ExecuteArgvGetOutput({"sh", "-c", "echo partial; exit 3"}, "", out, 0, milliseconds(5000)), 3);
    EXPECT_EQ(out, "partial\n");
    EXPECT_EQ(Util::ExecuteArgvGetOutput({"sleep", "30"}, "", out, 0, milliseconds(200)), -1);
    std::atomic<bool> stop{true};
    EXPECT_EQ(Util::ExecuteArgvGetOutput({"sleep", "30"}, "", out, 0, milliseconds(30000), false,
                                         [&] { return stop.load(); }),
              -1);
}

}  // namespace
