// The support bundle's script runner with real children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/sbundle/execute_cmd.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

// Runs ExecuteCmd against real programs and checks the exit status, both output streams, the
// input, the environment, the stop flag and the time limit. Sh wraps a script in /bin/sh for tests
// that need a shell; the others pass the argument list directly. kWait is far longer than these
// scripts need, so only the last test, with its own 300 ms, is meant to run out of time.
constexpr std::chrono::milliseconds kWait{30000};

int Sh(const std::string& script, std::string* out, std::string* err, const std::string& input = "") {
    return ExecuteCmd({"/bin/sh", "-c", script}, input, out, err, kWait);
}

TEST(SbundleRunner, ExitStatusesAndSignals) {
    struct Case {
        const char* script;
        int want;
    };
    // A script's own status comes back as it is, up to 255, while death by a signal gives -1 and
    // one log line; the two kill cases make the count below 2.
    const std::vector<Case> cases = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -1}, {"kill -KILL $$", -1},
    };
    test_support::SyslogCapture syslog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(Sh(c.script, nullptr, nullptr), c.want);
    }
    EXPECT_EQ(syslog.MessagesContaining("ExecuteCmd: process terminated abnormally").size(), 2u);
}

TEST(SbundleRunner, InputOutputAndEnvironment) {
    std::string out, err;
    EXPECT_EQ(Sh("cat; echo done >&2", &out, &err, "line one\nline two"), 0);
    EXPECT_EQ(out, "line one\nline two");
    EXPECT_EQ(err, "done\n");

    // An empty input is end of file at once: cat ends without waiting.
    out.clear();
    EXPECT_EQ(Sh("cat; echo eof", &out, nullptr), 0);
    EXPECT_EQ(out, "eof\n");

    out.clear();
    // Run directly, because a shell could add variables of its own: the child gets this one
    // variable and nothing of the test's environment.
    EXPECT_EQ(ExecuteCmd({"/usr/bin/env"}, "", &out, nullptr, kWait), 0);
    EXPECT_EQ(out, "PYTHONIOENCODING=utf-8\n");

    // Arguments reach the program as they are, without a shell.
    out.clear();
    EXPECT_EQ(ExecuteCmd({"/bin/echo", "a b", "$HOME", "'q'"}, "", &out, nullptr, kWait), 0);
    EXPECT_EQ(out, "a b $HOME 'q'\n");
}

TEST(SbundleRunner, MuchStderrBeforeStdoutAndLargeInput) {
    std::string out, err;
    // One MiB is more than a pipe holds by default, so reading stdout to its end before stderr
    // would leave the child stuck in its write.
    EXPECT_EQ(Sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; echo out", &out, &err), 0);
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, std::string(1048576, 'e'));

    // An input larger than a pipe, echoed back while it is still being written.
    const std::string big(3 * 1048576 + 17, 'i');
    out.clear();
    EXPECT_EQ(Sh("cat", &out, nullptr, big), 0);
    EXPECT_EQ(out.size(), big.size());
}

TEST(SbundleRunner, StartFailuresAndUnreadInput) {
    test_support::SyslogCapture syslog;
    EXPECT_EQ(ExecuteCmd({"/nonexistent/program"}, "", nullptr, nullptr, kWait), -1);
    EXPECT_EQ(ExecuteCmd({}, "", nullptr, nullptr, kWait), -1);
    EXPECT_EQ(syslog.MessagesContaining("ExecuteCmd: Fork failed.").size(), 2u);
    // A child that ends without reading its input: logged, and its status still comes back.
    EXPECT_EQ(Sh("exec 0<&-; exit 7", nullptr, nullptr, std::string(1 << 20, 'x')), 7);
    EXPECT_EQ(syslog.MessagesContaining("writing the input to the child failed").size(), 1u);
}

TEST(SbundleRunner, StopEndsAHungChildWithinTheGrace) {
    test_support::TempDir dir("runner");
    const std::string pidFile = dir.Path("pid");
    // In the second round the shell ignores SIGTERM, so that signal alone cannot end it, yet the
    // same time bound has to hold.
    for (const char* trap : {"", "trap '' TERM; "}) {
        SCOPED_TRACE(trap);
        std::atomic<bool> running{true};
        std::thread stopper([&] {
            while (!std::ifstream(pidFile).good()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            running = false;
        });
        const auto start = std::chrono::steady_clock::now();
        int rc = ExecuteCmd(
            {"/bin/sh", "-c", std::string(trap) + "echo $$ > " + pidFile + "; while :; do sleep 1; done"}, "",
            nullptr, nullptr, kWait, &running);
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_EQ(rc, kScriptStopped);
        EXPECT_LT(took, std::chrono::milliseconds(kScriptStopGraceMs + 3000));
        int pid = 0;
        std::ifstream(pidFile) >> pid;
        ASSERT_GT(pid, 0);
        // Reaped: the pid is no child of ours any more.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        // Otherwise the next round's stopper would find the old file and clear the flag before its
        // own child has started.
        std::remove(pidFile.c_str());
    }
}

TEST(SbundleRunner, TheTimeOutEndsAHungScript) {
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    // exec puts sleep in the shell's place, so ending the one child also closes its output pipe; a
    // separate sleep could hold it open for 30 s. Text printed before the time limit still comes
    // back.
    EXPECT_EQ(ExecuteCmd({"/bin/sh", "-c", "echo begun; exec sleep 30"}, "", &out, nullptr,
                         std::chrono::milliseconds(300)),
              -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(out, "begun\n");
}

}  // namespace
}  // namespace zem::Korvel
