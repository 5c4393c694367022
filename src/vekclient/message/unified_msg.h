// Conversions between the client message record (pmqClientMessage) and the RPC envelope
// (tarvex::zem::messaging::GenericUnifiedMsg), and the response skeleton of an RPC observer.
// The application-specific client calls these with its application type (for log lines) and
// itself as the factory of feature messages. No state of their own: safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "proto/messaging.pb.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/message/unified_msg_factory.h"

namespace zem {

// Outbound conversion towards a ZIRA. `message.amqpHeader` is a legacy BSON object (or null) and
// must name the payload type in "__TypeId__"; the payload is parsed as the feature's request of
// that type (a RawPayloadMsg request takes the bytes as they are). On return `typeName` holds the
// type name whenever one was found, and `correlationId` the id that `out`'s tracking id carries: a
// given UUID text is kept, anything else is replaced by a new random UUID text. `ctrl_headers` is
// set only for a non-empty given id and holds it (as given) when `setCtrlCorrelationId`.
// False, with one log line, when the type name is missing, the feature has no message for it, or
// the payload does not parse; `out` is then partly filled and must be discarded.
bool GetGenericUnifiedMsg(const std::string& appType, VekClientMessageFactory& factory,
                          tarvex::zem::messaging::GenericUnifiedMsg& out, const pmqClientMessage& message,
                          std::string& correlationId, std::string& typeName, bool setCtrlCorrelationId);

// Outbound conversion towards the SmartNIC side: as GetGenericUnifiedMsg with the feature's host
// unified message, no cookies, no new correlation id, and `ctrl_headers` holding a non-empty
// `correlationId`.
bool GetGenericUnifiedMsgForSN(const std::string& appType, VekClientMessageFactory& factory,
                               tarvex::zem::messaging::GenericUnifiedMsg& out,
                               const pmqClientMessage& message, const std::string& correlationId,
                               std::string& typeName);

// Fills `response` (zero-filled by the caller) as the skeleton that will carry the answer to
// `request` back to the application: cookie copied, the response type (10 -> 9, 4 or 12 -> 12,
// 8 -> 11), new arrays for `appType` (a copy of `appType`) and `appId` ("unused"), and, when the
// request has a header, a new unfinished legacy BSON object holding "amqp_correlationId". False,
// with one log line, for any other request type, a request header without a correlation id, or
// short memory; nothing stays allocated and the fields are cleared then.
bool PopulateObserverPmqMsg(const std::string& appType, pmqClientMessage& response,
                            const pmqClientMessage& request);

// Releases what PopulateObserverPmqMsg and the vertical allocated in a skeleton: `appType`,
// `appId`, `amqpPayload` and `amqpRoutingKey` (array delete), and the legacy BSON object in
// `amqpHeader`. Clears each pointer it releases; `amqpContentType` and the record itself are left.
void FreeObserverPmqMsg(pmqClientMessage& response);

// The bytes that carry `request` in an inbound record's payload: the raw bytes of a RawPayloadMsg
// (false when its field is unset), the serialized message otherwise (false when that fails).
bool GetRequestPayloadBytes(const google::protobuf::Message& request, std::string* bytes);

// Inbound conversion: the record handed to an application for one envelope arriving over RPC.
// It owns the header document, the payload and the app-type text that `message()` points to;
// they live as long as this object. Not thread-safe; movable neither nor copyable.
class InboundPmqMessage {
  public:
    struct Fields {
        std::string appType;        // the service's application type
        std::string typeName;       // "__TypeId__": the inner request's type name
        bool oneWay = false;        // a publish: no correlation id, no reply-to
        std::string correlationId;  // "amqp_correlationId" (RPC calls only)
        std::string replyTo;        // "amqp_replyTo" (RPC calls only): the calling ZIRA or SmartNIC
        int32_t messageType = 0;    // 8 or 13 from a ZIRA, 10 or 12 from a SmartNIC
        int32_t cookieId = 0;       // -1 from a ZIRA, 0 from a SmartNIC
        std::string payload;        // the request bytes (GetRequestPayloadBytes)
    };

    InboundPmqMessage();
    ~InboundPmqMessage();
    InboundPmqMessage(const InboundPmqMessage&) = delete;
    InboundPmqMessage& operator=(const InboundPmqMessage&) = delete;

    // Builds the record from `fields`: header "__TypeId__" and, unless one-way,
    // "amqp_correlationId" and "amqp_replyTo", finished and handed over as raw bytes. False when
    // the header cannot be built (the record is left zero-filled).
    bool Build(Fields fields);

    pmqClientMessage& message() { return message_; }
    const pmqClientMessage& message() const { return message_; }

  private:
    void Reset();

    pmqClientMessage message_;
    bsonlegacy::bson header_;
    Fields fields_;
};

}  // namespace zem
