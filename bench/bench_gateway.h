// Benchmark support: a peer on the transport-node proxy's gateway (its own transport and I/O
// threads, dialed in gateway mode, announcing one endpoint id) that opens channels to other
// peers and may serve one service, and an observer that waits for one call's final status.
// The simulated management plane of one host, and the main of a benchmark built around one rig. Header-only;
// used by the benchmarks that measure a path through the gateway beside the bare round trip over it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <cstdio>
#include <functional>

#include "hostsim/mp/mp_sim.h"
#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/runtime/manual_timer_factory.h"
#include "vekclient/core/vek_client_factory.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

#include "platform/rpc/channel_factory.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/rpc/server_builder.h"
#include "platform/rpc/transport.h"
#include "proto/messaging.pb.h"
#include "rpc/call_observer.h"

namespace zem::bench_support {

inline constexpr auto kPeerWait = std::chrono::seconds(10);

using tarvex::zem::messaging::GenericUnifiedMsg;

// One process on the gateway: a transport dialed in gateway mode that announces `id`.
class GatewayPeer {
  public:
    GatewayPeer(const std::string& gateway, const std::string& id)
        : guard_(io_.get_executor()), transport_(io_) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        transport_.AddLocalEndpointIds({id});
        std::promise<bool> up;
        transport_.Dial(zem::net::Endpoint(gateway), zem::net::ConnectionOptions(),
                        zem::rpc::RpcConnectionOptions::Gateway(true, true),
                        [&up](const boost::system::error_code& ec,
                              const std::shared_ptr<zem::rpc::Connection>& c) { up.set_value(!ec && c); });
        auto f = up.get_future();
        ok = f.wait_for(kPeerWait) == std::future_status::ready && f.get();
    }
    ~GatewayPeer() {
        server_.reset();
        transport_.Shutdown();
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    bool Serve(const std::shared_ptr<zem::rpc::ServiceBase>& service) {
        zem::rpc::ServerBuilder builder(transport_);
        builder.RegisterService(service);
        server_ = builder.BuildStarted();
        return server_ != nullptr;
    }

    // An open channel to `service` of the peer announced as `target`; null on failure.
    std::shared_ptr<zem::rpc::RpcChannel> Open(const std::string& target, const std::string& service) {
        const zem::net::Endpoint ep("zem://" + target);
        std::promise<std::shared_ptr<zem::rpc::RpcChannel>> done;
        transport_.GetConnection(ep, [&](const boost::system::error_code& ec,
                                         const std::shared_ptr<zem::rpc::Connection>& connection) {
            if (ec || !connection) {
                done.set_value(nullptr);
                return;
            }
            auto channel = zem::rpc::ChannelFactory().CreateChannel(ep, service, connection);
            channel->Open(
                [&](const boost::system::error_code& e, const std::shared_ptr<zem::rpc::RpcChannel>& ch) {
                    done.set_value(e ? nullptr : ch);
                });
        });
        auto f = done.get_future();
        return f.wait_for(kPeerWait) == std::future_status::ready ? f.get() : nullptr;
    }

    bool ok = false;

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    zem::rpc::Transport transport_;
    std::unique_ptr<zem::rpc::Server> server_;
};

// Waits for one call's final status.
class CallWaiter : public zem::rpc::CallObserver<GenericUnifiedMsg> {
  public:
    void Next(const GenericUnifiedMsg& reply) override { bytes_ += reply.payload().size(); }
    void CallStatus(const zem::rpc::Status& status) override {
        std::lock_guard<std::mutex> lock(mu_);
        code_ = status.code();
        done_ = true;
        cv_.notify_all();
    }
    // The final status code; -1 after the wait limit.
    int Wait() {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, kPeerWait, [&] { return done_; })) return -1;
        done_ = false;
        return code_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    int code_ = 0;
    size_t bytes_ = 0;
};

// The management plane as one host sees it, for a benchmark: the simulated transport-node
// proxy announcing one Master zira, the simulated management plane serving it behind the
// proxy's gateway, and a transport-node proxy client on a manual clock that the client factory
// hands every per-service client made meanwhile (not started).
class BenchPlane {
  public:
    ~BenchPlane() { Stop(); }

    // False, with the reason on standard error, when a peer does not come up.
    // With `other`, a second zira (not Master) joins the first.
    bool Start(const std::string& tnUuid, const std::string& master, const std::string& clientId,
               const std::string& other = std::string()) {
        hostsim::tnproxy::TnProxySimOptions o;
        o.info_endpoint = "tcp://127.0.0.1:0";
        o.gateway_endpoint = "tcp://127.0.0.1:0";
        o.tn_uuid = tnUuid;
        o.ziras = {{master, true}};
        if (!other.empty()) o.ziras.push_back({other, false});
        tnsim = std::make_unique<hostsim::tnproxy::TnProxySim>(o);
        if (!tnsim->Start()) return Fail("the proxy simulator did not start");
        gateway = tnsim->gateway_endpoint().text();
        hostsim::mp::MpSimOptions mo;
        mo.gateway_endpoint = gateway;
        mpsim = std::make_unique<hostsim::mp::MpSim>(mo);
        zira = mpsim->AddZira(master);
        if (!zira || !zira->WaitConnected(kPeerWait)) return Fail("the zira did not connect");
        if (!other.empty()) {
            second = mpsim->AddZira(other);
            if (!second || !second->WaitConnected(kPeerWait)) return Fail("the second zira did not connect");
        }
        TnProxyClientCommon::Options po;
        po.clientId = clientId;
        po.endPoint = tnsim->info_endpoint().text();
        po.stubsEndPoint = gateway;
        po.providerConfig.put("provider.manual_clock", true);
        proxy = boost::make_shared<TnProxyClientCommon>(po);
        SetVekClientFactoryTnProxySource([p = proxy] { return p; });
        return true;
    }

    // Starts the proxy client and steps its clock until `done` holds; false after the wait
    // limit.
    bool StartProxyUntil(const std::function<bool()>& done) {
        proxy->Start();
        const auto end = std::chrono::steady_clock::now() + kPeerWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            proxy->getForwardingProvider().manual_timers()->AdvanceToNext();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    void Stop() {
        if (proxy) proxy->Stop();
        SetVekClientFactoryTnProxySource(nullptr);
        zira.reset();
        second.reset();
        mpsim.reset();
        tnsim.reset();
        proxy.reset();
    }

    static bool Fail(const char* why) {
        std::fprintf(stderr, "rig: %s\n", why);
        return false;
    }

    std::unique_ptr<hostsim::tnproxy::TnProxySim> tnsim;
    std::unique_ptr<hostsim::mp::MpSim> mpsim;
    std::shared_ptr<hostsim::mp::Zira> zira;
    std::shared_ptr<hostsim::mp::Zira> second;  // only when Start was given `other`
    boost::shared_ptr<TnProxyClientCommon> proxy;
    std::string gateway;
};

// The main of a benchmark whose benchmarks share one `Rig` (built once; `ok` when it came up),
// reached through `*global` while they run. 1 when the rig did not come up.
template <class Rig>
int RunWithRig(int argc, char** argv, Rig** global) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int rc = 1;
    {
        Rig rig;
        if (rig.ok) {
            *global = &rig;
            benchmark::RunSpecifiedBenchmarks();
            *global = nullptr;
            rc = 0;
        }
    }
    benchmark::Shutdown();
    return rc;
}

}  // namespace zem::bench_support
