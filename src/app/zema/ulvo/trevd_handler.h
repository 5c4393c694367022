// zem::zema::TrevdHandler: the process-wide owner of the host management daemon's opaque-network
// connection and of the VIF handler pool. Its thread connects (and reconnects) to the daemon,
// reads one message at a time, answers the SmartNIC and malformed requests itself and queues
// every other message as a VifRequest on a HandlerThread, which answers through ReplyToTrevd.
// The same thread starts the resync and vNIC-update threads and the first handler, and stops
// them all when the process-wide shutdown pipe fires or its stop is requested (Stop). The thread
// can be started again once it has been joined: a failed start attempt of the agent stops it
// and the next attempt starts it anew.
//
// Threads: the TrevdHandler thread reads (holding no lock: only it reads and closes the
// socket) and reconnects; any thread may queue a request (AddVifRequest), reply (ReplyToTrevd,
// under socketLock, each write bounded by the socket's send time-out), wait for the connection or
// store pre-created ports. Stop may be called from any thread; Start and Join by the owner.
// Locks, in order: the connection lock (the Thread base's mutex) before socketLock and before
// the health slots; the pool lock (the Synchronizable base) and preCreatedLock are leaves. A
// handler holding its own thread lock may take the pool lock, never the other way round.
// portOperationLock (handler_thread.h) is taken before the pool lock, never after.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/zema/common/synchronizable.h"
#include "app/zema/common/thread.h"
#include "app/zema/common/zema_constants.h"
#include "app/zema/ulvo/trevd_request.h"
#include "app/zema/ulvo/ulvo_clock.h"
#include "app/zema/ulvo/ulvo_constants.h"
#include "app/zema/ulvo/vif_request.h"

namespace zem::zema {

class HandlerThread;
class ResyncThread;
class VifDvportThread;

struct TrevdHandlerOptions {
    std::string socketPath = kTrevdSocket;
    std::string vifDvpSocketPath = kVifDvpSocket;
    std::string resyncScript = kResyncScript;
    // Whether the thread starts the resync and vNIC-update threads (tests of the link alone
    // leave them out).
    bool startResync = true;
    bool startVifDvport = true;
    // Null: the wall clock.
    UlvoClock* clock = nullptr;
    // The read wait, which doubles as the idle-handler check.
    int readWaitSeconds = 10;
    // How long the rest of a frame may take once its first byte came; a daemon that stalls
    // longer loses the connection (and is connected again).
    int frameRestSeconds = 10;
};

using PreCreatedPortMap = std::map<std::string, VifRequestPtr>;

class TrevdHandler : public Synchronizable, public Thread {
  public:
    // The process-wide handler with the host's paths; created on first use, never destroyed.
    static TrevdHandler& GetInstance();

    explicit TrevdHandler(TrevdHandlerOptions options = TrevdHandlerOptions());
    // A thread still running is asked to stop and joined first; then destroys what is left.
    ~TrevdHandler() override;

    void Run() override { TrevdHandlerThread(); }
    virtual void TrevdHandlerThread();

    // Starts the thread. Throws Exception "thread has been started" (code 0) while a thread of
    // an earlier Start has not been joined, "pthread_create" when it cannot be created (the
    // handler then stays not started). After a Join it may be started again.
    void Start() override;
    // A stop request, not a cancellation: the thread's waits end, the resync thread and every
    // handler are stopped (their manager calls in flight end at once, nothing pending is taken
    // any more), and the thread ends. Throws Exception "Thread not started yet" before Start.
    void Stop() override;
    // Waits for the thread of the last Start to end. Throws Exception "Thread not started yet"
    // before Start.
    void Join() override;
    // Whether the thread is stopping (a stop request or shutdown).
    bool Stopping() const { return stopRequested_.load() || shuttingDown.load(); }

    // Checks and dispatches one message. 0, or -1 when a reply written here failed.
    int HandleTrevdMessage(const TrevdRequestPtr& request);
    // Sends the request's header and payload. 0 sent, -1 a write failed (or no connection).
    int ReplyToTrevd(const TrevdRequestPtr& request);
    // Returns once connected or after `seconds`; the caller learns the outcome from the socket.
    void WaitForTrevdConnection(uint32_t seconds);
    // With `createNow`, creates each port (HandlerThread::PreCreateDvPort) and fails on the first
    // error (true, `error` set, nothing stored); then stores the map for later matches. False on
    // success.
    bool PreCreateDvPorts(const std::shared_ptr<PreCreatedPortMap>& ports, bool createNow,
                          std::string& error);

    // The handler pool.
    void AddVifRequest(const VifRequestPtr& request);
    void AssignFreeHandler(const VifRequestPtr& request);
    bool PopPendingRequest(VifRequestPtr& request);
    // On the handler's thread with its thread lock held.
    void HandlerReady(HandlerThread& handler);
    void HandlerDone(HandlerThread& handler);
    void DeleteIdlingThread();
    int RemoveHandler(HandlerThread* handler);
    int RemoveHandlerNoStop(HandlerThread* handler);

    // Prior-attachment records (key: vif ":" pendo path).
    bool GetPriorAttachedPort(const std::string& key, std::string& priorLs, std::string& movedToLs,
                              std::string& priorTz, std::string& priorLp);
    void SetPriorAttachedPort(const std::string& key, const std::string& priorLs,
                              const std::string& movedToLs, const std::string& priorTz,
                              const std::string& priorLp);
    void ErasePriorAttachedPort(const std::string& key);
    // _pendoPathPriorLpMap: the prior port remembered for `pendo` when its text equals `match`
    // (an entry with another text is erased); empty when none.
    std::string TakePriorLpForPendo(const std::string& pendo, const std::string& match);
    void SetPriorLpForPendo(const std::string& pendo, const std::string& text, const std::string& lp);

    // What the pool holds now (tests and diagnostics).
    size_t PoolSize();
    size_t FreeCount();
    size_t PendingCount();
    size_t StartedHandlerCount();
    // The pool's and the free pool's sizes read in one hold of the pool lock, so that the two can
    // be compared: read one by one, a handler that joins the pool and goes free between the two
    // reads makes them disagree.
    struct PoolCounts {
        size_t pool = 0;
        size_t free = 0;
    };
    PoolCounts Counts();
    int SocketFd() const { return socketFd.load(); }
    UlvoClock& clock() { return *clock_; }
    const TrevdHandlerOptions& options() const { return options_; }

    std::atomic<int> socketFd{-1};
    Synchronizable socketLock;
    std::atomic<bool> waitingForConnection{false};
    std::atomic<bool> shuttingDown{false};
    std::shared_ptr<PreCreatedPortMap> preCreatedPorts;
    Synchronizable preCreatedLock;

  private:
    // Reads messages until a failure or shutdown.
    void ReadLoop();
    // Answers result 2 for an op code whose component is not built yet.
    int NotSupportedYet(const TrevdRequestPtr& request, const char* what);
    void Shutdown();
    // Closes socketFd (under socketLock); with the connection lock held.
    void CloseSocket();
    // Creates and starts one more handler; the pool slot was reserved by the caller.
    void StartHandler(HandlerThread* handler);
    // The second half of AssignFreeHandler: hands `request` to the waiting `handler`.
    void Hand(HandlerThread* handler, const VifRequestPtr& request);
    // Takes the first pending request, or puts `handler` in the free pool; with the pool lock.
    // A handler that is no longer in the pool, or any handler while stopping, gets neither.
    bool TakePendingOrIdle(HandlerThread& handler);
    // Stops, joins and destroys a handler already taken out of both pools.
    void RetireHandler(HandlerThread* handler, const char* caller);
    // What a wait of the reading thread ended on.
    enum class WaitEnd { kReady, kTimeout, kStop, kFailed };
    // Waits up to `ms` for `fd` (-1: none), the stop request or the shutdown pipe.
    WaitEnd WaitForSocket(int fd, int ms);
    // Reads exactly `len` bytes of a frame whose first byte is there or due, each wait bounded
    // by what is left of `frameRestSeconds`; 0, or -1 (logged) on end of data, failure, stall
    // or stop.
    int ReadFrameBytes(int fd, void* buf, size_t len, const char* what);
    // Pauses up to `seconds` between connection attempts; ends early on the stop request or
    // shutdown.
    void ConnectPause(int seconds);
    // Joins and destroys handlers that removed themselves.
    void ReapRetired();
    // The pre-created-port match of a new request.
    VifRequestPtr MatchPreCreated(const VifRequestPtr& request);

    TrevdHandlerOptions options_;
    UlvoClock* clock_;

    std::map<std::string, std::pair<std::string, std::string>> _priorAttachedLsMap;
    std::map<std::string, std::pair<std::string, std::string>> _priorAttachedPortMap;
    std::map<std::string, std::pair<std::string, std::string>> _pendoPathPriorLpMap;

    std::set<HandlerThread*> handlerPool;
    std::set<HandlerThread*> freePool;
    std::deque<VifRequestPtr> pendingRequests;
    // Started but not yet registered: they count against the limit of 30.
    std::set<HandlerThread*> startingHandlers_;
    // Removed themselves; joined and destroyed by the TrevdHandler thread.
    std::vector<HandlerThread*> retiredHandlers_;

    std::unique_ptr<ResyncThread> resync_;
    std::unique_ptr<VifDvportThread> vifDvport_;

    // The thread of the last Start (the Thread base's own handle is never used, so that the
    // handler can be started again). runMutex_ guards runner_ and runnerJoined_; it is a leaf.
    class Runner;
    std::mutex runMutex_;
    std::unique_ptr<Thread> runner_;
    bool runnerJoined_ = false;
    std::atomic<bool> stopRequested_{false};
    // Held shared by each hand-over of a request to a free handler, from its take out of the
    // free pool until the handler has it; the stop takes it whole once it has emptied the
    // pools, so that no handler it destroys is still being handed a request. Taken before the
    // pool lock; the stop takes it holding no other lock.
    std::shared_mutex handOverGuard_;
    // Written once by Stop; read by the thread's waits. Both ends non-blocking.
    int stopPipe_[2] = {-1, -1};
};

}  // namespace zem::zema
