/*
 * Turns a context message's payload into protobuf bytes and back, driven by one table that ties
 * each payload type name to its permitted directions, error texts and object factory. Sending
 * looks up the message's own type and serialises the held object; receiving looks up the type the
 * caller passes and parses the stored bytes into a new object. Parsing does not store its result,
 * so a caller that wants the message to hold it must set it as the payload. Failures of a lookup,
 * serialisation or parse are logged here and returned as false or null.
 */
#include "app/ctxteng/ctxt_msg.h"

#include <new>

#include "framework/logger.h"
#include "proto/context.pb.h"
#include "proto/context_idfw.pb.h"
#include "proto/context_ids.pb.h"

namespace Ctxt {
namespace {

constexpr const char* kComp = "ctxteng";

// The two flags decide which texts must be present: `noMemory` and `notSerialized` are printed
// only when `serialize` is true, `notParsed` only when `deserialize` is true. A row may leave the
// others null, but setting a flag without its texts would pass null to a "%s".
struct PayloadKind {
    const char* name;
    bool serialize;
    bool deserialize;
    const char* noMemory;
    const char* notSerialized;
    const char* notParsed;
    std::shared_ptr<google::protobuf::Message> (*make)();
};

template <typename T>
std::shared_ptr<google::protobuf::Message> Make() {
    return std::make_shared<T>();
}

const PayloadKind kKinds[] = {
    {kHealthStatusMsgType, true, false, "CtxtMsg: Failed to allocate memory for HealthStatusMsg payload",
     "CtxtMsg: Error in serializing HealthStatusMsg", nullptr, &Make<tarvex::zem::context::HealthStatusMsg>},
    {kHealthStatusAckMsgType, false, true, nullptr, nullptr,
     "CtxtMsg: Error in deserializing to HealthStatusAckMsg",
     &Make<tarvex::zem::context::HealthStatusAckMsg>},
    {kLoginLogoffEventMsgType, true, false,
     "CtxtMsg: Failed to allocate memory for LoginLogoffEventMsg payload",
     "CtxtMsg: Error in serializing LoginLogoffEventMsg", nullptr,
     &Make<tarvex::zem::context::idfw::LoginLogoffEventMsg>},
    {kLoginLogoffEventAckMsgType, false, true, nullptr, nullptr,
     "CtxtMsg: Error in deserializing to LoginLogoffEventAckMsg",
     &Make<tarvex::zem::context::idfw::LoginLogoffEventAckMsg>},
    {kIdsEventInfoMsgType, true, true, "CtxtMsg: Failed to allocate memory for IDS event info payload",
     "CtxtMsg: Failed to serialize IDS event info message",
     "CtxtMsg: Error in deserializing to IdsEventInfoMsg", &Make<tarvex::zem::context::ids::EventInfoMsg>},
    {kIdsPcapInfoMsgType, true, true, "CtxtMsg: Failed to allocate memory for IDS pcap payload",
     "CtxtMsg: Failed to serialize IDS pcap message", "CtxtMsg: Error in deserializing to IdsPcapInfoMsg",
     &Make<tarvex::zem::context::ids::PcapInfoMsg>},
};

const PayloadKind* Find(const std::string& type) {
    for (const PayloadKind& k : kKinds) {
        if (type == k.name) return &k;
    }
    return nullptr;
}

}  // namespace

CtxtMsg::CtxtMsg(std::string msgType, std::string appId, std::string appType, std::string payloadType,
                 std::shared_ptr<google::protobuf::Message> payload, uint64_t payloadLen,
                 std::string correlationId, std::string replyTo)
    : msgType_(std::move(msgType)),
      appId_(std::move(appId)),
      appType_(std::move(appType)),
      payloadType_(std::move(payloadType)),
      payload_(std::move(payload)),
      payloadLen_(payloadLen),
      correlationId_(std::move(correlationId)),
      replyTo_(std::move(replyTo)) {}

bool CtxtMsg::SerializePayload(std::string* out) const {
    out->clear();
    const PayloadKind* kind = Find(payloadType_);
    if (kind == nullptr || !kind->serialize) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_INVALID_PAYLOAD_TYPE")
            .put("CtxtMsg: Unsupported protobuf message for serialization.");
        return false;
    }
    try {
        // A null payload skips the call and ends in the same CTX152 path as a failed
        // serialisation.
        if (payload_ && payload_->SerializeToString(out)) return true;
    } catch (const std::bad_alloc&) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX1054").put("%s", kind->noMemory);
        out->clear();
        return false;
    }
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX152").put("%s", kind->notSerialized);
    // A failed attempt may have left partial bytes, so they are dropped to keep `out` empty on
    // every false return.
    out->clear();
    return false;
}

std::shared_ptr<google::protobuf::Message> CtxtMsg::DeserializePayload(const std::string& payloadType) const {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("CtxtMsg: DeserializePayload entered, payloadType: %s", payloadType.c_str());
    const PayloadKind* kind = Find(payloadType);
    if (kind == nullptr || !kind->deserialize) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX154")
            .put("CtxtMsg: Not able to deserialize bytes.");
        return nullptr;
    }
    std::shared_ptr<google::protobuf::Message> parsed = kind->make();
    // The smaller of the announced length and the bytes held is parsed, so the read stays inside
    // the buffer: length 10 with 8 bytes parses 8, length 5 parses 5. A length left at 0 parses
    // nothing, whatever bytes are stored.
    const size_t len =
        payloadLen_ < payloadBytes_.size() ? static_cast<size_t>(payloadLen_) : payloadBytes_.size();
    if (!parsed->ParseFromArray(payloadBytes_.data(), static_cast<int>(len))) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX154").put("%s", kind->notParsed);
        return nullptr;
    }
    return parsed;
}

void CtxtMsg::ReleasePayload() {
    const PayloadKind* kind = Find(payloadType_);
    // Health status and login/logoff event payloads stay, as they are send-only. Only this
    // message's reference goes; other holders keep the object, and the received bytes remain for
    // another parse.
    if (kind != nullptr && kind->deserialize) payload_.reset();
}

}  // namespace Ctxt
