// zem::hostsim::snproxy::SimCommands: the text control commands of the simulated SmartNIC
// proxy, one command per line, each answered with a reply text (see Help): the scripted state,
// the information side and the gateway (as the transport-node proxy's simulator), and the
// commands of one simulated peer (as the management plane's simulator: vanish, fail, hold,
// lose-stream, call, ...). A command that cannot be parsed changes nothing and is answered
// "error: ...". Thread-safe as the simulator is.
#pragma once

#include <string>
#include <vector>

#include "hostsim/snproxy/snproxy_sim.h"

namespace zem::hostsim::snproxy {

class SimCommands {
  public:
    explicit SimCommands(SnProxySim& sim) : sim_(sim) {}

    // Runs one command line; the reply ends with a newline. Empty lines answer nothing.
    std::string Run(const std::string& line);
    static std::string Help();

  private:
    std::string RunDpu(const std::vector<std::string>& words);

    SnProxySim& sim_;
};

}  // namespace zem::hostsim::snproxy
