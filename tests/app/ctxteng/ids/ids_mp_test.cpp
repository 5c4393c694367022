// IDS event batches through the messaging client to the simulated management plane
// (transport-node proxy and ziras over loopback): alerts from the simulated IDS engine reach a
// zira de-duplicated, with the site id of the host configuration.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ids/ids_client.h"
#include "app/ctxteng/ids/ids_evt_engine.h"
#include "app/ctxteng/ids/ids_stats.h"
#include "app/ctxteng/vek_channel.h"
#include "hostsim/idps/idps_sim.h"
#include "hostsim/mp/unified_message.h"
#include "platform/rpc/app_status.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/context_ids.pb.h"
#include "proto/context_ids.zem.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace {

using zem::test_support::Eventually;
namespace mp = zem::hostsim::mp;
namespace idspb = tarvex::zem::context::ids;

const std::string kMaster = "c1000000-0000-4000-8000-0000000000a1";
const std::string kOther = "d2000000-0000-4000-8000-0000000000a2";

// Fixture joining one engine, the process-wide context channel and a simulated management plane
// with two ziras. The counters, client registry, node persona and channel are shared by the whole
// process, so SetUp puts each into a known state and TearDown undoes it; the tests can then assert
// absolute counter values.
class IdsMpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.AtLevel(zem::LOG_LEVEL_DEBUG);
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        IdsEvtEng::IdsStats::Clear();
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        zem::RegisterFeatureVerticals();
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-ctxteng-ids"));
        // Swaps the channel's transport for null and keeps the old one, which TearDown puts back
        // so that later tests in the same process find the channel as it was.
        previous_ = Ctxt::CtxtChannel::GetInstance().SetTransport(nullptr);
        Ctxt::CtxtChannel::GetInstance().Reset();
        Ctxt::CtxtChannel::GetInstance().Initialize(&provider_);
        // The capture directory and both socket paths lie in this test's own temporary directory,
        // so no two fixtures share a socket or a capture file.
        std::filesystem::create_directories(dir_.Path("pcaps"));
        config_.pcapDirPath = dir_.Path("pcaps");
        config_.idsSocketName = dir_.Path("eve.socket");
        config_.extLogSocketName = dir_.Path("ext.socket");
        config_.criticalSendFreqS = 2;
        config_.criticalSendPcapFreqS = 1;
    }
    void TearDown() override {
        // The engine goes first, while the channel and the management plane it sends through are
        // still up. The pointer is null when a test dropped the engine itself or failed before
        // making one.
        if (engine_) engine_->Stop();
        engine_.reset();
        // The channel was initialized with the address of provider_, a member of this fixture, so
        // it is reset here, before the members are destroyed.
        Ctxt::CtxtChannel::GetInstance().Reset();
        Ctxt::CtxtChannel::GetInstance().SetTransport(previous_);
        zem::ClearVekPrivateMakers("ZEM-IntrusionServices");
        zem::ClearVekPrivateMakers("ZEM-IdsPcapService");
        world_.Stop();
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        SNUtilControl::Reset();
    }

    // Connects both IDS clients to the ziras. The clients are fetched before the proxy starts, and
    // the wait ends only when each has two stubs, as many as there are ziras. Its ASSERTs return
    // from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Up() {
        auto client = zem::GetVekClient("ZEM-IntrusionServices");
        auto pcapClient = zem::GetVekClient("ZEM-IdsPcapService");
        ASSERT_TRUE(client);
        ASSERT_TRUE(pcapClient);
        world_.proxy->Start();
        using Private = zem::VekClientPrivate<idspb::IdsMpService::Stub>;
        using PcapPrivate = zem::VekClientPrivate<idspb::IdsPcapSecurityDataService::Stub>;
        ASSERT_TRUE(Eventually([&] {
            // The casts are to references, so a client of another type throws std::bad_cast
            // instead of being read as having no stubs.
            if (dynamic_cast<Private&>(*client).StubCount() == 2 &&
                dynamic_cast<PcapPrivate&>(*pcapClient).StubCount() == 2)
                return true;
            // Each unsuccessful poll moves the forwarding clock to its next timer, so the
            // connection proceeds without waiting in real time.
            world_.forwardingClock().AdvanceToNext();
            return false;
        })) << "the IDS clients have no stubs";
    }

    // How many capture messages the ziras received so far.
    size_t CaptureMessages() {
        // Sums over both ziras, because a capture may land on either one. The total is cumulative:
        // after a second capture the caller waits for 2, not for 1 again.
        size_t n = 0;
        for (mp::Zira* z : {world_.master.get(), world_.other.get()}) {
            for (const mp::ReceivedMessage& r : z->Received()) {
                if (r.service == "tarvex.zem.context.ids.IdsPcapSecurityDataService" &&
                    r.type_name == "tarvex.zem.context.ids.PcapInfoMsg")
                    ++n;
            }
        }
        return n;
    }

    // Brings up engine, connection and simulator in that order. The simulator is created only once
    // the log shows the consumption thread reading its pipe, so no alert is sent before the engine
    // is ready to take it.
    void StartEngine() {
        engine_ = std::make_unique<IdsEvtEng::IdsEvtEngine>(config_);
        ASSERT_EQ(engine_->Start(), 0);
        ASSERT_NO_FATAL_FAILURE(Up());
        ASSERT_TRUE(Eventually([&] { return log_.Count("Event consumption thread. Pipe read") == 1; }));
        sim_ = std::make_unique<zem::hostsim::idps::IdpsSim>(config_.idsSocketName, config_.pcapDirPath);
    }

    // The event batches a zira received so far that `match` accepts.
    static std::vector<idspb::EventInfoMsg> Batches(
        mp::Zira& zira, const std::function<bool(const idspb::EventInfoMsg&)>& match) {
        // Payloads that do not parse or that hold another kind of message are skipped. The result
        // holds copies and covers everything received since the start, so repeated calls return a
        // growing list.
        std::vector<idspb::EventInfoMsg> out;
        for (const mp::ReceivedMessage& r : zira.Received()) {
            idspb::IdsMpUnifiedMsg u;
            if (u.ParseFromString(r.envelope.payload()) && u.has_event_info_msg() &&
                match(u.event_info_msg()))
                out.push_back(u.event_info_msg());
        }
        return out;
    }

    // A batch another node sent, as the messaging client hands it to the context channel.
    static void Relay(const char* appId, const char* appType, const char* msgType, const char* payloadType,
                      const google::protobuf::Message& batch) {
        // The payload is the bare serialized batch, not wrapped in a unified message. The app type
        // is used twice, as a field of the message and as the key under which the channel delivers
        // it.
        auto msg = std::make_shared<Ctxt::CtxtMsg>();
        msg->SetAppId(appId);
        msg->SetAppType(appType);
        msg->SetMsgType(msgType);
        msg->SetPayloadType(payloadType);
        msg->SetPayloadBytes(batch.SerializeAsString());
        Ctxt::CtxtChannel::GetInstance().Deliver(appType, msg);
    }

    static bool HasSignature(const idspb::EventInfoMsg& m, int32_t signature) {
        for (const auto& e : m.event_info())
            if (e.signature_id() == signature) return true;
        return false;
    }

    zem::test_support::SyslogCapture log_;
    // Built by a lambda called on the spot, since a ptree has to be filled after construction. It
    // must stay declared above provider_, whose initializer reads it: members are initialized in
    // declaration order.
    boost::property_tree::ptree providerConfig_ = [] {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return c;
    }();
    zem::AsioZemProvider provider_{providerConfig_, "ctxteng"};
    zem::test_support::SimulatedManagementPlane world_;
    // Declared before the engine and the simulator, so it is destroyed after them and their
    // sockets and capture files keep their directory until they are gone.
    zem::test_support::TempDir dir_{"ids-mp"};
    CtxtIdsConfig config_;
    std::unique_ptr<IdsEvtEng::IdsEvtEngine> engine_;
    std::unique_ptr<zem::hostsim::idps::IdpsSim> sim_;
    Ctxt::CtxtChannel::Transport previous_;
};

TEST_F(IdsMpTest, RepeatedAlertsReachAZiraAsOneEntry) {
    // The ziras answer with an empty message (their echo would come back as a batch to relay).
    for (mp::Zira* z : {world_.master.get(), world_.other.get()})
        z->SetReply("", mp::WriteUnified(0, "", 0, ""));
    engine_ = std::make_unique<IdsEvtEng::IdsEvtEngine>(config_);
    ASSERT_EQ(engine_->Start(), 0);
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_TRUE(Eventually([&] { return log_.Count("Event consumption thread. Pipe read") == 1; }));
    zem::hostsim::idps::IdpsSim sim(config_.idsSocketName, config_.pcapDirPath);
    zem::hostsim::idps::AlertSpec alert;
    alert.bytesToServer = 100;
    // Three identical alerts of 100 bytes to the server each, so the merged figures must be a
    // count of 3 and 3 * 100 = 300 bytes.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sim.SendAlert(alert));
    ASSERT_TRUE(Eventually([] { return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::Total) == 3; }));

    // The sums live outside the polled lambda, yet nothing is added twice: a poll that finds no
    // batch adds nothing, and the first batch found ends the polling. Count and bytes therefore
    // come from a single batch.
    int entries = 0, count = 0;
    int64_t bytes = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            for (mp::Zira* z : {world_.master.get(), world_.other.get()}) {
                auto got = z->WaitForMessage(
                    [](const mp::ReceivedMessage& r) {
                        idspb::IdsMpUnifiedMsg u;
                        return u.ParseFromString(r.envelope.payload()) && u.has_event_info_msg();
                    },
                    std::chrono::milliseconds(100));
                if (!got) continue;
                idspb::IdsMpUnifiedMsg u;
                u.ParseFromString(got->envelope.payload());
                for (const auto& e : u.event_info_msg().event_info()) {
                    ++entries;
                    count += e.count();
                    bytes += e.bytes_to_server();
                }
                return true;
            }
            return false;
        },
        std::chrono::seconds(20)))
        << log_.All();
    EXPECT_EQ(count, 3) << "the three alerts share one entry, whatever the batches";
    EXPECT_EQ(bytes, 300);
    EXPECT_GE(entries, 1);
    // Polled because the zira can have the batch before the sender has counted it. The two
    // counters differ in unit: AlertSentMp counts the three alerts, ProtoSentMp the one entry they
    // were merged into.
    EXPECT_TRUE(Eventually([] { return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentMp) == 3; }));
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::ProtoSentMp), 1u);
}

}  // namespace

namespace {

// Both ziras refuse every call for a while: the agent goes on, and the batches of alerts that
// come after the refusals end reach the management plane.
TEST_F(IdsMpTest, AlertsAfterTheManagementPlaneRefusedCallsStillReachIt) {
    // The failure is set before the engine starts, so even its first call is refused.
    for (mp::Zira* z : {world_.master.get(), world_.other.get()}) {
        z->SetReply("", mp::WriteUnified(0, "", 0, ""));
        z->SetFailure({zem::rpc::AppStatus::UNAVAILABLE, "refused by the zira", false});
    }
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    zem::hostsim::idps::AlertSpec refused;
    refused.signatureId = 501;
    ASSERT_TRUE(sim_->SendAlert(refused));
    // A refused batch still shows among the messages a zira received, which is how the test knows
    // that the refusal took place. The wait accepts one or more, as the same batch may arrive more
    // than once.
    auto refusedCount = [&] {
        size_t n = 0;
        for (mp::Zira* z : {world_.master.get(), world_.other.get()})
            n += Batches(*z, [](const idspb::EventInfoMsg& m) { return HasSignature(m, 501); }).size();
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return refusedCount() >= 1; }, std::chrono::seconds(20))) << log_.All();

    // An empty failure ends the refusals. This happens only after a refused batch was seen, so
    // signature 501 has met a refusal and signature 502 is sent when none are left.
    for (mp::Zira* z : {world_.master.get(), world_.other.get()}) z->SetFailure({});
    zem::hostsim::idps::AlertSpec later;
    later.signatureId = 502;
    ASSERT_TRUE(sim_->SendAlert(later));
    ASSERT_TRUE(Eventually(
        [&] {
            for (mp::Zira* z : {world_.master.get(), world_.other.get()}) {
                if (!Batches(*z, [](const idspb::EventInfoMsg& m) { return HasSignature(m, 502); }).empty())
                    return true;
            }
            return false;
        },
        std::chrono::seconds(20)))
        << log_.All();
    // Total counts the alerts taken in, one for 501 and one for 502, whatever became of their
    // calls.
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::Total), 2u);
}

// A SmartNIC's batches, as the messaging client hands them to the context channel, go on to
// the management plane unchanged with the SmartNIC's header; the sequence table counts the
// numbers that never came.
TEST_F(IdsMpTest, ASmartNicsBatchesAreRelayedAndTheirGapsCounted) {
    for (mp::Zira* z : {world_.master.get(), world_.other.get()})
        z->SetReply("", mp::WriteUnified(0, "", 0, ""));
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    const std::string dpu = "e3000000-0000-4000-8000-0000000000d1";
    // Each batch carries two entries with neighbouring signatures: relay(7, 970) sends 970 and 971
    // under sequence number 7.
    auto relay = [&](uint32_t seq, int32_t signature) {
        idspb::EventInfoMsg batch;
        batch.set_version(1);
        batch.mutable_node_hdr()->set_node_id(dpu);
        batch.mutable_node_hdr()->set_seq_num(seq);
        batch.add_event_info()->set_signature_id(signature);
        batch.add_event_info()->set_signature_id(signature + 1);
        Relay("1801", "ZEM-IntrusionServices", "com.tarvex.zem.context",
              "com.tarvex.zem.context.ids.EventInfoMsg", batch);
    };
    // The node header tells relayed batches apart, and the wait after each relay makes sure that 5
    // has arrived before 7 is handed over.
    auto relayed = [&] {
        std::vector<idspb::EventInfoMsg> all;
        for (mp::Zira* z : {world_.master.get(), world_.other.get()}) {
            for (auto& m : Batches(*z, [](const idspb::EventInfoMsg& m) { return m.has_node_hdr(); }))
                all.push_back(m);
        }
        return all;
    };
    relay(5, 950);
    ASSERT_TRUE(Eventually([&] { return relayed().size() == 1; }, std::chrono::seconds(20))) << log_.All();
    relay(7, 970);  // 6 never comes
    ASSERT_TRUE(Eventually([&] { return relayed().size() == 2; }, std::chrono::seconds(20))) << log_.All();

    const auto batches = relayed();
    EXPECT_EQ(batches[0].node_hdr().node_id(), dpu);
    EXPECT_EQ(batches[0].node_hdr().seq_num(), 5u);
    EXPECT_EQ(batches[1].node_hdr().seq_num(), 7u);
    ASSERT_EQ(batches[1].event_info_size(), 2);
    EXPECT_EQ(batches[1].event_info(0).signature_id(), 970);
    // The first number seen, 5, sets the start and counts no gap for the numbers below it. Then 7
    // arrives, leaving 7 - 5 - 1 = 1 dropped. Entries are what is received, so two batches of two
    // give 4, and the same 4 are counted as sent.
    IdsEvtEng::NodeStats stats;
    ASSERT_TRUE(IdsEvtEng::NodeStatsTable::Instance().Find(dpu, &stats));
    EXPECT_EQ(stats.old_seq, 7u);
    EXPECT_EQ(stats.drop_count, 1u);
    EXPECT_EQ(stats.rcv_count, 4u);
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::ProtoSentMp), 4u);
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::Total), 0u) << "relays are not own alerts";
}

// A capture message counts when its call ends, not when the messaging client took it: a call
// the zira fails, or one the RPC layer ends as over its frame cap (a SmartNIC's relayed batch
// of two 9 MB captures), counts its captures dropped with a warning and never "Successfully
// sent"; the engine's capture file goes at that end, as after a sent one.
TEST_F(IdsMpTest, CapturesWhoseCallFailsAreCountedDroppedNotSent) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    struct Case {
        // One way for a capture call to fail. zirasFail chooses between refusing and healthy
        // ziras, and entries is the number of captures in the message, which is how far the drop
        // counters must rise.
        const char* name;
        bool zirasFail;
        uint64_t entries;
        std::function<void()> send;
    };
    const Case cases[] = {
        {"a capture the zira fails", true, 1, [&] { ASSERT_TRUE(sim_->SendFlowSnip(61, 7)); }},
        {"a relayed batch over the frame cap", false, 2,
         [&] {
             idspb::PcapInfoMsg batch;
             batch.set_version(1);
             // Two captures of 9 << 20 = 9437184 bytes make over 18 MB in one message. The ziras
             // are healthy in this case, so only the size can end the call.
             for (uint64_t flow : {62u, 63u}) {
                 idspb::PcapMsg* p = batch.add_pcap();
                 p->mutable_pcap_id()->set_left(flow);
                 p->mutable_pcap_id()->set_right(8);
                 p->set_pcap_data(std::string(9u << 20, 'p'));
                 p->set_pcap_len(9u << 20);
             }
             Relay("1802", "ZEM-IdsPcapService", "tarvex.zem.context", "tarvex.zem.context.ids.PcapInfoMsg",
                   batch);
         }},
    };
    // Running total, since the counters are not cleared between cases: 1 after the first case, 1 +
    // 2 = 3 after the second.
    uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (mp::Zira* z : {world_.master.get(), world_.other.get()})
            z->SetFailure(
                c.zirasFail ? mp::ZiraFailure{zem::rpc::AppStatus::UNAVAILABLE, "refused by the zira", false}
                            : mp::ZiraFailure{});
        // Taken before the send, because the log also keeps the lines of earlier cases. The check
        // below expects exactly one more warning per message, even when it held two captures.
        const size_t warnings = log_.Count("Failed to send pcap msg to MP");
        c.send();
        dropped += c.entries;
        ASSERT_TRUE(Eventually(
            [&] { return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapProtoDroppedMp) == dropped; },
            std::chrono::seconds(20)))
            << log_.All();
        EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapAlertDroppedMp), dropped);
        EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapProtoSentMp), 0u);
        EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapAlertSentMp), 0u);
        EXPECT_EQ(log_.Count("Successfully sent pcap msg to MP"), 0u);
        EXPECT_EQ(log_.Count("Failed to send pcap msg to MP"), warnings + 1);
    }
    EXPECT_TRUE(log_.Has({"over the frame cap"})) << log_.All();
    EXPECT_FALSE(std::filesystem::exists(sim_->PcapPath(61, 7)));
}

// A capture the zira holds is not counted while its call is open, and its file stays; once
// answered it counts sent and its file goes. An end that comes after the engine is gone reaches
// nothing: no count, no line.
TEST_F(IdsMpTest, CapturesCountSentOnlyWhenTheirCallEnds) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    // Releasing takes two steps in this order: holding is switched off first, so that no call
    // arriving in between is held again, and then the calls already held are let go.
    auto hold = [&](bool on) {
        for (mp::Zira* z : {world_.master.get(), world_.other.get()}) {
            z->SetHold(on);
            if (!on) z->ReleaseHeld();
        }
    };
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    hold(true);
    ASSERT_TRUE(sim_->SendFlowSnip(71, 9));
    // A held call is already listed as received, so this wait proves that the capture is at the
    // zira while its call is still open. The checks that follow depend on that state.
    ASSERT_TRUE(Eventually([&] { return CaptureMessages() == 1; }, std::chrono::seconds(20))) << log_.All();
    EXPECT_EQ(Ctxt::VekChannel::GetInstance().PendingCallEnds(), 1u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapProtoSentMp), 0u);
    EXPECT_EQ(log_.Count("Successfully sent pcap msg to MP"), 0u);
    EXPECT_TRUE(std::filesystem::exists(sim_->PcapPath(71, 9))) << "its call has not ended";
    hold(false);
    ASSERT_TRUE(
        Eventually([&] { return IdsStats::Get(IdsCounter::PcapProtoSentMp) == 1; }, std::chrono::seconds(20)))
        << log_.All();
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapAlertSentMp), 1u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapProtoDroppedMp), 0u);
    EXPECT_EQ(log_.Count("Successfully sent pcap msg to MP"), 1u);
    // Polled, as the file may be removed slightly after the counter has gone up.
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(sim_->PcapPath(71, 9)); }));

    hold(true);
    ASSERT_TRUE(sim_->SendFlowSnip(72, 9));
    ASSERT_TRUE(Eventually([&] { return CaptureMessages() == 2; }, std::chrono::seconds(20))) << log_.All();
    // The engine is destroyed while the second call is still held, so the release below makes that
    // call end with no engine left.
    engine_->Stop();
    engine_.reset();
    hold(false);
    // The checks below expect that nothing happened, so they mean something only after the late
    // end has arrived. Without this wait they could pass merely because the call was still open.
    ASSERT_TRUE(Eventually([&] { return Ctxt::VekChannel::GetInstance().PendingCallEnds() == 0; },
                           std::chrono::seconds(20)))
        << log_.All();
    // Still the 1 from the first capture; the second adds neither a sent nor a dropped count.
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapProtoSentMp), 1u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapProtoDroppedMp), 0u);
    EXPECT_EQ(log_.Count("Successfully sent pcap msg to MP"), 1u);
    EXPECT_EQ(log_.Count("Failed to send pcap msg to MP"), 0u);
}

}  // namespace
