// Util::RunChild with real children: the normal exit and its input, the time-out, the output
// cap, the stop request and the agent's shutdown, a child that ignores SIGTERM, and grandchildren
// that hold the output pipe, inside the group and outside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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

// The cap bounds what is kept, not what the child does: a child that prints past it runs on to its
// end (its marker is written, its exit code comes back), the rest is read and dropped, and one
// WARNING gives the count. Only a caller that asks for it ends the child at the cap.
TEST(RunChildTest, OutputPastTheCapIsDroppedWhileTheChildRunsToItsEnd) {
    struct Case {
        const char* name;
        bool endAtCap;
        bool lines;
        size_t bytes;  // what the child prints before its marker
        Util::ChildEnd end;
        bool marker;
        size_t kept;  // bytes kept in out, or the bytes of lines handed on
        size_t dropped;
    };
    const Case cases[] = {
        {"past the cap", false, false, 200000, Util::ChildEnd::Exited, true, 5000, 195000},
        {"exactly the cap", false, false, 5000, Util::ChildEnd::Exited, true, 5000, 0},
        {"ended at the cap when asked", true, false, 200000, Util::ChildEnd::OutputCapped, false, 5000, 0},
        // "filler\n" lines: each is handed on whole, nothing is held past one line.
        {"lines, each under the cap", false, true, 700000, Util::ChildEnd::Exited, true, 700000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zem::test_support::SyslogCapture logs;
        TempDir dir("run-child-cap");
        const std::string marker = dir.Path("ran-to-its-end");
        const std::string script =
            "yes filler | head -c " + std::to_string(c.bytes) + "; sleep 0.2; : > " + marker;
        Util::ChildRequest request = Request({"sh", "-c", script});
        request.maxOutputBytes = 5000;
        request.endAtCap = c.endAtCap;
        size_t handed = 0;
        size_t lines = 0;
        if (c.lines) {
            request.outputLine = [&](const std::string& line) {
                EXPECT_EQ(line, "filler");
                handed += line.size() + 1;
                ++lines;
            };
        }
        Util::ChildResult result = Util::RunChild(request);
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(std::filesystem::exists(marker), c.marker);
        EXPECT_EQ(c.lines ? handed : result.out.size(), c.kept);
        if (c.lines) {
            EXPECT_EQ(lines, 100000u);
            EXPECT_TRUE(result.out.empty());
        }
        EXPECT_EQ(result.droppedBytes, c.dropped);
        EXPECT_EQ(logs.MessagesContaining("past its output cap").size(), c.dropped > 0 ? 1u : 0u);
        if (c.end == Util::ChildEnd::Exited) {
            EXPECT_EQ(result.exitCode, 0);
        }
    }

    // One line longer than the cap: its head is handed on, the rest dropped; a last line without
    // its end is handed on too. Discarded output is never capped.
    zem::test_support::SyslogCapture logs;
    Util::ChildRequest longLine =
        Request({"sh", "-c", "head -c 9000 /dev/zero | tr '\\0' x; printf '\\nlast'"});
    longLine.maxOutputBytes = 5000;
    std::vector<std::string> seen;
    longLine.outputLine = [&](const std::string& line) { seen.push_back(line); };
    Util::ChildResult result = Util::RunChild(longLine);
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(seen, (std::vector<std::string>{std::string(5000, 'x'), "last"}));
    EXPECT_EQ(result.droppedBytes, 4000u);
    EXPECT_EQ(logs.MessagesContaining("printed [4000] bytes past its output cap of [5000] bytes").size(), 1u);
    Util::ChildRequest discard = Request({"head", "-c", "200000", "/dev/zero"});
    discard.maxOutputBytes = 10;
    discard.discardOutput = true;
    Util::ChildResult dropped = Util::RunChild(discard);
    EXPECT_TRUE(dropped.Succeeded());
    EXPECT_TRUE(dropped.out.empty());
    EXPECT_EQ(dropped.droppedBytes, 0u);
}

// A short-lived tool dies with the agent too, however the agent ends: a killed agent's child gets
// the parent-death signal instead of running on.
TEST(RunChildTest, AChildDiesWithTheAgentThatRunsIt) {
    TempDir dir("run-child-pdeath");
    const std::string pidFile = dir.Path("child");
    const pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        // The agent of this test: runs a tool that would take a minute.
        Util::RunChild(
            Request({"sh", "-c", "echo $$ > " + pidFile + "; exec sleep 60"}, milliseconds(60000)));
        _exit(0);
    }
    ASSERT_TRUE(Eventually([&] { return PidIn(pidFile) > 0; }));
    const pid_t child = PidIn(pidFile);
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
    const bool ended = Eventually([&] { return Gone(child); }, milliseconds(10000));
    if (!ended) kill(child, SIGKILL);
    EXPECT_TRUE(ended) << "the tool outlived its agent";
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
