#include "platform/runtime/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include <boost/asio/post.hpp>

#include "platform/runtime/platform_log.h"

namespace zem {

namespace {
constexpr int kNoStop = 0;
constexpr int kDrain = 1;
constexpr int kImmediate = 2;

int MakeEventFd() {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}
}  // namespace

EventLoop::EventLoop(std::string name)
    : name_(std::move(name)),
      work_(boost::asio::make_work_guard(ioc_)),
      event_fd_(MakeEventFd()),
      stop_watch_(ioc_, event_fd_) {
    ArmStopWatch();
}

namespace {
// What the calling thread defers while it destroys a loop's io_context; null otherwise.
thread_local std::vector<std::function<void()>>* t_deferred = nullptr;

// Work of PostHoldingLoopObjects not yet done, across every loop of the process. Never
// destroyed: the system executor may still run such work during the process's exit.
struct HeldWork {
    std::mutex mu;
    std::condition_variable done;
    int pending = 0;
    // A wait gave up on the work pending then; cleared once none is pending.
    bool givenUp = false;
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> limit;
};
HeldWork& Held() {
    static auto* held = new HeldWork();
    return *held;
}

void PostCounted(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(Held().mu);
        ++Held().pending;
    }
    boost::asio::post([work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {
            ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime",
                             "work handed on by a loop threw");
        }
        work = nullptr;  // let go of what it holds before it counts as done
        std::lock_guard<std::mutex> lock(Held().mu);
        if (--Held().pending == 0) {
            Held().givenUp = false;
            Held().done.notify_all();
        }
    });
}

// Waits until no work of PostHoldingLoopObjects is left, up to `own` or what the handed-in limit
// allows, and not at all for work an earlier wait gave up on; false (with the time waited) when
// some is left.
bool WaitForHeldWork(std::chrono::milliseconds own, std::chrono::milliseconds* waited) {
    std::unique_lock<std::mutex> lock(Held().mu);
    *waited = Held().givenUp ? std::chrono::milliseconds(0) : Held().limit ? Held().limit(own) : own;
    if (Held().done.wait_for(lock, *waited, [] { return Held().pending == 0; })) return true;
    Held().givenUp = true;
    return false;
}
}  // namespace

void EventLoop::AfterContext::Arm() {
    previous = t_deferred;
    t_deferred = &deferred;
    armed = true;
}

EventLoop::AfterContext::~AfterContext() {
    if (!armed) return;
    t_deferred = previous;
    for (auto& work : deferred) PostCounted(std::move(work));
}

void EventLoop::LimitHeldWorkWait(std::function<std::chrono::milliseconds(std::chrono::milliseconds)> limit) {
    std::lock_guard<std::mutex> lock(Held().mu);
    Held().limit = std::move(limit);
}

void EventLoop::PostHoldingLoopObjects(std::function<void()> work) {
    if (t_deferred != nullptr) {
        t_deferred->push_back(std::move(work));
        return;
    }
    PostCounted(std::move(work));
}

EventLoop::~EventLoop() {
    StopAndWait(true);
    std::chrono::milliseconds waited{0};
    if (!WaitForHeldWork(kHeldWorkWait, &waited))
        ZEM_PLATFORM_LOG(LOG_LEVEL_WARNING, LOG_LEVEL_WARNING, "zem-runtime",
                         "%s: work handed on by a loop still runs %lld ms on; destroying the loop",
                         name_.c_str(), static_cast<long long>(waited.count()));
    work_.reset();
    // The queue still held goes with the io_context, after this body.
    after_context_.Arm();
    // stop_watch_ owns event_fd_ and closes it.
}

void EventLoop::ArmStopWatch() {
    stop_watch_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [this](const boost::system::error_code& ec) {
                               if (ec) return;  // cancelled: the loop is being destroyed
                               OnStopSignalled();
                           });
}

void EventLoop::OnStopSignalled() {
    uint64_t count = 0;
    while (::read(event_fd_, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
    int mode = stop_mode_.exchange(kNoStop);
    ArmStopWatch();
    if (mode == kImmediate) {
        ioc_.stop();
    } else if (mode == kDrain) {
        boost::asio::post(ioc_, [this] { ioc_.stop(); });
    }
}

void EventLoop::Stop(bool immediate) noexcept {
    int saved_errno = errno;
    if (immediate) {
        stop_mode_.store(kImmediate);
    } else {
        int expected = kNoStop;
        stop_mode_.compare_exchange_strong(expected, kDrain);
    }
    uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(event_fd_, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // EAGAIN means the counter is already non-zero: a wake-up is pending anyway.
    errno = saved_errno;
}

void EventLoop::ThreadMain() {
    for (;;) {
        try {
            ioc_.run();
            break;
        } catch (const std::exception& e) {
            ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime", "%s: handler threw: %s",
                             name_.c_str(), e.what());
        } catch (...) {
            ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime",
                             "%s: handler threw an unknown exception", name_.c_str());
        }
    }
}

bool EventLoop::Run(int threads) {
    if (threads < 1) threads = 1;
    {
        std::lock_guard<std::mutex> lock(threads_mu_);
        if (running_threads_.load() > 0 || !threads_.empty()) {
            ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime", "%s: Run while already running",
                             name_.c_str());
            return false;
        }
        if (ioc_.stopped()) ioc_.restart();
        running_threads_.store(threads);
        for (int i = 1; i < threads; ++i) {
            threads_.emplace_back([this] {
                ThreadMain();
                ThreadDone();
            });
        }
    }
    ThreadMain();
    ThreadDone();
    JoinThreads();
    return true;
}

bool EventLoop::RunAsync(int threads) {
    if (threads < 1) threads = 1;
    std::lock_guard<std::mutex> lock(threads_mu_);
    if (running_threads_.load() > 0 || !threads_.empty()) {
        ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime",
                         "%s: RunAsync while already running", name_.c_str());
        return false;
    }
    if (ioc_.stopped()) ioc_.restart();
    running_threads_.store(threads);
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            ThreadMain();
            ThreadDone();
        });
    }
    return true;
}

void EventLoop::ThreadDone() {
    std::lock_guard<std::mutex> lock(threads_mu_);
    if (running_threads_.fetch_sub(1) == 1) threads_done_.notify_all();
}

bool EventLoop::RunningInThisThread() const {
    return const_cast<boost::asio::io_context&>(ioc_).get_executor().running_in_this_thread();
}

void EventLoop::JoinThreads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threads_mu_);
        auto self = std::this_thread::get_id();
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->get_id() == self) {
                ++it;  // a loop thread cannot join itself; it is joined later
            } else {
                threads.push_back(std::move(*it));
                it = threads_.erase(it);
            }
        }
    }
    for (auto& t : threads) t.join();
}

void EventLoop::ClearPendingStop() {
    uint64_t count = 0;
    while (::read(event_fd_, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
    stop_mode_.store(kNoStop);
}

void EventLoop::StopAndWait(bool immediate) {
    bool on_loop_thread = RunningInThisThread();
    bool had_threads;
    {
        std::lock_guard<std::mutex> lock(threads_mu_);
        had_threads = !threads_.empty() || running_threads_.load() > 0;
    }
    if (!had_threads) {
        // Nothing runs the loop: a pending stop would only end the next run at once.
        ClearPendingStop();
        return;
    }
    // Not a signal path: stop the context directly, so an immediate stop does not wait behind
    // queued work for the stop watch to run.
    if (immediate) {
        ioc_.stop();
    } else {
        boost::asio::post(ioc_, [this] { ioc_.stop(); });
    }
    if (on_loop_thread) {
        ZEM_PLATFORM_LOG(LOG_LEVEL_WARNING, LOG_LEVEL_WARNING, "zem-runtime",
                         "%s: StopAndWait on a loop thread does not wait for that thread", name_.c_str());
    }
    JoinThreads();
    if (!on_loop_thread) {
        // The thread that called Run is not ours to join; wait until it has left the loop.
        std::unique_lock<std::mutex> lock(threads_mu_);
        threads_done_.wait(lock, [this] { return running_threads_.load() == 0; });
    }
}

size_t EventLoop::Poll() {
    if (IsRunning()) return 0;
    if (ioc_.stopped()) ioc_.restart();
    size_t n = 0;
    try {
        n = ioc_.poll();
    } catch (const std::exception& e) {
        ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime", "%s: handler threw: %s",
                         name_.c_str(), e.what());
    }
    return n;
}

}  // namespace zem
