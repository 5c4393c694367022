// The IDS client's configuration handlers and queries: database updates as the configuration
// database delivers them, profile updates as the profile service does, and (the KafkaIdsTest
// cases) the producer they make against the simulated Kafka cluster, read back by a real
// consumer.
#include "app/ctxteng/ids/ids_client.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ids/ids_evt_engine.h"
#include "app/ctxteng/ids/ids_stats.h"
#include "framework/logger.h"
#include "framework/util/argv_command.h"
#include "hostsim/idps/idps_sim.h"
#include "hostsim/kafka/kafka_sim.h"
#include "platform/monitoring/event_source_control.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/context_ids.pb.h"
#include "proto/tarndb.pb.h"
#include "tests/app/ctxteng/ids/ids_updates.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/kafka_peer.h"
#include "tests/fixtures/log_line_gate.h"
#include "tests/fixtures/planted_link.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/thread_state.h"

namespace Ctxt {
namespace {

namespace db = tarvex::zem::tarndb;
using zem::test_support::Eventually;
using zem::test_support::LogLineGate;

using test::Toggle;
using test::Update;

db::GlobalConfigMsg EventConfig(int publish, const char* topic) {
    db::GlobalConfigMsg g;
    auto* ev = g.mutable_ids_event_config();
    if (publish >= 0) ev->set_publish_events(publish != 0);
    if (topic) ev->set_topic(topic);
    return g;
}

std::shared_ptr<const db::ProfileMsg> HostConfig(const std::string& brokers, const std::string& trustStore,
                                                 bool siteId) {
    auto p = std::make_shared<db::ProfileMsg>();
    p->set_profile_type(15);
    auto* c = p->mutable_common_agent_host_config();
    if (!brokers.empty()) c->add_kafka_end_points(brokers);
    c->set_broker_certificate("-----BEGIN CERTIFICATE-----\n");
    c->set_trust_store(trustStore);
    if (siteId) {
        c->mutable_site_id()->set_left(7);
        c->mutable_site_id()->set_right(0);
    }
    return p;
}

class IdsClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.AtLevel(zem::LOG_LEVEL_TRACE);
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        Ids::GetInstance().ResetForTest();
        IdsEvtEng::IdsStats::Clear();
    }
    void TearDown() override {
        Ids::GetInstance().ResetForTest();
        SNUtilControl::Reset();
    }
    Ids& ids = Ids::GetInstance();
    zem::test_support::SyslogCapture log_;
};

TEST_F(IdsClientTest, UuidTextAndItsInverse) {
    EXPECT_EQ(UuidMsgToString(1, 2), "00000000-0000-0001-0000-000000000002");
    uint64_t h = 0, l = 0;
    UuidStringToMsg("00000000-0000-0001-0000-000000000002", &h, &l);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(l, 2u);
    EXPECT_THROW(UuidStringToMsg("not-a-uuid", &h, &l), std::invalid_argument);
}

TEST_F(IdsClientTest, TheToggleSwitchesIdsAndItsEventMask) {
    struct Step {
        const char* what;
        db::MonitorUpdateMsg update;
        bool enabled;
        const char* log;
    };
    const Step steps[] = {
        {"enabled", Update(db::SECURITY_FEATURE_TOGGLE, Toggle(1, {{5, 1}, {4, 1}}), 7), true,
         "Ids: Ids enable update detected, new config = enabled"},
        {"same status", Update(db::SECURITY_FEATURE_TOGGLE, Toggle(1, {{4, 1}}), 7), true,
         "mode remains unchanged"},
        {"delete of another id", Update(db::SECURITY_FEATURE_TOGGLE, Toggle(2, {}), 8), true,
         "Ids: Ignore ids status clear for UUID"},
        {"wrong type", Update(db::RULE, Toggle(1, {}), 8), true,
         "Ids: TarnDB returned an incorrect msg type: 29"},
        {"unknown op", Update(db::SECURITY_FEATURE_TOGGLE, Toggle(1, {}), 3), true, "CTX751"},
        {"delete of the stored id", Update(db::SECURITY_FEATURE_TOGGLE, Toggle(1, {}), 8), false,
         "Reset all alarms. IDS was enabled now it has been disabled"},
        {"no IDS feature", Update(db::SECURITY_FEATURE_TOGGLE, Toggle(3, {{4, -1}, {5, 1}}), 7), false,
         "Ids: Resetting status to false"},
    };
    for (const Step& s : steps) {
        const size_t before = log_.Count(s.log);
        ids.HandleSecurityFeatureToggle(s.update);
        EXPECT_EQ(ids.IsEnabled(), s.enabled) << s.what;
        EXPECT_EQ(ids.EventMask(), s.enabled ? 0x48u : 0u) << s.what;
        EXPECT_EQ(log_.Count(s.log), before + 1) << s.what << "\n" << log_.All();
    }
    EXPECT_EQ(ids.ToggleUuid(), UuidMsgToString(3, 3));
}

TEST_F(IdsClientTest, GlobalConfigurationSwitchesExternalLoggingAndTopics) {
    db::GlobalConfigMsg noSwitch = EventConfig(1, nullptr);
    noSwitch.mutable_ids_global_config();
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, noSwitch, 7));
    EXPECT_EQ(log_.Count("Ids: ids global cfg does not contain toggle info"), 1u);
    EXPECT_TRUE(ids.KafkaConfigCopy().idsEventTopic.empty()) << "the event part was ignored";

    db::GlobalConfigMsg on;
    on.mutable_ids_global_config()->set_ext_logging_enabled(true);
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, on, 7));
    EXPECT_TRUE(ids.IsExtLogEnabled());

    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, ""), 7));
    EXPECT_EQ(log_.Count("Ids: Empty kafka topic name. Ignore request."), 1u);
    EXPECT_FALSE(ids.HasKafkaClient());

    db::MonitorUpdateMsg junk;
    junk.set_object_type(db::GLOBAL_CONFIG);
    junk.set_new_value("\xff\xff");
    ids.HandleGlobalConfig(junk);
    EXPECT_TRUE(log_.Has({"IDSERR_FAIL_PARSE_TARNDB", "Failed to parse Global Config message"}));

    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(0, nullptr), 7));
    EXPECT_EQ(log_.Count("Ids: kafka already disabled. Ignore.."), 1u);
}

TEST_F(IdsClientTest, RulesAndSectionsGiveTheTenancyOfAnAlert) {
    db::RuleSectionMsg section;
    section.mutable_id()->set_left(9);
    section.mutable_id()->set_right(9);
    section.set_section_type(5);
    ids.HandleRuleSection(Update(db::RULE_SECTION, section, 7));  // no tenant context
    EXPECT_TRUE(log_.Has({"CTX354", "Ids: rule section missing tenant ctx or wrong op"}));
    section.mutable_tenant_context()->set_org_id("org");
    section.mutable_tenant_context()->set_vpc_id("vpc");  // a VPC shows only after a project
    ids.HandleRuleSection(Update(db::RULE_SECTION, section, 7));

    db::RuleMsg rule;
    rule.set_rule_id(1001);
    rule.set_rule_type(6);
    *rule.mutable_section_id() = section.id();
    ids.HandleRule(Update(db::RULE, rule, 7));
    db::RuleMsg other = rule;
    other.set_rule_id(1002);
    other.set_rule_type(1);
    ids.HandleRule(Update(db::RULE, other, 7));
    EXPECT_EQ(ids.GetRuleCount(), 1);

    std::string label;
    ids.GetTenantStr(1001, &label);
    EXPECT_EQ(label, "[org=\"org\"]: ");
    tarvex::zem::TenantContextMsg tenant;
    ids.GetTenantContext(1001, &tenant);
    EXPECT_EQ(tenant.org_id(), "org");
    EXPECT_TRUE(tenant.has_project_id());
    tarvex::zem::TenantContextMsg untouched;
    ids.GetTenantContext(1002, &untouched);
    EXPECT_FALSE(untouched.has_org_id());

    rule.set_enabled(0);  // present and 0: no mapping
    ids.HandleRule(Update(db::RULE, rule, 7));
    EXPECT_EQ(ids.GetRuleCount(), 0);
    rule.clear_enabled();
    ids.HandleRule(Update(db::RULE, rule, 7));
    ids.HandleRule(Update(db::RULE, rule, 8));
    EXPECT_EQ(ids.GetRuleCount(), 0);
}

TEST_F(IdsClientTest, SiteIdsFromProfilesAndQueriesWithoutAnEngine) {
    int32_t q[14];
    std::fill(std::begin(q), std::end(q), -7);
    ids.GetQueueStats(q);
    EXPECT_EQ(q[0], -7) << "no engine: the array is left as it was";
    tarvex::zem::UuidMsg site;
    EXPECT_FALSE(ids.GetSiteId(&site));
    EXPECT_EQ(ids.GetKafkaStatus(), 0);
    tarvex::zem::context::ids::EventInfoMsg msg;
    EXPECT_EQ(ids.SendEventToKafka(msg), -1);

    auto metrics = std::make_shared<db::ProfileMsg>();
    metrics->set_profile_type(17);
    metrics->mutable_metrics_mux_profile()->set_site_id("00000000-0000-0005-0000-000000000000");
    zem::olk::ProfileUpdate u;
    u.entityType = zem::olk::ENTITY_TRANSPORT_NODE;
    u.newProfiles = {metrics};
    ids.HandleProfileUpdate({u}, false);
    ASSERT_TRUE(ids.GetSiteId(&site));
    EXPECT_EQ(site.left(), 5u);
    EXPECT_EQ(site.right(), 0u);

    auto bad = std::make_shared<db::ProfileMsg>(*metrics);
    bad->mutable_metrics_mux_profile()->set_site_id("not a uuid");
    zem::olk::ProfileUpdate b = u;
    b.newProfiles = {bad};
    zem::olk::ProfileUpdate wrongEntity = u;
    wrongEntity.entityType = zem::olk::ENTITY_VM;
    ids.HandleProfileUpdate({b, u}, false);
    EXPECT_TRUE(log_.Has({"CTX351", "Ids: Exception in processing common agent host config updates"}));
    ids.HandleProfileUpdate({wrongEntity, u}, false);
    EXPECT_EQ(log_.Count("Ids: OLK service callback with invalid entity type: 3. Ignored"), 1u);
    ids.HandleProfileUpdate({}, true);
    EXPECT_EQ(log_.Count("Ids: Full sync true and update size zero; ignore config"), 1u);
    EXPECT_EQ(ids.GetSiteId(&site) ? site.left() : 0u, 5u);
}

// Producers replaced by configuration updates while senders and the command line use them.
// No broker is named, so no librdkafka thread starts and ThreadSanitizer sees every access.
TEST_F(IdsClientTest, TheProducerIsReplacedWhileSendersUseIt) {
    zem::test_support::TempDir dir{"ids-replace"};
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    ASSERT_TRUE(ids.HasKafkaClient());
    std::atomic<bool> stop{false};
    std::atomic<int> sends{0};
    std::thread sender([&] {
        tarvex::zem::context::ids::EventInfoMsg msg;
        msg.add_event_info()->set_signature_id(1);
        while (!stop.load()) {
            if (ids.SendEventToKafka(msg) >= 0) ++sends;  // a producer took or refused it
            ids.SendPcapToKafka(tarvex::zem::context::ids::PcapInfoMsg());
            ids.GetKafkaStatus();
            IdsEvtEng::IdsStats::Clear();
        }
    });
    for (int i = 0; i < 50; ++i) {
        zem::olk::ProfileUpdate u;
        u.entityType = zem::olk::ENTITY_TRANSPORT_NODE;
        u.newProfiles = {HostConfig("", dir.Path(""), i % 2 == 0)};
        ids.HandleProfileUpdate({u}, false);
        if (i % 10 == 9) {
            ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(0, nullptr), 7));
            ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
        }
    }
    EXPECT_TRUE(Eventually([&] { return sends.load() > 0; }));
    stop = true;
    sender.join();
    EXPECT_TRUE(ids.HasKafkaClient());
    EXPECT_EQ(ids.GetKafkaStatus(), 0) << "no broker: never configured";
}

// ---- With the simulated Kafka cluster (librdkafka threads: not run under ThreadSanitizer) ----

class KafkaIdsTest : public IdsClientTest {
  protected:
    void SetUp() override {
        IdsClientTest::SetUp();
        ASSERT_TRUE(kafka_.CreateTopic("ids-data"));
        ASSERT_TRUE(kafka_.CreateTopic("ids-data-pcap"));
        previous_ = CtxtChannel::GetInstance().SetTransport([](const CtxtMsg&, bool) { return 0; });
        std::filesystem::create_directories(dir_.Path("pcaps"));
        params_.ids.pcapDirPath = dir_.Path("pcaps");
        params_.ids.idsSocketName = dir_.Path("eve.socket");
        params_.ids.extLogSocketName = dir_.Path("ext.socket");
        params_.ids.sendKafkaFreqS = 1;
        params_.ids.criticalSendFreqS = 1;
        params_.ids.kafkaPlaintextLoopback = true;
        boost::shared_ptr<zem::tarndb::TarnDbClient> none;
        ids.Initialize(params_, none);
        ASSERT_NE(ids.Engine(), nullptr);
        ASSERT_TRUE(Eventually([&] { return log_.Count("Event consumption thread. Pipe read") == 1; }));
    }
    void TearDown() override {
        IdsClientTest::TearDown();
        CtxtChannel::GetInstance().SetTransport(previous_);
    }
    // Publishing on, and the host configuration naming the cluster: the producer is ready.
    void PublishToTheCluster() {
        ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
        Profile(HostConfig(kafka_.Bootstraps(), dir_.Path(""), true));
        ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    }
    // Back to before the start, then publishing on and the cluster's host configuration
    // delivered (in a full sync) before the next Initialize.
    void ProfileBeforeTheStart() {
        ids.ResetForTest();
        ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
        zem::olk::ProfileUpdate u;
        u.entityType = zem::olk::ENTITY_TRANSPORT_NODE;
        u.newProfiles = {HostConfig(kafka_.Bootstraps(), dir_.Path(""), true)};
        ids.HandleProfileUpdate({u}, true);
    }
    void Profile(const std::shared_ptr<const db::ProfileMsg>& p) {
        zem::olk::ProfileUpdate u;
        u.entityType = zem::olk::ENTITY_TRANSPORT_NODE;
        if (p) u.newProfiles = {p};
        ids.HandleProfileUpdate({u}, false);
    }

    // The engine started again with the Kafka event sender woken on batch boundaries only: its
    // longest wait is a minute and the deadline runs on a manual clock, so only the batch count
    // and a step of the clock wake it; Kafka ready and a simulated IDS engine.
    void RestartForBatches(int32_t criticalQSize = 8192) {
        ids.ResetForTest();
        log_.Clear();
        params_.ids.sendKafkaFreqS = 60;
        params_.ids.kafkaQSize = 8192;
        params_.ids.criticalQSize = criticalQSize;
        boost::shared_ptr<zem::tarndb::TarnDbClient> none;
        ids.Initialize(params_, none);
        ASSERT_TRUE(Eventually([&] { return log_.Count("Event consumption thread. Pipe read") == 1; }));
        ids.Engine()->SetClock(&clock_);
        ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
        Profile(HostConfig(kafka_.Bootstraps(), dir_.Path(""), true));
        ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
        sim_ =
            std::make_unique<zem::hostsim::idps::IdpsSim>(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    }
    // The next record the consumer reads holds one entry, merged from `alerts` alerts.
    void ExpectOneRecordOfOneEntry(zem::test_support::KafkaTestConsumer* consumer, int alerts) {
        auto records = consumer->Read(1);
        ASSERT_EQ(records.size(), 1u) << log_.All();
        tarvex::zem::context::ids::EventInfoMsg msg;
        ASSERT_TRUE(msg.ParseFromString(records[0]));
        ASSERT_EQ(msg.event_info_size(), 1);
        EXPECT_EQ(msg.event_info(0).count(), alerts);
    }
    // Alerts waiting in the Kafka event queue.
    int32_t Waiting() {
        int32_t q[14] = {};
        ids.GetQueueStats(q);
        return q[9];
    }

    zem::hostsim::kafka::KafkaSim kafka_;
    zem::test_support::TempDir dir_{"ids-client"};
    CtxtClientParamBlock params_;
    CtxtChannel::Transport previous_;
    zem::ManualTimerFactory clock_;  // outlives the engine: TearDown stops it
    std::unique_ptr<zem::hostsim::idps::IdpsSim> sim_;
};

TEST_F(KafkaIdsTest, PublishingOnSendsAlertsToKafkaAndToTheManagementPlane) {
    // Publishing on without brokers: a producer that cannot send.
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    EXPECT_EQ(ids.KafkaConfigCopy().idsEventTopic, "ids-data");
    EXPECT_EQ(ids.KafkaConfigCopy().idsPcapTopic, "ids-data-pcap");
    EXPECT_TRUE(ids.HasKafkaClient());
    EXPECT_EQ(ids.GetKafkaStatus(), 0);
    Profile(HostConfig(kafka_.Bootstraps(), dir_.Path(""), true));
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    EXPECT_TRUE(std::filesystem::exists(dir_.Path("kafka-broker-cert-korvel.pem")));

    zem::test_support::KafkaTestConsumer consumer(kafka_.Bootstraps(), "ids-data");
    zem::hostsim::idps::IdpsSim sim(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    ASSERT_TRUE(sim.SendAlert(zem::hostsim::idps::AlertSpec()));
    auto records = consumer.Read(1);
    ASSERT_EQ(records.size(), 1u) << log_.All();
    tarvex::zem::context::ids::EventInfoMsg msg;
    ASSERT_TRUE(msg.ParseFromString(records[0]));
    ASSERT_EQ(msg.event_info_size(), 1);
    EXPECT_EQ(msg.site_uuid().left(), 7u);
    EXPECT_FALSE(msg.has_node_hdr());
    EXPECT_EQ(msg.event_info(0).signature_id(), zem::hostsim::idps::AlertSpec().signatureId);
    EXPECT_EQ(msg.event_info(0).count(), 1);
    // kcat, as an operator reads the topic, gets the same record bytes.
    std::string kcat;
    ASSERT_EQ(Util::ExecuteArgvGetOutput({"kcat", "-C", "-q", "-b", kafka_.Bootstraps(), "-t", "ids-data",
                                          "-o", "beginning", "-c", "1", "-e", "-f", "%s"},
                                         "", kcat, 1000, std::chrono::seconds(30)),
              0)
        << "kcat failed (scripts/setup installs it): " << kcat;
    EXPECT_EQ(kcat, records[0]);
    // The alert also takes the management-plane path, counted once in "total".
    EXPECT_TRUE(Eventually([] { return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentMp) >= 1; }));
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::Total), 1u);

    // Publishing off: no producer; the profile deleted: the certificate goes too.
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(0, nullptr), 7));
    EXPECT_FALSE(ids.HasKafkaClient());
    Profile(nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("kafka-broker-cert-korvel.pem")));
    EXPECT_TRUE(ids.KafkaConfigCopy().brokerList.empty());
    tarvex::zem::UuidMsg site;
    EXPECT_FALSE(ids.GetSiteId(&site));
}

TEST_F(KafkaIdsTest, CapturesGoToKafkaAndThenToTheManagementPlane) {
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    Profile(HostConfig(kafka_.Bootstraps(), dir_.Path(""), false));
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    EXPECT_TRUE(log_.Has({"Ids: missing site id in Common Agent Message"}));
    zem::test_support::KafkaTestConsumer consumer(kafka_.Bootstraps(), "ids-data-pcap");
    zem::hostsim::idps::IdpsSim sim(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    ASSERT_TRUE(sim.SendFlowSnip(77, 12));
    auto records = consumer.Read(1);
    ASSERT_EQ(records.size(), 1u) << log_.All();
    tarvex::zem::context::ids::PcapInfoMsg msg;
    ASSERT_TRUE(msg.ParseFromString(records[0]));
    ASSERT_EQ(msg.pcap_size(), 1);
    EXPECT_GT(msg.pcap(0).pcap_len(), 0u);
    // The management-plane sender reads the file again and removes it once sent.
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(sim.PcapPath(77, 12)); })) << log_.All();
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapAlertSentKafka), 1u);
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapProtoSentMp), 1u);
    // The delivery report of the capture record is counted under "pcap-sent-kafka-succeed".
    EXPECT_TRUE(Eventually(
        [] { return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapSentKafkaSucceed) >= 1; }));
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapSentKafkaFailed), 0u);
}

// A capture larger than the producer's message limit fills no record: it counts as dropped on
// Kafka, with its line, not as sent, and the capture still goes to the management plane.
TEST_F(KafkaIdsTest, ACaptureBatchTheProducerRefusesCountsAsDropped) {
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    Profile(HostConfig(kafka_.Bootstraps(), dir_.Path(""), true));
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    zem::hostsim::idps::IdpsSim sim(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    {
        std::ofstream big(sim.PcapPath(91, 4), std::ios::binary);
        big << std::string(2u << 20, 'p');
    }
    ASSERT_TRUE(sim.SendRaw(zem::hostsim::idps::IdpsSim::FlowSnipJson(91, 4, "vm-1")));
    ASSERT_TRUE(Eventually([] {
        return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapProtoDroppedKafka) == 1;
    })) << log_.All();
    EXPECT_TRUE(
        log_.Has({"CTX663", "(flow id: 91, snip timestamp: 4) is larger than a record may be, dropped"}))
        << log_.All();
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapProtoSentKafka), 0u);
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapAlertDroppedKafka), 1u);
}

// With the brokers away the producer's queue fills: a capture record it refuses counts as
// dropped and is never logged as sent.
TEST_F(KafkaIdsTest, ACaptureRecordTheFullQueueRefusesIsNotLoggedAsSent) {
    using IdsEvtEng::IdsCounter;
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    Profile(HostConfig(kafka_.Bootstraps(), dir_.Path(""), true));
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    ASSERT_TRUE(kafka_.BrokerDown(-1));
    const size_t captures = KiralClient::KafkaClient::kQueueMaxBytes / (900u << 10) + 8;
    tarvex::zem::context::ids::PcapInfoMsg batch;
    for (size_t i = 0; i < captures; ++i) {
        auto* pcap = batch.add_pcap();
        pcap->mutable_pcap_id()->set_left(i + 1);
        pcap->set_pcap_data(std::string(900u << 10, 'p'));
    }
    ids.Engine()->SendPcapMsgToKafka(&batch);
    const uint64_t refused = IdsEvtEng::IdsStats::Get(IdsCounter::PcapProtoDroppedKafka);
    EXPECT_GT(refused, 0u) << log_.All();
    EXPECT_EQ(log_.Count("Successfully sent pcap event msg to quelt and TOLV"), captures - refused);
    EXPECT_EQ(log_.Count("Sending pcap event msg to quelt and TOLV failed"), 0u);
    ASSERT_TRUE(kafka_.BrokerUp(-1));  // the queued records go before the producer is let go
}

TEST_F(KafkaIdsTest, FailedProducesAreCountedAndRecordsResume) {
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    Profile(HostConfig(kafka_.Bootstraps(), dir_.Path(""), true));
    ASSERT_EQ(ids.GetKafkaStatus(), 1);
    const uint64_t failedBefore = KiralClient::KafkaClient::FailedCount();
    kafka_.FailProduce(1);
    zem::test_support::KafkaTestConsumer consumer(kafka_.Bootstraps(), "ids-data");
    zem::hostsim::idps::IdpsSim sim(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    ASSERT_TRUE(sim.SendAlert(zem::hostsim::idps::AlertSpec()));
    ASSERT_TRUE(Eventually([&] { return KiralClient::KafkaClient::FailedCount() > failedBefore; }))
        << log_.All();
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::PcapSentKafkaFailed), failedBefore + 1);
    // The refused record counts as dropped, not as sent.
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertDroppedKafka), 1u);
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka), 0u);
    zem::hostsim::idps::AlertSpec next;
    next.signatureId = 42;
    ASSERT_TRUE(sim.SendAlert(next));
    auto records = consumer.Read(1);
    ASSERT_EQ(records.size(), 1u);
    tarvex::zem::context::ids::EventInfoMsg msg;
    ASSERT_TRUE(msg.ParseFromString(records[0]));
    EXPECT_EQ(msg.event_info(0).signature_id(), 42);
    EXPECT_TRUE(
        Eventually([] { return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka) == 1; }));
}

// "get/idsStatus" says whether IDS runs: with the toggle on and an engine whose queue size it
// cannot hold (so the engine is never made, CTX701), IDS is not running, whatever the toggle says.
TEST_F(KafkaIdsTest, TheStatusSaysWhetherTheEventEngineRuns) {
    ids.HandleSecurityFeatureToggle(Update(db::SECURITY_FEATURE_TOGGLE, Toggle(1, {{4, 1}}), 7));
    ASSERT_TRUE(ids.IsEnabled());
    EXPECT_TRUE(ids.IsRunning());

    ids.ResetForTest();
    params_.ids.kafkaQSize = IdsEvtEng::IdsEvtEngine::kMaxQueueSize + 1;
    boost::shared_ptr<zem::tarndb::TarnDbClient> none;
    ids.Initialize(params_, none);
    ids.HandleSecurityFeatureToggle(Update(db::SECURITY_FEATURE_TOGGLE, Toggle(1, {{4, 1}}), 7));
    ASSERT_TRUE(ids.IsEnabled());
    EXPECT_TRUE(log_.Has({"CTX701", "kafkaQSize 65535 outside 1-65534"})) << log_.All();
    EXPECT_FALSE(ids.IsRunning());
}

// zem-kafka-sim killed and started again: it comes back at another address, the host
// configuration names it, the producer is replaced and records resume there. The loss of the
// brokers is logged at info and raises the transmission alarm; the record handed over during the
// outage is in neither cluster and counts as dropped once the old producer gives up; the swap
// does not wait for that producer's flush (up to 10 s), so the intake goes on meanwhile.
TEST_F(KafkaIdsTest, AKilledClusterStartedAgainGetsTheRecordsOnceTheProfileNamesIt) {
    const std::string file = dir_.Path("bootstrap");
    zem::test_support::ChildProcess cluster;
    auto startCluster = [&](std::string* address) {
        std::filesystem::remove(file);
        ASSERT_TRUE(cluster.Start(
            {std::string(ZEM_BINARY_DIR) + "/hostsim/kafka/zem-kafka-sim", "--bootstrap-file", file}));
        ASSERT_TRUE(Eventually([&] {
            std::ifstream in(file);
            return static_cast<bool>(std::getline(in, *address)) && !address->empty();
        })) << "no bootstrap file";
    };
    std::string first;
    ASSERT_NO_FATAL_FAILURE(startCluster(&first));
    ids.HandleSecurityFeatureToggle(Update(db::SECURITY_FEATURE_TOGGLE, Toggle(1, {{4, 1}}), 7));
    ASSERT_TRUE(ids.IsEnabled());
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    Profile(HostConfig(first, dir_.Path(""), true));
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    zem::hostsim::idps::IdpsSim sim(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    zem::hostsim::idps::AlertSpec alert;
    alert.signatureId = 41;
    ASSERT_TRUE(sim.SendAlert(alert));
    {
        zem::test_support::KafkaTestConsumer consumer(first, "ids-data");
        ASSERT_EQ(consumer.Read(1).size(), 1u) << log_.All();
    }

    ASSERT_TRUE(
        Eventually([] { return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka) == 1; }));

    cluster.Stop();
    ASSERT_TRUE(Eventually(
        [&] {
            for (const auto& r : log_.Records()) {
                if (r.message.find("Quelt: Kafka broker(s) are down.") != std::string::npos &&
                    (r.priority & 7) == LOG_INFO)
                    return true;
            }
            return false;
        },
        std::chrono::seconds(20)))
        << log_.All();
    EXPECT_TRUE(Eventually([] {
        for (const auto& i : zem::monitoring::EventSourceControl::ActiveInstances()) {
            if (i.eventId == 83) return true;
        }
        return false;
    })) << log_.All();
    alert.signatureId = 42;  // handed to the producer while no broker answers
    const size_t batches = log_.Count("Sending batch of 1 events to quelt/TOLV");
    ASSERT_TRUE(sim.SendAlert(alert));
    ASSERT_TRUE(Eventually([&] { return log_.Count("Sending batch of 1 events to quelt/TOLV") > batches; }))
        << log_.All();
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka), 1u);

    std::string second;
    ASSERT_NO_FATAL_FAILURE(startCluster(&second));
    const auto before = std::chrono::steady_clock::now();
    Profile(HostConfig(second, dir_.Path(""), true));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3))
        << "the swap waited for a flush";
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    alert.signatureId = 43;
    ASSERT_TRUE(sim.SendAlert(alert));
    zem::test_support::KafkaTestConsumer consumer(second, "ids-data");
    auto records = consumer.Read(1);
    ASSERT_EQ(records.size(), 1u) << log_.All();
    tarvex::zem::context::ids::EventInfoMsg msg;
    ASSERT_TRUE(msg.ParseFromString(records[0]));
    EXPECT_EQ(msg.event_info(0).signature_id(), 43);
    ASSERT_TRUE(KiralClient::KafkaClient::WaitReleased(std::chrono::seconds(20)));
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertDroppedKafka), 1u);
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka), 2u);
    EXPECT_GE(KiralClient::KafkaClient::FailedCount(), 1u);
}

// A profile naming another trust store moves the broker certificate: the old file goes.
TEST_F(KafkaIdsTest, AChangedTrustStoreLeavesNoOldCertificateBehind) {
    zem::test_support::TempDir first{"ids-store-a"};
    zem::test_support::TempDir second{"ids-store-b"};
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    Profile(HostConfig(kafka_.Bootstraps(), first.Path(""), true));
    ASSERT_TRUE(std::filesystem::exists(first.Path("kafka-broker-cert-korvel.pem")));
    Profile(HostConfig(kafka_.Bootstraps(), second.Path(""), true));
    EXPECT_TRUE(std::filesystem::exists(second.Path("kafka-broker-cert-korvel.pem")));
    EXPECT_FALSE(std::filesystem::exists(first.Path("kafka-broker-cert-korvel.pem")));
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    Profile(nullptr);
    EXPECT_FALSE(std::filesystem::exists(second.Path("kafka-broker-cert-korvel.pem")));
}

// A trust store that is another user's link to a root-only folder: the write there is refused,
// and neither the next profile's change of store nor the disable removes root's own file in
// that folder, which the agent never wrote.
TEST_F(KafkaIdsTest, AStoreBehindAnotherUsersLinkLeadsNoRemoval) {
    zem::test_support::TempDir rootOnly{"ids-root-only"};
    ASSERT_EQ(::chmod(rootOnly.path().c_str(), 0700), 0);
    const std::string roots = rootOnly.Write("kafka-broker-cert-korvel.pem", "root's own");
    zem::test_support::TempDir links{"ids-links"};
    const std::string planted = links.Path("store");
    ASSERT_TRUE(zem::test_support::PlantLink(rootOnly.path().string(), planted));
    zem::test_support::TempDir next{"ids-store-next"};
    const auto rootsText = [&] {
        std::ifstream in(roots);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    Profile(HostConfig(kafka_.Bootstraps(), planted + "/", true));
    EXPECT_TRUE(log_.Has({"CTX652", planted, "is a link of another user"})) << log_.All();
    Profile(HostConfig(kafka_.Bootstraps(), next.Path(""), true));
    EXPECT_TRUE(std::filesystem::exists(next.Path("kafka-broker-cert-korvel.pem")));
    EXPECT_EQ(rootsText(), "root's own");
    Profile(HostConfig(kafka_.Bootstraps(), planted + "/", true));
    EXPECT_FALSE(std::filesystem::exists(next.Path("kafka-broker-cert-korvel.pem")));
    Profile(nullptr);
    EXPECT_EQ(rootsText(), "root's own");
}

// A producer replaced while its brokers stop answering (connections kept, no reply) would flush
// its queued record for 10 s: the stop cuts that short, so Shutdown's share of the take-down
// stays a few seconds, the record counts as dropped and the log says why.
TEST_F(KafkaIdsTest, TheStopCutsAReplacedProducersFinalFlushShort) {
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    Profile(HostConfig(kafka_.Bootstraps(), dir_.Path(""), true));
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    tarvex::zem::context::ids::EventInfoMsg msg;
    msg.add_event_info()->set_signature_id(5);
    KiralClient::DeliveryTally tally;
    tally.sent = {{IdsEvtEng::IdsCounter::AlertSentKafka, 1}};
    tally.failed = {{IdsEvtEng::IdsCounter::AlertDroppedKafka, 1}};
    ASSERT_EQ(ids.SendEventToKafka(msg, tally), 0);
    ASSERT_TRUE(
        Eventually([] { return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka) == 1; }));

    ASSERT_TRUE(kafka_.Stall(60 * 1000));
    ASSERT_EQ(ids.SendEventToKafka(msg, tally), 0);
    zem::hostsim::kafka::KafkaSim other;
    Profile(HostConfig(other.Bootstraps(), dir_.Path(""), true));  // the old producer goes
    const auto before = std::chrono::steady_clock::now();
    ids.Shutdown();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(4)) << "waited for the final flush";
    EXPECT_EQ(log_.Count("Ids: the stop cuts short the final flush of 1 replaced kafka producer(s)"), 1u)
        << log_.All();
    EXPECT_EQ(log_.Count("Quelt: Final kafka flush cut short by the stop, 1 messages undelivered to " +
                         kafka_.Bootstraps()),
              1u)
        << log_.All();
    EXPECT_TRUE(KiralClient::KafkaClient::WaitReleased(std::chrono::seconds(0)));
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertDroppedKafka), 1u);
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka), 1u);
    kafka_.Stall(0);
}

// The profile service may deliver before the IDS client starts: the brokers, the producer and the
// site id it set are still there after Initialize, and publishing switched on uses them.
TEST_F(KafkaIdsTest, AProfileDeliveredBeforeTheStartIsKept) {
    ProfileBeforeTheStart();
    ASSERT_TRUE(ids.HasKafkaClient());
    EXPECT_EQ(ids.GetKafkaStatus(), 0) << "plaintext is not known before the start";

    boost::shared_ptr<zem::tarndb::TarnDbClient> none;
    ids.Initialize(params_, none);
    tarvex::zem::UuidMsg site;
    ASSERT_TRUE(ids.GetSiteId(&site)) << log_.All();
    EXPECT_EQ(site.left(), 7u);
    EXPECT_EQ(ids.KafkaConfigCopy().brokerList, kafka_.Bootstraps() + ",");
    EXPECT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
}

// A producer made before the start has no capture topic (captures were not published then), and
// the start turns capture publishing on: a capture batch for Kafka finds no topic. It counts as
// dropped on Kafka, with its line, and the capture still reaches the management plane.
TEST_F(KafkaIdsTest, ACaptureBatchWithoutItsTopicCountsAsDropped) {
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    ProfileBeforeTheStart();
    log_.Clear();
    boost::shared_ptr<zem::tarndb::TarnDbClient> none;
    ids.Initialize(params_, none);
    ASSERT_TRUE(Eventually([&] { return log_.Count("Event consumption thread. Pipe read") == 1; }));
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    ASSERT_TRUE(ids.IsPcapPublishEnabled());
    ASSERT_EQ(ids.KafkaConfigCopy().idsPcapTopic, "");
    zem::hostsim::idps::IdpsSim sim(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    ASSERT_TRUE(sim.SendFlowSnip(77, 12));
    ASSERT_TRUE(Eventually([] { return IdsStats::Get(IdsCounter::PcapProtoDroppedKafka) == 1; }))
        << log_.All();
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapAlertDroppedKafka), 1u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapProtoSentKafka), 0u);
    EXPECT_EQ(log_.Count("Quelt: Empty pcap kafka topic object, cannot send msg"), 1u) << log_.All();
    EXPECT_TRUE(Eventually([] { return IdsStats::Get(IdsCounter::PcapProtoSentMp) == 1; })) << log_.All();
}

TEST_F(KafkaIdsTest, RepeatedAlertsOverFewKeysMergeIntoFewRecords) {
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    constexpr uint64_t kAlerts = 3000;
    const uint64_t recordsBefore = KiralClient::KafkaClient::DeliveredCount();
    ASSERT_NO_FATAL_FAILURE(RestartForBatches());
    ASSERT_EQ(sim_->SendAlerts(kAlerts, 4, 0), kAlerts);
    // Every alert taken in: passed on by the sender (counted in "total") or still queued.
    ASSERT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::Total) + Waiting() == kAlerts; }))
        << log_.All();
    clock_.Advance(IdsEvtEng::IdsEvtEngine::kKafkaLinger);  // the rest goes at the deadline
    ASSERT_TRUE(Eventually([] { return IdsStats::Get(IdsCounter::AlertSentKafka) == kAlerts; }))
        << IdsStats::Get(IdsCounter::AlertSentKafka);
    // A pass per batch of 1,024 (and one more that a wake-up during a pass may start), each
    // record at most one entry per key.
    const uint64_t records = KiralClient::KafkaClient::DeliveredCount() - recordsBefore;
    EXPECT_LE(records, 6u);
    EXPECT_LE(IdsStats::Get(IdsCounter::ProtoSentKafka), 4 * records);
}

// The alerts the Kafka sender takes also go the management-plane way, each once and in the order
// they came, while their records go to Kafka: a burst over a full critical queue. Of 3,000 alerts
// of one pair the rate limiter passes 2,500; the critical queue takes the first 1,000 of them and
// refuses the other 1,500, each refusal with its line.
TEST_F(KafkaIdsTest, AlertsForKafkaReachTheManagementPlaneQueueEachOnceInTheirOrder) {
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    constexpr uint64_t kAlerts = 3000;
    params_.ids.criticalSendFreqS = 3600;  // the critical queue is not emptied meanwhile
    params_.ids.rateLimitThresholdCrit = 2500;
    ASSERT_NO_FATAL_FAILURE(RestartForBatches(1000));
    ASSERT_EQ(sim_->SendAlerts(kAlerts, kAlerts, 0), kAlerts);
    ASSERT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::Total) + Waiting() == kAlerts; }))
        << log_.All();
    clock_.Advance(IdsEvtEng::IdsEvtEngine::kKafkaLinger);
    ASSERT_TRUE(Eventually([] { return IdsStats::Get(IdsCounter::Total) == kAlerts; }));
    ASSERT_TRUE(Eventually([] { return IdsStats::Get(IdsCounter::AlertSentKafka) == kAlerts; }))
        << IdsStats::Get(IdsCounter::AlertSentKafka);
    EXPECT_EQ(IdsStats::Get(IdsCounter::RateLimitedDrops), 500u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::Critical), 2500u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::DroppedQ), 1500u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::DroppedKafkaQ), 0u);
    EXPECT_EQ(log_.Count("Failed to add event to critical queue, current size = 1000, max size = 1000"),
              1500u);
    // The flows are numbered in the order the engine sent them.
    for (uint64_t flow = 1; flow <= 1000; ++flow) {
        auto event = ids.Engine()->PopCritEvent();
        ASSERT_NE(event, nullptr) << flow;
        ASSERT_EQ(event->flowId, flow);
        EXPECT_EQ(event->count, 0) << "queued as it came, not as merged for Kafka";
        EXPECT_EQ(event->bytesToServer, zem::hostsim::idps::AlertSpec().bytesToServer);
    }
    EXPECT_EQ(ids.Engine()->PopCritEvent(), nullptr);
}

// The Kafka sender hands what it takes to the management-plane feeder, which may fall behind.
// These hold the feeder at its first refusal by a full critical queue of 100 (the gate on that
// line), then send batches of 1,024 alerts, each taken by a pass of its own: the first is the
// feeder's, seven more wait for it (a Kafka queue's worth, 8,192, in all) and the ninth pass
// waits for room.
class KafkaFeederTest : public KafkaIdsTest {
  protected:
    static constexpr uint64_t kBatch = 1024;  // the sender's batch count, with a queue of 8,192
    static constexpr uint64_t kRoom = 8192;   // the Kafka queue's size, which RestartForBatches sets
    static constexpr uint64_t kCritical = 100;
    static constexpr const char* kRefusal =
        "Failed to add event to critical queue, current size = 100, max size = 100";

    void TearDown() override {
        gate_.Open();  // a test that failed early leaves no thread held for the take-down
        KafkaIdsTest::TearDown();
    }

    void HoldTheFeederBehindNinePasses() {
        params_.ids.criticalSendFreqS = 3600;  // the critical queue is not emptied meanwhile
        params_.ids.rateLimitThresholdCrit = 1000000;
        ASSERT_NO_FATAL_FAILURE(RestartForBatches(static_cast<int32_t>(kCritical)));
        for (size_t pass = 1; pass <= 9; ++pass) {
            ASSERT_EQ(sim_->SendAlerts(kBatch, 1000, 0), kBatch);
            ASSERT_TRUE(Eventually([&] { return log_.Count("Kafka events deduped from 1024 to") == pass; }))
                << "pass " << pass;
            if (pass == 1) {
                ASSERT_TRUE(Eventually([&] { return gate_.Held() == 1; })) << "the feeder's refusal";
            }
        }
        // Eight passes' records were handed over and their records sent; the ninth waits before
        // it sends, and the feeder has passed on its first 101.
        ASSERT_TRUE(Eventually([] {
            return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka) == 8 * kBatch;
        })) << IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka);
        EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::Total), kCritical + 1);
    }

    // What the sender took: its records' alerts, sent or dropped as their delivery was reported.
    static uint64_t Taken() {
        using IdsEvtEng::IdsCounter;
        using IdsEvtEng::IdsStats;
        return IdsStats::Get(IdsCounter::AlertSentKafka) + IdsStats::Get(IdsCounter::AlertDroppedKafka);
    }

    // Every alert the sender took went through the rate limiter and the critical queue.
    void ExpectEveryTakenAlertQueued(uint64_t taken) {
        using IdsEvtEng::IdsCounter;
        using IdsEvtEng::IdsStats;
        EXPECT_EQ(Taken(), taken);
        EXPECT_EQ(IdsStats::Get(IdsCounter::Total), taken);
        EXPECT_EQ(IdsStats::Get(IdsCounter::RateLimitedDrops), 0u);
        EXPECT_EQ(IdsStats::Get(IdsCounter::Critical), taken);
        EXPECT_EQ(IdsStats::Get(IdsCounter::DroppedQ), taken - kCritical);
        EXPECT_EQ(log_.Count(kRefusal), taken - kCritical);
    }

    LogLineGate gate_{kRefusal};
};

// While the sender waits for room it takes nothing more: the Kafka queue fills and refuses the
// newest alerts. Once the feeder goes on, the waiting pass and then the queued alerts go both
// ways, each once.
TEST_F(KafkaFeederTest, TheSenderWaitsForRoomWithAtMostAQueueOfRecordsHandedOver) {
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    ASSERT_NO_FATAL_FAILURE(HoldTheFeederBehindNinePasses());
    ASSERT_EQ(sim_->SendAlerts(kRoom + 500, 1000, 0), kRoom + 500);
    ASSERT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::DroppedKafkaQ) == 500; }))
        << IdsStats::Get(IdsCounter::DroppedKafkaQ);
    EXPECT_EQ(Waiting(), static_cast<int32_t>(kRoom));
    EXPECT_EQ(log_.Count("Failed to add event to kafka queue, current size = 8192, max size = 8192"), 500u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::Total), kCritical + 1);
    gate_.Open();
    constexpr uint64_t kTaken = 9 * kBatch + kRoom;
    ASSERT_TRUE(Eventually([] { return Taken() == kTaken && IdsStats::Get(IdsCounter::Total) == kTaken; }))
        << Taken() << " taken, " << IdsStats::Get(IdsCounter::Total) << " queued";
    EXPECT_EQ(Waiting(), 0);
    ExpectEveryTakenAlertQueued(kTaken);
}

// The stop comes while the sender waits for room and the feeder is held; once the feeder goes on,
// the stop ends it only after it queued every record handed to it (the producer's end then
// reports every record sent).
TEST_F(KafkaFeederTest, TheStopQueuesEveryRecordHandedToTheFeeder) {
    ASSERT_NO_FATAL_FAILURE(HoldTheFeederBehindNinePasses());
    std::thread stopper([&] { ids.ResetForTest(); });
    const bool stopping =
        Eventually([&] { return log_.Count("Interrupting IDS event processing threads") == 1; });
    gate_.Open();
    stopper.join();
    ASSERT_TRUE(stopping);
    ExpectEveryTakenAlertQueued(9 * kBatch);
}

TEST_F(KafkaIdsTest, AlertsBelowTheBatchCountGoAtTheDeadlineAsOneRecord) {
    ASSERT_NO_FATAL_FAILURE(RestartForBatches());
    zem::test_support::KafkaTestConsumer consumer(kafka_.Bootstraps(), "ids-data");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sim_->SendAlert(zem::hostsim::idps::AlertSpec()));
    ASSERT_TRUE(Eventually([&] { return Waiting() == 3; })) << log_.All();
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::Total), 0u);  // the sender still waits
    clock_.Advance(IdsEvtEng::IdsEvtEngine::kKafkaLinger);
    ExpectOneRecordOfOneEntry(&consumer, 3);
}

// The router looks at the Kafka sender's deadline after each batch, not only when it waits for
// one: a router that always finds a batch waiting still wakes the sender at the deadline. Here it
// is held at one bad datagram's record after another, each in a batch of its own.
TEST_F(KafkaIdsTest, TheDeadlineWakesTheSenderWhileTheRouterAlwaysHasABatch) {
    ASSERT_NO_FATAL_FAILURE(RestartForBatches());
    pid_t reader = 0;
    for (const auto& r : log_.Records()) {
        const size_t at = r.message.find(" tid=\"");
        if (r.message.find("Event consumption thread. Pipe read") != std::string::npos &&
            at != std::string::npos)
            reader = static_cast<pid_t>(std::stol(r.message.substr(at + 6)));
    }
    ASSERT_NE(reader, 0) << log_.All();
    zem::test_support::KafkaTestConsumer consumer(kafka_.Bootstraps(), "ids-data");
    LogLineGate gate("Parsing JSON string returns invalid value");
    ASSERT_TRUE(sim_->SendAlert(zem::hostsim::idps::AlertSpec()));
    ASSERT_TRUE(Eventually([&] { return Waiting() == 1; })) << log_.All();
    ASSERT_TRUE(sim_->SendRaw("junk"));
    ASSERT_TRUE(Eventually([&] { return gate.Held() == 1; })) << log_.All();
    // The second one from a socket of the test's own: once the reader has taken it and waits
    // for the socket again, its batch waits for the router.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, params_.ids.idsSocketName.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    ASSERT_EQ(send(fd, "junk", 4, MSG_NOSIGNAL), 4) << strerror(errno);
    ASSERT_TRUE(Eventually([&] {
        int unread = -1;
        return ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0 &&
               zem::test_support::BlockedIn(reader, {SYS_select, SYS_pselect6});
    })) << log_.All();
    close(fd);

    clock_.Advance(IdsEvtEng::IdsEvtEngine::kKafkaLinger);
    gate.PassOne();
    // The sender's own period is a minute: only the deadline sends the alert now.
    ExpectOneRecordOfOneEntry(&consumer, 1);
    ASSERT_TRUE(Eventually([&] { return gate.Held() == 1; })) << "held at the second one";
    gate.Open();
}

// Each Kafka record entry carries its alert's web-request pairs, then its detector and IDS-mode
// pairs, read back from the cluster as the IDS engine's datagrams gave them: a mode without a
// detector gives the mode alone, and an alert with neither gets no pairs.
TEST_F(KafkaIdsTest, KafkaEntriesCarryTheWebRequestDetectorAndModePairs) {
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    Profile(HostConfig(kafka_.Bootstraps(), dir_.Path(""), true));
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        int32_t signature;
        const char* http;      // the datagram's "http" member, if any
        const char* metadata;  // the members of "alert.metadata"
        Pairs pairs;
    };
    const Case cases[] = {
        {7001,
         R"("http":{"hostname":"ulvo-1.example","http_port":8080,"url":"/index.html"},)",
         R"("flip_endpoints":["false"],"detector_id":[5],"ids_mode":["IPS"])",
         {{"http_hostname", "ulvo-1.example"},
          {"http_port", "8080"},
          {"http_url", "/index.html"},
          {"detector_id", "5"},
          {"ids_mode", "IPS"}}},
        {7002,
         R"("http":{"url":"HTTPS://knic1@ulvo-2.example:8443/a/b"},)",
         R"("flip_endpoints":["false"],"ids_mode":["IDS"])",
         {{"http_protocol", "https"},
          {"http_hostname", "ulvo-2.example"},
          {"http_port", "8443"},
          {"http_url", "/a/b"},
          {"ids_mode", "IDS"}}},
        {7003, "", R"("flip_endpoints":["false"])", {}},
    };
    zem::test_support::KafkaTestConsumer consumer(kafka_.Bootstraps(), "ids-data");
    zem::hostsim::idps::IdpsSim sim(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    for (const Case& c : cases) {
        zem::hostsim::idps::AlertSpec alert;
        alert.signatureId = c.signature;
        std::string datagram = zem::hostsim::idps::IdpsSim::AlertJson(alert);
        const std::string plain = R"("metadata":{"flip_endpoints":["false"]})";
        const size_t metadata = datagram.find(plain);
        ASSERT_NE(metadata, std::string::npos) << datagram;
        datagram.replace(metadata, plain.size(), std::string("\"metadata\":{") + c.metadata + "}");
        datagram.insert(datagram.find(R"("flow":{)"), c.http);
        ASSERT_TRUE(sim.SendRaw(datagram));
    }
    std::map<int32_t, Pairs> got;
    while (got.size() < std::size(cases)) {
        auto records = consumer.Read(1);
        ASSERT_EQ(records.size(), 1u) << log_.All();
        tarvex::zem::context::ids::EventInfoMsg msg;
        ASSERT_TRUE(msg.ParseFromString(records[0]));
        for (const auto& info : msg.event_info()) {
            Pairs& pairs = got[info.signature_id()];
            for (const auto& m : info.metadata()) pairs.emplace_back(m.key(), m.value());
        }
    }
    for (const Case& c : cases) EXPECT_EQ(got[c.signature], c.pairs) << c.signature;
    EXPECT_EQ(log_.Count("errorCode=\"CTX729\""), 0u) << log_.All();
}

// Alerts with one absent or bad key, through the event socket while Kafka is ready: each costs
// one error record, naming its first fault and the number of faults, and reaches Kafka and then
// the management plane with that key (and what depends on it) at its default.
TEST_F(KafkaIdsTest, AlertsWithOneOddFieldReachKafkaAndTheManagementPlaneWithItsDefault) {
    using tarvex::zem::context::ids::EventInfo;
    using tarvex::zem::context::ids::EventInfoMsg;
    std::mutex mutex;
    std::vector<EventInfo> mp;
    CtxtChannel::GetInstance().SetTransport([&](const CtxtMsg& m, bool) {
        EventInfoMsg msg;
        if (m.GetAppId() == "1801" && m.GetPayload() &&
            msg.ParseFromString(m.GetPayload()->SerializeAsString())) {
            std::lock_guard<std::mutex> guard(mutex);
            for (const EventInfo& e : msg.event_info()) mp.push_back(e);
        }
        return 0;
    });
    ASSERT_NO_FATAL_FAILURE(PublishToTheCluster());
    auto replace = [](std::string* text, const std::string& from, const std::string& to) {
        const size_t at = text->find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << *text;
        text->replace(at, from.size(), to);
    };
    struct Case {
        int32_t signature;
        std::function<void(std::string*)> edit;
        const char* code;
        const char* error;
        std::function<void(const EventInfo&)> check;
    };
    const Case cases[] = {
        {9001,
         [](std::string* text) {
             // The datagram ends with its "zem_metadata" member.
             text->erase(text->find(R"(,"zem_metadata":)"), std::string::npos);
             text->push_back('}');
         },
         "CTX729",
         "Exception while retrieving flow src IP from JSON, No such node (zem_metadata.flow_src_ip); "
         "defaults "
         "used (8 faults)",
         [](const EventInfo& e) {
             EXPECT_FALSE(e.has_attacker_is_initiator());
             EXPECT_FALSE(e.has_flow_dir_is_one());
             EXPECT_FALSE(e.has_rule_id());
             EXPECT_FALSE(e.has_tenant_context());
             EXPECT_FALSE(e.has_user());
             EXPECT_FALSE(e.has_vnic_id());
             EXPECT_FALSE(e.has_vm_uuid());
             EXPECT_FALSE(e.has_profile_id());
             EXPECT_FALSE(e.has_lsp_uuid());
             EXPECT_FALSE(e.has_session_dir());
             EXPECT_EQ(e.action(), tarvex::zem::context::ids::EVENT_ACTION_ALLOWED);
         }},
        {9002, [&](std::string* text) { replace(text, R"("action":"allowed")", R"("action":"ALLOWED")"); },
         "CTX731", "Invalid effective flow action received: ALLOWED; defaults used (1 faults)",
         [](const EventInfo& e) {
             EXPECT_FALSE(e.has_action());
             EXPECT_TRUE(e.flow_dir_is_one());
         }},
        {9003, [&](std::string* text) { replace(text, R"("flow_dir":1)", R"("flow_dir":3)"); }, "CTX731",
         "Invalid flow dir received: 3; defaults used (1 faults)",
         [](const EventInfo& e) {
             EXPECT_FALSE(e.has_flow_dir_is_one());
             EXPECT_EQ(e.rule_id(), 1001);
         }},
        {9004,
         [&](std::string* text) {
             replace(text, R"("bytes_toserver":1500)", R"("bytes_toserver":2147483648)");
         },
         "CTX729",
         "Exception while retrieving bytes to server from JSON, conversion of data to type \"signed "
         "integer\" failed; "
         "defaults used (1 faults)",
         [](const EventInfo& e) {
             EXPECT_FALSE(e.has_bytes_to_server());
             EXPECT_EQ(e.bytes_to_client(), 300);
         }},
    };
    zem::test_support::KafkaTestConsumer consumer(kafka_.Bootstraps(), "ids-data");
    zem::hostsim::idps::IdpsSim sim(params_.ids.idsSocketName, params_.ids.pcapDirPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        log_.Clear();
        zem::hostsim::idps::AlertSpec alert;
        alert.signatureId = c.signature;
        std::string datagram = zem::hostsim::idps::IdpsSim::AlertJson(alert);
        ASSERT_NO_FATAL_FAILURE(c.edit(&datagram));
        ASSERT_TRUE(sim.SendRaw(datagram));
        auto records = consumer.Read(1);
        ASSERT_EQ(records.size(), 1u) << log_.All();
        EventInfoMsg msg;
        ASSERT_TRUE(msg.ParseFromString(records[0]));
        ASSERT_EQ(msg.event_info_size(), 1);
        const EventInfo kafka = msg.event_info(0);
        EXPECT_EQ(kafka.signature_id(), c.signature);
        EXPECT_EQ(kafka.count(), 1);
        c.check(kafka);
        EventInfo queued;
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> guard(mutex);
            for (const EventInfo& e : mp) {
                if (e.signature_id() == c.signature) queued = e;
            }
            return queued.has_signature_id();
        })) << log_.All();
        c.check(queued);
        // Every Kafka pass here also logs that there is no transport-node proxy to name the node.
        std::vector<std::string> errors;
        for (const auto& r : log_.Records()) {
            if ((r.priority & 7) <= LOG_ERR &&
                r.message.find("Ids: Failed to get Tn proxy client") == std::string::npos)
                errors.push_back(r.message);
        }
        ASSERT_EQ(errors.size(), 1u) << log_.All();
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(std::string("errorCode=\"") + c.code + "\""), std::string::npos)
            << errors[0];
    }
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::Total), std::size(cases));
    EXPECT_TRUE(Eventually(
        [&] { return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka) == std::size(cases); }));
}

// Full Kafka queues while Kafka is ready. An alert the full event queue refuses counts in
// "dropped-kafka-q" and goes nowhere; a capture the full capture queue refuses loses its file
// (nothing counts it). What was queued reaches the cluster at the senders' next passes, and the
// management-plane path after it. The engine is not started: its passes run on this thread.
TEST_F(KafkaIdsTest, FullKafkaQueuesRefuseTheNewestAndTheQueuedReachTheCluster) {
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    ids.HandleGlobalConfig(Update(db::GLOBAL_CONFIG, EventConfig(1, nullptr), 7));
    Profile(HostConfig(kafka_.Bootstraps(), dir_.Path(""), true));
    ASSERT_EQ(ids.GetKafkaStatus(), 1) << log_.All();
    CtxtIdsConfig config = params_.ids;
    config.kafkaQSize = 2;
    config.pcapKafkaQSize = 2;
    config.pcapDirPath = dir_.Path("full-pcaps");
    std::filesystem::create_directories(config.pcapDirPath);
    IdsEvtEng::IdsEvtEngine engine(config);
    for (int32_t signature : {8001, 8002, 8003}) {
        zem::hostsim::idps::AlertSpec alert;
        alert.signatureId = signature;
        alert.flowId = static_cast<uint64_t>(signature);
        engine.RouteDatagram(zem::hostsim::idps::IdpsSim::AlertJson(alert));
    }
    EXPECT_EQ(IdsStats::Get(IdsCounter::DroppedKafkaQ), 1u);
    EXPECT_TRUE(log_.Has({"CTX728", "Failed to add event to kafka queue, current size = 2, max size = 2"}))
        << log_.All();
    for (uint64_t flow : {1, 2, 3}) {
        dir_.Write("full-pcaps/" + std::to_string(flow) + ".9.pcap", "capture-" + std::to_string(flow));
        engine.RouteDatagram(zem::hostsim::idps::IdpsSim::FlowSnipJson(flow, 9, "vm-1"));
    }
    EXPECT_TRUE(
        log_.Has({"CTX728", "Failed to add event to pcap kafka queue, current size = 2, max size = 2"}))
        << log_.All();
    EXPECT_FALSE(std::filesystem::exists(engine.PcapPath(3, 9))) << "the refused capture's file goes";
    EXPECT_TRUE(std::filesystem::exists(engine.PcapPath(1, 9)));
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapDroppedQ), 0u);
    int32_t q[14] = {};
    engine.GetQueueStats(q);
    EXPECT_EQ(q[9], 2);
    EXPECT_EQ(q[13], 2);
    EXPECT_EQ(IdsStats::Get(IdsCounter::Total), 0u) << "nothing reached the management-plane path yet";

    engine.SendKafkaEventsPass();
    engine.SendPcapsKafkaPass();
    zem::test_support::KafkaTestConsumer events(kafka_.Bootstraps(), "ids-data");
    auto records = events.Read(1);
    ASSERT_EQ(records.size(), 1u) << log_.All();
    tarvex::zem::context::ids::EventInfoMsg msg;
    ASSERT_TRUE(msg.ParseFromString(records[0]));
    std::set<int32_t> signatures;
    for (const auto& info : msg.event_info()) signatures.insert(info.signature_id());
    EXPECT_EQ(signatures, (std::set<int32_t>{8001, 8002}));
    zem::test_support::KafkaTestConsumer captures(kafka_.Bootstraps(), "ids-data-pcap");
    records = captures.Read(1);
    ASSERT_EQ(records.size(), 1u) << log_.All();
    tarvex::zem::context::ids::PcapInfoMsg pcaps;
    ASSERT_TRUE(pcaps.ParseFromString(records[0]));
    ASSERT_EQ(pcaps.pcap_size(), 2);
    EXPECT_EQ(pcaps.pcap(0).pcap_data(), "capture-1");
    EXPECT_EQ(pcaps.pcap(1).pcap_data(), "capture-2");
    EXPECT_TRUE(Eventually([] { return IdsStats::Get(IdsCounter::AlertSentKafka) == 2; }));
    EXPECT_EQ(IdsStats::Get(IdsCounter::Total), 2u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapAlertTotal), 2u);
    EXPECT_TRUE(std::filesystem::exists(engine.PcapPath(1, 9))) << "the Kafka sender keeps the files";
}

// A pass of 20,000 alerts of distinct keys (each its own source) makes a batch of more than 2 MB,
// beyond what the producer takes in one record: it goes as several records, each within the
// producer's limit, and every alert is read back from the cluster, counted as sent once. The
// engine is not started: its pass runs on this thread.
TEST_F(KafkaIdsTest, APassLargerThanARecordGoesAsSeveralRecords) {
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    constexpr int kAlerts = 20000;
    log_.AtLevel(zem::LOG_LEVEL_INFO);  // a line per alert otherwise
    ASSERT_NO_FATAL_FAILURE(PublishToTheCluster());
    const size_t limit = ids.GetKafkaRecordLimit();
    // librdkafka's default of 1,000,000 bytes less a record's 36-byte header and its batch's
    // 61-byte header: the figure itself, so that a changed framing shows here.
    EXPECT_EQ(limit, 999903u) << "librdkafka's default less the record's framing";
    CtxtIdsConfig config = params_.ids;
    config.kafkaQSize = kAlerts;
    config.criticalQSize = kAlerts;
    IdsEvtEng::IdsEvtEngine engine(config);
    for (int i = 0; i < kAlerts; ++i) {
        zem::hostsim::idps::AlertSpec alert;
        alert.srcIp = zem::hostsim::idps::IdpsSim::SourceOf(static_cast<uint64_t>(i) + 1);
        engine.RouteDatagram(zem::hostsim::idps::IdpsSim::AlertJson(alert));
    }
    engine.SendKafkaEventsPass();
    zem::test_support::KafkaTestConsumer consumer(kafka_.Bootstraps(), "ids-data");
    std::set<std::string> sources;
    size_t records = 0;
    size_t entries = 0;
    while (entries < static_cast<size_t>(kAlerts)) {
        auto got = consumer.Read(1);
        ASSERT_EQ(got.size(), 1u) << entries << " entries read\n" << log_.All();
        ++records;
        EXPECT_LE(got[0].size(), limit);
        tarvex::zem::context::ids::EventInfoMsg msg;
        ASSERT_TRUE(msg.ParseFromString(got[0]));
        EXPECT_EQ(msg.site_uuid().left(), 7u);
        EXPECT_EQ(msg.version(), 1);
        for (const auto& info : msg.event_info()) {
            ++entries;
            EXPECT_EQ(info.count(), 1);
            sources.insert(IdsEvtEng::IpAddressToString(info.attacker_ip()));
        }
    }
    EXPECT_EQ(sources.size(), static_cast<size_t>(kAlerts));
    EXPECT_GE(records, 3u);
    ASSERT_TRUE(Eventually([] { return IdsStats::Get(IdsCounter::AlertSentKafka) == kAlerts; }))
        << IdsStats::Get(IdsCounter::AlertSentKafka) << " sent, "
        << IdsStats::Get(IdsCounter::AlertDroppedKafka) << " dropped";
    EXPECT_EQ(IdsStats::Get(IdsCounter::ProtoSentKafka), static_cast<uint64_t>(kAlerts));
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertDroppedKafka), 0u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::Total), static_cast<uint64_t>(kAlerts));
}

// A capture batch of 1.2 MB (three captures of 400 KB) goes as two records, the captures in their
// order; a capture of 2 MiB in the same batch could fill no record of its own: it is counted as
// dropped with its line, and the others still go.
TEST_F(KafkaIdsTest, ACaptureBatchLargerThanARecordArrivesInParts) {
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    ASSERT_NO_FATAL_FAILURE(PublishToTheCluster());
    CtxtIdsConfig config = params_.ids;
    config.pcapDirPath = dir_.Path("large-pcaps");
    std::filesystem::create_directories(config.pcapDirPath);
    IdsEvtEng::IdsEvtEngine engine(config);
    const std::vector<std::pair<uint64_t, size_t>> captures = {
        {1, 400 * 1000}, {2, 400 * 1000}, {3, 2u << 20}, {4, 400 * 1000}};
    for (const auto& [flow, bytes] : captures) {
        dir_.Write("large-pcaps/" + std::to_string(flow) + ".9.pcap",
                   std::string(bytes, static_cast<char>('0' + flow)));
        engine.RouteDatagram(zem::hostsim::idps::IdpsSim::FlowSnipJson(flow, 9, "vm-1"));
    }
    engine.SendPcapsKafkaPass();
    EXPECT_TRUE(log_.Has({"CTX663", "Ids: kafka pcap entry of 2097",
                          "(flow id: 3, snip timestamp: 9) is larger than a record may be, dropped"}))
        << log_.All();
    zem::test_support::KafkaTestConsumer consumer(kafka_.Bootstraps(), "ids-data-pcap");
    auto records = consumer.Read(2);
    ASSERT_EQ(records.size(), 2u) << log_.All();
    std::vector<std::vector<uint64_t>> flows;
    for (const std::string& record : records) {
        tarvex::zem::context::ids::PcapInfoMsg msg;
        ASSERT_TRUE(msg.ParseFromString(record));
        flows.emplace_back();
        for (const auto& pcap : msg.pcap()) {
            flows.back().push_back(pcap.pcap_id().left());
            EXPECT_EQ(pcap.pcap_data(),
                      std::string(400 * 1000, static_cast<char>('0' + pcap.pcap_id().left())));
        }
    }
    EXPECT_EQ(flows, (std::vector<std::vector<uint64_t>>{{1, 2}, {4}}));
    ASSERT_TRUE(Eventually([] { return IdsStats::Get(IdsCounter::PcapAlertSentKafka) == 2; })) << log_.All();
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapProtoSentKafka), 3u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapProtoDroppedKafka), 1u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapAlertDroppedKafka), 1u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapAlertTotal), 4u)
        << "every capture goes the management-plane way too";
}

TEST_F(KafkaIdsTest, AnUntrustedTrustStoreFallsBackToTheDefaultDirectory) {
    for (const std::string& store :
         {std::string("relative/"), dir_.Path("") + "../", std::string("/no/such/dir/")}) {
        KiralClient::KafkaConfig c;
        KiralClient::KafkaClient::SetBrokerConfig(&c, {"127.0.0.1:1"}, "PEM", store);
        EXPECT_EQ(c.certDir, KiralClient::KafkaClient::kDefaultCertDir) << store;
    }
    KiralClient::KafkaConfig c;
    KiralClient::KafkaClient::SetBrokerConfig(&c, {"127.0.0.1:1"}, "PEM", dir_.Path(""));
    EXPECT_EQ(c.certDir, dir_.Path(""));
}

}  // namespace
}  // namespace Ctxt
