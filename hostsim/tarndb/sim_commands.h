// zem::hostsim::tarndb::SimCommands: the text control interface of the simulated
// database (standard input and the control socket of zem-tarndb-sim): one command per
// line, one reply text per command, "ok ..." or "error: ...". "help" lists them.
// Thread-safe as TarnDbSim is.
#pragma once

#include <string>

#include "hostsim/tarndb/tarndb_sim.h"

namespace zem::hostsim::tarndb {

class SimCommands {
  public:
    explicit SimCommands(TarnDbSim& sim) : sim_(sim) {}

    // Runs one command line; the reply never ends with a newline. Bad commands and
    // arguments get an "error: ..." reply and change nothing.
    std::string Execute(const std::string& line);

    static const char* Help();

  private:
    TarnDbSim& sim_;
};

}  // namespace zem::hostsim::tarndb
