// Modifications per second through the database client (queue, merge, one call in
// flight, answer, callbacks) beside its floor BM_ClientModify_Floor: plain unary round
// trips of the same request size on the same loopback transport.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rpc/async_call.h"
#include "tests/tarndb/tarndb_test_server.h"

namespace {

using namespace zem::tarndb::testing;

ModifyRequestMsg RequestOfSize(size_t bytes) {
    ModifyRequestMsg r;
    auto* put = r.add_modify()->mutable_put();
    put->mutable_object()->set_object_type(static_cast<ObjectType>(5));
    put->mutable_object()->set_value(std::string(bytes, 'v'));
    return r;
}

void BM_ClientModify(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    TestDbServer server;
    ClientSide side;
    auto client = side.Make(server.endpoint());
    client->Start();
    const ModifyRequestMsg request = RequestOfSize(static_cast<size_t>(state.range(0)));
    std::atomic<int64_t> done{0};
    int64_t sent = 0;
    for (auto _ : state) {
        client->Modify({request}, [&] { ++done; });
        ++sent;
        // Keep at most 64 outstanding so the queue measures steady state.
        while (sent - done.load() > 64) std::this_thread::yield();
    }
    while (done.load() < sent) std::this_thread::yield();
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_ClientModify)->Arg(64)->Arg(4096)->UseRealTime();

class GetObserver : public zem::rpc::CallObserver<GetResponseMsg> {
  public:
    void Next(const GetResponseMsg&) override {}
    void CallStatus(const zem::rpc::Status&) override { done = true; }
    std::atomic<bool> done{false};
};

void BM_ClientModify_Floor(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    TestDbServer server;
    ClientSide side;
    auto client = side.Make(server.endpoint());
    client->Start();
    GetRequestMsg request;
    auto* o = request.add_objects();
    o->set_object_type(static_cast<ObjectType>(5));
    o->set_query(std::string(static_cast<size_t>(state.range(0)), 'v'));
    std::atomic<int64_t> done{0};
    for (auto _ : state) {
        const int64_t before = done.load();
        client->Get(
            {*o}, [&](const std::list<TypedObjectMsg>&, const zem::rpc::Status&) { ++done; }, 0);
        while (done.load() == before) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientModify_Floor)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
