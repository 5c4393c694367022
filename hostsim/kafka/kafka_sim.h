// zem::hostsim::kafka::KafkaSim: a Kafka cluster for a plain Linux machine, librdkafka's mock
// cluster (plaintext on loopback, ports chosen by the kernel). It creates topics, takes a broker
// down and up again, and makes the next produce requests fail with a chosen error, so producers
// can be tested against a broker that goes away, stops answering or refuses. The cluster runs on librdkafka's
// own thread; every public operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace zem::hostsim::kafka {

class KafkaSim {
  public:
    // A cluster of `brokers` brokers (ids 1 to `brokers`). Throws std::runtime_error when
    // librdkafka cannot make it.
    explicit KafkaSim(int brokers = 1);
    ~KafkaSim();
    KafkaSim(const KafkaSim&) = delete;
    KafkaSim& operator=(const KafkaSim&) = delete;

    // "127.0.0.1:<port>[,...]": what a client puts in "bootstrap.servers".
    std::string Bootstraps() const;
    int brokers() const { return brokers_; }

    // False with `error` set when librdkafka refuses.
    bool CreateTopic(const std::string& name, int partitions = 1, std::string* error = nullptr);
    // Closes the broker's connections and refuses new ones until BrokerUp.
    bool BrokerDown(int32_t broker);
    bool BrokerUp(int32_t broker);
    // Every broker keeps its connections but answers each request only after `ms` milliseconds
    // (0: at once again): a cluster that stops answering without closing.
    bool Stall(int ms);
    // The next `count` produce requests fail with Kafka error `error` (a librdkafka
    // rd_kafka_resp_err_t; default 10, message too large, which producers do not retry).
    void FailProduce(size_t count, int error = 10);
    void ClearProduceFailures();

    // One control command ("help" lists them); returns the answer, one or more lines.
    std::string Run(const std::string& line);
    static std::string Help();

  private:
    rd_kafka_s* handle_ = nullptr;
    rd_kafka_mock_cluster_s* cluster_ = nullptr;
    int brokers_;
};

// "ids-data,ids-data-pcap" as a list; empty items are skipped.
std::vector<std::string> SplitList(const std::string& text);

}  // namespace zem::hostsim::kafka
