#include "framework/util/argv_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "framework/logger.h"
#include "framework/util/error_text.h"
#include "framework/util/quiet_write.h"
#include "framework/util/shutdown_pipe.h"

extern char** environ;

namespace Util {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBytesPerKb = 1000;
// How often the stop request is looked at while nothing else wakes the run.
constexpr std::chrono::milliseconds kStopPoll{100};
// How long the output is still read after the child exited while another process holds its pipe.
constexpr std::chrono::milliseconds kExitLinger{1000};
constexpr int kDrainBlocks = 16;

void CloseFd(int& fd) {
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

void LogStartFailure(const std::vector<std::string>& args, const char* what, int err) {
    ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
        .tag(zem::Logger::ErrorCodeTag("ERR_ULVO_POPEN_FAIL").c_str())
        .put("Failed to start cmd [%s]: %s %s", ArgvToText(args).c_str(), what, GetErrMsg(err).c_str());
}

// The caller's ends of the child's pipes and what has been read from them.
struct Pipes {
    int in = -1;
    int out = -1;
    int err = -1;
    size_t written = 0;
    int inputError = 0;
    size_t accepted = 0;
    size_t dropped = 0;
    bool capped = false;
    // The part of standard output's current line that is held, with outputLine.
    std::string line;

    ~Pipes() {
        CloseFd(in);
        CloseFd(out);
        CloseFd(err);
    }
    bool OutputsOpen() const { return out != -1 || err != -1; }
};

// Tells the parent errno on `report` and ends the child.
[[noreturn]] void ReportAndExit(int report) {
    const int error = errno;
    [[maybe_unused]] const ssize_t n = write(report, &error, sizeof(error));
    _exit(127);
}

// The child's side of Spawn, between fork and exec: only async-signal-safe calls. Why it could
// not execute the program goes to `report` (close-on-exec, at 3 or above) before it exits.
[[noreturn]] void ExecChild(const ChildRequest& request, char* const* argv, char* const* envp, int in,
                            int out, int err, int report, pid_t parent) {
    const auto fail = [report] { ReportAndExit(report); };
    // SIGKILL when the agent dies, however it dies (the calling thread waits in RunChild for as
    // long as the child runs); an agent gone before the request took effect is seen here.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (getppid() != parent) _exit(127);
    if (setpgid(0, 0) != 0) fail();
    for (int signo : {SIGPIPE, SIGINT, SIGTERM}) signal(signo, SIG_DFL);
    // Above the standard descriptors first, so that no dup2 below overwrites another source.
    const int inHigh = fcntl(in, F_DUPFD_CLOEXEC, 3);
    const int outHigh = fcntl(out, F_DUPFD_CLOEXEC, 3);
    const int errHigh = err != -1 ? fcntl(err, F_DUPFD_CLOEXEC, 3) : -1;
    if (inHigh < 0 || outHigh < 0 || (err != -1 && errHigh < 0)) fail();
    if (dup2(inHigh, STDIN_FILENO) < 0 || dup2(outHigh, STDOUT_FILENO) < 0) fail();
    if (request.stderrMode == ChildStderr::Merge && dup2(outHigh, STDERR_FILENO) < 0) fail();
    if (request.stderrMode == ChildStderr::Collect && dup2(errHigh, STDERR_FILENO) < 0) fail();
    // No other descriptor of the agent (a socket, a pipe) reaches the child or what it starts.
    if (report > STDERR_FILENO + 1) close_range(STDERR_FILENO + 1, static_cast<unsigned>(report - 1), 0);
    close_range(static_cast<unsigned>(report + 1), ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(argv[0], argv, envp);
    ReportAndExit(report);
}

// Starts the child in its own process group, with the pipes' child ends as its descriptors and
// SIGKILL as its parent-death signal; the child ends are closed here in every case. -1 when it
// cannot be started (logged).
pid_t Spawn(const ChildRequest& request, int inPipe[2], int outPipe[2], int errPipe[2], int* error) {
    std::vector<char*> argv;
    argv.reserve(request.args.size() + 1);
    for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (request.env) {
        envp.reserve(request.env->size() + 1);
        for (const std::string& entry : *request.env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    const auto closeChildEnds = [&] {
        CloseFd(inPipe[0]);
        CloseFd(outPipe[1]);
        CloseFd(errPipe[1]);
    };
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        LogStartFailure(request.args, "pipe failed:", *error);
        closeChildEnds();
        return -1;
    }
    if (report[1] <= STDERR_FILENO) {
        const int high = fcntl(report[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(report[1]);
        report[1] = high;
    }
    // No signal handler of the agent may run in the child before its exec.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = getpid();
    const pid_t pid = report[1] < 0 ? -1 : fork();
    if (pid == 0) {
        ExecChild(request, argv.data(), request.env ? envp.data() : environ, inPipe[0], outPipe[1],
                  errPipe[1], report[1], parent);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    CloseFd(report[1]);
    closeChildEnds();
    int childError = 0;
    ssize_t n = -1;
    if (pid > 0) {
        do {
            n = read(report[0], &childError, sizeof(childError));
        } while (n < 0 && errno == EINTR);
    }
    CloseFd(report[0]);
    if (pid < 0 || n == static_cast<ssize_t>(sizeof(childError))) {
        const int rc = pid < 0 ? forkError : childError;
        if (pid > 0) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        LogStartFailure(request.args, "exec failed:", rc);
        *error = rc;
        return -1;
    }
    return pid;
}

// Whether the child has ended, without reaping it: its zombie keeps the group's id reserved, so
// a later kill of the group can never reach another process.
bool HasEnded(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid == pid;
}

int Reap(pid_t pid) {
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc == pid ? status : -1;
}

// Keeps one block of what the child printed: whole up to the cap, the rest counted as dropped
// (with endAtCap, passing the cap ends the run instead). With outputLine, standard output is cut
// into lines handed on at once; the cap then bounds the held part of one line.
void Take(const ChildRequest& request, Pipes& pipes, const char* data, size_t n, std::string& text,
          bool lines) {
    const size_t cap = request.maxOutputBytes;
    if (!lines) {
        size_t take = n;
        if (cap > 0 && pipes.accepted + take > cap) {
            take = cap - pipes.accepted;
            if (request.endAtCap) {
                pipes.capped = true;
            } else {
                pipes.dropped += n - take;
            }
        }
        text.append(data, take);
        pipes.accepted += take;
        return;
    }
    while (n > 0) {
        const char* end = static_cast<const char*>(memchr(data, '\n', n));
        const size_t part = end != nullptr ? static_cast<size_t>(end - data) : n;
        size_t take = part;
        if (cap > 0 && pipes.line.size() + take > cap) {
            take = cap - pipes.line.size();
            pipes.dropped += part - take;
        }
        pipes.line.append(data, take);
        if (end == nullptr) return;
        request.outputLine(pipes.line);
        pipes.line.clear();
        data = end + 1;
        n -= part + 1;
    }
}

// Reads what `fd` holds now, at most kDrainBlocks blocks so that a child that prints without end
// never keeps the run from its time-out and stop checks; closes `fd` at its end. What is kept goes
// to `text` (or, with `lines`, to the line handler).
void Drain(const ChildRequest& request, Pipes& pipes, int& fd, std::string& text, bool lines) {
    char block[4096];
    for (int blocks = 0; blocks < kDrainBlocks; ++blocks) {
        ssize_t n = read(fd, block, sizeof(block));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            CloseFd(fd);
            return;
        }
        if (request.discardOutput || pipes.capped) continue;
        Take(request, pipes, block, static_cast<size_t>(n), text, lines);
    }
}

void Feed(const ChildRequest& request, Pipes& pipes) {
    while (pipes.in != -1 && pipes.written < request.input.size()) {
        ssize_t n = WriteWithoutSigpipe(pipes.in, request.input.data() + pipes.written,
                                        request.input.size() - pipes.written);
        if (n > 0) {
            pipes.written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // A child that stopped reading its input is still read and waited for.
        pipes.inputError = n < 0 ? errno : EIO;
        break;
    }
    CloseFd(pipes.in);
}

// Waits up to `wait` for a pipe, the child's end (pidFd) or the shutdown pipe, and serves the
// pipes that are ready. True when the shutdown pipe reported the agent's shutdown.
bool Pump(const ChildRequest& request, Pipes& pipes, ChildResult& result, int pidFd, bool watchShutdown,
          std::chrono::milliseconds wait) {
    struct pollfd pfds[5];
    nfds_t n = 0;
    int inAt = -1, outAt = -1, errAt = -1, shutdownAt = -1;
    if (pipes.in != -1) {
        inAt = static_cast<int>(n);
        pfds[n++] = {pipes.in, POLLOUT, 0};
    }
    if (pipes.out != -1) {
        outAt = static_cast<int>(n);
        pfds[n++] = {pipes.out, POLLIN, 0};
    }
    if (pipes.err != -1) {
        errAt = static_cast<int>(n);
        pfds[n++] = {pipes.err, POLLIN, 0};
    }
    if (pidFd != -1) pfds[n++] = {pidFd, POLLIN, 0};
    const int shutdownFd = fdShutdown[0];
    if (watchShutdown && shutdownFd != -1) {
        shutdownAt = static_cast<int>(n);
        pfds[n++] = {shutdownFd, POLLIN, 0};
    }
    const int waitMs = static_cast<int>(wait.count() < 0 ? 0 : wait.count());
    if (poll(pfds, n, waitMs) <= 0) return false;
    if (inAt >= 0 && pfds[inAt].revents != 0) Feed(request, pipes);
    if (outAt >= 0 && pfds[outAt].revents != 0)
        Drain(request, pipes, pipes.out, result.out, static_cast<bool>(request.outputLine));
    if (errAt >= 0 && pfds[errAt].revents != 0) Drain(request, pipes, pipes.err, result.err, false);
    return shutdownAt >= 0 && pfds[shutdownAt].revents != 0;
}

// SIGTERM to the child's group, up to the grace for the child to end (its output still read),
// then SIGKILL to whatever is left of the group. The child is not reaped here.
void KillGroup(const ChildRequest& request, Pipes& pipes, ChildResult& result, pid_t pid, int pidFd) {
    kill(-pid, request.stopSignal);
    CloseFd(pipes.in);
    const Clock::time_point graceEnd = Clock::now() + request.killGrace;
    while (!HasEnded(pid)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - Clock::now());
        if (left.count() <= 0) break;
        Pump(request, pipes, result, pidFd, false, std::min(left, kStopPoll));
    }
    kill(-pid, SIGKILL);
}

}  // namespace

const char* ChildEndText(ChildEnd end) {
    switch (end) {
        case ChildEnd::NotStarted:
            return "not started";
        case ChildEnd::Exited:
            return "exited";
        case ChildEnd::TimedOut:
            return "timed out";
        case ChildEnd::Stopped:
            return "stopped";
        case ChildEnd::OutputCapped:
            return "output capped";
    }
    return "unknown";
}

std::string ArgvToText(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

ChildResult RunChild(const ChildRequest& request) {
    ChildResult result;
    if (request.args.empty() || request.args[0].empty()) {
        LogStartFailure(request.args, "no program given", EINVAL);
        result.startError = EINVAL;
        return result;
    }
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    const bool errOwn = request.stderrMode == ChildStderr::Collect;
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        (errOwn && pipe2(errPipe, O_CLOEXEC) != 0)) {
        result.startError = errno;
        LogStartFailure(request.args, "pipe failed:", result.startError);
        for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]})
            CloseFd(*fd);
        return result;
    }
    Pipes pipes;
    pipes.in = inPipe[1];
    pipes.out = outPipe[0];
    pipes.err = errPipe[0];
    const pid_t pid = Spawn(request, inPipe, outPipe, errPipe, &result.startError);
    if (pid < 0) return result;
    result.pid = pid;
    for (int fd : {pipes.in, pipes.out, pipes.err}) {
        if (fd != -1) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    if (request.input.empty()) CloseFd(pipes.in);
    // Readable once the child has ended; without it the run looks every kStopPoll.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

    const Clock::time_point started = Clock::now();
    const bool bounded = request.timeout.count() > 0;
    const Clock::time_point deadline = started + request.timeout;
    std::optional<Clock::time_point> lingerEnd;
    bool shutdownSeen = false;
    ChildEnd killedFor = ChildEnd::Exited;
    for (;;) {
        if (!lingerEnd && HasEnded(pid)) lingerEnd = Clock::now() + kExitLinger;
        if (pipes.capped) {
            killedFor = ChildEnd::OutputCapped;
        } else if (lingerEnd) {
            // The child is gone: read its output to the end, unless a stray holder keeps it open.
            if (!pipes.OutputsOpen() || Clock::now() >= *lingerEnd) break;
        } else if (bounded && Clock::now() >= deadline) {
            killedFor = ChildEnd::TimedOut;
        } else if (shutdownSeen || (request.stopRequested && request.stopRequested())) {
            killedFor = ChildEnd::Stopped;
        }
        if (killedFor != ChildEnd::Exited) break;
        Clock::time_point wakeAt = Clock::now() + kStopPoll;
        if (lingerEnd && *lingerEnd < wakeAt) wakeAt = *lingerEnd;
        if (!lingerEnd && bounded && deadline < wakeAt) wakeAt = deadline;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now()) +
                          std::chrono::milliseconds(1);
        if (Pump(request, pipes, result, lingerEnd ? -1 : pidFd, request.stopAtShutdown && !shutdownSeen,
                 wait)) {
            shutdownSeen = true;
        }
        if (!shutdownSeen && request.stopAtShutdown && IsShuttingDown()) shutdownSeen = true;
    }

    if (killedFor != ChildEnd::Exited) {
        const long long ranMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        ZEM_LOG(zem::LOG_LEVEL_WARNING, "framework")
            .put("Command [%s] %s after %lld ms; its process group is killed",
                 ArgvToText(request.args).c_str(), ChildEndText(killedFor), ranMs);
        KillGroup(request, pipes, result, pid, pidFd);
    }
    result.rawStatus = Reap(pid);
    result.inputError = pipes.inputError;
    CloseFd(pidFd);
    // What is already in the pipes is kept; a process that still holds them is never waited for.
    if (pipes.out != -1) Drain(request, pipes, pipes.out, result.out, static_cast<bool>(request.outputLine));
    if (pipes.err != -1) Drain(request, pipes, pipes.err, result.err, false);
    if (request.outputLine && !pipes.line.empty()) request.outputLine(pipes.line);
    result.droppedBytes = pipes.dropped;
    if (pipes.dropped > 0 && killedFor != ChildEnd::OutputCapped) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, "framework")
            .put("Command [%s] printed [%zu] bytes past its output cap of [%zu] bytes; they were dropped",
                 ArgvToText(request.args).c_str(), pipes.dropped, request.maxOutputBytes);
    }
    if (killedFor != ChildEnd::Exited) {
        result.end = killedFor;
        return result;
    }
    if (result.rawStatus == -1) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("ERR_ULVO_PCLOSE_FAIL").c_str())
            .put("Failed to wait for cmd [%s]: %s", ArgvToText(request.args).c_str(),
                 GetErrMsg(errno).c_str());
        result.rawStatus = 0;
        result.end = ChildEnd::Exited;
        return result;
    }
    result.end = ChildEnd::Exited;
    if (WIFEXITED(result.rawStatus)) {
        result.exitCode = WEXITSTATUS(result.rawStatus);
    } else if (WIFSIGNALED(result.rawStatus)) {
        result.signal = WTERMSIG(result.rawStatus);
    }
    return result;
}

namespace {

ChildRequest ArgvRequest(const std::vector<std::string>& args, const std::string& input, int maxOutputKb,
                         std::chrono::milliseconds timeout, bool withStderr,
                         const std::function<bool()>& stop) {
    ChildRequest request;
    request.args = args;
    request.input = input;
    request.timeout = timeout;
    request.maxOutputBytes = maxOutputKb > 0 ? static_cast<size_t>(maxOutputKb) * kBytesPerKb : 0;
    request.stderrMode = withStderr ? ChildStderr::Merge : ChildStderr::Inherit;
    request.stopRequested = stop;
    request.stopAtShutdown = false;
    return request;
}

}  // namespace

int ExecuteArgvGetOutput(const std::vector<std::string>& args, const std::string& input, std::string& output,
                         int maxOutputKb, std::chrono::milliseconds timeout, bool withStderr,
                         const std::function<bool()>& stop) {
    ChildResult result = RunChild(ArgvRequest(args, input, maxOutputKb, timeout, withStderr, stop));
    output += result.out;
    return result.Code();
}

int ExecuteArgvLimitedOutput(const std::vector<std::string>& args, std::string& output, int maxOutputKb,
                             std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
    ChildRequest request = ArgvRequest(args, std::string(), maxOutputKb, timeout, false, stop);
    request.endAtCap = true;
    ChildResult result = RunChild(request);
    if (result.end != ChildEnd::OutputCapped) {
        output += result.out;
        return result.Code();
    }
    ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
        .tag(zem::Logger::ErrorCodeTag("ERR_CMD_EXEC_FAIL_MAX_OUTPUT").c_str())
        .put("Execution of command [%s] failed due to reaching maximum allowed output size [%d]",
             ArgvToText(args).c_str(), maxOutputKb);
    output = "Running commands which have a response greater than [" + std::to_string(maxOutputKb) +
             " KB] size are not supported. Please run this ZEMCLI command directly on the ULVO Host "
             "Transport node";
    return -1;
}

}  // namespace Util
