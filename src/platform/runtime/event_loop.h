// An asio io_context with the threads that run it. Run/RunAsync start the threads; Stop may be
// called from any thread and from a signal handler (it only stores an atomic and writes to an
// eventfd); StopAndWait also joins the threads. Once stopped the loop may be run again.
// Used by AsioDispatcher and AsioZemProvider; not copyable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace zem {

class EventLoop {
  public:
    // `name` appears in log lines only. Throws std::system_error when no eventfd can be made.
    explicit EventLoop(std::string name);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    boost::asio::io_context& io_context() { return ioc_; }

    // Runs the loop on `threads` threads (the caller is one of them) until it is stopped; then
    // joins the others and returns. A stop requested before Run makes it return at once.
    // Returns false without running when the loop is already running.
    bool Run(int threads);

    // Starts `threads` threads that run the loop, and returns. False when already running.
    bool RunAsync(int threads);

    // Asks the loop to stop. The request reaches the loop as an I/O event, so work already
    // queued may still run first. immediate=true: the threads return as soon as the loop sees
    // the request; immediate=false: work posted before this call runs first. Async-signal-safe;
    // never blocks. When the loop is not running the request waits for the next Run or
    // RunAsync, which then returns at once.
    void Stop(bool immediate = true) noexcept;

    // Stops the loop directly (immediate=true: the threads end after the handlers they are
    // running and queued work stays queued; false: work posted before this call runs first),
    // then waits until every loop thread has ended (a loop thread calling it does not wait for
    // itself). Afterwards the loop is idle, no stop is pending, and it may run again. Not for
    // signal handlers.
    void StopAndWait(bool immediate = true);

    // Runs the handlers that are ready now on the calling thread; for single-threaded tests of a
    // loop that is not running. Returns how many ran.
    size_t Poll();

    // True while loop threads exist (between Run/RunAsync and their end).
    bool IsRunning() const { return running_threads_.load() > 0; }

    // True when the calling thread is one of this loop's threads.
    bool RunningInThisThread() const;

    // Posts `work` to the system executor: work that holds objects of a loop's io_context (a
    // call whose start a loop dropped holds its channel and so its connection's socket and
    // strand), which must be let go before that io_context is destroyed. A loop being destroyed
    // waits (up to kHeldWorkWait) until such work has run and let go of what it held; what is
    // handed on while its io_context goes is posted only once the context is gone.
    static void PostHoldingLoopObjects(std::function<void()> work);
    static constexpr std::chrono::seconds kHeldWorkWait{2};
    // Bounds that wait from now on: `limit` is given kHeldWorkWait and returns what a loop being
    // destroyed may wait (the agent's take-down hands in what its deadline leaves). Once a wait
    // has given up on held work, later loops do not wait for it again until all of it is done.
    static void LimitHeldWorkWait(std::function<std::chrono::milliseconds(std::chrono::milliseconds)> limit);

  private:
    // Declared before the io_context, so destroyed after it: posts what was deferred while the
    // context went.
    struct AfterContext {
        AfterContext() = default;
        AfterContext(const AfterContext&) = delete;
        AfterContext& operator=(const AfterContext&) = delete;
        ~AfterContext();
        // Takes what this thread defers from now until the destruction.
        void Arm();

        std::vector<std::function<void()>> deferred;
        std::vector<std::function<void()>>* previous = nullptr;
        bool armed = false;
    };

    void ArmStopWatch();
    void OnStopSignalled();
    void ThreadMain();
    void JoinThreads();
    void ThreadDone();
    void ClearPendingStop();

    std::string name_;
    AfterContext after_context_;
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    int event_fd_ = -1;
    boost::asio::posix::stream_descriptor stop_watch_;
    std::atomic<int> stop_mode_{0};  // 0 none, 1 drain, 2 immediate
    std::atomic<int> running_threads_{0};

    std::mutex threads_mu_;
    std::vector<std::thread> threads_;
    std::condition_variable threads_done_;
};

}  // namespace zem
