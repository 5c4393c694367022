#include "app/zemda/pyd_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "app/zemda/da.h"
#include "app/zemda/zemda_log.h"
#include "framework/util/error_text.h"
#include "platform/compat/brakuser_compat.h"

namespace ZemUlvoDa {

namespace {
// The name the process carries in the host's process list, or "" when it is gone.
std::string ProcessName(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}
}  // namespace

PyDProcess::PyDProcess(Da& da, zem::TimerFactory& timers, Options options)
    : da_(da), timers_(timers), options_(std::move(options)) {}

PyDProcess::~PyDProcess() {
    timer_.reset();
    ClosePipe();
}

void PyDProcess::ClosePipe() {
    if (pipeFd_ == -1) return;
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Closing pipe fd %d", pipeFd_);
    ::close(pipeFd_);
    pipeFd_ = -1;
}

bool PyDProcess::Reaped() {
    if (pid_ <= 0) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = -1;
        return true;
    }
    return false;
}

bool PyDProcess::KillOnce() {
    if (Reaped()) return true;
    ::kill(pid_, SIGTERM);
    std::ofstream log(options_.killLog, std::ios::app);
    if (log) {
        char when[64] = "";
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(when, sizeof(when), "%a %b %e %H:%M:%S %Z %Y", &tm);
        log << when << " process [" << pid_ << "] killed\n";
    }
    return Reaped();
}

bool PyDProcess::KillPriorPyD() {
    if (KillOnce()) return true;
    // Bounded: the helper ends on SIGTERM within a second or is reported as left.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Reaped()) return true;
    }
    return false;
}

bool PyDProcess::Spawn() {
    std::vector<std::string> args{options_.python, options_.script, "1"};
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    std::string line;
    for (const auto& a : args) line += a + " ";
    line += "2>> " + options_.errorLog;
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Spawning %s", line.c_str());
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err = ::open(options_.errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int fdMap[3] = {devnull, devnull, err >= 0 ? err : devnull};
    int pid = -1;
    const BrakuserStatus status =
        BrakuserCompat_ForkExec(options_.python.c_str(), argv.data(), nullptr, -1, fdMap, 3, -1, -1, 0, &pid);
    if (devnull >= 0) ::close(devnull);
    if (err >= 0) ::close(err);
    if (status != BRAKUSER_STATUS_OK) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("2001"))
            .put("Spawn zemDaLumo.py failed: [%s]", Util::GetErrMsg(status).c_str());
        return false;
    }
    pid_ = pid;
    return true;
}

void PyDProcess::Schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    timer_ = timers_.ScheduleMs(delay.count(), std::move(fn));
}

void PyDProcess::CancelStart() {
    ++generation_;
    timer_.reset();
}

void PyDProcess::StartPyD(std::function<void(bool)> done) {
    const uint64_t generation = ++generation_;
    KillStep(generation, 1, std::move(done));
}

void PyDProcess::KillStep(uint64_t generation, int attempt, std::function<void(bool)> done) {
    if (generation != generation_) return;
    if (KillOnce()) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("Killed prior pyD");
        ClosePipe();
        Schedule(options_.beforeSpawn, [this, generation, done] {
            if (generation != generation_) return;
            if (!Spawn()) {
                done(false);
                return;
            }
            CheckStep(generation, 1, done);
        });
        return;
    }
    if (attempt >= options_.killAttempts) {
        ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("2001")).put("Failed to kill prior pyD process.");
        done(false);
        return;
    }
    Schedule(options_.killInterval,
             [this, generation, attempt, done] { KillStep(generation, attempt + 1, done); });
}

void PyDProcess::CheckStep(uint64_t generation, int check, std::function<void(bool)> done) {
    if (generation != generation_) return;
    if (Reaped()) {
        ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("2001")).put("pyD process ended right after its start");
        done(false);
        return;
    }
    if (ProcessName(pid_) == kProcessName) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("pyD process id: [%d]", pid_);
        done(true);
        return;
    }
    if (da_.stopping.load()) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("DA stopping, pypid wait not needed");
        done(false);
        return;
    }
    if (check >= options_.pidChecks) {
        ClosePipe();
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("2001"))
            .put("Empty pid in process list for pyD aftr max attempts");
        done(false);
        return;
    }
    Schedule(options_.pidCheckInterval, [this, generation, check, done] {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("pyD pid is empty");
        CheckStep(generation, check + 1, done);
    });
}

}  // namespace ZemUlvoDa
