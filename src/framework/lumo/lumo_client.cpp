#include "framework/lumo/lumo_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "framework/logger.h"
#include "framework/util/error_text.h"
#include "framework/util/helper_process.h"
#include "framework/util/safe_file.h"
#include "framework/util/take_down_deadline.h"
#include "framework/workgroup/framework_work_group.h"
#include "framework/workgroup/work_item.h"
#include "platform/runtime/timer_factory.h"

namespace zem::Korvel {

namespace {

std::mutex instanceMutex;
LumoClientPtr instance;

constexpr const char* kNoProcessFound = "no process found";
// How often a wait for the helper to end looks at it.
constexpr std::chrono::milliseconds kExitPoll{20};
// How long the kill signal gets to end the helper before the client stops waiting for it.
constexpr std::chrono::milliseconds kKillWait{2000};
// What the rounds of SIGTERM have at least, however little the take-down leaves.
constexpr std::chrono::milliseconds kTerminateFloor{200};

}  // namespace

void LumoClient::CreateInstance(const AsioZemProvider& provider) {
    CreateInstance(provider, Options());
}

void LumoClient::CreateInstance(const AsioZemProvider& provider, const Options& options) {
    LumoClientPtr created(new LumoClient(provider, options));
    LumoClientPtr previous;
    {
        std::lock_guard<std::mutex> lock(instanceMutex);
        previous = std::move(instance);
        instance = created;
    }
}

LumoClientPtr LumoClient::GetInstance() {
    std::lock_guard<std::mutex> lock(instanceMutex);
    return instance;
}

void LumoClient::ReleaseInstance() {
    LumoClientPtr previous;
    std::lock_guard<std::mutex> lock(instanceMutex);
    previous = std::move(instance);
}

LumoClient::LumoClient(const AsioZemProvider& provider, const Options& options)
    : provider_(provider), options_(options) {}

std::map<std::string, LumoLinkPtr> LumoClient::Links() {
    std::lock_guard<std::mutex> lock(linksMutex_);
    return links_;
}

LumoClient::~LumoClient() {
    for (auto& entry : Links()) entry.second->SetErrorCallback(nullptr);
    if (pipe_.pid > 0) {
        // Not stopped: do not leave the helper, or anything it started, behind.
        Util::EndHelper(pipe_.pid, std::chrono::milliseconds(0));
        RemovePidFile();
    }
    if (pipe_.pipeFd >= 0) close(pipe_.pipeFd);
}

void LumoClient::Launch() {
    stopRequested_.store(false);
    WorkGroup* group = GetFrameworkWorkGroup();
    if (group == nullptr || !group->Post(MakeWorkItem(this, &LumoClient::Run))) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("ERR_ULVO_LUMOHANDLER_SPAWN").c_str())
            .put("[%s] no framework work group to start zem-lumo on", "Launch");
    }
}

void LumoClient::Register(const LumoLinkPtr& link) {
    if (!link) return;
    std::lock_guard<std::mutex> lock(linksMutex_);
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("LumoClient register %s", link->GetName().c_str());
    link->SetErrorCallback([this](LumoLink* failed) { LinkErrorHandle(failed); });
    auto it = links_.find(link->GetName());
    if (it != links_.end() && it->second != link) it->second->SetErrorCallback(nullptr);
    links_[link->GetName()] = link;
}

void LumoClient::Unregister(const std::string& name) {
    std::lock_guard<std::mutex> lock(linksMutex_);
    auto it = links_.find(name);
    if (it == links_.end()) return;
    it->second->SetErrorCallback(nullptr);
    links_.erase(it);
}

void LumoClient::GetLinkStatus(LinkStatusList& list) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : Links()) list.emplace_back(entry.first, entry.second->GetState());
}

std::string LumoClient::GetHelperPid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pid_;
}

void LumoClient::Stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopRequested_.store(true);
    }
    stopCv_.notify_all();
    auto cancelTimer = [this] {
        TimerHandle timer;
        {
            std::lock_guard<std::mutex> lock(timerMutex_);
            timer = std::move(errorTimer_);
        }
        if (timer) timer->Cancel();
    };
    cancelTimer();
    std::lock_guard<std::mutex> lock(mutex_);
    StopInt();
    cancelTimer();  // one armed by a link failure handled just before the stop
}

bool LumoClient::PauseUnlessStopping(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    return !stopCv_.wait_for(lock, delay, [this] { return stopRequested_.load(); });
}

void LumoClient::Run() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!StopRequested()) {
        if (StartInt()) return;
        StopInt();
        if (!PauseUnlessStopping(options_.startRetryDelay)) return;
    }
}

bool LumoClient::StartInt() {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("LumoClient Start...");
    state_.store(LUMO_STARTING);
    while (!SpawnLumoPy()) {
        if (!PauseUnlessStopping(options_.startRetryDelay)) return false;
    }
    bool opened = OpenLumoLink();
    if (opened) state_.store(LUMO_RUNNING);
    return opened;
}

void LumoClient::StopInt() {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("LumoClient Stop...");
    CloseLumoLink();
    PauseUnlessStopping(options_.closeGrace);
    TerminateLumoPy();
    state_.store(LUMO_STOPPED);
}

void LumoClient::Reset() {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("LumoClient Reset...");
    while (!StopRequested()) {
        StopInt();
        ZEM_LOG(LOG_LEVEL_INFO, "framework").put("LumoClient Stopped...");
        if (StopRequested()) return;
        if (StartInt()) return;
        if (!PauseUnlessStopping(options_.startRetryDelay)) break;
    }
    StopInt();
}

bool LumoClient::OpenLumoLink() {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("OpenLumoLink...");
    for (auto& entry : Links()) {
        int attempts = 0;
        auto pause = [this, &attempts]() {
            if (++attempts > options_.connectRetries) return false;
            return PauseUnlessStopping(options_.connectRetryInterval);
        };
        if (StopRequested() || !entry.second->OpenLumoSocket(pause)) return false;
    }
    GetZemLumoPid();
    return true;
}

void LumoClient::CloseLumoLink() {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("CloseLumoLink...");
    for (auto& entry : Links()) entry.second->CloseLumoSocket();
}

namespace {

// The name the kernel lists for pid (empty when there is no such process).
std::string ProcessName(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

void LumoClient::EndLeftoverHelper() {
    if (leftoverChecked_ || options_.pidFile.empty()) return;
    leftoverChecked_ = true;
    std::ifstream in(options_.pidFile);
    long pid = 0;
    if (!(in >> pid)) return;
    in.close();
    // The file stays: the spawn that follows replaces its content (through a root link at its
    // name too, which removing it here would lose).
    if (pid <= 1 || pid == getpid()) return;
    // Not a child of ours: it is held by a pidfd from the name check on, so that once it has
    // ended nothing is sent to a later process the system gave its number to.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidFd < 0) return;
    auto ended = [pidFd](std::chrono::milliseconds within) {
        pollfd p{pidFd, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(within.count())) != 0;
    };
    auto gone = [&] {
        return ended(std::chrono::milliseconds(0)) || ProcessName(static_cast<int>(pid)) != kLumoProcessName;
    };
    auto send = [pidFd](int signo) { syscall(SYS_pidfd_send_signal, pidFd, signo, nullptr, 0); };
    if (!gone()) {
        ZEM_LOG(LOG_LEVEL_INFO, "framework")
            .put("[%s] ending zem-lumo left by an earlier run, pid %ld", "TerminateLumoPy", pid);
        for (int round = 0; round < options_.terminateRounds && !gone(); ++round) {
            send(SIGTERM);
            auto deadline = std::chrono::steady_clock::now() + options_.terminateInterval;
            while (std::chrono::steady_clock::now() < deadline && !gone())
                std::this_thread::sleep_for(kExitPoll);
        }
        if (!gone()) send(SIGKILL);
    }
    close(pidFd);
}

void LumoClient::WritePidFile() {
    if (options_.pidFile.empty()) return;
    std::string error;
    if (Util::WriteFileWhole(options_.pidFile, std::to_string(pipe_.pid) + "\n", 0644, error, &pidWritten_) !=
        Util::FileWrite::kWritten) {
        pidWritten_ = Util::WrittenFile{};
        ZEM_LOG(LOG_LEVEL_WARNING, "framework")
            .put("[%s] could not write %s: %s", "SpawnLumoPy", options_.pidFile.c_str(), error.c_str());
    }
}

void LumoClient::RemovePidFile() {
    if (options_.pidFile.empty() || pidWritten_.empty()) return;
    std::string error;
    if (Util::RemoveWrittenFile(options_.pidFile, pidWritten_, error) != Util::FileRemoval::kRemoved) {
        ZEM_LOG(LOG_LEVEL_WARNING, "framework")
            .put("[%s] left %s: %s", "TerminateLumoPy", options_.pidFile.c_str(), error.c_str());
    }
    pidWritten_ = Util::WrittenFile{};
}

bool LumoClient::SpawnLumoPy() {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("[%s] LumoClient Spawn zem-lumo", "SpawnLumoPy");
    EndLeftoverHelper();
    if (!TerminateLumoPy()) return false;
    if (pipe_.pipeFd != -1) {
        ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Closing previous zem-lumo pipe, fd %d", pipe_.pipeFd);
        close(pipe_.pipeFd);
        pipe_.pipeFd = -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("[%s] Spawning %s....", "SpawnLumoPy", options_.command.c_str());
    // exec: the started process is the helper itself, so its id is the one to signal later.
    // Its standard output goes nowhere: a pipe that nobody reads would stop it once full. It
    // leads a process group of its own and dies with the agent (Util::StartHelper).
    std::string line = "exec " + options_.command + " >/dev/null";
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    Util::HelperLaunch launch;
    launch.args = {"/bin/sh", "-c", line};
    launch.fds = {STDIN_FILENO, devNull, STDERR_FILENO};
    pid_t pid = -1;
    const int rc = devNull < 0 ? errno : Util::StartHelper(launch, &pid);
    if (devNull >= 0) close(devNull);
    pipe_.pid = pid;
    pipe_.pipeFd = -1;
    if (rc != BRAKUSER_STATUS_OK) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("ERR_ULVO_LUMOHANDLER_SPAWN").c_str())
            .put("[%s] Spawn %s failed: [%s]", "SpawnLumoPy", options_.command.c_str(),
                 Util::GetErrMsg(rc).c_str());
        pipe_.pid = -1;
        pipe_.pipeFd = -1;
        return false;
    }
    WritePidFile();
    return true;
}

bool LumoClient::ReapHelperIfEnded() {
    if (pipe_.pid <= 0) return true;
    // Ended and reaped now (with what is left of its group), or reaped by someone else already.
    if (!Util::ReapHelperIfEnded(pipe_.pid)) return false;
    pipe_.pid = -1;
    RemovePidFile();
    if (pipe_.pipeFd >= 0) {
        close(pipe_.pipeFd);
        pipe_.pipeFd = -1;
    }
    return true;
}

std::string LumoClient::KillHelperProcess(bool force) {
    if (ReapHelperIfEnded()) return kNoProcessFound;
    int pid = pipe_.pid;
    Util::SignalHelper(pid, force ? SIGKILL : SIGTERM);
    return "process [" + std::to_string(pid) + "] killed";
}

bool LumoClient::TerminateLumoPy() {
    // The rounds of SIGTERM end early when the take-down's deadline leaves less than they take.
    const auto rounds = Util::TakeDownDeadline::Process().Remaining(
        kTerminateFloor, options_.terminateRounds * options_.terminateInterval);
    const auto roundsEnd = std::chrono::steady_clock::now() + rounds;
    for (int round = 0; round < options_.terminateRounds && std::chrono::steady_clock::now() < roundsEnd;
         ++round) {
        std::string output = KillHelperProcess(false);
        if (output.find(kNoProcessFound) != std::string::npos) {
            ZEM_LOG(LOG_LEVEL_INFO, "framework")
                .put("[%s] terminated prior zemLumo.py process: [%s]", "TerminateLumoPy", output.c_str());
            pid_.clear();
            return true;
        }
        ZEM_LOG(LOG_LEVEL_INFO, "framework")
            .put("[%s] retry terminated prior zemLumo.py process: [%s]", "TerminateLumoPy", output.c_str());
        auto deadline = std::min(std::chrono::steady_clock::now() + options_.terminateInterval, roundsEnd);
        while (std::chrono::steady_clock::now() < deadline && !ReapHelperIfEnded()) {
            std::this_thread::sleep_for(kExitPoll);
        }
    }
    if (!ReapHelperIfEnded()) {
        const std::string killed = KillHelperProcess(true);
        // The kill signal cannot be ignored: reap the helper so that no zombie stays behind.
        auto deadline = std::chrono::steady_clock::now() + kKillWait;
        bool reaped = false;
        while (std::chrono::steady_clock::now() < deadline && !(reaped = ReapHelperIfEnded())) {
            std::this_thread::sleep_for(kExitPoll);
        }
        // Ended by the kill signal and reaped: no helper is left, so this is no failure.
        if (reaped) {
            ZEM_LOG(LOG_LEVEL_INFO, "framework")
                .put("[%s] terminated prior zemLumo.py process: [%s]", "TerminateLumoPy", killed.c_str());
            pid_.clear();
            return true;
        }
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("ERR_ULVO_LUMOHANDLER_SPAWN").c_str())
            .put("[%s] Failed to terminate prior zemLumo.py process.", "TerminateLumoPy");
        return false;
    }
    pid_.clear();
    return true;
}

bool LumoClient::GetZemLumoPid() {
    pid_.clear();
    if (!ReapHelperIfEnded()) pid_ = std::to_string(pipe_.pid);
    ZEM_LOG(LOG_LEVEL_DEBUG, "framework").put("[%s] zem-lumo Pid: %s", "GetZemLumoPid", pid_.c_str());
    if (!pid_.empty()) {
        ZEM_LOG(LOG_LEVEL_DEBUG, "framework")
            .put("[%s] zem-lumo.py process id: [%s]", "GetZemLumoPid", pid_.c_str());
        return true;
    }
    ZEM_LOG(LOG_LEVEL_ERROR, "framework")
        .tag(Logger::ErrorCodeTag("ERR_ULVO_LUMOHANDLER_SPAWN").c_str())
        .put("[%s] Get zem-lumo Pid failed", "GetZemLumoPid");
    return false;
}

void LumoClient::LinkErrorHandle(LumoLink* link) {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("LinkErrorHandle for %s", link->GetName().c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    int state = state_.load();
    if (state == LUMO_ERROR_PENDING || StopRequested()) return;
    CloseLumoLink();
    state_.store(LUMO_ERROR_PENDING);
    LumoClientPtr self(this);
    TimerHandle timer = provider_.timers().Schedule(std::chrono::nanoseconds(options_.errorRestartDelay),
                                                    [self] { self->OnErrorHandleTimeout(); });
    std::lock_guard<std::mutex> timerLock(timerMutex_);
    errorTimer_ = std::move(timer);
}

void LumoClient::OnErrorHandleTimeout() {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Error Handle Timeout");
    TimerHandle fired;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        fired = std::move(errorTimer_);
    }
    WorkGroup* group = GetFrameworkWorkGroup();
    if (group == nullptr || !group->Post(MakeWorkItem(this, &LumoClient::LinkErrorHandleInt))) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("ERR_ULVO_LUMOHANDLER_SPAWN").c_str())
            .put("[%s] no framework work group to restart zem-lumo on", "OnErrorHandleTimeout");
    }
}

void LumoClient::LinkErrorHandleInt() {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("LinkErrorHandleInt call...");
    std::lock_guard<std::mutex> lock(mutex_);
    if (StopRequested() || state_.load() != LUMO_ERROR_PENDING) return;
    Reset();
}

}  // namespace zem::Korvel
