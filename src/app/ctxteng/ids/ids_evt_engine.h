// IdsEvtEng::IdsEvtEngine: moves the host IDS engine's output off the host. The IDS engine
// sends one JSON event per datagram to a Unix socket and writes flow-snippet capture files into
// a directory; the engine keeps the events in seven bounded queues and runs eleven threads that
// send them in batches to the management plane (context applications "1801" events and "1802"
// captures), to Kafka through the IDS client's producer, and to an external logging socket.
// The receive callbacks of the two applications relay batches another node (the SmartNIC side
// of the host) sends to this agent.
//
// One engine per process: the IDS client constructs it, calls Start once, and at shutdown Stop
// and destruction. The counters, the node table and the send lock are process-wide
// (ids_stats.h) and outlive it.
//
// Threads, in the order Start makes them and Stop joins them: critical and non-critical event
// senders, the Kafka event sender, the intake's reader, external logging, critical and
// non-critical capture senders, the Kafka capture sender, the stale-capture cleanup; then the
// management-plane feeder, which queues for the management plane the alerts the Kafka event
// sender took, and the intake's router, which routes the datagrams the reader took. The router
// is ended after the nine are joined, once it has routed every batch handed to it, and the
// feeder after it, once it has queued every alert handed to it. Each is a boost thread whose
// sleeps and waits are interruption points (but for the feeder's and the router's, and the
// reader's wait for a batch, which the stop ends by flags); the reader also watches a wake-up
// pipe. The event and external-log queues are lock-free (single producer, the router, with the
// Kafka sender and the external-log sender putting back); each capture queue has a mutex of its
// own, and so have the intake's batches, the feeder's hand-over and the spent Kafka records on
// their way back to the router; the rate limiters are used under one lock, the remembered alert
// severities under another.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/ctxteng/ctxt_client_param.h"
#include "app/ctxteng/ids/ids_event.h"
#include "app/ctxteng/ids/rate_limiter.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/runtime/timer_factory.h"
#include "proto/context_ids.pb.h"

namespace Ctxt {
class CtxtMsg;
}

namespace IdsEvtEng {

// The de-duplication key of an alert record; empty for any other record.
std::string DedupKey(const IdsEvent& event);

// "[a.b.c.d]" style text of an address message: dotted IPv4, IPv6 text, or empty.
std::string IpAddressToString(const tarvex::zem::IpAddressMsg& addr);

// The raw event with its rule's tenant label under "zem_tenancy" (one JSON line), or the raw
// text when the label is unknown or the text is not JSON.
std::string AddTenancy(const std::string& raw);

// The receive callbacks of "1801" and "1802": relay another node's batches.
void IdsEventMsgCallback(std::shared_ptr<Ctxt::CtxtMsg> msg);
void IdsPcapMsgCallback(std::shared_ptr<Ctxt::CtxtMsg> msg);

class IdsEvtEngine {
  public:
    static constexpr int32_t kMaxQueueSize = kMaxIdsEventQueueSize;
    static constexpr uint64_t kMaxPcapFileBytes = 16u << 20;  // larger captures go without bytes
    // The largest capture message to the management plane: the RPC layer's frame cap less room
    // for the envelope and headers that carry it. A larger batch goes as several messages.
    static constexpr size_t kMpPcapMessageLimit =
        zem::rpc::RpcConnectionOptions::kDefaultMaxPayload - (64u << 10);
    // A capture takes the severity of its flow's most severe alert; the flows of the last 4096
    // alerts are remembered. A capture whose alert is not known keeps a record's default (-1,
    // critical), as every capture had before its alert was looked up.
    static constexpr size_t kMaxRememberedFlows = 4096;
    static constexpr int32_t kUnknownCaptureSeverity = -1;
    // The intake wakes the Kafka event sender on a batch boundary, so that repeated alerts
    // merge: when the queue holds kKafkaWakeCount alerts (at most half its capacity), or
    // kKafkaLinger after the first alert that came in since the last wake-up.
    static constexpr uint32_t kKafkaWakeCount = 1024;
    static constexpr std::chrono::milliseconds kKafkaLinger{10};

    // Raises std::invalid_argument for an event queue size above 65534 or below 1.
    explicit IdsEvtEngine(const CtxtIdsConfig& config);
    ~IdsEvtEngine();
    IdsEvtEngine(const IdsEvtEngine&) = delete;
    IdsEvtEngine& operator=(const IdsEvtEngine&) = delete;

    // 0 when the eleven threads run, -1 otherwise; tells the context core it has started.
    int Start();
    // Ends and joins the threads; the alerts handed to the feeder are queued before it returns.
    void Stop();
    // True from a Start that returned 0 until the next Stop: the intake and the senders run.
    bool Running() const { return running_.load(); }

    // Seven capacities, then seven element counts.
    void GetQueueStats(int32_t out[14]) const;

    // Intake: one datagram's text, routed as the intake thread does: parsed once. An alert or a
    // flow-snip whose keys are absent or bad costs one error line (its first fault and their
    // number) and is routed with those keys at their defaults; text that does not parse, has no
    // event type or another one costs one error line and is dropped. Called by one thread
    // (the intake's router once the engine runs): it keeps the Kafka wake-up deadline.
    void RouteDatagram(std::string_view text);
    void QueueEvent(const IdsEvent& event);
    void QueuePcapEvent(const IdsEvent& event);
    // The capture severities (the intake calls these).
    void RememberAlertSeverity(uint64_t flowId, int32_t severity);
    int32_t CaptureSeverity(uint64_t flowId) const;

    // The queues (each add copies, but for a record handed over; each pop hands over ownership).
    bool AddCritEvent(const IdsEvent& event);
    bool AddNonCritEvent(const IdsEvent& event);
    bool AddKafkaEvent(const IdsEvent& event);
    bool AddKafkaEvent(IdsEvent&& event);  // takes the record over
    bool AddExtLogEvent(const std::string& text);
    void AddCritPcapEvent(const IdsEvent& event);
    void AddNonCritPcapEvent(const IdsEvent& event);
    void AddPcapKafkaEvent(const IdsEvent& event);
    std::unique_ptr<IdsEvent> PopCritEvent();
    std::unique_ptr<IdsEvent> PopNonCritEvent();
    std::unique_ptr<IdsEvent> PopKafkaEvent();
    std::unique_ptr<std::string> PopExtLogEvent();
    std::unique_ptr<IdsEvent> PopCritPcapEvent();
    std::unique_ptr<IdsEvent> PopNonCritPcapEvent();

    // One pass of a sender, without its pause (the threads call these).
    void SendEventsPass(int kind);
    void SendKafkaEventsPass();
    void SendPcapsPass(int kind);
    void SendPcapsKafkaPass();
    // False when the connection broke (the failed text is queued again).
    bool SendExtLogBatch(int fd);

    // The batch builders.
    void DedupEvents(int kind, int32_t n, tarvex::zem::context::ids::EventInfoMsg* msg);
    void DedupKafkaEvents(int32_t n, tarvex::zem::context::ids::EventInfoMsg* msg);
    void BuildPcapBatch(int kind, int32_t n, tarvex::zem::context::ids::PcapInfoMsg* msg,
                        std::vector<std::string>* files);
    void BuildPcapKafkaBatch(tarvex::zem::context::ids::PcapInfoMsg* msg);
    // Fills the entry's bytes from its capture file; returns the file's path (empty: none).
    std::string ReadPcapFile(tarvex::zem::context::ids::PcapMsg* pcap, uint64_t flowId, uint64_t snipTsUs);
    // Capture files: every capture-named file (removeAll), or those older than pcapCleanFreq.
    void CleanupPcapFiles(bool removeAll);
    void RemovePcapFile(uint64_t flowId, uint64_t snipTsUs);
    static void RemoveFile(const std::string& path);
    std::string PcapPath(uint64_t flowId, uint64_t snipTsUs) const;
    // Whether a directory entry name is a capture file's ("<flow>.<snip>.pcap"), and its numbers.
    static bool ParseCaptureName(const std::string& name, uint64_t* flowId, uint64_t* snipTsUs);

    int SendEventMsgToMp(tarvex::zem::context::ids::EventInfoMsg* msg, int32_t alerts);
    // One capture message to the management plane, counted (and logged) when its call ends:
    // sent when the management plane's side took it, dropped when the RPC layer or the peer
    // failed it or the send failed at once; its entries each in "pcap-proto-…-mp" and
    // "pcap-alert-…-mp". `files`, its captures' files, go at that end, either way. An end that
    // comes after the engine is gone does nothing. -1 when the send failed at once.
    int SendPcapMsgToMp(tarvex::zem::context::ids::PcapInfoMsg* msg, std::vector<std::string> files);
    // A capture batch for the management plane: one message, or when it is larger than
    // kMpPcapMessageLimit several, each of the batch's other fields and a run of its captures in
    // their order, each message with the files of its captures; a capture too large for a
    // message of its own is counted dropped with its line and its file goes at once. `files`
    // are the batch's (BuildPcapBatch). `msg` may be left without its entries.
    void SendPcapBatchToMp(tarvex::zem::context::ids::PcapInfoMsg* msg,
                           const std::vector<std::string>& files);
    // A batch for Kafka: one record, or when it is larger than the producer's record limit
    // several, each of the batch's other fields and a run of its entries in their order, counted
    // each on its own; an entry too large for a record of its own is counted dropped with its
    // line. `msg` may be left without its entries.
    void SendEventMsgToKafka(tarvex::zem::context::ids::EventInfoMsg* msg, int32_t alerts);
    void SendPcapMsgToKafka(tarvex::zem::context::ids::PcapInfoMsg* msg);

    void FillEventInfo(const IdsEvent& event, tarvex::zem::context::ids::EventInfo* info) const;
    const std::string& LocalNodeId() const { return localNodeId_; }
    const CtxtIdsConfig& Config() const { return config_; }

    // The pause between external-log connection attempts (tests shorten it).
    void SetExtLogRetryPause(int32_t seconds) { extLogRetryPause_ = seconds; }
    // The clock of the Kafka wake-up deadline (null: the steady clock); tests give a manual one.
    // Only its Now() is read.
    void SetClock(zem::TimerFactory* clock) { clock_ = clock; }

  private:
    template <typename T>
    using Queue = boost::lockfree::queue<T*, boost::lockfree::fixed_sized<true>>;

    struct PcapQueue {
        std::mutex mutex;
        std::deque<std::unique_ptr<IdsEvent>> items;
        std::atomic<uint32_t> count{0};
        int32_t capacity = 0;
    };

    // A wake-up of a Kafka sender.
    struct Signal {
        boost::mutex mutex;
        boost::condition_variable cond;
        bool flag = false;
    };

    void SendCritEventsToMp() { SendEventsToMp(1); }
    void SendNonCritEventsToMp() { SendEventsToMp(2); }
    void SendEventsToMp(int kind);
    void SendEventsToKafka();
    void ConsumeIdsEvents();
    void RouteIntake();
    void LogExternalEvents();
    void SendCritPcapsToMp() { SendPcapsToMp(1); }
    void SendNonCritPcapsToMp() { SendPcapsToMp(2); }
    void SendPcapsToMp(int kind);
    void SendPcapsToKafka();
    // The loop of both Kafka senders: a pass on each wake-up or every period seconds.
    struct KafkaSender {
        Signal* signal;
        int32_t periodS;
        void (IdsEvtEngine::*pass)();
        const char* interrupted;  // the line logged at the stop
        const char* tag;
        const char* what;  // "Exception while processing <what>, ..."
    };
    void RunKafkaSender(const KafkaSender& sender);
    // The management-plane path of the alerts the Kafka sender takes (rate limiter, critical or
    // non-critical queue): each pass hands its records, in the order it took them, to the
    // feeder thread, which queues them and hands them back to the intake. The Kafka records
    // do not wait for it. Without a feeder (before the start, after the stop) the pass queues
    // them itself.
    void HandToMp(std::vector<std::unique_ptr<IdsEvent>>* records);
    void QueueForMp(std::vector<std::unique_ptr<IdsEvent>>* records);
    void FeedMp();
    struct MpFeed {
        std::mutex mutex;              // guards the rest
        std::condition_variable cond;  // a batch came, a batch was queued, or the stop
        std::deque<std::vector<std::unique_ptr<IdsEvent>>> batches;
        size_t records = 0;     // in batches, and in the one being queued
        bool open = false;      // the feeder runs and takes batches
        bool stopping = false;  // the feeder ends once no batch is left
    };
    void CleanupStalePcaps();
    // One record of a Kafka batch, with its tally.
    void SendEventRecordToKafka(const tarvex::zem::context::ids::EventInfoMsg& record, int32_t alerts);
    void SendPcapRecordToKafka(const tarvex::zem::context::ids::PcapInfoMsg& record);

    // The intake's two threads: the reader takes the socket's datagrams into batches, the
    // router routes them, every one once and in the order they came. A batch is the receive
    // buffers of one or more reads; kIntakeBatches of them go round between the two, so that
    // the reader is back at the socket while the router works. With every batch waiting for
    // the router, the reader waits too, and the IDS engine's sends wait for the socket.
    struct IntakeBatch {
        std::unique_ptr<char[]> buffers;  // left unwritten: a page counts once a datagram lands
        std::vector<iovec> vecs;
        std::vector<mmsghdr> headers;
        size_t count = 0;  // datagrams received into it
    };
    struct IntakeRing {
        static constexpr size_t kBatches = 8;
        std::mutex mutex;                  // guards the rest but the batches' contents
        std::condition_variable routable;  // a batch was handed over, or the reader ended
        std::condition_variable room;      // the router gave batches back, or the stop
        IntakeBatch batches[kBatches];     // the router's from `head` on, `filled` of them
        size_t head = 0;
        size_t filled = 0;
        bool routerWaits = false;
        bool readerWaits = false;
        bool closed = false;    // the reader ended: the router routes what it holds and ends
        bool stopping = false;  // Stop asked: a reader waiting for room gives up
    };
    // The reader's: the next batch to fill once there is room; null at the stop.
    IntakeBatch* TakeIntakeBatch();
    void HandIntakeBatch();
    void CloseIntake();
    void RouteBatch(const IntakeBatch& batch, size_t recvLen);

    // An entry that failed to allocate: removed from the batch (the entries before it go),
    // logged and counted ("event-memfail", "pcap-memfail").
    static void EventAllocationFailed(const IdsEvent& event, tarvex::zem::context::ids::EventInfoMsg* msg);
    static void PcapAllocationFailed(const IdsEvent& event, tarvex::zem::context::ids::PcapInfoMsg* msg);
    int SetUpIntake(int* sock, int pipeFds[2]);
    // One datagram the intake read (`length` its own length, which may exceed the buffer's):
    // routed, or logged and dropped when empty or longer than the buffer.
    void RouteReceived(const char* data, size_t length, size_t bufferLength);
    void Wake(Signal& signal);
    // After an alert was offered to the Kafka queue: wakes the sender at the batch count, else
    // starts the deadline when none runs.
    void KafkaAdded();
    // Wakes the Kafka sender once the deadline passed; the time left until it (none: -1).
    std::chrono::nanoseconds KafkaDeadlineLeft();
    std::chrono::nanoseconds Now() const;
    static void WaitFor(Signal& signal, int32_t seconds);
    static void Clear(Signal& signal);
    // The Kafka queue takes the record over (counted as dropped when it is full).
    bool AddKafkaRecord(std::unique_ptr<IdsEvent> event);
    bool AddEvent(Queue<IdsEvent>& q, std::atomic<uint32_t>& count, int32_t capacity, const IdsEvent& event,
                  const char* name, const char* refusal);
    bool AddEvent(Queue<IdsEvent>& q, std::atomic<uint32_t>& count, int32_t capacity,
                  std::unique_ptr<IdsEvent> event, const char* name, const char* refusal);
    std::unique_ptr<IdsEvent> PopEvent(Queue<IdsEvent>& q, std::atomic<uint32_t>& count, const char* name,
                                       const char* empty);
    void AddMpPcap(PcapQueue& q, const IdsEvent& event, bool critical);
    std::unique_ptr<IdsEvent> PopPcap(PcapQueue& q, bool critical);
    // Merges a record into a de-duplication table; the record when it was merged into an equal
    // one (it is spent then), else null.
    using DedupTable = std::unordered_map<std::string, std::unique_ptr<IdsEvent>>;
    // `key` is the caller's, kept for its buffer.
    static std::unique_ptr<IdsEvent> Merge(DedupTable* table, std::unique_ptr<IdsEvent> event,
                                           std::string* key);
    // The intake's records for the Kafka queue: a spent one that the Kafka sender handed back
    // when there is one (reset to the defaults), else a new one. Every alert would otherwise cost
    // allocations on the intake that the sender's thread frees, each free taking the intake's
    // heap lock while the intake allocates the next. The intake takes the handed-back records
    // all at once, when its own run out: one lock for a pass's records, not one for each.
    std::unique_ptr<IdsEvent> NewKafkaRecord();
    // Hands a pass's spent records back for the intake, up to kSpareKafkaRecords waiting (the
    // rest are freed); empties `spent`.
    void RecycleKafkaRecords(std::vector<std::unique_ptr<IdsEvent>>* spent);
    static constexpr size_t kSpareKafkaRecords = 4096;
    bool IsNonCritical(int32_t severity) const;

    const CtxtIdsConfig config_;
    Queue<IdsEvent> critQ_;
    Queue<IdsEvent> nonCritQ_;
    Queue<IdsEvent> kafkaQ_;
    Queue<std::string> extLogQ_;
    std::mutex spareLock_;                                 // guards spares_
    std::vector<std::unique_ptr<IdsEvent>> spares_;        // spent Kafka records for the intake
    std::vector<std::unique_ptr<IdsEvent>> intakeSpares_;  // the intake's, taken from spares_
    std::atomic<uint32_t> critCount_{0};
    std::atomic<uint32_t> nonCritCount_{0};
    std::atomic<uint32_t> kafkaCount_{0};
    std::atomic<uint32_t> extLogCount_{0};
    PcapQueue critPcapQ_;
    PcapQueue nonCritPcapQ_;
    PcapQueue kafkaPcapQ_;
    mutable std::mutex alertSeverityLock_;  // guards the two below
    std::unordered_map<uint64_t, int32_t> alertSeverity_;
    std::deque<uint64_t> alertSeverityOrder_;  // oldest first
    std::mutex limiterLock_;                   // guards both limiters
    RateLimiter critLimiter_;
    RateLimiter nonCritLimiter_;
    Signal kafkaSignal_;
    Signal pcapKafkaSignal_;
    uint32_t kafkaWakeCount_ = kKafkaWakeCount;
    std::atomic<zem::TimerFactory*> clock_{nullptr};
    // The intake's: when the Kafka sender is woken for the alerts queued since its last wake-up.
    bool kafkaDeadlineSet_ = false;
    std::chrono::nanoseconds kafkaDeadline_{0};
    std::atomic<int> wakeFd_{0};
    std::atomic<bool> running_{false};
    std::string localNodeId_;
    int32_t extLogRetryPause_ = 10;
    boost::thread threads_[9];
    MpFeed mpFeed_;
    boost::thread feeder_;  // made after the nine, ended after them
    IntakeRing intake_;
    std::atomic<bool> routerIdle_{false};  // the router waits for a batch
    boost::thread router_;                 // ended after the reader, before the feeder
    // Held weakly by the ends of the capture calls in flight: gone with the engine.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace IdsEvtEng
