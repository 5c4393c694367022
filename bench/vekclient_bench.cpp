// Records per second through the messaging client's legacy transport: SendMsg to the simulated
// host's message-queue daemon and the same bytes back to the feature's callback, by payload size,
// beside its floor LegacyRoundTrip_Floor, the RPC layer's bare unary round trip of the same bytes
// over loopback TCP in the same run (scripts/bench prints the ratio of the two times per item).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "framework/logger.h"
#include "hostsim/mqd/mq_daemon.h"
#include "platform/pmq/pmq_config.h"
#include "platform/rpc/message_consumer.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/service_base.h"
#include "platform/runtime/asio_zem_provider.h"
#include "rpc/client_context.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/legacy/legacy_transport.h"

namespace {

constexpr const char* kApp = "VekClientTest";

// Counts the records the feature's callback received.
struct Arrivals {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t count = 0;
    void Add() {
        std::lock_guard<std::mutex> l(mu);
        ++count;
        cv.notify_all();
    }
    void WaitFor(uint64_t n) {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return count >= n; });
    }
};

struct LegacyRig {
    zem::test_support::TempDir dir{"vekbench"};
    zem::AsioZemProvider provider{Config(), "bench"};
    std::unique_ptr<zem::hostsim::MqDaemon> daemon;
    Arrivals arrivals;
    boost::shared_ptr<zem::VekClient> client;

    static boost::property_tree::ptree Config() {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return c;
    }
    LegacyRig() {
        zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
        zem::pmq::library_log_level = zem::LOG_LEVEL_WARNING;
        zem::hostsim::mqd_log_level = zem::LOG_LEVEL_WARNING;
        zem::pmq::SetSocketDirectory(dir.path().string());
        zem::hostsim::MqDaemon::Options o;
        o.socketDir = dir.path().string();
        o.autoAck = false;
        o.journalLimit = 4;
        std::string error;
        daemon = zem::hostsim::MqDaemon::Start(o, &error);
        zem::ResetVekClientRegistryForTest(3);
        zem::RegisterVekClient(
            provider, [this](pmqClientMessage* m) { arrivals.Add(); }, kApp, "bench", 1,
            zem::kVekLegacyAgentPort, 30000000, 5000000, nullptr);
        client = zem::GetVekClient(kApp);
        zem::OpenLegacyConnection(client);
    }
    ~LegacyRig() {
        client->Close();
        client.reset();
        zem::UnRegisterVekClient(kApp);
        zem::StopLegacyEventLoop();
        daemon.reset();
        zem::pmq::SetSocketDirectory("");
    }
};

void LegacyRoundTrip(benchmark::State& state) {
    LegacyRig rig;
    if (rig.daemon == nullptr || rig.client->GetCookie() < 0) {
        state.SkipWithError("no legacy connection");
        return;
    }
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    pmqClientMessage msg{};
    msg.messageType = PMQ_CLIENT_PUBLISH;
    msg.cookieId = rig.client->GetCookie();
    msg.amqpRoutingKey = "bench.topic";
    msg.amqpPayload = const_cast<char*>(payload.data());
    msg.amqpPayloadLen = payload.size();
    uint64_t expected = 0;
    for (auto _ : state) {
        if (rig.client->SendMsg(&msg) != 0) {
            state.SkipWithError("send failed");
            break;
        }
        zem::pmq::SentRecord sent;
        if (!rig.daemon->WaitForSent([](const auto&) { return true; }, std::chrono::seconds(10), &sent)) {
            state.SkipWithError("daemon saw nothing");
            break;
        }
        sent.record.messageType = PMQ_CLIENT_PAYLOAD;
        rig.daemon->Inject(kApp, sent.record);
        rig.arrivals.WaitFor(++expected);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()) * 2);
}

// The RPC layer's figure: a unary echo of the same bytes over loopback TCP.
class EchoService : public zem::rpc::ServiceBase {
  public:
    const std::string& service() const override { return name_; }
    const std::vector<zem::rpc::RpcMethod>& methods() const override { return methods_; }
    void Dispatch(size_t, const std::shared_ptr<zem::rpc::ServerCall>& call,
                  const zem::array_view& request) override {
        call->writer()->Last(request);
    }

  private:
    std::string name_ = "bench.VekEcho";
    std::vector<zem::rpc::RpcMethod> methods_{
        zem::rpc::RpcMethod(name_, "Echo", zem::rpc::RpcMethodKind::kUnary)};
};

class Waiter : public zem::rpc::MessageConsumer {
  public:
    zem::rpc::Status Prepare(const zem::rpc::BaseContext&) override { return zem::rpc::Status::Ok(); }
    zem::rpc::Status Next(const zem::array_view&) override { return zem::rpc::Status::Ok(); }
    zem::rpc::Status RemoteStatus(const zem::rpc::Status&) override { return zem::rpc::Status::Ok(); }
    zem::rpc::Status CallStatus(const zem::rpc::Status&) override {
        std::lock_guard<std::mutex> l(mu);
        done = true;
        cv.notify_all();
        return zem::rpc::Status::Ok();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return done; });
    }

  private:
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

struct RpcRig {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    zem::rpc::RpcProvider server{io}, client{io};
    EchoService service;
    std::unique_ptr<zem::rpc::Server> handle;
    std::shared_ptr<zem::rpc::RpcChannel> channel;
    RpcRig() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        auto b = server.NewServerBuilder();
        b->AddListeningEndpoint(zem::net::Endpoint("tcp://127.0.0.1:0")).RegisterService(&service);
        handle = b->BuildStarted();
        zem::net::Endpoint ep = handle->listening_endpoints().at(0);
        std::promise<std::shared_ptr<zem::rpc::RpcChannel>> done;
        client.transport().GetConnection(
            ep, [&](const boost::system::error_code&, const std::shared_ptr<zem::rpc::Connection>& c) {
                client.channel_factory()
                    .CreateChannel(ep, "bench.VekEcho", c)
                    ->Open([&](const boost::system::error_code&,
                               const std::shared_ptr<zem::rpc::RpcChannel>& ch) { done.set_value(ch); });
            });
        channel = done.get_future().get();
    }
    ~RpcRig() {
        channel.reset();
        handle.reset();
        client.Shutdown();
        server.Shutdown();
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

void LegacyRoundTrip_Floor(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    RpcRig rig;
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    zem::rpc::RpcMethod m("bench.VekEcho", "Echo", zem::rpc::RpcMethodKind::kUnary);
    for (auto _ : state) {
        auto w = std::make_shared<Waiter>();
        auto call = rig.channel->NewCall(m);
        call->Start(zem::rpc::ClientContext(), w);
        call->SendLast(zem::array_view(payload), zem::rpc::AppStatus());
        w->Wait();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()) * 2);
}

BENCHMARK(LegacyRoundTrip)->Arg(100)->Arg(10 * 1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(LegacyRoundTrip_Floor)->Arg(100)->Arg(10 * 1024)->Arg(1024 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
