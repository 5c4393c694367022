// Requests per second from a host through its SmartNIC relay client to a simulated SmartNIC and
// back: the relay client of "SwitchingVertical" on a host with one SmartNIC (the SmartNIC proxy
// simulator lists it and runs it behind its gateway) hands an envelope to its stub of that
// SmartNIC (RpcMsgHandler), the SmartNIC echoes it, and the answer reaches the caller's
// observer. Beside it (SNRelayRequest_Floor), the RPC layer's bare round trip of the same
// envelope to the same SmartNIC through the same gateway, from a peer of its own. The ratio is
// SNRelayRequest over SNRelayRequest_Floor (items_per_second of each pair of the same size).
// SNSendMsgToSN is the whole road of a host feature: the health-check feature's record (type 8)
// through VekClient::SendMsgToSN, its SmartNIC-host vertical and relay client to the SmartNIC, and
// the answer back through the vertical to the feature's receive callback in the relay registry;
// its floor is SNSendMsgToSN_Floor, the bare round trip of the same envelope as above.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "bench/bench_gateway.h"
#include "hostsim/snproxy/snproxy_sim.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/healthcheck.pb.h"
#include "proto/healthcheck.zem.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "rpc/client_context.h"
#include "tests/fixtures/feature_app.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/snprivate/vek_client_sn_private.h"
#include "vekclient/snproxy/snproxy_client_common.h"

namespace {

using namespace std::chrono_literals;
using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::L2HostService;
using zem::bench_support::CallWaiter;
using zem::bench_support::GatewayPeer;
using Relay = zem::VekClientSNPrivate<L2HostService::Stub>;
using HcRelay = zem::VekClientSNPrivate<tarvex::zem::healthcheck::HealthCheckHostService::Stub>;

// Counts the answers the feature's callback receives; the benchmark waits for each.
struct AnswerCount {
    std::mutex mu;
    std::condition_variable cv;
    int64_t n = 0;
    void Add() {
        {
            std::lock_guard<std::mutex> lock(mu);
            ++n;
        }
        cv.notify_all();
    }
    bool WaitFor(int64_t want) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 10s, [&] { return n >= want; });
    }
};

constexpr const char kSmartNic[] = "11111111-1111-4111-8111-111111111111";
constexpr const char kDriverId[] = "c3000000-0000-4000-8000-000000000005";
// The simulated SmartNIC keeps a record of every message; it is emptied this often, outside the
// timing.
constexpr int64_t kClearEvery = 2000;

GenericUnifiedMsg Envelope(size_t bytes) {
    GenericUnifiedMsg m;
    m.set_payload(std::string(bytes, 'x'));
    return m;
}

class Rig {
  public:
    Rig() { ok = Start(); }
    ~Rig() {
        floor_stub.reset();
        driver_.reset();
        if (feature) feature->ReleaseAppSpecificInstance();
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        if (proxy_) {
            proxy_->RemoveClient("HealthCheck");
            proxy_->RemoveClient("SwitchingVertical");
            proxy_->Stop();
        }
        relay.reset();
        feature.reset();
        proxy_.reset();
        sim.reset();
        SNUtilControl::Reset();
    }

    bool ok = false;
    boost::shared_ptr<Relay> relay;
    boost::shared_ptr<HcRelay> feature;
    AnswerCount answers;
    std::unique_ptr<L2HostService::Stub> floor_stub;
    std::unique_ptr<zem::hostsim::snproxy::SnProxySim> sim;

  private:
    bool Start() {
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
        SNUtilControl::SetSmartNICs({{kSmartNic, "10.0.0.1", "u1", "d1"}});
        zem::hostsim::snproxy::SnProxySimOptions o;
        o.info_endpoint = "tcp://127.0.0.1:0";
        o.gateway_endpoint = "tcp://127.0.0.1:0";
        o.peers = {kSmartNic};
        sim = std::make_unique<zem::hostsim::snproxy::SnProxySim>(o);
        if (!sim->Start() || !sim->WaitPeersConnected(10s))
            return Fail("the SmartNIC proxy simulator did not start");
        zem::SNProxyClientCommon::Options p;
        p.clientId = "korvel-bench";
        p.endPoint = sim->info_endpoint().text();
        p.stubsEndPoint = sim->gateway_endpoint().text();
        proxy_ = boost::make_shared<zem::SNProxyClientCommon>(p);
        relay = boost::make_shared<Relay>(
            proxy_->getForwardingProvider(), proxy_, [](pmqClientMessage*) {}, "SwitchingVertical",
            "korvel-bench", 0, 0);
        relay->RegisterWithSNProxyClient();
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaHostWithSmartNICs);
        feature = boost::make_shared<HcRelay>(
            proxy_->getForwardingProvider(), proxy_,
            [this](pmqClientMessage* m) {
                if (m->messageType != PMQ_CLIENT_REGISTRATION_ACK) answers.Add();
            },
            "HealthCheck", "HealthCheck", 1, 9002);
        {
            boost::unique_lock<boost::shared_mutex> lock(zem::VekClientRegistryLock);
            zem::SNHostVekClientRegistry["HealthCheck"] = feature;
        }
        feature->CreateSNHostAppSpecificInstance(feature);
        feature->RegisterWithSNProxyClient();
        tarvex::zem::healthcheck::HealthCheckMpUnifiedMsg report;
        report.mutable_health_check_report_msg();
        report.set_type_name("com.tarvex.zem.healthcheck.HealthCheckReportMsg");
        sim->Peer(kSmartNic)->SetReply("", report.SerializeAsString());
        proxy_->Start();
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (relay->GetConnectionState() != 2 || feature->GetConnectionState() != 2) {
            if (std::chrono::steady_clock::now() > end) return Fail("the relay client did not connect");
            std::this_thread::sleep_for(2ms);
        }
        driver_ = std::make_unique<GatewayPeer>(sim->gateway_endpoint().text(), kDriverId);
        if (!driver_->ok) return Fail("the driver peer did not come up");
        auto channel = driver_->Open(kSmartNic, L2HostService::service_full_name());
        if (!channel) return Fail("no channel to the SmartNIC");
        floor_stub = std::make_unique<L2HostService::Stub>(kDriverId, std::string("zem://") + kSmartNic,
                                                           zem::rpc::ClientContext(), channel);
        return true;
    }
    static bool Fail(const char* why) { return zem::bench_support::BenchPlane::Fail(why); }

    boost::shared_ptr<zem::SNProxyClientCommon> proxy_;
    std::unique_ptr<GatewayPeer> driver_;
};

Rig* g_rig = nullptr;

// Runs `call` (which starts one round trip answered to the waiter) once per iteration.
template <class Call>
void RoundTrips(benchmark::State& state, Call call) {
    const GenericUnifiedMsg envelope = Envelope(static_cast<size_t>(state.range(0)));
    CallWaiter waiter;
    int64_t n = 0;
    for (auto _ : state) {
        if (++n % kClearEvery == 0) {
            state.PauseTiming();
            g_rig->sim->Peer(kSmartNic)->ClearReceived();
            state.ResumeTiming();
        }
        if (!call(envelope, &waiter) || waiter.Wait() != 0) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(envelope.ByteSizeLong()));
}

void SNRelayRequest(benchmark::State& state) {
    RoundTrips(state, [](const GenericUnifiedMsg& envelope, CallWaiter* waiter) {
        std::string peer = kSmartNic;
        return g_rig->relay->RpcMsgHandler(envelope, peer, waiter, 0) == 0;
    });
}

void SNRelayRequest_Floor(benchmark::State& state) {
    RoundTrips(state, [](const GenericUnifiedMsg& envelope, CallWaiter* waiter) {
        zem::rpc::ClientContext context;
        context.set_name(kDriverId);
        g_rig->floor_stub->RpcMsgHandler(context, envelope, waiter);
        return true;
    });
}

// The feature's record: an empty health-check request (its envelope is under 100 bytes).
void SNSendMsgToSN(benchmark::State& state) {
    int64_t n = 0;
    int64_t want = 0;
    {
        std::lock_guard<std::mutex> lock(g_rig->answers.mu);
        want = g_rig->answers.n;
    }
    for (auto _ : state) {
        if (++n % kClearEvery == 0) {
            state.PauseTiming();
            g_rig->sim->Peer(kSmartNic)->ClearReceived();
            state.ResumeTiming();
        }
        zem::test_support::Outgoing out(8, "tarvex.zem.healthcheck.HealthCheckRequestMsg", std::string(),
                                        "bench-hc");
        if (g_rig->feature->SendMsgToSN(out.get(), kSmartNic) != 0 || !g_rig->answers.WaitFor(++want)) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void SNSendMsgToSN_Floor(benchmark::State& state) {
    SNRelayRequest_Floor(state);
}

BENCHMARK(SNSendMsgToSN)->Arg(100)->UseRealTime();  // the argument only pairs it with its floor
BENCHMARK(SNSendMsgToSN_Floor)->Arg(100)->UseRealTime();
BENCHMARK(SNRelayRequest)->Arg(100)->Arg(10 * 1024)->UseRealTime();
BENCHMARK(SNRelayRequest_Floor)->Arg(100)->Arg(10 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return zem::bench_support::RunWithRig(argc, argv, &g_rig);
}
