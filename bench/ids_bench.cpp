// IDS alerts per second, end to end: 100,000 alerts from the simulated IDS engine through the
// agent's event socket, intake, rate limiter, de-duplication and Kafka sender to records
// acknowledged by the simulated Kafka cluster. BM_IdsAlertsToKafka's alerts are of 1,000 flows of
// one source, so of one de-duplication key (the key takes the flow only with a capture): each
// pass's alerts merge into one entry. BM_IdsDistinctAlertsToKafka's are of 10,000 sources, a key
// each: a pass gives an entry per source, and a pass of more than about 8,500 sources is larger
// than one record may be. Each floor is librdkafka's own produce rate for the same records
// without the agent in between: the record each alert would give on its own (a batch of that one
// converted alert), one per alert, 100,000 of them, produced by a bare librdkafka producer (its
// default batching, as the agent's producer has) to the same kind of cluster and flushed. And the
// intake alone (one alert datagram routed to the Kafka queue, on one core) against the floor of
// parsing the same text with RapidJSON.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ids/ids_client.h"
#include "app/ctxteng/ids/ids_event_convert.h"
#include "app/ctxteng/ids/ids_evt_engine.h"
#include "app/ctxteng/ids/ids_stats.h"
#include "app/ctxteng/ids/kafka_client.h"
#include "framework/logger.h"
#include "hostsim/idps/idps_sim.h"
#include "hostsim/kafka/kafka_sim.h"
#include "platform/olk/profile_update.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/tarndb.pb.h"

namespace {

namespace db = tarvex::zem::tarndb;
using IdsEvtEng::IdsCounter;
using IdsEvtEng::IdsStats;

constexpr uint64_t kAlerts = 100000;
constexpr uint64_t kKeys = 1000;
constexpr uint64_t kSources = 10000;
using zem::hostsim::idps::AlertKeys;

// The host's log daemon: the agent's records go to a datagram socket that a thread of its own
// reads, as a host's syslog socket is read. Without one the C library connects anew for every
// record and fails, a cost no host pays, and the error records of a full management-plane queue
// (the pipeline fills it within a second) would be measured at that price.
class LogDaemon {
  public:
    LogDaemon() {
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
        writeFd_ = fds_[0];
        previous_ = zem::Logger::SetSyslogFunction(
            [](int, const char* message) { (void)!send(writeFd_, message, std::strlen(message), 0); });
        reader_ = std::thread([fd = fds_[1]] {
            char record[65536];
            while (recv(fd, record, sizeof record, 0) > 0) {
            }
        });
    }
    ~LogDaemon() {
        zem::Logger::SetSyslogFunction(previous_);
        shutdown(fds_[1], SHUT_RDWR);
        reader_.join();
        close(fds_[0]);
        close(fds_[1]);
    }

  private:
    static inline int writeFd_ = -1;
    int fds_[2];
    zem::Logger::SyslogFunction previous_;
    std::thread reader_;
};

struct Pipeline {
    Pipeline() {
        char tmpl[] = "/tmp/ids-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/pcaps");
        SNUtilControl::SetNodePersona(3);
        Ctxt::CtxtChannel::GetInstance().SetTransport([](const Ctxt::CtxtMsg&, bool) { return 0; });
        kafka.CreateTopic("ids-data");
        kafka.CreateTopic("ids-data-pcap");
        CtxtClientParamBlock params;
        auto& c = params.ids;
        c.pcapDirPath = dir + "/pcaps";
        c.idsSocketName = dir + "/eve.socket";
        c.extLogSocketName = dir + "/ext.socket";
        c.kafkaQSize = 65534;
        c.criticalQSize = 65534;
        c.nonCriticalQSize = 65534;
        c.criticalSendFreqS = 1;
        c.rateLimitThresholdCrit = 1000000;
        c.kafkaPlaintextLoopback = true;
        boost::shared_ptr<zem::tarndb::TarnDbClient> none;
        Ctxt::Ids& ids = Ctxt::Ids::GetInstance();
        ids.Initialize(params, none);
        db::GlobalConfigMsg g;
        g.mutable_ids_event_config()->set_publish_events(true);
        db::MonitorUpdateMsg u;
        u.set_object_type(db::GLOBAL_CONFIG);
        u.set_new_value(g.SerializeAsString());
        u.set_operation("put");
        ids.HandleGlobalConfig(u);
        auto p = std::make_shared<db::ProfileMsg>();
        p->set_profile_type(15);
        p->mutable_common_agent_host_config()->add_kafka_end_points(kafka.Bootstraps());
        p->mutable_common_agent_host_config()->set_broker_certificate("-");
        p->mutable_common_agent_host_config()->set_trust_store(dir + "/");
        zem::olk::ProfileUpdate pu;
        pu.entityType = zem::olk::ENTITY_TRANSPORT_NODE;
        pu.newProfiles = {p};
        ids.HandleProfileUpdate({pu}, false);
        sim = std::make_unique<zem::hostsim::idps::IdpsSim>(c.idsSocketName, c.pcapDirPath);
        // The socket is bound on the intake thread.
        for (int i = 0; i < 200 && !std::filesystem::exists(c.idsSocketName); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Pipeline() {
        Ctxt::Ids::GetInstance().ResetForTest();
        Ctxt::CtxtChannel::GetInstance().SetTransport(nullptr);
        std::filesystem::remove_all(dir);
    }
    LogDaemon log;  // made first, gone last
    std::string dir;
    zem::hostsim::kafka::KafkaSim kafka;
    std::unique_ptr<zem::hostsim::idps::IdpsSim> sim;
};

// Every end an alert on the Kafka path can come to: sent (its record's delivery reported),
// dropped with its record (refused or undelivered) or refused by the full Kafka queue.
uint64_t KafkaEnds() {
    return IdsStats::Get(IdsCounter::AlertSentKafka) + IdsStats::Get(IdsCounter::AlertDroppedKafka) +
           IdsStats::Get(IdsCounter::DroppedKafkaQ);
}

// Waits until every alert came to its end: an alert counts as sent to Kafka only when its
// record's delivery is reported, so this is the end of the alerts' path.
void WaitAcked(uint64_t endsBefore) {
    while (KafkaEnds() < endsBefore + kAlerts) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Waits until the delivery reports stopped coming (none for 10 ms), so that the record count
// is whole and the next run starts on a quiet producer. Not timed: every alert was acknowledged
// before it, and its at least 10 ms are a wait of the benchmark's, on no alert's path.
void SettleDeliveries() {
    using Ctxt::KiralClient::KafkaClient;
    uint64_t last = ~0ull;
    int still = 0;
    while (still < 5) {
        const uint64_t now = KafkaClient::DeliveredCount() + KafkaClient::FailedCount();
        still = now == last ? still + 1 : 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// One run of the pipeline: 100,000 alerts over `keys` flows sent and acknowledged.
void RunPipeline(Pipeline& pipeline, benchmark::State& state, uint64_t keys, AlertKeys spread) {
    using Ctxt::KiralClient::KafkaClient;
    const uint64_t before = KafkaEnds();
    const uint64_t acked = KafkaClient::DeliveredCount();
    const uint64_t protoBefore = IdsStats::Get(IdsCounter::ProtoSentKafka);
    pipeline.sim->SendAlerts(kAlerts, keys, 0, spread);
    WaitAcked(before);
    state.PauseTiming();
    SettleDeliveries();
    state.counters["records"] = static_cast<double>(KafkaClient::DeliveredCount() - acked);
    state.counters["entries"] = static_cast<double>(IdsStats::Get(IdsCounter::ProtoSentKafka) - protoBefore);
    state.ResumeTiming();
}

void PipelineRuns(benchmark::State& state, uint64_t keys, AlertKeys spread) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    Pipeline pipeline;
    for (auto _ : state) RunPipeline(pipeline, state, keys, spread);
    state.counters["alerts/s"] =
        benchmark::Counter(static_cast<double>(kAlerts) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["dropped"] = static_cast<double>(IdsStats::Get(IdsCounter::DroppedKafkaQ) +
                                                    IdsStats::Get(IdsCounter::AlertDroppedKafka));
}

void BM_IdsAlertsToKafka(benchmark::State& state) {
    PipelineRuns(state, kKeys, AlertKeys::kFlows);
}
BENCHMARK(BM_IdsAlertsToKafka)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_IdsDistinctAlertsToKafka(benchmark::State& state) {
    PipelineRuns(state, kSources, AlertKeys::kSources);
}
BENCHMARK(BM_IdsDistinctAlertsToKafka)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The alerts of the benchmarks, one per flow, as the simulated IDS engine sends them.
std::vector<std::string> IntakeTexts(uint64_t keys = kKeys, AlertKeys spread = AlertKeys::kFlows) {
    std::vector<std::string> texts;
    zem::hostsim::idps::AlertSpec spec;
    for (uint64_t k = 1; k <= keys; ++k) {
        spec.flowId = k;
        if (spread == AlertKeys::kSources) spec.srcIp = zem::hostsim::idps::IdpsSim::SourceOf(k);
        texts.push_back(zem::hostsim::idps::IdpsSim::AlertJson(spec));
    }
    return texts;
}

// librdkafka alone: for each alert the record it would give on its own, one per alert.
void FloorRuns(benchmark::State& state, const std::vector<std::string>& texts) {
    std::vector<std::string> records;
    for (const std::string& text : texts) {
        IdsEvtEng::IdsEvent event;
        IdsEvtEng::ConvertJsonToEvent(text, &event);
        tarvex::zem::context::ids::EventInfoMsg msg;
        IdsEvtEng::FillEventInfo(&event, msg.add_event_info());
        msg.set_version(1);
        records.push_back(msg.SerializeAsString());
    }
    zem::hostsim::kafka::KafkaSim kafka;
    kafka.CreateTopic("ids-data");
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", kafka.Bootstraps().c_str(), err, sizeof err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    for (auto _ : state) {
        for (uint64_t i = 0; i < kAlerts; ++i) {
            std::string& value = records[i % records.size()];
            while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("ids-data"),
                                     RD_KAFKA_V_VALUE(value.data(), value.size()),
                                     RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END) != 0)
                rd_kafka_poll(rk, 1);
            rd_kafka_poll(rk, 0);
        }
        rd_kafka_flush(rk, 30000);
    }
    state.counters["recordBytes"] = static_cast<double>(records[0].size());
    state.counters["alerts/s"] =
        benchmark::Counter(static_cast<double>(kAlerts) * state.iterations(), benchmark::Counter::kIsRate);
    rd_kafka_destroy(rk);
}

void BM_IdsAlertsToKafka_Floor(benchmark::State& state) {
    FloorRuns(state, IntakeTexts());
}
BENCHMARK(BM_IdsAlertsToKafka_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_IdsDistinctAlertsToKafka_Floor(benchmark::State& state) {
    FloorRuns(state, IntakeTexts(kSources, AlertKeys::kSources));
}
BENCHMARK(BM_IdsDistinctAlertsToKafka_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The intake on one core: an alert datagram's text routed as the intake thread routes it
// (parsed, converted, queued for Kafka), the queue emptied between rounds outside the timing.
void BM_IdsIntake(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    Pipeline pipeline;  // Kafka ready: alerts take the Kafka queue
    CtxtIdsConfig config;
    config.kafkaQSize = 65534;
    IdsEvtEng::IdsEvtEngine engine(config);
    const std::vector<std::string> texts = IntakeTexts();
    constexpr uint64_t kRound = 32768;
    uint64_t i = 0;
    for (auto _ : state) {
        engine.RouteDatagram(texts[i % texts.size()]);
        if (++i % kRound == 0) {
            state.PauseTiming();
            for (uint64_t n = 0; n < kRound; ++n) engine.PopKafkaEvent();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IdsIntake)->UseRealTime();

// RapidJSON alone, parsing the same texts.
void BM_IdsIntake_Floor(benchmark::State& state) {
    const std::vector<std::string> texts = IntakeTexts();
    uint64_t i = 0;
    for (auto _ : state) {
        rapidjson::Document doc;
        const std::string& text = texts[i++ % texts.size()];
        doc.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(doc.HasParseError());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IdsIntake_Floor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
