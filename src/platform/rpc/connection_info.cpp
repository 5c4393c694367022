/*
 * Formats a connection's details as one line of text.
 */
#include "platform/rpc/connection_info.h"

namespace zem::rpc {

std::string ConnectionInfo::to_string() const {
    std::string s = "conn#" + std::to_string(id) + (outbound ? " out " : " in ") + endpoint.text();
    if (gateway) s += " gateway";
    s += " [" + local_address + " -> " + remote_address + "] ids=";
    // The comma precedes each id but the first; with no ids the text ends at "ids=".
    for (size_t i = 0; i < endpoint_ids.size(); ++i) s += (i ? "," : "") + endpoint_ids[i];
    return s;
}

}  // namespace zem::rpc
