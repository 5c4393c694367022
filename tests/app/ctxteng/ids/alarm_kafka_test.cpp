// The Kafka transmission alarm (83) of the IDS client's producer against the simulated Kafka
// cluster: a failed delivery raises it once in the monitoring stand-in, the next delivery clears
// it, and a producer replaced while it is raised clears it. librdkafka threads: not run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ids/alarm_idps.h"
#include "app/ctxteng/ids/alarm_mgr.h"
#include "app/ctxteng/ids/ids_client.h"
#include "app/ctxteng/ids/ids_stats.h"
#include "hostsim/idps/idps_sim.h"
#include "hostsim/kafka/kafka_sim.h"
#include "platform/monitoring/event_source_control.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/app/ctxteng/ids/ids_updates.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/kafka_peer.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace Ctxt {
namespace {

namespace db = tarvex::zem::tarndb;
using zem::monitoring::EventSourceControl;
using zem::test_support::Eventually;

// The state of the host's Kafka alarm: 0 never reported, 1 raised, 2 cleared.
int KafkaAlarmState() {
    EventSourceControl::WaitIdle();
    for (const auto& i : EventSourceControl::Instances()) {
        // The alarm is kept under the nil entity, one for the whole host and not one for each
        // producer.
        if (i.eventId == Alarm::IdpsAlarm::kKafkaTransmission && i.entity == Alarm::kNilEntity) {
            return i.active ? 1 : 2;
        }
    }
    return 0;
}

// Runs the real IDS client singleton between two simulators. SendAlert feeds an alert in at the
// engine's socket, the client's producer sends it to the simulated cluster, and the delivery
// result drives the alarm that KafkaAlarmState reads. A test calls Brokers first, as the producer
// comes from that profile, and then creates sim_.
class KafkaAlarmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.AtLevel(zem::LOG_LEVEL_TRACE);
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        EventSourceControl::Reset();
        // The count of raised producers is static and would otherwise carry over from an earlier
        // test in the same process.
        Alarm::IdpsAlarm::ResetKafkaForTest();
        ids.ResetForTest();
        ASSERT_TRUE(kafka_.CreateTopic("ids-data"));
        ASSERT_TRUE(kafka_.CreateTopic("ids-data-pcap"));
        previous_ = CtxtChannel::GetInstance().SetTransport([](const CtxtMsg&, bool) { return 0; });
        std::filesystem::create_directories(dir_.Path("pcaps"));
        params_.ids.pcapDirPath = dir_.Path("pcaps");
        params_.ids.idsSocketName = dir_.Path("eve.socket");
        params_.ids.extLogSocketName = dir_.Path("ext.socket");
        // One-second intervals let an alert go out within the time Eventually waits.
        params_.ids.sendKafkaFreqS = 1;
        params_.ids.criticalSendFreqS = 1;
        params_.ids.kafkaPlaintextLoopback = true;
        boost::shared_ptr<zem::tarndb::TarnDbClient> none;
        ids.Initialize(params_, none);
        ASSERT_NE(ids.Engine(), nullptr);
        // Holds the test until the consumption thread has logged that it reads its pipe, so that
        // no update or alert precedes it.
        ASSERT_TRUE(Eventually([&] { return log_.Count("Event consumption thread. Pipe read") == 1; }));
        // IDS must be on before a delivery fails: a raise that arrives while it is off is not
        // posted.
        ids.HandleSecurityFeatureToggle(
            test::Update(db::SECURITY_FEATURE_TOGGLE, test::Toggle(1, {{4, 1}}), 7));
        db::GlobalConfigMsg g;
        g.mutable_ids_event_config()->set_publish_events(true);
        ids.HandleGlobalConfig(test::Update(db::GLOBAL_CONFIG, g, 7));
    }
    void TearDown() override {
        ids.ResetForTest();
        // The engine's counters are process-wide: later tests start from zero.
        IdsEvtEng::IdsStats::Clear();
        CtxtChannel::GetInstance().SetTransport(previous_);
        // The function belongs to the client class, not to one producer, so it would outlast this
        // test.
        KiralClient::KafkaClient::SetAlarmFunction(nullptr);
        EventSourceControl::Reset();
        SNUtilControl::Reset();
    }
    // Hands the client a host profile as a database update would. Calling it again with a
    // different list replaces the producer.
    void Brokers(const std::string& list) {
        auto p = std::make_shared<db::ProfileMsg>();
        p->set_profile_type(15);
        auto* c = p->mutable_common_agent_host_config();
        c->add_kafka_end_points(list);
        c->set_broker_certificate("-----BEGIN CERTIFICATE-----\n");
        c->set_trust_store(dir_.Path(""));
        zem::olk::ProfileUpdate u;
        u.entityType = zem::olk::ENTITY_TRANSPORT_NODE;
        u.newProfiles = {p};
        ids.HandleProfileUpdate({u}, false);
    }
    bool SendAlert(int signature) {
        zem::hostsim::idps::AlertSpec alert;
        alert.signatureId = signature;
        return sim_->SendAlert(alert);
    }

    Ids& ids = Ids::GetInstance();
    zem::test_support::SyslogCapture log_;
    zem::hostsim::kafka::KafkaSim kafka_;
    zem::test_support::TempDir dir_{"ids-kafka-alarm"};
    CtxtClientParamBlock params_;
    CtxtChannel::Transport previous_;
    // Created by each test, since its socket and capture paths are known only once SetUp has
    // filled params_.
    std::unique_ptr<zem::hostsim::idps::IdpsSim> sim_;
};

TEST_F(KafkaAlarmTest, AFailedDeliveryRaisesTheAlarmOnceAndTheNextDeliveryClearsIt) {
    Brokers(kafka_.Bootstraps());
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    sim_ = std::make_unique<zem::hostsim::idps::IdpsSim>(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    zem::test_support::KafkaTestConsumer consumer(kafka_.Bootstraps(), "ids-data");

    // Two failures, one for each of the next two alerts; the third alert is then delivered.
    kafka_.FailProduce(2);
    ASSERT_TRUE(SendAlert(1));
    ASSERT_TRUE(Eventually([] { return KafkaAlarmState() == 1; })) << log_.All();
    ASSERT_TRUE(SendAlert(2));
    // The second failure must be in the log before the raises are counted, or a count of 1 would
    // prove nothing about repeats.
    ASSERT_TRUE(Eventually([&] { return log_.Count("Quelt: Kafka message delivery failed") >= 2; }));
    EXPECT_EQ(log_.Count("IdpsAlarm: Kafka Alarm raised"), 1u);
    // The client's broker list ends in a comma even with a single entry, so "h:1" appears as
    // "h:1,".
    const std::string context = "\"messaging_broker_ip\":\"" + kafka_.Bootstraps() + ",\"}";
    EXPECT_TRUE(log_.Has({"IdpsAlarm: Kafka context:", context})) << log_.All();

    ASSERT_TRUE(SendAlert(3));
    // The message read from the topic shows that a delivery succeeded, which is what clears the
    // alarm.
    ASSERT_EQ(consumer.Read(1).size(), 1u);
    EXPECT_TRUE(Eventually([] { return KafkaAlarmState() == 2; }));
    // The count is kept apart from the posted state; a leftover 1 would keep a later clear from
    // taking the alarm down.
    EXPECT_EQ(Alarm::IdpsAlarm::KafkaRaisedCount(), 0);
}

TEST_F(KafkaAlarmTest, AReplacedProducerAndAnIdsDisableClearTheAlarm) {
    Brokers(kafka_.Bootstraps());
    sim_ = std::make_unique<zem::hostsim::idps::IdpsSim>(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    kafka_.FailProduce(1);
    ASSERT_TRUE(SendAlert(1));
    ASSERT_TRUE(Eventually([] { return KafkaAlarmState() == 1; })) << log_.All();
    // New brokers: the old producer goes, and its alarm with it.
    Brokers(kafka_.Bootstraps() + ",127.0.0.1:1");
    EXPECT_TRUE(Eventually([] { return KafkaAlarmState() == 2; }));

    // The first broker in the new list still serves, so the replacement producer can fail and
    // raise the alarm anew.
    kafka_.FailProduce(1);
    ASSERT_TRUE(SendAlert(2));
    ASSERT_TRUE(Eventually([] { return KafkaAlarmState() == 1; })) << log_.All();
    ids.HandleSecurityFeatureToggle(test::Update(db::SECURITY_FEATURE_TOGGLE, test::Toggle(1, {{4, 0}}), 7));
    // Checked without Eventually: the clear has to be posted by the time the toggle handler
    // returns.
    EXPECT_EQ(KafkaAlarmState(), 2);
    EXPECT_EQ(Alarm::IdpsAlarm::KafkaRaisedCount(), 0);
}

}  // namespace
}  // namespace Ctxt
