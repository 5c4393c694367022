// Cost of one counter update on the hot paths (work items, database requests).
#include <benchmark/benchmark.h>

#include "framework/metrics/latency_counter.h"
#include "framework/metrics/latency_stopwatch.h"
#include "framework/metrics/metric.h"
#include "framework/metrics/unit_counter.h"
#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/metric_registry.h"

namespace {

// Times single metric operations with Google Benchmark: updates through a ready handle, a scoped
// stopwatch, and building a handle by name. The benchmarks share one registry, and in the threaded
// runs each thread builds its own handle under the same name before its timed loop.
zem::metrics::MetricRegistry& Registry() {
    // Initialised once, even when several benchmark threads make the first call together.
    static zem::metrics::MetricRegistry registry;
    return registry;
}

void BM_UnitCounterIncrement(benchmark::State& state) {
    zem::metrics::Metric<zem::metrics::UnitCounter> counter(Registry(), "bench/unit");
    for (auto _ : state) ++*counter;
    benchmark::DoNotOptimize(counter->snapshot(true).value);
}
BENCHMARK(BM_UnitCounterIncrement)->Threads(1)->Threads(4)->Threads(8);

void BM_LatencyCounterSample(benchmark::State& state) {
    zem::metrics::Metric<zem::metrics::LatencyCounter> counter(Registry(), "bench/latency");
    uint64_t s = 0;
    // The mask keeps samples within 0 to 1023: s = 1023 gives 1023, s = 1024 gives 0.
    for (auto _ : state) counter->add_sample(++s & 1023);
}
BENCHMARK(BM_LatencyCounterSample)->Threads(1)->Threads(4);

void BM_FrequencyCounterEvent(benchmark::State& state) {
    zem::metrics::Metric<zem::metrics::FrequencyCounter> counter(Registry(), "bench/freq");
    for (auto _ : state) ++*counter;
}
BENCHMARK(BM_FrequencyCounterEvent)->Threads(1)->Threads(4);

void BM_LatencyStopwatch(benchmark::State& state) {
    zem::metrics::Metric<zem::metrics::LatencyCounter> counter(Registry(), "bench/stopwatch");
    for (auto _ : state) {
        // Destroyed at the end of each iteration, so both its constructor and destructor are
        // timed.
        zem::metrics::LatencyStopwatch watch(counter);
    }
}
BENCHMARK(BM_LatencyStopwatch);

void BM_MetricLookup(benchmark::State& state) {
    for (auto _ : state) {
        // Built inside the loop, so constructing and destroying the handle is the measured cost.
        zem::metrics::Metric<zem::metrics::UnitCounter> counter(Registry(), "work_group/queue/length");
        benchmark::DoNotOptimize(counter.get());
    }
}
BENCHMARK(BM_MetricLookup);

}  // namespace

BENCHMARK_MAIN();
