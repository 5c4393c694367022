#include "vekclient/message/pmq_message.h"

#include <google/protobuf/message_lite.h>

#include <climits>

namespace zem {

bool ParsePmqPayload(const pmqClientMessage& msg, google::protobuf::MessageLite& out) {
    if (msg.amqpPayloadLen > static_cast<uint64_t>(INT_MAX)) return false;
    if (msg.amqpPayloadLen > 0 && msg.amqpPayload == nullptr) return false;
    return out.ParseFromArray(msg.amqpPayload, static_cast<int>(msg.amqpPayloadLen));
}

const char* PmqClientMessageTypeName(int32_t messageType) {
    static const char* const kNames[] = {
        "PMQ_CLIENT_REGISTRATION_REQUEST",
        "PMQ_CLIENT_REGISTRATION_ACK",
        "PMQ_CLIENT_PAYLOAD",
        "PMQ_TOLM_PAYLOAD",
        "PMQ_CLIENT_CLOSE",
        "PMQ_HOST_CLIENT_REGISTRATION_REQUEST",
        "PMQ_HOST_PAYLOAD",
        "PMQ_MP_RPC_REQUEST",
        "PMQ_MP_RPC_RESPONSE",
        "PMQ_CLIENT_RPC_REQUEST",
        "PMQ_CLIENT_RPC_RESPONSE",
        "PMQ_CLIENT_PUBLISH",
        "PMQ_MP_PUBLISH",
    };
    if (messageType < 1 || messageType > 13) return "UNKNOWN_PMQ_CLIENT_MESSAGE_TYPE";
    return kNames[messageType - 1];
}

}  // namespace zem
