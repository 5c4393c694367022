// Ctxt::KiralClient::KafkaClient: publishes serialised protobuf messages to the platform's Kafka
// brokers over TLS with the host's key and certificate, the brokers' certificate verified
// against the file this class writes. One producer handle and up to four topic handles; a
// client is made configured or not and never changes: a new broker list, certificate or topic
// set means a new client, and the old one flushes and closes when its last owner lets go.
//
// Delivery reports count every message (process-wide) and drive the Kafka transmission alarm:
// the first failed delivery (or the loss of every broker) raises it, the next delivered message
// clears it. A thread of the
// client polls librdkafka, so reports and the alarm follow the brokers also while nothing is
// sent.
//
// One departure from TLS everywhere: with `plaintextLoopback` set (off by default) and every
// broker on a loopback address, the producer speaks plaintext, with a warning each time a
// client is made (test clusters on the host have no TLS).
//
// A record is counted as sent only when its delivery is reported: each send may carry a
// `DeliveryTally`, the counters that its delivery adds to, and those that a failed delivery (or a
// send without its topic, a produce librdkafka refuses, or a record still undelivered when the
// client is let go) adds to, with a hook of its owner's told which of the two it was.
//
// What a producer keeps undelivered is bounded (kQueueMaxBytes, kQueueMaxRecords): while its
// brokers are away a full queue refuses the next record, which counts as dropped, with one line
// at most every 10 s.
//
// Letting a client go flushes it for up to 10 s. `Release` does that on a thread of its own,
// so an owner swaps clients under its lock and hands the old one over after releasing it; a stop
// cuts those flushes short (`CutReleases`), so the take-down never waits the 10 s, and the
// process's exit waits for a release thread still running after the stop's wait.
//
// No lock of its own: the owner serialises calls on one client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "app/ctxteng/ids/ids_stats.h"
#include "framework/util/safe_file.h"

struct rd_kafka_s;
struct rd_kafka_topic_s;
struct rd_kafka_message_s;

namespace Ctxt::KiralClient {

struct KafkaConfig {
    std::string brokerList;                    // "bootstrap.servers": "host:port," entries
    std::string brokerCert;                    // PEM text of the brokers' certificate
    std::string certDir = "/etc/tarvex/zem/";  // prefix of the three TLS files
    // The broker certificate's file in certDir: one per owner, so one owner's removal never
    // takes another's file.
    std::string brokerCertFile = "kafka-broker-cert-korvel.pem";
    // The file SaveBrokerCertFile last wrote at this configuration's path (empty when it wrote
    // none): the one file DeleteBrokerCertFile may remove there.
    Util::WrittenFile brokerCertWritten;
    std::string contextTopic;
    std::string metricsTopic;
    std::string idsEventTopic;
    std::string idsPcapTopic;
    bool plaintextLoopback = false;
};

// What a record adds to once its end is known: the IDS counters of a delivery and of a failure
// ((counter, amount) each), and then `report` (when set) with true for a delivery. Exactly one
// of the two is applied to each send, once: at its delivery report, or at once when the send
// fails before librdkafka takes the record. `report` may run on the client's poll thread, in a
// send or in the final flush (also on a release thread, after its owner let the client go): it
// touches only what it holds itself.
struct DeliveryTally {
    std::vector<std::pair<IdsEvtEng::IdsCounter, uint64_t>> sent;
    std::vector<std::pair<IdsEvtEng::IdsCounter, uint64_t>> failed;
    std::function<void(bool delivered)> report;
};

class KafkaClient {
  public:
    static constexpr const char* kBrokerCertFile = "kafka-broker-cert-korvel.pem";
    static constexpr const char* kHostKeyFile = "host-privkey.pem";
    static constexpr const char* kHostCertFile = "host-cert.pem";
    static constexpr const char* kDefaultCertDir = "/etc/tarvex/zem/";

    // Raises (true) or clears (false) the host's Kafka transmission alarm for a broker list.
    using AlarmFunction = std::function<void(const std::string& brokers, bool raise)>;

    explicit KafkaClient(const KafkaConfig& config);
    ~KafkaClient();
    KafkaClient(const KafkaClient&) = delete;
    KafkaClient& operator=(const KafkaClient&) = delete;

    bool IsConfigured() const { return configured_.load() != 0; }
    // The largest serialised message a send takes whole: the producer's "message.max.bytes"
    // less kRecordFraming, so that neither the producer nor a broker of the same limit refuses
    // it. 0 when not configured (or the setting could not be read).
    size_t RecordLimit() const { return recordLimit_; }
    // A record's framing against that limit: librdkafka counts up to 36 bytes of record header
    // with the message, and a batch that holds the one record adds its 61-byte header.
    static constexpr size_t kRecordFraming = 36 + 61;
    // What the producer keeps undelivered, at most ("queue.buffering.max.kbytes" and
    // ".messages"; librdkafka's own bound is 1 GiB): about three full capture passes at the
    // record limit, so that a healthy cluster's stream passes, while brokers that are away cost
    // the host at most this much. A record refused by a full queue counts as dropped (its
    // tally's failure), with one line (CTX663) at most every kQueueFullLineGap that counts them.
    static constexpr size_t kQueueMaxBytes = 64u << 20;
    static constexpr size_t kQueueMaxRecords = 10000;
    static constexpr std::chrono::milliseconds kQueueFullLineGap{10000};
    bool AlarmRaised() const { return alarmRaised_.load() != 0; }
    // Forgets a raised alarm that the owner clears itself; whether it was raised.
    bool ResetAlarm() { return alarmRaised_.exchange(0) != 0; }

    // Produce to the context, IDS event or IDS capture topic; results are logged and counted.
    // True when librdkafka took the record over (its delivery report comes later); false, with
    // its tally's failure applied, when it was refused (too large, queue full, not
    // serialisable) or there is no such topic.
    bool SendContextMsg(const google::protobuf::MessageLite& msg, const DeliveryTally& tally = {});
    bool SendEventMsg(const google::protobuf::MessageLite& msg, const DeliveryTally& tally = {});
    bool SendPcapMsg(const google::protobuf::MessageLite& msg, const DeliveryTally& tally = {});

    // Lets the client go on a thread of its own (its last reference: the final flush runs
    // there). Null is ignored.
    static void Release(std::shared_ptr<KafkaClient> client);
    // Waits until every client handed to Release so far is gone; false after `limit`.
    static bool WaitReleased(std::chrono::milliseconds limit);
    // The stop's cut: every client handed to Release whose final flush is still running stops
    // waiting for its brokers, fails what is left (counted, logged) and closes; the number of
    // such clients. Clients released later flush as usual.
    static size_t CutReleases();
    // The stop's bounds for the releases' final flushes: a grace before it cuts them, and the
    // wait for the cut ones to purge and close.
    static constexpr std::chrono::milliseconds kReleaseGrace{1000};
    static constexpr std::chrono::milliseconds kReleaseCutWait{2000};
    // How long the process's exit waits for releases still running after the stop's end.
    static constexpr std::chrono::milliseconds kExitWait{3000};
    // Each wait of the stop and of the exit below is also bounded by what the take-down's deadline
    // leaves (util/take_down_deadline.h), and once an end of the releases has given up on one still
    // running, a later end cuts at once and does not wait again.
    // The stop's end of the releases: waits up to `grace` for every client handed to Release to
    // be gone; then cuts the final flushes still running (CutReleases), calls `onCut` (when set)
    // with their number and waits up to `cutWait` more. True when every one is gone. When one
    // still runs (its thread held past the cut, say by the alarm hook), the process's exit waits
    // for it to end before any static object is destroyed, logging "Quelt: waiting at exit for
    // %zu kafka producer(s) still closing", up to kExitWait; past it the process ends with its
    // exit status without the static destruction: no release thread runs into the static
    // destruction, and the exit is never held without bound.
    static bool EndReleases(std::chrono::milliseconds grace, std::chrono::milliseconds cutWait,
                            const std::function<void(size_t)>& onCut);
    // This client's final flush (at its destruction) does not wait for the brokers: what is
    // still undelivered then fails at once. For an owner that lets it go while the process ends.
    void CutFinalFlush() { cut_->store(true); }

    // Broker list ("<end point>," each), certificate and directory (the trust store, or the
    // default directory when empty) of the common agent host configuration.
    static void SetBrokerConfig(KafkaConfig* config, const std::vector<std::string>& endPoints,
                                const std::string& certificate, const std::string& trustStore);
    // The topics of the aggregator's host configuration, (kind, name) in order: kind 2 (guest)
    // sets the context topic, kind 4 (guest metrics) the metrics topic, a later entry of a kind
    // winning; other kinds are ignored.
    static constexpr int kTopicGuest = 2;
    static constexpr int kTopicGuestMetrics = 4;
    static void SetTopics(KafkaConfig* config, const std::vector<std::pair<int, std::string>>& topics);
    static std::string BrokerCertPath(const KafkaConfig& config) {
        return config.certDir + config.brokerCertFile;
    }
    // Writes the certificate at BrokerCertPath (Util::WriteFileWhole, owner-only) and notes in
    // `config` the file written, or that none was.
    static void SaveBrokerCertFile(KafkaConfig& config);
    // Removes the file SaveBrokerCertFile wrote at BrokerCertPath, through the checked folder
    // (Util::RemoveWrittenFile): never a file the agent did not write, nor one reached through
    // another user's link, which are left with a warning.
    static void DeleteBrokerCertFile(const KafkaConfig& config);
    // True when every entry of the list names a loopback host (127.0.0.0/8, ::1, "localhost").
    static bool AllLoopback(const std::string& brokerList);

    // Process-wide delivery counters, over every client: the IDS counters
    // "pcap-sent-kafka-succeed" and "pcap-sent-kafka-failed" (ids_stats.h).
    static uint64_t DeliveredCount();
    static uint64_t FailedCount();
    static void ClearCounters();
    // The alarm hook of every client; none by default.
    static void SetAlarmFunction(AlarmFunction fn);
    // The one lock under which every client changes its alarm flag and calls the hook (a test
    // may look for a thread waiting on it).
    static std::mutex& AlarmMutex();

  private:
    bool Configure(const KafkaConfig& config);
    bool Produce(const google::protobuf::MessageLite& msg, rd_kafka_topic_s* topic,
                 const DeliveryTally& tally);
    void Flush();
    // A record refused by the full queue: counted for the rate-limited line, which it may log.
    void QueueFull(const char* topic);
    // Raises or clears this client's part of the alarm when its flag says otherwise (a raise
    // only when configured), logging `line` (may be null); whether it changed.
    bool SwitchAlarm(bool raise, const char* line);
    static void OnDelivery(rd_kafka_s* rk, const rd_kafka_message_s* msg, void* opaque);
    static void OnError(rd_kafka_s* rk, int err, const char* reason, void* opaque);
    static void OnLog(const rd_kafka_s* rk, int level, const char* fac, const char* buf);

    rd_kafka_s* producer_ = nullptr;
    rd_kafka_topic_s* contextTopic_ = nullptr;
    rd_kafka_topic_s* metricsTopic_ = nullptr;
    rd_kafka_topic_s* eventTopic_ = nullptr;
    rd_kafka_topic_s* pcapTopic_ = nullptr;
    std::string brokerList_;
    std::atomic<uint8_t> alarmRaised_{0};
    std::atomic<uint8_t> configured_{0};
    int32_t flushTimeoutSecs_ = 10;
    size_t recordLimit_ = 0;
    std::atomic<uint64_t> queueFullDrops_{0};  // since the last queue-full line
    std::atomic<int64_t> queueFullLineMs_{0};  // steady clock of that line, 0 before the first
    // Set by the stop (CutReleases, CutFinalFlush): the final flush ends at once. Shared with
    // the release registry, which may outlive the client by a moment.
    std::shared_ptr<std::atomic<bool>> cut_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> stopPoll_{false};
    std::thread poller_;
};

}  // namespace Ctxt::KiralClient
