// The long-lived helpers' start and end (Util::StartHelper, EndHelper, ReapHelperIfEnded) with real
// children: a helper keeps running when the thread that asked for it ends, and dies when the
// process that started it is killed; ending a helper ends its whole process group, whether the
// helper ends on SIGTERM, ignores it (as its child does), is frozen, or has ended already and left
// its child behind; the fatal exit's kill of the registered helpers takes their groups too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framework/util/helper_pids.h"
#include "framework/util/helper_process.h"
#include "framework/util/shutdown_pipe.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/process_fd.h"
#include "tests/fixtures/process_state.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using zem::test_support::Eventually;
using zem::test_support::ProcessFd;
using zem::test_support::TempDir;

// The pid a script wrote into `path`; 0 when there is none yet.
pid_t PidIn(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

using zem::test_support::GoneOrZombie;
using zem::test_support::ProcessState;

// Reaps `pid`, waiting at most `limit` for it to end; a process still running then is killed
// and reaped, so that a failed test never waits for it without bound. False in that case.
bool ReapWithin(pid_t pid, int& status, milliseconds limit = zem::test_support::kBoundedWait) {
    pid_t reaped = 0;
    const bool ended = Eventually(
        [&] {
            reaped = waitpid(pid, &status, WNOHANG);
            return reaped != 0;
        },
        limit);
    if (ended) return reaped == pid;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

pid_t Start(const std::vector<std::string>& args) {
    Util::HelperLaunch launch;
    launch.args = args;
    launch.fds = {-1, -1, STDERR_FILENO};
    pid_t pid = -1;
    EXPECT_EQ(Util::StartHelper(launch, &pid), 0) << args.back();
    return pid;
}

// A shell helper that starts `sleep 60` (its child, in its group), notes the child's pid in
// `childFile` and runs `rest`.
pid_t StartWithChild(const std::string& childFile, const std::string& before, const std::string& rest) {
    return Start({"/bin/sh", "-c", before + " sleep 60 & echo $! > " + childFile + "; " + rest});
}

TEST(HelperProcessTest, AHelperOutlivesTheThreadThatAskedForItInAGroupOfItsOwn) {
    pid_t helper = -1;
    pid_t asker = 0;
    std::thread([&] {
        asker = static_cast<pid_t>(syscall(SYS_gettid));
        helper = Start({"/bin/sleep", "60"});
    }).join();
    ASSERT_GT(helper, 0);
    EXPECT_EQ(getpgid(helper), helper);
    // Once the asking thread is gone for good, a parent-death signal tied to it would have come.
    ASSERT_TRUE(
        Eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(asker)); }));
    ASSERT_EQ(kill(helper, SIGTERM), 0);
    int status = 0;
    Util::UnregisterHelperPid(helper);  // reaped here, not through EndHelper
    ASSERT_TRUE(ReapWithin(helper, status)) << "the helper did not end on SIGTERM";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the helper was killed before the test's SIGTERM";
}

TEST(HelperProcessTest, AHelperDiesWithTheProcessThatStartedIt) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        // The agent of this test: starts a helper that would run for a minute, then waits.
        close(report[0]);
        Util::HelperLaunch launch;
        launch.args = {"/bin/sleep", "60"};
        pid_t helper = -1;
        if (Util::StartHelper(launch, &helper) != 0) _exit(1);
        if (write(report[1], &helper, sizeof(helper)) != static_cast<ssize_t>(sizeof(helper))) _exit(2);
        for (;;) pause();
    }
    close(report[1]);
    pid_t helper = -1;
    const bool reported = read(report[0], &helper, sizeof(helper)) == static_cast<ssize_t>(sizeof(helper));
    close(report[0]);
    const ProcessFd held(helper);
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
    ASSERT_TRUE(reported);
    ASSERT_TRUE(held.valid());
    EXPECT_TRUE(held.Ends(milliseconds(10000))) << "the helper outlived its agent";
    if (!held.Ends(milliseconds(0))) held.Signal(SIGKILL);
}

TEST(HelperProcessTest, EndingAHelperEndsItsWholeGroup) {
    struct Case {
        const char* name;
        const char* before;  // shell text before the child starts
        const char* rest;    // what the helper does once its child runs
        bool freeze;
        Util::HelperEnd expected;
    };
    const Case cases[] = {
        {"ends on SIGTERM", "trap 'exit 0' TERM;", "wait", false, Util::HelperEnd::Ended},
        {"it and its child ignore SIGTERM", "trap '' TERM;", "wait", false, Util::HelperEnd::Killed},
        {"frozen", "", "wait", true, Util::HelperEnd::Killed},
        {"ended, its child left in the group", "", "exit 0", false, Util::HelperEnd::NotRunning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("helper-end");
        const std::string childFile = dir.Path("child");
        const pid_t helper = StartWithChild(childFile, c.before, c.rest);
        ASSERT_GT(helper, 0);
        ASSERT_TRUE(Eventually([&] { return PidIn(childFile) > 0; }));
        const pid_t child = PidIn(childFile);
        if (c.freeze) {
            ASSERT_EQ(kill(helper, SIGSTOP), 0);
            ASSERT_TRUE(Eventually([&] { return ProcessState(helper) == "T"; }));
        }
        if (c.expected == Util::HelperEnd::NotRunning) {
            ASSERT_TRUE(Eventually([&] { return ProcessState(helper) == "Z"; }));
        }
        EXPECT_EQ(Util::EndHelper(helper, milliseconds(300)), c.expected);
        EXPECT_EQ(waitpid(helper, nullptr, WNOHANG), -1) << "not reaped";
        EXPECT_TRUE(Eventually([&] { return GoneOrZombie(child); })) << "its child " << child << " was left";
    }
}

TEST(HelperProcessTest, AReapedHelperTakesWhatIsLeftOfItsGroup) {
    TempDir dir("helper-reap");
    const std::string childFile = dir.Path("child");
    const pid_t helper = StartWithChild(childFile, "trap '' TERM;", "exit 0");
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(Eventually([&] { return PidIn(childFile) > 0 && ProcessState(helper) == "Z"; }));
    EXPECT_TRUE(Util::ReapHelperIfEnded(helper));
    EXPECT_TRUE(Eventually([&] { return GoneOrZombie(PidIn(childFile)); }));
    // Reaped: asked again, it is no child any more.
    EXPECT_TRUE(Util::ReapHelperIfEnded(helper));
    const pid_t running = Start({"/bin/sleep", "60"});
    EXPECT_FALSE(Util::ReapHelperIfEnded(running));
    EXPECT_EQ(Util::EndHelper(running, milliseconds(0)), Util::HelperEnd::Killed);
}

TEST(HelperProcessTest, TheFatalExitKillsTheGroupsOfEveryStartedHelper) {
    TempDir dir("helper-fatal");
    const std::string childFile = dir.Path("child");
    const pid_t helper = StartWithChild(childFile, "trap '' TERM;", "wait");
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(Eventually([&] { return PidIn(childFile) > 0; }));
    // StartHelper registered it: no owner needs to.
    Util::KillRegisteredHelpers();
    ASSERT_TRUE(Eventually([&] { return ProcessState(helper) == "Z"; }))
        << "the fatal exit did not reach the helper";
    int status = 0;
    ASSERT_TRUE(ReapWithin(helper, status)) << "the registered helper was not killed";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(Eventually([&] { return GoneOrZombie(PidIn(childFile)); }));
}

// While set, a child forked by this process does not go on to its exec: it tells its pid on the
// pipe and waits to be killed (an exec that hangs).
std::atomic<bool> g_holdForkedChildren{false};
int g_heldPids[2] = {-1, -1};

void HoldForkedChild() {
    if (!g_holdForkedChildren.load()) return;
    const pid_t self = getpid();
    [[maybe_unused]] const ssize_t n = write(g_heldPids[1], &self, sizeof(self));
    for (;;) pause();
}

// A start whose exec hangs holds the later starts only until the agent's shutdown (or the start's
// bound), and the helper that starts after its caller gave up is ended and reaped.
TEST(HelperProcessTest, AStartWhoseExecHangsIsGivenUpAtTheShutdown) {
    static const bool installed = pthread_atfork(nullptr, nullptr, &HoldForkedChild) == 0;
    ASSERT_TRUE(installed);
    ASSERT_EQ(pipe2(g_heldPids, O_CLOEXEC), 0);
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    g_holdForkedChildren = true;
    auto start = [] {
        Util::HelperLaunch launch;
        launch.args = {"/bin/true"};
        launch.fds = {-1, -1, STDERR_FILENO};
        pid_t pid = -1;
        return Util::StartHelper(launch, &pid);
    };
    auto first = std::async(std::launch::async, start);
    pid_t held = 0;
    pollfd told{g_heldPids[0], POLLIN, 0};
    ASSERT_EQ(poll(&told, 1, 10000), 1);
    ASSERT_EQ(read(g_heldPids[0], &held, sizeof(held)), static_cast<ssize_t>(sizeof(held)));
    g_holdForkedChildren = false;
    auto second = std::async(std::launch::async, start);
    EXPECT_EQ(second.wait_for(milliseconds(300)), std::future_status::timeout);  // queued behind

    Util::CloseShutdownPipe();
    const bool given = first.wait_for(milliseconds(3000)) == std::future_status::ready &&
                       second.wait_for(milliseconds(3000)) == std::future_status::ready;
    kill(held, SIGKILL);  // lets a start that waits without bound go
    EXPECT_TRUE(given);
    EXPECT_EQ(first.get(), ECANCELED);
    EXPECT_EQ(second.get(), ECANCELED);
    // The held start ends as a start for nobody: it is reaped by the starting thread.
    EXPECT_TRUE(Eventually([&] { return ProcessState(held).empty(); }));

    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    const pid_t after = Start({"/bin/sleep", "60"});
    ASSERT_GT(after, 0);
    EXPECT_EQ(Util::EndHelper(after, milliseconds(0)), Util::HelperEnd::Killed);
    close(g_heldPids[0]);
    close(g_heldPids[1]);
}

}  // namespace
