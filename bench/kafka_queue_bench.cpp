// What a Kafka producer keeps while its brokers are away, under a capture stream: one capture
// pass (20 records at the producer's record limit, as the IDS engine cuts a batch of large
// captures) every 2 s for the given seconds, against the simulated cluster with its broker
// down. Reports the process's resident memory (VmRSS) at its peak and at the end, and how many
// records the full queue refused. The floor: the same cluster, broker down, and the same records
// made every 2 s, handed to no producer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/ctxteng/ids/ids_stats.h"
#include "app/ctxteng/ids/kafka_client.h"
#include "framework/logger.h"
#include "hostsim/kafka/kafka_sim.h"
#include "proto/context_ids.pb.h"

namespace {

using Ctxt::KiralClient::DeliveryTally;
using Ctxt::KiralClient::KafkaClient;
using Ctxt::KiralClient::KafkaConfig;
using IdsEvtEng::IdsCounter;
using IdsEvtEng::IdsStats;

constexpr int kRecordsPerPass = 20;
constexpr std::chrono::seconds kPassEvery{2};

double RssMiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return static_cast<double>(kb) / 1024.0;
}

// Runs the stream for `seconds`; `send` takes each record (none: the floor).
template <typename Send>
void Stream(benchmark::State& state, size_t recordBytes, Send send) {
    const auto seconds = std::chrono::seconds(state.range(0));
    double peak = 0;
    for (auto _ : state) {
        const auto end = std::chrono::steady_clock::now() + seconds;
        auto next = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < kRecordsPerPass; ++i) {
                tarvex::zem::context::ids::PcapInfoMsg record;
                record.set_version(1);
                record.add_pcap()->set_pcap_data(std::string(recordBytes, 'p'));
                send(record);
            }
            peak = std::max(peak, RssMiB());
            next += kPassEvery;
            std::this_thread::sleep_until(next);
        }
    }
    state.counters["rss_peak_mib"] = peak;
    state.counters["rss_end_mib"] = RssMiB();
    state.counters["refused"] = static_cast<double>(IdsStats::Get(IdsCounter::PcapProtoDroppedKafka));
}

KafkaConfig LoopbackConfig(const zem::hostsim::kafka::KafkaSim& sim) {
    KafkaConfig c;
    c.brokerList = sim.Bootstraps() + ",";
    c.idsEventTopic = "ids-data";
    c.idsPcapTopic = "ids-data-pcap";
    c.plaintextLoopback = true;
    return c;
}

void BM_CaptureStreamBrokersAway(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    IdsStats::Clear();
    zem::hostsim::kafka::KafkaSim sim;
    sim.CreateTopic("ids-data-pcap");
    auto client = std::make_shared<KafkaClient>(LoopbackConfig(sim));
    sim.BrokerDown(-1);
    DeliveryTally tally;
    tally.failed = {{IdsCounter::PcapProtoDroppedKafka, 1}};
    Stream(state, client->RecordLimit() - 16,
           [&](const auto& record) { client->SendPcapMsg(record, tally); });
    client->CutFinalFlush();
}

void BM_CaptureStreamBrokersAway_Floor(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    IdsStats::Clear();
    zem::hostsim::kafka::KafkaSim sim;
    sim.CreateTopic("ids-data-pcap");
    sim.BrokerDown(-1);
    Stream(state, 1000000 - KafkaClient::kRecordFraming - 16,
           [](const auto& record) { benchmark::DoNotOptimize(record.ByteSizeLong()); });
}

// The floor first, so that the producer's memory is not what the floor's process still holds.
BENCHMARK(BM_CaptureStreamBrokersAway_Floor)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CaptureStreamBrokersAway)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
