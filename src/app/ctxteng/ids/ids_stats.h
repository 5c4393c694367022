// The IDS event pipeline's process-wide figures: the event counters the engine, its senders and
// relays add to, and the per-node forwarding table (sequence numbers stamped on this node's
// event batches and checked on batches relayed from other nodes). Both outlive any engine and
// start at 0 with the process. The send lock serialises every send of the pipeline through the
// context channel.
//
// Threads: the counters are atomics, read and cleared one by one without a lock (a reading is
// not a snapshot). The node table has a mutex of its own; callers get copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace IdsEvtEng {

// The counters, in the order the command line lists them.
enum class IdsCounter : size_t {
    Total,
    Critical,
    NonCritical,
    ProtoSentMp,
    ProtoDroppedMp,
    AlertSentMp,
    AlertDroppedMp,
    DroppedQ,
    RateLimitedDrops,
    EventMemfail,
    ProtoSentKafka,
    ProtoDroppedKafka,
    AlertSentKafka,
    AlertDroppedKafka,
    DroppedKafkaQ,
    PcapAlertTotal,
    PcapCritical,
    PcapNonCritical,
    PcapProtoSentMp,
    PcapProtoDroppedMp,
    PcapAlertSentMp,
    PcapAlertDroppedMp,
    PcapDroppedQ,
    PcapMemfail,
    PcapProtoSentKafka,
    PcapProtoDroppedKafka,
    PcapAlertSentKafka,
    PcapAlertDroppedKafka,
    PcapSentKafkaSucceed,  // Kafka deliveries reported, over every producer (kafka_client.h)
    PcapSentKafkaFailed,
    Count
};

class IdsStats {
  public:
    static constexpr size_t kCount = static_cast<size_t>(IdsCounter::Count);

    static void Add(IdsCounter c, uint64_t n = 1) { counters_[Index(c)].fetch_add(n); }
    static uint64_t Get(IdsCounter c) { return counters_[Index(c)].load(); }
    // The command line's key of a counter ("total", "rate-limited-drops", ...).
    static const char* Name(IdsCounter c);
    static const char* Name(size_t i) { return Name(static_cast<IdsCounter>(i)); }
    static uint64_t Get(size_t i) { return counters_[i].load(); }
    // Every counter back to 0, one after the other.
    static void Clear();
    static void Reset(IdsCounter c) { counters_[Index(c)].exchange(0); }

  private:
    static size_t Index(IdsCounter c) { return static_cast<size_t>(c); }
    static std::atomic<uint64_t> counters_[kCount];
};

struct NodeStats {
    uint32_t send_seq = 0;  // the last number this node stamped
    uint32_t old_seq = 0;   // the last number received from the node
    uint32_t drop_count = 0;
    uint32_t rcv_count = 0;
    uint32_t oop_count = 0;
};

// The per-node forwarding table. Entries are made and never removed.
class NodeStatsTable {
  public:
    static NodeStatsTable& Instance();

    // Replaces the node's entry with zeros.
    void Reset(const std::string& node);
    // Adds 1 to the node's send_seq (an entry of zeros made when missing) and returns it.
    uint32_t NextSendSeq(const std::string& node);
    uint32_t SendSeq(const std::string& node);
    // Checks the sequence number of a relayed batch of `entries` entries; returns how many
    // numbers it found missing.
    uint32_t Received(const std::string& node, uint32_t seq, uint32_t entries);
    std::vector<std::pair<std::string, NodeStats>> Copy() const;
    bool Find(const std::string& node, NodeStats* out) const;
    void Clear();

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, NodeStats> nodes_;
};

// True when `seq` after `old` starts a new sequence (a restarted sender or a wrap-around).
bool IsSeqWrapped(uint32_t old, uint32_t seq);

// drop_count, rcv_count and oop_count of every node back to 0; the sequence numbers stay.
void ClearNodeStats();

// Held around every send of the pipeline through the context channel.
std::mutex& SendLock();

}  // namespace IdsEvtEng
