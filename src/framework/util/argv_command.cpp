#include "framework/util/argv_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "framework/logger.h"
#include "framework/util/error_text.h"
#include "framework/util/quiet_write.h"

extern char** environ;

namespace Util {

namespace {

constexpr int64_t kBytesPerKb = 1000;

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

int WaitForChild(pid_t pid, const std::vector<std::string>& args) {
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("ERR_ULVO_PCLOSE_FAIL").c_str())
            .put("Failed to wait for cmd [%s]: %s", ArgvToText(args).c_str(), GetErrMsg(err).c_str());
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : status;
}

// Spawns the child with its standard input and output (and with `withStderr` its standard error)
// on the two pipes. The child's ends are closed in the parent before returning; -1 when it
// cannot be started.
pid_t Spawn(const std::vector<std::string>& args, int inPipe[2], int outPipe[2], bool withStderr) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    if (withStderr) posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, signo);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    if (rc != 0) {
        LogStartFailure(args, "posix_spawnp failed:", rc);
        return -1;
    }
    return pid;
}

}  // namespace

std::string ArgvToText(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

int ExecuteArgvGetOutput(const std::vector<std::string>& args, const std::string& input, std::string& output,
                         int maxOutputKb, bool withStderr) {
    if (args.empty() || args[0].empty()) {
        LogStartFailure(args, "no program given", EINVAL);
        return -1;
    }
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
        LogStartFailure(args, "pipe failed:", errno);
        for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1]}) CloseFd(*fd);
        return -1;
    }
    const pid_t pid = Spawn(args, inPipe, outPipe, withStderr);
    if (pid < 0) {
        CloseFd(inPipe[1]);
        CloseFd(outPipe[0]);
        return -1;
    }
    int in = inPipe[1];
    int out = outPipe[0];
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    if (input.empty()) CloseFd(in);

    const int64_t limit = maxOutputKb > 0 ? static_cast<int64_t>(maxOutputKb) * kBytesPerKb : -1;
    int64_t accepted = 0;
    size_t written = 0;
    bool overflow = false;
    char block[4096];
    while (out != -1) {
        struct pollfd pfds[2];
        nfds_t n = 0;
        pfds[n++] = {out, POLLIN, 0};
        if (in != -1) pfds[n++] = {in, POLLOUT, 0};
        if (poll(pfds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in != -1 && pfds[1].revents != 0) {
            ssize_t w = WriteWithoutSigpipe(in, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // A child that stopped reading its input (EPIPE) is still read and waited for.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) CloseFd(in);
        }
        if (pfds[0].revents == 0) continue;
        ssize_t r = read(out, block, sizeof(block));
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        if (limit >= 0 && accepted + r > limit) {
            output.append(block, static_cast<size_t>(limit - accepted));
            overflow = true;
            break;
        }
        accepted += r;
        output.append(block, static_cast<size_t>(r));
    }
    CloseFd(in);
    CloseFd(out);
    if (overflow) kill(pid, SIGKILL);
    const int rc = WaitForChild(pid, args);
    if (overflow) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("ERR_CMD_EXEC_FAIL_MAX_OUTPUT").c_str())
            .put("Execution of command [%s] failed due to reaching maximum allowed output size [%d]",
                 ArgvToText(args).c_str(), maxOutputKb);
        return -1;
    }
    return rc;
}

}  // namespace Util
