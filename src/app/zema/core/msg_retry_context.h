// zem::Korvel::MsgRetryContext: the kept copy of one outgoing VIF request, so that the request
// can be sent again through another zira when its delivery fails. Made by SendMsg for a send
// with an operation id (held by shared pointer); registered in the application's retry maps
// once a zira took the message; the registered fields change only under the application's
// retryMapMutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/unordered_set.hpp>

namespace zem::Korvel {

using ZiraSet = boost::unordered_set<std::string>;

struct MsgRetryContext {
    MsgRetryContext(const std::string& bytes, const ZiraSet& excluded, const std::string& op,
                    const std::string& correlation, const std::string& type)
        : payload(bytes),
          payloadLen(static_cast<int32_t>(bytes.size())),
          excludedZiras(excluded),
          opId(op),
          correlationId(correlation),
          msgType(type) {}

    // A private copy of the serialised request.
    std::string payload;
    int32_t payloadLen;
    // Ziras not to be tried again for this operation.
    ZiraSet excludedZiras;
    // The zira that took the message; empty until then.
    std::string ziraUuid;
    std::string opId;
    // The correlation text that went out with the message.
    std::string correlationId;
    // The full type name of the request.
    std::string msgType;
    // Set when the operation's resending ended (its answer came, the manager stopped waiting, or
    // the resends ran out): a resend still queued for it is dropped, and nothing registers it
    // again.
    bool ended = false;
    // The resends made after failed deliveries so far.
    int resends = 0;
};

}  // namespace zem::Korvel
