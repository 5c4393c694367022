// zem::hostsim::mp::VifAnswerer: the management plane's side of a VM NIC's attach and detach.
// Once given a transport zone it answers each VifMsg request of the agent's switching vertical
// (an attach or a detach the host management daemon asked for) with the response VifMsg the
// agent waits for: the request's operation id, VIF, logical switch and pendo path, the logical
// port (the request's, or the one it gave the VIF before, or a new one) and the transport zone.
// Other messages go to the role it wraps. Thread-safe; it must outlive the zira's use of the
// role.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "hostsim/mp/zira.h"

namespace zem::hostsim::mp {

class VifAnswerer {
  public:
    static constexpr const char* kVifType = "com.tarvex.zem.switching.VifMsg";

    // The role to hand to Zira::SetRole: VifMsg requests answered here (while a zone is set),
    // everything else asked of `next` (none: the zira answers as usual).
    Zira::Role Wrap(Zira::Role next);
    // The zone the answers name; empty stops answering (the zira echoes again).
    void SetTransportZone(const std::string& tz);

    // The "vif-answers TZ|off" control command of zem-mp-sim; the reply ends with a newline.
    std::string Run(const std::string& line);

    // The answer payload (a switching host unified message) for one received message; nullopt
    // for a message it does not answer.
    std::optional<std::string> Answer(const ReceivedMessage& record);

  private:
    std::mutex mu_;
    std::string tz_;
    std::map<std::string, std::string> ports_;  // VIF -> the logical port it was given
    unsigned long next_port_ = 1;
};

}  // namespace zem::hostsim::mp
