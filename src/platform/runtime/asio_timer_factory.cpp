/*
 * Arms one-shot and repeated timers on an io_context and lets any thread cancel them. Each timer
 * is an Entry shared by the caller's AsioTimer handle and the pending asio wait; the factory's
 * State lists entries weakly, so that its destructor can cancel those still alive. Arm starts a
 * wait, Fire runs the callback and arms a repeated timer again, and Cancel sets done, which Fire
 * checks before the callback and again before arming.
 */
#include "platform/runtime/asio_timer_factory.h"

#include <exception>
#include <mutex>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>

#include "platform/runtime/platform_log.h"

namespace zem {

namespace {

using Clock = std::chrono::steady_clock;

// One armed timer. `mu` guards the steady timer and the flags: asio timers are not safe for
// concurrent use, and Cancel may come from any thread.
struct Entry : std::enable_shared_from_this<Entry> {
    Entry(boost::asio::io_context& ioc, TimerFactory::Callback f, std::chrono::nanoseconds p)
        : timer(ioc), fn(std::move(f)), period(p) {}

    std::mutex mu;
    boost::asio::steady_timer timer;
    TimerFactory::Callback fn;
    std::chrono::nanoseconds period;  // zero: one-shot
    Clock::time_point due;
    bool done = false;

    void Arm() {  // under mu
        timer.expires_at(due);
        // The handler's shared_ptr keeps the entry alive until the wait has ended, even when the
        // handle is gone.
        timer.async_wait(
            [self = shared_from_this()](const boost::system::error_code& ec) { self->Fire(ec); });
    }

    void Fire(const boost::system::error_code& ec) {
        TimerFactory::Callback run;
        {
            std::lock_guard<std::mutex> lock(mu);
            // cancel() cannot recall a wait that has already expired and is queued with no error,
            // so done is checked as well.
            if (ec || done) return;
            run = fn;  // a copy: Cancel may clear fn while it runs
            if (period.count() == 0) {
                done = true;
                fn = nullptr;
            }
        }
        try {
            // The lock is not held here, so the callback may cancel its own timer. Cancel does not
            // wait for a running callback.
            run();
        } catch (const std::exception& e) {
            ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime", "timer callback threw: %s",
                             e.what());
        } catch (...) {
            ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime", "timer callback threw");
        }
        if (period.count() == 0) return;
        std::lock_guard<std::mutex> lock(mu);
        if (done) return;
        // Next due one period after this one; a timer that fell behind does not burst to catch up.
        due = std::max(due + std::chrono::duration_cast<Clock::duration>(period), Clock::now());
        // Armed only once the callback has returned, so runs of one timer never overlap. With a 10
        // ms period and a due time of 100, a callback that ends at 103 gives 110, one that ends at
        // 135 gives 135.
        Arm();
    }

    void Cancel() {
        TimerFactory::Callback drop;
        std::lock_guard<std::mutex> lock(mu);
        if (done) return;
        done = true;
        drop.swap(fn);  // released after the lock, outside the callback's captures' reach
        timer.cancel();
    }
};

}  // namespace

struct AsioTimerFactory::State {
    explicit State(boost::asio::io_context& c) : ioc(c) {}
    boost::asio::io_context& ioc;
    std::mutex mu;
    std::vector<std::weak_ptr<Entry>> entries;
    size_t sweep_at = 64;

    void Add(const std::shared_ptr<Entry>& e) {
        std::lock_guard<std::mutex> lock(mu);
        if (entries.size() >= sweep_at) {
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [](const std::weak_ptr<Entry>& w) { return w.expired(); }),
                          entries.end());
            // A sweep that leaves 40 entries puts the next at 80, one that leaves 10 at 64, so the
            // cost per Add stays small on average.
            sweep_at = std::max<size_t>(64, entries.size() * 2);
        }
        entries.push_back(e);
    }
};

namespace {

class AsioTimer : public Timer {
  public:
    explicit AsioTimer(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
    // Dropping the handle cancels the timer, so a caller keeps it for as long as the callback is
    // wanted.
    ~AsioTimer() override { Cancel(); }
    void Cancel() override { entry_->Cancel(); }
    bool IsDone() const override {
        std::lock_guard<std::mutex> lock(entry_->mu);
        return entry_->done;
    }

  private:
    std::shared_ptr<Entry> entry_;
};

}  // namespace

AsioTimerFactory::AsioTimerFactory(boost::asio::io_context& ioc) : state_(std::make_shared<State>(ioc)) {}

AsioTimerFactory::~AsioTimerFactory() {
    std::vector<std::weak_ptr<Entry>> entries;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        entries.swap(state_->entries);
    }
    // The State lock is released by now: DoScheduleRepeated takes an entry's lock and then the
    // State's, and cancelling under the latter would reverse that order and could deadlock.
    for (auto& w : entries) {
        if (auto e = w.lock()) e->Cancel();
    }
}

std::chrono::nanoseconds AsioTimerFactory::Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
}

boost::shared_ptr<Timer> AsioTimerFactory::DoSchedule(std::chrono::nanoseconds delay, Callback fn) {
    if (delay.count() < 0) delay = std::chrono::nanoseconds(0);
    auto e = std::make_shared<Entry>(state_->ioc, std::move(fn), std::chrono::nanoseconds(0));
    state_->Add(e);
    std::lock_guard<std::mutex> lock(e->mu);
    if (!e->fn) {
        e->done = true;
    } else {
        e->due = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
        e->Arm();
    }
    return boost::make_shared<AsioTimer>(e);
}

boost::shared_ptr<Timer> AsioTimerFactory::DoScheduleRepeated(std::chrono::nanoseconds period, Callback fn,
                                                              const TimerOptions& options) {
    auto e = std::make_shared<Entry>(state_->ioc, std::move(fn), period);
    std::lock_guard<std::mutex> lock(e->mu);
    // Fire reads a period of zero as one-shot, so it cannot stand for a repeated timer.
    if (period.count() <= 0) {
        ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime",
                         "ScheduleRepeated refused: period %lld ns is not positive",
                         static_cast<long long>(period.count()));
        e->done = true;
    } else if (!e->fn) {
        e->done = true;
    } else {
        state_->Add(e);
        auto now = Clock::now();
        // run_immediately makes the first run due now, still through the io_context and not inside
        // this call.
        e->due = options.run_immediately ? now : now + std::chrono::duration_cast<Clock::duration>(period);
        e->Arm();
    }
    return boost::make_shared<AsioTimer>(e);
}

}  // namespace zem
