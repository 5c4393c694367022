// zem::rpc::ConnectionInfo: what is known of one connection when it comes up or goes
// down: the endpoint it was made to (or the listening endpoint that accepted it),
// the two socket addresses, the endpoint ids the peer announced, and whether it is a
// gateway connection. Plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc/close_reason.h"
#include "platform/rpc/net/endpoint.h"

namespace zem::rpc {

struct ConnectionInfo {
    uint64_t id = 0;         // unique within the process
    net::Endpoint endpoint;  // dialled endpoint, or the listening endpoint
    bool outbound = false;   // true when this process dialled
    bool gateway = false;
    std::string local_address;
    std::string remote_address;
    std::vector<std::string> endpoint_ids;            // what the peer announced, in its order
    CloseReason close_reason = CLOSE_REASON_UNKNOWN;  // set in down events

    // "conn#3 out tcp://127.0.0.1:2480 [127.0.0.1:5501 -> 127.0.0.1:2480] ids=a,b".
    std::string to_string() const;
};

}  // namespace zem::rpc
