// Observations per second from the data path to the management plane: the simulated data path
// sends packet-in frames over the real data-path link (LcpAdapter), packet-path tracing's
// DpPacketHandler stamps each with this node's id and a fresh metadata UUID and publishes it to
// both ziras (SendMsgWithNewCorrelationId per hub). Beside it (VelquistObservations_Floor), the
// same client publishes the same message, serialised once beforehand, to both ziras with no
// data path and no app in between. Each iteration is a batch of kBatch observations; the ratio
// is VelquistObservations over VelquistObservations_Floor (items_per_second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "app/velquist/velquist_app.h"
#include "bench/bench_gateway.h"
#include "framework/lcp/lcp_adapter.h"
#include "framework/logger.h"
#include "framework/workgroup/work_group.h"
#include "hostsim/dp/dp_sim.h"
#include "platform/metrics/metric_registry.h"
#include "platform/snutil/sn_util.h"
#include "proto/lcp.pb.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/message/outbound_header.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace {

using namespace std::chrono_literals;
namespace vq = tarvex::zem::velquist;
using Client = zem::VekClientPrivate<vq::VelquistMpService::Stub>;

constexpr const char kMaster[] = "a1000000-0000-4000-8000-000000000001";
constexpr const char kOther[] = "b2000000-0000-4000-8000-000000000002";
constexpr int kBatch = 50;
constexpr auto kWait = 10s;

std::string SocketPath() {
    return "/tmp/zem-velquist-bench-" + std::to_string(::getpid()) + ".sock";
}

class Rig {
  public:
    Rig() { ok = Start(); }

    bool Start() {
        zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        zem::RegisterFeatureVerticals();
        if (!plane_.Start("5d0c7a31-2b4e-4f60-9a81-c2d3e4f5a6b8", kMaster, "korvel-velquist-bench", kOther))
            return false;
        zem::hostsim::dp::DpSimOptions o;
        o.socket_path = SocketPath();
        o.script.mode = zem::hostsim::dp::StatusMode::kNever;
        o.script.observations = 0;
        dp = std::make_unique<zem::hostsim::dp::DpSim>(o);
        if (!dp->Start()) return Fail("the data path did not start");
        group_ = new zem::WorkGroup("korvel", registry_, -1);
        group_->Start(4);
        adapter_ = new zem::Korvel::LcpAdapter(group_, o.socket_path);
        if (!adapter_->Start(link_provider_) || !dp->WaitConnected(kWait)) return Fail("no data-path link");
        boost::property_tree::ptree manual;
        manual.put("provider.manual_clock", true);
        app_provider_ = std::make_unique<zem::AsioZemProvider>(manual, "velquist");
        app = std::make_unique<zem::Korvel::VelquistApp>(app_provider_.get(), adapter_, nullptr);
        app->Start();
        client = boost::dynamic_pointer_cast<Client>(zem::GetVekClient("Velquist"));
        if (!client) return Fail("no packet-path tracing client");
        if (!plane_.StartProxyUntil([this] {
                std::vector<std::string> hubs;
                return client->StubCount() == 2 && app->HubIds(&hubs) && hubs.size() == 2;
            }))
            return Fail("no stubs or hub map for both ziras");
        return true;
    }

    ~Rig() {
        if (app) app->Stop();
        app.reset();
        client.reset();
        if (adapter_) adapter_->Stop();
        if (group_) group_->Stop();
        dp.reset();
        zem::ClearVekPrivateMakers("Velquist");
        plane_.Stop();
    }

    // Waits until both ziras hold `n` messages.
    bool WaitBoth(size_t n) {
        return plane_.zira->WaitForReceived(n, kWait) && plane_.second->WaitForReceived(n, kWait);
    }
    void Clear() {
        plane_.zira->ClearReceived();
        plane_.second->ClearReceived();
    }

    bool ok = false;
    std::unique_ptr<zem::hostsim::dp::DpSim> dp;
    std::unique_ptr<zem::Korvel::VelquistApp> app;
    boost::shared_ptr<Client> client;

  private:
    static bool Fail(const char* why) { return zem::bench_support::BenchPlane::Fail(why); }

    zem::bench_support::BenchPlane plane_;
    zem::metrics::MetricRegistry registry_;
    zem::AsioZemProvider link_provider_{boost::property_tree::ptree(), "link"};
    std::unique_ptr<zem::AsioZemProvider> app_provider_;
    boost::intrusive_ptr<zem::WorkGroup> group_;
    boost::intrusive_ptr<zem::Korvel::LcpAdapter> adapter_;
};

Rig* g_rig = nullptr;

vq::VelquistPacketInRequestMsg Observation() {
    vq::VelquistPacketInRequestMsg in;
    in.mutable_observation()->set_component_name("uplink-1");
    in.mutable_observation()->set_timestamp_ns(123456789);
    in.mutable_round_id()->set_left(7);
    in.mutable_round_id()->set_right(8);
    return in;
}

void VelquistObservations(benchmark::State& state) {
    tarvex::zem::lcp::LcpDpMsg frame;
    frame.set_valid(true);
    *frame.mutable_velquist_msg()->mutable_packet_in_request() = Observation();
    g_rig->Clear();
    size_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (!g_rig->dp->Send(frame)) {
                state.SkipWithError("the data path could not send");
                return;
            }
        }
        expected += kBatch;
        if (!g_rig->WaitBoth(expected)) {
            state.SkipWithError("observations did not reach both ziras");
            return;
        }
        if (expected >= 2000) {
            state.PauseTiming();
            g_rig->Clear();
            expected = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void VelquistObservations_Floor(benchmark::State& state) {
    // The publish as the app prepares it, with the message serialised once.
    vq::VelquistPacketInRequestMsg in = Observation();
    g_rig->app->SetNewMetadataUuid(&in);
    const std::string payload = in.SerializeAsString();
    pmqClientMessage msg{};
    msg.messageType = PMQ_CLIENT_PUBLISH;
    msg.appType = zem::Korvel::VelquistApp::kAppType;
    msg.appId = zem::kPmqSkeletonAppId;
    msg.cookieId = g_rig->client->GetCookie();
    msg.amqpRoutingKey = zem::Korvel::VelquistApp::kPublishRoutingKey;
    msg.amqpContentType = "application/protobuf";
    msg.amqpHeader =
        zem::NewOutboundHeader({{zem::kPmqHeaderTypeId, zem::Korvel::VelquistApp::kPacketInTypeId}});
    msg.amqpPayload = const_cast<char*>(payload.data());
    msg.amqpPayloadLen = payload.size();
    const std::vector<std::string> hubs = {kMaster, kOther};
    g_rig->Clear();
    size_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            for (const std::string& hub : hubs) {
                if (g_rig->client->SendMsgWithNewCorrelationId(&msg, hub) != 0) {
                    state.SkipWithError("a publish was refused");
                    zem::FreeOutboundHeader(msg.amqpHeader);
                    return;
                }
            }
        }
        expected += kBatch;
        if (!g_rig->WaitBoth(expected)) {
            state.SkipWithError("publishes did not reach both ziras");
            break;
        }
        if (expected >= 2000) {
            state.PauseTiming();
            g_rig->Clear();
            expected = 0;
            state.ResumeTiming();
        }
    }
    zem::FreeOutboundHeader(msg.amqpHeader);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(VelquistObservations)->UseRealTime();
BENCHMARK(VelquistObservations_Floor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return zem::bench_support::RunWithRig(argc, argv, &g_rig);
}
