// Guest connection events per second through the guest-context aggregator: four library
// threads hand connection events to `Kiral::NetworkEventHandler` (collection check, heap copy,
// lock-free push), then one merge pass folds them into the VM aggregates. The floor: the same
// four threads push heap copies of the same `ConnInfo` into a bare `boost::lockfree::queue` of
// the same capacity and pool, and one thread pops and frees them.
#include <benchmark/benchmark.h>

#include <boost/lockfree/queue.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/aggregator/kiral.h"
#include "framework/logger.h"
#include "proto/tarndb.pb.h"
#include "tests/fixtures/kiral_profiles.h"

namespace {

constexpr int kThreads = 4;
constexpr uint32_t kBatch = 4000;  // events per iteration; also the queue's capacity

Ctxt::ConnInfo SampleConn(int i) {
    Ctxt::ConnInfo c;
    c.kqUuid = "11111111-2222-3333-4444-55555555555" + std::to_string(i % 8);
    c.srcIp = "10.1.2.3";
    c.srcPort = 443;
    c.destIp = "10.9.9.9";
    c.connType = 2 + 2 * (i % 2);  // connects and listen starts
    c.protocol = 6;
    c.processName = "nginx";
    c.cmdline = "nginx -g daemon off;";
    c.processHash = std::string(64, 'a');
    c.processDfwKey = 1000 + i % 16;
    c.user.sid = "S-1-5-21-1000";
    c.user.dfwKey = c.user.sid;
    return c;
}

std::vector<Ctxt::ConnInfo> Samples() {
    std::vector<Ctxt::ConnInfo> v;
    for (int i = 0; i < 64; ++i) v.push_back(SampleConn(i));
    return v;
}

void BM_KiralNetworkEvents(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_INFO;
    Ctxt::KiralClient::Kiral kiral;
    CtxtClientParamBlock params;
    params.NetworkEventQueueSize = kBatch;
    zem::test_support::EnableKiralCollection(kiral);
    // The maxima and pools of Initialize, without its thread: the benchmark runs the passes.
    boost::shared_ptr<zem::tarndb::TarnDbClient> none;
    kiral.Initialize(params, none);
    const std::vector<Ctxt::ConnInfo> samples = Samples();
    VmData vm;
    vm.kqUuid = samples[0].kqUuid;
    vm.guestInfo.osType = 2;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (uint32_t i = t; i < kBatch; i += kThreads) {
                    auto conn = std::make_shared<Ctxt::ConnInfo>(samples[i % samples.size()]);
                    benchmark::DoNotOptimize(kiral.NetworkEventHandler(conn, &vm));
                }
            });
        }
        for (auto& th : threads) th.join();
        kiral.AggregateOnce();
        if (kiral.ConnQueueSize() != 0) state.SkipWithError("events left in the queue");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    kiral.Shutdown();
}

void BM_KiralNetworkEvents_Floor(benchmark::State& state) {
    const std::vector<Ctxt::ConnInfo> samples = Samples();
    boost::lockfree::queue<Ctxt::ConnInfo*> queue(1000);
    queue.reserve(kBatch);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (uint32_t i = t; i < kBatch; i += kThreads) {
                    auto conn = std::make_shared<Ctxt::ConnInfo>(samples[i % samples.size()]);
                    queue.push(new Ctxt::ConnInfo(*conn));
                }
            });
        }
        for (auto& th : threads) th.join();
        Ctxt::ConnInfo* p = nullptr;
        uint32_t popped = 0;
        while (queue.pop(p)) {
            delete p;
            ++popped;
        }
        if (popped != kBatch) state.SkipWithError("lost events");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_KiralNetworkEvents)->UseRealTime();
BENCHMARK(BM_KiralNetworkEvents_Floor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
