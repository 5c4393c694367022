#include "vekclient/appinit/app_init_machine.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "vekclient/message/vek_log.h"

namespace zem {

const char* AppInitStateName(AppInitState state) {
    switch (state) {
        case AppInitState::kIdle:
            return "Idle";
        case AppInitState::kWaitingForAnswer:
            return "Waiting for answer";
        case AppInitState::kWaitingToRetry:
            return "Waiting to retry";
        case AppInitState::kCompleted:
            return "Completed";
    }
    return "Unknown";
}

const char* AppInitTimerKindName(AppInitTimerKind kind) {
    return kind == AppInitTimerKind::kAnswer ? "answer" : "retry";
}

AppInitMachine::AppInitMachine(AppInitPort* port, AppInitOptions options, std::atomic<int32_t>* counter,
                               AppInitTimerSink* sink)
    : port_(port), options_(std::move(options)), counter_(counter ? counter : &ownCounter_), sink_(sink) {}

AppInitMachine::~AppInitMachine() {
    std::lock_guard<std::mutex> lock(mutex_);
    DropLocked(AppInitTimerKind::kAnswer);
    DropLocked(AppInitTimerKind::kRetry);
}

// ---- Dispatch and delivery.

void AppInitMachine::Dispatch(const std::function<void()>& step) {
    if (holder_.load() == std::this_thread::get_id()) {
        // A port call reported back on the thread that runs the step: mutex_ is held here.
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] AppInit event arrived from inside a handshake step; handled once the step is done",
                 app());
        deferred_.push_back(step);
        return;
    }
    std::vector<Delivery> outbox;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holder_.store(std::this_thread::get_id());
        // However the steps end: a step that throws (a port call failing) must not leave this
        // thread marked as the holder, or every later event of the thread would be deferred
        // behind it for ever. Events it deferred are dropped with it.
        struct Release {
            AppInitMachine& machine;
            ~Release() {
                machine.deferred_.clear();
                machine.holder_.store(std::thread::id());
            }
        } release{*this};
        step();
        for (size_t i = 0; i < deferred_.size(); ++i) {
            std::function<void()> next = std::move(deferred_[i]);
            next();
        }
        outbox.swap(outbox_);
    }
    DeliverOutbox(outbox);
}

void AppInitMachine::DeliverOutbox(std::vector<Delivery>& outbox) {
    for (const Delivery& d : outbox) {
        std::lock_guard<std::recursive_mutex> delivering(deliveryMutex_);
        if (!d.ack) {
            port_->SendCloseNotice();
            continue;
        }
        bool stillCompleted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stillCompleted = completed_ && resetEpoch_ == d.resetEpoch;
        }
        if (!stillCompleted) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] AppInit was reset before its registration ack could be delivered; not delivering "
                    "it",
                    app());
            continue;
        }
        port_->SendRegistrationAck();
    }
}

// ---- Sequence numbers.

uint32_t AppInitMachine::GetNewAppInitSequenceNumber() {
    const uint32_t old = static_cast<uint32_t>(counter_->fetch_add(1));
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] GetNewAppInitSequenceNumber (%u)", app(), old);
    return old;
}

uint32_t AppInitMachine::TakeRequestNumber() {
    uint32_t seq = GetNewAppInitSequenceNumber();
    // 0 marks a call that is not an app-init call; a request must never carry it (the counter
    // starts there and wraps to it).
    while (seq == 0) seq = GetNewAppInitSequenceNumber();
    return seq;
}

bool AppInitMachine::IsCurrentAppInitSeq(uint32_t seq) const {
    const uint32_t current = Counter();
    if (seq + 1 == current) return true;
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] AppInit sequence is not current seq: (%u), current: (%u)", app(), seq, current);
    return false;
}

uint32_t AppInitMachine::counter() const {
    return Counter();
}

// ---- Timers.

bool AppInitMachine::IsPendingLocked(AppInitTimerKind kind) const {
    const TimerView& t = Timer(kind);
    return t.set && !t.fired;
}

void AppInitMachine::ArmLocked(AppInitTimerKind kind, uint32_t seq, Clock delay, Clock now) {
    if (delay < Clock(0)) delay = Clock(0);
    TimerView& t = Timer(kind);
    t.set = true;
    t.fired = false;
    t.seq = seq;
    t.due = now + delay;
    t.generation = ++nextGeneration_;
    if (sink_) sink_->ArmTimer(kind, t.generation, delay);
}

void AppInitMachine::DropLocked(AppInitTimerKind kind) {
    TimerView& t = Timer(kind);
    if (!t.set) return;
    const bool pending = !t.fired;
    t = TimerView();
    if (pending && sink_) sink_->DropTimer(kind);
}

int AppInitMachine::Run(Clock now) {
    // Shared, not captured by reference: a step queued from inside a running one outlives this
    // frame.
    auto fired = std::make_shared<int>(0);
    Dispatch([this, fired, now] {
        struct Due {
            AppInitTimerKind kind;
            uint64_t generation;
            Clock due;
        };
        std::vector<Due> due;
        for (AppInitTimerKind kind : {AppInitTimerKind::kAnswer, AppInitTimerKind::kRetry}) {
            const TimerView& t = Timer(kind);
            if (t.set && !t.fired && t.due <= now) due.push_back({kind, t.generation, t.due});
        }
        std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.due < b.due; });
        for (const Due& d : due) {
            if (FireLocked(d.kind, d.generation, now)) ++*fired;
        }
    });
    return *fired;
}

bool AppInitMachine::FireTimer(AppInitTimerKind kind, uint64_t generation, Clock now) {
    auto fired = std::make_shared<bool>(false);
    Dispatch([this, fired, kind, generation, now] { *fired = FireLocked(kind, generation, now); });
    return *fired;
}

bool AppInitMachine::FireLocked(AppInitTimerKind kind, uint64_t generation, Clock now) {
    TimerView& t = Timer(kind);
    if (!t.set || t.fired || t.generation != generation) return false;
    t.fired = true;
    if (kind == AppInitTimerKind::kAnswer) {
        OnAnswerTimeoutLocked(t.seq, now);
    } else {
        OnRetryTimeoutLocked(t.seq, now);
    }
    return true;
}

std::optional<AppInitMachine::Clock> AppInitMachine::NextWakeup() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Clock> next;
    for (const TimerView& t : timers_) {
        if (t.set && !t.fired && (!next || t.due < *next)) next = t.due;
    }
    return next;
}

// ---- The handshake.

void AppInitMachine::OnMasterStubReady(Clock now) {
    Dispatch([this, now] { HandshakeLocked(now); });
}

void AppInitMachine::HandshakeLocked(Clock now) {
    if (options_.relay) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientSNPrivate AppInitHandshake - Begin", app());
        if (completed_) {
            VEK_MSG_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] VekClientSNPrivate::Reinitialization while in initialized state", app());
        }
        HandleSuccessLocked();
        outbox_.push_back({true, resetEpoch_});
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientSNPrivate AppInitHandshake : End", app());
        return;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientPrivate AppInitHandshake - Begin", app());
    if (!port_->IsAppInitRequired()) {
        HandleSuccessLocked();
        outbox_.push_back({true, resetEpoch_});
        return;
    }
    const uint32_t seq = TakeRequestNumber();
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] VekClientPrivate AppInitHandshake : seq: %u", app(), seq);
    if (port_->SendAppInitRequest(seq)) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] WaitForAppInitHandshakeCompletion Begin", app());
        StartAnswerTimerLocked(seq, now);
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] WaitForAppInitHandshakeCompletion End", app());
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientPrivate AppInitHandshake : End", app());
        return;
    }
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] VekClientPrivate AppInitHandshake Failed, retry", app());
    if (IsCurrentAppInitSeq(seq)) {
        RetryLocked(seq, now);
    } else {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put(
                "[%s] VekClientPrivate AppInitHandshake : Not retrying app-init, curr-seq: (%u) is different "
                "from app_init_seq_num_",
                app(), seq + 1);
    }
}

void AppInitMachine::StartAnswerTimerLocked(uint32_t seq, Clock now) {
    TimerView& t = Timer(AppInitTimerKind::kAnswer);
    if (t.set) {
        const uint32_t pending = t.seq;
        DropLocked(AppInitTimerKind::kAnswer);
        // The attempt whose answer never came: its call is cancelled now that the next one
        // waits.
        port_->CancelAppInitCall(pending);
    }
    ArmLocked(AppInitTimerKind::kAnswer, seq, std::chrono::duration_cast<Clock>(options_.answerWait), now);
}

bool AppInitMachine::OnAnswer(uint32_t seq, bool success, Clock now) {
    auto completedHere = std::make_shared<bool>(false);
    Dispatch(
        [this, completedHere, seq, success, now] { *completedHere = CompleteLocked(seq, success, now); });
    return *completedHere;
}

bool AppInitMachine::CompleteLocked(uint32_t seq, bool success, Clock now) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("%s CompleteAppInitHanshake, Seq (%u) (%s)", app(), seq, success ? "Success" : "Failed");
    if (completed_) return false;
    if (!IsCurrentAppInitSeq(seq)) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put(
                "[%s] CompleteAppInitHanshake : AppInit Sequence number has moved ahead seq (%u), current "
                "(%u)",
                app(), seq, Counter());
        return false;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] CompleteAppInitHanshake : Completed successfully seq (%u)", app(), seq);
    DropLocked(AppInitTimerKind::kAnswer);
    if (success) {
        HandleSuccessLocked();
        outbox_.push_back({true, resetEpoch_});
        return true;
    }
    RetryLocked(seq, now);
    return false;
}

void AppInitMachine::RetryLocked(uint32_t seq, Clock now) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] VekClient::RetryAppInitHandshake", app());
    if (completed_) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClient::RetryAppInitHandshake appInitCompleted_ is [%d], not retrying app-init",
                 app(), completed_ ? 1 : 0);
        return;
    }
    const int64_t delayMs = options_.retryPolicy.NextDelay();
    DropLocked(AppInitTimerKind::kRetry);
    if (delayMs < 0) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .put(
                "[%s] VekClient::RetryAppInitHandshake retries exhausted after %lld attempts, giving up "
                "app-init",
                app(), static_cast<long long>(options_.retryPolicy.attempts()));
        return;
    }
    ArmLocked(AppInitTimerKind::kRetry, seq, std::chrono::milliseconds(delayMs), now);
}

void AppInitMachine::OnRetryTimeoutLocked(uint32_t seq, Clock now) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Starting AppInitHandshake from timer", app());
    if (!IsCurrentAppInitSeq(seq)) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] WaitTnProxyTimeout seq (%u) is not current (%u)", app(), seq, Counter());
        return;
    }
    if (!tnProxyConnected_) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] WaitTnProxyTimeout : Not Connected with TnProxy", app());
        return;
    }
    HandshakeLocked(now);
}

void AppInitMachine::OnAnswerTimeoutLocked(uint32_t seq, Clock now) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] AppInitHandshake timed-out. Seq (%u)", app(), seq);
    if (completed_) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] WaitAppInitTimeout AppInit already completed (%u)", app(), seq);
        return;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] WaitAppInitTimeout AppInit Handshake has timed out.", app());
    if (!IsCurrentAppInitSeq(seq)) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] WaitAppInitTimeout seq (%u) is not current (%u)", app(), seq + 1, Counter());
        return;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] WaitAppInitTimeout Starting a new AppInitHandshake.", app());
    HandshakeLocked(now);
}

void AppInitMachine::HandleSuccessLocked() {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] HandleAppInitSuccess", app());
    if (completed_) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClient::App init success while in success state", app());
    }
    completed_ = true;
    options_.retryPolicy.Reset();
}

// ---- Resets.

void AppInitMachine::OnNewMaster() {
    Dispatch([this] {
        GetNewAppInitSequenceNumber();
        completed_ = false;
        ++resetEpoch_;
    });
}

void AppInitMachine::OnMasterStreamLost() {
    Dispatch([this] {
        GetNewAppInitSequenceNumber();
        completed_ = false;
        ++resetEpoch_;
        DropLocked(AppInitTimerKind::kRetry);
        outbox_.push_back({false, resetEpoch_});
    });
}

void AppInitMachine::OnTnProxyUp() {
    Dispatch([this] {
        tnProxyConnected_ = true;
        DropLocked(AppInitTimerKind::kAnswer);
        DropLocked(AppInitTimerKind::kRetry);
    });
}

void AppInitMachine::OnTnProxyDown() {
    Dispatch([this] {
        tnProxyConnected_ = false;
        completed_ = false;
        ++resetEpoch_;
        DropLocked(AppInitTimerKind::kAnswer);
        DropLocked(AppInitTimerKind::kRetry);
        GetNewAppInitSequenceNumber();
    });
}

void AppInitMachine::OnClose() {
    Dispatch([this] {
        DropLocked(AppInitTimerKind::kAnswer);
        DropLocked(AppInitTimerKind::kRetry);
        completed_ = false;
        ++resetEpoch_;
        // A closing client accepts no answer to a request it made before: the late answer
        // would tell a feature that is stopping that it is registered.
        GetNewAppInitSequenceNumber();
    });
}

// ---- Queries.

AppInitState AppInitMachine::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completed_) return AppInitState::kCompleted;
    const uint32_t current = Counter();
    const TimerView& answer = Timer(AppInitTimerKind::kAnswer);
    if (IsPendingLocked(AppInitTimerKind::kAnswer) && answer.seq + 1 == current) {
        return AppInitState::kWaitingForAnswer;
    }
    const TimerView& retry = Timer(AppInitTimerKind::kRetry);
    if (IsPendingLocked(AppInitTimerKind::kRetry) && retry.seq + 1 == current) {
        return AppInitState::kWaitingToRetry;
    }
    return AppInitState::kIdle;
}

bool AppInitMachine::completed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

bool AppInitMachine::tnProxyConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tnProxyConnected_;
}

AppInitMachine::TimerView AppInitMachine::timer(AppInitTimerKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Timer(kind);
}

}  // namespace zem
