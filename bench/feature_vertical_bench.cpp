// Requests per second from a feature through its feature client to the management plane and
// back: the health check registered as "HealthCheck" sends a report as a request (type 10); its
// per-service client hands it to the health-check feature client, which wraps it in the
// HealthCheckMpUnifiedMsg inside the envelope and sends it through the Master zira's stub over
// the transport-node proxy's gateway; the simulated zira echoes it, and the answer reaches the
// feature's callback as the delivered message (type 9). Beside it (HealthCheckRequest_Floor),
// the RPC layer's bare round trip of the same envelope bytes to the same zira through the same
// gateway, from a peer of its own. The ratio is HealthCheckRequest over HealthCheckRequest_Floor
// (items_per_second of each pair of the same size).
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
#include "framework/logger.h"
#include "hostsim/mp/host_request.h"
#include "hostsim/mp/mp_sim.h"
#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "proto/healthcheck.zem.pb.h"
#include "rpc/client_context.h"
#include "vekclient/core/vek_client_factory.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/private/vek_client_private.h"

namespace {

using namespace std::chrono_literals;
using tarvex::zem::healthcheck::HealthCheckMpService;
using tarvex::zem::messaging::GenericUnifiedMsg;
using zem::bench_support::CallWaiter;
using zem::bench_support::GatewayPeer;
using Client = zem::VekClientPrivate<HealthCheckMpService::Stub>;

constexpr const char kApp[] = "HealthCheck";
constexpr const char kReport[] = "com.tarvex.zem.healthcheck.HealthCheckReportMsg";
constexpr const char kMaster[] = "a1000000-0000-4000-8000-000000000001";
constexpr const char kDriverId[] = "c3000000-0000-4000-8000-000000000004";
constexpr auto kWait = 10s;
// The zira keeps a record of every message; it is emptied this often, outside the timing.
constexpr int64_t kClearEvery = 2000;

// The feature's callback: counts the answers it receives.
class Answers {
  public:
    void OnMessage(pmqClientMessage* msg) {
        if (msg->messageType != PMQ_MP_RPC_RESPONSE) return;
        std::lock_guard<std::mutex> lock(mu_);
        ++count_;
        cv_.notify_all();
    }
    // Waits until `n` answers have arrived; false after the wait limit.
    bool WaitFor(uint64_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kWait, [&] { return count_ >= n; });
    }
    uint64_t count() {
        std::lock_guard<std::mutex> lock(mu_);
        return count_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t count_ = 0;
};

// A health-check report of about `size` bytes (one uplink's entry with a name that long), as the
// feature client parses it by its type name before wrapping it.
std::string ReportBytes(size_t size) {
    tarvex::zem::healthcheck::HealthCheckReportMsg report;
    report.mutable_request_status()->set_status(1);
    report.mutable_vlan_mtu_check_report()->add_entries()->set_uplink_name(std::string(size, 'r'));
    return report.SerializeAsString();
}

// The feature's outgoing request: a report of `size` bytes under one correlation id.
class ReportRequest {
  public:
    explicit ReportRequest(size_t size)
        : corr_(zem::hostsim::mp::NewCorrelationId()), payload_(ReportBytes(size)) {
        zem::bsonlegacy::bson_init(&header_);
        zem::bsonlegacy::bson_append_string(&header_, zem::kPmqHeaderTypeId, kReport);
        zem::bsonlegacy::bson_append_string(&header_, zem::kPmqHeaderCorrelationId, corr_.c_str());
        zem::bsonlegacy::bson_finish(&header_);
        msg_.messageType = PMQ_CLIENT_RPC_REQUEST;
        msg_.cookieId = -1;
        msg_.amqpHeader = &header_;
        msg_.amqpPayload = payload_.data();
        msg_.amqpPayloadLen = payload_.size();
    }
    ~ReportRequest() { zem::bsonlegacy::bson_destroy(&header_); }
    int Send(zem::VekClient& client) { return client.SendMsg(&msg_, corr_); }

  private:
    std::string corr_;
    std::string payload_;
    zem::bsonlegacy::bson header_{};
    pmqClientMessage msg_{};
};

// Proxy, management plane with one echoing zira, the registered feature with its stub made and
// its AppInit done, and the driver peer of the floor.
class Rig {
  public:
    Rig() { ok = Start(); }

    bool Start() {
        zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        zem::RegisterFeatureVerticals();

        if (!plane_.Start("5d0c7a31-2b4e-4f60-9a81-c2d3e4f5a6b8", kMaster, "korvel-feature-bench"))
            return false;

        boost::property_tree::ptree fc;
        fc.put("provider.manual_clock", true);
        feature_provider_ = std::make_unique<zem::AsioZemProvider>(fc, "feature");
        if (!zem::RegisterVekClient(
                *feature_provider_, [this](pmqClientMessage* m) { answers.OnMessage(m); }, kApp, "unused", 1,
                zem::kVekRpcAgentPort, 30000000, 5000000, nullptr))
            return Fail("registration failed");
        registered_ = true;
        client = boost::dynamic_pointer_cast<Client>(zem::GetVekClient(kApp));
        if (!client) return Fail("no health-check per-service client");
        client->Open(nullptr);
        if (!plane_.StartProxyUntil([this] {
                return !client->IsStubCreationPending() &&
                       client->GetConnectionState() == zem::kVekStateConnected;
            }))
            return Fail("the Master stub or the AppInit did not come");

        driver_ = std::make_unique<GatewayPeer>(plane_.gateway, kDriverId);
        if (!driver_->ok) return Fail("the driver peer did not come up");
        auto channel = driver_->Open(kMaster, HealthCheckMpService::service_full_name());
        if (!channel) return Fail("no channel to the zira");
        floor_stub = std::make_unique<HealthCheckMpService::Stub>(kDriverId, std::string("zem://") + kMaster,
                                                                  zem::rpc::ClientContext(), channel);
        return true;
    }

    ~Rig() {
        floor_stub.reset();
        driver_.reset();
        client.reset();
        if (registered_) zem::UnRegisterVekClient(kApp);
        plane_.Stop();
    }

    // The envelope the feature client sent for `request` (the zira's record of it).
    bool CaptureEnvelope(ReportRequest& request, GenericUnifiedMsg* out) {
        plane_.zira->ClearReceived();
        const uint64_t before = answers.count();
        if (request.Send(*client) != 0 || !answers.WaitFor(before + 1)) return false;
        auto got = plane_.zira->Received();
        if (got.empty()) return false;
        *out = got.back().envelope;
        return true;
    }
    void ClearRecords() { plane_.zira->ClearReceived(); }

    bool ok = false;
    Answers answers;
    boost::shared_ptr<Client> client;
    std::unique_ptr<HealthCheckMpService::Stub> floor_stub;

  private:
    static bool Fail(const char* why) { return zem::bench_support::BenchPlane::Fail(why); }

    zem::bench_support::BenchPlane plane_;
    std::unique_ptr<zem::AsioZemProvider> feature_provider_;
    bool registered_ = false;
    std::unique_ptr<GatewayPeer> driver_;
};

Rig* g_rig = nullptr;

void HealthCheckRequest(benchmark::State& state) {
    ReportRequest request(static_cast<size_t>(state.range(0)));
    GenericUnifiedMsg envelope;
    if (!g_rig->CaptureEnvelope(request, &envelope)) {
        state.SkipWithError("the warm-up request was not answered");
        return;
    }
    uint64_t expected = g_rig->answers.count();
    int64_t n = 0;
    for (auto _ : state) {
        if (++n % kClearEvery == 0) {
            state.PauseTiming();
            g_rig->ClearRecords();
            state.ResumeTiming();
        }
        if (request.Send(*g_rig->client) != 0 || !g_rig->answers.WaitFor(++expected)) {
            state.SkipWithError("a request was not answered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(envelope.ByteSizeLong()));
}

void HealthCheckRequest_Floor(benchmark::State& state) {
    ReportRequest request(static_cast<size_t>(state.range(0)));
    GenericUnifiedMsg envelope;
    if (!g_rig->CaptureEnvelope(request, &envelope)) {
        state.SkipWithError("the warm-up request was not answered");
        return;
    }
    CallWaiter waiter;
    int64_t n = 0;
    for (auto _ : state) {
        if (++n % kClearEvery == 0) {
            state.PauseTiming();
            g_rig->ClearRecords();
            state.ResumeTiming();
        }
        zem::rpc::ClientContext context;
        context.set_name(kDriverId);
        g_rig->floor_stub->RpcMsgHandler(context, envelope, &waiter);
        if (waiter.Wait() != 0) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(envelope.ByteSizeLong()));
}

BENCHMARK(HealthCheckRequest)->Arg(100)->Arg(10 * 1024)->UseRealTime();
BENCHMARK(HealthCheckRequest_Floor)->Arg(100)->Arg(10 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return zem::bench_support::RunWithRig(argc, argv, &g_rig);
}
