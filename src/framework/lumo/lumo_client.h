// The process-wide keeper of the host-management helper and of the links to its sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "framework/lumo/lumo_link.h"
#include "framework/refcounted.h"
#include "framework/util/safe_file.h"
#include "platform/compat/brakuser_compat.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/timer.h"

namespace zem::Korvel {

// Starts the python helper "zemLumo.py" (process "zem-lumo"), opens every registered LumoLink to
// it and, when any link fails, restarts the helper and reopens all links one second later. Only
// the helper this client started is ever signalled: it leads a process group of its own, which is
// ended whole, and dies with the agent (Util::StartHelper). One per process (CreateInstance); every
// member may be called from any thread. Starts, stops and restarts run under the client's lock,
// so Register, Unregister and GetLinkStatus wait for them; Stop ends a start in progress.
class LumoClient : public RefCounted<LumoClient, IRefCountable> {
  public:
    enum State : int {
        LUMO_CREATED = 0,
        LUMO_STARTING = 1,
        LUMO_RUNNING = 2,
        LUMO_ERROR_PENDING = 3,
        LUMO_STOPPED = 4,
    };

    static constexpr const char* kLumoScriptPath = "/usr/lib64/tarvex/zem-korvel/pylumo/zemLumo.py";
    static constexpr const char* kLumoCommand = "python /usr/lib64/tarvex/zem-korvel/pylumo/zemLumo.py";
    static constexpr const char* kLumoProcessName = "zem-lumo";
    // Where the helper's process id is kept, so that a helper left behind by an earlier run of
    // the agent can be ended (only when that process still carries the helper's name).
    static constexpr const char* kLumoPidFile = "/var/run/tarvex/zem-korvel/zem-lumo.pid";

    // What the client runs and how long it waits; the defaults are the agent's.
    struct Options {
        // Shell command line of the helper; its standard output is discarded.
        std::string command = kLumoCommand;
        // The pid file (empty: none kept).
        std::string pidFile = kLumoPidFile;
        // Terminate signals sent, this far apart, before the kill signal.
        int terminateRounds = 5;
        std::chrono::milliseconds terminateInterval{500};
        // Between closing the links and terminating the helper.
        std::chrono::milliseconds closeGrace{1000};
        // From a link failure to the restart.
        std::chrono::milliseconds errorRestartDelay{1000};
        // Connection attempts per link and the pause between them.
        int connectRetries = 60;
        std::chrono::milliseconds connectRetryInterval{1000};
        // Pause before the next attempt after a failed spawn or start.
        std::chrono::milliseconds startRetryDelay{1000};
    };

    using LinkStatusList = std::vector<std::pair<std::string, int>>;

    // Creates the process-wide client (state LUMO_CREATED), releasing an earlier one (which is
    // not stopped: stop it first). The provider's timer factory runs the restart timer.
    static void CreateInstance(const AsioZemProvider& provider);
    static void CreateInstance(const AsioZemProvider& provider, const Options& options);
    // The process-wide client, or null before CreateInstance.
    static boost::intrusive_ptr<LumoClient> GetInstance();
    // Drops the process-wide client (process exit, tests).
    static void ReleaseInstance();

    // Posts the start (Run) to the "framework" work group and returns at once. Logs an error
    // and does nothing when there is no such group.
    void Launch();
    // Adds the link under its name, replacing an earlier link of that name, and makes link
    // failures restart the helper. The link is opened by the next start or restart.
    void Register(const LumoLinkPtr& link);
    // Forgets the link of that name, if any; a later failure of it only marks it down.
    void Unregister(const std::string& name);
    // Appends {name, state} per registered link, in name order.
    void GetLinkStatus(LinkStatusList& list);
    // Ends a start or restart in progress, closes every link and terminates the helper: state
    // LUMO_STOPPED. No link failure restarts anything afterwards.
    void Stop();

    // The current state (without waiting for the lock).
    int GetState() const { return state_.load(); }
    // The helper's process id as text, empty when none runs.
    std::string GetHelperPid();

    ~LumoClient() override;

  protected:
    LumoClient(const AsioZemProvider& provider, const Options& options);

    // Ends any helper this client started: true when none is left.
    virtual bool TerminateLumoPy();
    // Terminates the previous helper and starts a new one: true when started.
    virtual bool SpawnLumoPy();
    // Checks that the started helper runs and notes its process id: true when it does.
    virtual bool GetZemLumoPid();

  private:
    void Run();
    bool StartInt();
    void StopInt();
    void Reset();
    bool OpenLumoLink();
    void CloseLumoLink();
    // Signals the helper this client started (SIGTERM, or SIGKILL when forced); the text
    // "no process found" when none runs, else "process [<pid>] killed".
    std::string KillHelperProcess(bool force);
    // Reaps the helper when it has ended; true when no helper is left.
    bool ReapHelperIfEnded();
    // Ends the helper that the pid file names when that process is still a "zem-lumo"; the
    // spawn then writes the file anew. Done once, before the first spawn.
    void EndLeftoverHelper();
    // Writes the helper's pid into the pid file (as Util::WriteFileWhole does); RemovePidFile
    // removes the file it wrote, and nothing else that is at the path by then.
    void WritePidFile();
    void RemovePidFile();
    void LinkErrorHandle(LumoLink* link);
    void OnErrorHandleTimeout();
    void LinkErrorHandleInt();
    // Waits `delay` unless a stop comes first: true after the full wait.
    bool PauseUnlessStopping(std::chrono::milliseconds delay);
    bool StopRequested() const { return stopRequested_.load(); }

    AsioZemProvider provider_;
    const Options options_;
    // The registered links. linksMutex_ is a leaf lock of its own, so that registering or
    // unregistering a link never waits for a start that retries under mutex_ (a missing helper);
    // the start, stop and error paths work on a copy.
    std::map<std::string, LumoLinkPtr> links_;
    std::mutex linksMutex_;
    std::map<std::string, LumoLinkPtr> Links();
    TimerHandle errorTimer_;
    std::mutex timerMutex_;  // guards errorTimer_, which the timer's own callback drops
    std::mutex mutex_;
    std::atomic<int> state_{LUMO_CREATED};
    std::string pid_;
    BrakuserCompat_POpenHandle pipe_{-1, -1};
    bool leftoverChecked_ = false;
    Util::WrittenFile pidWritten_;

    std::atomic<bool> stopRequested_{false};
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
};

using LumoClientPtr = boost::intrusive_ptr<LumoClient>;

}  // namespace zem::Korvel
