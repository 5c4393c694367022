// zem::hostsim::mp::SimCommands: the text control commands of the simulated management
// plane, one command per line, each answered with a reply text (see Help). A command that
// cannot be parsed changes nothing and is answered "error: ...". Thread-safe as the
// simulator is.
#pragma once

#include <string>
#include <vector>

#include "hostsim/mp/mp_sim.h"

namespace zem::hostsim::mp {

class SimCommands {
  public:
    explicit SimCommands(MpSim& sim) : sim_(sim) {}

    // Runs one command line; the reply ends with a newline. Empty lines answer nothing.
    std::string Run(const std::string& line);
    static std::string Help();
    // The commands of one zira ("vanish", "fail", "hold", "call", ...): `words` is the split
    // command line, the command first and the zira's uuid second. Any other command is
    // answered "error: ...". Also used by the simulated SmartNIC proxy for its peers.
    static std::string RunOnZira(Zira& zira, const std::vector<std::string>& words);
    static std::string ZiraHelp();

  private:
    MpSim& sim_;
};

}  // namespace zem::hostsim::mp
