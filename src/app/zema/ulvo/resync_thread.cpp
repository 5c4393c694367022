/*
 * Brings the manager's view of VIF attachments back in step with the host, pass after pass. Run
 * waits for a host id, opens the wake-up pipe and loops: Resync runs the script, ParseResyncOutput
 * sorts the reply into two lists, SyncOne sends their entries through an unstarted handler, and
 * WaitBeforeNextCheck sleeps on the pipe. ResyncShared ties the loop to other threads: ports they
 * handle during a pass are recorded and then skipped by that pass, and a byte in the pipe cuts the
 * sleep short.
 */
#include "app/zema/ulvo/resync_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "app/zema/common/options.h"
#include "app/zema/common/thread_log_context.h"
#include "app/zema/common/util.h"
#include "app/zema/common/zema_constants.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/ulvo/cancel_scope.h"
#include "app/zema/ulvo/handler_thread.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "framework/util/argv_command.h"
#include "framework/util/error_text.h"
#include "platform/compat/brakuser_compat.h"

namespace zem::zema {

namespace {
// Seconds used when the configured interval is zero or less, and also when the VM-check window
// works out to zero or less.
constexpr int kDefaultInterval = 3600;
constexpr int kDefaultFascInterval = 900;
}  // namespace

std::string ResyncAttachEntry::ToString() const {
    return "vif:[" + vif + "] ls:[" + ls + "] pendo:[" + pendo + "] lp:[" + lp + "]";
}

std::string ResyncDetachEntry::ToString() const {
    return "vif:[" + vif + "] lp:[" + lp + "] ls:[" + ls + "] pendo:[" + pendo + "]";
}

// Built on the first call from whichever thread comes first, so a manager callback may arrive
// before the resync thread has run; it then finds pipeWrite at -1.
ResyncState& ResyncShared() {
    static ResyncState state;
    return state;
}

// The key must be put together as ParseResyncOutput does it, ls then "-" then vif, or the pass
// will not recognise the port. Outside a pass nothing is stored, so the record does not grow while
// the thread sleeps.
void NoteResyncRecord(const std::string& key, const char* what) {
    auto& state = ResyncShared();
    ZEMA_SYNCHRONIZE(state.resyncLock);
    if (state.resyncInProgress) state.resyncRecord[key] = what;
}

bool WakeResyncThread(char byte) {
    auto& state = ResyncShared();
    int fd = -1;
    bool written = false;
    {
        std::lock_guard<std::mutex> lock(state.pipeLock);
        fd = state.pipeWrite.load();
        if (fd >= 0 && state.wakeWriteHookForTest) state.wakeWriteHookForTest(fd);
        // A full pipe already holds a wake-up that the thread has not read.
        if (fd >= 0) written = ::write(fd, &byte, 1) == 1 || errno == EAGAIN;
    }
    // Tested on the copy taken under pipeLock, so that the logging happens after the lock is
    // released.
    if (fd < 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Resync Task not ready yet", "vekConnected");
        return false;
    }
    if (!written) {
        ULVO_LOG(LOG_LEVEL_ERROR).put("[%s] Failed to signal resync thread", "vekConnected");
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Resync Task signaled", "vekConnected");
    return true;
}

// Turns "attach|v1|s1|t1" into an entry with vif v1, ls s1, pendo t1 and an empty lp, and
// "detach|v1|p1|s1|t1" into vif v1, lp p1, ls s1, pendo t1. Both have the key "s1-v1", although ls
// sits at a different place in the two forms. On kAborted the items may already be partly filled,
// so the caller must look at the outcome before using them.
ResyncOutcome ParseResyncOutput(const std::string& output, const std::function<bool()>& abort,
                                const std::function<bool(const std::string&, const std::string&)>& skip,
                                ResyncItems& items) {
    if (output.empty() || output.compare(0, 5, "error") == 0) return ResyncOutcome::kError;
    if (output == "ok") return ResyncOutcome::kOk;
    std::vector<std::string> list;
    SplitString(output, ',', list);
    for (const std::string& item : list) {
        if (item.empty()) continue;
        if (abort && abort()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] abort resync because it is disabled or MP to VEK connectivity is down", "Resync");
            return ResyncOutcome::kAborted;
        }
        std::vector<std::string> fields;
        SplitString(item, '|', fields);
        // Fewer than three fields would leave the reads of fields 1 and 2 below without something
        // to read.
        if (fields.size() < 3) {
            ULVO_ERROR("42040").put("[%s] error reply: [%s]", "ResyncCommand", item.c_str());
            continue;
        }
        const bool attach = fields[0] == "attach";
        const bool detach = fields[0] == "detach";
        // Text whose first field is neither word is dropped without a log line.
        if (!attach && !detach) continue;
        // Attach: ls is the third field; detach: the fourth (absent in a short item).
        const std::string ls = attach ? fields[2] : (fields.size() > 3 ? fields[3] : std::string());
        const std::string key = ls + "-" + fields[1];
        // Asked before the field count is checked, so a port that was already handled is left out
        // even when its item is malformed.
        if (skip && skip(key, item)) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("%s Skip sync operation for vif id %s logical segment %s %s", "ResyncCommand",
                     fields[1].c_str(), ls.c_str(), item.c_str());
            continue;
        }
        if (attach) {
            // The fifth field, lp, is optional for an attachment; a detachment must carry all
            // five.
            if (fields.size() != 4 && fields.size() != 5) {
                ULVO_ERROR("42042").put("[%s] invaild attach cmd [%s], 4 or 5 tokens expected",
                                        "ResyncCommand", item.c_str());
                continue;
            }
            ResyncAttachEntry entry{fields[1], fields[2], fields[3], fields.size() == 5 ? fields[4] : ""};
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] op:[%s] %s\n", "ResyncCommand", "attach", entry.ToString().c_str());
            items.attach.push_back(std::move(entry));
        } else {
            if (fields.size() != 5) {
                ULVO_ERROR("42043").put("[%s] invaild detach cmd [%s], 5 tokens expected", "ResyncCommand",
                                        item.c_str());
                continue;
            }
            ResyncDetachEntry entry{fields[1], fields[2], fields[3], fields[4]};
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] op:[%s] %s\n", "ResyncCommand", "detach", entry.ToString().c_str());
            items.detach.push_back(std::move(entry));
        }
    }
    return ResyncOutcome::kItems;
}

// The handler is created but not started: it lends its request and wait logic to this thread. An
// empty script name takes the path from the owner's options once, here, so a later change of that
// option does not reach a thread that exists already.
ResyncThread::ResyncThread(TrevdHandler& owner, std::string python, std::string script)
    : Thread(true, nullptr, 0),
      trevdHandler(owner),
      waiter_(std::make_unique<HandlerThread>(owner)),
      python_(std::move(python)),
      script_(script.empty() ? owner.options().resyncScript : std::move(script)) {}

// Defined here because the header only forward-declares HandlerThread, and unique_ptr needs the
// complete type to delete it.
ResyncThread::~ResyncThread() = default;

// The flag goes up before the wait is cut. When the interrupted entry returns, the loop over the
// entries then sees the flag and does not begin another manager call.
void ResyncThread::RequestStop() {
    stopRequested.store(true);
    Korvel::ZemManager::StopWaitsOf(waiter_.get());
}

// Cancellation is switched off for the thread and let in again just inside the CancellableScope
// blocks around sleeps and waits, so a cancel does not land in the middle of a sync entry or while
// the shared record is being changed.
void ResyncThread::Run() {
    DisableCancellation();
    SetThreadLogContext("ResyncThread");
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Resync thread [%ld] started, waiting for host-id to be set...\n", "Run",
             static_cast<long>(pthread_self()));
    pthread_setname_np(pthread_self(), "zema:GetHstId");
    UlvoClock& clock = trevdHandler.clock();
    std::string hostId;
    // Tries again every 5 seconds (5000000 microseconds). The pipe does not exist yet, so wake-ups
    // in this phase are answered with "not ready", and the early return has nothing to close.
    while (!GetHostId(hostId)) {
        if (stopRequested.load()) return;
        CancellableScope cancellable;
        clock.SleepUsec(5000000);
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Resync thread running out of wait...\n", "Run");
    auto& state = ResyncShared();
    int fds[2];
    // Close-on-exec keeps the two ends out of the script that each pass starts.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ULVO_ERROR("42039").put("[%s] Error creating Resync Pipe", "Run");
        return;
    }
    // The write end never blocks its writer (the health record writes it under its lock).
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // The write end is published last, because it is what WakeResyncThread looks at to decide
    // whether the pipe is ready.
    state.pipeRead.store(fds[0]);
    state.pipeWrite.store(fds[1]);
    // Closes the pipe however the thread ends: a cancellation during a wait unwinds through here.
    struct PipeCloser {
        ResyncState& state;
        // The exchange leaves -1 behind in the same step that hands over the descriptor, so a
        // wake-up that gets the lock afterwards finds no pipe instead of a closed one.
        ~PipeCloser() {
            std::lock_guard<std::mutex> lock(state.pipeLock);
            ::close(state.pipeRead.exchange(-1));
            ::close(state.pipeWrite.exchange(-1));
        }
    } closer{state};
    pthread_setname_np(pthread_self(), "zema:Resync");

    while (!stopRequested.load()) {
        // Read afresh every round, so a changed interval, frequency or disable switch takes effect
        // from the next round without a restart.
        const ZemaOptions options = GetZemaOptions();
        const bool fasc = GetUseFascResyncInterval();
        int interval = fasc ? options.resyncIntervalInSecForFasc : options.resyncIntervalInSec;
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Resync vmCheckFrequency:%d iterations", "Run", options.vmCheckFrequency);
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Resync interval: %d secs", "Run", interval);
        if (interval <= 0) {
            interval = fasc ? kDefaultFascInterval : kDefaultInterval;
            ULVO_ERROR("42069").put("[%s] Resync interval provided is <= 0, setting interval as default [%d]",
                                    "Run", interval);
        }
        // A disabled round leaves vmCheckCounter and resyncInProgress alone. It still waits on the
        // pipe, so a wake-up brings the next look at the options forward.
        if (options.resyncDisabled) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] resync disabled or not ready; check again after %d sec", "Run", interval);
            WaitBeforeNextCheck(interval);
            continue;
        }
        {
            // The flag must be up before the script starts. A port handled while the script is
            // collecting its list is then recorded, and its outdated line is skipped when the list
            // is parsed.
            ZEMA_SYNCHRONIZE(state.resyncLock);
            state.resyncInProgress = true;
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Setting resyncInProgress %d flag", "Run", 1);
        }
        ++state.vmCheckCounter;
        bool vmCheck = false;
        int64_t seconds = interval;
        // With a frequency of 4 and an interval of 3600, passes 1 to 3 check ports and pass 4
        // checks VMs over a window of 4 * 3600 = 14400 seconds. During fast resync the counter
        // goes on rising but the VM check is held back, so it falls due at the first normal pass
        // once the count is reached.
        if (state.fastResyncInterval.load() <= 0 && state.vmCheckCounter >= options.vmCheckFrequency) {
            state.vmCheckCounter = 0;
            vmCheck = true;
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Resync doing VM check", "Run");
            seconds = static_cast<int64_t>(options.vmCheckFrequency) * interval;
            // Reached for example with a frequency of 0, which makes every normal pass a VM check
            // and the product 0.
            if (seconds <= 0) seconds = fasc ? kDefaultFascInterval : kDefaultInterval;
        } else {
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Resync will skip checking VMs, only checking ports", "Run");
        }
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] synchronizing local vif attachment/detachment to MP ...\n", "Run");
        const int64_t start = clock.NowSec();
        // A pass that throws is logged and the loop carries on, so the flag and record are still
        // reset below and the next pass comes after the usual wait.
        try {
            Resync(static_cast<uint32_t>(seconds), vmCheck);
        } catch (const Exception& e) {
            ULVO_ERROR("42039").put("[%s] resync caught exception: %s\n", "Run", e.what());
        } catch (const std::exception&) {
            ULVO_ERROR("42039").put("[%s] resync caught Unknown Exception\n", "Run");
        }
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] resync of vif attachment/detachment to MP, took [%ld] sec\n", "Run",
                 static_cast<long>(clock.NowSec() - start));
        // After a reconnect the waits double until they would reach the interval. With 3600, the
        // stored 1 gives waits of 2, 4, 8 and so on up to 2048; the next value, 4096, is not below
        // 3600, so -1 ends fast mode and the wait is 3600 again.
        int next = interval;
        int fast = state.fastResyncInterval.load();
        if (fast > 0) {
            fast *= 2;
            if (fast < interval) {
                next = fast;
                state.fastResyncInterval.store(fast);
                ULVO_LOG(LOG_LEVEL_DEBUG)
                    .put("[%s] In Fast Resync. Interval:%d selectSleepInterval:%d", "Run", interval, next);
            } else {
                state.fastResyncInterval.store(-1);
                ULVO_LOG(LOG_LEVEL_DEBUG)
                    .put("[%s] Going back to normal resync interval:%d selectSleepInterval:%d", "Run",
                         interval, next);
            }
        } else {
            ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] next synchronization in [%d] sec...\n", "Run", next);
        }
        if (!stopRequested.load()) {
            ZEMA_SYNCHRONIZE(state.resyncLock);
            // Flag and record change under one hold of the lock. Otherwise NoteResyncRecord could
            // add an entry between the two, and the following pass would skip a port for a reason
            // that no longer holds.
            state.resyncInProgress = false;
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s]  Resetting resyncInProgress %d flag ", "Run", 0);
            state.resyncRecord.clear();
        }
        WaitBeforeNextCheck(next);
    }
    ULVO_ERROR("42044").put("[%s] MP synchronizing thread [%ld] stopped \n", "Run",
                            static_cast<long>(pthread_self()));
}

// Sleeps until the time is up or a byte arrives. A negative result is a failed wait, zero a
// timeout, and a positive one means the pipe can be read.
void ResyncThread::WaitBeforeNextCheck(int seconds) {
    auto& state = ResyncShared();
    const int readEnd = state.pipeRead.load();
    int rc = 0;
    {
        CancellableScope cancellable;
        rc = trevdHandler.clock().WaitReadable(readEnd, seconds);
    }
    // The fixed 30 second sleep keeps a wait that fails at once from turning the loop into
    // back-to-back script runs.
    if (rc < 0) {
        ULVO_ERROR("41017").put("[%s] select failed sleep 30 sec: [%s], fd:[%d][%d]\n", "WaitBeforeNextCheck",
                                Util::GetErrMsg(errno).c_str(), readEnd, state.pipeWrite.load());
        CancellableScope cancellable;
        trevdHandler.clock().SleepUsec(30000000);
    } else if (rc > 0) {
        char byte = 0;
        // Takes one byte per wait. Further queued bytes stay in the pipe, and each ends a later
        // wait at once.
        if (::read(readEnd, &byte, 1) == 1) {
            const char text[2] = {byte, 0};
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] reading from pipe ...: %s\n", "WaitBeforeNextCheck", text);
            // Storing 1 starts fast mode: the pass that follows runs straight away, and Run
            // doubles the value to 2 seconds for the wait after it. Another byte brings a pass
            // forward but leaves the interval as it was.
            if (byte == 'r') {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[%s] Resync woken up before timeout by vek reconnect...\n", "WaitBeforeNextCheck");
                state.fastResyncInterval.store(1);
            } else {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[%s] Resync woken up before timeout. Not VEK reconnect!\n", "WaitBeforeNextCheck");
            }
        }
    }
    ULVO_LOG(LOG_LEVEL_TRACE).put("[%s] Select returned OK\n", "WaitBeforeNextCheck");
}

// Returns 0 for a script that ran and succeeded. A script that did not start or was killed at a
// bound gives -1, one ended by a signal gives the raw wait status, and any other its exit code, so
// the caller needs just one test against 0.
int ResyncThread::RunScript(const std::string& command, std::string& output) {
    // The script's bound, and the most of its reply that is kept (a pass reads a few lines per
    // vNIC); a script killed at either, at the stop or at the agent's shutdown fails the pass.
    constexpr std::chrono::seconds kResyncScriptTimeout{120};
    constexpr size_t kResyncOutputCap = 4 * 1024 * 1024;
    // The command line is the agent's own (interpreter, script path and two numbers).
    Util::ChildRequest request;
    request.args = {"/bin/sh", "-c", command};
    request.timeout = kResyncScriptTimeout;
    request.maxOutputBytes = kResyncOutputCap;
    // Lets RequestStop end a running script, which the cut of the handler's waits alone would not
    // do.
    request.stopRequested = [this] { return stopRequested.load(); };
    Util::ChildResult result = Util::RunChild(request);
    output += result.out;
    // The fixed text replaces the output so that the caller's failure line, which prints the
    // reply, says what went wrong.
    if (result.end == Util::ChildEnd::NotStarted) {
        output = "BrakuserCompat_POpen failed";
        return -1;
    }
    if (result.end != Util::ChildEnd::Exited) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("[%s] resync script %s: [%s]", "RunScript", Util::ChildEndText(result.end), command.c_str());
        return -1;
    }
    return result.signal != 0 ? result.rawStatus : result.exitCode;
}

// One pass: run the script, reject failed or empty replies, parse the rest and carry it out. It
// returns nothing; a pass that gives up has logged why, and the next one asks the script again
// from scratch.
void ResyncThread::Resync(uint32_t seconds, bool vmCheck) {
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] checking for out-of-sync host local attachment/detachment...\n", "Resync");
    UlvoClock& clock = trevdHandler.clock();
    const int64_t start = clock.NowSec();
    // No script of an earlier pass is left to end (RunScript returns once its script has ended),
    // and one of another program's is not this thread's to kill.
    ULVO_LOG(LOG_LEVEL_DEBUG).put("terminating prior resync.py process: [%s]", "no process found");
    // For a VM check over 14400 seconds the line ends in " 14400 1 2>&1". Standard error is merged
    // into the reply, so an error message of the interpreter shows up in the failure log.
    const std::string command =
        python_ + " " + script_ + " " + std::to_string(seconds) + " " + (vmCheck ? "1" : "0") + " 2>&1";
    // Asked again because resync may have been disabled since Run read its options for this round.
    if (IsResyncDisabled()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] resync is disabled; skip cmd [%s]", "Resync", command.c_str());
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] executing [%s] ...\n", "Resync", command.c_str());
    std::string output;
    const int rc = RunScript(command, output);
    if (rc != 0) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("ExecuteCmd(%s) failed: ret:[%d], errno:[%s], reply:[%s]", command.c_str(), rc,
                 Util::GetErrMsg(errno).c_str(), output.c_str());
        return;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] sync command took [%ld] sec, reply: [%s]\n", "Resync",
             static_cast<long>(clock.NowSec() - start), output.c_str());
    // ParseResyncOutput makes this test and the "ok" test too. They come first here so that either
    // case gets its own log line and ends the pass before the host id is asked for.
    if (output.empty() || output.compare(0, 5, "error") == 0) {
        ULVO_ERROR("42045").put("[%s] sync command returned unexpected reply: [%s]", "Resync",
                                output.c_str());
        return;
    }
    if (output == "ok") {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] sync command returned ok, nothing need to be synchronized.\n", "Resync");
        return;
    }
    std::string hostId;
    // The value is not used further; what matters is that a host id is still set before anything
    // is sent to the manager.
    if (!GetHostId(hostId)) {
        ULVO_ERROR("42038").put("[%s] Cannot do sync attach/detach with unset host ID", "Resync");
        return;
    }
    auto& state = ResyncShared();
    ResyncItems items;
    const auto outcome = ParseResyncOutput(
        output,
        [] {
            return IsResyncDisabled() ||
                   !CallSlot(Slots().isVekConnected, "ZemaHealth::isVekConnected", false);
        },
        [&state](const std::string& key, const std::string&) {
            // Held for one lookup, so handlers can go on recording while the list is being parsed.
            ZEMA_SYNCHRONIZE(state.resyncLock);
            return state.resyncRecord.count(key) != 0;
        },
        items);
    // On an abort this also drops the entries that were collected before it.
    if (outcome != ResyncOutcome::kItems) return;
    // Detachments go first, so a vif that appears in both lists ends up attached.
    if (!items.detach.empty()) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] synchronizing [%lu] host local detachment to MP...\n", "Resync",
                 static_cast<unsigned long>(items.detach.size()));
        SyncVnicDetachment(items.detach);
    }
    if (!items.attach.empty()) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] synchronizing [%lu] host local attachment to MP...\n", "Resync",
                 static_cast<unsigned long>(items.attach.size()));
        SyncVnicAttachment(items.attach);
    }
}

namespace {
// One entry of a sync list, carried out on the resync thread through an unstarted handler.
void SyncOne(HandlerThread& waiter, const std::string& opId, bool attach, const std::string& text,
             const std::string& vif, const std::string& ls, const std::string& pendo, const std::string& lp) {
    const char* name = attach ? "SyncVnicAttachment" : "SyncVnicDetachment";
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put(attach ? "[%s] sync-attach: %s\n" : "[%s] sync-detach: %s\n", name, text.c_str());
    if (vif.empty()) {
        ULVO_ERROR("42041").put("[%s] expecting VIF UUID\n", name);
        return;
    }
    // The request carries the result back in its error text: empty for success, kVifCallStopped
    // for a call cut by the stop, anything else for a failure.
    auto request = std::make_shared<VifRequest>(opId, attach, vif, ls, pendo, lp);
    waiter.DoVifPortOperation(request);
    // A stop is logged as information, so a normal shutdown does not raise the sync error codes.
    if (request->error == Korvel::kVifCallStopped) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] [%s] cut short by the stop\n", name, request->ToString().c_str());
    } else if (!request->error.empty()) {
        ULVO_ERROR(attach ? "42046" : "42047")
            .put(attach ? "[%s] unable to sync attachment [%s]: %s\n"
                        : "[%s] unable to sync detachment [%s]: %s\n",
                 name, request->ToString().c_str(), request->error.c_str());
    } else {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put(attach ? "[%s] synchronized host local attachment [%s] with MP\n"
                        : "[%s] synchronized host local detachment [%s] with MP\n",
                 name, request->ToString().c_str());
    }
}
}  // namespace

// Holds the handler's lock for the whole list and looks at the stop flag between entries. A failed
// entry does not hold up the ones behind it. The ids "sync-attach-0", "sync-attach-1" start again
// at 0 in every pass, so they tell entries apart within one list but not across passes.
void ResyncThread::SyncVnicAttachment(const std::vector<ResyncAttachEntry>& entries) {
    HandlerThread& waiter = *waiter_;
    Thread::ScopedLock lock(waiter);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (stopRequested.load()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] stop requested: [%lu] entries left out\n", "SyncVnicAttachment",
                     static_cast<unsigned long>(entries.size() - i));
            return;
        }
        const auto& e = entries[i];
        SyncOne(waiter, "sync-attach-" + std::to_string(i), true, e.ToString(), e.vif, e.ls, e.pendo, e.lp);
    }
}

// Works like SyncVnicAttachment. Entries left out at a stop are not remembered anywhere; they come
// back only if a later script run reports them again.
void ResyncThread::SyncVnicDetachment(const std::vector<ResyncDetachEntry>& entries) {
    HandlerThread& waiter = *waiter_;
    Thread::ScopedLock lock(waiter);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (stopRequested.load()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] stop requested: [%lu] entries left out\n", "SyncVnicDetachment",
                     static_cast<unsigned long>(entries.size() - i));
            return;
        }
        const auto& e = entries[i];
        SyncOne(waiter, "sync-detach-" + std::to_string(i), false, e.ToString(), e.vif, e.ls, e.pendo, e.lp);
    }
}

}  // namespace zem::zema
