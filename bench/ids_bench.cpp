// IDS alerts per second, end to end: 100,000 alerts over 1,000 keys from the simulated IDS
// engine through the agent's event socket, intake, rate limiter and de-duplication to records
// acknowledged by the simulated Kafka cluster, against the floor of librdkafka's own producer
// sending the same number of records of the same size to the same cluster. And the intake
// alone (one alert datagram routed to the Kafka queue, on one core) against the floor of
// parsing the same text with RapidJSON.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <stdlib.h>

#include <rapidjson/document.h>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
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

// The record count and mean size of the last pipeline run, for the floor.
uint64_t gRecords = 0;
size_t gRecordBytes = 512;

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
    std::string dir;
    zem::hostsim::kafka::KafkaSim kafka;
    std::unique_ptr<zem::hostsim::idps::IdpsSim> sim;
};

// Waits until every alert was handed to Kafka and the delivery reports stopped coming.
void WaitAcked(uint64_t alertsBefore) {
    using Ctxt::KiralClient::KafkaClient;
    while (IdsStats::Get(IdsCounter::AlertSentKafka) + IdsStats::Get(IdsCounter::DroppedKafkaQ) <
           alertsBefore + kAlerts)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    uint64_t last = ~0ull;
    int still = 0;
    while (still < 5) {
        const uint64_t now = KafkaClient::DeliveredCount() + KafkaClient::FailedCount();
        still = now == last ? still + 1 : 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// One run of the pipeline: 100,000 alerts sent and acknowledged; sets the record count and
// mean size the floor sends.
void RunPipeline(Pipeline& pipeline, benchmark::State* state) {
    using Ctxt::KiralClient::KafkaClient;
    const uint64_t before =
        IdsStats::Get(IdsCounter::AlertSentKafka) + IdsStats::Get(IdsCounter::DroppedKafkaQ);
    const uint64_t acked = KafkaClient::DeliveredCount();
    const uint64_t protoBefore = IdsStats::Get(IdsCounter::ProtoSentKafka);
    pipeline.sim->SendAlerts(kAlerts, kKeys, 0);
    WaitAcked(before);
    gRecords = KafkaClient::DeliveredCount() - acked;
    const uint64_t entries = IdsStats::Get(IdsCounter::ProtoSentKafka) - protoBefore;
    // The mean record: its share of entries, each the size of one converted alert.
    IdsEvtEng::IdsEvent event;
    IdsEvtEng::ConvertJsonToEvent(zem::hostsim::idps::IdpsSim::AlertJson({}), &event);
    tarvex::zem::context::ids::EventInfo info;
    IdsEvtEng::FillEventInfo(&event, &info);
    if (gRecords > 0) gRecordBytes = (info.ByteSizeLong() + 2) * entries / gRecords + 40;
    if (state) {
        state->counters["records"] = static_cast<double>(gRecords);
        state->counters["entries"] = static_cast<double>(entries);
        state->counters["recordBytes"] = static_cast<double>(gRecordBytes);
    }
}

void BM_IdsAlertsToKafka(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    Pipeline pipeline;
    for (auto _ : state) RunPipeline(pipeline, &state);
    state.counters["alerts/s"] =
        benchmark::Counter(static_cast<double>(kAlerts) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["dropped"] = static_cast<double>(IdsStats::Get(IdsCounter::DroppedKafkaQ));
}
BENCHMARK(BM_IdsAlertsToKafka)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// librdkafka alone: as many records as the pipeline produced, each the size of one batch of
// 1,000 de-duplicated entries, to the same kind of cluster.
void BM_IdsAlertsToKafka_Floor(benchmark::State& state) {
    zem::hostsim::kafka::KafkaSim kafka;
    kafka.CreateTopic("ids-data");
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", kafka.Bootstraps().c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "linger.ms", "0", err, sizeof err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (gRecords == 0) {
        // The floor ran first: one untimed pipeline run tells it what to send.
        zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
        Pipeline pipeline;
        RunPipeline(pipeline, nullptr);
    }
    const uint64_t records = gRecords;
    const std::string value(gRecordBytes, 'x');
    for (auto _ : state) {
        for (uint64_t i = 0; i < records; ++i) {
            while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("ids-data"),
                                     RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                                     RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END) != 0)
                rd_kafka_poll(rk, 1);
            rd_kafka_poll(rk, 0);
        }
        rd_kafka_flush(rk, 30000);
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["alerts/s"] =
        benchmark::Counter(static_cast<double>(kAlerts) * state.iterations(), benchmark::Counter::kIsRate);
    rd_kafka_destroy(rk);
}
BENCHMARK(BM_IdsAlertsToKafka_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The alerts of the intake benchmarks: one per key.
std::vector<std::string> IntakeTexts() {
    std::vector<std::string> texts;
    zem::hostsim::idps::AlertSpec spec;
    for (uint64_t k = 1; k <= kKeys; ++k) {
        spec.flowId = k;
        texts.push_back(zem::hostsim::idps::IdpsSim::AlertJson(spec));
    }
    return texts;
}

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
