#include "app/pktcap/pktcap_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "framework/logger.h"
#include "framework/util/argv_command.h"
#include "framework/util/helper_pids.h"
#include "framework/util/helper_process.h"
#include "platform/compat/brakuser_compat.h"

namespace zem::Korvel {

namespace {

constexpr int kPollMs = 100;

void CloseFd(int& fd) {
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

// 1 when `pid` has ended (a child of ours is reaped here, with what is left of its group), 0
// while it runs.
int Ended(pid_t pid) {
    const int rc = ReapToolIfEnded(pid, nullptr);
    if (rc >= 0) return rc;
    // Not a child of ours: only a signal can tell whether it still runs.
    return kill(pid, 0) != 0 && errno == ESRCH ? 1 : 0;
}

// Whether `pid` is a child of this process (running, or ended and not yet reaped).
bool OwnChild(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
}

// A child of ours leads a group of its own (Util::StartHelper): the signal ends what it started
// too. Another process is sent the signal alone.
void SignalTool(pid_t pid, int signo) {
    if (OwnChild(pid)) {
        Util::SignalHelper(pid, signo);
    } else {
        kill(pid, signo);
    }
}

}  // namespace

int ReapToolIfEnded(pid_t pid, int* status) {
    if (pid <= 0) return -1;
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    if (info.si_pid != pid) return 0;
    // Its zombie still holds the group's id: what it started goes with it.
    kill(-pid, SIGKILL);
    Util::UnregisterHelperPid(pid);
    int reaped = 0;
    while (waitpid(pid, &reaped, 0) < 0 && errno == EINTR) {
    }
    if (status != nullptr) *status = reaped;
    return 1;
}

pid_t Popen(const std::vector<std::string>& args, int* in, int* out, int* err) {
    std::string cmd;
    for (const std::string& a : args) cmd += " " + a;
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Invoke cmd: %s", cmd.c_str());

    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    int* wanted[3] = {in, out, err};
    auto closeAll = [&]() {
        for (auto& p : pipes) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
    };
    bool ok = !args.empty();
    for (int i = 0; ok && i < 3; ++i) {
        if (wanted[i] == nullptr) continue;
        ok = pipe2(pipes[i], O_CLOEXEC) == 0;
    }
    int status = 0;
    pid_t pid = -1;
    if (ok) {
        // In a process group of its own, and dying with the agent (Util::StartHelper).
        Util::HelperLaunch launch;
        launch.args = args;
        launch.env = std::vector<std::string>{kPktcapChildEnv};
        launch.fds = {in != nullptr ? pipes[0][0] : 0, out != nullptr ? pipes[1][1] : 1,
                      err != nullptr ? pipes[2][1] : (out != nullptr ? pipes[1][1] : 2)};
        pid_t childPid = -1;
        status = Util::StartHelper(launch, &childPid);
        if (status == BRAKUSER_STATUS_OK) {
            pid = childPid;
        } else {
            char text[128];
            ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
                .put("%s: Fork failed. error=%s", "Popen",
                     BrakuserStatus_CodeToString(status, text, sizeof(text)));
        }
    }
    if (pid < 0) {
        closeAll();
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Invoke cmd: %s fatal error", cmd.c_str());
        return -1;
    }
    // The child's ends stay with the child; the parent's ends go to the caller.
    CloseFd(pipes[0][0]);
    CloseFd(pipes[1][1]);
    CloseFd(pipes[2][1]);
    if (in != nullptr) *in = pipes[0][1];
    if (out != nullptr) *out = pipes[1][0];
    if (err != nullptr) *err = pipes[2][0];
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Spawned a new process: pid %d", pid);
    return pid;
}

int InvokeCmd(const std::vector<std::string>& args, const std::string& input, std::string* out,
              std::string* err, std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Invoke cmd: %s", Util::ArgvToText(args).c_str());
    Util::ChildRequest request;
    request.args = args;
    request.input = input;
    request.timeout = timeout;
    request.stderrMode = Util::ChildStderr::Collect;
    request.env = std::vector<std::string>{kPktcapChildEnv};
    if (stop != nullptr) request.stopRequested = [stop] { return stop->load(); };
    Util::ChildResult result = Util::RunChild(request);
    if (result.pid > 0) ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Spawned a new process: pid %d", result.pid);
    if (out != nullptr) *out = std::move(result.out);
    if (err != nullptr) *err = std::move(result.err);
    switch (result.end) {
        case Util::ChildEnd::Exited:
            if (result.exitCode == 0) return 0;
            if (result.signal != 0) {
                ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
                    .put("%s: child %d ended by signal %d", "InvokeCmd", result.pid, result.signal);
            } else {
                ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
                    .put("%s: child %d exited abnormally, ret=%d", "InvokeCmd", result.pid, result.exitCode);
            }
            return -1;
        case Util::ChildEnd::NotStarted:
            ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
                .put("Invoke cmd: %s fatal error", Util::ArgvToText(args).c_str());
            return -1;
        case Util::ChildEnd::TimedOut:
        case Util::ChildEnd::Stopped:
        case Util::ChildEnd::OutputCapped:
            ZEM_LOG(LOG_LEVEL_WARNING, "pktcap")
                .put("%s: %s %s", "InvokeCmd", Util::ArgvToText(args).c_str(),
                     Util::ChildEndText(result.end));
            return -1;
    }
    return -1;
}

int KillGraceful(pid_t pid, int seconds) {
    return KillGracefulBy({pid}, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

int KillGracefulBy(const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point deadline) {
    const bool root = geteuid() == 0;
    int result = 0;
    std::vector<pid_t> running;
    for (const pid_t pid : pids) {
        // The agent's own children are always ended: signalling them needs no privilege.
        if (!root && !OwnChild(pid)) {
            ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
                .tag(Logger::ErrorCodeTag("OPS01003").c_str())
                .put("%s is unable to kill process without root %d", "KillGraceful", pid);
            result = -1;
            continue;
        }
        if (pid <= 0 || Ended(pid)) continue;
        running.push_back(pid);
    }
    for (const pid_t pid : running) {
        SignalTool(pid, SIGINT);
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap").put("subprocess %d is killed by SIGINT", pid);
    }
    while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
        poll(nullptr, 0, kPollMs);
        running.erase(
            std::remove_if(running.begin(), running.end(), [](pid_t pid) { return Ended(pid) != 0; }),
            running.end());
    }
    for (const pid_t pid : running) {
        SignalTool(pid, SIGTERM);
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap").put("subprocess %d is forcely killed by SIGTERM", pid);
    }
    for (const pid_t pid : running) {
        if (Ended(pid)) continue;
        // A child of ours is killed with its group and reaped so it leaves no zombie; another
        // process's pid is sent SIGKILL alone.
        if (OwnChild(pid)) {
            Util::EndHelper(pid, std::chrono::milliseconds(0));
        } else {
            kill(pid, SIGKILL);
        }
    }
    return result;
}

int MakeTempName(std::string& path) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) return -1;
    close(fd);
    unlink(buf.data());
    path.assign(buf.data());
    return 0;
}

int MakeFifo(std::string& path) {
    if (MakeTempName(path) != 0) return -1;
    return mkfifo(path.c_str(), 0600) == 0 ? 0 : -1;
}

void WipeString(std::string& text) {
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = '\0';
}

}  // namespace zem::Korvel
