// zem::rpc::CloseReason: why a channel or connection closed. The values are carried
// on the wire (one byte) and reach the stream-down callbacks of stubs.
#pragma once

#include <cstdint>

namespace zem::rpc {

enum CloseReason : uint8_t {
    CLOSE_REASON_UNKNOWN = 0,
    CLOSE_REASON_CONNECTION_LOST = 1,  // the connection under the channel dropped
    CLOSE_REASON_PROTOCOL_ERROR = 2,   // a malformed or oversized frame closed the connection
    CLOSE_REASON_LOCAL_CLOSE = 3,      // this side closed it (owner request, teardown)
    CLOSE_REASON_PEER_REMOVED = 4,     // the routed peer went away
    CLOSE_REASON_REMOTE_CLOSE = 5,     // the peer closed the channel in order
    CLOSE_REASON_SHUTDOWN = 6,         // the transport or the server is shutting down
    CLOSE_REASON_REFUSED = 7,          // open refused: no such service or endpoint id
    CLOSE_REASON_TIMEOUT = 8,          // the connect attempt timed out
    CLOSE_REASON_NOT_NEEDED = 9,       // opened for a requester that no longer wants it
    CLOSE_REASON_MAX = 9,
};

// Constant text of a reason ("CONNECTION_LOST", ...); "INVALID" for values out of range.
const char* CloseReasonToCStr(CloseReason reason);

}  // namespace zem::rpc
