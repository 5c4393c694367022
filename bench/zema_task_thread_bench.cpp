// The host-switch agent's TaskThread: tasks per second from four producers through one worker
// (queue, run, delete), and the time from AddTask to the start of Run; each beside a bare
// std::mutex / std::condition_variable / std::deque worker doing the same ("_Floor").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/zema/common/task_thread.h"
#include "framework/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kProducers = 4;
constexpr int kTasksPerIteration = 20000;

class CountTask : public zem::zema::Runnable {
  public:
    explicit CountTask(std::atomic<int64_t>* count) : count_(count) {}
    void Run() override { count_->fetch_add(1, std::memory_order_release); }

  private:
    std::atomic<int64_t>* count_;
};

class StampTask : public zem::zema::Runnable {
  public:
    explicit StampTask(std::atomic<int64_t>* ranAt) : ranAt_(ranAt) {}
    void Run() override { ranAt_->store(Clock::now().time_since_epoch().count(), std::memory_order_release); }

  private:
    std::atomic<int64_t>* ranAt_;
};

// The floor: one worker over a deque, swapping it out under the mutex like TaskThread does.
class BareWorker {
  public:
    BareWorker() : thread_([this] { Loop(); }) {}
    ~BareWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    void AddTask(zem::zema::Runnable* task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(task);
        }
        changed_.notify_one();
    }

  private:
    void Loop() {
        std::deque<zem::zema::Runnable*> local;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) break;
                local.swap(queue_);
            }
            for (zem::zema::Runnable* task : local) {
                task->Run();
                delete task;
            }
            local.clear();
        }
        for (zem::zema::Runnable* task : queue_) delete task;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<zem::zema::Runnable*> queue_;
    bool stop_ = false;
    std::thread thread_;
};

template <typename Post>
void Throughput(benchmark::State& state, Post post) {
    std::atomic<int64_t> count{0};
    int64_t expected = 0;
    for (auto _ : state) {
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&] {
                for (int i = 0; i < kTasksPerIteration / kProducers; ++i) post(new CountTask(&count));
            });
        }
        for (auto& t : producers) t.join();
        expected += kTasksPerIteration;
        while (count.load(std::memory_order_acquire) != expected) {
        }
    }
    state.SetItemsProcessed(expected);
}

template <typename Post>
void Latency(benchmark::State& state, Post post) {
    std::atomic<int64_t> ranAt{0};
    for (auto _ : state) {
        ranAt.store(0, std::memory_order_relaxed);
        const int64_t posted = Clock::now().time_since_epoch().count();
        post(new StampTask(&ranAt));
        int64_t ran;
        while ((ran = ranAt.load(std::memory_order_acquire)) == 0) {
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::duration(ran - posted)).count());
    }
}

void BM_TaskThreadThroughput(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_INFO;
    zem::zema::TaskThread worker("benchTaskThread");
    worker.Start();
    Throughput(state, [&worker](zem::zema::Runnable* task) { worker.AddTask(task, false); });
    worker.Stop();
    worker.Join();
}
BENCHMARK(BM_TaskThreadThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TaskThreadThroughput_Floor(benchmark::State& state) {
    BareWorker worker;
    Throughput(state, [&worker](zem::zema::Runnable* task) { worker.AddTask(task); });
}
BENCHMARK(BM_TaskThreadThroughput_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TaskThreadPostToRunLatency(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_INFO;
    zem::zema::TaskThread worker("benchTaskThread");
    worker.Start();
    Latency(state, [&worker](zem::zema::Runnable* task) { worker.AddTask(task, false); });
    worker.Stop();
    worker.Join();
}
BENCHMARK(BM_TaskThreadPostToRunLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TaskThreadPostToRunLatency_Floor(benchmark::State& state) {
    BareWorker worker;
    Latency(state, [&worker](zem::zema::Runnable* task) { worker.AddTask(task); });
}
BENCHMARK(BM_TaskThreadPostToRunLatency_Floor)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
