/*
 * Turns a close reason into constant text, so callers need not free or copy it.
 */
#include "platform/rpc/close_reason.h"

namespace zem::rpc {

const char* CloseReasonToCStr(CloseReason reason) {
    switch (reason) {
        case CLOSE_REASON_UNKNOWN:
            return "UNKNOWN";
        case CLOSE_REASON_CONNECTION_LOST:
            return "CONNECTION_LOST";
        case CLOSE_REASON_PROTOCOL_ERROR:
            return "PROTOCOL_ERROR";
        case CLOSE_REASON_LOCAL_CLOSE:
            return "LOCAL_CLOSE";
        case CLOSE_REASON_PEER_REMOVED:
            return "PEER_REMOVED";
        case CLOSE_REASON_REMOTE_CLOSE:
            return "REMOTE_CLOSE";
        case CLOSE_REASON_SHUTDOWN:
            return "SHUTDOWN";
        case CLOSE_REASON_REFUSED:
            return "REFUSED";
        case CLOSE_REASON_TIMEOUT:
            return "TIMEOUT";
        case CLOSE_REASON_NOT_NEEDED:
            return "NOT_NEEDED";
    }
    // Reached by bytes outside 0-9, which the enum's uint8_t base can hold, such as 10.
    // CLOSE_REASON_MAX shares the value 9 and so gives "NOT_NEEDED"; a case of its own would be a
    // duplicate label.
    return "INVALID";
}

}  // namespace zem::rpc
