/*
 * Connects the engine's applications, keyed by app type, with the messaging client library in both
 * directions. RegisterClient opens a client and records the application's callback; SendMsg puts a
 * serialized payload behind a BSON header and sends it through that client. Incoming messages
 * enter at OnPmqMessage, are checked and copied into a record, and cross a queue to the one
 * receiving thread, where Deliver runs the callback. Separate locks guard the clients, held
 * messages, wire ids and call ends, and application callbacks and call ends are run with none of
 * them held here. Stop closes the clients and ends the thread.
 */
#include "app/ctxteng/vek_channel.h"

#include <sys/random.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "app/ctxteng/ctxt_exception.h"
#include "framework/logger.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/snprivate/sn_registration.h"

namespace Ctxt {
namespace {

constexpr const char* kComp = "ctxteng";
// A message beyond this is not copied: the messaging client's own frames are far smaller.
constexpr uint64_t kMaxPayload = 16 * 1024 * 1024;
constexpr int32_t kAgentPort = 9002;
constexpr int64_t kAckWaitUs = 30000000;
constexpr int64_t kReconnectDelayUs = 5000000;
// How many sends' correlation ids are remembered for their answers.
constexpr size_t kWireIds = 256;

// The health reporter's app type, whose messages wait for the route to the management plane.
constexpr const char* kHeldAppType = "Context-Health";

// App types whose incoming messages OnPmqMessage accepts without a correlation id.
bool IsIdsAppType(const std::string& appType) {
    return appType == "ZEM-IntrusionServices" || appType == "ZEM-IdsPcapService";
}

// A random (version 4, RFC 4122 variant) UUID as lower-case text; empty when the system's random
// source fails.
std::string GenerateCorrelationId() {
    unsigned char b[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop continues where the last call
    // stopped. Any error, an interrupted call included, gives up and yields the empty string.
    while (got < sizeof(b)) {
        const ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
        if (n <= 0) return std::string();
        got += static_cast<size_t>(n);
    }
    // Overwrites the version and variant bits and keeps the rest random: 0xab in byte 6 becomes
    // 0x4b, and 0xff in byte 8 becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 dashes and the terminating zero make 37.
    char text[37];
    snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
             b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Checks the shape only: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere. Version and variant are not looked at.
bool IsUuidText(const std::string& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: isxdigit is undefined for a negative char, which bytes above 0x7f can
        // be.
        if (dash ? t[i] != '-' : !isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

// The length a raw header document claims for itself; 0 when it is shorter than its prefix.
size_t HeaderLength(const void* header) {
    const auto* bytes = static_cast<const unsigned char*>(header);
    // The prefix is little-endian: bytes 2a 01 00 00 give 0x012a, which is 298. Each byte is
    // widened before its shift, so the top one is not shifted into the sign bit of an int.
    return static_cast<size_t>(bytes[0]) | static_cast<size_t>(bytes[1]) << 8 |
           static_cast<size_t>(bytes[2]) << 16 | static_cast<size_t>(bytes[3]) << 24;
}

}  // namespace

VekChannel& VekChannel::GetInstance() {
    static VekChannel channel;
    return channel;
}

VekChannel::~VekChannel() {
    // At exit: a receiving thread still waiting on the queue would outlive it.
    if (!thread_.joinable()) return;
    // A thread cannot join itself, so if the destructor runs on the receiving thread it is
    // detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    auto end = std::make_shared<Record>();
    end->end = true;
    queue_.PushUnbounded(end);
    thread_.join();
}

const char* VekChannel::MsgTypeToString(int32_t type) {
    return zem::PmqClientMessageTypeName(type);
}

// Safe to call again after Stop or after the thread has ended by itself. Clearing stopping_ first
// means that close records seen from now on no longer end the loop.
void VekChannel::StartReceiveThread() {
    stopping_ = false;
    // A second start (an engine initialisation that failed half-way and runs again) keeps the
    // thread that runs: two would race for the records that end them.
    if (thread_.joinable() && receiving_) return;
    // The thread has left its loop but was not joined yet. It must be joined here, because
    // assigning to a joinable std::thread terminates the process.
    if (thread_.joinable()) thread_.join();
    // Set before the thread is created: set afterwards, it could overwrite the false that a
    // quickly ending thread writes, and a later start would take that thread for a running one.
    receiving_ = true;
    thread_ = std::thread([this] { MsgHandlingThread(); });
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("VekChannel: Started PMQ msg receiving thread");
}

// Registers the app type with the library according to the node's persona, opens the client and
// then records it in clients_. appId and appType must not be null, as both are copied into
// strings. The unnamed pointer argument is ignored.
void VekChannel::RegisterClient(const char* appId, const char* appType, Callback callback, void*,
                                zem::AsioZemProvider* provider) {
    boost::shared_ptr<zem::VekClient> kept;
    // Without a provider nothing is registered with the library, yet the entry is still made, with
    // a null client: Deliver can reach the callback, while SendMsg for that app type returns -1.
    if (provider != nullptr) {
        const int persona = SNUtil::GetNodePersona();
        if (persona == SNUtil::kPersonaSmartNIC) {
            zem::RegisterSNVekClient(*provider, &VekChannel::PmqMessageCallback, appType, appId, 1,
                                     kAgentPort, kAckWaitUs, kReconnectDelayUs);
            kept = zem::GetSNVekClient(appType);
            if (kept) kept->OpenSN();
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put("SNIC Registration for appId %s, appType %s VekClientStub %p", appId, appType,
                     static_cast<void*>(kept.get()));
        } else {
            // Only this registration passes CallEnded, so call ends are reported for host clients
            // alone; SendWithEnd relies on this when it decides whether to wait for a report.
            zem::RegisterVekClient(*provider, &VekChannel::PmqMessageCallback, appType, appId, 1, kAgentPort,
                                   kAckWaitUs, kReconnectDelayUs, &VekChannel::CallEnded);
            kept = zem::GetVekClient(appType);
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put("Host Registration for appId %s, appType %s VekClientStub %p", appId, appType,
                     static_cast<void*>(kept.get()));
            if (kept) kept->Open(zem::VekClient::TnUuidCallback());
            // A host with SmartNICs gets a second registration under the same app type. The relay
            // client is not stored in clients_, so SendMsg keeps using the host client kept above.
            if (persona == SNUtil::kPersonaHostWithSmartNICs) {
                zem::RegisterSNHostVekClient(*provider, &VekChannel::PmqMessageCallback, appType, appId, 1,
                                             kAgentPort, kAckWaitUs, kReconnectDelayUs);
                auto relay = zem::GetSNVekClient(appType);
                if (relay) relay->SetConnectionState(2);
                ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                    .put("SnicHost Registration for appId %s, appType %s VekClientStub %p", appId, appType,
                         static_cast<void*>(relay.get()));
            }
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("VekChannel: Connected to VEK, appID: %s, appType: %s client stub %p", appId, appType,
             static_cast<void*>(kept.get()));
    // Taken only now, so the library calls above run without mapLock_ and a message callback that
    // arrives while the client opens can still look up clients.
    boost::unique_lock<boost::shared_mutex> lock(mapLock_);
    ClientInfo info;
    // Copying the strings may run out of memory; that is passed on as the engine's own exception
    // type.
    try {
        info.appId = appId;
        info.appType = appType;
    } catch (const std::bad_alloc&) {
        throw CtxtMemoryAllocationError("ClientInfo", sizeof(ClientInfo));
    }
    info.callback = callback;
    info.connected = true;
    info.client = kept;
    auto it = clients_.find(info.appType);
    if (it != clients_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("VekChannel: Resetting existing entry with appType: %s, appId: %s in the map", appType,
                 it->second.appId.c_str());
        // The old entry has to go first, since emplace leaves an existing key untouched. The last
        // registration of an app type thus wins, and messages still in the queue go to its
        // callback.
        clients_.erase(it);
    }
    clients_.emplace(info.appType, std::move(info));
}

// Serializes, holds the message if its app type has no route yet, otherwise builds the header,
// picks the ids and sends. Returns 0 for a held message, -1 when the app type has no client, and
// otherwise the client's result. Serialization comes first so that a bad payload throws to the
// caller instead of failing later, out of the held queue.
int VekChannel::SendMsg(std::shared_ptr<CtxtMsg> msg, int32_t type, const std::string& appType) {
    std::string payload;
    if (!msg->SerializePayload(&payload)) throw CtxtProtobufError("Failed to serialize payload in SendMsg");
    if (appType == kHeldAppType) {
        // Copied out under mapLock_ and used after its release, so the map lock and heldLock_ are
        // never held together here. An app type with no client is not held; it falls through and
        // fails below.
        boost::shared_ptr<zem::VekClient> client;
        {
            boost::shared_lock<boost::shared_mutex> lock(mapLock_);
            auto it = clients_.find(appType);
            if (it != clients_.end()) client = it->second.client;
        }
        // Checked under heldLock_: the acknowledgement's SendHeld takes it after the client
        // completed its handshake, so a message held here is always sent by it.
        std::lock_guard<std::mutex> guard(heldLock_);
        if (client && !client->IsAppInitCompleted()) {
            auto& held = held_[appType];
            // Making room before adding keeps the queue at kMaxHeld at most, with the newest
            // messages surviving.
            if (held.size() >= kMaxHeld) {
                ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                    .put(
                        "VekChannel: %zu messages of appType %s wait for its registration ack, dropping the "
                        "oldest",
                        held.size(), appType.c_str());
                held.pop_front();
            }
            held.emplace_back(std::move(msg), type);
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put(
                    "VekChannel: appType %s has no route to ZEM Manager yet, message held until its "
                    "registration ack (%zu held)",
                    appType.c_str(), held.size());
            // Success here means accepted, not sent. If the later send fails, the caller is not
            // told through this result; the failure appears in the log.
            return 0;
        }
    }
    std::string correlationId;
    if (msg->GetPayloadType() == kLoginLogoffEventMsgType) {
        // This message type keeps the id its application chose, cut to 127 characters: a
        // 200-character id loses its last 73. Other types get a fresh UUID.
        correlationId = msg->GetCorrelationId().substr(0, 127);
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("VekChannel: Idfw LoginLogoffEventMsg correlation id = %s", correlationId.c_str());
    } else {
        correlationId = GenerateCorrelationId();
        if (msg->GetPayloadType() == kHealthStatusMsgType) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("VekChannel: Generated corelation Id is: %s for CtxtHealth msg", correlationId.c_str());
        }
    }
    zem::bsonlegacy::bson header{};
    zem::bsonlegacy::bson_init(&header);
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderCorrelationId, correlationId.c_str());
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderTypeId, msg->GetPayloadType().c_str());
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderMsgType, msg->GetMsgType().c_str());
    zem::bsonlegacy::bson_finish(&header);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("VekChannel: Sending %s message with appType [%s] corelation id [%s]", MsgTypeToString(type),
             appType.c_str(), correlationId.c_str());

    // Looked up again for all app types, because the block above runs only for the held one. The
    // shared pointer keeps the client alive even if Stop clears the map during the send.
    boost::shared_ptr<zem::VekClient> client;
    {
        boost::shared_lock<boost::shared_mutex> lock(mapLock_);
        auto it = clients_.find(appType);
        if (it != clients_.end()) client = it->second.client;
    }
    int result = -1;
    if (client) {
        // `out` only borrows: app type, header and payload point into this function's variables
        // and arguments, which is why the header is destroyed after the send.
        pmqClientMessage out{};
        out.messageType = type;
        out.appType = appType.c_str();
        out.cookieId = client->GetCookie();
        out.amqpHeader = &header;
        out.amqpContentType = "application/protobuf";
        out.amqpPayloadLen = payload.size();
        out.amqpPayload = payload.data();
        // The messaging client's RPC path takes a UUID; an application's own id (the identity
        // firewall's decimal counter) travels in the header and comes back with the answer.
        std::string wire = correlationId;
        // An id such as "42" is not a UUID, so a generated one goes on the wire and the pair is
        // remembered; AppCorrelationId later turns the wire id back into "42". The pair is stored
        // before the send, so that a quick answer finds it.
        if (!IsUuidText(wire)) {
            wire = GenerateCorrelationId();
            std::lock_guard<std::mutex> guard(wireLock_);
            wireIds_.emplace_back(wire, correlationId);
            // The 257th pair pushes out the oldest. An answer to that old send then keeps its wire
            // id, since no translation is left.
            if (wireIds_.size() > kWireIds) wireIds_.pop_front();
        }
        result = SendWithEnd(*client, &out, wire, msg->GetCallEnd());
    }
    if (result < 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX251")
            .put("VekChannel: Failed to send msg to pmqClient, appType: %s, ret: %d", appType.c_str(),
                 result);
    }
    zem::bsonlegacy::bson_destroy(&header);
    return result;
}

// Sends and settles who runs the message's call end: CallEnded when the library reports it, this
// function when nobody will, or no one when the send itself fails. A kept end is handed out by
// removing it from callEnds_, so it runs at most once.
int VekChannel::SendWithEnd(zem::VekClient& client, pmqClientMessage* out, const std::string& wire,
                            const CtxtMsg::CallEnd& end) {
    // A host's client over the RPC transport reports the call's end to CallEnded; the end is
    // kept before the send, which may end on an RPC thread before it returns.
    const bool reported = SNUtil::GetNodePersona() != SNUtil::kPersonaSmartNIC && client.IsZemRpcEnabled();
    if (end && reported) {
        std::lock_guard<std::mutex> guard(endLock_);
        callEnds_[wire] = end;
    }
    int result = -1;
    try {
        result = client.SendMsg(out, wire);
    } catch (...) {
        // The caller hears of this failure through the exception, so the kept end is discarded;
        // left in the map, Stop would run it as well.
        TakeCallEnd(wire);
        throw;
    }
    if (result != 0) {
        TakeCallEnd(wire);  // no call: the caller hears the failure from the result
    } else if (end && !reported) {
        // No report will follow on this path, so an accepted send counts as the successful end of
        // the call.
        end(true);
    }
    return result;
}

// Removes and returns the end in one locked step, or returns an empty function when the id is
// unknown or already taken. Callers run it after the lock is released, so an end may send again.
CtxtMsg::CallEnd VekChannel::TakeCallEnd(const std::string& wire) {
    std::lock_guard<std::mutex> guard(endLock_);
    auto it = callEnds_.find(wire);
    if (it == callEnds_.end()) return nullptr;
    CtxtMsg::CallEnd end = std::move(it->second);
    callEnds_.erase(it);
    return end;
}

// Runs on the library's side with the wire id, not the application's. Code 0 means success; an id
// without a kept end is ignored, as happens for messages sent without one.
void VekChannel::CallEnded(int32_t code, const std::string& correlationId) {
    CtxtMsg::CallEnd end = GetInstance().TakeCallEnd(correlationId);
    if (end) end(code == 0);
}

// The number of sends whose end is still awaited, correct only for the moment of the call.
size_t VekChannel::PendingCallEnds() {
    std::lock_guard<std::mutex> guard(endLock_);
    return callEnds_.size();
}

size_t VekChannel::HeldCount(const std::string& appType) {
    std::lock_guard<std::mutex> guard(heldLock_);
    // Uses find rather than indexing, so asking about an app type that never held anything adds no
    // empty queue.
    auto it = held_.find(appType);
    return it == held_.end() ? 0 : it->second.size();
}

// Called on the registration acknowledgement. Takes the whole queue in one swap and sends it in
// order, oldest first.
void VekChannel::SendHeld(const std::string& appType) {
    std::deque<std::pair<std::shared_ptr<CtxtMsg>, int32_t>> held;
    {
        std::lock_guard<std::mutex> guard(heldLock_);
        auto it = held_.find(appType);
        if (it == held_.end() || it->second.empty()) return;
        // Swapped out so that heldLock_ is free during the sends: SendMsg takes the same
        // non-recursive mutex for this app type and would deadlock otherwise.
        held.swap(it->second);
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("VekChannel: appType %s registered, sending its %zu held messages", appType.c_str(),
             held.size());
    for (auto& [msg, type] : held) {
        // One message that throws is logged and skipped, so that the ones behind it are still
        // sent.
        try {
            SendMsg(std::move(msg), type, appType);
        } catch (const std::exception& e) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX251")
                .put("VekChannel: Failed to send a held msg of appType %s: %s", appType.c_str(), e.what());
        }
    }
}

// Returns the application's id for a wire id, or the argument itself when no pair is kept, which
// is the normal case for ids that were UUIDs from the start. The linear search covers at most
// kWireIds pairs.
std::string VekChannel::AppCorrelationId(const std::string& wire) {
    std::lock_guard<std::mutex> guard(wireLock_);
    for (const auto& [w, app] : wireIds_) {
        if (w == wire) return app;
    }
    return wire;
}

// The plain function given to the library on registration; it passes on to the singleton and
// ignores a null message.
void VekChannel::PmqMessageCallback(pmqClientMessage* msg) {
    if (msg != nullptr) GetInstance().OnPmqMessage(msg);
}

// Filters and copies a message, then queues it; no application code runs here. A registration
// acknowledgement is handled at once by SendHeld, and a close is ignored, so close records in the
// queue come only from Stop. Everything needed later is copied into the record, because `msg`
// belongs to the caller.
void VekChannel::OnPmqMessage(const pmqClientMessage* msg) {
    const char* appType = msg->appType != nullptr ? msg->appType : "";
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("VekChannel: Recvd %s msg in callback, cookie : %d, app type %s\n",
             MsgTypeToString(msg->messageType), msg->cookieId, appType);
    if (msg->messageType == PMQ_CLIENT_CLOSE) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("VekChannel: Close message ignored for appType %s", appType);
        return;
    }
    if (msg->messageType == PMQ_CLIENT_REGISTRATION_ACK) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("VekChannel: PMQ_CLIENT_REGISTRATION_ACK message for appType %s", appType);
        SendHeld(appType);
        return;
    }
    if (msg->amqpRoutingKey != nullptr)
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tRouting key : %s \n", msg->amqpRoutingKey);
    if (msg->amqpContentType != nullptr)
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tContent type: %s \n", msg->amqpContentType);
    if (msg->amqpPayloadLen != 0)
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("\tPayload len : %ld\n", static_cast<long>(msg->amqpPayloadLen));
    if (msg->amqpPayload != nullptr) ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tHas Payload");

    std::string payloadType, correlationId, replyTo;
    if (msg->amqpHeader != nullptr) {
        zem::bsonlegacy::bson_iterator it;
        if (zem::bsonlegacy::bson_iterator_from_data(&it, msg->amqpHeader, HeaderLength(msg->amqpHeader))) {
            while (zem::bsonlegacy::bson_iterator_next(&it) != zem::bsonlegacy::BSON_EOO) {
                // Only string elements are read; others are skipped because their value cannot be
                // taken as text.
                if (zem::bsonlegacy::bson_iterator_type(&it) == zem::bsonlegacy::BSON_STRING) {
                    const char* key = zem::bsonlegacy::bson_iterator_key(&it);
                    const char* value = zem::bsonlegacy::bson_iterator_string(&it);
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\t\tkey: %s, value: %s", key, value);
                    if (strcmp(key, zem::kPmqHeaderTypeId) == 0) {
                        payloadType = value;
                        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                            .put("\t\tPayload type key: %s, value: %s", key, value);
                    } else if (strcmp(key, zem::kPmqHeaderCorrelationId) == 0) {
                        correlationId = value;
                        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                            .put("\t\tCorrelation id: %s, value: %s", key, value);
                    } else if (strcmp(key, zem::kPmqHeaderReplyTo) == 0) {
                        replyTo = value;
                        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                            .put("\t\tPMQ reply to: %s, value: %s", key, value);
                    }
                }
                // Stops early once all three fields are known. A message without a reply address,
                // as is usual for a publish, is read to the end of the header.
                if (!payloadType.empty() && !correlationId.empty() && !replyTo.empty()) break;
            }
        }
    }
    // Collected in a flag instead of returning at once, so that a message lacking several fields
    // gets an error line for each.
    bool drop = false;
    if (payloadType.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX153")
            .put("VekChannel: PMQ_PAYLOAD_TYPE is set as NULL, dropping msg");
        drop = true;
    }
    // A missing correlation id is accepted for the two IDS app types only.
    if (correlationId.empty() && !IsIdsAppType(appType)) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX261")
            .put("VekChannel: PMQ_CORRELATIONID is set as NULL, dropping msg");
        drop = true;
    }
    if (msg->messageType == PMQ_CLIENT_RPC_REQUEST && replyTo.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX262")
            .put("VekChannel: PMQ_REPLY_TO is set as NULL, dropping request msg");
        return;
    }
    if (drop) return;
    const int32_t type = msg->messageType;
    // The types that may enter the queue. PMQ_CLIENT_RPC_REQUEST is not among them, so a request
    // that passed the reply-to check above is still dropped here.
    if (type != PMQ_MP_RPC_REQUEST && type != PMQ_MP_RPC_RESPONSE && type != PMQ_CLIENT_RPC_RESPONSE &&
        type != PMQ_CLIENT_PUBLISH) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX264")
            .put("VekChannel: Recvd %s msg in callback, dropping msg", MsgTypeToString(type));
        return;
    }
    // A payload of exactly 16777216 bytes passes, one byte more is dropped. A length without a
    // pointer is refused too, while length 0 is valid and leaves the record's payload empty.
    if (msg->amqpPayloadLen > kMaxPayload || (msg->amqpPayloadLen != 0 && msg->amqpPayload == nullptr)) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1054")
            .put("VekChannel: Failed to allocate memory for payload, ignoring msg");
        return;
    }
    auto record = std::make_shared<Record>();
    record->type = type;
    record->payloadType = payloadType;
    try {
        record->appType = appType;
    } catch (const std::bad_alloc&) {
        // Without its app type the record could reach no application.
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX263")
            .put("VekChannel: Failed to copy appType to internel message, appType %s", appType);
        return;
    }
    // A publish is left out: its record carries neither reply address nor correlation id, and the
    // application sees both as empty.
    if (type == PMQ_MP_RPC_REQUEST || type == PMQ_MP_RPC_RESPONSE || type == PMQ_CLIENT_RPC_RESPONSE) {
        record->replyTo = replyTo;
        record->correlationId = AppCorrelationId(correlationId);
    }
    try {
        if (msg->amqpPayloadLen != 0) record->payload.assign(msg->amqpPayload, msg->amqpPayloadLen);
    } catch (const std::bad_alloc&) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1054")
            .put("VekChannel: Failed to allocate memory for payload, ignoring msg");
        return;
    }
    // Only a true result is logged; a record that Push does not take is not tried again.
    if (queue_.Push(record)) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("VekChannel: Pushed message for app type %s", appType);
    }
}

// Runs on the receiving thread: finds the application, rebuilds a CtxtMsg from the record and
// hands it to the callback.
void VekChannel::Deliver(const Record& record) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("VekChannel: Processing received PMQ %s msg", MsgTypeToString(record.type));
    std::string appId;
    Callback callback = nullptr;
    {
        // Id and callback are copied out so that the callback runs without mapLock_; an
        // application may then send or register from inside it without deadlocking.
        boost::shared_lock<boost::shared_mutex> lock(mapLock_);
        auto it = clients_.find(record.appType);
        if (it != clients_.end()) {
            appId = it->second.appId;
            callback = it->second.callback;
        }
    }
    if (callback == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("VekChannel: No registration for app type %s, dropping %s msg", record.appType.c_str(),
                 MsgTypeToString(record.type));
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put(
            "VekChannel: Create new ctxt msg, msgType: %s, appId: %s, appType: %s, payloadType: "
            "%s,payloadLen: %ld, "
            "correlation id: %s, replyTo: %s",
            kCtxtMsgFamily, appId.c_str(), record.appType.c_str(), record.payloadType.c_str(),
            static_cast<long>(record.payload.size()), record.correlationId.c_str(), record.replyTo.c_str());
    auto msg = std::make_shared<CtxtMsg>(kCtxtMsgFamily, appId, record.appType, record.payloadType, nullptr,
                                         record.payload.size(), record.correlationId, record.replyTo);
    // The bytes must be set first: DeserializePayload is given just the type name and has to find
    // the data in the message.
    msg->SetPayloadBytes(record.payload);
    msg->SetPayload(msg->DeserializePayload(record.payloadType));
    // An application's failure ends its own message, never the receiving thread.
    try {
        callback(msg, appId.c_str());
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_CALLBACK_EXCEPTION")
            .put("VekChannel: Exception in the callback of app %s, message dropped: %s", appId.c_str(),
                 e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_CALLBACK_EXCEPTION")
            .put("VekChannel: Unhandled exception in the callback of app %s, message dropped", appId.c_str());
    }
    // Reached after a normal return and after either catch. An application that keeps the shared
    // pointer must not count on the payload once its callback has returned.
    msg->ReleasePayload();
}

// True for an empty map as well, since no client is left that could be connected.
bool VekChannel::AreAllClientsDisconnected() {
    boost::shared_lock<boost::shared_mutex> lock(mapLock_);
    for (const auto& [type, info] : clients_) {
        if (info.connected) return false;
    }
    return true;
}

// Handles queued records one at a time, in order, until an end record arrives or, while stopping,
// the last client is marked disconnected. A slow application callback therefore delays the
// messages of all others.
void VekChannel::MsgHandlingThread() {
    for (;;) {
        std::shared_ptr<Record> record = queue_.Pop();
        if (record->end) break;
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("VekChannel: Dequeued %s msg, app type: %s\n", MsgTypeToString(record->type),
                 record->appType.c_str());
        if (record->type == PMQ_MP_RPC_REQUEST || record->type == PMQ_MP_RPC_RESPONSE ||
            record->type == PMQ_CLIENT_PUBLISH) {
            Deliver(*record);
        } else if (record->type == PMQ_CLIENT_CLOSE) {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put("VekChannel: Received close message to stop message receiving thread.");
            {
                // The scope ends before AreAllClientsDisconnected is called: that takes mapLock_
                // again, and this thread would block on its own exclusive lock.
                boost::unique_lock<boost::shared_mutex> lock(mapLock_);
                auto it = clients_.find(record->appType);
                if (it != clients_.end()) it->second.connected = false;
            }
            if (stopping_) {
                // With two clients, the first close record leaves one connected and the loop goes
                // on; the second ends it.
                if (AreAllClientsDisconnected()) break;
            } else {
                ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                    .put("VekChannel: System is still running, PMQ_CLIENT_CLOSE for client %s ignored",
                         record->appType.c_str());
            }
        } else {
            // Records that are queued but not delivered, such as PMQ_CLIENT_RPC_RESPONSE, finish
            // here with a trace line.
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("VekChannel: Not processing message type: %d", record->type);
        }
    }
    // Tells StartReceiveThread that this thread no longer serves the queue, so it may be joined
    // and replaced.
    receiving_ = false;
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("VekChannel: Ending PMQ msg handling thread.");
}

// Closes and unregisters each client, waits for the receiving thread, then clears the queue, the
// clients, the held messages and the call ends in that order. The clients must outlive the thread,
// which looks them up while it works off the remaining records.
void VekChannel::Stop() {
    // Set before the close records are queued: a close handled while this is false only logs a
    // warning and does not end the loop.
    stopping_ = true;
    {
        boost::shared_lock<boost::shared_mutex> lock(mapLock_);
        for (const auto& [type, info] : clients_) {
            if (!info.connected) {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("VekChannel: Already disconnected from VEK");
                continue;
            }
            if (info.client) info.client->Close();
            // Undoes what RegisterClient did for the same persona, including the second
            // registration on a host with SmartNICs.
            if (SNUtil::GetNodePersona() == SNUtil::kPersonaSmartNIC) {
                zem::UnRegisterSNVekClient(type);
            } else {
                zem::UnRegisterVekClient(type);
                if (SNUtil::GetNodePersona() == SNUtil::kPersonaHostWithSmartNICs)
                    zem::UnRegisterSNHostVekClient(type);
            }
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("VekChannel: Client %s connection closed", type.c_str());
            auto close = std::make_shared<Record>();
            close->type = PMQ_CLIENT_CLOSE;
            close->appType = type;
            queue_.PushUnbounded(close);
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("VekChannel: Added PMQ close msg to queue for client with appType = %s", type.c_str());
        }
    }
    // The thread ends on the last close record; this one ends it when there was none to handle.
    auto end = std::make_shared<Record>();
    end->end = true;
    queue_.PushUnbounded(end);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("VekChannel: Stopped PMQ msg receiving thread");
    // When the loop ended on the last close record, the end record is still queued; left there, it
    // would end the next receiving thread immediately.
    queue_.Clear();
    {
        boost::unique_lock<boost::shared_mutex> lock(mapLock_);
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("VekChannel: Clearing ClientInfoMap. No of connections: %zu", clients_.size());
        clients_.clear();
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("VekChannel: ClientMap cleared successfully");
    }
    {
        std::lock_guard<std::mutex> guard(heldLock_);
        // Messages still waiting for a route are discarded without being sent.
        held_.clear();
    }
    // The connections are closed: an end not heard by now is not heard at all.
    std::map<std::string, CtxtMsg::CallEnd> unheard;
    {
        std::lock_guard<std::mutex> guard(endLock_);
        // Swapped out under the lock and run outside it, so an end may call back into the channel.
        // A report arriving later finds nothing in callEnds_ and does not run an end twice.
        unheard.swap(callEnds_);
    }
    for (auto& [wire, end] : unheard) end(false);
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("VekChannel: Disconnected from VEK.");
}

}  // namespace Ctxt
