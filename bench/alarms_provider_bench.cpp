// Events per second from the simulated alarm client libraries' ProcessEventReport (100 events a
// call) through the provider service and the QueueManager into event reports handed to the
// collector's send path (serialised into messaging-client records), beside the bare floor: the
// same calls to a MonitoringProviderService that answers each at once. One iteration is 1000
// events; the provider's queue is drained at the end of each iteration by its 5 s tick.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/alarmsprovider/alarms_provider.h"
#include "hostsim/alarmlib/alarmlib_sim.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/server_builder.h"
#include "platform/runtime/manual_timer_factory.h"

namespace {

namespace mon = tarvex::zem::monitoring;
constexpr uint32_t kEventsPerIteration = 1000;

boost::property_tree::ptree ManualClock() {
    boost::property_tree::ptree config;
    config.put("provider.manual_clock", true);
    return config;
}

void BM_EventsThroughProvider(benchmark::State& state) {
    zem::AsioZemProvider provider(ManualClock(), "bench");
    std::atomic<uint64_t> reports{0};
    zem::Korvel::AlarmsProvider::Options options;
    options.messaging = false;
    options.identity.nodeTypeFile = "/nonexistent";
    options.identity.dpuListCommand = "true";
    options.identity.tnUuid = [] { return std::string("0a0b0c0d-0000-4000-8000-000000000001"); };
    options.communicator.endpoint = "tcp://127.0.0.1:0";
    options.communicator.persona = 3;
    options.database.clientType = 1;
    options.nodeType = 0;
    options.healthTimers = provider.manual_timers();
    options.send = [&reports](pmqClientMessage* msg) {
        reports += msg->amqpPayloadLen != 0 ? 1 : 0;
        return 0;
    };
    zem::Korvel::AlarmsProvider alarms(provider, nullptr, nullptr, options);
    if (!alarms.communicator()->Start()) {
        state.SkipWithError("the provider's server did not start");
        return;
    }
    alarms.queueManager().Start();
    zem::hostsim::alarmlib::AlarmLibSim sim(alarms.communicator()->ListeningEndpoint());
    for (auto _ : state) {
        if (sim.SendEvents("bench", kEventsPerIteration, 100) != kEventsPerIteration / 100)
            state.SkipWithError("a call was refused");
        provider.manual_timers()->Advance(std::chrono::seconds(5));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEventsPerIteration);
    state.counters["reports"] = static_cast<double>(reports.load());
    alarms.communicator()->Stop();
}
BENCHMARK(BM_EventsThroughProvider)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same service answering every event report at once.
class BareService : public mon::MonitoringProviderService::Service {
  public:
    void ProcessEventReport(
        const zem::rpc::ServerContext&, const mon::MonitoringProcessEventReportRequestMsg&,
        zem::rpc::ServerCallHandle<mon::MonitoringProcessEventReportResponseMsg> handle) override {
        mon::MonitoringProcessEventReportResponseMsg response;
        response.set_accepted(true);
        handle.writer()->Last(response);
    }
};

void BM_EventsThroughProvider_Floor(benchmark::State& state) {
    zem::AsioZemProvider provider;
    provider.RunAsync(1);
    auto service = std::make_shared<BareService>();
    auto builder = provider.rpc().NewServerBuilder();
    builder->AddListeningEndpoint(zem::net::Endpoint("tcp://127.0.0.1:0"));
    builder->RegisterService(std::static_pointer_cast<zem::rpc::ServiceBase>(service));
    std::unique_ptr<zem::rpc::Server> server = builder->BuildStarted();
    if (!server) {
        state.SkipWithError("the bare server did not start");
        return;
    }
    zem::hostsim::alarmlib::AlarmLibSim sim(server->listening_endpoints().front().text());
    for (auto _ : state) {
        if (sim.SendEvents("bench", kEventsPerIteration, 100) != kEventsPerIteration / 100)
            state.SkipWithError("a call was refused");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEventsPerIteration);
    server->Stop();
    provider.rpc().Shutdown();
    provider.StopAndWait(true);
}
BENCHMARK(BM_EventsThroughProvider_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
