// The context engine's rows of the agent's CLI server: "get/protocolMask", "set/protocolMask"
// and "get/idfwStatus". The handlers run on the server's loop thread.
#pragma once

#include <cstdint>
#include <string>

namespace zem::Korvel {
class CliServer;
}

namespace Ctxt {

// Adds the rows; false when one could not be added. Before the server starts.
bool RegisterCtxtCliCommands(zem::Korvel::CliServer& server);

// The protocol mask after "<protocol> <enable>": "tcp", "udp", "icmp" pick their bit (any other
// text none); "on" sets it, "off" clears it, any other value keeps the mask.
uint64_t ApplyProtocolToggle(uint64_t mask, const std::string& protocol, const std::string& value);
// "TCP:on UDP:off ICMP:on" and the like.
std::string ProtocolMaskToString(uint64_t mask);

}  // namespace Ctxt
