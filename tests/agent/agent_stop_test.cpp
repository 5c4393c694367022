// Whole-agent tests of the ways a run ends: a take-down whose CLI socket file is gone, a
// start-up step that fails after the CLI loop runs, a watcher that cannot be installed, the
// Open vSwitch library's messages in the agent's log, scripts/run stopped as people stop it
// (Ctrl-C, SIGINT, SIGTERM), leaving nothing behind, and its edge-node preset (--edge).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/cli_hangup.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/number_holder.h"
#include "tests/fixtures/process_fd.h"
#include "tests/fixtures/run_script.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::ContainsInOrder;
using zem::test_support::Eventually;
using zem::test_support::NumberHolder;
using zem::test_support::ProcessFd;
using zem::test_support::ReportedPids;
using zem::test_support::RootOf;
using zem::test_support::RunScript;
using zem::test_support::TempDir;
using namespace std::chrono_literals;
using namespace zem::agent_tests;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process held at the delivery of its first SIGTERM by a tracer child that seizes every thread
// of it (and each thread it starts), until Release() passes the signal on; the tracer then lets
// every signal through until the process has ended.
class SigtermHold {
  public:
    explicit SigtermHold(pid_t pid) : pid_(pid) {
        std::vector<pid_t> threads;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
            threads.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
        int report[2], control[2];
        if (pipe2(report, O_CLOEXEC) != 0) return;
        if (pipe2(control, O_CLOEXEC) != 0) {
            close(report[0]);
            close(report[1]);
            return;
        }
        tracer_ = fork();
        if (tracer_ == 0) {
            close(report[0]);
            close(control[1]);
            Trace(threads, report[1], control[0]);
        }
        close(report[1]);
        close(control[0]);
        report_ = report[0];
        control_ = control[1];
    }
    ~SigtermHold() {
        Release();
        if (report_ >= 0) close(report_);
        if (tracer_ > 0) {
            if (!Eventually([&] { return waitpid(tracer_, nullptr, WNOHANG) == tracer_; }, 5s)) {
                kill(tracer_, SIGKILL);
                waitpid(tracer_, nullptr, 0);
            }
        }
    }
    // Every thread is seized.
    bool Attached() { return Await('A'); }
    // The process is stopped at its SIGTERM.
    bool Held() { return Await('T'); }
    // The signals pending for the process: its shared set and its main thread's own (the held
    // thread is the main one in a single-threaded peer).
    uint64_t Pending() const {
        uint64_t pending = 0;
        std::istringstream status(
            zem::test_support::RunFileText("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
                pending |= std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
        return pending;
    }
    void Release() {
        if (control_ < 0) return;
        [[maybe_unused]] ssize_t n = write(control_, "G", 1);
        close(control_);
        control_ = -1;
    }

  private:
    bool Await(char wanted) {
        if (report_ < 0) return false;
        pollfd p{report_, POLLIN, 0};
        char c = 0;
        return poll(&p, 1, 30000) == 1 && read(report_, &c, 1) == 1 && c == wanted;
    }
    [[noreturn]] static void Trace(const std::vector<pid_t>& threads, int report, int control) {
        for (pid_t tid : threads) {
            if (ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACECLONE)) != 0) {
                [[maybe_unused]] ssize_t n = write(report, "X", 1);
                _exit(1);
            }
        }
        [[maybe_unused]] ssize_t n = write(report, "A", 1);
        bool held = false;
        for (;;) {
            int status = 0;
            const pid_t tid = waitpid(-1, &status, __WALL);
            if (tid < 0) {
                if (errno == EINTR) continue;
                _exit(0);  // every thread has ended
            }
            if (!WIFSTOPPED(status)) continue;
            // A clone, or a new thread's first stop: it goes on.
            if ((status >> 16) != 0) {
                ptrace(PTRACE_CONT, tid, nullptr, nullptr);
                continue;
            }
            const int signo = WSTOPSIG(status);
            if (signo == SIGTERM && !held) {
                held = true;
                n = write(report, "T", 1);
                char c;
                n = read(control, &c, 1);
            }
            ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signo)));
        }
    }

    pid_t pid_;
    pid_t tracer_ = -1;
    int report_ = -1;
    int control_ = -1;
};

class AgentStopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
    }

    // A host node's sandbox running `binary` (the agent, or a wrapper that runs it).
    std::unique_ptr<AgentSandbox> NewSandbox(const std::string& binary = kAgent) {
        auto sandbox = std::make_unique<AgentSandbox>(binary, kSandbox);
        sandbox->WriteNodeType("node-type: zem-ulvo\n");
        sandbox->WriteConfig(kLevel5Config);
        return sandbox;
    }

    // One CLI command through ovs-appctl on the socket's path outside the sandbox.
    std::string AskCli(const AgentSandbox& sandbox, const std::string& command) {
        const auto result =
            zem::test_support::RunAppctl(sandbox.Outside(kCliSocket), {command}, scratch_.Path(""));
        return result.exitCode == 0 ? zem::test_support::StripReplyNewline(result.out) : std::string();
    }

    TempDir scratch_{"agent-stop"};
};

const std::vector<std::string> kTakeDown = {
    "ShutdownPipe stopped", "VekClient stopped", "olk_service stopped", "cliServer stopped",
    "LumoClient stopped",   "frameWork stopped", "hviaClient stopped",  "ZEM korvel stopped",
};

TEST_F(AgentStopTest, TakeDownEndsWhenTheCliSocketFileIsGone) {
    auto sandbox = NewSandbox();
    ASSERT_TRUE(sandbox->Start());
    ASSERT_TRUE(sandbox->WaitForText(kBringUpDone, 20s));
    ASSERT_TRUE(Eventually([&] { return AskCli(*sandbox, "get/loglevel") == "{\"level\":\"debug\"}"; }, 20s));
    ASSERT_TRUE(std::filesystem::remove(sandbox->Outside(kCliSocket)));

    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    ASSERT_EQ(sandbox->WaitExit(30s), 0) << "the take-down hung: " << sandbox->Stdout();
    const std::vector<std::string> texts = sandbox->Texts();
    std::string missing;
    EXPECT_TRUE(ContainsInOrder(texts, kTakeDown, &missing)) << missing;
    EXPECT_TRUE(ContainsInOrder(
        texts, {"Signal 15 received.", "unixctl client create failed", "cliServer stopped"}, &missing))
        << missing;
    EXPECT_TRUE(ContainsInOrder(texts, {"Cli server terminated", "frameWork stopped"}, &missing)) << missing;
}

// A start-up step that fails once the CLI loop runs (or once everything runs): the failure is
// logged and the process ends with 1 at once, rather than waiting for ever on threads that no
// take-down will stop.
TEST_F(AgentStopTest, AStartUpStepFailingAfterTheCliIsUpEndsTheProcessWithOne) {
    for (const char* step : {"host applications", "transport-node proxy client"}) {
        SCOPED_TRACE(step);
        auto sandbox = NewSandbox();
        setenv("ZEM_STARTUP_FAIL_AFTER", step, 1);
        const bool started = sandbox->Start();
        unsetenv("ZEM_STARTUP_FAIL_AFTER");
        ASSERT_TRUE(started);
        ASSERT_EQ(sandbox->WaitExit(30s), 1) << "the exit hung: " << sandbox->Stdout();
        const std::vector<std::string> texts = sandbox->Texts();
        std::string missing;
        EXPECT_TRUE(
            ContainsInOrder(texts,
                            {"CliServer Start...", std::string("ZEM Korvel failed to run: start-up failed "
                                                               "after step \"") +
                                                       step + "\""},
                            &missing))
            << missing;
        for (const auto& record : sandbox->Records()) {
            if (record.text.find("ZEM Korvel failed to run") != std::string::npos) {
                EXPECT_NE(record.raw.find("level=\"FATAL\""), std::string::npos) << record.raw;
            }
        }
    }
}

// With too few descriptors for the watcher's pipe the agent cannot stop in order on a signal;
// it says so and does not start.
TEST_F(AgentStopTest, NoShutdownSignalWatcherNoStart) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own under the limit";
#endif
#endif
    // The loader and the logger's start-up each need one descriptor at a time; the syslog
    // connection keeps the last free one, so the watcher's pipe (two) cannot be made.
    // The wrapper lives in one of the sandbox's host directories, where the sandbox sees it.
    const std::string wrapper = "/usr/lib64/tarvex/few-descriptors";
    auto sandbox = NewSandbox(wrapper);
    const std::string outside = sandbox->Outside(wrapper);
    // Descriptors the test process passed on are closed first, so that the limit counts from 3.
    std::ofstream(outside)
        << "#!/bin/bash\nfor fd in $(ls /proc/$$/fd); do ((fd > 2)) && eval \"exec $fd>&-\"; done\n"
        << "exec prlimit --nofile=4:4 " << kAgent << "\n";
    ASSERT_EQ(chmod(outside.c_str(), 0755), 0);
    ASSERT_TRUE(sandbox->Start());
    ASSERT_EQ(sandbox->WaitExit(20s), 255)
        << sandbox->Stdout() << ReadAll(sandbox->Root() + "/.agent.stderr");
    EXPECT_EQ(sandbox->Stdout(), "Error: Failed to install the shutdown signal handler.\n");
    bool logged = false;
    for (const auto& record : sandbox->Records()) {
        if (record.text.find("Failed to create the signal pipe") != std::string::npos) {
            logged = record.raw.find("errorCode=\"OPS00304\"") != std::string::npos;
        }
    }
    EXPECT_TRUE(logged);
    EXPECT_FALSE(std::filesystem::exists(sandbox->Outside(kCliSocket)));
}

// A CLI client that hangs up before its reply makes the library complain; that complaint, and
// every record after it, is the agent's own: its structured data, and its process id in the
// syslog header and in the message.
TEST_F(AgentStopTest, TheLibrarysMessagesAreAgentRecords) {
    auto sandbox = NewSandbox();
    ASSERT_TRUE(sandbox->Start());
    ASSERT_TRUE(sandbox->WaitForText(kBringUpDone, 20s));
    ASSERT_TRUE(Eventually([&] { return AskCli(*sandbox, "get/loglevel") == "{\"level\":\"debug\"}"; }, 20s));
    const size_t from = sandbox->RawRecords().size();

    EXPECT_TRUE(zem::test_support::HangUpUntil(sandbox->Outside(kCliSocket), [&] {
        return sandbox->WaitForText("send error", 0ms);
    })) << "the library's warning is not an agent record";
    EXPECT_EQ(AskCli(*sandbox, "get/loglevel"), "{\"level\":\"debug\"}");

    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    ASSERT_EQ(sandbox->WaitExit(30s), 0);
    const std::string pid = std::to_string(sandbox->Pid());
    const std::string own = "zem-korvel[" + pid + "]: ZEM " + pid + " - [zem@47219 ";
    const std::vector<std::string> raw = sandbox->RawRecords();
    ASSERT_GT(raw.size(), from);
    for (size_t i = 0; i < raw.size(); ++i) {
        // The start-up's plain messages before main ("Use default syslog") have no structured
        // data; every record has the process id in its header.
        EXPECT_NE(raw[i].find("zem-korvel[" + pid + "]: "), std::string::npos) << raw[i];
        if (i < from) continue;
        EXPECT_NE(raw[i].find(own), std::string::npos) << "not the agent's record: " << raw[i];
        EXPECT_EQ(raw[i].find("ovs|"), std::string::npos) << raw[i];
    }
    for (const auto& record : sandbox->Records()) {
        if (record.text.find("send error") == std::string::npos) continue;
        EXPECT_NE(record.raw.find("level=\"WARNING\" ovsModule=\"jsonrpc\""), std::string::npos)
            << record.raw;
        EXPECT_EQ(record.raw.rfind("<180>", 0), 0u) << "LOCAL6, warning: " << record.raw;
    }
}

// ---- scripts/run, as people stop it.

TEST_F(AgentStopTest, ScriptsRunStopsInOrderOnCtrlCSigintAndSigterm) {
    if (access(ZEM_BINARY_DIR "/hostsim/tarndb/zem-tarndb-sim", X_OK) != 0) GTEST_SKIP() << "peers not built";
    struct Case {
        const char* name;
        int signo;
        bool group;       // to the whole foreground group, as the terminal sends Ctrl-C
        bool background;  // started with SIGINT ignored, as `scripts/run &` in a script is
    };
    for (const Case& c : std::vector<Case>{{"Ctrl-C", SIGINT, true, false},
                                           {"SIGINT", SIGINT, false, false},
                                           {"SIGINT to a background job", SIGINT, false, true},
                                           {"SIGTERM", SIGTERM, false, false}}) {
        SCOPED_TRACE(c.name);
        RunScript run(scratch_.Path(std::string("run-") + std::to_string(c.signo) +
                                    (c.group ? "-group" : "") + (c.background ? "-background" : "") + ".out"),
                      c.background);
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(Eventually([&] { return run.Output().find(kBringUpDone) != std::string::npos; }, 30s))
            << run.Output();
        const std::string root = RootOf(run.Output());
        ASSERT_FALSE(root.empty()) << run.Output();

        // The CLI from outside, through the agent's namespaces.
        const std::string appctl = std::string(ZEM_SOURCE_DIR) + "/scripts/appctl -r " + root +
                                   " get/loglevel > " + scratch_.Path("appctl.out") + " 2>&1";
        EXPECT_EQ(std::system(appctl.c_str()), 0) << ReadAll(scratch_.Path("appctl.out"));
        EXPECT_EQ(ReadAll(scratch_.Path("appctl.out")), "{\"level\":\"debug\"}\n");

        const long long signalled = zem::test_support::BootTicks();
        ASSERT_EQ(kill(c.group ? -run.Pid() : run.Pid(), c.signo), 0);
        ASSERT_EQ(run.WaitExit(60s), 0) << run.Output();
        const std::string out = run.Output();
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::string missing;
        EXPECT_TRUE(ContainsInOrder(
            lines,
            {"scripts/run: SIG", "Signal " + std::to_string(c.signo) + " received.", "ZEM korvel stopped",
             "host: zem-korvel exited with status 0", "host: zem-tarndb-sim still running",
             "host: zem-tarndb-sim stopped (status 0)", "host: zem-mqd stopped (status 0)",
             "host: zem-tnproxy-sim stopped (status 0)", "host: zem-proxy stopped (status 0)",
             "scripts/run: host script ended (status 0)", "scripts/run: removed " + root},
            &missing))
            << missing << "\n"
            << out;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    // "Signal N received.", not the aggregator's "profile type: N; received."
                                    return l.find("Signal ") != std::string::npos &&
                                           l.find(" received.") != std::string::npos;
                                }),
                  1)
            << "the agent got the one signal once";
        EXPECT_FALSE(std::filesystem::exists(root)) << "the root outlived the run";
        const std::vector<pid_t> pids = ReportedPids(out);
        EXPECT_GE(pids.size(), 6u) << out;
        for (pid_t pid : pids)
            EXPECT_FALSE(zem::test_support::RunsSince(pid, signalled))
                << "process " << pid << " outlived the run";
    }
}

// The host's stop sends a running peer its SIGTERM and no SIGCONT (only a peer frozen by SIGSTOP
// is continued): a SIGCONT discards the SIGSTOP of a ptrace attach, and LeakSanitizer's check at a
// peer's exit attaches its threads that way, so a SIGCONT that came meanwhile held that exit (the
// peer ran on until the host's bound killed it). The local proxy is held at its SIGTERM until the
// host has signalled every peer (its first peer's stop is reported after that): a SIGCONT sent
// with the SIGTERM is still pending then.
TEST_F(AgentStopTest, TheHostSendsARunningPeerItsSigtermAndNoSigcont) {
    if (access(ZEM_BINARY_DIR "/hostsim/tarndb/zem-tarndb-sim", X_OK) != 0) GTEST_SKIP() << "peers not built";
    RunScript run(scratch_.Path("run-peer-signals.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(Eventually([&] { return run.Output().find(kBringUpDone) != std::string::npos; }, 30s))
        << run.Output();
    std::smatch match;
    const std::string started = run.Output();
    ASSERT_TRUE(std::regex_search(started, match, std::regex("host: started zem-proxy \\(pid ([0-9]+)\\)")))
        << started;
    const pid_t proxy = static_cast<pid_t>(std::stol(match[1]));
    ASSERT_EQ(zem::test_support::MountNamespaceOf(proxy),
              zem::test_support::MountNamespaceOf(run.AgentPid()));

    SigtermHold hold(proxy);
    ASSERT_TRUE(hold.Attached());
    ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
    ASSERT_TRUE(hold.Held()) << run.Output();
    ASSERT_TRUE(run.WaitFor("host: zem-tarndb-sim stopped", 30s)) << run.Output();
    EXPECT_EQ(hold.Pending() & (uint64_t{1} << (SIGCONT - 1)), 0u) << "the running peer was sent SIGCONT";
    hold.Release();

    EXPECT_EQ(run.WaitExit(60s), 0) << run.Output();
    EXPECT_NE(run.Output().find("host: zem-proxy stopped (status 0)"), std::string::npos) << run.Output();
}

// A host script that is killed leaves its peers and the agent running (sessions of their own):
// scripts/run ends them by the numbers the host listed, the agent first. A listed number that no
// longer names a process of the host (an ended peer's, which the system may give to any later
// process) is passed over: the process that holds it now is not the run's.
TEST_F(AgentStopTest, ScriptsRunEndsWhatAKilledHostLeftAndNoOtherProcess) {
    if (access(ZEM_BINARY_DIR "/hostsim/tarndb/zem-tarndb-sim", X_OK) != 0) GTEST_SKIP() << "peers not built";
    RunScript run(scratch_.Path("run-killed-host.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(Eventually([&] { return run.Output().find(kBringUpDone) != std::string::npos; }, 30s))
        << run.Output();
    const std::string root = RootOf(run.Output());
    ASSERT_FALSE(root.empty()) << run.Output();
    const pid_t agent = run.AgentPid();
    ASSERT_GT(agent, 0);
    const std::string ns = zem::test_support::MountNamespaceOf(agent);
    ASSERT_FALSE(ns.empty());
    // Held to the end, so that its number is not given to another test's sandbox once the run's
    // processes are gone: the check of what is left would then list that sandbox's processes.
    const int nsFd = open(("/proc/" + std::to_string(agent) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsFd, 0);
    ASSERT_EQ(zem::test_support::MountNamespaceOf(agent), ns);
    std::smatch match;
    const std::string started = run.Output();
    ASSERT_TRUE(std::regex_search(started, match, std::regex("host script pid ([0-9]+)"))) << started;
    const pid_t host = static_cast<pid_t>(std::stol(match[1]));
    // The host is killed once every subshell it has started is listed (it lists each right
    // after starting it); a subshell of its that is not listed is one of those being started,
    // or a short-lived fork of one.
    const auto everyStartedIsListed = [&] {
        const std::string listed = "\n" + zem::test_support::RunFileText(root + "/run/tarvex/host-pids");
        for (const std::string& process : zem::test_support::ProcessesIn(ns)) {
            const std::string pid = process.substr(0, process.find(' '));
            if (process.find("hostsim/run/host ") == std::string::npos || pid == std::to_string(host))
                continue;
            if (listed.find("\n" + pid + "\n") == std::string::npos) return false;
        }
        return true;
    };
    ASSERT_TRUE(Eventually(everyStartedIsListed, 30s));

    const pid_t stranger = fork();
    if (stranger == 0) {
        execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(stranger, 0);
    std::ofstream(root + "/run/tarvex/host-pids", std::ios::app) << stranger << "\n";

    ASSERT_EQ(kill(host, SIGKILL), 0);
    run.WaitExit(90s);
    const std::string out = run.Output();
    EXPECT_NE(out.find("process " + std::to_string(agent) + " of the host is still running; stopping it"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("process " + std::to_string(stranger) + " of the host"), std::string::npos) << out;
    const pid_t reaped = waitpid(stranger, nullptr, WNOHANG);
    EXPECT_EQ(reaped, 0) << "the unrelated process was ended";
    if (reaped == 0) {
        kill(stranger, SIGKILL);
        waitpid(stranger, nullptr, 0);
    }
    // Nothing of the host is left.
    std::vector<std::string> left;
    Eventually([&] { return (left = zem::test_support::ProcessesIn(ns)).empty(); }, 5s);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    close(nsFd);
}

// The host script's children that end before it (the switch-library watcher shows the switches
// and ends) are not signalled at the host's end: once reaped, a child's number may name any
// later process of the machine, here a process of the test's that takes it. Nor is a run the
// test has seen end signalled again by its fixture.
TEST_F(AgentStopTest, ScriptsRunSignalsNoNumberOfAProcessThatHasEnded) {
    if (access(ZEM_BINARY_DIR "/hostsim/tarndb/zem-tarndb-sim", X_OK) != 0 ||
        access(ZEM_BINARY_DIR "/lib/lorx/liblorxPublic.so", R_OK) != 0)
        GTEST_SKIP() << "peers not built";
    RunScript run(scratch_.Path("run-ended-watcher.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(Eventually([&] { return run.Output().find(kBringUpDone) != std::string::npos; }, 30s))
        << run.Output();
    ASSERT_TRUE(run.WaitFor("host: switch library: ", 30s)) << run.Output();
    const std::string root = RootOf(run.Output());
    const pid_t agent = run.AgentPid();
    ASSERT_GT(agent, 0);
    const std::string ns = zem::test_support::MountNamespaceOf(agent);
    // The host lists the watcher right after the agent.
    std::istringstream listed(zem::test_support::RunFileText(root + "/run/tarvex/host-pids"));
    pid_t watcher = -1;
    for (std::string line, previous; std::getline(listed, line); previous = line)
        if (previous == std::to_string(agent)) watcher = static_cast<pid_t>(std::stol(line));
    ASSERT_GT(watcher, 0);
    // Its number is free once the host has reaped it.
    NumberHolder holder;
    if (!Eventually([&] { return holder.Take(watcher); }, 30s)) {
        ASSERT_NE(zem::test_support::MountNamespaceOf(watcher), ns) << "the watcher still runs";
        GTEST_SKIP() << "number " << watcher << " was taken by another process meanwhile";
    }

    ASSERT_EQ(run.Stop(), 0) << run.Output();
    EXPECT_EQ(holder.Received(), 0) << "the host signalled its ended watcher's number";
    NumberHolder runNumber;
    ASSERT_TRUE(runNumber.Take(run.Pid()));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(runNumber.Received(), 0) << "the fixture signalled the ended run's number";
}

// A signal that reaches the host script after its agent has ended and been reaped (while the
// host waits out a poll of its stop) is passed to no process: the agent's number may name any
// later process of the machine by then. The host is held in that poll by stopping its `sleep`,
// so that the agent ends, a process of the test takes its number and the second signal comes
// all before the host's trap runs; the host still reports the agent's own status.
TEST_F(AgentStopTest, HostPassesNoSignalToItsReapedAgent) {
    if (access(ZEM_BINARY_DIR "/hostsim/tarndb/zem-tarndb-sim", X_OK) != 0) GTEST_SKIP() << "peers not built";
    RunScript run(scratch_.Path("run-reaped-agent.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(Eventually([&] { return run.Output().find(kBringUpDone) != std::string::npos; }, 30s))
        << run.Output();
    const pid_t agent = run.AgentPid();
    ASSERT_GT(agent, 0);
    const std::string ns = zem::test_support::MountNamespaceOf(agent);
    std::smatch match;
    const std::string started = run.Output();
    ASSERT_TRUE(std::regex_search(started, match, std::regex("host script pid ([0-9]+)"))) << started;
    const pid_t host = static_cast<pid_t>(std::stol(match[1]));

    ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
    // A `sleep` of the host's poll, stopped (state T) while it is still the host's child.
    const auto stat = [](pid_t pid) {
        const std::string text = zem::test_support::RunFileText("/proc/" + std::to_string(pid) + "/stat");
        const size_t name = text.rfind(')');
        return name == std::string::npos ? std::string() : text.substr(name + 2);
    };
    // While the agent runs, the host's only `sleep` is that of its wait for the agent.
    std::unique_ptr<ProcessFd> heldPoll;
    struct ContinueAtEnd {
        std::unique_ptr<ProcessFd>& held;
        ~ContinueAtEnd() {
            if (held) held->Signal(SIGCONT);
        }
    } continueAtEnd{heldPoll};
    const auto stopOnePoll = [&] {
        if (zem::test_support::MountNamespaceOf(agent) != ns) return false;
        for (const std::string& process : zem::test_support::ProcessesIn(ns)) {
            const pid_t pid = static_cast<pid_t>(std::stol(process));
            if (process.find(" sleep 0.1") == std::string::npos) continue;
            auto held = std::make_unique<ProcessFd>(pid);
            if (!zem::test_support::IsIn(*held, pid, ns) || !held->Signal(SIGSTOP)) continue;
            const std::string fields = stat(pid);
            if (!Eventually([&] { return stat(pid).rfind("T ", 0) == 0 || held->Ends(0ms); }, 5s) ||
                held->Ends(0ms) || fields.find(" " + std::to_string(host) + " ") != 1) {
                held->Signal(SIGCONT);
                continue;
            }
            heldPoll = std::move(held);
            return true;
        }
        return false;
    };
    ASSERT_TRUE(Eventually(stopOnePoll, 30s)) << run.Output();
    // The agent ends and the host reaps it (the poll's wait reaps any child); then its number
    // is free.
    NumberHolder holder;
    ASSERT_TRUE(Eventually([&] { return holder.Take(agent); }, 30s)) << run.Output();
    const ProcessFd hostProcess(host);
    ASSERT_TRUE(zem::test_support::IsIn(hostProcess, host, ns));
    ASSERT_TRUE(hostProcess.Signal(SIGTERM));
    ASSERT_TRUE(heldPoll->Signal(SIGCONT));

    EXPECT_EQ(run.WaitExit(60s), 0) << run.Output();
    EXPECT_EQ(holder.Received(), 0) << "the host passed its signal to the agent's number";
    EXPECT_NE(run.Output().find("host: zem-korvel exited with status 0"), std::string::npos) << run.Output();
}

// scripts/run --edge: the node type is the edge node's, and a maintenance-mode request of the
// management plane reaches the simulated edge service, whose state the agent answers with.
TEST_F(AgentStopTest, ScriptsRunEdgePresetSendsMaintenanceModeToTheEdgeService) {
    if (access(ZEM_BINARY_DIR "/hostsim/edge/zem-edge-sim", X_OK) != 0 ||
        access(ZEM_BINARY_DIR "/hostsim/mp/zem-mp-sim", X_OK) != 0)
        GTEST_SKIP() << "peers not built";
    RunScript run(scratch_.Path("run-edge.out"), false, {"--edge"});
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(
        Eventually([&] { return run.Output().find("Running on Edge node.") != std::string::npos; }, 30s))
        << run.Output();
    const std::string root = RootOf(run.Output());
    ASSERT_FALSE(root.empty()) << run.Output();
    EXPECT_EQ(ReadAll(root + "/etc/zem_issue"), "node-type: zem-edge\n");

    // Enter maintenance mode (host id 0a0b0c0d-0000-4000-8000-000000000001, setting 1), as
    // docs/running.md shows; sent again until the agent's switching service takes it.
    const std::string call =
        "call 5a1d0e7c-6b2f-4c3a-9d8e-7f6a5b4c3d2e SwitchingVertical tarvex.zem.messaging.L2HostService rpc "
        "com.tarvex.zem.switching.MaintenanceModeConfigMsg "
        "1a2430613062306330642d303030302d343030302d383030302d3030303030303030303030312001\n";
    const std::string edgeLog = root + "/run/tarvex/zem-edge-sim.log";
    bool served = false;
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        const int fd = open((root + "/run/tarvex/zem-mp-sim.ctl").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, call.data(), call.size()), static_cast<ssize_t>(call.size()));
            close(fd);
        }
        served = Eventually([&] { return ReadAll(edgeLog).find("state enabled") != std::string::npos; }, 3s);
    }
    ASSERT_TRUE(served) << run.Output();
    EXPECT_NE(ReadAll(edgeLog).find("PUT /api/v1/node/maintenance-mode HTTP/1.1\r\n"), std::string::npos);
    EXPECT_TRUE(Eventually(
        [&] {
            return run.Output().find("[TnMmodeConfigReply] sending Maintenance Mode Config RPC reply...") !=
                   std::string::npos;
        },
        20s))
        << run.Output();
    EXPECT_NE(run.Output().find("[SendActionToEdgeService] Successfully enabled Maintenance mode"),
              std::string::npos);

    ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
    ASSERT_EQ(run.WaitExit(60s), 0) << run.Output();
    EXPECT_FALSE(std::filesystem::exists(root)) << "the root outlived the run";
}

}  // namespace
