#include "framework/util/fork_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "framework/logger.h"
#include "framework/util/error_text.h"
#include "framework/util/quiet_write.h"
#include "platform/compat/brakuser_compat.h"

namespace Util {

namespace {

constexpr int kPollIntervalMs = 1000;
constexpr int kStopGraceMs = 2000;
constexpr int kStopPollMs = 50;

void CloseFd(int& fd) {
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

// The agent's ends of the child's three pipes: feeds the input and drains
// (discards) both outputs, never blocking on any of them.
class ChildPipes {
  public:
    ChildPipes(int in, int out, int err, const std::string& input)
        : in_(in), out_(out), err_(err), input_(input) {
        for (int fd : {in_, out_, err_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (input_.empty()) CloseFd(in_);
    }
    ~ChildPipes() { CloseAll(); }
    ChildPipes(const ChildPipes&) = delete;
    ChildPipes& operator=(const ChildPipes&) = delete;

    void CloseAll() {
        CloseFd(in_);
        CloseFd(out_);
        CloseFd(err_);
    }

    // Waits up to timeoutMs for any pipe to be ready and serves what is ready.
    void Pump(int timeoutMs) {
        struct pollfd pfds[3];
        int* owners[3];
        nfds_t n = 0;
        if (in_ != -1) {
            owners[n] = &in_;
            pfds[n++] = {in_, POLLOUT, 0};
        }
        for (int* fd : {&out_, &err_}) {
            if (*fd == -1) continue;
            owners[n] = fd;
            pfds[n++] = {*fd, POLLIN, 0};
        }
        int rc = poll(n > 0 ? pfds : nullptr, n, timeoutMs);
        if (rc <= 0) return;
        for (nfds_t i = 0; i < n; ++i) {
            if (pfds[i].revents == 0) continue;
            if (owners[i] == &in_) {
                Feed();
            } else {
                Drain(*owners[i]);
            }
        }
    }

  private:
    void Feed() {
        while (in_ != -1 && written_ < input_.size()) {
            ssize_t n = WriteWithoutSigpipe(in_, input_.data() + written_, input_.size() - written_);
            if (n > 0) {
                written_ += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            int err = n < 0 ? errno : EIO;
            ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
                .tag(zem::Logger::ErrorCodeTag("OPS60010").c_str())
                .put("Write to stdin of parent process failed: %s", GetErrMsg(err).c_str());
            CloseFd(in_);
            return;
        }
        CloseFd(in_);
    }

    static void Drain(int& fd) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            CloseFd(fd);  // end of data, or a pipe that cannot be read any more
            return;
        }
    }

    int in_;
    int out_;
    int err_;
    const std::string& input_;
    size_t written_ = 0;
};

// Non-blocking wait: the pid when the child ended (status filled), 0 while it
// runs, -1 when it cannot be waited for.
pid_t PollChild(pid_t pid, int* status) {
    pid_t rc;
    do {
        rc = waitpid(pid, status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Interrupts the child, gives it a short grace to end, kills it otherwise,
// and reaps it in every case.
void StopAndReap(pid_t pid, ChildPipes& pipes) {
    kill(pid, SIGINT);
    int status;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (PollChild(pid, &status) != 0) return;
        pipes.Pump(kStopPollMs);
    }
    if (PollChild(pid, &status) != 0) return;
    kill(pid, SIGKILL);
    pipes.CloseAll();
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int ExecuteCmd(const std::vector<std::string>& args, const std::string& input,
               const std::atomic<bool>* stop) {
    std::fflush(stdin);
    std::fflush(stdout);
    std::fflush(stderr);

    int errPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    auto closeAll = [&]() {
        for (int* p : {errPipe, outPipe, inPipe}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
    };
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
        int err = errno;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS60010").c_str())
            .put("%s: Pipe failed to open: %s", "ExecuteCmd", GetErrMsg(err).c_str());
        closeAll();
        return -1;
    }

    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const char* const envp[] = {"PYTHONIOENCODING=utf-8", nullptr};
    const int fdMap[3] = {inPipe[0], outPipe[1], errPipe[1]};
    int pid = -1;
    // An empty vector names no program: the library refuses the null path.
    BrakuserStatus status = BrakuserCompat_ForkExec(args.empty() ? nullptr : args[0].c_str(), argv.data(),
                                                    envp, -1, fdMap, 3, -1, -1, 0, &pid);
    if (status != BRAKUSER_STATUS_OK) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS60010").c_str())
            .put("BrakuserCompat_ForkExec fails: errno=%d", status);
        closeAll();
        return -1;
    }
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    ChildPipes pipes(inPipe[1], outPipe[0], errPipe[0], input);

    for (;;) {
        if (stop != nullptr && stop->load()) {
            StopAndReap(pid, pipes);
            return -1;
        }
        int wstatus = 0;
        pid_t rc = PollChild(pid, &wstatus);
        if (rc < 0) {
            ZEM_LOG(zem::LOG_LEVEL_INFO, "framework")
                .put("%s: child process %d terminated already", "ExecuteCmd", pid);
            return -1;
        }
        if (rc == pid) {
            if (WIFSIGNALED(wstatus) || !WIFEXITED(wstatus)) return -1;
            int code = WEXITSTATUS(wstatus);
            if (code != 0) {
                ZEM_LOG(zem::LOG_LEVEL_INFO, "framework")
                    .put("%s: child process %d exited abnormally, ret=%d", "ExecuteCmd", pid, code);
            }
            return code;
        }
        pipes.Pump(kPollIntervalMs);
    }
}

}  // namespace Util
