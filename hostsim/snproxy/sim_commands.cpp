#include "hostsim/snproxy/sim_commands.h"

#include <vector>

#include "hostsim/mp/sim_commands.h"
#include "hostsim/proxysim/info_commands.h"

namespace zem::hostsim::snproxy {

using proxysim::Error;
using proxysim::Ok;

std::string SimCommands::Help() {
    return "peers [UUID...]       set the peer list (new peers start, unlisted ones vanish)\n"

           "list                  every peer and its state\n" +
           proxysim::InfoCommandsHelp() + "The commands of one peer:\n" + mp::SimCommands::ZiraHelp() +
           "help                  this text\n";
}

std::string SimCommands::Run(const std::string& line) {
    std::vector<std::string> w = proxysim::Words(line);
    if (w.empty()) return "";
    const std::string& cmd = w[0];
    if (cmd == "help") return Help();
    if (auto reply = proxysim::RunInfoCommand(sim_, w)) return *reply;
    if (cmd == "peers")
        return Ok(sim_.SetPeers({w.begin() + 1, w.end()}), "the list holds text that is not a uuid");
    if (cmd == "list") {
        std::string out;
        for (const std::string& uuid : sim_.PeerIds())
            if (auto peer = sim_.Peer(uuid)) out += peer->Describe() + "\n";
        return out.empty() ? "no peers\n" : out;
    }
    if (w.size() < 2) return Error("unknown command '" + cmd + "' (try help)");
    std::shared_ptr<mp::Zira> peer = sim_.Peer(w[1]);
    if (!peer) return Error("no peer " + w[1]);
    return mp::SimCommands::RunOnZira(*peer, w);
}

}  // namespace zem::hostsim::snproxy
