// zem::zema::ResyncThread: the periodic resync of VIF attachments. At each pass it runs the
// management-API script "resync.py", which prints the attachments and detachments that are out
// of step between the host and the manager, and carries each out at once on its own thread
// through HandlerThread::DoVifPortOperation (kinds 1001 and 1002). A manager reconnect writes
// "r" into the wake-up pipe, which ends the wait and switches to a short doubling interval.
//
// Threads: Run on the resync thread; the wake-up pipe is written by the manager-connection
// callback (WakeResyncThread). resyncLock guards resyncInProgress and resyncRecord and is held
// only for one test, one write or one clear; handlers write the record (NoteResyncRecord).
// stopRequested is looked at before every pass and every entry of a pass.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/zema/common/synchronizable.h"
#include "app/zema/common/thread.h"

namespace zem::zema {

class HandlerThread;
class TrevdHandler;

struct ResyncAttachEntry {
    std::string vif;
    std::string ls;
    std::string pendo;
    std::string lp;
    std::string ToString() const;
};

struct ResyncDetachEntry {
    std::string vif;
    std::string lp;
    std::string ls;
    std::string pendo;
    std::string ToString() const;
};

struct ResyncItems {
    std::vector<ResyncAttachEntry> attach;
    std::vector<ResyncDetachEntry> detach;
};

enum class ResyncOutcome {
    kOk,       // "ok": nothing to do
    kError,    // empty or "error...": an error reply
    kAborted,  // `abort` said stop: nothing of the pass is carried out
    kItems,    // entries (possibly none) in the items
};

// Parses the script's output. Before each item `abort()` is asked; `skip(key, item)` (key: ls
// "-" vif) true leaves an item out. Malformed items are logged and left out.
ResyncOutcome ParseResyncOutput(const std::string& output, const std::function<bool()>& abort,
                                const std::function<bool(const std::string&, const std::string&)>& skip,
                                ResyncItems& items);

// The process-wide resync state.
struct ResyncState {
    Synchronizable resyncLock;
    bool resyncInProgress = false;
    std::map<std::string, std::string> resyncRecord;
    std::atomic<int> pipeRead{-1};
    std::atomic<int> pipeWrite{-1};
    // Held by WakeResyncThread from its look at pipeWrite through its write, and by the resync
    // thread while it closes the pipe: a wake-up never reaches a descriptor number that was
    // closed and given to another file meanwhile. A leaf; the write never blocks.
    std::mutex pipeLock;
    // Tests: runs in WakeResyncThread between its look at the write end (`fd`) and its write.
    std::function<void(int fd)> wakeWriteHookForTest;
    std::atomic<int> fastResyncInterval{-1};
    int vmCheckCounter = 0;
};
ResyncState& ResyncShared();

// While a pass runs, records that the daemon handled `key` (ls "-" vif) with `what`.
void NoteResyncRecord(const std::string& key, const char* what);
// Writes `byte` into the wake-up pipe; false when the pipe is not open or the write fails
// (each logged).
bool WakeResyncThread(char byte = 'r');

class ResyncThread : public Thread {
  public:
    // The script is run as `python` + " " + `script` + " " + seconds + " " + flag + " 2>&1".
    ResyncThread(TrevdHandler& owner, std::string python = "python", std::string script = "");
    ~ResyncThread() override;

    void Run() override;
    // Any thread: the pass in progress carries out no further entry, its manager call in
    // flight ends at once, and the loop ends before its next pass. Stop (the cancellation)
    // still ends the waits between passes and the script.
    void RequestStop();
    void Resync(uint32_t seconds, bool vmCheck);
    void SyncVnicAttachment(const std::vector<ResyncAttachEntry>& entries);
    void SyncVnicDetachment(const std::vector<ResyncDetachEntry>& entries);
    void WaitBeforeNextCheck(int seconds);

    TrevdHandler& trevdHandler;
    std::atomic<bool> stopRequested{false};

  private:
    // Runs the command; its exit code, the output in `output`. The script has ended when it
    // returns (killed at its bound or at the stop), so no pass leaves one running for the next.
    int RunScript(const std::string& command, std::string& output);

    // Carries out the sync entries on this thread and waits for their manager calls (never
    // started); one for the thread's life, so that a stop can end its wait.
    std::unique_ptr<HandlerThread> waiter_;
    std::string python_;
    std::string script_;
};

}  // namespace zem::zema
