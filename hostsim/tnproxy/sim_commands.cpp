/*
 * Turns one control line into a call on the simulator and a reply text. The line is split into
 * words; help is answered first, then the commands shared with other proxies get their try, and
 * ziras comes last.
 */
#include "hostsim/tnproxy/sim_commands.h"

#include <vector>

#include "hostsim/proxysim/info_commands.h"

namespace zem::hostsim::tnproxy {

using proxysim::Error;
using proxysim::Ok;

std::string SimCommands::Help() {
    return "ziras [UUID[*]...]    set the zira list (* marks the master zira; none: empty list)\n" +
           proxysim::InfoCommandsHelp() + "help                  this text\n";
}

// Strips one trailing star and rewrites the uuid in canonical form. *out is written only on
// success.
bool SimCommands::ParseZira(const std::string& word, Zira* out) {
    Zira z;
    z.uuid = word;
    if (!z.uuid.empty() && z.uuid.back() == '*') {
        z.master = true;
        z.uuid.pop_back();
    }
    uint64_t l = 0, r = 0;
    if (!TnProxySim::ParseUuid(z.uuid, &l, &r)) return false;
    z.uuid = TnProxySim::UuidText(l, r);
    *out = z;
    return true;
}

std::string SimCommands::Run(const std::string& line) {
    std::vector<std::string> w = proxysim::Words(line);
    if (w.empty()) return "";
    const std::string& cmd = w[0];
    if (cmd == "help") return Help();
    if (auto reply = proxysim::RunInfoCommand(sim_, w)) return *reply;
    if (cmd == "ziras") {
        std::vector<Zira> ziras;
        for (size_t i = 1; i < w.size(); ++i) {
            Zira z;
            // Each word is parsed before SetZiras is called, so one bad uuid leaves the old list
            // in place.
            if (!ParseZira(w[i], &z)) return Error("'" + w[i] + "' is not a uuid");
            ziras.push_back(z);
        }
        return Ok(sim_.SetZiras(ziras), "cannot set the list");
    }
    return Error("unknown command '" + cmd + "' (try help)");
}

}  // namespace zem::hostsim::tnproxy
