// Sends per second of a 1 KiB IDS event message (app "1801", a one-way publish) from the
// context channel to the simulated management plane: CtxtChannelSendMsg goes through
// `Ctxt::CtxtChannel::SendMsg`, which checks the node and the registration, serialises the
// payload, builds the header with a fresh correlation id and hands it to the app type's
// messaging client; beside it (CtxtChannelSendMsg_Floor) the same messaging client's
// `VekClient::SendMsg` of one pre-built message of the same bytes. Both wait every 1000 sends
// until the zira has received them, so neither outruns the transport. The ratio is
// CtxtChannelSendMsg over CtxtChannelSendMsg_Floor (items_per_second).
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "app/ctxteng/ctxt_channel.h"
#include "bench/bench_gateway.h"
#include "framework/logger.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/context_ids.pb.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"

namespace {

using namespace std::chrono_literals;

// The channel registers this id together with the type below; the messaging client is looked up by
// the type alone.
constexpr const char kAppId[] = "1801";
constexpr const char kAppType[] = "ZEM-IntrusionServices";
constexpr const char kMaster[] = "a1000000-0000-4000-8000-000000000001";
// Sends between two waits on the zira; both benchmarks use the same window, so each pays for the
// same number of waits.
constexpr int64_t kWindow = 1000;

// A 1 KiB event message: one event (field 1) whose signature fills it.
std::shared_ptr<tarvex::zem::context::ids::EventInfoMsg> Event() {
    tarvex::zem::context::ids::EventInfo e;
    e.set_signature_id(2013028);
    e.set_signature(std::string(1000, 's'));
    const std::string inner = e.SerializeAsString();
    // The outer message is framed by hand: 0x0a is field 1 with wire type 2 (length-delimited),
    // then come the length and the inner bytes.
    std::string wire(1, '\x0a');
    // Writes the length as a varint, seven bits a byte with the lowest first and the top bit set
    // while more follow: 1000 becomes e8 07.
    for (size_t n = inner.size();; n >>= 7) {
        if (n < 0x80) {
            wire.push_back(static_cast<char>(n));
            break;
        }
        wire.push_back(static_cast<char>((n & 0x7f) | 0x80));
    }
    wire += inner;
    auto m = std::make_shared<tarvex::zem::context::ids::EventInfoMsg>();
    m->ParseFromString(wire);
    return m;
}

// Owns the plane, the provider and the client that both benchmarks share; `ok` tells RunWithRig
// whether they may run.
class Rig {
  public:
    Rig() { ok = Start(); }
    ~Rig() {
        // The channel was given a bare pointer to `provider_`, so it is shut down here, before the
        // members are destroyed.
        Ctxt::CtxtChannel::GetInstance().Shutdown();
        plane_.Stop();
    }

    bool Start() {
        zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        zem::RegisterFeatureVerticals();
        if (!plane_.Start("5d0c7a31-2b4e-4f60-9a81-c2d3e4f5a6b8", kMaster, "korvel-ctxteng-bench"))
            return false;
        boost::property_tree::ptree c;
        // Nothing here advances this provider's clock; only the proxy client's own clock is
        // stepped, in StartProxyUntil.
        c.put("provider.manual_clock", true);
        provider_ = std::make_unique<zem::AsioZemProvider>(c, "ctxteng");
        Ctxt::CtxtChannel::GetInstance().Initialize(provider_.get());
        // The benchmark only sends, so the callback for incoming messages does nothing.
        Ctxt::CtxtChannel::GetInstance().RegisterClient(kAppId, kAppType,
                                                        [](std::shared_ptr<Ctxt::CtxtMsg>) {});
        // Fetched only after the plane has started, because that start installs the proxy source
        // from which the factory equips new clients.
        client = zem::GetVekClient(kAppType);
        if (!client) return zem::bench_support::BenchPlane::Fail("no IDS messaging client");
        // Steps the proxy's manual clock until the client's stub exists, so that no benchmark
        // starts sending while its creation is pending.
        if (!plane_.StartProxyUntil([this] { return !client->IsStubCreationPending(); }))
            return zem::bench_support::BenchPlane::Fail("the Master stub did not come");
        return true;
    }

    // Waits until the zira has everything sent so far, then forgets it.
    bool Drain(size_t sent) {
        // `sent` counts from the previous drain, not from the start, because each drain clears the
        // received list, even after a timeout.
        const bool got = plane_.zira->WaitForReceived(sent, 10s);
        plane_.zira->ClearReceived();
        return got;
    }

    bool ok = false;
    boost::shared_ptr<zem::VekClient> client;

  private:
    zem::bench_support::BenchPlane plane_;
    std::unique_ptr<zem::AsioZemProvider> provider_;
};

// Set by RunWithRig only while the benchmarks run, and null otherwise.
Rig* g_rig = nullptr;

void CtxtChannelSendMsg(benchmark::State& state) {
    auto payload = Event();
    // One message object serves every send, so building the payload stays outside the timed loop.
    auto msg =
        std::make_shared<Ctxt::CtxtMsg>(Ctxt::kCtxtMsgFamily, kAppId, kAppType, Ctxt::kIdsEventInfoMsgType,
                                        payload, payload->ByteSizeLong(), "", "");
    // Waits for nothing and just clears what an earlier run left, so that the first window counts
    // from zero.
    g_rig->Drain(0);
    int64_t window = 0;
    for (auto _ : state) {
        if (Ctxt::CtxtChannel::GetInstance().SendMsg(msg, true) != 0) {
            state.SkipWithError("a send failed");
            break;
        }
        // These waits are part of the measured time. With 2500 iterations, the loop drains at 1000
        // and 2000 and leaves 500 for the drain after it.
        if (++window == kWindow) {
            if (!g_rig->Drain(static_cast<size_t>(window))) {
                state.SkipWithError("the zira did not receive every message");
                break;
            }
            window = 0;
        }
    }
    // Collects the incomplete last window outside the timing; a failed send was never counted in
    // it.
    g_rig->Drain(static_cast<size_t>(window));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload->ByteSizeLong()));
}

void CtxtChannelSendMsg_Floor(benchmark::State& state) {
    auto payload = Event();
    const std::string bytes = payload->SerializeAsString();
    // The header is built once with a fixed correlation id, so the loop measures the client's send
    // without serialising or header building.
    zem::bsonlegacy::bson header{};
    zem::bsonlegacy::bson_init(&header);
    const std::string corr = "5e3c1a2b-0000-4000-8000-000000000001";
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderCorrelationId, corr.c_str());
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderTypeId, Ctxt::kIdsEventInfoMsgType);
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderMsgType, Ctxt::kCtxtMsgFamily);
    zem::bsonlegacy::bson_finish(&header);
    // `out` only points at `header` and `bytes`, so both must stay alive and unchanged until the
    // last send is done.
    pmqClientMessage out{};
    out.messageType = PMQ_CLIENT_PUBLISH;
    out.appType = kAppType;
    out.cookieId = g_rig->client->GetCookie();
    out.amqpHeader = &header;
    out.amqpContentType = "application/protobuf";
    out.amqpPayload = const_cast<char*>(bytes.data());
    out.amqpPayloadLen = bytes.size();
    g_rig->Drain(0);
    int64_t window = 0;
    for (auto _ : state) {
        if (g_rig->client->SendMsg(&out, corr) != 0) {
            state.SkipWithError("a send failed");
            break;
        }
        if (++window == kWindow) {
            if (!g_rig->Drain(static_cast<size_t>(window))) {
                state.SkipWithError("the zira did not receive every message");
                break;
            }
            window = 0;
        }
    }
    g_rig->Drain(static_cast<size_t>(window));
    // Released only after the final drain, when no further send uses the header.
    zem::bsonlegacy::bson_destroy(&header);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// Rates use wall time, since the waits for the zira would hardly show in this thread's CPU time.
BENCHMARK(CtxtChannelSendMsg)->UseRealTime();
BENCHMARK(CtxtChannelSendMsg_Floor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Builds the rig after the flags are parsed and destroys it before returning; the exit code is
    // 1 if it did not come up.
    return zem::bench_support::RunWithRig(argc, argv, &g_rig);
}
