// Packet-path tracing end to end on one host: the simulated management plane (two ziras behind
// the transport-node proxy) calls VelquistHostService, the request reaches the simulated data
// path over the agent's real data-path link, and the data path's status returns as the round's
// reply while its observations reach both ziras, stamped and each with a fresh metadata UUID.
// The sweep runs on the app's manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "app/velquist/velquist_app.h"
#include "framework/lcp/lcp_adapter.h"
#include "framework/logger.h"
#include "framework/uuid.h"
#include "hostsim/dp/dp_sim.h"
#include "hostsim/mp/host_request.h"
#include "hostsim/mp/mp_sim.h"
#include "hostsim/mp/unified_message.h"
#include "hostsim/snproxy/snproxy_sim.h"
#include "platform/metrics/metric_registry.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/smartnic_demux/sn_demux_util.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/velquist.zem.pb.h"
#include "tests/fixtures/data_path_link.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/sn_relay_world.h"
#include "tests/fixtures/sn_side_world.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/private/vek_private_app_parts.h"
#include "vekclient/snprivate/vek_client_sn_private.h"
#include "vekclient/snproxy/snproxy_client_common.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
namespace mp = hostsim::mp;
namespace vq = tarvex::zem::velquist;
using test_support::Eventually;
using test_support::FieldOf;

constexpr auto kWait = 10s;
const std::string kMaster = "c1000000-0000-4000-8000-000000000001";
const std::string kOther = "d2000000-0000-4000-8000-000000000002";
const char* const kRequestType = "com.tarvex.zem.velquist.VelquistPacketOutRequestMsg";

boost::property_tree::ptree Config(bool manual) {
    boost::property_tree::ptree c;
    c.put("provider.manual_clock", manual);
    return c;
}

std::string PacketOut(uint64_t round) {
    vq::VelquistPacketOutRequestMsg out;
    out.mutable_round_id()->set_left(round);
    out.mutable_round_id()->set_right(0x8000000000000000ULL | round);
    out.mutable_logical_switch_port_id()->set_left(42);
    return out.SerializeAsString();
}

class VelquistAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        RegisterFeatureVerticals();
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-velquist"));
        hostsim::dp::DpSimOptions o;
        o.socket_path = dir_.Path("zema_link");
        ASSERT_NO_FATAL_FAILURE(link_.Start(o, kWait));
    }

    void TearDown() override {
        if (app_) app_->Stop();
        app_.reset();
        link_.Stop();
        ClearVekPrivateMakers("Velquist");
        world_.Stop();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }

    // Starts the app and waits until its client has both ziras' stubs and is acknowledged.
    void BringUp() {
        app_ = std::make_unique<VelquistApp>(&app_provider_, link_.adapter, nullptr);
        app_->Start();
        world_.proxy->Start();
        ASSERT_TRUE(Eventually([&] {
            std::vector<std::string> hubs;
            auto* client =
                dynamic_cast<VekClientPrivate<vq::VelquistMpService::Stub>*>(GetVekClient("Velquist").get());
            if (client != nullptr && client->StubCount() == 2 && app_->HubIds(&hubs) && hubs.size() == 2 &&
                HasLog("Registeration done on SN"))
                return true;
            world_.forwardingClock().AdvanceToNext();
            return false;
        })) << "no stubs and hub map for both ziras, or no registration acknowledgement";
    }

    uint64_t Call(const std::string& body, const std::string& corr) {
        mp::HostCall call;
        call.target = "Velquist";
        call.service = vq::VelquistHostService::service_full_name();
        call.request = mp::MakeHostRequest(call.service, kRequestType, body, corr);
        return world_.master->CallHost(call);
    }

    bool HasLog(const std::string& text) {
        for (const std::string& line : log_.Messages())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    bool WaitLog(const std::string& text) {
        return Eventually([&] { return HasLog(text); });
    }

    // The status carried by a finished host call's reply.
    static std::optional<vq::VelquistPacketOutRequestStatusMsg> StatusOf(const mp::HostCallResult& result) {
        if (result.replies.size() != 1) return std::nullopt;
        const mp::UnifiedLayout layout =
            mp::UnifiedLayout::ForService(vq::VelquistMpService::service_full_name());
        vq::VelquistPacketOutRequestStatusMsg status;
        if (!status.ParseFromString(
                FieldOf(result.replies[0].payload(), layout.MpFieldFor(VelquistApp::kStatusTypeId))))
            return std::nullopt;
        return status;
    }

    // The observations a zira received so far.
    static std::vector<vq::VelquistPacketInRequestMsg> Observations(mp::Zira& zira) {
        const mp::UnifiedLayout layout =
            mp::UnifiedLayout::ForService(vq::VelquistMpService::service_full_name());
        std::vector<vq::VelquistPacketInRequestMsg> out;
        for (const auto& r : zira.Received()) {
            if (r.type_name != VelquistApp::kPacketInTypeId) continue;
            vq::VelquistPacketInRequestMsg m;
            if (m.ParseFromString(FieldOf(r.envelope.payload(), r.field))) out.push_back(m);
        }
        return out;
    }

    ManualTimerFactory& appClock() { return *app_provider_.manual_timers(); }

    test_support::SyslogCapture log_;
    test_support::TempDir dir_{"velquist"};
    AsioZemProvider app_provider_{Config(true), "velquist"};
    test_support::DataPathLink link_;
    test_support::SimulatedManagementPlane world_;
    std::unique_ptr<VelquistApp> app_;
};

TEST_F(VelquistAppTest, RoundGetsTheDataPathStatusAndObservationsReachBothZiras) {
    hostsim::dp::DpScript script;
    script.status = 3;
    script.observations = 2;
    link_.dp->SetScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());

    const std::string corr = mp::NewCorrelationId();
    const uint64_t id = Call(PacketOut(7), corr);
    ASSERT_NE(id, 0u);
    auto result = world_.master->WaitHostCall(id, kWait);
    ASSERT_TRUE(result) << "the round was not answered";
    EXPECT_EQ(result->code, 0) << result->message;
    auto status = StatusOf(*result);
    ASSERT_TRUE(status) << "the reply carries no status";
    EXPECT_EQ(status->status(), 3);
    EXPECT_EQ(status->round_id().left(), 7u);

    // What the data path got: the request as the management plane sent it.
    ASSERT_TRUE(link_.dp->WaitReceived(1, kWait));
    const auto sent = link_.dp->Received()[0];
    EXPECT_TRUE(sent.valid());
    EXPECT_EQ(sent.velquist_msg().packet_out_request().logical_switch_port_id().left(), 42u);

    UUID tn;
    ASSERT_TRUE(UUID::FromString(test_support::SimulatedManagementPlane::kTnUuid, &tn));
    std::set<std::pair<uint64_t, uint64_t>> metadata;
    for (mp::Zira* zira : {world_.master.get(), world_.other.get()}) {
        SCOPED_TRACE(zira == world_.master.get() ? "master" : "other");
        ASSERT_TRUE(Eventually([&] { return Observations(*zira).size() == 2; }));
        for (const auto& obs : Observations(*zira)) {
            EXPECT_EQ(obs.observation().transport_node_uuid().left(), tn.High());
            EXPECT_EQ(obs.observation().transport_node_uuid().right(), tn.Low());
            ASSERT_TRUE(obs.packet_metadata().has_uuid());
            const auto& u = obs.packet_metadata().uuid();
            EXPECT_EQ((u.left() >> 12) & 0xF, 4u) << "version 4";
            metadata.insert({u.left(), u.right()});
        }
    }
    // Each observation has a fresh metadata UUID (the data path sent none); its copies to the
    // two hubs carry the same one.
    EXPECT_EQ(metadata.size(), 2u);
    EXPECT_EQ(app_->PendingRounds(), 0u);
}

TEST_F(VelquistAppTest, SilentDataPathIsAnsweredWithStatus5AndALateStatusIsDropped) {
    hostsim::dp::DpScript script;
    script.mode = hostsim::dp::StatusMode::kNever;
    script.observations = 0;
    link_.dp->SetScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());

    const uint64_t id = Call(PacketOut(9), mp::NewCorrelationId());
    ASSERT_TRUE(Eventually([&] { return app_->PendingRounds() == 1; }));
    ASSERT_TRUE(link_.dp->WaitReceived(1, kWait));
    // The first sweep (2 s) sees an age of 2 s: status 5.
    appClock().Advance(std::chrono::seconds(2));
    auto result = world_.master->WaitHostCall(id, kWait);
    ASSERT_TRUE(result);
    auto status = StatusOf(*result);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status(), 5);
    EXPECT_EQ(app_->PendingRounds(), 0u);

    // The status arriving afterwards finds no round.
    tarvex::zem::lcp::LcpDpMsg late;
    late.set_valid(true);
    auto* s = late.mutable_velquist_msg()->mutable_packet_out_request_status();
    s->mutable_round_id()->set_left(9);
    s->mutable_round_id()->set_right(0x8000000000000009ULL);
    ASSERT_TRUE(link_.dp->Send(late));
    EXPECT_TRUE(WaitLog("is not found in response map"));
}

// A request as the messaging client delivers it: a raw header document (with a correlation id
// and, when `replyTo`, a reply-to) and the payload.
class DeliveredRequest {
  public:
    DeliveredRequest(const std::string& payload, bool header, bool replyTo) : payload_(payload) {
        bsonlegacy::bson_init(&header_);
        bsonlegacy::bson_append_string(&header_, kPmqHeaderCorrelationId, mp::NewCorrelationId().c_str());
        if (replyTo) bsonlegacy::bson_append_string(&header_, kPmqHeaderReplyTo, kMaster.c_str());
        bsonlegacy::bson_append_string(&header_, kPmqHeaderTypeId, kRequestType);
        bsonlegacy::bson_finish(&header_);
        msg_.messageType = PMQ_MP_RPC_REQUEST;
        msg_.amqpHeader = header ? const_cast<char*>(bsonlegacy::bson_data(&header_)) : nullptr;
        msg_.amqpPayload = payload_.data();
        msg_.amqpPayloadLen = payload_.size();
    }
    ~DeliveredRequest() { bsonlegacy::bson_destroy(&header_); }
    pmqClientMessage* get() { return &msg_; }

  private:
    std::string payload_;
    bsonlegacy::bson header_{};
    pmqClientMessage msg_{};
};

TEST_F(VelquistAppTest, PendingRoundsAreBoundedAndEachRoundIsKeptOnce) {
    hostsim::dp::DpScript script;
    script.mode = hostsim::dp::StatusMode::kNever;
    script.observations = 0;
    link_.dp->SetScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());

    for (uint64_t round = 1; round <= VelquistApp::kMaxPendingRounds; ++round) {
        DeliveredRequest r(PacketOut(round), true, round % 2 == 0);  // half without a reply-to
        app_->OnVekMessage(r.get());
    }
    EXPECT_EQ(app_->PendingRounds(), 50u);
    ASSERT_TRUE(link_.dp->WaitReceived(50, kWait));

    struct Case {
        const char* name;
        std::string payload;
        bool header;
        const char* line;
    };
    const Case refused[] = {
        {"51st round", PacketOut(51), true, "Velquist RPC response map is full"},
        {"no header", PacketOut(52), false, "There is no amqp headers in client message"},
        {"not a request", std::string("\xff\xff\xff"), true,
         "Failed to parse velquist msg from VEK msg payload"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        DeliveredRequest r(c.payload, c.header, true);
        app_->OnVekMessage(r.get());
        EXPECT_TRUE(WaitLog(c.line));
        EXPECT_EQ(app_->PendingRounds(), 50u);
    }

    // Round 1's status frees a place; a second request of a pending round is refused.
    tarvex::zem::lcp::LcpDpMsg status;
    status.set_valid(true);
    auto* st = status.mutable_velquist_msg()->mutable_packet_out_request_status();
    st->mutable_round_id()->set_left(1);
    st->mutable_round_id()->set_right(0x8000000000000001ULL);
    ASSERT_TRUE(link_.dp->Send(status));
    ASSERT_TRUE(Eventually([&] { return app_->PendingRounds() == 49; }));
    DeliveredRequest duplicate(PacketOut(2), true, true);
    app_->OnVekMessage(duplicate.get());
    EXPECT_TRUE(WaitLog("Velquist round UUID is already in response map"));
    EXPECT_EQ(app_->PendingRounds(), 49u);
    DeliveredRequest again(PacketOut(60), true, true);
    app_->OnVekMessage(again.get());
    EXPECT_EQ(app_->PendingRounds(), 50u);
    ASSERT_TRUE(link_.dp->WaitReceived(51, kWait));
    EXPECT_EQ(link_.dp->Received().size(), 51u) << "a refused request reached the data path";

    // Every local round (with or without a reply-to) is answered by the sweep and evicted.
    appClock().Advance(std::chrono::seconds(2));
    EXPECT_EQ(app_->PendingRounds(), 0u);
    EXPECT_TRUE(HasLog("Evict velquist round"));

    // Types 11 and 12 are not relayed on a regular host.
    for (int32_t type : {PMQ_CLIENT_RPC_RESPONSE, PMQ_CLIENT_PUBLISH}) {
        DeliveredRequest r(PacketOut(70), true, true);
        r.get()->messageType = type;
        app_->OnVekMessage(r.get());
    }
    EXPECT_FALSE(HasLog("Failed to relay the message to MP"));
}

// After Stop and destruction, neither a frame from the data path nor a sweep reaches the app.
TEST_F(VelquistAppTest, FramesAndSweepsAfterStopDoNotReachTheApp) {
    hostsim::dp::DpScript script;
    script.mode = hostsim::dp::StatusMode::kNever;
    script.observations = 0;
    link_.dp->SetScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());
    DeliveredRequest r(PacketOut(3), true, true);
    app_->OnVekMessage(r.get());
    ASSERT_EQ(app_->PendingRounds(), 1u);
    app_->Stop();
    app_.reset();

    auto received = [&] {
        size_t n = 0;
        for (const std::string& line : log_.Messages())
            n += line.find("receive a message from zem-agent") != std::string::npos;
        return n;
    };
    const size_t before = received();
    tarvex::zem::lcp::LcpDpMsg frame;
    frame.set_valid(true);
    frame.mutable_velquist_msg()->mutable_packet_in_request()->mutable_observation()->set_component_name(
        "late");
    ASSERT_TRUE(link_.dp->Send(frame));
    ASSERT_TRUE(Eventually([&] { return received() > before; }));
    appClock().Advance(std::chrono::seconds(10));
    EXPECT_FALSE(HasLog("Sent observation to MP"));
    EXPECT_FALSE(HasLog("Evict velquist round"));
}

TEST_F(VelquistAppTest, ObservationWithNoHubFailsWithNoSession) {
    app_ = std::make_unique<VelquistApp>(&app_provider_, link_.adapter, nullptr);
    app_->Start();  // the proxy client is not started: the hub map stays empty
    std::vector<std::string> hubs;
    ASSERT_TRUE(app_->HubIds(&hubs));
    ASSERT_TRUE(hubs.empty());
    vq::VelquistPacketInRequestMsg in;
    in.mutable_observation()->set_component_name("x");
    EXPECT_EQ(app_->SendObservationToMP(in), VelquistApp::kNoSession);
    EXPECT_TRUE(WaitLog("Error while sending to VEK -2001"));
}

// Requests from two delivering threads, status frames on the adapter's receiving thread and the
// sweep on the provider's timer thread share the response map; Stop comes while frames still
// arrive (for ThreadSanitizer).
TEST_F(VelquistAppTest, DeliveriesFramesAndSweepsShareTheMapAndStopComesWhileFramesArrive) {
    hostsim::dp::DpScript script;
    script.mode = hostsim::dp::StatusMode::kNever;  // statuses come from the frame thread
    script.observations = 1;
    link_.dp->SetScript(script);
    AsioZemProvider live(Config(false), "velquist-live");
    live.RunAsync(2);
    app_ = std::make_unique<VelquistApp>(&live, link_.adapter, nullptr);
    app_->Start();
    world_.proxy->Start();
    std::atomic<bool> done{false};
    std::atomic<bool> requesting{true};
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t round = 1; requesting; ++round) {
                DeliveredRequest r(PacketOut(round * 2 + t), true, true);
                app_->OnVekMessage(r.get());
                std::this_thread::yield();
            }
        });
    }
    threads.emplace_back([&] {
        tarvex::zem::lcp::LcpDpMsg frame;
        frame.set_valid(true);
        auto* s = frame.mutable_velquist_msg()->mutable_packet_out_request_status();
        // Statuses for the first thread's rounds only: the second thread's wait for the sweep.
        for (uint64_t round = 2; !done; round += 2) {
            s->mutable_round_id()->set_left(round);
            s->mutable_round_id()->set_right(0x8000000000000000ULL | round);
            link_.dp->Send(frame);
            std::this_thread::yield();
        }
    });
    // Rounds reach the data path while statuses come in; then the requests end and the sweep
    // answers the rounds left (status 5) while status frames still arrive.
    EXPECT_TRUE(link_.dp->WaitReceived(100, kWait));
    requesting = false;
    for (size_t i = 0; i < 2; ++i) threads[i].join();
    EXPECT_TRUE(Eventually([&] { return app_->PendingRounds() == 0; }, 10s)) << "the sweep did not run";
    app_->Stop();
    done = true;
    threads[2].join();
    app_.reset();
    live.StopAndWait();
}

// The data path dies mid-round and comes back: the round is answered by the sweep (status 5),
// the link is made again and the next round gets the data path's status. A zira vanishing while
// observations are published leaves the other one served.
TEST_F(VelquistAppTest, DataPathRestartMidRoundAndAZiraVanishingMidPublish) {
    hostsim::dp::DpScript silent;
    silent.mode = hostsim::dp::StatusMode::kNever;
    silent.observations = 0;
    link_.dp->SetScript(silent);
    ASSERT_NO_FATAL_FAILURE(BringUp());
    const uint64_t first = Call(PacketOut(81), mp::NewCorrelationId());
    ASSERT_TRUE(link_.dp->WaitReceived(1, kWait));
    link_.provider.RunAsync(1);  // the link's connection check runs on it
    ASSERT_TRUE(link_.dp->Restart());
    // The link's connection check (every 5 s) makes the new connection.
    ASSERT_TRUE(Eventually([&] { return link_.dp->Connected(); }, 20s))
        << "the agent did not link to the restarted data path (" << link_.dp->Connections()
        << " connections)";
    appClock().Advance(std::chrono::seconds(2));
    auto answered = world_.master->WaitHostCall(first, kWait);
    ASSERT_TRUE(answered);
    auto timeout = StatusOf(*answered);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->status(), 5);

    hostsim::dp::DpScript answering;
    answering.status = 3;
    answering.observations = 1;
    link_.dp->SetScript(answering);
    world_.other->Vanish();
    const uint64_t second = Call(PacketOut(82), mp::NewCorrelationId());
    auto result = world_.master->WaitHostCall(second, kWait);
    ASSERT_TRUE(result);
    auto status = StatusOf(*result);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status(), 3);
    EXPECT_TRUE(Eventually([&] { return Observations(*world_.master).size() == 1; }))
        << "the remaining zira missed the observation";
    EXPECT_EQ(app_->PendingRounds(), 0u);
    link_.provider.StopAndWait();
}

// A host with two SmartNICs (persona 1): requests for a port the SmartNICs serve go to each of
// them through the simulated SmartNIC proxy, their statuses and observations come back to the
// management plane. The relay client is built as the registration would build it, with the
// app's callback.
class VelquistRelayTest : public VelquistAppTest {
  protected:
    using World = test_support::SmartNicRelayWorld<vq::VelquistHostService::Stub>;
    static constexpr const char* kSnA = World::kSnA;
    static constexpr const char* kSnB = World::kSnB;
    static constexpr const char* kInvalid = World::kInvalid;

    void SetUp() override {
        VelquistAppTest::SetUp();
        SNUtilControl::Reset();
        // Each SmartNIC answers a relayed round with status 3 for that round.
        ASSERT_NO_FATAL_FAILURE(
            sn_.SetUp("Velquist", "korvel-velquist", vq::VelquistHostService::service_full_name(),
                      World::AnswerWith<vq::VelquistHostUnifiedMsg>([](const auto& in) {
                          vq::VelquistMpUnifiedMsg out;
                          auto* status = out.mutable_velquist_packet_out_request_status_msg();
                          *status->mutable_round_id() = in.velquist_packet_out_request_msg().round_id();
                          status->set_status(3);
                          out.set_type_name(VelquistApp::kStatusTypeId);
                          return out;
                      }),
                      World::DeliverTo(app_)));
    }

    void TearDown() override {
        sn_.TearDownAfter(app_);
        VelquistAppTest::TearDown();
        SNUtilControl::Reset();
    }

    void BringUpHost() {
        app_ = std::make_unique<VelquistApp>(&app_provider_, link_.adapter, sn_.demux);
        app_->Start();
        sn_.proxy->Start();
        world_.proxy->Start();
        ASSERT_TRUE(Eventually([&] {
            auto* client =
                dynamic_cast<VekClientPrivate<vq::VelquistMpService::Stub>*>(GetVekClient("Velquist").get());
            if (client != nullptr && client->StubCount() == 2 && sn_.relay->GetConnectionState() == 2)
                return true;
            world_.forwardingClock().AdvanceToNext();
            return false;
        })) << "the host is not connected to both ziras and both SmartNICs";
    }

    // The port of PacketOut() as the demultiplexer knows it.
    static std::string Port() { return UUID(42, 0).ToString(); }

    size_t RelayedTo(const char* sn) {
        return sn_.ReceivedBy(sn, vq::VelquistHostService::service_full_name()).size();
    }

    World sn_;
};

TEST_F(VelquistRelayTest, ARoundOnTwoSmartNicsIsAnsweredOnceAndAnInvalidIdIsSkipped) {
    ASSERT_NO_FATAL_FAILURE(BringUpHost());
    sn_.demux->SetActiveSmartNICs(smartnic::demux::SN_ENTITY_SWITCH_PORT, Port(), {kSnA, kInvalid, kSnB});
    const uint64_t id = Call(PacketOut(21), mp::NewCorrelationId());
    auto result = world_.master->WaitHostCall(id, kWait);
    ASSERT_TRUE(result) << "the relayed round was not answered";
    auto status = StatusOf(*result);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status(), 3);
    EXPECT_EQ(status->round_id().left(), 21u);
    EXPECT_TRUE(HasLog("Invalid SN " + std::string(kInvalid) + ", skip it"));
    EXPECT_TRUE(Eventually([&] { return RelayedTo(kSnA) == 1 && RelayedTo(kSnB) == 1; }));
    // The second SmartNIC's status finds the round answered.
    EXPECT_TRUE(WaitLog("is not found in response map"));
    EXPECT_EQ(app_->PendingRounds(), 0u);
    EXPECT_EQ(link_.dp->Received().size(), 0u) << "a relayed round reached the local data path";
}

TEST_F(VelquistRelayTest, SilentSmartNicsLeaveTheRoundUntil90sAndAPortWithoutThemGoesLocal) {
    ASSERT_NO_FATAL_FAILURE(BringUpHost());
    sn_.sim->Peer(kSnA)->SetHold(true);
    sn_.demux->SetActiveSmartNICs(smartnic::demux::SN_ENTITY_SWITCH_PORT, Port(), {kSnA});
    DeliveredRequest r(PacketOut(22), true, true);
    app_->OnVekMessage(r.get());
    ASSERT_EQ(app_->PendingRounds(), 1u);
    appClock().Advance(std::chrono::seconds(88));
    EXPECT_EQ(app_->PendingRounds(), 1u) << "a relayed round was dropped before 90 s";
    appClock().Advance(std::chrono::seconds(2));
    EXPECT_EQ(app_->PendingRounds(), 0u);

    // Only invalid ids: nothing is relayed, no round is kept, the failure is logged.
    sn_.demux->SetActiveSmartNICs(smartnic::demux::SN_ENTITY_SWITCH_PORT, Port(), {kInvalid});
    DeliveredRequest invalid(PacketOut(23), true, true);
    app_->OnVekMessage(invalid.get());
    EXPECT_EQ(app_->PendingRounds(), 0u);
    EXPECT_TRUE(WaitLog("Failed to dispatch the message"));

    // No SmartNIC for the port: the local data path gets it.
    sn_.demux->SetActiveSmartNICs(smartnic::demux::SN_ENTITY_SWITCH_PORT, Port(), {});
    DeliveredRequest local(PacketOut(24), true, true);
    app_->OnVekMessage(local.get());
    EXPECT_TRUE(link_.dp->WaitReceived(1, kWait));
}

// The round is recorded before it is relayed: a round the map refuses (already pending, or a
// request without headers) goes to no SmartNIC and is a failure.
TEST_F(VelquistRelayTest, ARoundTheMapRefusesIsNotRelayed) {
    ASSERT_NO_FATAL_FAILURE(BringUpHost());
    sn_.sim->Peer(kSnA)->SetHold(true);
    sn_.demux->SetActiveSmartNICs(smartnic::demux::SN_ENTITY_SWITCH_PORT, Port(), {kSnA});
    DeliveredRequest first(PacketOut(25), true, true);
    app_->OnVekMessage(first.get());
    ASSERT_EQ(app_->PendingRounds(), 1u);
    ASSERT_TRUE(Eventually([&] { return RelayedTo(kSnA) == 1; }));

    DeliveredRequest again(PacketOut(25), true, true);
    app_->OnVekMessage(again.get());
    EXPECT_TRUE(WaitLog("Velquist round UUID is already in response map"));
    DeliveredRequest bare(PacketOut(26), false, false);
    app_->OnVekMessage(bare.get());
    EXPECT_TRUE(WaitLog("There is no amqp headers in client message"));
    size_t failures = 0;
    for (const std::string& line : log_.Messages())
        if (line.find("Failed to dispatch the message") != std::string::npos) ++failures;
    EXPECT_EQ(failures, 2u);
    EXPECT_EQ(app_->PendingRounds(), 1u);

    // A later round is relayed after them: by its arrival nothing else went out.
    DeliveredRequest later(PacketOut(27), true, true);
    app_->OnVekMessage(later.get());
    ASSERT_TRUE(Eventually([&] { return RelayedTo(kSnA) >= 2; }));
    EXPECT_EQ(RelayedTo(kSnA), 2u);
    EXPECT_EQ(app_->PendingRounds(), 2u);
}

// A relay that fails withdraws the round it recorded.
TEST_F(VelquistRelayTest, AFailedRelayWithdrawsTheRound) {
    ASSERT_NO_FATAL_FAILURE(BringUpHost());
    const std::string unknown = "33333333-3333-4333-8333-333333333333";  // no stub: the send fails
    sn_.demux->SetActiveSmartNICs(smartnic::demux::SN_ENTITY_SWITCH_PORT, Port(), {unknown});
    DeliveredRequest r(PacketOut(28), true, true);
    app_->OnVekMessage(r.get());
    EXPECT_TRUE(WaitLog("Failed to relay the message to SN"));
    EXPECT_EQ(app_->PendingRounds(), 0u);
    // The same round is taken again afterwards.
    sn_.demux->SetActiveSmartNICs(smartnic::demux::SN_ENTITY_SWITCH_PORT, Port(), {kSnA});
    sn_.sim->Peer(kSnA)->SetHold(true);
    DeliveredRequest retry(PacketOut(28), true, true);
    app_->OnVekMessage(retry.get());
    EXPECT_EQ(app_->PendingRounds(), 1u);
    EXPECT_TRUE(Eventually([&] { return RelayedTo(kSnA) == 1; }));
}

TEST_F(VelquistRelayTest, ASmartNicsObservationReachesBothZirasStamped) {
    ASSERT_NO_FATAL_FAILURE(BringUpHost());
    vq::VelquistPacketInRequestMsg in;
    in.mutable_observation()->set_component_name("sn-port");
    DeliveredRequest observation(in.SerializeAsString(), true, false);
    observation.get()->messageType = PMQ_CLIENT_PUBLISH;
    app_->OnVekMessage(observation.get());
    UUID tn;
    ASSERT_TRUE(UUID::FromString(test_support::SimulatedManagementPlane::kTnUuid, &tn));
    for (mp::Zira* zira : {world_.master.get(), world_.other.get()}) {
        ASSERT_TRUE(Eventually([&] { return Observations(*zira).size() == 1; }));
        const auto obs = Observations(*zira)[0];
        EXPECT_EQ(obs.observation().component_name(), "sn-port");
        EXPECT_EQ(obs.observation().transport_node_uuid().left(), tn.High());
        EXPECT_TRUE(obs.packet_metadata().has_uuid());
    }
    // A payload that is no observation is refused.
    DeliveredRequest junk(std::string("\xff\xff"), true, false);
    junk.get()->messageType = PMQ_CLIENT_RPC_RESPONSE;
    app_->OnVekMessage(junk.get());
    EXPECT_TRUE(WaitLog("Parse amqpPayload to VelquistPacketOutRequestStatusMsg failed"));
}

// Packet-path tracing on a SmartNIC (persona 2): the host relays a round through the simulated
// SmartNIC proxy; the SmartNIC injects it into its own data path, answers the host's call with
// the data path's status and sends its observations to the host, not to a management-plane zira.
class VelquistOnSmartNicTest : public VelquistAppTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(VelquistAppTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(sn_.SetUp("korvel-velquist-sn", kWait));
    }

    void TearDown() override {
        if (app_) app_->Stop();
        app_.reset();
        sn_.TearDown();
        VelquistAppTest::TearDown();
    }

    test_support::SmartNicSideWorld sn_;
};

TEST_F(VelquistOnSmartNicTest, TheHostsRoundGoesToTheLocalDataPathAndIsAnsweredToTheHost) {
    hostsim::dp::DpScript script;
    script.status = 3;
    script.observations = 1;
    link_.dp->SetScript(script);
    app_ = std::make_unique<VelquistApp>(&app_provider_, link_.adapter, nullptr);
    app_->Start();
    ASSERT_NO_FATAL_FAILURE(sn_.StartProxy("Velquist"));

    mp::HostCall call;
    call.target = "Velquist";
    call.service = vq::VelquistHostService::service_full_name();
    call.request = mp::MakeHostRequest(call.service, kRequestType, PacketOut(61), mp::NewCorrelationId());
    const uint64_t id = sn_.Host().CallHost(call);
    ASSERT_NE(id, 0u);
    auto result = sn_.Host().WaitHostCall(id, kWait);
    ASSERT_TRUE(result) << "the host's relayed round got no answer";
    EXPECT_EQ(result->code, 0) << result->message;
    auto status = StatusOf(*result);
    ASSERT_TRUE(status) << "the reply carries no status";
    EXPECT_EQ(status->status(), 3);
    EXPECT_EQ(status->round_id().left(), 61u);
    ASSERT_TRUE(link_.dp->WaitReceived(1, kWait)) << "the round did not reach the SmartNIC's data path";
    EXPECT_EQ(link_.dp->Received()[0].velquist_msg().packet_out_request().logical_switch_port_id().left(),
              42u);

    ASSERT_TRUE(Eventually([&] { return Observations(sn_.Host()).size() == 1; }))
        << "the host got no observation";
    EXPECT_TRUE(Observations(*world_.master).empty()) << "a SmartNIC's observation went to a zira";
    EXPECT_TRUE(Observations(*world_.other).empty());
    EXPECT_EQ(app_->PendingRounds(), 0u);
}

}  // namespace
}  // namespace zem::Korvel
