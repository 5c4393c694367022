// The packet-capture child-process runner with real children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app/pktcap/pktcap_runner.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/process_state.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

int Sh(const std::string& script, std::string* out, std::string* err, const std::string& input = "",
       const std::atomic<bool>* stop = nullptr) {
    return InvokeCmd({"/bin/sh", "-c", script}, input, out, err, std::chrono::seconds(20), stop);
}

TEST(PktcapRunner, ResultsAndCollectedTexts) {
    struct Case {
        const char* script;
        int want;
        const char* out;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"echo hi; echo oops >&2; exit 0", 0, "hi\n", "oops\n"},
        {"echo busy >&2; exit 3", -1, "", "busy\n"},
        {"kill -KILL $$", -1, "", ""},
        {"echo \"$PYTHONPATH\"", 0, "/opt/tarvex/zem-korvel/libexec/python\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::string out, err;
        EXPECT_EQ(Sh(c.script, &out, &err), c.want);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
    std::string out, err;
    EXPECT_EQ(Sh("cat", &out, &err, "line one\nline two"), 0);
    EXPECT_EQ(out, "line one\nline two");
    EXPECT_EQ(InvokeCmd({"/nonexistent/tool"}, "", &out, &err, std::chrono::seconds(5)), -1);
}

TEST(PktcapRunner, FullErrorPipeDoesNotDeadlock) {
    // 1 MiB on stderr before anything on stdout: reading stdout first would hang here.
    std::string out, err;
    EXPECT_EQ(Sh("head -c 1048576 /dev/zero >&2; echo end", &out, &err), 0);
    EXPECT_EQ(err.size(), 1048576u);
    EXPECT_EQ(out, "end\n");
}

TEST(PktcapRunner, StopFlagEndsAStalledChild) {
    test_support::TempDir dir("pktcap-stop");
    const std::string stalled = dir.Path("stalled");
    test_support::SyslogCapture syslog;
    std::atomic<bool> stop{false};
    // The flag goes up once the child says it is about to stall.
    std::thread raiser([&] {
        EXPECT_TRUE(test_support::Eventually([&] { return access(stalled.c_str(), F_OK) == 0; }));
        stop = true;
    });
    const auto begin = std::chrono::steady_clock::now();
    std::string out, err;
    // The child keeps its pipes open and never ends by itself.
    EXPECT_EQ(Sh("echo started; : > " + stalled + "; exec sleep 60", &out, &err, "", &stop), -1);
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(out, "started\n");
    EXPECT_TRUE(syslog.Has({"stopped after", "its process group is killed"})) << syslog.All();
}

TEST(PktcapRunner, TimeOutEndsAStalledChildAndItsGroup) {
    const auto begin = std::chrono::steady_clock::now();
    std::string out, err;
    // The grandchild holds both pipes too; the whole group goes at the time-out.
    EXPECT_EQ(InvokeCmd({"/bin/sh", "-c", "echo started; sleep 60 & exec sleep 60"}, "", &out, &err,
                        std::chrono::milliseconds(300)),
              -1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(out, "started\n");
}

TEST(PktcapRunner, PopenJoinsStderrToStdoutWithoutErrPipe) {
    int out = -1;
    pid_t pid = Popen({"/bin/sh", "-c", "echo to-err >&2"}, nullptr, &out, nullptr);
    ASSERT_GT(pid, 0);
    std::string text;
    char buf[64];
    ssize_t n;
    while ((n = read(out, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(out);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(text, "to-err\n");
}

TEST(PktcapRunner, KillGraceful) {
    if (geteuid() != 0) GTEST_SKIP() << "signals other processes only as root";
    // An ended child that nobody reaped yet (a zombie) counts as ended: nothing is sent.
    pid_t zombie = Popen({"/bin/true"}, nullptr, nullptr, nullptr);
    ASSERT_GT(zombie, 0);
    ASSERT_TRUE(test_support::Eventually([&] { return test_support::ProcessState(zombie) == "Z"; }))
        << "the child did not end";
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(KillGraceful(zombie, 5), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_EQ(waitpid(zombie, nullptr, WNOHANG), -1);  // reaped already

    // A child that ignores SIGINT gets SIGTERM after the grace and is reaped.
    // It says so once its trap is set.
    int said = -1;
    pid_t stubborn =
        Popen({"/bin/sh", "-c", "trap '' INT; echo trapped; exec sleep 60"}, nullptr, &said, nullptr);
    ASSERT_GT(stubborn, 0);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && read(said, &c, 1) == 1) line += c;
    close(said);
    ASSERT_EQ(line, "trapped\n");
    test_support::SyslogCapture syslog;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KillGraceful(stubborn, 1), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(waitpid(stubborn, nullptr, WNOHANG), -1);
}

// A capture tool leads a group of its own: ending it ends what it started, whether the tool ends
// on SIGINT and leaves its child (which ignores SIGINT, as a background job does) or must be
// sent SIGTERM.
TEST(PktcapRunner, KillGracefulEndsTheToolsWholeGroup) {
    const auto gone = [](pid_t pid) { return test_support::GoneOrZombie(pid); };
    for (const char* tool :
         {"sleep 60 & echo $! > \"$0\"; wait", "trap '' INT; sleep 60 & echo $! > \"$0\"; wait"}) {
        SCOPED_TRACE(tool);
        test_support::TempDir dir("pktcap-group");
        const std::string childFile = dir.Path("child");
        pid_t pid = Popen({"/bin/sh", "-c", tool, childFile}, nullptr, nullptr, nullptr);
        ASSERT_GT(pid, 0);
        pid_t child = 0;
        ASSERT_TRUE(test_support::Eventually([&] {
            std::ifstream in(childFile);
            return static_cast<bool>(in >> child) && child > 0;
        }));
        EXPECT_EQ(KillGraceful(pid, 1), 0);
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped
        EXPECT_TRUE(test_support::Eventually([&] { return gone(child); })) << "the tool's child " << child;
    }
}

// Without root the agent still ends its own children (signalling them needs no privilege); a
// process that is not its child is left alone with OPS01003, as before. Run in a process of the
// test's own that gives up root.
TEST(PktcapRunner, KillGracefulWithoutRootEndsTheAgentsOwnChildren) {
    if (geteuid() != 0) GTEST_SKIP() << "gives up root in a child of the test";
    const pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
        const pid_t tool = Popen({"/bin/sleep", "60"}, nullptr, nullptr, nullptr);
        if (tool <= 0) _exit(11);
        if (KillGraceful(tool, 5) != 0) _exit(12);
        if (waitpid(tool, nullptr, WNOHANG) != -1 || errno != ECHILD) _exit(13);  // ended and reaped
        if (KillGraceful(1, 5) != -1) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(agent, &status, 0), agent);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user change, 11: no start, 12: not ended, 13: not reaped, "
                                         "14: another's process signalled";
}

TEST(PktcapRunner, TempNamesFifosAndWipe) {
    test_support::TempDir dir("pktcap-fifo");
    std::string fifo = dir.Path("korvel-pktcap-dump.XXXXXX");
    ASSERT_EQ(MakeFifo(fifo), 0);
    EXPECT_NE(fifo.substr(fifo.size() - 6), "XXXXXX");
    struct stat st {};
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(fifo.c_str());
    std::string bad = "/nonexistent-dir/x.XXXXXX";
    EXPECT_EQ(MakeTempName(bad), -1);

    std::string secret = "token-123456";
    WipeString(secret);
    EXPECT_EQ(secret, std::string(12, '\0'));
}

}  // namespace
}  // namespace zem::Korvel
