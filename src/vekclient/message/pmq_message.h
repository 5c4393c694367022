// The one message record of every feature (pmqClientMessage, declared by the message-queue
// library), the header keys the messaging client reads and writes, and the names of the message
// types for log lines. Plain data and pure functions: safe on any thread.
#pragma once

#include <cstdint>

#include "platform/pmq/pmq_client.h"

namespace google::protobuf {
class MessageLite;
}

namespace zem {

// Header keys. All are strings except "msg_type", a 64-bit integer in the client's own notices.
inline constexpr const char* kPmqHeaderTypeId = "__TypeId__";
inline constexpr const char* kPmqHeaderCorrelationId = "amqp_correlationId";
inline constexpr const char* kPmqHeaderReplyTo = "amqp_replyTo";
inline constexpr const char* kPmqHeaderRoutingKey = "amqp_routing_key";
inline constexpr const char* kPmqHeaderMsgType = "msg_type";
inline constexpr const char* kPmqHeaderAppType = "app_type";
inline constexpr const char* kPmqHeaderAppId = "app_id";

// The application id the client's own notices carry in "app_id".
inline constexpr const char* kPmqClientOwnAppId = "zem";
// The application id of a response skeleton.
inline constexpr const char* kPmqSkeletonAppId = "unused";

// The name of a message type ("PMQ_CLIENT_PAYLOAD" for 3); "UNKNOWN_PMQ_CLIENT_MESSAGE_TYPE" for
// any value outside 1-13. The text is static.
const char* PmqClientMessageTypeName(int32_t messageType);

// Parses the record's payload into `out` (an empty payload gives an empty message). False when
// the payload cannot be read (a length without bytes, or more bytes than the parser takes in one
// call) or does not parse; `out` must then be discarded.
bool ParsePmqPayload(const pmqClientMessage& msg, google::protobuf::MessageLite& out);

// True when an outbound message of `messageType` goes as a one-way publish towards a ZIRA
// (types 4 and 12); every other type goes as an RPC request.
inline bool IsPublishToZira(int32_t messageType) {
    return (messageType & ~8) == PMQ_TOLM_PAYLOAD;
}

// True when an outbound message of `messageType` goes as a one-way publish on the SmartNIC side
// (types 4 and 13).
inline bool IsPublishToSN(int32_t messageType) {
    return messageType == PMQ_TOLM_PAYLOAD || messageType == PMQ_MP_PUBLISH;
}

}  // namespace zem
