/*
 * Takes the IDS engine's datagrams from a Unix socket and passes alerts and captures to the
 * management plane and Kafka, and the raw text to an external log listener. One thread reads
 * batches into a ring and another routes them into bounded queues, which timed or signalled sender
 * threads empty. With Kafka on, an alert goes through the Kafka queue first and a feeder thread
 * then hands it to the management-plane queues; otherwise it goes there directly. Stop relies on
 * an order, reader before router and Kafka sender before feeder, so that records already handed
 * over still get queued.
 */
#include "app/ctxteng/ids/ids_evt_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ids/ids_client.h"
#include "app/ctxteng/ids/ids_event_convert.h"
#include "app/ctxteng/ids/ids_stats.h"
#include "app/ctxteng/ids/record_cut.h"
#include "framework/logger.h"
#include "platform/snutil/sn_util.h"

namespace IdsEvtEng {

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using tarvex::zem::context::ids::EventInfo;
using tarvex::zem::context::ids::EventInfoMsg;
using tarvex::zem::context::ids::PcapInfoMsg;
using tarvex::zem::context::ids::PcapMsg;

constexpr const char* kComp = "ctxteng";
constexpr const char* kEventAppId = "1801";
constexpr const char* kEventAppType = "ZEM-IntrusionServices";
constexpr const char* kEventMsgType = "com.tarvex.zem.context";
constexpr const char* kEventPayloadType = "com.tarvex.zem.context.ids.EventInfoMsg";
constexpr const char* kPcapAppId = "1802";
constexpr const char* kPcapAppType = "ZEM-IdsPcapService";
constexpr const char* kPcapMsgType = "tarvex.zem.context";
// IdsPcapMsgCallback compares this text exactly with a received message's payload type, as the
// event relay does with its own. The event names start with "com." and the capture names do not,
// so the two styles must not be evened out on one side only.
constexpr const char* kPcapPayloadType = "tarvex.zem.context.ids.PcapInfoMsg";
constexpr int kIntakeRetrySecs = 10;
// The intake's reader takes every datagram that waits in one call into a batch of up to
// kIntakeBatch buffers within kIntakeBatchBytes, and the router routes them: the IDS engine,
// whose sends block while the socket's short queue is full, goes on sending while they are
// routed. A wake-up of the socket reads at most kIntakeBurst datagrams.
constexpr size_t kIntakeBatch = 64;
constexpr size_t kIntakeBatchBytes = 1u << 20;
constexpr int kIntakeBurst = 64;

// The text goes through "%s" and is not itself the format, so a percent sign in a path, a datagram
// or an exception text is printed as it stands.
void Log(int level, const std::string& text) {
    ZEM_LOG(level, kComp).put("%s", text.c_str());
}

void LogTagged(int level, const char* tag, const std::string& text) {
    ZEM_LOG(level, kComp).tag(tag).put("%s", text.c_str());
}

// Formats into a fixed buffer, so a result longer than 2047 characters is cut there. The arguments
// reach a C varargs call: pass c_str(), not a std::string, and keep each type in step with its
// conversion.
template <typename... A>
std::string Fmt(const char* fmt, A... args) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// Kind 1 means critical and any other value non-critical. The event and capture senders choose
// their queue and period by the same test.
const char* KindName(int kind) {
    return kind == 1 ? "critical" : "non-critical";
}

// Boost's sleep is an interruption point: Stop's interrupt() ends it at once by throwing
// boost::thread_interrupted, which a std::this_thread sleep would not do. A negative period counts
// as zero.
void InterruptibleSleep(int32_t seconds) {
    boost::this_thread::sleep_for(boost::chrono::seconds(seconds > 0 ? seconds : 0));
}

// Sends through the context channel under the send lock. A throwing channel costs the message
// as a failed send.
int SendLocked(const std::shared_ptr<Ctxt::CtxtMsg>& msg) {
    try {
        std::lock_guard<std::mutex> guard(SendLock());
        return Ctxt::CtxtChannel::GetInstance().SendMsg(msg, true);
    } catch (const std::exception& e) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX251",
                  Fmt("Ids: Exception while sending %s message to MP, error %s", msg->GetAppId().c_str(),
                      e.what()));
    } catch (...) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX251",
                  Fmt("Ids: Unknown exception while sending %s message to MP", msg->GetAppId().c_str()));
    }
    // Reached after either handler. The callers take any result other than 0 as a failed send, so
    // an exception and a refusal by the channel are counted the same way.
    return -1;
}

// A capture too large for a message of its own: its line ("<what> of N bytes (flow id: F, snip
// timestamp: S) is larger than <room> may be, dropped") and one of each counter.
void DropTooLargeCapture(const PcapMsg& entry, size_t bytes, const char* tag, const char* what,
                         const char* room, IdsCounter protos, IdsCounter alerts) {
    LogTagged(zem::LOG_LEVEL_ERROR, tag,
              Fmt("%s of %zu bytes (flow id: %lu, snip timestamp: %lu) is larger than %s may be, dropped",
                  what, bytes, static_cast<unsigned long>(entry.pcap_id().left()),
                  static_cast<unsigned long>(entry.pcap_id().right()), room));
    IdsStats::Add(protos);
    IdsStats::Add(alerts);
}

// The end of a capture message's call to the management plane: its entries counted sent or
// dropped, with the line that says which.
void CountPcapCallEnd(bool delivered, int entries) {
    if (!delivered) {
        Log(zem::LOG_LEVEL_WARNING, "Failed to send pcap msg to MP");
        // Each entry counts once as a message entry and once as an alert: a failed message of 3
        // captures adds 3 to both dropped counters.
        IdsStats::Add(IdsCounter::PcapProtoDroppedMp, entries);
        IdsStats::Add(IdsCounter::PcapAlertDroppedMp, entries);
        return;
    }
    Log(zem::LOG_LEVEL_DEBUG, "Successfully sent pcap msg to MP");
    IdsStats::Add(IdsCounter::PcapProtoSentMp, entries);
    IdsStats::Add(IdsCounter::PcapAlertSentMp, entries);
}

std::shared_ptr<Ctxt::CtxtMsg> MakeMsg(const char* appId, const char* appType, const char* msgType,
                                       const char* payloadType,
                                       std::shared_ptr<google::protobuf::Message> payload) {
    auto msg = std::make_shared<Ctxt::CtxtMsg>();
    msg->SetAppId(appId);
    msg->SetAppType(appType);
    msg->SetMsgType(msgType);
    msg->SetPayloadType(payloadType);
    // The size must be read before the next line moves the payload away, since the pointer is null
    // after that.
    msg->SetPayloadLen(payload->ByteSizeLong());
    msg->SetPayload(std::move(payload));
    return msg;
}

// The payload of a received message: its message when it has one, else its bytes parsed.
template <typename M>
std::shared_ptr<M> ReceivedPayload(const Ctxt::CtxtMsg& msg) {
    // A payload of another message type is not an error yet: the cast gives null and the raw bytes
    // are tried. Null comes back when there are no bytes or they do not parse, and both relays
    // refuse the message then.
    if (auto typed = std::dynamic_pointer_cast<M>(msg.GetPayload())) return typed;
    if (msg.GetPayloadBytes().empty()) return nullptr;
    auto parsed = std::make_shared<M>();
    if (!parsed->ParseFromString(msg.GetPayloadBytes())) return nullptr;
    return parsed;
}

// The whole text must be one decimal number that fits 64 bits. Empty text, a sign, a trailing
// character as in "12x" and an overflow all give false. The output may already be written when the
// result is false: "12x" leaves 12 in it.
bool ParseU64(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && p == text.data() + text.size();
}

// Removes line ends and zero bytes from the end only; blanks and line ends inside the text stay.
std::string Trimmed(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\0')) --end;
    return text.substr(0, end);
}

// One line of the external log: the event without its trailing line ends, and every line end
// inside it made a blank. A JSON text stays the same JSON (a line end may stand only between
// its tokens, where a blank means the same).
std::string OneLine(const std::string& text) {
    std::string line = Trimmed(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

}  // namespace

namespace {

// The de-duplication key of `e` made in `key` (kept for its buffer: the senders make one for
// every alert they take).
void MakeDedupKey(const IdsEvent& e, std::string* out) {
    // Only alerts get a real key. Any other type leaves the key empty, so two such records in one
    // batch would count as equal.
    out->clear();
    if (e.type != 1) return;
    // A flipEndpoints of 2 swaps the ends whatever the direction, 0 leaves the choice to the
    // direction, and any other value keeps the source as attacker. For example, flipEndpoints 0
    // with direction 1 makes the destination the attacker, and the source address and source port
    // the target.
    const bool flipped = e.flipEndpoints == 2 || (e.flipEndpoints == 0 && e.direction == 1);
    const std::string& attacker = flipped ? e.destIp : e.srcIp;
    const std::string& target = flipped ? e.srcIp : e.destIp;
    // Only the target's port enters the key. The attacker's port is left out, so the same alert
    // raised over many connections from changing client ports still makes one entry.
    const int32_t targetPort = flipped ? e.srcPort : e.destPort;
    // The longest 64-bit number has 20 characters, sign included, so 24 bytes hold every value
    // written here, and the end pointer can be used without looking at the error code.
    char number[24];
    auto append = [](std::string& to, auto value, char* buffer) {
        const auto end = std::to_chars(buffer, buffer + 24, value).ptr;
        to.append(buffer, end);
    };
    std::string& key = *out;
    // The 96 extra bytes cover the separators, the action word and the numbers at their longest,
    // so building the key allocates at most once.
    key.reserve(attacker.size() + target.size() + e.proto.size() + e.vmUuid.size() + 96);
    // Attacker A, target B, port 443, protocol TCP, signature 2001, action 1 and VM id v give
    // "A:B:443:TCP:2001:drop:v".
    key.append(attacker).append(1, ':').append(target).append(1, ':');
    append(key, targetPort, number);
    key.append(1, ':').append(e.proto).append(1, ':');
    append(key, e.signatureId, number);
    static const char* kActions[] = {"alert", "drop", "reject"};
    // The range test guards the array index. An action outside 0 to 2 adds no word, so such an
    // alert does not merge with an otherwise equal one that has a known action.
    if (e.action >= 0 && e.action <= 2) key.append(1, ':').append(kActions[e.action]);
    key.append(1, ':').append(e.vmUuid);
    // An alert with a snippet time refers to a capture. With flow id and time in the key, two
    // alerts on one flow that differ only in that time stay two entries, and each keeps its own
    // capture id.
    if (e.snipTsUs != 0) {
        key.append(1, ':');
        append(key, e.flowId, number);
        append(key, e.snipTsUs, number);
    }
}

}  // namespace

// The same key returned by value, for a caller that has no buffer to keep between calls.
std::string DedupKey(const IdsEvent& e) {
    std::string key;
    MakeDedupKey(e, &key);
    return key;
}

// The IPv4 value is printed from its highest byte down. A message with neither address, or with an
// IPv6 field that is not exactly 16 bytes long, gives empty text.
std::string IpAddressToString(const tarvex::zem::IpAddressMsg& addr) {
    if (addr.has_ipv4()) {
        const uint32_t v = addr.ipv4();
        return Fmt("%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    }
    if (addr.has_ipv6() && addr.ipv6().size() == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), addr.ipv6().data(), 16);
        return boost::asio::ip::address_v6(b).to_string();
    }
    return {};
}

// Parses the event, looks up the tenant label of its rule and writes the event again with the
// label in it. Every failure on the way returns the text as it came, so an event is not lost
// because its tenancy could not be found.
std::string AddTenancy(const std::string& raw) {
    if (raw.empty()) return {};
    pt::ptree tree;
    try {
        std::istringstream in(raw);
        pt::read_json(in, tree);
    } catch (const std::exception& e) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX729",
                  Fmt("Exception while parsing JSON string, %s", e.what()));
        return raw;
    }
    uint32_t ruleId = 0;
    try {
        // The dot is a path: rule_id is looked for inside the zem_metadata object. This form of
        // get throws when the key is absent or is no number, hence a handler of its own with its
        // own log text.
        ruleId = tree.get<uint32_t>("zem_metadata.rule_id");
    } catch (const std::exception& e) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX729",
                  Fmt("Exception while retrieving rule id from JSON, %s", e.what()));
        return raw;
    }
    // All 32 bits set, which is -1 when read as signed, stands for an event without a rule. That
    // is a normal case and is logged at trace level only.
    if (ruleId == 0xFFFFFFFFu) {
        Log(zem::LOG_LEVEL_TRACE, "Tenant context not added as there's no rule ID in event");
        return raw;
    }
    std::string label;
    Ctxt::Ids::GetInstance().GetTenantStr(ruleId, &label);
    if (label.empty()) {
        Log(zem::LOG_LEVEL_TRACE,
            Fmt("Tenant context unavailable for rule id: %d", static_cast<int>(ruleId)));
        return raw;
    }
    try {
        // put replaces a value already stored under this key, so an event that arrives with the
        // field does not end up with two.
        tree.put("zem_tenancy", label);
        std::ostringstream out;
        pt::write_json(out, tree, false);  // one line, so each event is one record on the stream
        // write_json ends its output with a line end. It is taken off here because SendExtLogBatch
        // adds exactly one to each record.
        return Trimmed(out.str());
    } catch (const std::exception& e) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX729",
                  Fmt("Exception while adding tenancy to JSON string, %s", e.what()));
        return raw;
    }
}

// ---- Construction, start and stop -----------------------------------------------------------

namespace {

// Called from the constructor's initializer list, so a size outside the range makes the
// construction throw before any thread runs. A size of 0 is refused as well: such a queue could
// hold nothing.
int32_t CheckedQueueSize(int32_t size, const char* name) {
    if (size < 1 || size > IdsEvtEngine::kMaxQueueSize)
        throw std::invalid_argument(Fmt("%s %d outside 1-%d", name, size, IdsEvtEngine::kMaxQueueSize));
    return size;
}

}  // namespace

// Builds the queues and limiters but starts no thread; that is left to Start. The four event and
// log queue sizes are checked and may throw std::invalid_argument. Negative limiter settings
// become 0, because the cast to unsigned would turn them into huge values.
IdsEvtEngine::IdsEvtEngine(const CtxtIdsConfig& config)
    : config_(config),
      critQ_(CheckedQueueSize(config.criticalQSize, "critQSize")),
      nonCritQ_(CheckedQueueSize(config.nonCriticalQSize, "nonCritQSize")),
      kafkaQ_(CheckedQueueSize(config.kafkaQSize, "kafkaQSize")),
      extLogQ_(CheckedQueueSize(config.extLogQSize, "extLogQSize")),
      critLimiter_(static_cast<uint32_t>(std::max(0, config.rateLimitThresholdCrit)),
                   static_cast<uint32_t>(std::max(0, config.rateLimitExpirationSecs))),
      nonCritLimiter_(static_cast<uint32_t>(std::max(0, config.rateLimitThresholdNonCrit)),
                      static_cast<uint32_t>(std::max(0, config.rateLimitExpirationSecs))) {
    // The Kafka sender is woken once this many records wait: at most half the queue, so that there
    // is still room while it works. A queue of 100 gives the smaller of kKafkaWakeCount and 50; a
    // queue of 1 gives 1/2 = 0, which is raised to 1.
    kafkaWakeCount_ = std::max<uint32_t>(
        1, std::min<uint32_t>(kKafkaWakeCount, static_cast<uint32_t>(config_.kafkaQSize / 2)));
    // The capture queues are plain lists that get their limit here, unchecked. A capacity of 0 or
    // less makes the add methods refuse every capture.
    critPcapQ_.capacity = config.criticalPcapQSize;
    nonCritPcapQ_.capacity = config.nonCriticalPcapQSize;
    kafkaPcapQ_.capacity = config.pcapKafkaQSize;
    const CtxtIdsConfig& c = config_;
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put(
            "Ids event engine initialized with critQSize=%d, nonCritQSize=%d, kafkaQSize=%d, extLogQSize=%d, "
            "critPcapQSize=%d, nonCritPcapQSize=%d, pcapKafkaQSize=%d, critSendFreq=%d, nonCritSendFreq=%d, "
            "sendKafkaFreq=%d, extLogSendFreq=%d, critSendPcapFreq=%d, nonCritSendPcapFreq=%d, "
            "sendPcapKafkaFreq=%d, idsCriticalSeverity=%u, idsSocketName=%s, idsSocketRecvLen=%d, "
            "extLogSocketName=%s, rateLimitThresholdCrit=%d, rateLimitThresholdNonCrit=%d, "
            "rateLimitExpirationSecs=%d, maxPcapsPerProto=%d, pcapDirPath=%s, pcapCleanFreq=%d",
            c.criticalQSize, c.nonCriticalQSize, c.kafkaQSize, c.extLogQSize, c.criticalPcapQSize,
            c.nonCriticalPcapQSize, c.pcapKafkaQSize, c.criticalSendFreqS, c.nonCriticalSendFreqS,
            c.sendKafkaFreqS, c.extLogSendFreqS, c.criticalSendPcapFreqS, c.nonCriticalSendPcapFreqS,
            c.sendPcapKafkaFreqS, static_cast<unsigned>(c.idsCriticalSeverity & 0xff),
            c.idsSocketName.c_str(), c.idsSocketRecvLen, c.extLogSocketName.c_str(), c.rateLimitThresholdCrit,
            c.rateLimitThresholdNonCrit, c.rateLimitExpirationSecs, c.maxPcapsPerProto, c.pcapDirPath.c_str(),
            c.pcapCleanFreq);
}

IdsEvtEngine::~IdsEvtEngine() {
    bool running = false;
    // A thread that was started and not yet joined means Stop has not finished its work. router_
    // needs no test of its own, because Start creates it after feeder_.
    for (auto& t : threads_) running = running || t.joinable();
    running = running || feeder_.joinable();
    if (running) Stop();
    // These queues hold bare pointers, so records still waiting must be deleted by hand. It is
    // done after Stop, when no thread can pop the same pointer. The capture queues own their
    // records and free them by themselves.
    IdsEvent* e = nullptr;
    while (critQ_.pop(e)) delete e;
    while (nonCritQ_.pop(e)) delete e;
    while (kafkaQ_.pop(e)) delete e;
    std::string* s = nullptr;
    while (extLogQ_.pop(s)) delete s;
}

// Returns 0 when everything runs and -1 when a step threw. Threads started before the failure keep
// running then, so Stop, or the destructor, is still needed to end them.
int IdsEvtEngine::Start() {
    localNodeId_.clear();
    if (SNUtil::GetNodePersona() == SNUtil::kPersonaHostWithSmartNICs) localNodeId_ = SNUtil::GetSNHostUUID();
    int result = 0;
    try {
        // Runs before the capture threads exist, so no sender can be reading a file that this
        // purge removes.
        CleanupPcapFiles(true);
        auto& channel = Ctxt::CtxtChannel::GetInstance();
        for (const auto& [id, type, cb] : {std::make_tuple(kEventAppId, kEventAppType, &IdsEventMsgCallback),
                                           std::make_tuple(kPcapAppId, kPcapAppType, &IdsPcapMsgCallback)}) {
            try {
                channel.RegisterClient(id, type, cb);
            } catch (const Ctxt::CtxtChannelError& e) {
                // A restarted engine finds its applications registered: the callbacks use only
                // process-wide state, so the earlier registration serves.
                if (std::strstr(e.what(), "already registered") == nullptr) throw;
                Log(zem::LOG_LEVEL_DEBUG, Fmt("Ids: application %s already registered", id));
            }
        }
        Log(zem::LOG_LEVEL_INFO, "Initializing event processing threads");
        {
            std::lock_guard<std::mutex> guard(intake_.mutex);
            // An earlier Stop leaves the ring closed and stopping. Without this reset the reader
            // would give up at its first batch and the router would end at once. It must come
            // before both threads start.
            intake_.head = intake_.filled = 0;
            intake_.closed = intake_.stopping = false;
        }
        // The slot numbers matter: Stop interrupts slots 0 to 2, then wakes the intake in slot 3
        // through its pipe, then interrupts slots 3 to 8.
        threads_[0] = boost::thread(&IdsEvtEngine::SendCritEventsToMp, this);
        threads_[1] = boost::thread(&IdsEvtEngine::SendNonCritEventsToMp, this);
        threads_[2] = boost::thread(&IdsEvtEngine::SendEventsToKafka, this);
        threads_[3] = boost::thread(&IdsEvtEngine::ConsumeIdsEvents, this);
        threads_[4] = boost::thread(&IdsEvtEngine::LogExternalEvents, this);
        threads_[5] = boost::thread(&IdsEvtEngine::SendCritPcapsToMp, this);
        threads_[6] = boost::thread(&IdsEvtEngine::SendNonCritPcapsToMp, this);
        threads_[7] = boost::thread(&IdsEvtEngine::SendPcapsToKafka, this);
        threads_[8] = boost::thread(&IdsEvtEngine::CleanupStalePcaps, this);
        // The feeder and the router stay outside threads_ because Stop does not interrupt them. It
        // sets a flag for each, and they first finish what they were handed.
        feeder_ = boost::thread(&IdsEvtEngine::FeedMp, this);
        router_ = boost::thread(&IdsEvtEngine::RouteIntake, this);
    } catch (const std::exception& e) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX711",
                  Fmt("Failed to start event processor/consumer threads, %s", e.what()));
        result = -1;
    }
    NodeStatsTable::Instance().Reset(localNodeId_);
    Ctxt::CtxtCore::GetInstance().NotifyStarted();
    running_ = result == 0;
    return result;
}

// Interrupts the senders, wakes the reader, then joins in the order of the data flow: reader and
// senders, router, feeder. Records still in the queues are not sent; they wait there for another
// Start or for the destructor.
void IdsEvtEngine::Stop() {
    running_ = false;
    Log(zem::LOG_LEVEL_INFO, "Interrupting IDS event processing threads");
    for (int i = 0; i < 3; ++i) threads_[i].interrupt();
    // The swap decides who closes the write end. The intake thread makes the same swap when it
    // exits, so only one side sees the descriptor and it is closed once. Zero means there is
    // nothing to take.
    const int fd = wakeFd_.exchange(0);
    if (fd > 0) {
        Log(zem::LOG_LEVEL_INFO, Fmt("Write into socket: %d to wakeup from reading socket", fd));
        const char byte = 'X';
        // select is no interruption point for Boost, so interrupt() alone would go unnoticed until
        // the 10 s timeout. The byte makes the pipe readable and ends the wait at once.
        if (write(fd, &byte, 1) != 1) Log(zem::LOG_LEVEL_WARNING, "Ids: wake-up write failed");
        close(fd);  // the intake thread left this end to us
    }
    {
        // A reader waiting for the router to give a batch back gives up.
        std::lock_guard<std::mutex> guard(intake_.mutex);
        intake_.stopping = true;
    }
    intake_.room.notify_all();
    for (int i = 3; i < 9; ++i) threads_[i].interrupt();
    Log(zem::LOG_LEVEL_INFO, "Shutting down all running threads");
    try {
        for (auto& t : threads_) {
            // After a failed Start some slots hold no thread, and joining one of those would be an
            // error.
            if (t.joinable()) t.join();
        }
        // The reader is gone (or never ran): the router routes the batches it was handed and
        // ends.
        CloseIntake();
        if (router_.joinable()) router_.join();
        // The Kafka sender is gone: the feeder queues what it was handed and ends.
        {
            std::lock_guard<std::mutex> guard(mpFeed_.mutex);
            mpFeed_.stopping = true;
        }
        mpFeed_.cond.notify_all();
        if (feeder_.joinable()) feeder_.join();
        std::lock_guard<std::mutex> guard(mpFeed_.mutex);
        // Cleared for a later Start: a new feeder that found the flag set and no batch would end
        // immediately. The old feeder is already joined here.
        mpFeed_.stopping = false;
    } catch (const boost::thread_interrupted&) {
        // join is itself an interruption point, so this handler runs when the thread that called
        // Stop is interrupted while it waits.
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX712",
                  "Failed to terminate event processor/consumer threads");
    }
    Log(zem::LOG_LEVEL_INFO, "IDS Engine shutdown done");
}

// Slots 0 to 6 take the capacities and 7 to 13 the sizes in the same order: critical,
// non-critical, Kafka, external log, then the three capture queues. The Kafka queue is thus out[2]
// and out[9]. Each counter is read on its own, so the sizes are not one common snapshot.
void IdsEvtEngine::GetQueueStats(int32_t out[14]) const {
    const int32_t caps[7] = {config_.criticalQSize, config_.nonCriticalQSize,  config_.kafkaQSize,
                             config_.extLogQSize,   config_.criticalPcapQSize, config_.nonCriticalPcapQSize,
                             config_.pcapKafkaQSize};
    const uint32_t sizes[7] = {critCount_.load(),       nonCritCount_.load(),    kafkaCount_.load(),
                               extLogCount_.load(),     critPcapQ_.count.load(), nonCritPcapQ_.count.load(),
                               kafkaPcapQ_.count.load()};
    for (int i = 0; i < 7; ++i) {
        out[i] = caps[i];
        out[7 + i] = static_cast<int32_t>(sizes[i]);
    }
}

// ---- Queues ---------------------------------------------------------------------------------

bool IdsEvtEngine::IsNonCritical(int32_t severity) const {
    // A lower number is more severe. Only the low byte of the setting counts, read as unsigned.
    // With a setting of 2, severities 1 and 2 are critical and 3 is not; a negative severity
    // counts as critical.
    return severity > static_cast<int32_t>(static_cast<uint8_t>(config_.idsCriticalSeverity));
}

namespace {
// A queue's refusal of an event: it holds `capacity` events or more. Formatted once, into the
// line itself: a full queue refuses every alert that comes, each with its line.
void LogRefused(const std::atomic<uint32_t>& count, int32_t capacity, const char* refusal) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX728")
        .put(refusal, static_cast<int>(count.load()), static_cast<int>(capacity));
#pragma GCC diagnostic pop
}
}  // namespace

bool IdsEvtEngine::AddEvent(Queue<IdsEvent>& q, std::atomic<uint32_t>& count, int32_t capacity,
                            const IdsEvent& event, const char* name, const char* refusal) {
    // A full queue refuses the copy before it is made.
    if (static_cast<int64_t>(count.load()) >= capacity) {
        LogRefused(count, capacity, refusal);
        return false;
    }
    return AddEvent(q, count, capacity, std::make_unique<IdsEvent>(event), name, refusal);
}

bool IdsEvtEngine::AddEvent(Queue<IdsEvent>& q, std::atomic<uint32_t>& count, int32_t capacity,
                            std::unique_ptr<IdsEvent> event, const char* name, const char* refusal) {
    // Once queued, a sender may take it at once: its summary is made before.
    const std::string summary = zem::Logger::logLevel >= zem::LOG_LEVEL_DEBUG ? EventSummary(*event) : "";
    // Two limits apply: the counter against the configured size, and bounded_push, which fails
    // instead of allocating when its nodes are used up. The second one matters when several
    // callers pass the counter test together. On refusal the unique_ptr still owns the record and
    // frees it.
    if (static_cast<int64_t>(count.load()) >= capacity || !q.bounded_push(event.get())) {
        LogRefused(count, capacity, refusal);
        return false;
    }
    event.release();
    // The counter follows the queue: it is raised after a push and lowered after a pop. It tells
    // how much is waiting but is not exact while another thread is between the two steps.
    const uint32_t n = ++count;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Added new event to %s queue: size = %d, %s", name, static_cast<int>(n), summary.c_str());
    return true;
}

bool IdsEvtEngine::AddCritEvent(const IdsEvent& event) {
    if (AddEvent(critQ_, critCount_, config_.criticalQSize, event, "critical",
                 "Failed to add event to critical queue, current size = %d, max size = %d"))
        return true;
    IdsStats::Add(IdsCounter::DroppedQ);
    return false;
}

bool IdsEvtEngine::AddNonCritEvent(const IdsEvent& event) {
    if (AddEvent(nonCritQ_, nonCritCount_, config_.nonCriticalQSize, event, "non-critical",
                 "Failed to add event to non-critical queue, current size = %d, max size = %d"))
        return true;
    IdsStats::Add(IdsCounter::DroppedQ);
    return false;
}

bool IdsEvtEngine::AddKafkaEvent(const IdsEvent& event) {
    return AddKafkaEvent(IdsEvent(event));
}

bool IdsEvtEngine::AddKafkaEvent(IdsEvent&& event) {
    return AddKafkaRecord(std::make_unique<IdsEvent>(std::move(event)));
}

// Takes the record over whatever the result. A refused one is freed when the call returns, so the
// caller must not use it again.
bool IdsEvtEngine::AddKafkaRecord(std::unique_ptr<IdsEvent> event) {
    if (AddEvent(kafkaQ_, kafkaCount_, config_.kafkaQSize, std::move(event), "kafka",
                 "Failed to add event to kafka queue, current size = %d, max size = %d"))
        return true;
    IdsStats::Add(IdsCounter::DroppedKafkaQ);
    return false;
}

// Queues the text as it came; tenancy and the folding into one line are left to SendExtLogBatch.
// Empty text is refused without a log line, and a refusal by a full queue is logged only.
bool IdsEvtEngine::AddExtLogEvent(const std::string& text) {
    if (text.empty()) return false;
    auto copy = std::make_unique<std::string>(text);
    if (static_cast<int64_t>(extLogCount_.load()) >= config_.extLogQSize ||
        !extLogQ_.bounded_push(copy.get())) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX728",
                  Fmt("Failed to add event to ext logging queue, current size = %d, max size = %d",
                      static_cast<int>(extLogCount_.load()), config_.extLogQSize));
        return false;
    }
    copy.release();
    const uint32_t n = ++extLogCount_;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Added new event to ext logging queue: size = %d, %s", static_cast<int>(n), text.c_str());
    return true;
}

// Null means the queue was empty, with a warning logged. The batch builders ask as many times as
// the counter told them earlier and simply skip a null. `empty` must be a format with one %d.
std::unique_ptr<IdsEvent> IdsEvtEngine::PopEvent(Queue<IdsEvent>& q, std::atomic<uint32_t>& count,
                                                 const char* name, const char* empty) {
    IdsEvent* raw = nullptr;
    if (!q.pop(raw)) {
        Log(zem::LOG_LEVEL_WARNING, Fmt(empty, static_cast<int>(count.load())));
        return nullptr;
    }
    std::unique_ptr<IdsEvent> event(raw);
    const uint32_t n = --count;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Removed event from %s queue : size = %d, %s", name, static_cast<int>(n),
             EventSummary(*event).c_str());
    return event;
}

std::unique_ptr<IdsEvent> IdsEvtEngine::PopCritEvent() {
    return PopEvent(critQ_, critCount_, "critical", "Failed to pop events from critical queue, size = %d");
}
std::unique_ptr<IdsEvent> IdsEvtEngine::PopNonCritEvent() {
    return PopEvent(nonCritQ_, nonCritCount_, "non-critical",
                    "Failed to pop events from non-critical queue, size = %d");
}
std::unique_ptr<IdsEvent> IdsEvtEngine::PopKafkaEvent() {
    return PopEvent(kafkaQ_, kafkaCount_, "kafka", "Failed to pop events from kafka queue, size = %d");
}

std::unique_ptr<std::string> IdsEvtEngine::PopExtLogEvent() {
    std::string* raw = nullptr;
    if (!extLogQ_.pop(raw)) {
        Log(zem::LOG_LEVEL_WARNING, Fmt("Failed to pop events from ext logging queue, size = %d",
                                        static_cast<int>(extLogCount_.load())));
        return nullptr;
    }
    std::unique_ptr<std::string> text(raw);
    const uint32_t n = --extLogCount_;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Removed event from ext logging queue : size = %d, %s", static_cast<int>(n), text->c_str());
    return text;
}

// Queues a capture for the management plane. When the queue is full, a less severe one waiting
// there makes room; if there is none, the new capture is dropped. Either way the file of the
// dropped capture goes with its record, as nothing would send it later.
void IdsEvtEngine::AddMpPcap(PcapQueue& q, const IdsEvent& event, bool critical) {
    auto copy = std::make_unique<IdsEvent>(event);
    const char* label = critical ? "critical" : "non-critical";
    if (static_cast<int64_t>(q.count.load()) >= q.capacity) {
        // The record is moved out under the lock and handled after it, so that deleting the file
        // and logging do not hold up the other users of the queue.
        std::unique_ptr<IdsEvent> displaced;
        {
            std::lock_guard<std::mutex> guard(q.mutex);
            for (auto it = q.items.begin(); it != q.items.end(); ++it) {
                // Takes the first entry with a larger severity number, that is the oldest less
                // severe one and not the least severe. With 1, 3 and 4 waiting and a 2 arriving,
                // the 3 goes. Equal severity displaces nothing.
                if ((*it)->severity > event.severity) {
                    displaced = std::move(*it);
                    q.items.erase(it);
                    --q.count;
                    break;
                }
            }
        }
        if (displaced) {
            Log(zem::LOG_LEVEL_WARNING,
                Fmt("Removed event from %s pcap queue size = %d, %s", label, static_cast<int>(q.count.load()),
                    EventSummary(*displaced).c_str()));
            RemovePcapFile(displaced->flowId, displaced->snipTsUs);
            IdsStats::Add(IdsCounter::PcapDroppedQ);
            LogTagged(
                zem::LOG_LEVEL_ERROR, "errorCode:CTX728",
                Fmt(critical
                        ? "Critical pcap queue full. Remove old event with flow id: %lu, snipTsUs: %lu"
                        : "Non-critical pcap queue full. Remove old event with flow id: %lu, snipTsUs: %lu",
                    static_cast<unsigned long>(displaced->flowId),
                    static_cast<unsigned long>(displaced->snipTsUs)));
        }
    }
    // Still full here means that nothing less severe was waiting, or that another caller filled
    // the place in between.
    if (static_cast<int64_t>(q.count.load()) >= q.capacity) {
        IdsStats::Add(IdsCounter::PcapDroppedQ);
        LogTagged(
            zem::LOG_LEVEL_ERROR, "errorCode:CTX728",
            Fmt(critical ? "Failed to add event to pcap queue, current size = %d, max size = %d"
                         : "Failed to add event to non-critical pcap queue, current size = %d, max size = %d",
                static_cast<int>(q.count.load()), q.capacity));
        RemovePcapFile(event.flowId, event.snipTsUs);
        return;
    }
    size_t length = 0;
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        q.items.push_back(std::move(copy));
        length = q.items.size();
    }
    const uint32_t n = ++q.count;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Added new event to %s pcap queue size = %lu, size = %d, %s", label,
             static_cast<unsigned long>(length), static_cast<int>(n), EventSummary(event).c_str());
}

void IdsEvtEngine::AddCritPcapEvent(const IdsEvent& event) {
    AddMpPcap(critPcapQ_, event, true);
}
void IdsEvtEngine::AddNonCritPcapEvent(const IdsEvent& event) {
    AddMpPcap(nonCritPcapQ_, event, false);
}

// Unlike AddMpPcap this displaces nothing: a full queue drops the new capture and its file. An
// accepted one later goes on to the management-plane queues, when BuildPcapKafkaBatch has read its
// file.
void IdsEvtEngine::AddPcapKafkaEvent(const IdsEvent& event) {
    PcapQueue& q = kafkaPcapQ_;
    if (static_cast<int64_t>(q.count.load()) >= q.capacity) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX728",
                  Fmt("Failed to add event to pcap kafka queue, current size = %d, max size = %d",
                      static_cast<int>(q.count.load()), q.capacity));
        RemovePcapFile(event.flowId, event.snipTsUs);
        return;
    }
    size_t length = 0;
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        q.items.push_back(std::make_unique<IdsEvent>(event));
        length = q.items.size();
    }
    const uint32_t n = ++q.count;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Added new event to pcap kafka queue size = %lu, size = %d, %s",
             static_cast<unsigned long>(length), static_cast<int>(n), EventSummary(event).c_str());
}

// The counter is looked at first so that an empty queue costs no lock. The list is tested again
// under the lock, since another thread may have taken the last entry.
std::unique_ptr<IdsEvent> IdsEvtEngine::PopPcap(PcapQueue& q, bool critical) {
    if (q.count.load() == 0) return nullptr;
    std::unique_ptr<IdsEvent> event;
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        if (q.items.empty()) return nullptr;
        event = std::move(q.items.front());
        q.items.pop_front();
    }
    const uint32_t n = --q.count;
    Log(zem::LOG_LEVEL_DEBUG, Fmt(critical ? "Removed event from critical pcap queue : size = %d"
                                           : "Removed event from non-critical pcap queue : size = %d",
                                  static_cast<int>(n)));
    return event;
}

std::unique_ptr<IdsEvent> IdsEvtEngine::PopCritPcapEvent() {
    return PopPcap(critPcapQ_, true);
}
std::unique_ptr<IdsEvent> IdsEvtEngine::PopNonCritPcapEvent() {
    return PopPcap(nonCritPcapQ_, false);
}

// Entry of a single alert to the management-plane path. Total counts it before the rate limiter,
// so each alert passing here is counted once in Total and once more as rate limited, critical or
// non-critical. A full queue then adds DroppedQ.
void IdsEvtEngine::QueueEvent(const IdsEvent& event) {
    IdsStats::Add(IdsCounter::Total);
    const bool nonCritical = IsNonCritical(event.severity);
    int32_t limited = 0;
    {
        // One lock covers both limiters. The router calls this when Kafka is off and the feeder
        // does when it is on, so two threads may meet here around a change. The queueing below
        // needs no such lock.
        std::lock_guard<std::mutex> guard(limiterLock_);
        RateLimiter& limiter = nonCritical ? nonCritLimiter_ : critLimiter_;
        limiter.Purge();
        limited = limiter.Check(event);
    }
    // Only the result 1 drops the alert; any other value lets it pass.
    if (limited == 1) {
        IdsStats::Add(IdsCounter::RateLimitedDrops);
        return;
    }
    if (nonCritical) {
        IdsStats::Add(IdsCounter::NonCritical);
        AddNonCritEvent(event);
    } else {
        IdsStats::Add(IdsCounter::Critical);
        AddCritEvent(event);
    }
}

// Captures are sorted by severity like alerts but do not pass the rate limiter. The severity must
// be set before the call: RouteDatagram takes it from the flow's alert.
void IdsEvtEngine::QueuePcapEvent(const IdsEvent& event) {
    IdsStats::Add(IdsCounter::PcapAlertTotal);
    if (IsNonCritical(event.severity)) {
        IdsStats::Add(IdsCounter::PcapNonCritical);
        AddNonCritPcapEvent(event);
    } else {
        IdsStats::Add(IdsCounter::PcapCritical);
        AddCritPcapEvent(event);
    }
}

// ---- Intake ---------------------------------------------------------------------------------

void IdsEvtEngine::Wake(Signal& signal) {
    {
        boost::lock_guard<boost::mutex> guard(signal.mutex);
        // Set under the mutex, so a waiter between its test and its wait cannot miss it. The flag
        // stays up until Clear: a wake-up that comes while the sender is busy makes its next
        // WaitFor return at once.
        signal.flag = true;
    }
    signal.cond.notify_one();
}

// Returns when the flag is up or the time is over, and does not say which; the caller makes its
// pass either way. The deadline is fixed before the loop, so spurious wake-ups do not lengthen the
// wait. Boost's wait also lets Stop's interrupt through.
void IdsEvtEngine::WaitFor(Signal& signal, int32_t seconds) {
    boost::unique_lock<boost::mutex> lock(signal.mutex);
    const auto deadline =
        boost::chrono::steady_clock::now() + boost::chrono::seconds(seconds > 0 ? seconds : 0);
    while (!signal.flag) {
        if (signal.cond.wait_until(lock, deadline) == boost::cv_status::timeout) break;
    }
}

void IdsEvtEngine::Clear(Signal& signal) {
    boost::lock_guard<boost::mutex> guard(signal.mutex);
    signal.flag = false;
}

// Keeps the severity of recent flows' alerts so that a capture notice, which has none, can be
// ranked. A negative severity is ignored, so it cannot win the minimum below.
void IdsEvtEngine::RememberAlertSeverity(uint64_t flowId, int32_t severity) {
    if (severity < 0) return;
    std::lock_guard<std::mutex> guard(alertSeverityLock_);
    auto [it, fresh] = alertSeverity_.try_emplace(flowId, severity);
    if (!fresh) {
        it->second = std::min(it->second, severity);  // the most severe alert of the flow
        return;
    }
    alertSeverityOrder_.push_back(flowId);
    // The map and the order list hold the same flows, one entry each. One flow over the limit
    // removes the flow seen first. A repeated alert does not move its flow back in this order.
    if (alertSeverityOrder_.size() > kMaxRememberedFlows) {
        alertSeverity_.erase(alertSeverityOrder_.front());
        alertSeverityOrder_.pop_front();
    }
}

// Finds a severity only when the flow's alert was routed before the capture notice and has not
// been pushed out since. Otherwise the capture gets kUnknownCaptureSeverity.
int32_t IdsEvtEngine::CaptureSeverity(uint64_t flowId) const {
    std::lock_guard<std::mutex> guard(alertSeverityLock_);
    auto it = alertSeverity_.find(flowId);
    return it == alertSeverity_.end() ? kUnknownCaptureSeverity : it->second;
}

// A clock that was set takes the place of the steady clock. The values serve only for differences
// within one clock, not as a time of day.
std::chrono::nanoseconds IdsEvtEngine::Now() const {
    if (zem::TimerFactory* clock = clock_.load()) return clock->Now();
    return std::chrono::steady_clock::now().time_since_epoch();
}

// Decides when the Kafka sender is woken: at once when enough records wait, otherwise kKafkaLinger
// after the first of them. Later records do not push the deadline back. The deadline fields have
// no lock of their own; the router thread sets them while routing and tests them between batches.
void IdsEvtEngine::KafkaAdded() {
    if (kafkaCount_.load() >= kafkaWakeCount_) {
        kafkaDeadlineSet_ = false;
        Wake(kafkaSignal_);
    } else if (!kafkaDeadlineSet_) {
        kafkaDeadlineSet_ = true;
        kafkaDeadline_ = Now() + kKafkaLinger;
    }
}

// Returns the time left, or -1 when no deadline is set or it has just passed. In the last case it
// also wakes the sender, so RouteIntake calls it after each batch for that effect alone.
std::chrono::nanoseconds IdsEvtEngine::KafkaDeadlineLeft() {
    if (!kafkaDeadlineSet_) return std::chrono::nanoseconds(-1);
    const std::chrono::nanoseconds left = kafkaDeadline_ - Now();
    if (left > std::chrono::nanoseconds(0)) return left;
    kafkaDeadlineSet_ = false;
    Wake(kafkaSignal_);
    return std::chrono::nanoseconds(-1);
}

// Parses one datagram and sends it on by type: 1 an alert, 2 a capture notice, 0 an error line.
// Only an alert on the Kafka path gives the record away; in the other cases the queues copy it and
// this one is freed at the end.
void IdsEvtEngine::RouteDatagram(std::string_view text) {
    // Made where it is queued: the conversion fills the record the Kafka queue takes over.
    std::unique_ptr<IdsEvent> event = NewKafkaRecord();
    DatagramFaults faults;
    const int type = ConvertDatagram(text, event.get(), &faults);
    Ctxt::Ids& ids = Ctxt::Ids::GetInstance();
    if (type == 0) {
        // Text that does not parse, without an event type, or of another type: dropped.
        std::string line = Fmt("%s: Parsing JSON string returns invalid value", "ConsumeIdsEvents");
        if (faults.count > 0) line += ", " + faults.text;
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX729", line);
    } else {
        if (faults.count > 0) {
            // One record for the keys that were absent or bad: its first fault, and how many
            // there were. Each of those keys kept its default, and the record goes on.
            LogTagged(zem::LOG_LEVEL_ERROR, zem::Logger::ErrorCodeTag(faults.code.c_str()).c_str(),
                      Fmt("%s; defaults used (%d faults)", faults.text.c_str(), faults.count));
        } else if (!faults.debug.empty()) {
            Log(zem::LOG_LEVEL_DEBUG, faults.debug);
        }
        if (type == 2) {
            // A notice carries no severity: the capture takes its alert's.
            event->severity = CaptureSeverity(event->flowId);
            // Both are needed for the Kafka path: publishing of captures enabled and Kafka up. On
            // that path the management plane gets the capture later, from BuildPcapKafkaBatch;
            // otherwise it is queued for it right here.
            if (ids.IsPcapPublishEnabled() && ids.GetKafkaStatus() != 0) {
                AddPcapKafkaEvent(*event);
                Wake(pcapKafkaSignal_);
            } else {
                QueuePcapEvent(*event);
            }
        } else {
            // Must come before the record is moved into the Kafka queue below, after which `event`
            // is null.
            RememberAlertSeverity(event->flowId, event->severity);
            if (ids.GetKafkaStatus() != 0) {
                // The result is not needed: a full queue is past the wake count, so KafkaAdded
                // wakes the sender after a refusal too. A refused record does not reach the
                // management plane either, because that path starts from the Kafka queue.
                AddKafkaRecord(std::move(event));
                KafkaAdded();
            } else {
                QueueEvent(*event);
            }
        }
    }
    // Applies to every type, so text that did not parse is also passed to the external log. It is
    // copied because the receive buffer is used again.
    if (ids.IsExtLogEnabled()) AddExtLogEvent(std::string(text));
}

// Binds the event socket. Only a socket left at the path by an earlier run is removed, and the
// socket is open to its owner and group only. 0 when bound; -1 to retry later; -2 when the
// path can never be bound.
int IdsEvtEngine::SetUpIntake(int* sock, int pipeFds[2]) {
    const std::string& path = config_.idsSocketName;
    sockaddr_un addr{};
    // sun_path must hold the terminating zero as well: with Linux's 108 bytes the longest path is
    // 107. The path comes from the configuration, so trying again cannot help, hence -2.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX724",
                  Fmt("Failed to bind to socket %s: the path must be 1-%zu bytes long", path.c_str(),
                      sizeof(addr.sun_path) - 1));
        return -2;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX723",
                  Fmt("Failed to create socket for ids event consumer, errorno: %d  error: %s", err,
                      strerror(err)));
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link counts as something that is not a socket
    // and is left alone. The result is -1 and not -2, because the file may be gone at the next
    // try.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            LogTagged(
                zem::LOG_LEVEL_ERROR, "errorCode:CTX724",
                Fmt("Failed to bind to socket %s: a file that is not a socket is in the way", path.c_str()));
            close(fd);
            return -1;
        }
        // bind fails when the path exists, even if the process that made the socket has ended.
        unlink(path.c_str());
    }
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX724", Fmt("Failed to bind to socket %s", path.c_str()));
        close(fd);
        return -1;
    }
    // bind creates the entry with rights that depend on the process's umask, so they are set
    // explicitly. If that fails the entry is removed again, and no socket stays there with other
    // rights.
    if (chmod(path.c_str(), 0660) != 0) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX724",
                  Fmt("Failed to bind to socket %s: permissions not set", path.c_str()));
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX725",
                  Fmt("Failed to get flags on listen fd for socket %s", path.c_str()));
        close(fd);
        return -1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX725",
                  Fmt("Failed to set flags on listen fd for socket %s", path.c_str()));
        close(fd);
        return -1;
    }
    // Made last, when the socket is ready, and only if there is none yet. Storing the write end in
    // wakeFd_ gives Stop its way to wake the reader; until then the thread is in its retry sleep,
    // which an interrupt ends.
    if (pipeFds[0] < 0) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            const int err = errno;
            LogTagged(
                zem::LOG_LEVEL_ERROR, "errorCode:CTX723",
                Fmt("Failed to create pipe for ids event consumer, error no: %d: %s", err, strerror(err)));
            pipeFds[0] = pipeFds[1] = -1;
            close(fd);
            return -1;
        }
        Log(zem::LOG_LEVEL_INFO,
            Fmt("Event consumption thread. Pipe read: %d write: %d", pipeFds[0], pipeFds[1]));
        wakeFd_ = pipeFds[1];
    }
    *sock = fd;
    return 0;
}

// `length` is the datagram's own size and may exceed the buffer. A 10000-byte datagram read into
// 8192 bytes is dropped whole, as its cut JSON could not be parsed. Both refusals return before
// anything is queued, also for the external log.
void IdsEvtEngine::RouteReceived(const char* data, size_t length, size_t bufferLength) {
    if (length == 0) {
        // An empty datagram.
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX726",
                  Fmt("Error receiving on socket %s, ret = 0, errno = 0 error = %s",
                      config_.idsSocketName.c_str(), strerror(0)));
        return;
    }
    if (length > bufferLength) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX726",
                  Fmt("Dropping a datagram of %zu bytes on socket %s: longer than %zu bytes", length,
                      config_.idsSocketName.c_str(), bufferLength));
        return;
    }
    // Routed in its receive buffer: the reader fills that batch again only once it is routed.
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Data received on socket: len = %d, %.*s", static_cast<int>(length), static_cast<int>(length),
             data);
    RouteDatagram(std::string_view(data, length));
}

// Gives the reader the next free slot of the ring, waiting while all are full. Null means a stop
// was requested, even if a slot is free. The slot is not counted as filled yet, so the router
// leaves it alone until HandIntakeBatch.
IdsEvtEngine::IntakeBatch* IdsEvtEngine::TakeIntakeBatch() {
    IntakeRing& ring = intake_;
    std::unique_lock<std::mutex> lock(ring.mutex);
    while (ring.filled == IntakeRing::kBatches && !ring.stopping) {
        ring.readerWaits = true;
        ring.room.wait(lock);
    }
    ring.readerWaits = false;
    if (ring.stopping) return nullptr;
    // The filled slots start at head and wrap around. In a ring of 4 with head 3 and 2 filled,
    // slots 3 and 0 are taken and (3 + 2) % 4 = 1 is free.
    IntakeBatch* batch = &ring.batches[(ring.head + ring.filled) % IntakeRing::kBatches];
    batch->count = 0;
    return batch;
}

// Counting the slot as filled passes it to the router, so the reader must not touch the batch
// after this call. The router is notified only when it said it waits, which spares a busy router
// the signal.
void IdsEvtEngine::HandIntakeBatch() {
    IntakeRing& ring = intake_;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(ring.mutex);
        ++ring.filled;
        wake = ring.routerWaits;
    }
    if (wake) ring.routable.notify_one();
}

// Tells the router that no further batch will come. The reader calls it when it exits, and Stop
// calls it again for the case that the reader never ran. A second call changes nothing.
void IdsEvtEngine::CloseIntake() {
    {
        std::lock_guard<std::mutex> guard(intake_.mutex);
        intake_.closed = true;
    }
    intake_.routable.notify_one();
}

// The buffers are one block, with datagram i at i * recvLen; recvLen must be the value the reader
// filled it with. The try block is inside the loop, so an exception costs one datagram and not the
// rest of the batch.
void IdsEvtEngine::RouteBatch(const IntakeBatch& batch, size_t recvLen) {
    for (size_t i = 0; i < batch.count; ++i) {
        try {
            RouteReceived(batch.buffers.get() + i * recvLen, batch.headers[i].msg_len, recvLen);
        } catch (const std::exception& e) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX722",
                      Fmt("Event consumption thread encountered an exception, %s", e.what()));
        } catch (...) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX722", "Unknown exception while receiving events");
        }
    }
}

// Routes the batches in the order they were read. The ring's mutex is released while a batch is
// routed and while the Kafka deadline is tested, so the reader can go on handing over batches.
void IdsEvtEngine::RouteIntake() {
    IntakeRing& ring = intake_;
    const size_t recvLen = static_cast<size_t>(config_.idsSocketRecvLen > 0 ? config_.idsSocketRecvLen : 1);
    std::unique_lock<std::mutex> lock(ring.mutex);
    for (;;) {
        if (ring.filled == 0) {
            // Every batch the reader handed over is routed before the end.
            if (ring.closed) break;
            // Set before the lock is released. A batch handed over while the deadline is tested
            // then either sends its signal or is seen by the second test below.
            ring.routerWaits = true;
            // A hint for the reader to hand over even a part-filled batch at once. It guards no
            // data, so relaxed order is enough; a stale value only changes the size of a batch.
            routerIdle_.store(true, std::memory_order_relaxed);
            lock.unlock();
            // The Kafka sender's deadline bounds the wait.
            const std::chrono::nanoseconds left = KafkaDeadlineLeft();
            lock.lock();
            // Tested again because the lock was open for a moment. Without it, a batch or a close
            // that came in between would be slept through, its signal already spent.
            if (ring.filled == 0 && !ring.closed) {
                if (left.count() < 0) {
                    ring.routable.wait(lock);
                } else {
                    // The extra microsecond makes the wait end after the deadline and not just
                    // short of it, so the next turn's KafkaDeadlineLeft finds it passed and wakes
                    // the sender.
                    ring.routable.wait_for(lock, left + std::chrono::microseconds(1));
                }
            }
            ring.routerWaits = false;
            routerIdle_.store(false, std::memory_order_relaxed);
            continue;
        }
        // Usable without the lock: the slot still counts as filled until `filled` goes down below,
        // so the reader cannot be given it before the routing is done.
        const IntakeBatch& batch = ring.batches[ring.head];
        lock.unlock();
        RouteBatch(batch, recvLen);
        // A router that always finds a batch waiting never reaches the wait above: the deadline
        // is looked at after each batch too.
        KafkaDeadlineLeft();
        lock.lock();
        ring.head = (ring.head + 1) % IntakeRing::kBatches;
        --ring.filled;
        // A waiting reader comes back once half the batches are free: it then reads several.
        if (ring.readerWaits && ring.filled <= IntakeRing::kBatches / 2) ring.room.notify_one();
    }
    Log(zem::LOG_LEVEL_INFO, "Event routing thread exiting");
}

void IdsEvtEngine::ConsumeIdsEvents() {
    int sock = -1;
    int pipeFds[2] = {-1, -1};
    const size_t recvLen = static_cast<size_t>(config_.idsSocketRecvLen > 0 ? config_.idsSocketRecvLen : 1);
    // With 64 KiB buffers the 1 MiB budget gives 16 per batch. With 1 KiB it would give 1024, cut
    // to 64, and a buffer larger than the budget gives 0, raised to 1.
    const size_t batchSize = std::clamp<size_t>(kIntakeBatchBytes / recvLen, 1, kIntakeBatch);
    for (IntakeBatch& b : intake_.batches) {
        // The buffers are not zeroed, as the kernel fills them before they are read. They are
        // allocated once, before the first batch is handed over, and used again for the life of
        // the thread.
        b.buffers = std::make_unique_for_overwrite<char[]>(batchSize * recvLen);
        b.vecs.resize(batchSize);
        b.headers.resize(batchSize);
    }
    IntakeBatch* batch = nullptr;
    bool stopped = false;
    try {
        // A failed set-up is tried again every 10 s, so the IDS engine's socket comes back.
        for (;;) {
            const int r = SetUpIntake(&sock, pipeFds);
            if (r == 0) break;
            // The path can never be bound, so the thread leaves by the same way as on a stop. The
            // intake then stays closed until the engine is started again.
            if (r == -2) throw boost::thread_interrupted();
            InterruptibleSleep(kIntakeRetrySecs);
        }
        for (;;) {
            try {
                boost::this_thread::interruption_point();
                // Built anew on each turn, because select overwrites the set with its result and,
                // on Linux, the timeout with the time left.
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(sock, &readable);
                FD_SET(pipeFds[0], &readable);
                timeval timeout{10, 0};
                const int ready =
                    select(std::max(sock, pipeFds[0]) + 1, &readable, nullptr, nullptr, &timeout);
                if (ready == 0) continue;
                if (ready < 0) {
                    const int err = errno;
                    LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX727",
                              Fmt("Select error on socket %s, errno = %d error = %s",
                                  config_.idsSocketName.c_str(), err, strerror(err)));
                    continue;
                }
                // Tested before the socket, so a steady stream of datagrams cannot put off the
                // shutdown.
                if (FD_ISSET(pipeFds[0], &readable)) {
                    Log(zem::LOG_LEVEL_DEBUG, "Received data from shutdown channel, exiting");
                    break;
                }
                // Up to kIntakeBurst datagrams a wake-up: a busy socket costs no wait per datagram.
                for (int taken = 0; taken < kIntakeBurst;) {
                    // A batch that got no datagram at the last wake-up is still held and is filled
                    // now. A new one is taken only after the last was handed over.
                    if (batch == nullptr && (batch = TakeIntakeBatch()) == nullptr) {
                        stopped = true;
                        break;
                    }
                    // The smaller of what the batch and the burst still have room for. With 16
                    // buffers, 10 of them filled, and 10 datagrams taken in this wake-up, it is
                    // min(6, 54) = 6.
                    const size_t want =
                        std::min(batchSize - batch->count, static_cast<size_t>(kIntakeBurst - taken));
                    // recvmmsg writes lengths and flags into these headers, so the ones about to
                    // be used are reset and pointed at their own piece of the block.
                    for (size_t i = batch->count; i < batch->count + want; ++i) {
                        batch->vecs[i] = {batch->buffers.get() + i * recvLen, recvLen};
                        batch->headers[i] = {};
                        batch->headers[i].msg_hdr.msg_iov = &batch->vecs[i];
                        batch->headers[i].msg_hdr.msg_iovlen = 1;
                    }
                    // MSG_TRUNC: each length is the datagram's own, also when it did not fit.
                    const int got = recvmmsg(sock, batch->headers.data() + batch->count,
                                             static_cast<unsigned>(want), MSG_TRUNC | MSG_DONTWAIT, nullptr);
                    if (got <= 0) {
                        const int err = errno;
                        // After a first read, an empty queue is the normal end of a burst and is
                        // not logged. The same answer on the first read after select reported data
                        // is logged as an error.
                        if (taken > 0 && got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;
                        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX726",
                                  Fmt("Error receiving on socket %s, ret = %d, errno = %d error = %s",
                                      config_.idsSocketName.c_str(), got, err, strerror(err)));
                        break;
                    }
                    taken += got;
                    batch->count += static_cast<size_t>(got);
                    // A full batch, or one an idle router waits for, goes at once; otherwise
                    // the next read adds to it.
                    if (batch->count == batchSize || routerIdle_.load(std::memory_order_relaxed)) {
                        HandIntakeBatch();
                        batch = nullptr;
                    }
                    // The queue is empty: the CPU goes to whoever else waits for it, and the
                    // queue is read once more before the wait. On a busy host the IDS engine
                    // often shares this CPU; a wait here would be ended by its next send, each
                    // datagram waking the intake and pre-empting the engine, so that the two
                    // took turns one datagram at a time. Meanwhile the engine fills the queue.
                    if (static_cast<size_t>(got) < want) sched_yield();
                }
                // Nothing received is kept back while the reader waits for the socket.
                if (batch != nullptr && batch->count > 0) {
                    HandIntakeBatch();
                    batch = nullptr;
                }
                if (stopped) {
                    Log(zem::LOG_LEVEL_DEBUG, "Stop requested while every batch waits to be routed, exiting");
                    break;
                }
            } catch (const boost::thread_interrupted&) {
                // Passed on explicitly, because the catch-all below would otherwise take the stop
                // request for an error and keep the thread running.
                throw;
            } catch (const std::exception& e) {
                LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX722",
                          Fmt("Event consumption thread encountered an exception, %s", e.what()));
            } catch (...) {
                LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX722",
                          "Unknown exception while receiving events");
            }
        }
    } catch (const boost::thread_interrupted&) {
        Log(zem::LOG_LEVEL_INFO, "Event consumption thread interrupted, exiting");
    }
    // An exception may leave a part-filled batch behind. It must be handed over before
    // CloseIntake, since the router may end as soon as it finds the ring closed and empty.
    if (batch != nullptr && batch->count > 0) HandIntakeBatch();
    CloseIntake();
    if (sock >= 0) close(sock);
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    // The write end is Stop's once it took it; otherwise this thread closes it.
    if (pipeFds[1] >= 0 && wakeFd_.exchange(0) == pipeFds[1]) close(pipeFds[1]);
}

// ---- Event batches --------------------------------------------------------------------------

std::unique_ptr<IdsEvent> IdsEvtEngine::Merge(DedupTable* table, std::unique_ptr<IdsEvent> event,
                                              std::string* key) {
    // Returns null when the table took the record, or the record itself when an equal one was
    // already there. Three equal alerts with 100, 200 and 300 bytes to the server make one entry
    // with count 3 and 600 bytes; its other fields are those of the first.
    MakeDedupKey(*event, key);
    auto it = table->find(*key);
    if (it != table->end()) {
        it->second->count += 1;
        it->second->bytesToServer += event->bytesToServer;
        it->second->bytesToClient += event->bytesToClient;
        return event;
    }
    event->count = 1;
    table->emplace(*key, std::move(event));
    return nullptr;
}

std::unique_ptr<IdsEvent> IdsEvtEngine::NewKafkaRecord() {
    // There are two stocks of used records: intakeSpares_, touched here without a lock, and
    // spares_, shared with the threads that hand records back. The lock is taken only when the
    // first is empty, not for each alert.
    if (intakeSpares_.empty()) {
        // The ones the Kafka sender handed back since the last take, all at once.
        std::lock_guard<std::mutex> guard(spareLock_);
        intakeSpares_.swap(spares_);
    }
    if (intakeSpares_.empty()) return std::make_unique<IdsEvent>();
    std::unique_ptr<IdsEvent> event = std::move(intakeSpares_.back());
    intakeSpares_.pop_back();
    // The defaults, copied: the texts keep their buffers, and no record is made and unmade.
    static const IdsEvent kDefaults;
    *event = kDefaults;
    return event;
}

void IdsEvtEngine::RecycleKafkaRecords(std::vector<std::unique_ptr<IdsEvent>>* spent) {
    {
        std::lock_guard<std::mutex> guard(spareLock_);
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 100, 98 in
        // stock and 5 handed back there is room for 2: the last two are moved over, the list
        // shrinks to 3 and those are freed. `spent` is empty on return.
        const size_t room = kSpareKafkaRecords - std::min(kSpareKafkaRecords, spares_.size());
        const size_t n = std::min(room, spent->size());
        for (size_t i = 0; i < n; ++i) spares_.push_back(std::move((*spent)[spent->size() - 1 - i]));
        spent->resize(spent->size() - n);
    }
    spent->clear();  // the rest are freed here, outside the lock
}

void IdsEvtEngine::FillEventInfo(const IdsEvent& event, EventInfo* info) const {
    FillSources sources;
    // The shared pointer is held until the call below returns, since `sources` has only the bare
    // pointer to the cache.
    auto users = Ctxt::CtxtCore::GetInstance().UserMetadata();
    sources.users = users.get();
    sources.tenancy = [](int32_t ruleId, tarvex::zem::TenantContextMsg* tenant) {
        // A negative rule id has no tenant. Without this test the cast would turn it into a large
        // rule number and look that up.
        if (ruleId < 0) return;
        Ctxt::Ids::GetInstance().GetTenantContext(static_cast<uint32_t>(ruleId), tenant);
    };
    IdsEvtEng::FillEventInfo(&event, info, sources);
}

// Pops up to n records, merges equal ones and fills one message with an entry for each. n is the
// queue length read before the pass, so alerts that arrive meanwhile wait for the next one. The
// order of the entries is that of the hash table.
void IdsEvtEngine::DedupEvents(int kind, int32_t n, EventInfoMsg* msg) {
    DedupTable table;
    std::string key;
    for (int32_t i = 0; i < n; ++i) {
        auto event = kind == 1 ? PopCritEvent() : PopNonCritEvent();
        if (event) Merge(&table, std::move(event), &key);
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Events deduped from %d to %zu", n, table.size());
    const bool stamped = SNUtil::GetNodePersona() != SNUtil::kPersonaRegularHost;
    uint32_t seq = 0;
    // One number for the whole message, taken before the entries are made; each entry then sets
    // the same header again. The receiving relay passes node id and number to NodeStatsTable.
    if (stamped) seq = NodeStatsTable::Instance().NextSendSeq(localNodeId_);
    tarvex::zem::UuidMsg site;
    if (Ctxt::Ids::GetInstance().GetSiteId(&site)) *msg->mutable_site_uuid() = site;
    msg->set_version(1);
    for (auto& [key, event] : table) {
        try {
            FillEventInfo(*event, msg->add_event_info());
        } catch (const std::bad_alloc&) {
            EventAllocationFailed(*event, msg);
            // Entries already complete are still sent. The rest of the table is not tried and is
            // freed with it.
            break;
        }
        if (stamped) {
            msg->mutable_node_hdr()->set_node_id(localNodeId_);
            msg->mutable_node_hdr()->set_seq_num(seq);
        }
    }
}

void IdsEvtEngine::EventAllocationFailed(const IdsEvent& event, EventInfoMsg* msg) {
    // The entries before it are still sent; the one half filled goes.
    if (msg->event_info_size() > 0) msg->mutable_event_info()->RemoveLast();
    Log(zem::LOG_LEVEL_WARNING, Fmt("Event info message allocation failure. signature id: %d event time: %s",
                                    event.signatureId, event.eventTime.c_str()));
    IdsStats::Add(IdsCounter::EventMemfail);
}

void IdsEvtEngine::PcapAllocationFailed(const IdsEvent& event, PcapInfoMsg* msg) {
    if (msg->pcap_size() > 0) msg->mutable_pcap()->RemoveLast();
    Log(zem::LOG_LEVEL_WARNING,
        Fmt("Pcap message allocation failure. flow id: %lu snip timestamp: %lu",
            static_cast<unsigned long>(event.flowId), static_cast<unsigned long>(event.snipTsUs)));
    IdsStats::Add(IdsCounter::PcapMemfail);
}

// Two units are counted: `entries` after merging and `alerts` before it. Ten alerts merged into 3
// entries add 3 to the proto counter and 10 to the alert counter. Returns 0 when sent, otherwise
// -1.
int IdsEvtEngine::SendEventMsgToMp(EventInfoMsg* msg, int32_t alerts) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Sending event to MP : %s", msg->ShortDebugString().c_str());
    const int entries = msg->event_info_size();
    // A copy of its own for the channel, because the message holds its payload by shared pointer
    // while `msg` lives on the caller's stack.
    auto payload = std::make_shared<EventInfoMsg>(*msg);
    const int r = SendLocked(MakeMsg(kEventAppId, kEventAppType, kEventMsgType, kEventPayloadType, payload));
    if (r != 0) {
        IdsStats::Add(IdsCounter::ProtoDroppedMp, entries);
        IdsStats::Add(IdsCounter::AlertDroppedMp, static_cast<uint64_t>(std::max(0, alerts)));
        return -1;
    }
    Log(zem::LOG_LEVEL_TRACE, "Successfully sent event msg to MP");
    IdsStats::Add(IdsCounter::ProtoSentMp, entries);
    IdsStats::Add(IdsCounter::AlertSentMp, static_cast<uint64_t>(std::max(0, alerts)));
    return 0;
}

void IdsEvtEngine::SendEventsPass(int kind) {
    const int32_t n = static_cast<int32_t>(kind == 1 ? critCount_.load() : nonCritCount_.load());
    if (n == 0) return;
    EventInfoMsg msg;
    DedupEvents(kind, n, &msg);
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Sending batch of %d %s events to MP", msg.event_info_size(), KindName(kind));
    if (msg.event_info_size() > 0) {
        SendEventMsgToMp(&msg, n);
    } else {
        Log(zem::LOG_LEVEL_WARNING, "Event info message dropped since event info can not be attached");
    }
}

void IdsEvtEngine::SendEventsToMp(int kind) {
    const int32_t period = kind == 1 ? config_.criticalSendFreqS : config_.nonCriticalSendFreqS;
    for (;;) {
        try {
            // The sleep comes first, so alerts gather for a period before each pass. An exception
            // in a pass is logged and the loop goes on; only the interruption ends the thread.
            InterruptibleSleep(period);
            SendEventsPass(kind);
        } catch (const boost::thread_interrupted&) {
            Log(zem::LOG_LEVEL_INFO, Fmt("%s event processing thread interrupted, exiting", KindName(kind)));
            return;
        } catch (const std::exception& e) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX722",
                      Fmt("Exception while processing %s events, error %s", KindName(kind), e.what()));
        } catch (...) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX722",
                      Fmt("Unknown exception while processing %s events", KindName(kind)));
        }
    }
}

// Builds the Kafka batch from up to n records and then hands every record on, unmerged, to the
// management-plane path, which has its own rate limit and merging. That is why it cannot use
// Merge, which folds records into each other.
void IdsEvtEngine::DedupKafkaEvents(int32_t n, EventInfoMsg* msg) {
    // The records as they were taken: they go on, unchanged and in this order, to the
    // management-plane path once the batch is built.
    std::vector<std::unique_ptr<IdsEvent>> taken;
    taken.reserve(static_cast<size_t>(std::max(0, n)));
    for (int32_t i = 0; i < n; ++i) {
        if (auto event = PopKafkaEvent()) taken.push_back(std::move(event));
    }
    // Equal alerts make one entry: the first one's, with their count and their byte sums.
    struct Merged {
        // Points into a record owned by `taken`, which must therefore stay as it is until the
        // entries are filled; HandToMp empties it only at the end.
        IdsEvent* first;
        int32_t count;
        int64_t bytesToServer;
        int64_t bytesToClient;
    };
    std::unordered_map<std::string, Merged> table;
    std::string key;
    for (const auto& event : taken) {
        MakeDedupKey(*event, &key);
        auto it = table.find(key);
        if (it == table.end()) {
            table.emplace(key, Merged{event.get(), 1, event->bytesToServer, event->bytesToClient});
            continue;
        }
        it->second.count += 1;
        it->second.bytesToServer += event->bytesToServer;
        it->second.bytesToClient += event->bytesToClient;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Kafka events deduped from %d to %zu", n, table.size());
    Ctxt::Ids& ids = Ctxt::Ids::GetInstance();
    tarvex::zem::UuidMsg tn;
    const bool haveTn = ids.GetTnUuid(&tn);
    tarvex::zem::UuidMsg site;
    const bool haveSite = ids.GetSiteId(&site);
    for (auto& [name, merged] : table) {
        IdsEvent& event = *merged.first;
        // The entry's figures are the record's while it is filled, and the record's own after.
        const std::tuple<int32_t, int64_t, int64_t> own{event.count, event.bytesToServer,
                                                        event.bytesToClient};
        event.count = merged.count;
        event.bytesToServer = merged.bytesToServer;
        event.bytesToClient = merged.bytesToClient;
        bool failed = false;
        try {
            EventInfo* info = msg->add_event_info();
            FillEventInfo(event, info);
            AddHttpMetadata(event, info);
            // A detector id of -1 or an empty mode adds no pair, so a receiver sees the key only
            // when there is a value.
            if (event.detectorId != -1) {
                auto* pair = info->add_metadata();
                pair->set_key("detector_id");
                pair->set_value(std::to_string(event.detectorId));
            }
            if (!event.idsMode.empty()) {
                auto* pair = info->add_metadata();
                pair->set_key("ids_mode");
                pair->set_value(event.idsMode);
            }
        } catch (const std::bad_alloc&) {
            EventAllocationFailed(event, msg);
            failed = true;
        }
        // The record goes on to the management plane, where the sums are made again. With 100, 200
        // and 300 bytes the Kafka entry has 600; were 600 left in the first record, the second
        // path would report 600 + 200 + 300 = 1100. It must also happen after a failed fill.
        std::tie(event.count, event.bytesToServer, event.bytesToClient) = own;
        if (failed) break;
        if (haveTn) *msg->mutable_tn_uuid() = tn;
        if (haveSite) *msg->mutable_site_uuid() = site;
    }
    msg->set_version(1);
    // Reached after an allocation failure too, so the management plane still gets the records. It
    // comes before the Kafka send, so a failing send cannot keep them from that path.
    HandToMp(&taken);
}

void IdsEvtEngine::QueueForMp(std::vector<std::unique_ptr<IdsEvent>>* records) {
    // QueueEvent copies what it keeps, so afterwards the originals are free to go back to the
    // stock of spare records.
    for (const auto& event : *records) QueueEvent(*event);
    RecycleKafkaRecords(records);
}

void IdsEvtEngine::HandToMp(std::vector<std::unique_ptr<IdsEvent>>* records) {
    if (records->empty()) return;
    {
        std::unique_lock<std::mutex> lock(mpFeed_.mutex);
        // At most a Kafka queue's worth of records wait for the feeder (or one pass's, larger).
        const size_t room = static_cast<size_t>(config_.kafkaQSize);
        // Holds the Kafka sender back while the feeder is behind. With a queue size of 100 and 80
        // records waiting, 20 more may go but 30 must wait. The test for 0 lets a pass larger than
        // the limit through, which would otherwise wait for ever.
        mpFeed_.cond.wait(lock, [&] {
            return !mpFeed_.open || mpFeed_.records == 0 || mpFeed_.records + records->size() <= room;
        });
        if (mpFeed_.open) {
            mpFeed_.records += records->size();
            mpFeed_.batches.push_back(std::move(*records));
            records->clear();
            lock.unlock();
            // The sender and the feeder wait on the same condition for different things, so waking
            // just one could wake the wrong one.
            mpFeed_.cond.notify_all();
            return;
        }
    }
    QueueForMp(records);  // no feeder runs (the engine is not started, or stopped)
}

void IdsEvtEngine::FeedMp() {
    {
        // The feeder opens the hand-over itself when it runs. Until then, and after it has closed
        // it, HandToMp queues the records on its own thread, so none waits for a feeder that does
        // not exist.
        std::lock_guard<std::mutex> guard(mpFeed_.mutex);
        mpFeed_.open = true;
    }
    for (;;) {
        std::vector<std::unique_ptr<IdsEvent>> batch;
        {
            std::unique_lock<std::mutex> lock(mpFeed_.mutex);
            // A stop alone does not end the loop: batches still waiting are taken first, and only
            // an empty list with the flag set leads to the exit. Hence Stop joins the Kafka sender
            // before it sets the flag.
            mpFeed_.cond.wait(lock, [&] { return !mpFeed_.batches.empty() || mpFeed_.stopping; });
            if (mpFeed_.batches.empty()) {
                // Stopped, and every batch handed over was queued.
                mpFeed_.open = false;
                break;
            }
            batch = std::move(mpFeed_.batches.front());
            mpFeed_.batches.pop_front();
        }
        // Read before the call, because QueueForMp leaves the batch empty and the counter below
        // must go down by the original number.
        const size_t n = batch.size();
        try {
            QueueForMp(&batch);
        } catch (const std::exception& e) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX722",
                      Fmt("Exception while processing %s, error %s", "kafka events", e.what()));
        } catch (...) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX722",
                      Fmt("Unknown exception while processing %s", "kafka events"));
        }
        {
            std::lock_guard<std::mutex> guard(mpFeed_.mutex);
            // Lowered only after the batch is queued, so the one in work still counts against the
            // limit. It runs after an exception too; otherwise the count would stay too high and
            // HandToMp could wait without end.
            mpFeed_.records -= n;
        }
        mpFeed_.cond.notify_all();
    }
}

// With Kafka down the batch is dropped here with a debug line only. Its records are already with
// the management-plane path, which DedupKafkaEvents served first.
void IdsEvtEngine::SendEventMsgToKafka(EventInfoMsg* msg, int32_t alerts) {
    Ctxt::Ids& ids = Ctxt::Ids::GetInstance();
    if (ids.GetKafkaStatus() == 0) {
        Log(zem::LOG_LEVEL_DEBUG, "Failed to to send. IDS kafka is not initialized");
        return;
    }
    // A batch larger than a record may be goes as several: each counts its own entries and the
    // alerts merged into them.
    Ctxt::KiralClient::CutIntoRecords(
        msg, EventInfoMsg::kEventInfoFieldNumber, ids.GetKafkaRecordLimit(),
        [](EventInfoMsg* m) { return m->mutable_event_info(); },
        [&](EventInfoMsg* record) {
            int64_t merged = 0;
            // An uncut batch comes back as `msg` itself and uses the alert number it was built
            // from. A part has to add up its own entries: a part whose entries stand for 3 and 2
            // alerts counts 5.
            if (record != msg) {
                for (const EventInfo& e : record->event_info()) merged += e.count();
            }
            SendEventRecordToKafka(*record, record == msg ? alerts : static_cast<int32_t>(merged));
        },
        [](const EventInfo& entry, size_t bytes) {
            LogTagged(
                zem::LOG_LEVEL_ERROR, "errorCode:CTX663",
                Fmt("Ids: kafka event entry of %zu bytes (signature id: %d) is larger than a record may be, "
                    "dropped",
                    bytes, entry.signature_id()));
            // The dropped entry counts once as an entry and with its merged count as alerts, so an
            // entry made of 7 alerts adds 1 and 7.
            IdsStats::Add(IdsCounter::ProtoDroppedKafka);
            IdsStats::Add(IdsCounter::AlertDroppedKafka, static_cast<uint64_t>(std::max(0, entry.count())));
        });
}

void IdsEvtEngine::SendEventRecordToKafka(const EventInfoMsg& record, int32_t alerts) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Sending kafka event to quelt and TOLV : %s  bytes: %d", record.ShortDebugString().c_str(),
             static_cast<int>(record.ByteSizeLong()));
    const uint64_t entries = static_cast<uint64_t>(record.event_info_size());
    const uint64_t alertCount = static_cast<uint64_t>(std::max(0, alerts));
    // Sent or dropped once the producer reports the record's delivery.
    Ctxt::KiralClient::DeliveryTally tally;
    tally.sent = {{IdsCounter::ProtoSentKafka, entries}, {IdsCounter::AlertSentKafka, alertCount}};
    tally.failed = {{IdsCounter::ProtoDroppedKafka, entries}, {IdsCounter::AlertDroppedKafka, alertCount}};
    // Three outcomes: 0 means the producer has the record and the tally is settled by its delivery
    // report; above 0 the producer refused it and did the counting; below 0 nothing was counted
    // yet.
    const int result = Ctxt::Ids::GetInstance().SendEventToKafka(record, tally);
    if (result < 0) {
        Log(zem::LOG_LEVEL_WARNING, "Sending kafka event msg to quelt and TOLV failed");
        // No delivery report will come for this record, so its failure is counted here, once, from
        // the same tally.
        for (const auto& [counter, n] : tally.failed) IdsStats::Add(counter, n);
        return;
    }
    if (result > 0) return;  // refused by the producer: counted and logged there
    Log(zem::LOG_LEVEL_TRACE, "Successfully sent kafka event msg to quelt and TOLV");
}

void IdsEvtEngine::SendKafkaEventsPass() {
    const int32_t n = static_cast<int32_t>(kafkaCount_.load());
    if (n == 0) return;
    EventInfoMsg msg;
    DedupKafkaEvents(n, &msg);
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Sending batch of %d events to quelt/TOLV", msg.event_info_size());
    if (msg.event_info_size() > 0) {
        SendEventMsgToKafka(&msg, n);
    } else {
        Log(zem::LOG_LEVEL_WARNING, "Event info message dropped since event info can not be attached");
    }
}

// The loop shared by the event and the capture sender to Kafka. It makes a pass at each signal, or
// after the period when none came, so a record that was queued without a signal waits no longer
// than that. Errors are logged under the sender's own tag and the loop goes on.
void IdsEvtEngine::RunKafkaSender(const KafkaSender& sender) {
    for (;;) {
        try {
            WaitFor(*sender.signal, sender.periodS);
            // Cleared before the pass: a wake-up that comes during the pass is not lost.
            Clear(*sender.signal);
            (this->*sender.pass)();
        } catch (const boost::thread_interrupted&) {
            Log(zem::LOG_LEVEL_INFO, sender.interrupted);
            // A signal left up would make the first wait after a restart return at once.
            Clear(*sender.signal);
            return;
        } catch (const std::exception& e) {
            LogTagged(zem::LOG_LEVEL_ERROR, sender.tag,
                      Fmt("Exception while processing %s, error %s", sender.what, e.what()));
        } catch (...) {
            LogTagged(zem::LOG_LEVEL_ERROR, sender.tag,
                      Fmt("Unknown exception while processing %s", sender.what));
        }
    }
}

void IdsEvtEngine::SendEventsToKafka() {
    RunKafkaSender({&kafkaSignal_, config_.sendKafkaFreqS, &IdsEvtEngine::SendKafkaEventsPass,
                    "kafka event processing thread interrupted, exiting", "errorCode:CTX722",
                    "kafka events"});
}

// ---- Captures -------------------------------------------------------------------------------

bool IdsEvtEngine::ParseCaptureName(const std::string& name, uint64_t* flowId, uint64_t* snipTsUs) {
    // "<flow><c><snip>.<extension>": the stem is a number, one character and a number.
    const size_t ext = name.rfind('.');
    // The split is at the last dot, so a dot inside the stem is allowed. "123.456.pcap" has the
    // stem "123.456" and gives flow 123 and snippet time 456; any other single character in the
    // middle does as well.
    if (ext == std::string::npos || ext == 0) return false;
    const std::string stem = name.substr(0, ext);
    size_t i = 0;
    while (i < stem.size() && std::isdigit(static_cast<unsigned char>(stem[i]))) ++i;
    // At least one digit must come first and at least one character after the separator.
    // "123.pcap" fails here, since its stem is all digits. The outputs may be half written when
    // the result is false.
    if (i == 0 || i + 1 >= stem.size()) return false;
    return ParseU64(stem.substr(0, i), flowId) && ParseU64(stem.substr(i + 1), snipTsUs);
}

// Gives "<flow>.<snip>.pcap" in the capture folder. Removal by ids uses exactly this name, while
// ReadPcapFile accepts any name that ParseCaptureName can read.
std::string IdsEvtEngine::PcapPath(uint64_t flowId, uint64_t snipTsUs) const {
    return (fs::path(config_.pcapDirPath) /
            (std::to_string(flowId) + "." + std::to_string(snipTsUs) + ".pcap"))
        .string();
}

void IdsEvtEngine::RemoveFile(const std::string& path) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Removing file: %s", path.c_str());
    try {
        // A file that is already gone is no error: remove then returns false without throwing, so
        // the same path may be removed twice.
        fs::remove(path);
    } catch (const fs::filesystem_error& e) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX736",
                  Fmt("filesystem error while removing file: %s err: %s", path.c_str(), e.what()));
    } catch (...) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX736", "Unknown exception while deleting file");
    }
}

void IdsEvtEngine::RemovePcapFile(uint64_t flowId, uint64_t snipTsUs) {
    const std::string path = PcapPath(flowId, snipTsUs);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("flow id: %lu, snipTsUs: %lu file: %s", static_cast<unsigned long>(flowId),
             static_cast<unsigned long>(snipTsUs), path.c_str());
    RemoveFile(path);
}

// Reads the capture file of (flowId, snipTsUs). Only a regular file of at most
// kMaxPcapFileBytes is read: a link, a FIFO or a device in the directory is never followed.
std::string IdsEvtEngine::ReadPcapFile(PcapMsg* pcap, uint64_t flowId, uint64_t snipTsUs) {
    // SetPcapId must have run first. Returns the path of the file that was found, for its later
    // removal, or empty text when there was none; the entry then has an id but no data, and the
    // batch builders still send it.
    if (!pcap->has_pcap_id()) {
        Log(zem::LOG_LEVEL_WARNING, "Empty pcap id");
        return {};
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("flowId: %lu, snipTsUs: %lu", static_cast<unsigned long>(flowId),
             static_cast<unsigned long>(snipTsUs));
    std::error_code ec;
    std::string found;
    // The folder is searched because the name's separator and extension are not known. With the
    // error code, a missing folder ends the loop quietly and counts as nothing found.
    for (fs::directory_iterator it(config_.pcapDirPath, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        uint64_t f = 0, s = 0;
        if (!ParseCaptureName(it->path().filename().string(), &f, &s) || f != flowId || s != snipTsUs)
            continue;
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("matched with flowId: %lu, snipTsUs: %lu", static_cast<unsigned long>(flowId),
                 static_cast<unsigned long>(snipTsUs));
        // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting for a
        // writer when the name is a FIFO.
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            Log(zem::LOG_LEVEL_WARNING, Fmt("Ids: capture %s not read: %s", path.c_str(), strerror(errno)));
            continue;
        }
        struct stat st {};
        // Asked of the open descriptor and not of the path, so the test holds for the very file
        // that is read even if the name is replaced meanwhile.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            Log(zem::LOG_LEVEL_WARNING, Fmt("Ids: capture %s not read: not a regular file", path.c_str()));
            close(fd);
            continue;
        }
        if (static_cast<uint64_t>(st.st_size) > kMaxPcapFileBytes) {
            Log(zem::LOG_LEVEL_WARNING,
                Fmt("Ids: capture %s not read: %lld bytes, more than %llu", path.c_str(),
                    static_cast<long long>(st.st_size), static_cast<unsigned long long>(kMaxPcapFileBytes)));
            close(fd);
            found = path;  // still removed with its entry
            continue;
        }
        std::string bytes;
        try {
            bytes.assign(static_cast<size_t>(st.st_size), '\0');
        } catch (const std::bad_alloc&) {
            close(fd);
            throw;  // the batch builder counts it
        }
        size_t done = 0;
        // read may deliver less than asked, so it is repeated. It ends early at an error or when
        // the file has become shorter; bytes added after the size was taken are not read.
        while (done < bytes.size()) {
            const ssize_t r = read(fd, bytes.data() + done, bytes.size() - done);
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        close(fd);
        // Cut to what was really read, so the length field set next agrees with the data.
        bytes.resize(done);
        pcap->set_pcap_len(static_cast<uint32_t>(bytes.size()));
        pcap->set_pcap_data(std::move(bytes));
        pcap->set_mtime(static_cast<int64_t>(st.st_mtime));
        found = path;
    }
    return found;
}

void IdsEvtEngine::BuildPcapBatch(int kind, int32_t n, PcapInfoMsg* msg, std::vector<std::string>* files) {
    // Counts tries, not entries, so an empty pop also uses one up and the loop has an end. With 50
    // waiting and a limit of 20 per message, 20 are taken and 30 stay for the next period.
    for (int32_t tried = 0; tried < n && tried < config_.maxPcapsPerProto; ++tried) {
        auto event = kind == 1 ? PopCritPcapEvent() : PopNonCritPcapEvent();
        if (!event) continue;
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Event type: %s flow id: %lu, snipTsUs: %lu",
                 event->type == 1 ? "Alert" : (event->type == 2 ? "flow-snip" : "Other"),
                 static_cast<unsigned long>(event->flowId), static_cast<unsigned long>(event->snipTsUs));
        try {
            PcapMsg* pcap = msg->add_pcap();
            SetPcapId(event.get(), pcap);
            const std::string file = ReadPcapFile(pcap, event->flowId, event->snipTsUs);
            // Only noted here. The files go when the message's call ends, in SendPcapMsgToMp.
            if (!file.empty()) files->push_back(file);
        } catch (const std::bad_alloc&) {
            PcapAllocationFailed(*event, msg);
            RemovePcapFile(event->flowId, event->snipTsUs);  // its record is gone
            break;
        }
    }
    tarvex::zem::UuidMsg site;
    if (Ctxt::Ids::GetInstance().GetSiteId(&site)) *msg->mutable_site_uuid() = site;
    msg->set_version(1);
}

int IdsEvtEngine::SendPcapMsgToMp(PcapInfoMsg* msg, std::vector<std::string> files) {
    // A copy for the channel, for the same reason as with events: the message may outlive the
    // batch on the caller's stack.
    auto payload = std::make_shared<PcapInfoMsg>(*msg);
    auto out = MakeMsg(kPcapAppId, kPcapAppType, kPcapMsgType, kPcapPayloadType, payload);
    // The files go at the call's end, sent or not: a failed message is not sent again, so
    // nothing would read them later.
    auto end = [alive = std::weak_ptr<const bool>(alive_), entries = msg->pcap_size(),
                files = std::move(files)](bool delivered) {
        // The call may end when the engine is already destroyed. The weak pointer tells, and then
        // nothing is counted or removed; a later start's purge takes such files. Nothing else in
        // this function object refers to the engine.
        if (alive.expired()) return;
        CountPcapCallEnd(delivered, entries);
        for (const std::string& file : files) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Removing pcap file: %s", file.c_str());
            RemoveFile(file);
        }
    };
    // The message gets a copy of `end`, so it can still be called below when the send fails.
    out->SetCallEnd(end);
    if (SendLocked(out) != 0) {
        end(false);  // no call was made: this is its end
        return -1;
    }
    return 0;
}

void IdsEvtEngine::SendPcapBatchToMp(PcapInfoMsg* msg, const std::vector<std::string>& files) {
    // Each file to the message of its capture, found by the name ReadPcapFile matched.
    std::multimap<std::pair<uint64_t, uint64_t>, std::string> byCapture;
    // Sorts the files by the ids in their names. Two records with the same ids in one batch name
    // the same file twice, which a multimap can hold.
    for (const std::string& file : files) {
        uint64_t flowId = 0, snipTsUs = 0;
        if (ParseCaptureName(fs::path(file).filename().string(), &flowId, &snipTsUs)) {
            byCapture.emplace(std::make_pair(flowId, snipTsUs), file);
        } else {
            // No entry could claim a file whose name gives no ids, so it would stay until the
            // stale sweep.
            RemoveFile(file);
        }
    }
    auto take = [&](const PcapMsg& entry, std::vector<std::string>* into) {
        // The left half of the capture id is the flow id and the right half the snippet time, in
        // the order of the map's key. What is found leaves the map, so a file belongs to one
        // message only.
        auto [from, to] = byCapture.equal_range({entry.pcap_id().left(), entry.pcap_id().right()});
        for (auto it = from; it != to; ++it) into->push_back(std::move(it->second));
        byCapture.erase(from, to);
    };
    Ctxt::KiralClient::CutIntoRecords(
        msg, PcapInfoMsg::kPcapFieldNumber, kMpPcapMessageLimit,
        [](PcapInfoMsg* m) { return m->mutable_pcap(); },
        [&](PcapInfoMsg* part) {
            // Each part gets just the files of its own captures. A part whose call ends early then
            // does not remove files that belong to another part.
            std::vector<std::string> own;
            for (const PcapMsg& entry : part->pcap()) take(entry, &own);
            SendPcapMsgToMp(part, std::move(own));
        },
        [&](const PcapMsg& entry, size_t bytes) {
            DropTooLargeCapture(entry, bytes, "errorCode:CTX736", "Ids: pcap entry", "a message to MP",
                                IdsCounter::PcapProtoDroppedMp, IdsCounter::PcapAlertDroppedMp);
            std::vector<std::string> own;
            take(entry, &own);
            // No call is made for this capture, so nothing else would remove its files.
            for (const std::string& file : own) RemoveFile(file);
        });
}

void IdsEvtEngine::SendPcapsPass(int kind) {
    const int32_t n = static_cast<int32_t>(kind == 1 ? critPcapQ_.count.load() : nonCritPcapQ_.count.load());
    if (n == 0) return;
    PcapInfoMsg msg;
    std::vector<std::string> files;
    BuildPcapBatch(kind, n, &msg, &files);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Sending batch of %d pcap events to MP", msg.pcap_size());
    if (msg.pcap_size() == 0) {
        Log(zem::LOG_LEVEL_WARNING, "Pcap message dropped since file can not be attached");
        return;
    }
    SendPcapBatchToMp(&msg, files);
}

void IdsEvtEngine::SendPcapsToMp(int kind) {
    const int32_t period = kind == 1 ? config_.criticalSendPcapFreqS : config_.nonCriticalSendPcapFreqS;
    for (;;) {
        try {
            InterruptibleSleep(period);
            SendPcapsPass(kind);
        } catch (const boost::thread_interrupted&) {
            Log(zem::LOG_LEVEL_INFO, "Pcap processing thread interrupted, exiting");
            return;
        } catch (const std::exception& e) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX736",
                      Fmt("Exception while processing pcap events, error %s", e.what()));
        } catch (...) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX736",
                      "Unknown exception while processing pcap events");
        }
    }
}

void IdsEvtEngine::BuildPcapKafkaBatch(PcapInfoMsg* msg) {
    std::vector<std::unique_ptr<IdsEvent>> taken;
    {
        std::lock_guard<std::mutex> guard(kafkaPcapQ_.mutex);
        if (kafkaPcapQ_.count.load() == 0) {
            Log(zem::LOG_LEVEL_DEBUG, "Pcap kfaka queue is empty");
            return;
        }
        // Takes at most one message's worth under a single lock; the rest stays for a later pass.
        // The slow work, reading the files, is done after the lock is released.
        while (!kafkaPcapQ_.items.empty() && static_cast<int32_t>(taken.size()) < config_.maxPcapsPerProto) {
            taken.push_back(std::move(kafkaPcapQ_.items.front()));
            kafkaPcapQ_.items.pop_front();
        }
        kafkaPcapQ_.count -= static_cast<uint32_t>(taken.size());
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Total pcaps: %d", static_cast<int>(taken.size()));
    for (auto& event : taken) {
        try {
            PcapMsg* pcap = msg->add_pcap();
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put("flow id: %lu snip timestamp: %lu", static_cast<unsigned long>(event->flowId),
                     static_cast<unsigned long>(event->snipTsUs));
            SetPcapId(event.get(), pcap);
            // The returned path is not used and the file stays: the management-plane sender reads
            // it again and removes it after its own send.
            ReadPcapFile(pcap, event->flowId, event->snipTsUs);
        } catch (const std::bad_alloc&) {
            // The remaining records are freed; their captures still go to the management plane.
            PcapAllocationFailed(*event, msg);
            for (auto& rest : taken) {
                // Records already passed on were reset and are null, so they are not queued twice.
                // The one that failed is still there and goes along.
                if (rest) QueuePcapEvent(*rest);
            }
            break;
        }
        // Only after the file was read: once the record is in that queue, the other sender may
        // send the capture and delete the file at any time.
        QueuePcapEvent(*event);
        event.reset();
    }
    tarvex::zem::UuidMsg site;
    if (Ctxt::Ids::GetInstance().GetSiteId(&site)) *msg->mutable_site_uuid() = site;
    msg->set_version(1);
}

// With Kafka down nothing is lost for the management plane, whose queues already got these
// captures while the batch was built.
void IdsEvtEngine::SendPcapMsgToKafka(PcapInfoMsg* msg) {
    Ctxt::Ids& ids = Ctxt::Ids::GetInstance();
    if (ids.GetKafkaStatus() == 0) {
        Log(zem::LOG_LEVEL_DEBUG, "Failed to to send IDS kafka is not initialized");
        return;
    }
    // A batch larger than a record may be goes as several, each counted as a message of its own.
    Ctxt::KiralClient::CutIntoRecords(
        msg, PcapInfoMsg::kPcapFieldNumber, ids.GetKafkaRecordLimit(),
        [](PcapInfoMsg* m) { return m->mutable_pcap(); },
        [this](PcapInfoMsg* record) { SendPcapRecordToKafka(*record); },
        [](const PcapMsg& entry, size_t bytes) {
            DropTooLargeCapture(entry, bytes, "errorCode:CTX663", "Ids: kafka pcap entry", "a record",
                                IdsCounter::PcapProtoDroppedKafka, IdsCounter::PcapAlertDroppedKafka);
        });
}

void IdsEvtEngine::SendPcapRecordToKafka(const PcapInfoMsg& record) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Sending pcap event to quelt and TOLV : %s  bytes: %d", record.ShortDebugString().c_str(),
             static_cast<int>(record.ByteSizeLong()));
    const uint64_t entries = static_cast<uint64_t>(record.pcap_size());
    // Sent or dropped once the producer reports the record's delivery.
    Ctxt::KiralClient::DeliveryTally tally;
    tally.sent = {{IdsCounter::PcapProtoSentKafka, entries}, {IdsCounter::PcapAlertSentKafka, 1}};
    tally.failed = {{IdsCounter::PcapProtoDroppedKafka, entries}, {IdsCounter::PcapAlertDroppedKafka, 1}};
    // The result has the same meaning as for events: below 0 the failure is counted here, above 0
    // the producer did it, and 0 leaves it to the delivery report.
    const int result = Ctxt::Ids::GetInstance().SendPcapToKafka(record, tally);
    if (result < 0) {
        Log(zem::LOG_LEVEL_WARNING, "Sending pcap event msg to quelt and TOLV failed");
        for (const auto& [counter, n] : tally.failed) IdsStats::Add(counter, n);
        return;
    }
    if (result > 0) return;  // refused by the producer: counted and logged there
    Log(zem::LOG_LEVEL_TRACE, "Successfully sent pcap event msg to quelt and TOLV");
}

// One message's worth per pass. Captures over maxPcapsPerProto wait for the next signal or for the
// end of the period.
void IdsEvtEngine::SendPcapsKafkaPass() {
    const int32_t n = static_cast<int32_t>(kafkaPcapQ_.count.load());
    if (n == 0) return;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Ids: numEvents: %d", n);
    PcapInfoMsg msg;
    BuildPcapKafkaBatch(&msg);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Sending batch of %d pcap events to Kafka", msg.pcap_size());
    if (msg.pcap_size() > 0) {
        SendPcapMsgToKafka(&msg);
    } else {
        Log(zem::LOG_LEVEL_WARNING, "Pcap message dropped since file can not be attached");
    }
}

void IdsEvtEngine::SendPcapsToKafka() {
    RunKafkaSender({&pcapKafkaSignal_, config_.sendPcapKafkaFreqS, &IdsEvtEngine::SendPcapsKafkaPass,
                    "Pcap Kafka processing thread interrupted, exiting", "errorCode:CTX736", "pcap events"});
}

// Directories are never removed. At start (removeAll) only capture-named entries go, so a
// capture directory configured onto other files does not empty it.
void IdsEvtEngine::CleanupPcapFiles(bool removeAll) {
    std::error_code ec;
    const time_t now = time(nullptr);
    for (fs::directory_iterator it(config_.pcapDirPath, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        // lstat and unlink both act on the entry itself, so an old link is removed and its target
        // is not touched.
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        uint64_t f = 0, s = 0;
        // The sweep goes by age alone and in minutes, so pcapCleanFreq is a number of minutes
        // here. With 10, a file changed 600 s ago stays, since 10.0 is not more than 10, and one
        // changed 601 s ago goes.
        if (removeAll) {
            if (!ParseCaptureName(it->path().filename().string(), &f, &s)) continue;
        } else if (static_cast<double>(now - st.st_mtime) / 60.0 <= config_.pcapCleanFreq) {
            continue;
        }
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Removing stale pcap file: %s", path.c_str());
        // A sender may have removed the file since it was listed, and that is no error.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX736",
                      Fmt("filesystem error while removing file: %s err: %s", path.c_str(), strerror(errno)));
        }
    }
    // A sweep that cannot walk the folder tells its thread, which logs it; the start's purge
    // leaves a missing folder to the sweep's own check.
    if (ec && !removeAll) throw fs::filesystem_error("walking the capture folder", config_.pcapDirPath, ec);
}

void IdsEvtEngine::CleanupStalePcaps() {
    std::error_code ec;
    // Tested once, when the thread starts. Without a folder the thread ends, and no sweep runs
    // until the engine is started again.
    if (!fs::is_directory(config_.pcapDirPath, ec)) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX737",
                  Fmt("invalid pcap file path: %s", config_.pcapDirPath.c_str()));
        return;
    }
    // Ten seconds for each minute of the age limit, so six sweeps fall within it. With a limit of
    // 10 minutes a sweep comes every 100 s, and a file goes at about 700 s at the latest.
    const int32_t period = 10 * config_.pcapCleanFreq;
    for (;;) {
        try {
            CleanupPcapFiles(false);
            InterruptibleSleep(period);
        } catch (const boost::thread_interrupted&) {
            Log(zem::LOG_LEVEL_INFO, "Cleanup Stale Pcap thread interrupted, exiting");
            return;
        } catch (const std::exception& e) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX738",
                      Fmt("Exception in Cleanup Stale Pcap, error %s", e.what()));
            try {
                // Without this pause a lasting error, such as a vanished folder, would make the
                // loop spin and fill the log. It needs its own try, because an exception thrown
                // inside a handler is not caught by the handlers next to it.
                InterruptibleSleep(period);
            } catch (const boost::thread_interrupted&) {
                Log(zem::LOG_LEVEL_INFO, "Cleanup Stale Pcap thread interrupted, exiting");
                return;
            }
        } catch (...) {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX738",
                      "Unknown exception while processing pcap events");
            return;
        }
    }
}

// ---- External log ---------------------------------------------------------------------------

namespace {

// How long one line may wait for room at the listener, and a connection attempt for its
// answer, before the connection counts as broken.
constexpr auto kExtLogIoTimeout = std::chrono::seconds(10);
// The slice of a wait on the external-log socket between two looks at the stop request.
constexpr int kExtLogPollSliceMs = 100;

// Waits until the socket is writable (room to send, or a connection attempt answered). A stop
// request (thread interruption) ends the wait by throwing; false with errno ETIMEDOUT at the
// deadline.
bool WaitWritable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // poll is no interruption point, so the stop request is looked for between short waits. A
        // stop is noticed about kExtLogPollSliceMs after it comes, at the latest.
        boost::this_thread::interruption_point();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The callers read the reason from errno, and a poll that timed out sets none.
            // SendExtLogBatch treats this value as a broken connection.
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        // The shorter of the slice and the time left: 10000 ms left gives a wait of 100 ms, 30 ms
        // left gives 30. A wait that ends with nothing goes round and tests the deadline again.
        const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kExtLogPollSliceMs)));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) return true;  // an error or hang-up shows in the next send
    }
}

// Writes all of `data` to a non-blocking socket; false with errno set when the connection
// failed or the listener took nothing for kExtLogIoTimeout.
bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + kExtLogIoTimeout;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into the error EPIPE. Without it the
        // process would get SIGPIPE, whose default action ends it.
        const ssize_t r = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitWritable(fd, deadline)) return false;
            continue;
        }
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
        // Every bit of progress starts the time anew, so a slow listener that keeps reading is not
        // cut off; only one that takes nothing for the whole time is.
        deadline = std::chrono::steady_clock::now() + kExtLogIoTimeout;
    }
    return true;
}

// Connects a non-blocking socket; false with errno set. A listener whose backlog is full
// answers EAGAIN at once; one that is slow to answer gets kExtLogIoTimeout.
bool ConnectBounded(int fd, const sockaddr* addr, socklen_t len) {
    if (connect(fd, addr, len) == 0) return true;
    if (errno != EINPROGRESS) return false;
    if (!WaitWritable(fd, std::chrono::steady_clock::now() + kExtLogIoTimeout)) return false;
    int err = 0;
    socklen_t errLen = sizeof err;
    // A writable socket only says that the attempt has been answered, not how. SO_ERROR holds the
    // outcome, and it is copied to errno for the caller's log line.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return false;
    if (err == 0) return true;
    errno = err;
    return false;
}

}  // namespace

// Sends the events that were waiting at the start of the call. False means that the connection has
// to be replaced. After any other send error the event is dropped with a log line and the next one
// is tried.
bool IdsEvtEngine::SendExtLogBatch(int fd) {
    const int32_t n = static_cast<int32_t>(extLogCount_.load());
    if (n == 0) {
        Log(zem::LOG_LEVEL_DEBUG, "No events to send to ext log queue, returning");
        return true;
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Sending batch of %d events to external logging entity", n);
    for (int32_t i = 0; i < n; ++i) {
        auto text = PopExtLogEvent();
        if (!text) continue;
        // One event per line: the listener reads a stream.
        const std::string line = OneLine(AddTenancy(*text)) + "\n";
        bool sent = false;
        try {
            sent = SendAll(fd, line);
        } catch (const boost::thread_interrupted&) {
            // The event goes to the back of the queue, so it is sent after ones that came later. A
            // part of its line may already have gone out, and the next attempt sends the line in
            // full.
            AddExtLogEvent(*text);  // the stop came while the listener took nothing
            throw;
        }
        if (sent) continue;
        // Saved first, because formatting and logging may change errno before it is tested below.
        const int err = errno;
        LogTagged(
            zem::LOG_LEVEL_ERROR, "errorCode:CTX733",
            Fmt("Failed to send event to socket %s, %s", config_.extLogSocketName.c_str(), strerror(err)));
        // These errors mean the connection is gone or the listener has stopped reading. The event
        // is queued again for the next connection, unless the queue has filled up meanwhile.
        if (err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT) {
            AddExtLogEvent(*text);
            return false;
        }
    }
    return true;
}

// The outer loop makes one socket per connection: connect, send a batch each period, and start
// over when the connection breaks. Events gather in the queue while there is no listener and are
// refused once it is full. A socket or path that cannot be used ends the thread.
void IdsEvtEngine::LogExternalEvents() {
    const std::string& path = config_.extLogSocketName;
    try {
        for (;;) {
            // Non-blocking: neither a full backlog nor a listener that stops reading holds the
            // thread past a stop request.
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX723",
                          Fmt("Socket creation failed for %s", path.c_str()));
                return;
            }
            sockaddr_un addr{};
            if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
                LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX723",
                          Fmt("Socket creation failed for %s: the path must be 1-%zu bytes long",
                              path.c_str(), sizeof(addr.sun_path) - 1));
                close(fd);
                return;
            }
            Log(zem::LOG_LEVEL_INFO, Fmt("Socket %s created, fd : %d", path.c_str(), fd));
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size());
            const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
            // Attempts go on until a listener answers or a stop comes; the pauses are
            // interruptible. Past 50 failures they are no longer logged one by one.
            int attempts = 0;
            for (;;) {
                try {
                    // The pause comes before each attempt, the first included, so a listener that
                    // accepts and drops connections at once is not called without a break.
                    InterruptibleSleep(extLogRetryPause_);
                } catch (const boost::thread_interrupted&) {
                    // The descriptor is a plain number with no owner to close it, so each way out
                    // by exception has to close it.
                    close(fd);
                    throw;
                }
                bool connected = false;
                try {
                    connected = ConnectBounded(fd, reinterpret_cast<sockaddr*>(&addr), len);
                } catch (const boost::thread_interrupted&) {
                    close(fd);
                    throw;
                }
                if (connected) break;
                ++attempts;
                if (attempts <= 50) {
                    LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX732",
                              Fmt("Socket connect failed, %s, retry after %d secs", strerror(errno),
                                  extLogRetryPause_));
                }
                if (attempts == 50) {
                    LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX732",
                              Fmt("Failed to connect to socket %s after %d retries", path.c_str(), 50));
                }
            }
            Log(zem::LOG_LEVEL_INFO, Fmt("Successfully connected to socket %s", path.c_str()));
            bool connected = true;
            while (connected) {
                try {
                    InterruptibleSleep(config_.extLogSendFreqS);
                    // Only a false result ends the connection. An exception other than the stop
                    // leaves `connected` true, and the next batch uses the same socket.
                    connected = SendExtLogBatch(fd);
                } catch (const boost::thread_interrupted&) {
                    close(fd);
                    throw;
                } catch (const std::exception& e) {
                    LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX722",
                              Fmt("Exception while logging external events, error %s", e.what()));
                } catch (...) {
                    LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX722",
                              "Unknown exception while logging external events");
                }
            }
            // A stream socket whose connection broke cannot be used again, so it is closed and the
            // outer loop makes a new one.
            close(fd);
        }
    } catch (const boost::thread_interrupted&) {
        Log(zem::LOG_LEVEL_INFO, "External logging thread interrupted, exiting");
    }
}

// ---- Relays ---------------------------------------------------------------------------------

void IdsEventMsgCallback(std::shared_ptr<Ctxt::CtxtMsg> msg) {
    // Relays event messages from other nodes to the management plane. It uses only process-wide
    // state and no engine object, which is why its registration stays valid when an engine is
    // stopped and another started.
    if (!msg) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp).tag("errorCode:CTX701").put(" Ids Received CB with null Msg");
        return;
    }
    if (msg->GetPayloadType() != kEventPayloadType) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:ERR_CTXT_PMQ_INVALID_PAYLOAD_TYPE",
                  Fmt("Ids:: Invalid payload type: %s, ignoring", msg->GetPayloadType().c_str()));
        return;
    }
    auto payload = ReceivedPayload<EventInfoMsg>(*msg);
    if (!payload) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX701")
            .put("  Callback received with null payload");
        return;
    }
    // A message without entries is not forwarded. The test also makes reading entry 0 for the
    // debug line below valid.
    if (payload->event_info_size() == 0) {
        Log(zem::LOG_LEVEL_WARNING, "Received Msg with no eventInfo");
        return;
    }
    const int entries = payload->event_info_size();
    uint32_t missing = 0;
    if (payload->has_node_hdr()) {
        // The sequence number comes from the sending node's header, which only some nodes set. The
        // result goes into the debug line and does not affect the forwarding.
        missing = NodeStatsTable::Instance().Received(
            payload->node_hdr().node_id(), payload->node_hdr().seq_num(), static_cast<uint32_t>(entries));
    }
    const EventInfo& first = payload->event_info(0);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("DBG::Received msg of size %d Node hdr %d Dir (%d:%d:%d) IP (%s:%s) Td %d", entries,
             payload->has_node_hdr() ? 1 : 0,
             first.has_session_dir() ? static_cast<int>(first.session_dir()) : -1,
             first.has_event_dir() ? static_cast<int>(first.event_dir()) : -1,
             first.has_action() ? static_cast<int>(first.action()) : -1,
             IpAddressToString(first.attacker_ip()).c_str(), IpAddressToString(first.target_ip()).c_str(),
             static_cast<int>(missing));
    // The received message is left as it is: its copy gets the typed payload and the matching
    // length, also when the payload came as bytes and was parsed here.
    auto out = std::make_shared<Ctxt::CtxtMsg>(*msg);
    out->SetPayload(payload);
    out->SetPayloadLen(payload->ByteSizeLong());
    if (SendLocked(out) != 0) {
        IdsStats::Add(IdsCounter::ProtoDroppedMp, entries);
        IdsStats::Add(IdsCounter::AlertDroppedMp, entries);
        return;
    }
    Log(zem::LOG_LEVEL_DEBUG, "Successfully sent event msg to MP");
    IdsStats::Add(IdsCounter::ProtoSentMp, entries);
    IdsStats::Add(IdsCounter::AlertSentMp, entries);
}

void IdsPcapMsgCallback(std::shared_ptr<Ctxt::CtxtMsg> msg) {
    if (!msg) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX701")
            .put(" Ids Pcap Received CB with null Msg");
        return;
    }
    if (msg->GetPayloadType() != kPcapPayloadType) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:ERR_CTXT_PMQ_INVALID_PAYLOAD_TYPE",
                  Fmt("Ids:: Invalid payload type: %s, ignoring", msg->GetPayloadType().c_str()));
        return;
    }
    // Same steps as in the event relay, with two differences: a message without captures is
    // forwarded too, and the result is counted at the end of the call instead of right after the
    // send.
    auto payload = ReceivedPayload<PcapInfoMsg>(*msg);
    if (!payload) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX701")
            .put(" Callback received with null payload");
        return;
    }
    const int entries = payload->pcap_size();
    auto out = std::make_shared<Ctxt::CtxtMsg>(*msg);
    out->SetPayload(payload);
    out->SetPayloadLen(payload->ByteSizeLong());
    // Counted at the call's end; the counters are the process's, as this callback's state is.
    out->SetCallEnd([entries](bool delivered) { CountPcapCallEnd(delivered, entries); });
    // A failed send makes no call, so the function set above has no call end to run at and the
    // drop is counted here.
    if (SendLocked(out) != 0) CountPcapCallEnd(false, entries);
}

}  // namespace IdsEvtEng
