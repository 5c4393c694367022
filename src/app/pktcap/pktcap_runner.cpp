#include "app/pktcap/pktcap_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "framework/logger.h"
#include "framework/util/quiet_write.h"
#include "platform/compat/brakuser_compat.h"

namespace zem::Korvel {

namespace {

constexpr size_t kReadChunk = 128;
constexpr int kPollMs = 100;
constexpr int kStopGraceSeconds = 2;

void CloseFd(int& fd) {
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

// 1 when `pid` has ended (a child of ours is reaped here), 0 while it runs.
int Ended(pid_t pid) {
    int status;
    pid_t rc;
    do {
        rc = waitpid(pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid) return 1;
    if (rc == 0) return 0;
    // Not a child of ours: only a signal can tell whether it still runs.
    return kill(pid, 0) != 0 && errno == ESRCH ? 1 : 0;
}

// Reads what `fd` holds now into `text`; closes it at its end.
void Drain(int& fd, std::string* text) {
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            text->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        CloseFd(fd);
        return;
    }
}

}  // namespace

pid_t Popen(const std::vector<std::string>& args, int* in, int* out, int* err) {
    std::vector<const char*> argv;
    std::string cmd;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
        cmd += " " + a;
    }
    argv.push_back(nullptr);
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
        const int fdMap[3] = {in != nullptr ? pipes[0][0] : 0, out != nullptr ? pipes[1][1] : 1,
                              err != nullptr ? pipes[2][1] : (out != nullptr ? pipes[1][1] : 2)};
        const char* const envp[] = {kPktcapChildEnv, nullptr};
        int childPid = -1;
        status = BrakuserCompat_ForkExec(argv[0], argv.data(), envp, -1, fdMap, 3, -1, -1, 0, &childPid);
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
              std::string* err, const std::atomic<bool>* stop) {
    int inFd = -1, outFd = -1, errFd = -1;
    pid_t pid = Popen(args, &inFd, &outFd, &errFd);
    if (pid < 0) return pid;
    size_t written = 0;
    for (int fd : {inFd, outFd, errFd}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (input.empty()) CloseFd(inFd);
    std::string outText, errText;
    bool stopped = false;
    // One loop serves the input, both outputs and the stop flag, so a full pipe never blocks
    // the other and a stalled child never holds the caller past its stop.
    while (inFd != -1 || outFd != -1 || errFd != -1) {
        if (stop != nullptr && stop->load()) {
            stopped = true;
            break;
        }
        struct pollfd pfds[3] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (poll(pfds, 3, kPollMs) <= 0) continue;
        if (inFd != -1 && pfds[0].revents != 0) {
            ssize_t n = Util::WriteWithoutSigpipe(inFd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n <= 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) CloseFd(inFd);
        }
        if (outFd != -1 && pfds[1].revents != 0) Drain(outFd, &outText);
        if (errFd != -1 && pfds[2].revents != 0) Drain(errFd, &errText);
    }
    CloseFd(inFd);
    CloseFd(outFd);
    CloseFd(errFd);
    int result = -1;
    while (!stopped) {
        int status;
        pid_t rc;
        do {
            rc = waitpid(pid, &status, WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
                .put("%s: child %d terminated already, errno=%d", "InvokeCmd", pid, errno);
            break;
        }
        if (rc == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                result = 0;
            } else if (WIFEXITED(status)) {
                ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
                    .put("%s: child %d exited abnormally, ret=%d", "InvokeCmd", pid, WEXITSTATUS(status));
            } else {
                ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
                    .put("%s: child %d ended by signal %d", "InvokeCmd", pid, WTERMSIG(status));
            }
            break;
        }
        if (stop != nullptr && stop->load()) {
            stopped = true;
            break;
        }
        poll(nullptr, 0, kPollMs);
    }
    if (stopped) {
        kill(pid, SIGINT);
        KillGraceful(pid, kStopGraceSeconds);
    }
    if (out != nullptr) *out = std::move(outText);
    if (err != nullptr) *err = std::move(errText);
    return result;
}

int KillGraceful(pid_t pid, int seconds) {
    if (geteuid() != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
            .tag(Logger::ErrorCodeTag("OPS01003").c_str())
            .put("%s is unable to kill process without root %d", "KillGraceful", pid);
        return -1;
    }
    if (pid <= 0 || Ended(pid)) return 0;
    kill(pid, SIGINT);
    ZEM_LOG(LOG_LEVEL_WARNING, "pktcap").put("subprocess %d is killed by SIGINT", pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        poll(nullptr, 0, kPollMs);
        if (Ended(pid)) return 0;
    }
    kill(pid, SIGTERM);
    ZEM_LOG(LOG_LEVEL_WARNING, "pktcap").put("subprocess %d is forcely killed by SIGTERM", pid);
    if (Ended(pid)) return 0;
    kill(pid, SIGKILL);
    // Reap a child of ours so it leaves no zombie; another process's pid is left alone.
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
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
