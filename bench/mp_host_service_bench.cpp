// Requests per second from the management plane to a feature's host service and back, over the
// transport-node proxy's gateway on loopback: a peer standing for a zira calls RpcMsgHandler of
// the switching host service ("zem://SwitchingVertical"); the host-service base turns the
// envelope into the feature's record, keeps the open call and delivers it to the feature's
// callback, which answers with SendMsg type 11 under the same correlation id. Beside it, its
// floor HostServiceRoundTrip_Floor: the RPC layer's bare round trip of the same request bytes
// through the same gateway to a plain echo service (scripts/bench prints the ratio of the two
// times per item of each size).
//
// ZemaHostConfig: the same host configuration answered by the host-switch agent: its receive
// callback dispatches it by type name, the I/O thread sends the acknowledgement to the zira, a
// task on "hostSyncTaskThread" sends the reply through the agent's send path (connection check,
// type table, zira hand-over). Its floor ZemaHostConfig_Floor is the plain feature callback of
// HostServiceRoundTrip on the same rig.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "bench/bench_gateway.h"
#include "framework/logger.h"
#include "hostsim/mp/host_request.h"
#include "hostsim/mp/mp_sim.h"
#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/rpc/channel_factory.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/rpc/server_builder.h"
#include "platform/rpc/transport.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/switching_unified.pb.h"
#include "rpc/client_context.h"
#include "vekclient/core/vek_client_factory.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/private/vek_client_private.h"

namespace {

using namespace std::chrono_literals;
using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::L2HostService;
using zem::bench_support::CallWaiter;
using zem::bench_support::GatewayPeer;

constexpr const char kSwitching[] = "SwitchingVertical";
constexpr const char kL2Host[] = "tarvex.zem.messaging.L2HostService";
constexpr const char kHostConfig[] = "com.tarvex.zem.switching.HostConfigMsg";
constexpr const char kHostConfigAck[] = "com.tarvex.zem.switching.HostConfigAckMsg";
constexpr const char kMaster[] = "a1000000-0000-4000-8000-000000000001";
constexpr const char kDriverId[] = "c3000000-0000-4000-8000-000000000003";
constexpr const char kEchoId[] = "bench-echo";
constexpr auto kWait = 10s;

std::string SwitchingBody(size_t size) {
    tarvex::zem::switching::HostConfigMsg m;
    m.set_body(std::string(size, 'c'));
    m.set_generation(1);
    return m.SerializeAsString();
}

// The bare peer: answers every request with the request itself.
class EchoService : public L2HostService::Service {
  public:
    void RpcMsgHandler(const zem::rpc::ServerContext&, const GenericUnifiedMsg& request,
                       zem::rpc::ServerCallHandle<GenericUnifiedMsg> handle) override {
        handle.writer()->Last(request);
    }
};

// The switching feature: answers every request of the management plane at once, from its
// callback, with a HostConfigAckMsg under the request's correlation id.
class AnsweringFeature {
  public:
    void SetClient(const boost::shared_ptr<zem::VekClient>& client) { client_ = client; }
    void SetAnswerSize(size_t size) { answer_ = SwitchingBody(size); }

    void OnMessage(pmqClientMessage* msg) {
        if (msg->messageType != PMQ_MP_RPC_REQUEST || msg->amqpHeader == nullptr) return;
        std::string corr;
        zem::bsonlegacy::bson_iterator it;
        zem::bsonlegacy::bson_iterator_from_buffer(&it, static_cast<const char*>(msg->amqpHeader));
        while (zem::bsonlegacy::bson_iterator_next(&it) != zem::bsonlegacy::BSON_EOO) {
            if (std::string(zem::bsonlegacy::bson_iterator_key(&it)) == zem::kPmqHeaderCorrelationId)
                corr = zem::bsonlegacy::bson_iterator_string(&it);
        }
        zem::bsonlegacy::bson header{};
        zem::bsonlegacy::bson_init(&header);
        zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderTypeId, kHostConfigAck);
        zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderCorrelationId, corr.c_str());
        zem::bsonlegacy::bson_finish(&header);
        pmqClientMessage answer{};
        answer.messageType = PMQ_CLIENT_RPC_RESPONSE;
        answer.cookieId = -1;
        answer.amqpHeader = &header;
        answer.amqpPayload = answer_.data();
        answer.amqpPayloadLen = answer_.size();
        if (auto client = client_.lock()) {
            if (client->SendMsg(&answer, corr) != 0) ++failures;
        }
        zem::bsonlegacy::bson_destroy(&header);
    }

    std::atomic<int> failures{0};

  private:
    boost::weak_ptr<zem::VekClient> client_;
    std::string answer_;
};

// The host-switch agent's host-configuration task: it replies at once.
class ReplyingTask : public zem::zema::Runnable {
  public:
    ReplyingTask(zem::Korvel::ZemaApp& app, std::string corr, std::string replyTo,
                 tarvex::zem::switching::HostConfigMsg msg)
        : app_(app), corr_(std::move(corr)), replyTo_(std::move(replyTo)), msg_(std::move(msg)) {}
    void Run() override { app_.HostConfigReply(corr_, replyTo_, msg_); }

  private:
    zem::Korvel::ZemaApp& app_;
    std::string corr_;
    std::string replyTo_;
    tarvex::zem::switching::HostConfigMsg msg_;
};

// The whole rig, built once for every benchmark: proxy, management plane, the registered
// feature with its stubs made, the driver peer and the echo peer.
class Rig {
  public:
    Rig() {
        zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        zem::RegisterSwitchingFeatures();

        if (!plane_.Start("5d0c7a31-2b4e-4f60-9a81-c2d3e4f5a6b7", kMaster, "korvel-bench")) return;
        const std::string gateway = plane_.gateway;
        // The zira takes the agent's acknowledgements without an answer to deliver.
        plane_.zira->SetReply(kHostConfigAck, std::string());

        boost::property_tree::ptree fc;
        fc.put("provider.manual_clock", true);
        feature_provider_ = std::make_unique<zem::AsioZemProvider>(fc, "feature");
        if (!zem::RegisterVekClient(
                *feature_provider_,
                [this](pmqClientMessage* m) {
                    if (throughAgent.load()) {
                        app_->ZemaAppRxCallback(m);
                    } else {
                        feature_.OnMessage(m);
                    }
                },
                kSwitching, "unused", 1, zem::kVekRpcAgentPort, 30000000, 1000000, nullptr)) {
            Fail("registration failed");
            return;
        }
        registered_ = true;
        auto client =
            boost::dynamic_pointer_cast<zem::VekClientPrivate<tarvex::zem::messaging::L2MpService::Stub>>(
                zem::GetVekClient(kSwitching));
        if (!client) {
            Fail("no switching per-service client");
            return;
        }
        feature_.SetClient(client);
        // The host-switch agent on the same client, as its start leaves it on a plain host.
        app_ = zem::Korvel::ZemaApp::CreateInstance(feature_provider_.get(), nullptr);
        app_->vekClient = client;
        app_->persona = SNUtil::kPersonaRegularHost;
        zem::Korvel::AppSlots().makeHostConfigTask =
            [](zem::Korvel::ZemaApp& app, const std::string& corr, const std::string& replyTo,
               const tarvex::zem::switching::HostConfigMsg& msg,
               const pmqClientMessage*) { return new ReplyingTask(app, corr, replyTo, msg); };
        if (zem::zema::StartTaskThreads() != 0) {
            Fail("the agent's task threads did not start");
            return;
        }
        client->Open(nullptr);
        if (!plane_.StartProxyUntil([&] { return !client->IsStubCreationPending(); })) {
            Fail("the Master stub was not made");
            return;
        }

        driver_ = std::make_unique<GatewayPeer>(gateway, kDriverId);
        echo_ = std::make_unique<GatewayPeer>(gateway, kEchoId);
        if (!driver_->ok || !echo_->ok || !echo_->Serve(std::make_shared<EchoService>())) {
            Fail("the driver or echo peer did not come up");
            return;
        }
        auto host = driver_->Open(kSwitching, kL2Host);
        auto bare = driver_->Open(kEchoId, kL2Host);
        if (!host || !bare) {
            Fail("no channel to the host service or the echo peer");
            return;
        }
        host_stub_ = std::make_unique<L2HostService::Stub>(kDriverId, std::string("zem://") + kSwitching,
                                                           zem::rpc::ClientContext(), host);
        bare_stub_ = std::make_unique<L2HostService::Stub>(kDriverId, std::string("zem://") + kEchoId,
                                                           zem::rpc::ClientContext(), bare);
        ok = true;
    }

    ~Rig() {
        if (app_ != nullptr) {
            app_->Stop(0);
            zem::zema::DeleteTaskThreadObjects();
            zem::Korvel::ZemaApp::DestroyInstance();
        }
        host_stub_.reset();
        bare_stub_.reset();
        driver_.reset();
        echo_.reset();
        if (registered_) zem::UnRegisterVekClient(kSwitching);
        plane_.Stop();
        zem::ClearVekPrivateMakers(kSwitching);
        zem::ClearVekPrivateMakers("ControllerMgmtVertical");
    }

    // One round trip through `stub`; false when it did not end with OK.
    static bool Call(const L2HostService::Stub& stub, const GenericUnifiedMsg& request, CallWaiter& waiter) {
        zem::rpc::ClientContext context;
        context.set_name(kDriverId);
        stub.RpcMsgHandler(context, request, &waiter);
        return waiter.Wait() == 0;
    }

    bool ok = false;
    std::atomic<bool> throughAgent{false};
    zem::Korvel::ZemaApp* app_ = nullptr;
    AnsweringFeature feature_;
    std::unique_ptr<L2HostService::Stub> host_stub_;
    std::unique_ptr<L2HostService::Stub> bare_stub_;

  private:
    static void Fail(const char* why) { zem::bench_support::BenchPlane::Fail(why); }

    zem::bench_support::BenchPlane plane_;
    std::unique_ptr<zem::AsioZemProvider> feature_provider_;
    bool registered_ = false;
    std::unique_ptr<GatewayPeer> driver_;
    std::unique_ptr<GatewayPeer> echo_;
};

Rig* g_rig = nullptr;

void RoundTrips(benchmark::State& state, bool throughFeature, bool throughAgent = false) {
    const size_t size = static_cast<size_t>(state.range(0));
    g_rig->throughAgent = throughAgent;
    g_rig->feature_.SetAnswerSize(size);
    const GenericUnifiedMsg request = zem::hostsim::mp::MakeHostRequest(
        kL2Host, kHostConfig, SwitchingBody(size), zem::hostsim::mp::NewCorrelationId());
    const L2HostService::Stub& stub = throughFeature ? *g_rig->host_stub_ : *g_rig->bare_stub_;
    CallWaiter waiter;
    for (auto _ : state) {
        if (!Rig::Call(stub, request, waiter)) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.ByteSizeLong()));
    if (g_rig->feature_.failures.load() != 0) state.SkipWithError("the feature's answer was refused");
}

void HostServiceRoundTrip(benchmark::State& state) {
    RoundTrips(state, true);
}
void HostServiceRoundTrip_Floor(benchmark::State& state) {
    RoundTrips(state, false);
}

void ZemaHostConfig(benchmark::State& state) {
    RoundTrips(state, true, true);
}
void ZemaHostConfig_Floor(benchmark::State& state) {
    RoundTrips(state, true, false);
}

BENCHMARK(HostServiceRoundTrip)->Arg(100)->Arg(10 * 1024)->UseRealTime();
BENCHMARK(ZemaHostConfig)->Arg(100)->Arg(10 * 1024)->UseRealTime();
BENCHMARK(ZemaHostConfig_Floor)->Arg(100)->Arg(10 * 1024)->UseRealTime();
BENCHMARK(HostServiceRoundTrip_Floor)->Arg(100)->Arg(10 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return zem::bench_support::RunWithRig(argc, argv, &g_rig);
}
