/*
 * Keeps armed timers in a map sorted by due time and scheduling sequence, so the front entry is
 * the next to run. Scheduling puts an entry into the map and returns a handle to it; Advance pops
 * entries from the front, runs their callbacks and puts repeating ones back. State holds the
 * clock, the map and one mutex that also guards the fields of queued entries. Callbacks run
 * without that mutex, which lets them schedule and cancel.
 */
#include "platform/runtime/manual_timer_factory.h"

#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/runtime/platform_log.h"

namespace zem {

namespace {
using Key = std::pair<int64_t, uint64_t>;  // due time (ns), scheduling sequence
}

struct ManualTimerFactory::State {
    struct Entry {
        TimerFactory::Callback fn;
        // Zero also marks a cancelled repeating timer, which is how IsDone tells it from one that
        // is just running its callback, unarmed but with its period intact.
        int64_t period = 0;  // zero: one-shot
        Key key{};
        bool armed = false;
    };

    mutable std::mutex mu;
    int64_t now = 0;
    uint64_t next_seq = 0;
    std::map<Key, std::shared_ptr<Entry>> queue;
    std::thread::id advancing;  // the thread inside Advance, if any

    void Insert(const std::shared_ptr<Entry>& e, int64_t due) {  // under mu
        // The sequence number makes each key unique, so emplace cannot hit an existing key, and
        // timers due at the same time run in the order they were inserted.
        e->key = Key(due, next_seq++);
        e->armed = true;
        queue.emplace(e->key, e);
    }

    void Cancel(const std::shared_ptr<Entry>& e) {
        // Declared before the lock so that it is destroyed after the unlock: destroying a callback
        // can drop the last handle to another timer, whose Cancel takes the same mutex.
        TimerFactory::Callback drop;
        std::lock_guard<std::mutex> lock(mu);
        if (e->armed) queue.erase(e->key);
        e->armed = false;
        e->period = 0;  // a repeating timer cancelled inside its own callback is not re-armed
        drop.swap(e->fn);
    }
};

namespace {

class ManualTimer : public Timer {
  public:
    ManualTimer(std::weak_ptr<ManualTimerFactory::State> s,
                std::shared_ptr<ManualTimerFactory::State::Entry> e)
        : state_(std::move(s)), entry_(std::move(e)) {}
    ~ManualTimer() override { Cancel(); }

    void Cancel() override {
        if (auto s = state_.lock()) s->Cancel(entry_);
    }
    bool IsDone() const override {
        auto s = state_.lock();
        if (!s) return true;
        std::lock_guard<std::mutex> lock(s->mu);
        return !entry_->armed && entry_->period == 0;
    }

  private:
    // Weak, so a handle may outlive the factory: lock() then fails, Cancel does nothing and IsDone
    // reports true.
    std::weak_ptr<ManualTimerFactory::State> state_;
    std::shared_ptr<ManualTimerFactory::State::Entry> entry_;
};

}  // namespace

ManualTimerFactory::ManualTimerFactory() : state_(std::make_shared<State>()) {}

ManualTimerFactory::~ManualTimerFactory() {
    std::map<Key, std::shared_ptr<State::Entry>> queue;
    std::vector<TimerFactory::Callback> callbacks;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        queue.swap(state_->queue);
        for (auto& [key, e] : queue) {
            e->armed = false;
            e->period = 0;
            // A handle that outlives the factory must not keep its callback (and whatever the
            // callback holds, often the handle's owner) alive.
            callbacks.push_back(std::move(e->fn));
            e->fn = nullptr;
        }
    }
    // Callbacks are released here, outside the lock.
}

std::chrono::nanoseconds ManualTimerFactory::Now() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return std::chrono::nanoseconds(state_->now);
}

boost::shared_ptr<Timer> ManualTimerFactory::DoSchedule(std::chrono::nanoseconds delay, Callback fn) {
    auto e = std::make_shared<State::Entry>();
    e->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        // An empty callback is never queued; its handle is done from the start.
        if (e->fn) state_->Insert(e, state_->now + std::max<int64_t>(0, delay.count()));
    }
    return boost::make_shared<ManualTimer>(state_, e);
}

boost::shared_ptr<Timer> ManualTimerFactory::DoScheduleRepeated(std::chrono::nanoseconds period, Callback fn,
                                                                const TimerOptions& options) {
    auto e = std::make_shared<State::Entry>();
    if (period.count() <= 0) {
        ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime",
                         "ScheduleRepeated refused: period %lld ns is not positive",
                         static_cast<long long>(period.count()));
        return boost::make_shared<ManualTimer>(state_, e);
    }
    e->fn = std::move(fn);
    if (e->fn) {
        e->period = period.count();
        std::lock_guard<std::mutex> lock(state_->mu);
        // Even with run_immediately the first run waits for Advance to pick it up, where a step of
        // zero is enough.
        state_->Insert(e, state_->now + (options.run_immediately ? 0 : period.count()));
    }
    return boost::make_shared<ManualTimer>(state_, e);
}

size_t ManualTimerFactory::Advance(std::chrono::nanoseconds by) {
    State& s = *state_;
    int64_t target;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.advancing == std::this_thread::get_id()) {
            ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime",
                             "ManualTimerFactory::Advance called from a timer callback; ignored");
            return 0;
        }
        s.advancing = std::this_thread::get_id();
        target = s.now + std::max<int64_t>(0, by.count());
    }
    size_t ran = 0;
    for (;;) {
        std::shared_ptr<State::Entry> e;
        Callback fn;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            auto it = s.queue.begin();
            // Looks at the front afresh on each pass, so timers that a callback armed or cancelled
            // count at once.
            if (it == s.queue.end() || it->first.first > target) break;
            e = it->second;
            s.queue.erase(it);
            e->armed = false;
            s.now = std::max(s.now, e->key.first);
            // Copied, since a repeating entry keeps its callback for the next run, and Cancel may
            // empty e->fn while the copy runs.
            fn = e->fn;
            if (e->period == 0) e->fn = nullptr;
        }
        try {
            fn();
        } catch (const std::exception& ex) {
            ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime", "timer callback threw: %s",
                             ex.what());
        } catch (...) {
            ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime", "timer callback threw");
        }
        ++ran;
        std::lock_guard<std::mutex> lock(s.mu);
        // Re-arms from the due time, not from the clock or the target, so the rhythm is kept: with
        // period 10 from time 0, Advance(25) runs at 10 and 20, leaves the clock at 25 and the
        // next run due at 30. The test fails when the callback cancelled its own timer.
        if (e->period > 0 && e->fn) s.Insert(e, e->key.first + e->period);
    }
    std::lock_guard<std::mutex> lock(s.mu);
    s.now = std::max(s.now, target);
    s.advancing = std::thread::id();
    return ran;
}

size_t ManualTimerFactory::AdvanceToNext() {
    auto next = NextDue();
    if (!next) return 0;
    // All timers sharing that due time run, so the result can exceed 1.
    return Advance(*next - Now());
}

size_t ManualTimerFactory::PendingCount() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->queue.size();
}

std::optional<std::chrono::nanoseconds> ManualTimerFactory::NextDue() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->queue.empty()) return std::nullopt;
    return std::chrono::nanoseconds(state_->queue.begin()->first.first);
}

}  // namespace zem
