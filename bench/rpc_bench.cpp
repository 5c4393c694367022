// Unary round trips and streamed messages per second over loopback TCP, each beside a
// bare socket echo of the same bytes in the same run. The ratio is the RPC figure over
// the bare one (items_per_second of each pair).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/rpc/message_consumer.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/service_base.h"
#include "rpc/client_context.h"

namespace {
using namespace zem::rpc;

const std::string kPayload(64, 'p');

class EchoService : public ServiceBase {
  public:
    const std::string& service() const override { return name_; }
    const std::vector<RpcMethod>& methods() const override { return methods_; }
    void Dispatch(size_t index, const std::shared_ptr<ServerCall>& call,
                  const zem::array_view& request) override {
        if (index == 0) {
            call->writer()->Last(request);
            return;
        }
        int n = std::stoi(request.to_string());
        for (int i = 0; i < n; ++i) call->writer()->Next(zem::array_view(kPayload));
        call->writer()->Done();
    }

  private:
    std::string name_ = "bench.Echo";
    std::vector<RpcMethod> methods_{RpcMethod(name_, "Echo", RpcMethodKind::kUnary),
                                    RpcMethod(name_, "Stream", RpcMethodKind::kServerStream)};
};

class Waiter : public MessageConsumer {
  public:
    Status Prepare(const BaseContext&) override { return Status::Ok(); }
    Status Next(const zem::array_view&) override { return Status::Ok(); }
    Status RemoteStatus(const Status&) override { return Status::Ok(); }
    Status CallStatus(const Status&) override {
        std::lock_guard<std::mutex> l(mu);
        done = true;
        cv.notify_all();
        return Status::Ok();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return done; });
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

struct Rig {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    RpcProvider server{io}, client{io};
    EchoService service;
    std::unique_ptr<Server> handle;
    std::shared_ptr<RpcChannel> channel;
    Rig() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        auto b = server.NewServerBuilder();
        b->AddListeningEndpoint(zem::net::Endpoint("tcp://127.0.0.1:0")).RegisterService(&service);
        handle = b->BuildStarted();
        zem::net::Endpoint ep = handle->listening_endpoints().at(0);
        std::promise<std::shared_ptr<RpcChannel>> done;
        client.transport().GetConnection(
            ep, [&](const boost::system::error_code&, const std::shared_ptr<Connection>& c) {
                client.channel_factory()
                    .CreateChannel(ep, "bench.Echo", c)
                    ->Open([&](const boost::system::error_code&, const std::shared_ptr<RpcChannel>& ch) {
                        done.set_value(ch);
                    });
            });
        channel = done.get_future().get();
    }
    ~Rig() {
        channel.reset();
        handle.reset();
        client.Shutdown();
        server.Shutdown();
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

void RpcUnary(benchmark::State& state) {
    Rig rig;
    RpcMethod m("bench.Echo", "Echo", RpcMethodKind::kUnary);
    for (auto _ : state) {
        auto w = std::make_shared<Waiter>();
        auto call = rig.channel->NewCall(m);
        call->Start(zem::rpc::ClientContext(), w);
        call->SendLast(zem::array_view(kPayload), AppStatus());
        w->Wait();
    }
    state.SetItemsProcessed(state.iterations());
}

void RpcStream(benchmark::State& state) {
    Rig rig;
    RpcMethod m("bench.Echo", "Stream", RpcMethodKind::kServerStream);
    const int n = 1000;
    for (auto _ : state) {
        auto w = std::make_shared<Waiter>();
        auto call = rig.channel->NewCall(m);
        call->Start(zem::rpc::ClientContext(), w);
        call->SendLast(zem::array_view(std::to_string(n)), AppStatus());
        w->Wait();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The bare figures: the same bytes echoed over a plain loopback socket.
struct BareEcho {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    boost::asio::ip::tcp::socket client{io};
    std::thread server;
    explicit BareEcho(int replies) {
        server = std::thread([this, replies] {
            boost::asio::ip::tcp::socket s = acceptor.accept();
            s.set_option(boost::asio::ip::tcp::no_delay(true));
            std::string buf(kPayload.size(), '\0');
            std::string out;
            for (int i = 0; i < replies; ++i) out += kPayload;
            boost::system::error_code ec;
            while (boost::asio::read(s, boost::asio::buffer(buf), ec), !ec)
                boost::asio::write(s, boost::asio::buffer(out), ec);
        });
        client.connect(acceptor.local_endpoint());
        client.set_option(boost::asio::ip::tcp::no_delay(true));
    }
    ~BareEcho() {
        client.close();
        server.join();
    }
};

void BareUnary(benchmark::State& state) {
    BareEcho e(1);
    std::string buf(kPayload.size(), '\0');
    for (auto _ : state) {
        boost::asio::write(e.client, boost::asio::buffer(kPayload));
        boost::asio::read(e.client, boost::asio::buffer(buf));
    }
    state.SetItemsProcessed(state.iterations());
}

void BareStream(benchmark::State& state) {
    const int n = 1000;
    BareEcho e(n);
    std::string buf(kPayload.size() * n, '\0');
    for (auto _ : state) {
        boost::asio::write(e.client, boost::asio::buffer(kPayload));
        boost::asio::read(e.client, boost::asio::buffer(buf));
    }
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(RpcUnary)->UseRealTime();
BENCHMARK(BareUnary)->UseRealTime();
BENCHMARK(RpcStream)->UseRealTime();
BENCHMARK(BareStream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
