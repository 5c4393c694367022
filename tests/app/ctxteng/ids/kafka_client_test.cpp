#include "app/ctxteng/ids/kafka_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>

#include "app/ctxteng/ids/ids_stats.h"
#include "framework/logger.h"
#include "framework/util/take_down_deadline.h"
#include "hostsim/kafka/kafka_sim.h"
#include "proto/context_ids.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/kafka_peer.h"
#include "tests/fixtures/log_line_gate.h"
#include "tests/fixtures/planted_link.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/thread_state.h"

namespace Ctxt::KiralClient {
namespace {

using zem::test_support::Eventually;
using zem::test_support::SyslogCapture;

// Records the alarm calls of every client while it lives.
class AlarmRecorder {
  public:
    AlarmRecorder() {
        KafkaClient::SetAlarmFunction([this](const std::string& brokers, bool raise) {
            std::lock_guard<std::mutex> guard(mutex_);
            calls_.push_back((raise ? "raise " : "clear ") + brokers);
        });
    }
    ~AlarmRecorder() { KafkaClient::SetAlarmFunction(nullptr); }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

KafkaConfig LoopbackConfig(const std::string& bootstrap) {
    KafkaConfig c;
    c.brokerList = bootstrap + ",";
    c.idsEventTopic = "ids-data";
    c.idsPcapTopic = "ids-data-pcap";
    c.plaintextLoopback = true;
    return c;
}

// A record of `alerts` alerts: sent or dropped once its delivery is reported.
DeliveryTally AlertTally(uint64_t alerts) {
    DeliveryTally tally;
    tally.sent = {{IdsEvtEng::IdsCounter::AlertSentKafka, alerts}};
    tally.failed = {{IdsEvtEng::IdsCounter::AlertDroppedKafka, alerts}};
    return tally;
}

tarvex::zem::context::ids::EventInfo Event(int32_t sig) {
    tarvex::zem::context::ids::EventInfo e;
    e.set_signature_id(sig);
    e.set_signature("ET SCAN");
    return e;
}

TEST(KafkaClientTest, ConfigurationsRefusedBeforeAProducerIsMade) {
    struct Case {
        const char* name;
        KafkaConfig config;
    };
    KafkaConfig onlyPcap;
    onlyPcap.brokerList = "10.0.0.1:9093,";
    onlyPcap.brokerCert = "PEM";
    onlyPcap.idsPcapTopic = "ids-data-pcap";
    KafkaConfig noCert = onlyPcap;
    noCert.brokerCert.clear();
    noCert.idsEventTopic = "ids-data";
    KafkaConfig noBrokers = onlyPcap;
    noBrokers.brokerList.clear();
    noBrokers.idsEventTopic = "ids-data";
    KafkaConfig plaintextElsewhere = noCert;  // the plaintext key covers loopback brokers only
    plaintextElsewhere.plaintextLoopback = true;
    const Case cases[] = {{"only the capture topic", onlyPcap},
                          {"no certificate", noCert},
                          {"no brokers", noBrokers},
                          {"plaintext to a remote broker", plaintextElsewhere}};
    for (const Case& c : cases) {
        SyslogCapture logs;
        KafkaClient client(c.config);
        EXPECT_FALSE(client.IsConfigured()) << c.name;
        EXPECT_EQ(logs.Count("Quelt: kafka broker or certificate or topic empty"), 1u) << c.name;
        client.SendEventMsg(Event(1));
        EXPECT_EQ(logs.Count("Quelt: Empty event kafka topic object, cannot send msg"), 1u) << c.name;
    }
}

TEST(KafkaClientTest, BrokerConfigAndFilePaths) {
    KafkaConfig c;
    KafkaClient::SetBrokerConfig(&c, {"10.0.0.1:9093", "10.0.0.2:9093"}, "PEM", "");
    EXPECT_EQ(c.brokerList, "10.0.0.1:9093,10.0.0.2:9093,");
    EXPECT_EQ(c.brokerCert, "PEM");
    EXPECT_EQ(KafkaClient::BrokerCertPath(c), "/etc/tarvex/zem/kafka-broker-cert-korvel.pem");
    KafkaClient::SetBrokerConfig(&c, {}, "PEM", "/opt/store");
    EXPECT_EQ(c.brokerList, "");
    EXPECT_EQ(KafkaClient::BrokerCertPath(c), "/opt/storekafka-broker-cert-korvel.pem");

    struct Case {
        const char* list;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:9092,", true},
        {"127.0.0.1:1,127.5.5.5:2", true},
        {"localhost:9092", true},
        {"[::1]:9092,", true},
        {"127.0.0.1:1,10.0.0.1:2", false},
        {"example.com:9092", false},
        {"", false},
        {",", false},
        {"[::1:9092", false},
        {"0.0.0.0:9092", false},
    };
    for (const Case& k : cases) EXPECT_EQ(KafkaClient::AllLoopback(k.list), k.loopback) << k.list;
}

TEST(KafkaClientTest, TopicsOfTheHostConfiguration) {
    KafkaConfig c;
    c.idsEventTopic = "ids-data";
    KafkaClient::SetTopics(&c, {{2, "guest-a"}, {4, "metrics"}, {3, "other"}, {2, "guest-b"}});
    EXPECT_EQ(c.contextTopic, "guest-b");
    EXPECT_EQ(c.metricsTopic, "metrics");
    EXPECT_EQ(c.idsEventTopic, "ids-data");
}

TEST(KafkaClientTest, BrokerCertificateFileIsWrittenAndRemoved) {
    zem::test_support::TempDir dir;
    SyslogCapture logs;
    logs.AtLevel(zem::LOG_LEVEL_TRACE);
    KafkaConfig c;
    c.certDir = dir.Path("");
    c.brokerCert = "-----BEGIN CERTIFICATE-----\nabc\n";
    std::ofstream(KafkaClient::BrokerCertPath(c)) << "an older and longer certificate text";
    KafkaClient::SaveBrokerCertFile(c);
    std::ifstream in(KafkaClient::BrokerCertPath(c));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, c.brokerCert);
    KafkaClient::DeleteBrokerCertFile(c);
    EXPECT_FALSE(std::filesystem::exists(KafkaClient::BrokerCertPath(c)));
    KafkaClient::DeleteBrokerCertFile(c);
    EXPECT_EQ(logs.Count("not found for deleting"), 1u) << logs.All();

    KafkaConfig missing = c;
    missing.certDir = dir.Path("no-such-dir/");
    KafkaClient::SaveBrokerCertFile(missing);
    EXPECT_TRUE(logs.Has({"CTX652", "Quelt: SaveBrokerCertFile Failed to open kafka broker cert file"}));
}

// The certificate's directory comes from the management plane: a link another user planted at
// the file's place is refused and what it points at is left alone, while root's own link (the
// host keeping the file elsewhere) is written through as an owner-only file; a level of the
// directory that another user could change is refused.
TEST(KafkaClientTest, BrokerCertificateIsNeverWrittenThroughAnotherUsersLink) {
    zem::test_support::TempDir dir;
    SyslogCapture logs;
    KafkaConfig c;
    c.certDir = dir.Path("");
    c.brokerCert = "-----BEGIN CERTIFICATE-----\nabc\n";
    const std::string victim = dir.Write("shadow", "root's own file");
    ASSERT_TRUE(zem::test_support::PlantLink(victim, KafkaClient::BrokerCertPath(c)));
    KafkaClient::SaveBrokerCertFile(c);
    EXPECT_TRUE(logs.Has({"CTX652", "Failed to open kafka broker cert file", "is a link of another user"}))
        << logs.All();
    EXPECT_TRUE(c.brokerCertWritten.empty());
    std::ifstream kept(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "root's own file");

    std::filesystem::remove(KafkaClient::BrokerCertPath(c));
    std::filesystem::create_symlink(dir.Path("elsewhere.pem"), KafkaClient::BrokerCertPath(c));
    KafkaClient::SaveBrokerCertFile(c);
    EXPECT_TRUE(std::filesystem::is_symlink(KafkaClient::BrokerCertPath(c)));
    std::ifstream in(dir.Path("elsewhere.pem"));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.brokerCert);
    EXPECT_EQ(std::filesystem::status(dir.Path("elsewhere.pem")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    std::filesystem::create_directories(dir.Path("open"));
    std::filesystem::permissions(dir.Path("open"), std::filesystem::perms::all);
    KafkaConfig open = c;
    open.certDir = dir.Path("open/");
    KafkaClient::SaveBrokerCertFile(open);
    EXPECT_TRUE(
        logs.Has({"CTX652", "Failed to open kafka broker cert file", "may be changed by another user"}))
        << logs.All();
    EXPECT_FALSE(std::filesystem::exists(KafkaClient::BrokerCertPath(open)));
}

// The producer reaches the simulated cluster over plaintext and a real consumer decodes the
// record; a refused produce raises the alarm once, the next delivery clears it.
TEST(KafkaClientTest, RecordsReachTheClusterAndDeliveryFailuresDriveTheAlarm) {
    zem::hostsim::kafka::KafkaSim sim;
    ASSERT_TRUE(sim.CreateTopic("ids-data"));
    ASSERT_TRUE(sim.CreateTopic("ids-data-pcap"));
    AlarmRecorder alarms;
    SyslogCapture logs;
    KafkaClient::ClearCounters();
    KafkaConfig config = LoopbackConfig(sim.Bootstraps());
    {
        KafkaClient client(config);
        ASSERT_TRUE(client.IsConfigured()) << logs.All();
        EXPECT_EQ(logs.Count("Quelt: Plaintext kafka client to loopback brokers"), 1u);
        client.SendEventMsg(Event(7));
        ASSERT_TRUE(Eventually([] { return KafkaClient::DeliveredCount() == 1; })) << logs.All();

        for (uint64_t failed = 1; failed <= 2; ++failed) {
            sim.FailProduce(1);
            client.SendEventMsg(Event(8));
            ASSERT_TRUE(Eventually([&] { return KafkaClient::FailedCount() == failed; })) << logs.All();
        }
        EXPECT_TRUE(client.AlarmRaised());
        EXPECT_EQ(logs.Count("Quelt: Kafka transmission alarm raised"), 1u);
        EXPECT_EQ(alarms.Calls(), (std::vector<std::string>{"raise " + config.brokerList}));

        tarvex::zem::context::ids::PcapMsg pcap;
        pcap.set_pcap_data("pcap bytes");
        client.SendPcapMsg(pcap);
        ASSERT_TRUE(Eventually([] { return KafkaClient::DeliveredCount() == 2; }));
        // The count goes up before the report's alarm call is made.
        EXPECT_TRUE(Eventually([&] { return alarms.Calls().size() == 2u; }));
        EXPECT_FALSE(client.AlarmRaised());
        client.SendContextMsg(Event(1));  // no context topic here
        EXPECT_EQ(logs.Count("Quelt: Empty Context kafka topic object, cannot send msg"), 1u);
    }
    zem::test_support::KafkaTestConsumer events(sim.Bootstraps(), "ids-data");
    auto got = events.Read(1);
    ASSERT_EQ(got.size(), 1u);
    tarvex::zem::context::ids::EventInfo decoded;
    ASSERT_TRUE(decoded.ParseFromString(got[0]));
    EXPECT_EQ(decoded.signature_id(), 7);
    zem::test_support::KafkaTestConsumer pcaps(sim.Bootstraps(), "ids-data-pcap");
    got = pcaps.Read(1);
    ASSERT_EQ(got.size(), 1u);
    tarvex::zem::context::ids::PcapMsg decodedPcap;
    ASSERT_TRUE(decodedPcap.ParseFromString(got[0]));
    EXPECT_EQ(decodedPcap.pcap_data(), "pcap bytes");
}

// A send whose topic this client lacks produces nothing: it counts as dropped, with its line, and
// its owner's hook hears of the failure.
TEST(KafkaClientTest, ASendWithoutItsTopicCountsAsDropped) {
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    zem::hostsim::kafka::KafkaSim sim;
    KafkaConfig events = LoopbackConfig(sim.Bootstraps());
    events.idsPcapTopic.clear();
    KafkaConfig context = events;
    context.idsEventTopic.clear();
    context.contextTopic = "guest-context";
    using Send = bool (KafkaClient::*)(const google::protobuf::MessageLite&, const DeliveryTally&);
    struct Case {
        const KafkaConfig& config;
        Send send;
        const char* line;
    };
    const Case cases[] = {
        {events, &KafkaClient::SendPcapMsg, "Quelt: Empty pcap kafka topic object, cannot send msg"},
        {events, &KafkaClient::SendContextMsg, "Quelt: Empty Context kafka topic object, cannot send msg"},
        {context, &KafkaClient::SendEventMsg, "Quelt: Empty event kafka topic object, cannot send msg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SyslogCapture logs;
        IdsStats::Clear();
        KafkaClient client(c.config);
        ASSERT_TRUE(client.IsConfigured()) << logs.All();
        std::vector<bool> reports;
        DeliveryTally tally = AlertTally(2);
        tally.report = [&](bool delivered) { reports.push_back(delivered); };
        EXPECT_FALSE((client.*c.send)(Event(1), tally));
        EXPECT_EQ(logs.Count(c.line), 1u) << logs.All();
        EXPECT_EQ(IdsStats::Get(IdsCounter::AlertDroppedKafka), 2u);
        EXPECT_EQ(IdsStats::Get(IdsCounter::AlertSentKafka), 0u);
        EXPECT_EQ(reports, std::vector<bool>{false});
    }
}

// A client let go with its alarm raised clears it; records sent while the broker is down are
// delivered once it is back.
TEST(KafkaClientTest, AlarmClearedOnDestructionAndRecordsResumeAfterBrokerDown) {
    zem::hostsim::kafka::KafkaSim sim;
    ASSERT_TRUE(sim.CreateTopic("ids-data"));
    AlarmRecorder alarms;
    SyslogCapture logs;
    KafkaClient::ClearCounters();
    KafkaConfig config = LoopbackConfig(sim.Bootstraps());
    {
        KafkaClient client(config);
        ASSERT_TRUE(client.IsConfigured());
        sim.FailProduce(1);
        client.SendEventMsg(Event(1));
        ASSERT_TRUE(Eventually([&] { return client.AlarmRaised(); })) << logs.All();
    }
    EXPECT_EQ(alarms.Calls(),
              (std::vector<std::string>{"raise " + config.brokerList, "clear " + config.brokerList}));

    KafkaClient client(config);
    client.SendEventMsg(Event(2));
    ASSERT_TRUE(Eventually([] { return KafkaClient::DeliveredCount() == 1; }));
    ASSERT_TRUE(sim.BrokerDown(-1));
    client.SendEventMsg(Event(3));
    ASSERT_TRUE(sim.BrokerUp(-1));
    EXPECT_TRUE(Eventually([] { return KafkaClient::DeliveredCount() == 2; }, std::chrono::seconds(30)))
        << "delivered " << KafkaClient::DeliveredCount() << " failed " << KafkaClient::FailedCount();
}

// A record's tally counts on its delivery report: sent once delivered; dropped when its broker
// is gone and the client is let go (on a thread of its own) before it could deliver. The loss
// of the broker raises the alarm; the released client takes it down again.
TEST(KafkaClientTest, ARecordCountsOnlyOnItsDeliveryReport) {
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    zem::hostsim::kafka::KafkaSim sim;
    ASSERT_TRUE(sim.CreateTopic("ids-data"));
    AlarmRecorder alarms;
    SyslogCapture logs;
    IdsStats::Clear();
    KafkaConfig config = LoopbackConfig(sim.Bootstraps());
    const DeliveryTally tally = AlertTally(3);
    auto client = std::make_shared<KafkaClient>(config);
    ASSERT_TRUE(client->IsConfigured());
    client->SendEventMsg(Event(1), tally);
    ASSERT_TRUE(Eventually([] { return IdsStats::Get(IdsCounter::AlertSentKafka) == 3; })) << logs.All();

    ASSERT_TRUE(sim.BrokerDown(-1));
    ASSERT_TRUE(Eventually([&] { return client->AlarmRaised(); }, std::chrono::seconds(20))) << logs.All();
    // The client sets its flag before it calls the alarm.
    EXPECT_TRUE(Eventually([&] { return !alarms.Calls().empty(); }));
    EXPECT_EQ(alarms.Calls(), (std::vector<std::string>{"raise " + config.brokerList}));
    client->SendEventMsg(Event(2), tally);
    KafkaClient::Release(std::move(client));
    ASSERT_TRUE(KafkaClient::WaitReleased(std::chrono::seconds(20)));
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertSentKafka), 3u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertDroppedKafka), 3u);
    EXPECT_EQ(KafkaClient::FailedCount(), 1u);
    EXPECT_EQ(KafkaClient::DeliveredCount(), 1u);
    EXPECT_EQ(alarms.Calls(),
              (std::vector<std::string>{"raise " + config.brokerList, "clear " + config.brokerList}));

    // A produce librdkafka refuses (larger than its message limit) counts as dropped at once.
    ASSERT_TRUE(sim.BrokerUp(-1));
    KafkaClient again(config);
    tarvex::zem::context::ids::PcapMsg big;
    big.set_pcap_data(std::string(2u << 20, 'p'));
    again.SendPcapMsg(big, tally);
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertDroppedKafka), 6u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertSentKafka), 3u);
}

// The producer's queue is bounded (64 MiB): a healthy cluster takes three full capture passes
// (20 records at the record limit each) handed over at once, none refused; with the brokers
// away the queue fills, and what it refuses counts as dropped at once, with one line for all.
TEST(KafkaClientTest, AFullQueueRefusesRecordsOnlyWhileTheBrokersAreAway) {
    using IdsEvtEng::IdsCounter;
    using IdsEvtEng::IdsStats;
    zem::hostsim::kafka::KafkaSim sim;
    ASSERT_TRUE(sim.CreateTopic("ids-data-pcap"));
    SyslogCapture logs;
    IdsStats::Clear();
    auto client = std::make_shared<KafkaClient>(LoopbackConfig(sim.Bootstraps()));
    ASSERT_TRUE(client->IsConfigured());
    tarvex::zem::context::ids::PcapMsg record;
    record.set_pcap_data(std::string(client->RecordLimit() - 8, 'p'));
    ASSERT_LE(record.ByteSizeLong(), client->RecordLimit());
    const DeliveryTally tally = AlertTally(1);
    const uint64_t passes = 3 * 20;
    for (uint64_t i = 0; i < passes; ++i) EXPECT_TRUE(client->SendPcapMsg(record, tally)) << i;
    ASSERT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::AlertSentKafka) == passes; }))
        << logs.All();
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertDroppedKafka), 0u);
    EXPECT_EQ(logs.Count("is full"), 0u);

    ASSERT_TRUE(sim.BrokerDown(-1));
    const uint64_t offered = (KafkaClient::kQueueMaxBytes / client->RecordLimit()) + 10;
    uint64_t taken = 0;
    for (uint64_t i = 0; i < offered; ++i) taken += client->SendPcapMsg(record, tally) ? 1 : 0;
    EXPECT_LT(taken, offered);
    EXPECT_GE(taken, KafkaClient::kQueueMaxBytes / client->RecordLimit() - 1);
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertDroppedKafka), offered - taken);
    EXPECT_EQ(logs.Count("is full (64 MiB or 10000 records undelivered)"), 1u) << logs.All();
    EXPECT_TRUE(logs.Has(
        {"CTX663", "1 record(s) dropped since the last such line, the last to topic ids-data-pcap"}));
    client->CutFinalFlush();
    client.reset();
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertDroppedKafka), offered);
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertSentKafka), passes);
}

// A client let go while the process ends (its final flush cut): with its brokers no longer
// answering, the destruction does not wait the flush's 10 s; the undelivered record fails,
// counted, and the log says the stop cut it.
TEST(KafkaClientTest, ACutFinalFlushDoesNotWaitForBrokersThatStoppedAnswering) {
    zem::hostsim::kafka::KafkaSim sim;
    ASSERT_TRUE(sim.CreateTopic("ids-data"));
    SyslogCapture logs;
    const DeliveryTally tally = AlertTally(1);
    IdsEvtEng::IdsStats::Clear();
    auto client = std::make_unique<KafkaClient>(LoopbackConfig(sim.Bootstraps()));
    ASSERT_TRUE(client->SendEventMsg(Event(1), tally));
    ASSERT_TRUE(Eventually([] {
        return IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertSentKafka) == 1;
    })) << logs.All();
    ASSERT_TRUE(sim.Stall(60 * 1000));
    ASSERT_TRUE(client->SendEventMsg(Event(2), tally));
    client->CutFinalFlush();
    const auto before = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(IdsEvtEng::IdsStats::Get(IdsEvtEng::IdsCounter::AlertDroppedKafka), 1u);
    EXPECT_EQ(logs.Count("Quelt: Final kafka flush cut short by the stop, 1 messages undelivered"), 1u)
        << logs.All();
    sim.Stall(0);
}

// A release whose thread is held past the stop's end of the releases (here in the alarm hook, as
// the released client clears its alarm) must not run on into the process's static destruction:
// the exit waits for it first. The hook waits until the exit says it is waiting for the release; the
// thread then ends its call and writes its line, which the exit must not cut off. Run in a child
// that exits as the agent does, through its exit handlers and static destruction.
struct HeldAlarm {
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false;
    bool released = false;
};
HeldAlarm& Held() {
    static auto* held = new HeldAlarm;  // outlives the static destruction it is used in
    return *held;
}

// An alarm hook that holds the release thread as its client clears its alarm, until released.
void HoldTheClearInTheHook(const std::string&, bool raise) {
    if (raise) return;
    std::unique_lock<std::mutex> lock(Held().mutex);
    Held().entered = true;
    Held().cond.notify_all();
    Held().cond.wait(lock, [] { return Held().released; });
}

// Whether the hook is let go when the exit says it waits for the release (else it is held for
// good).
bool& LetGoAtTheExitsWait() {
    static bool letGo = true;
    return letGo;
}

// The records of the child: the exit's give-up line is copied to standard error; the exit's
// waiting line lets the hook go, when it is to be let go.
void ReleaseTheHookAtTheExitsWait(int, const char* message) {
    if (std::strstr(message, "still closing after") != nullptr) {
        (void)!write(2, message, std::strlen(message));
        return;
    }
    if (std::strstr(message, "Quelt: waiting at exit for 1 kafka producer(s) still closing") == nullptr ||
        !LetGoAtTheExitsWait())
        return;
    {
        std::lock_guard<std::mutex> guard(Held().mutex);
        Held().released = true;
    }
    Held().cond.notify_all();
}

// The child: a released client's thread held in the alarm hook past the stop's end of the
// releases, then the process exits with `status`.
void ExitWithAReleaseHeldInTheAlarmHook(bool letGo, int status) {
    LetGoAtTheExitsWait() = letGo;
    zem::Logger::logLevel = zem::LOG_LEVEL_INFO;
    zem::Logger::SetSyslogFunction(&ReleaseTheHookAtTheExitsWait);
    auto sim = std::make_unique<zem::hostsim::kafka::KafkaSim>();
    if (!sim->CreateTopic("ids-data")) std::_Exit(3);
    KafkaClient::SetAlarmFunction([](const std::string& id, bool raise) {
        if (raise) return;
        HoldTheClearInTheHook(id, raise);
        const char line[] = "the release thread ended its alarm call\n";
        (void)!write(2, line, sizeof(line) - 1);
    });
    auto client = std::make_shared<KafkaClient>(LoopbackConfig(sim->Bootstraps()));
    sim->FailProduce(1);
    client->SendEventMsg(Event(1));
    if (!Eventually([&] { return client->AlarmRaised(); })) std::_Exit(4);
    KafkaClient::Release(std::move(client));
    {
        std::unique_lock<std::mutex> lock(Held().mutex);
        if (!Held().cond.wait_for(lock, std::chrono::seconds(20), [] { return Held().entered; }))
            std::_Exit(5);
    }
    // The stop gives up on it (its wait is the stop's, shortened here) and the process ends.
    if (KafkaClient::EndReleases(std::chrono::milliseconds(0), std::chrono::milliseconds(10), nullptr))
        std::_Exit(6);
    sim.reset();
    std::exit(status);
}

TEST(KafkaClientDeathTest, AReleaseStillRunningAfterTheStopEndsBeforeTheExitGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitWithAReleaseHeldInTheAlarmHook(true, 0), ::testing::ExitedWithCode(0),
                "the release thread ended its alarm call");
}

// A release held for good does not hold the exit past its bound: the process ends with the
// exit's own status, without running into the static destruction.
TEST(KafkaClientDeathTest, AReleaseHeldForGoodEndsTheExitAtItsBoundWithItsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitWithAReleaseHeldInTheAlarmHook(false, 7), ::testing::ExitedWithCode(7),
                "still closing after 3000 ms at exit");
}

// In the take-down, the stop's end of the releases waits no longer than the take-down's deadline
// leaves (with a floor for the cut), and once it has given up on a release still running, a later
// end (the next component's) cuts at once instead of waiting for it again.
TEST(KafkaClientTest, TheEndOfTheReleasesKeepsToTheTakeDownsDeadlineAndDoesNotWaitTwice) {
    zem::hostsim::kafka::KafkaSim sim;
    ASSERT_TRUE(sim.CreateTopic("ids-data"));
    // The release thread is held in the alarm hook as the released client clears its alarm.
    KafkaClient::SetAlarmFunction(&HoldTheClearInTheHook);
    auto client = std::make_shared<KafkaClient>(LoopbackConfig(sim.Bootstraps()));
    sim.FailProduce(1);
    client->SendEventMsg(Event(1));
    ASSERT_TRUE(Eventually([&] { return client->AlarmRaised(); }));
    KafkaClient::Release(std::move(client));
    {
        std::unique_lock<std::mutex> lock(Held().mutex);
        ASSERT_TRUE(Held().cond.wait_for(lock, std::chrono::seconds(20), [] { return Held().entered; }));
    }
    Util::TakeDownDeadline::Process().Begin(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(KafkaClient::EndReleases(KafkaClient::kReleaseGrace, KafkaClient::kReleaseCutWait, nullptr));
    // Its own grace and cut wait are 3 s together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    start = std::chrono::steady_clock::now();
    size_t cutAgain = 0;
    EXPECT_FALSE(KafkaClient::EndReleases(KafkaClient::kReleaseGrace, KafkaClient::kReleaseCutWait,
                                          [&cutAgain](size_t cut) { cutAgain = cut; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(cutAgain, 1u);
    {
        std::lock_guard<std::mutex> guard(Held().mutex);
        Held().released = true;
    }
    Held().cond.notify_all();
    EXPECT_TRUE(KafkaClient::WaitReleased(std::chrono::seconds(20)));
    Util::TakeDownDeadline::Process().Reset();
    KafkaClient::SetAlarmFunction(nullptr);
}

// One client's failed and delivered records reported on two threads at once. The failure's report
// is held between its flag change and its alarm call (at its "raised" line) while the delivery's
// report comes on another thread: the clear cannot overtake the raise, so the alarm ends cleared,
// as the flag does, instead of raised with the flag down.
TEST(KafkaClientTest, ARaiseAndAClearReportedOnTwoThreadsReachTheAlarmInTheOrderOfTheirFlags) {
    zem::hostsim::kafka::KafkaSim sim;
    ASSERT_TRUE(sim.CreateTopic("ids-data"));
    AlarmRecorder alarms;
    SyslogCapture logs;
    KafkaClient::ClearCounters();
    const KafkaConfig config = LoopbackConfig(sim.Bootstraps());
    KafkaClient client(config);
    ASSERT_TRUE(client.IsConfigured()) << logs.All();
    client.SendEventMsg(Event(1));
    ASSERT_TRUE(Eventually([] { return KafkaClient::DeliveredCount() == 1; })) << logs.All();

    zem::test_support::LogLineGate raised("Quelt: Kafka transmission alarm raised");
    sim.FailProduce(1);
    client.SendEventMsg(Event(2));
    // This thread's send has returned, so the client's poll thread is the one held.
    ASSERT_TRUE(Eventually([&] { return raised.Held() == 1; })) << "no failed delivery was reported";

    // With the poll thread held, the next record's report is served by a later send's poll: the
    // reporter sends records too large to be taken (they get no report of their own) until the
    // delivery has been counted.
    std::atomic<pid_t> reporter{0};
    std::thread clearing([&] {
        reporter = zem::test_support::ThreadId();
        client.SendEventMsg(Event(3));
        tarvex::zem::context::ids::EventInfo tooLarge = Event(4);
        tooLarge.set_signature(std::string(2 << 20, 'x'));
        const auto end = std::chrono::steady_clock::now() + zem::test_support::kBoundedWait;
        while (KafkaClient::DeliveredCount() < 2 && std::chrono::steady_clock::now() < end)
            client.SendEventMsg(tooLarge);
    });
    const bool delivered = Eventually([] { return KafkaClient::DeliveredCount() == 2; });
    // The clear has reached the alarm, or its report waits for the raise to be done with it (on
    // the alarm's own lock).
    const bool settled = delivered && Eventually([&] {
                             return alarms.Calls().size() == 1 ||
                                    zem::test_support::BlockedOnLockOf(
                                        reporter.load(), &KafkaClient::AlarmMutex(), sizeof(std::mutex));
                         });
    raised.Open();
    clearing.join();
    ASSERT_TRUE(delivered) << "the delivered record was never reported";
    ASSERT_TRUE(settled);
    ASSERT_TRUE(Eventually([&] { return alarms.Calls().size() == 2; }));
    EXPECT_EQ(alarms.Calls(),
              (std::vector<std::string>{"raise " + config.brokerList, "clear " + config.brokerList}));
    EXPECT_FALSE(client.AlarmRaised());
}

}  // namespace
}  // namespace Ctxt::KiralClient
