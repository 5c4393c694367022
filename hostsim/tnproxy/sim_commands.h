// zem::hostsim::tnproxy::SimCommands: the text control commands of the simulated
// transport-node proxy, one command per line, each answered with a reply text (see Help).
// A command that cannot be parsed changes nothing and is answered "error: ...". Thread-safe
// as the simulator is.
#pragma once

#include <string>

#include "hostsim/tnproxy/tnproxy_sim.h"

namespace zem::hostsim::tnproxy {

class SimCommands {
  public:
    explicit SimCommands(TnProxySim& sim) : sim_(sim) {}

    // Runs one command line; the reply ends with a newline. Empty lines answer nothing.
    std::string Run(const std::string& line);
    static std::string Help();
    // "UUID" or "UUID*" (the star flags the master zira). False for anything else.
    static bool ParseZira(const std::string& word, Zira* out);

  private:
    TnProxySim& sim_;
};

}  // namespace zem::hostsim::tnproxy
