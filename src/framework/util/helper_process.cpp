#include "framework/util/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "framework/util/helper_pids.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/compat/brakuser_compat.h"

extern char** environ;

namespace Util {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxDescriptors = 64;
// How long SIGKILL gets to end a helper before it is reported as left.
constexpr std::chrono::milliseconds kKillWait{2000};
// How often a wait for a helper's end looks at it when the system gives no pidfd.
constexpr std::chrono::milliseconds kEndPoll{20};

// How long a start waits for the helper-starting thread (the starts queued before it and its own
// exec): an exec that hangs holds the later starts only this long.
constexpr std::chrono::seconds kStartBound{10};
// How often a waiting start looks at the agent's shutdown.
constexpr std::chrono::milliseconds kStartLook{100};

// One start handed to the starting thread. It owns what the start needs (the descriptors are
// copies), so that a caller that gave up may go at once; a helper started for a caller that
// gave up is ended by the starting thread.
struct StartJob {
    HelperLaunch launch;
    std::vector<std::string> env;
    int status = 0;
    pid_t pid = -1;
    bool done = false;
    bool abandoned = false;

    ~StartJob() { CloseDescriptors(); }
    void CloseDescriptors() {
        for (int& fd : launch.fds) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
};

// The starting thread's queue. Made once per process and never destroyed: the thread runs until
// the process ends (its end is what sends the helpers their signal), and no static destructor may
// run over a queue it waits on. A child made by fork without exec has no such thread: it forgets
// its parent's queue (ForgetStarterInChild) and makes its own on first use.
struct Starter {
    std::mutex mutex;
    std::condition_variable wake;  // a job was queued
    std::condition_variable done;  // a job is done, or the thread could not be made
    std::deque<std::shared_ptr<StartJob>> jobs;
    bool broken = false;  // the thread could not be made: nothing will run the jobs
};

std::atomic<Starter*> g_starter{nullptr};
// The parent's starter, kept reachable in a forked child (it is never used there).
Starter* g_parentStarter = nullptr;

void ForgetStarterInChild() {
    g_parentStarter = g_starter.exchange(nullptr, std::memory_order_relaxed);
}

int Spawn(const HelperLaunch& launch, const std::vector<std::string>& env, pid_t* pid) {
    std::vector<const char*> argv;
    argv.reserve(launch.args.size() + 1);
    for (const std::string& arg : launch.args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    std::vector<const char*> envp;
    envp.reserve(env.size() + 1);
    for (const std::string& entry : env) envp.push_back(entry.c_str());
    envp.push_back(nullptr);
    int child = -1;
    const int status = BrakuserCompat_ForkExec(
        argv[0], argv.data(), envp.data(), -1, launch.fds.data(), static_cast<int>(launch.fds.size()), -1, -1,
        BRAKUSER_FORKEXEC_NEW_PROCESS_GROUP | BRAKUSER_FORKEXEC_KILL_WITH_PARENT, &child);
    if (status == BRAKUSER_STATUS_OK) *pid = child;
    return status;
}

void RunStarter(Starter* starter) {
    pthread_setname_np(pthread_self(), "helper-start");
    std::unique_lock<std::mutex> lock(starter->mutex);
    for (;;) {
        starter->wake.wait(lock, [starter] { return !starter->jobs.empty(); });
        std::shared_ptr<StartJob> job = std::move(starter->jobs.front());
        starter->jobs.pop_front();
        if (job->abandoned) continue;
        lock.unlock();
        pid_t pid = -1;
        const int status = Spawn(job->launch, job->env, &pid);
        // Closed before the caller hears of the start: a pipe end of the helper's is its alone.
        job->CloseDescriptors();
        // Known to the fatal exit before anyone can see it.
        if (status == BRAKUSER_STATUS_OK) RegisterHelperPid(pid);
        lock.lock();
        job->status = status;
        job->pid = pid;
        job->done = true;
        if (job->abandoned && status == BRAKUSER_STATUS_OK) {
            lock.unlock();
            EndHelper(pid, std::chrono::milliseconds(0));
            lock.lock();
        }
        starter->done.notify_all();
    }
}

// The process's starter, made (with its thread) on first use.
Starter* GetStarter() {
    static const bool forgetInChild = pthread_atfork(nullptr, nullptr, &ForgetStarterInChild) == 0;
    (void)forgetInChild;
    Starter* current = g_starter.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    auto* made = new Starter;
    if (!g_starter.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
        delete made;
        return current;
    }
    // The thread takes no signal: the agent's signal watcher and the helpers' own masks decide.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(RunStarter, made).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard<std::mutex> lock(made->mutex);
            made->broken = true;
        }
        made->done.notify_all();
        // The next start tries again with a fresh starter; this one stays (callers may hold it).
        Starter* expected = made;
        g_starter.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return made;
}

// What became of the helper `pid`, without reaping it.
enum class Probe { kRunning, kEnded, kGone };

Probe ProbeHelper(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return Probe::kGone;  // no child of ours (reaped already)
    return info.si_pid == pid ? Probe::kEnded : Probe::kRunning;
}

// Waits up to `limit` for the helper to end; true once it has (or is no child of ours).
bool WaitEnded(pid_t pid, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        if (ProbeHelper(pid) != Probe::kRunning) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (pidFd >= 0) {
            pollfd p{pidFd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()) + 1);
        } else {
            std::this_thread::sleep_for(std::min(left, kEndPoll));
        }
    }
    if (pidFd >= 0) close(pidFd);
    return ProbeHelper(pid) != Probe::kRunning;
}

void Reap(pid_t pid) {
    UnregisterHelperPid(pid);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int StartHelper(const HelperLaunch& launch, pid_t* pid) {
    if (pid == nullptr || launch.args.empty() || launch.args[0].empty() ||
        launch.fds.size() > static_cast<size_t>(kMaxDescriptors)) {
        return EINVAL;
    }
    // The environment is copied on the caller's thread, where it may also be changed.
    std::vector<std::string> env;
    if (launch.env) {
        env = *launch.env;
    } else {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
    }
    auto job = std::make_shared<StartJob>();
    job->launch.args = launch.args;
    job->env = std::move(env);
    // Copies of the caller's descriptors: the caller may close its own once this returns, whenever
    // the helper is started. A standard descriptor that is not open stays closed in the helper.
    for (int fd : launch.fds) {
        int copy = -1;
        if (fd >= 0) {
            copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0 && errno != EBADF) return errno;
        }
        job->launch.fds.push_back(copy);
    }
    Starter* starter = GetStarter();
    std::unique_lock<std::mutex> lock(starter->mutex);
    if (starter->broken) return EAGAIN;
    starter->jobs.push_back(job);
    starter->wake.notify_one();
    const Clock::time_point deadline = Clock::now() + kStartBound;
    while (!job->done && !starter->broken) {
        if (IsShuttingDown() || Clock::now() >= deadline) {
            // Whatever the starting thread does with it later, the helper is not the caller's.
            job->abandoned = true;
            return IsShuttingDown() ? ECANCELED : ETIMEDOUT;
        }
        starter->done.wait_for(lock, std::min<Clock::duration>(kStartLook, deadline - Clock::now()));
    }
    if (!job->done) return EAGAIN;
    if (job->status == BRAKUSER_STATUS_OK) *pid = job->pid;
    return job->status;
}

void SignalHelper(pid_t pid, int signo) {
    if (pid <= 0) return;
    if (kill(-pid, signo) != 0) kill(pid, signo);
}

bool ReapHelperIfEnded(pid_t pid) {
    if (pid <= 0) return true;
    switch (ProbeHelper(pid)) {
        case Probe::kRunning:
            return false;
        case Probe::kGone:
            UnregisterHelperPid(pid);
            return true;
        case Probe::kEnded:
            break;
    }
    // Its zombie still holds the group's id: the group cannot be another's.
    kill(-pid, SIGKILL);
    Reap(pid);
    return true;
}

HelperEnd EndHelper(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return HelperEnd::NotRunning;
    if (ProbeHelper(pid) != Probe::kRunning) {
        ReapHelperIfEnded(pid);
        return HelperEnd::NotRunning;
    }
    HelperEnd end = HelperEnd::Killed;
    if (grace.count() > 0) {
        SignalHelper(pid, SIGTERM);
        if (WaitEnded(pid, grace)) end = HelperEnd::Ended;
    }
    // Whatever is left of the group: the helper itself when it is still there (frozen, or deaf
    // to SIGTERM), and anything it started.
    kill(-pid, SIGKILL);
    if (end == HelperEnd::Killed) kill(pid, SIGKILL);
    if (!WaitEnded(pid, kKillWait)) {
        UnregisterHelperPid(pid);
        return HelperEnd::Left;
    }
    Reap(pid);
    return end;
}

const char* HelperEndText(HelperEnd end) {
    switch (end) {
        case HelperEnd::NotRunning:
            return "not running";
        case HelperEnd::Ended:
            return "ended";
        case HelperEnd::Killed:
            return "killed";
        case HelperEnd::Left:
            return "left running";
    }
    return "unknown";
}

}  // namespace Util
