#include "app/sbundle/execute_cmd.h"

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

namespace zem::Korvel {

namespace {

constexpr size_t kReadChunk = 255;
constexpr int kStopCheckMs = 100;
constexpr int kReapPollMs = 20;

void CloseFd(int& fd) {
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

bool Stopping(const std::atomic<bool>* running) {
    return running != nullptr && !running->load();
}

void LogError(const char* format, const char* what, const std::string& detail, int value) {
    ZEM_LOG(LOG_LEVEL_ERROR, "framework")
        .tag(Logger::ErrorCodeTag("OPS60010").c_str())
        .put(format, what, detail.c_str(), value);
}

// Non-blocking wait: the pid once the child ended (status filled), 0 while it runs, -1 when it
// cannot be waited for.
pid_t PollChild(pid_t pid, int* status) {
    pid_t rc;
    do {
        rc = waitpid(pid, status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Asks the child to end, kills it after the grace, and reaps it in every case.
void StopAndReap(pid_t pid) {
    kill(pid, SIGTERM);
    int status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScriptStopGraceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (PollChild(pid, &status) != 0) return;
        poll(nullptr, 0, kReapPollMs);
    }
    if (PollChild(pid, &status) != 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The caller's ends of the child's pipes: feeds the input and collects both outputs.
class ScriptPipes {
  public:
    ScriptPipes(int in, int out, int err, const std::string& input, std::string* outText,
                std::string* errText)
        : in_(in), out_(out), err_(err), input_(input), outText_(outText), errText_(errText) {
        for (int fd : {in_, out_, err_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (input_.empty()) CloseFd(in_);
    }
    ~ScriptPipes() { CloseAll(); }
    ScriptPipes(const ScriptPipes&) = delete;
    ScriptPipes& operator=(const ScriptPipes&) = delete;

    bool Done() const { return in_ == -1 && out_ == -1 && err_ == -1; }

    void CloseAll() {
        CloseFd(in_);
        CloseFd(out_);
        CloseFd(err_);
    }

    // Waits up to timeoutMs (-1: without bound) for a pipe to be ready and serves it.
    void Pump(int timeoutMs) {
        struct pollfd pfds[3];
        int* owners[3];
        nfds_t n = 0;
        if (in_ != -1) {
            owners[n] = &in_;
            pfds[n++] = {in_, POLLOUT, 0};
        }
        for (int* fd : {&err_, &out_}) {
            if (*fd == -1) continue;
            owners[n] = fd;
            pfds[n++] = {*fd, POLLIN, 0};
        }
        if (poll(pfds, n, timeoutMs) <= 0) return;
        for (nfds_t i = 0; i < n; ++i) {
            if (pfds[i].revents == 0) continue;
            if (owners[i] == &in_) {
                Feed();
            } else {
                Drain(*owners[i], owners[i] == &out_ ? outText_ : errText_);
            }
        }
    }

  private:
    void Feed() {
        while (written_ < input_.size()) {
            ssize_t n = Util::WriteWithoutSigpipe(in_, input_.data() + written_, input_.size() - written_);
            if (n > 0) {
                written_ += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            const int error = n < 0 ? errno : EIO;
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .tag(Logger::ErrorCodeTag("OPS60010").c_str())
                .put("%s: writing the input to the child failed: %s", "ExecuteCmd",
                     Util::GetErrMsg(error).c_str());
            break;
        }
        CloseFd(in_);
    }

    static void Drain(int& fd, std::string* text) {
        char buf[kReadChunk];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) {
                if (text != nullptr) text->append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            CloseFd(fd);  // end of file, or a pipe that cannot be read any more
            return;
        }
    }

    int in_;
    int out_;
    int err_;
    const std::string& input_;
    std::string* outText_;
    std::string* errText_;
    size_t written_ = 0;
};

}  // namespace

int ExecuteCmd(const std::vector<std::string>& args, const std::string& input, std::string* out,
               std::string* err, const std::atomic<bool>* running) {
    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::fflush(stdin);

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
        const int error = errno;
        LogError("%s: Pipe failed to open. Err=%s\n", "ExecuteCmd", Util::GetErrMsg(error), 0);
        closeAll();
        return -1;
    }

    const char* const envp[] = {"PYTHONIOENCODING=utf-8", nullptr};
    const int fdMap[3] = {inPipe[0], outPipe[1], errPipe[1]};
    int pid = -1;
    BrakuserStatus status = BrakuserCompat_ForkExec(args.empty() ? nullptr : args[0].c_str(), argv.data(),
                                                    envp, -1, fdMap, 3, -1, -1, 0, &pid);
    if (status != BRAKUSER_STATUS_OK) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS60010").c_str())
            .put("%s: Fork failed. errno=%d\n", "ExecuteCmd", status);
        closeAll();
        return -1;
    }
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    ScriptPipes pipes(inPipe[1], outPipe[0], errPipe[0], input, out, err);
    const int pumpMs = running != nullptr ? kStopCheckMs : -1;
    while (!pipes.Done()) {
        if (Stopping(running)) break;
        pipes.Pump(pumpMs);
    }
    pipes.CloseAll();

    int wstatus = 0;
    pid_t rc = 0;
    if (running == nullptr) {
        do {
            rc = waitpid(pid, &wstatus, 0);
        } while (rc < 0 && errno == EINTR);
    } else {
        while ((rc = PollChild(pid, &wstatus)) == 0 && !Stopping(running)) poll(nullptr, 0, kReapPollMs);
        if (rc == 0) {
            StopAndReap(pid);
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .tag(Logger::ErrorCodeTag("OPS60010").c_str())
                .put("%s: child process %d stopped at shutdown\n", "ExecuteCmd", pid);
            return -1;
        }
    }
    const int waitError = rc < 0 ? errno : 0;
    if (rc == pid && WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    LogError("%s: process terminated abnormally, err=%s, status=%d\n", "ExecuteCmd",
             Util::GetErrMsg(waitError), wstatus);
    return -1;
}

}  // namespace zem::Korvel
