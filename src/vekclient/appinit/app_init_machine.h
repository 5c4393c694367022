// zem::AppInitMachine: the app-init handshake of one messaging client, as a state machine with no
// I/O of its own. Its caller reports the events (Master stub made, answers, resets of the proxy
// link, of the Master zira and of its stream, Close) and the time; the machine decides, sends
// through its AppInitPort and keeps two deadlines: the 30 s wait for an answer and the back-off
// pause before a retry. Only the newest sequence number counts; answers for older ones are
// logged and ignored. The registration acknowledgement is delivered by the machine itself,
// exactly once per completion; callers must not deliver it again.
//
// Time: every event takes `now` on one monotonic axis. Without a timer sink the caller steps the
// deadlines with Run(now) and asks NextWakeup() when to come back; with a sink (for example
// AppInitTimerDriver) real timers call FireTimer.
//
// Threads: every public member may be called from any thread. One internal lock guards the
// state; the request is sent and an old call cancelled with it held (the lock sits where the
// client's tnAppInitLock_ sits in the lock order: after the stub-map update's lock, before the
// vertical's seq_map_mutex_ and the stub lock). An event that arrives on the thread that holds
// the lock (a port call reporting back at once) is queued and handled before the lock is
// released, instead of deadlocking. Deliveries to the feature run after the lock is released;
// an acknowledgement whose completion was undone by a reset in the meantime is not delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/retry_policy.h"
#include "vekclient/appinit/app_init_port.h"
#include "vekclient/appinit/app_init_state.h"
#include "vekclient/appinit/app_init_timer_sink.h"

namespace zem {

struct AppInitOptions {
    // The app type, at the start of every log line.
    std::string appType;
    // A SmartNIC relay client: never sends a request, acknowledges at once.
    bool relay = false;
    // How long one request waits for its answer.
    std::chrono::microseconds answerWait = std::chrono::microseconds(30000000);
    // Back-off of the retries. A policy with limited attempts gives up once it is spent.
    RetryPolicy retryPolicy = RetryPolicy(10000, 30000, 2.0, RetryPolicy::kUnlimited);
};

class AppInitMachine {
  public:
    using Clock = std::chrono::nanoseconds;

    // One pending or fired timer as the machine sees it.
    struct TimerView {
        bool set = false;    // a handle is held (armed, or fired and not yet released)
        bool fired = false;  // it has fired; it is no longer pending
        uint32_t seq = 0;    // the number it was armed for
        Clock due{0};        // when it falls due on the caller's axis
        uint64_t generation = 0;
    };

    // `port` and `sink` (may be null) must outlive the machine. `counter` is the client's
    // sequence counter when it keeps one itself (others may advance it without the lock);
    // null: the machine keeps its own. Nothing is logged or sent.
    AppInitMachine(AppInitPort* port, AppInitOptions options, std::atomic<int32_t>* counter = nullptr,
                   AppInitTimerSink* sink = nullptr);
    ~AppInitMachine();

    AppInitMachine(const AppInitMachine&) = delete;
    AppInitMachine& operator=(const AppInitMachine&) = delete;

    // ---- Events.

    // The stub to the Master zira exists (made, or mastership moved to a zira that has one), or,
    // for a relay client, its SmartNIC stubs are made: runs one handshake attempt. Without
    // app-init (or as a relay) completes at once and acknowledges; otherwise takes a number and
    // sends, arming the answer wait, or arms the retry pause when the request was not sent.
    void OnMasterStubReady(Clock now);
    // The final status of the call of `seq`: `success` when its reply carried the answer. True
    // only when this call completed the handshake (the acknowledgement follows). A failure for
    // the current number arms the retry pause. Stale numbers and answers after completion
    // change nothing. An answer that arrives on the thread of a running step is handled once
    // that step is done and returns false.
    bool OnAnswer(uint32_t seq, bool success, Clock now);
    // The stub-map update saw a new Master zira: the number moves on, completion is undone.
    void OnNewMaster();
    // The Master zira's stream went down: the number moves on, completion is undone, the retry
    // pause is dropped and the feature gets the close notice.
    void OnMasterStreamLost();
    // The transport-node proxy link came up: both timers dropped, completion kept.
    void OnTnProxyUp();
    // The link went down: both timers dropped, completion undone, the number moves on.
    void OnTnProxyDown();
    // The feature closed its client: both timers dropped, completion undone, the number moves
    // on (an answer to a request made before Close is stale).
    void OnClose();

    // ---- Time.

    // Fires every timer that is due at `now` (each at most once per call). Returns how many.
    int Run(Clock now);
    // Called by a timer sink when the timer it armed with `generation` fires. False (nothing
    // done) when that timer was dropped or replaced since.
    bool FireTimer(AppInitTimerKind kind, uint64_t generation, Clock now);
    // The earliest pending deadline, or nothing when no timer is pending.
    std::optional<Clock> NextWakeup() const;

    // ---- Queries.
    AppInitState state() const;
    bool completed() const;
    bool tnProxyConnected() const;
    TimerView timer(AppInitTimerKind kind) const;
    // The next number to be issued.
    uint32_t counter() const;
    // True when `seq` is the last number issued; logs at info otherwise.
    bool IsCurrentAppInitSeq(uint32_t seq) const;
    // Advances the counter and returns its previous value; lock-free.
    uint32_t GetNewAppInitSequenceNumber();

  private:
    struct Delivery {
        bool ack;             // else the close notice
        uint64_t resetEpoch;  // the epoch in which the acknowledgement was decided
    };

    // Runs `step` under the lock, or queues it when this thread already holds it; then delivers
    // what the steps decided. An exception from a step passes to the caller with the steps it
    // had queued dropped; the machine takes the next event as usual.
    void Dispatch(const std::function<void()>& step);
    void DeliverOutbox(std::vector<Delivery>& outbox);

    // The steps below run with mutex_ held.
    void HandshakeLocked(Clock now);
    bool CompleteLocked(uint32_t seq, bool success, Clock now);
    void RetryLocked(uint32_t seq, Clock now);
    void StartAnswerTimerLocked(uint32_t seq, Clock now);
    void HandleSuccessLocked();
    void OnAnswerTimeoutLocked(uint32_t seq, Clock now);
    void OnRetryTimeoutLocked(uint32_t seq, Clock now);
    bool FireLocked(AppInitTimerKind kind, uint64_t generation, Clock now);
    void ArmLocked(AppInitTimerKind kind, uint32_t seq, Clock delay, Clock now);
    void DropLocked(AppInitTimerKind kind);
    uint32_t TakeRequestNumber();
    bool IsPendingLocked(AppInitTimerKind kind) const;
    TimerView& Timer(AppInitTimerKind kind) { return timers_[static_cast<int>(kind)]; }
    const TimerView& Timer(AppInitTimerKind kind) const { return timers_[static_cast<int>(kind)]; }
    uint32_t Counter() const { return static_cast<uint32_t>(counter_->load()); }
    const char* app() const { return options_.appType.c_str(); }

    AppInitPort* port_;
    AppInitOptions options_;
    std::atomic<int32_t> ownCounter_{0};
    std::atomic<int32_t>* counter_;
    AppInitTimerSink* sink_;

    mutable std::mutex mutex_;
    std::atomic<std::thread::id> holder_{};
    // Guarded by mutex_.
    bool completed_ = false;
    bool tnProxyConnected_ = false;
    uint64_t resetEpoch_ = 0;
    uint64_t nextGeneration_ = 0;
    TimerView timers_[2];
    std::vector<std::function<void()>> deferred_;
    std::vector<Delivery> outbox_;

    // Held while delivering, so that notices reach the feature in the order they were decided;
    // recursive because a feature may cause another notice from inside its callback.
    std::recursive_mutex deliveryMutex_;
};

}  // namespace zem
