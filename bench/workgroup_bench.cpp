// Post-to-run latency and throughput of a work group.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/intrusive_ptr.hpp>

#include "framework/workgroup/work_group.h"
#include "platform/metrics/metric_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

class SignalItem : public zem::WorkItem {
  public:
    explicit SignalItem(std::atomic<int64_t>* ranAt) : ranAt_(ranAt) {}
    void Run() override { ranAt_->store(Clock::now().time_since_epoch().count(), std::memory_order_release); }

  private:
    std::atomic<int64_t>* ranAt_;
};

class CountItem : public zem::WorkItem {
  public:
    explicit CountItem(std::atomic<int64_t>* count) : count_(count) {}
    void Run() override { count_->fetch_add(1, std::memory_order_relaxed); }

  private:
    std::atomic<int64_t>* count_;
};

// One item at a time to idle workers: the time from Post to the start of Run.
void BM_PostToRunLatency(benchmark::State& state) {
    zem::metrics::MetricRegistry registry;
    boost::intrusive_ptr<zem::WorkGroup> group(new zem::WorkGroup("bench", registry, -1));
    group->Start(static_cast<int>(state.range(0)));
    std::atomic<int64_t> ranAt{0};
    for (auto _ : state) {
        ranAt.store(0, std::memory_order_relaxed);
        auto item = std::make_shared<SignalItem>(&ranAt);
        int64_t posted = Clock::now().time_since_epoch().count();
        group->Post(item);
        int64_t ran;
        while ((ran = ranAt.load(std::memory_order_acquire)) == 0) {
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::duration(ran - posted)).count());
    }
    group->Stop();
}
BENCHMARK(BM_PostToRunLatency)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Batches of items posted back to back and drained: items per second.
void BM_PostThroughput(benchmark::State& state) {
    zem::metrics::MetricRegistry registry;
    boost::intrusive_ptr<zem::WorkGroup> group(new zem::WorkGroup("bench", registry, -1));
    group->Start(static_cast<int>(state.range(0)));
    constexpr int kBatch = 1000;
    std::atomic<int64_t> count{0};
    int64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) group->Post(std::make_shared<CountItem>(&count));
        expected += kBatch;
        while (count.load(std::memory_order_relaxed) != expected) {
        }
    }
    state.SetItemsProcessed(expected);
    group->Stop();
}
BENCHMARK(BM_PostThroughput)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
