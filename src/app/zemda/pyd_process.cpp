/*
 * Ends the helper that is still running and brings up a new one, as a chain of short steps on one
 * timer. StartPyD takes a new generation number; KillStep repeats until the old child is reaped,
 * waits, spawns, and hands over to CheckStep, which polls the process name until it fits or the
 * checks run out. A step whose generation is no longer current returns without a word. While pid_
 * is above zero a child may still need reaping, and KillPriorPyD is the blocking way to end it.
 */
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
#include "framework/util/helper_process.h"
#include "framework/util/take_down_deadline.h"

namespace ZemUlvoDa {

namespace {
// The name the process carries in the host's process list, or "" when it is gone.
std::string ProcessName(int pid) {
    // When the process is gone the open fails and the name stays empty. The kernel keeps at most
    // 15 characters here; kProcessName has 12, so it can be compared whole.
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}
}  // namespace

PyDProcess::PyDProcess(Da& da, zem::TimerFactory& timers, Options options)
    : da_(da), timers_(timers), options_(std::move(options)) {}

// Leaves a running helper alone; an owner who wants it ended calls KillPriorPyD first.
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
    // Keeps 0 and -1 away from the wait and kill calls, where they stand for whole sets of
    // processes.
    if (pid_ <= 0) return true;
    // Reaped now (what is left of its group killed), or no child of ours any more.
    if (!Util::ReapHelperIfEnded(pid_)) return false;
    // Once reaped, the number can be given to a foreign process, so it must not be signalled
    // again.
    pid_ = -1;
    return true;
}

bool PyDProcess::KillOnce() {
    if (Reaped()) return true;
    Util::SignalHelper(pid_, SIGTERM);
    // One line is added for each SIGTERM sent, so a slow helper shows up several times. A log that
    // cannot be opened is passed over.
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
    // Bounded: the helper ends on SIGTERM within a second (less when the take-down's deadline
    // leaves less), or gets the kill signal.
    const auto grace =
        Util::TakeDownDeadline::Process().Remaining(std::chrono::milliseconds(100), std::chrono::seconds(1));
    // Counts the sleeps, not the clock: a grace of 1000 ms gives 20 polls, one of 120 ms gives 3.
    for (auto waited = std::chrono::milliseconds(0); waited < grace;
         waited += std::chrono::milliseconds(50)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Reaped()) return true;
    }
    // Frozen, or deaf to SIGTERM: SIGKILL to its whole group, which neither can withstand.
    const int pid = pid_;
    // No further grace, since the loop above has used it up. pid_ is kept until the end is known,
    // so after a failure a later call still finds the process.
    const Util::HelperEnd end = Util::EndHelper(pid, std::chrono::milliseconds(0));
    if (end == Util::HelperEnd::Left) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("2001"))
            .put("pyD process [%d] did not end on SIGTERM nor on SIGKILL", pid);
        return false;
    }
    pid_ = -1;
    ZEMDA_LOG(LOG_LEVEL_WARNING).put("pyD process [%d] did not end on SIGTERM within 1 s; killed", pid);
    return true;
}

bool PyDProcess::Spawn() {
    std::vector<std::string> args{options_.python, options_.script, "1"};
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    // This text is for the log only; the helper gets args as separate strings.
    std::string line;
    for (const auto& a : args) line += a + " ";
    line += "2>> " + options_.errorLog;
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Spawning %s", line.c_str());
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err = ::open(options_.errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // In a process group of its own, and dying with the agent (Util::StartHelper).
    Util::HelperLaunch launch;
    launch.args = args;
    launch.env = std::vector<std::string>{};
    // An error log that cannot be opened costs only the error text, not the start.
    launch.fds = {devnull, devnull, err >= 0 ? err : devnull};
    pid_t pid = -1;
    const int status = Util::StartHelper(launch, &pid);
    if (devnull >= 0) ::close(devnull);
    if (err >= 0) ::close(err);
    if (status != 0) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("2001"))
            .put("Spawn zemDaLumo.py failed: [%s]", Util::GetErrMsg(status).c_str());
        return false;
    }
    // Overwrites the old number unseen, so the former child must be reaped before; KillStep sees
    // to that.
    pid_ = pid;
    return true;
}

void PyDProcess::Schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    timer_ = timers_.ScheduleMs(delay.count(), std::move(fn));
}

// A cancelled start never calls its done. A helper already spawned keeps running, with pid_ still
// set for the next kill.
void PyDProcess::CancelStart() {
    ++generation_;
    timer_.reset();
}

// A second call supersedes the first, whose done is then never called.
void PyDProcess::StartPyD(std::function<void(bool)> done) {
    const uint64_t generation = ++generation_;
    KillStep(generation, 1, std::move(done));
}

// With the defaults SIGTERM goes out at about 0, 500 and 1000 ms, and the third miss reports
// false. SIGKILL is used only by KillPriorPyD.
void PyDProcess::KillStep(uint64_t generation, int attempt, std::function<void(bool)> done) {
    if (generation != generation_) return;
    if (KillOnce()) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("Killed prior pyD");
        ClosePipe();
        // The delay applies even if no helper was running. The generation is compared again after
        // it, or a start cancelled meanwhile would still spawn.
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

// With 60 checks 2 s apart, the last one comes about 118 s after the spawn. A helper that never
// takes the name is left running, for the next start to end.
void PyDProcess::CheckStep(uint64_t generation, int check, std::function<void(bool)> done) {
    if (generation != generation_) return;
    // Must come before the name test: a dead child that is not reaped yet still shows its name
    // under /proc.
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
