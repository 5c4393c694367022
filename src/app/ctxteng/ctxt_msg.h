// One message of a context application to or from the management plane: the message family,
// the application (id and type), the protobuf payload's type name, the payload, and the
// correlation data. Outgoing, the payload is the sender's protobuf object; incoming, it is the
// received bytes and, once parsed, the object. A plain value; shared between threads only as a
// whole, never changed while another thread reads it.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace Ctxt {

// The payload types the context engine knows.
inline constexpr const char* kHealthStatusMsgType = "com.tarvex.zem.context.HealthStatusMsg";
inline constexpr const char* kHealthStatusAckMsgType = "com.tarvex.zem.context.HealthStatusAckMsg";
inline constexpr const char* kLoginLogoffEventMsgType = "com.tarvex.zem.context.idfw.LoginLogoffEventMsg";
inline constexpr const char* kLoginLogoffEventAckMsgType =
    "com.tarvex.zem.context.idfw.LoginLogoffEventAckMsg";
inline constexpr const char* kIdsEventInfoMsgType = "com.tarvex.zem.context.ids.EventInfoMsg";
inline constexpr const char* kIdsPcapInfoMsgType = "tarvex.zem.context.ids.PcapInfoMsg";
// Message families.
inline constexpr const char* kCtxtMsgFamily = "com.tarvex.zem.context";
inline constexpr const char* kCtxtPcapMsgFamily = "tarvex.zem.context";

class CtxtMsg {
  public:
    // What the sender of an outgoing message hears once its call ended: true when it reached
    // the management plane's side, false when the call failed. `CtxtChannel::SendMsg` says
    // when it runs; it may run on the RPC library's threads.
    using CallEnd = std::function<void(bool delivered)>;

    CtxtMsg() = default;
    CtxtMsg(std::string msgType, std::string appId, std::string appType, std::string payloadType,
            std::shared_ptr<google::protobuf::Message> payload, uint64_t payloadLen,
            std::string correlationId, std::string replyTo);

    void SetMsgType(const std::string& t) { msgType_ = t; }
    void SetAppId(const std::string& id) { appId_ = id; }
    void SetAppType(const std::string& t) { appType_ = t; }
    void SetPayloadType(const std::string& t) { payloadType_ = t; }
    void SetPayload(std::shared_ptr<google::protobuf::Message> p) { payload_ = std::move(p); }
    void SetPayloadBytes(std::string bytes) { payloadBytes_ = std::move(bytes); }
    void SetPayloadLen(uint64_t n) { payloadLen_ = n; }
    void SetCorrelationId(const std::string& id) { correlationId_ = id; }
    void SetReplyTo(const std::string& r) { replyTo_ = r; }
    void SetCallEnd(CallEnd end) { callEnd_ = std::move(end); }

    const std::string& GetMsgType() const { return msgType_; }
    const std::string& GetAppId() const { return appId_; }
    const std::string& GetAppType() const { return appType_; }
    const std::string& GetPayloadType() const { return payloadType_; }
    const std::shared_ptr<google::protobuf::Message>& GetPayload() const { return payload_; }
    // Received messages keep their payload's bytes beside the parsed object.
    const std::string& GetPayloadBytes() const { return payloadBytes_; }
    uint64_t GetPayloadLen() const { return payloadLen_; }
    const std::string& GetCorrelationId() const { return correlationId_; }
    const std::string& GetReplyTo() const { return replyTo_; }
    const CallEnd& GetCallEnd() const { return callEnd_; }
    // Runs the call end, when one is set.
    void EndCall(bool delivered) const {
        if (callEnd_) callEnd_(delivered);
    }

    // The serialised payload of the four types a context application sends (health status,
    // login/logoff events, IDS events and captures). False, with an error line, for any other
    // type or a payload that does not serialise; `out` is then empty.
    bool SerializePayload(std::string* out) const;
    // A new object of `payloadType` parsed from the received bytes, for the four types the
    // engine receives (the two acknowledgements, IDS events and captures). Null, with a CTX154
    // error line, for any other type or bytes that do not parse.
    std::shared_ptr<google::protobuf::Message> DeserializePayload(const std::string& payloadType) const;
    // Drops a parsed payload of the types `DeserializePayload` makes.
    void ReleasePayload();

  private:
    std::string msgType_, appId_, appType_, payloadType_;
    std::shared_ptr<google::protobuf::Message> payload_;
    std::string payloadBytes_;
    uint64_t payloadLen_ = 0;
    std::string correlationId_, replyTo_;
    CallEnd callEnd_;
};

}  // namespace Ctxt
