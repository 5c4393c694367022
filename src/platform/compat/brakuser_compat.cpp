// Host command start over fork and exec.
#include "platform/compat/brakuser_compat.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kMaxMappedFds = 64;

struct ChildPlan {
    const char* path;
    const char* const* argv;
    const char* const* envp;
    int workDirFd;
    const int* fdMap;
    int numFds;
    int errFd;  // write end of the exec-failure pipe, close-on-exec
    long maxFd;
    int flags;
    pid_t parent;  // the starting process
};

[[noreturn]] void ReportAndExit(int errFd, int err) {
    ssize_t unused = write(errFd, &err, sizeof(err));
    (void)unused;
    _exit(127);
}

void CloseAllExcept(int from, int keep, long maxFd) {
    if (keep >= from) {
        if ((keep == from ||
             close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0) == 0) &&
            close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0) {
            return;
        }
    } else if (close_range(static_cast<unsigned>(from), ~0U, 0) == 0) {
        return;
    }
    for (long fd = from; fd < maxFd; ++fd) {
        if (fd != keep) close(static_cast<int>(fd));
    }
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(const ChildPlan& plan) {
    if ((plan.flags & BRAKUSER_FORKEXEC_NEW_PROCESS_GROUP) != 0 && setpgid(0, 0) != 0)
        ReportAndExit(plan.errFd, errno);
    if ((plan.flags & BRAKUSER_FORKEXEC_KILL_WITH_PARENT) != 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportAndExit(plan.errFd, errno);
        // A starter that ended before the signal was armed would never send it.
        if (getppid() != plan.parent) _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (plan.workDirFd != -1 && fchdir(plan.workDirFd) != 0) ReportAndExit(plan.errFd, errno);

    // Move every source out of the way first, so that a source that is also a
    // target of another entry is not overwritten before it is copied.
    int moved[kMaxMappedFds];
    for (int i = 0; i < plan.numFds; ++i) {
        moved[i] = -1;
        if (plan.fdMap[i] < 0) continue;
        moved[i] = fcntl(plan.fdMap[i], F_DUPFD_CLOEXEC, plan.numFds);
        // Passing on one of the caller's own standard descriptors that is not
        // open (a daemon without a terminal) leaves it closed in the child.
        if (moved[i] < 0 && !(errno == EBADF && plan.fdMap[i] == i)) ReportAndExit(plan.errFd, errno);
    }
    for (int i = 0; i < plan.numFds; ++i) {
        if (moved[i] < 0) {
            close(i);
        } else if (dup2(moved[i], i) < 0) {
            ReportAndExit(plan.errFd, errno);
        }
    }
    CloseAllExcept(plan.numFds, plan.errFd, plan.maxFd);
    execve(plan.path, const_cast<char* const*>(plan.argv), const_cast<char* const*>(plan.envp));
    ReportAndExit(plan.errFd, errno);
}

// Starts the child and waits until it has either executed the program or
// reported why it could not.
BrakuserStatus Spawn(ChildPlan plan, int* pid) {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return errno;
    // The write end must survive the descriptor mapping in the child.
    if (errPipe[1] < plan.numFds) {
        int high = fcntl(errPipe[1], F_DUPFD_CLOEXEC, plan.numFds);
        int err = errno;
        close(errPipe[1]);
        if (high < 0) {
            close(errPipe[0]);
            return err;
        }
        errPipe[1] = high;
    }
    plan.errFd = errPipe[1];
    plan.parent = getpid();
    plan.maxFd = sysconf(_SC_OPEN_MAX);
    if (plan.maxFd <= 0) plan.maxFd = 1024;

    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(errPipe[0]);
        close(errPipe[1]);
        return err;
    }
    if (child == 0) RunChild(plan);

    close(errPipe[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = read(errPipe[0], &childErr, sizeof(childErr));
    } while (n < 0 && errno == EINTR);
    close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof(childErr))) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return childErr != 0 ? childErr : EIO;
    }
    *pid = child;
    return BRAKUSER_STATUS_OK;
}

}  // namespace

extern "C" BrakuserStatus BrakuserCompat_POpen(const char* cmd, const char* mode,
                                               BrakuserCompat_POpenHandle* handle) {
    if (handle == nullptr) return EINVAL;
    handle->pid = -1;
    handle->pipeFd = -1;
    if (cmd == nullptr || mode == nullptr) return EINVAL;
    bool reading;
    if (strcmp(mode, "r") == 0) {
        reading = true;
    } else if (strcmp(mode, "w") == 0) {
        reading = false;
    } else {
        return EINVAL;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    int parentEnd = reading ? fds[0] : fds[1];
    int childEnd = reading ? fds[1] : fds[0];
    int fdMap[3] = {reading ? 0 : childEnd, reading ? childEnd : 1, 2};

    const char* argv[] = {"sh", "-c", cmd, nullptr};
    ChildPlan plan{"/bin/sh", argv, environ, -1, fdMap, 3, -1, 0, 0, 0};
    int pid = -1;
    BrakuserStatus status = Spawn(plan, &pid);
    close(childEnd);
    if (status != BRAKUSER_STATUS_OK) {
        close(parentEnd);
        return status;
    }
    handle->pid = pid;
    handle->pipeFd = parentEnd;
    return BRAKUSER_STATUS_OK;
}

extern "C" BrakuserStatus BrakuserCompat_PClose(BrakuserCompat_POpenHandle* handle, int* exitStatus) {
    if (exitStatus != nullptr) *exitStatus = -1;
    if (handle == nullptr) return EINVAL;
    if (handle->pipeFd != -1) {
        close(handle->pipeFd);
        handle->pipeFd = -1;
    }
    if (handle->pid <= 0) return ECHILD;
    int status = 0;
    pid_t r;
    while ((r = waitpid(handle->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return errno;
    handle->pid = -1;
    if (exitStatus != nullptr) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : status;
    return BRAKUSER_STATUS_OK;
}

extern "C" BrakuserStatus BrakuserCompat_ForkExec(const char* path, const char* const argv[],
                                                  const char* const envp[], int workDirFd, const int* fdMap,
                                                  int numFds, int uid, int gid, int flags, int* pid) {
    if (path == nullptr || argv == nullptr || pid == nullptr) return EINVAL;
    if (numFds < 0 || numFds > kMaxMappedFds || (numFds > 0 && fdMap == nullptr)) return EINVAL;
    constexpr int kKnownFlags = BRAKUSER_FORKEXEC_NEW_PROCESS_GROUP | BRAKUSER_FORKEXEC_KILL_WITH_PARENT;
    if (uid != -1 || gid != -1 || (flags & ~kKnownFlags) != 0) return EINVAL;
    static const char* const kEmptyEnv[] = {nullptr};
    ChildPlan plan{path, argv, envp != nullptr ? envp : kEmptyEnv, workDirFd, fdMap, numFds, -1, 0, flags, 0};
    return Spawn(plan, pid);
}

extern "C" const char* BrakuserStatus_CodeToString(BrakuserStatus status, char* buf, size_t len) {
    if (buf == nullptr || len == 0) return buf;
    if (status == BRAKUSER_STATUS_OK) {
        snprintf(buf, len, "Success");
        return buf;
    }
    char local[128];
    const char* text = strerror_r(status, local, sizeof(local));
    snprintf(buf, len, "%s", text);
    return buf;
}
