/*
 * Keeps the IDS counters and the sequence numbers of event batches exchanged with other nodes. A
 * sender takes its next number from the node table, and a relayed batch is compared with the last
 * number seen from that node, which tells a gap, a late batch or a new sequence. Each table method
 * that reads or changes an entry locks the mutex itself, so none may call another while holding
 * it.
 */
#include "app/ctxteng/ids/ids_stats.h"

namespace IdsEvtEng {

std::atomic<uint64_t> IdsStats::counters_[IdsStats::kCount];

namespace {

// Indexed by the enum's value, so a new counter needs its name at the same position; a list that
// is too short would end in null pointers.
constexpr const char* kNames[IdsStats::kCount] = {
    "total",
    "critical",
    "non-critical",
    "proto-sent-mp",
    "proto-dropped-mp",
    "alert-sent-mp",
    "alert-dropped-mp",
    "dropped-q",
    "rate-limited-drops",
    "event-memfail",
    "proto-sent-kafka",
    "proto-dropped-kafka",
    "alert-sent-kafka",
    "alert-dropped-kafka",
    "dropped-kafka-q",
    "pcap-alert-total",
    "pcap-critical",
    "pcap-non-critical",
    "pcap-proto-sent-mp",
    "pcap-proto-dropped-mp",
    "pcap-alert-sent-mp",
    "pcap-alert-dropped-mp",
    "pcap-dropped-q",
    "pcap-memfail",
    "pcap-proto-sent-kafka",
    "pcap-proto-dropped-kafka",
    "pcap-alert-sent-kafka",
    "pcap-alert-dropped-kafka",
    "pcap-sent-kafka-succeed",
    "pcap-sent-kafka-failed",
};

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

}  // namespace

const char* IdsStats::Name(IdsCounter c) {
    const size_t i = Index(c);
    return i < kCount ? kNames[i] : "";
}

void IdsStats::Clear() {
    for (auto& c : counters_) c.exchange(0);
}

NodeStatsTable& NodeStatsTable::Instance() {
    static NodeStatsTable table;
    return table;
}

void NodeStatsTable::Reset(const std::string& node) {
    std::lock_guard<std::mutex> guard(mutex_);
    nodes_[node] = NodeStats();
}

uint32_t NodeStatsTable::NextSendSeq(const std::string& node) {
    std::lock_guard<std::mutex> guard(mutex_);
    return ++nodes_[node].send_seq;
}

uint32_t NodeStatsTable::SendSeq(const std::string& node) {
    std::lock_guard<std::mutex> guard(mutex_);
    return nodes_[node].send_seq;
}

uint32_t NodeStatsTable::Received(const std::string& node, uint32_t seq, uint32_t entries) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) {
        NodeStats fresh;
        // A node first heard from starts at all ones, so a first batch numbered 500 passes as a
        // new sequence instead of counting 499 losses.
        fresh.old_seq = kAllOnes;
        it = nodes_.emplace(node, fresh).first;
    }
    NodeStats& s = it->second;
    uint32_t missing = 0;
    const uint32_t old = s.old_seq;
    if (old >= seq) {
        if (IsSeqWrapped(old, seq)) {
            s.old_seq = seq;
        } else {
            // A late or repeated number leaves old_seq alone: after 9, a 7 is counted here, and
            // drop_count is not lowered for it.
            ++s.oop_count;
        }
    } else {
        if (old != kAllOnes && old + 1 != seq) {
            // After 5, a 9 gives 9 - 1 - 5 = 3 missing: 6, 7 and 8.
            missing = seq - 1 - old;
            s.drop_count += missing;
        }
        s.old_seq = seq;
    }
    s.rcv_count += entries;
    return missing;
}

std::vector<std::pair<std::string, NodeStats>> NodeStatsTable::Copy() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return {nodes_.begin(), nodes_.end()};
}

bool NodeStatsTable::Find(const std::string& node, NodeStats* out) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return false;
    *out = it->second;
    return true;
}

void NodeStatsTable::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [node, s] : nodes_) {
        s.drop_count = 0;
        s.rcv_count = 0;
        s.oop_count = 0;
    }
}

bool IsSeqWrapped(uint32_t old, uint32_t seq) {
    if (old < seq) return false;
    if (old == kAllOnes && seq == 0) return true;
    // 70000 then 1 is 69999 apart and starts a new sequence; 100 then 1 is only 99 apart and is
    // out of order.
    return old - seq > 65535;
}

void ClearNodeStats() {
    NodeStatsTable::Instance().Clear();
}

std::mutex& SendLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace IdsEvtEng
