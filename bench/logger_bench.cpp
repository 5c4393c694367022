// The cost of a log line that the level suppresses (one comparison, no allocation) and of one
// that is built and written (to a syslog function that discards it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "framework/logger.h"

namespace {

std::atomic<long> g_allocations{0};

void Discard(int, const char* message) {
    benchmark::DoNotOptimize(message);
}

void BM_SuppressedLine(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    int n = 0;
    long before = g_allocations.load();
    for (auto _ : state) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00001").c_str())
            .put("value %d of %s", ++n, "something");
        benchmark::ClobberMemory();
    }
    state.counters["allocations_per_line"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
    state.counters["arguments_evaluated"] = n;
}
BENCHMARK(BM_SuppressedLine);

void BM_EmittedRecord(benchmark::State& state) {
    zem::Logger::SyslogFunction previous = zem::Logger::SetSyslogFunction(&Discard);
    zem::Logger::logLevel = zem::LOG_LEVEL_INFO;
    int n = 0;
    long before = g_allocations.load();
    for (auto _ : state) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00001").c_str())
            .put("value %d of %s", ++n, "something");
    }
    state.counters["allocations_per_line"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
    zem::Logger::SetSyslogFunction(previous);
}
BENCHMARK(BM_EmittedRecord);

}  // namespace

// Counts every allocation of the program, so the benchmarks can report allocations per line.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

BENCHMARK_MAIN();
