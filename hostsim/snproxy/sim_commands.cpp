/*
 * Turns one text line into a call on the simulator and its result into a reply text. Run splits
 * the line and offers it to the handlers in a fixed order: help, the information commands, the
 * peer list, the DPU agents, and last the commands of a single peer. It keeps no state of its own
 * beyond the simulator reference, so locking is left to the objects it calls.
 */
#include "hostsim/snproxy/sim_commands.h"

#include <exception>
#include <string>
#include <vector>

#include "hostsim/mp/sim_commands.h"
#include "hostsim/proxysim/info_commands.h"

namespace zem::hostsim::snproxy {

using proxysim::Error;
using proxysim::Ok;

std::string SimCommands::Help() {
    return "peers [UUID...]       set the peer list (new peers start, unlisted ones vanish)\n"

           "list                  every peer and its state\n"
           "dpu UUID realise|silent|fail CODE [TEXT...]\n"
           "                      how the peer's DPU agent answers (silent: held; release answers)\n"
           "dpu UUID switches     the switches the DPU agent carries\n" +
           proxysim::InfoCommandsHelp() + "The commands of one peer:\n" + mp::SimCommands::ZiraHelp() +
           "help                  this text\n";
}

std::string SimCommands::Run(const std::string& line) {
    std::vector<std::string> w = proxysim::Words(line);
    if (w.empty()) return "";
    const std::string& cmd = w[0];
    if (cmd == "help") return Help();
    // An empty optional means the word is not an information command, and the search goes on; a
    // name known there therefore wins over the same name below.
    if (auto reply = proxysim::RunInfoCommand(sim_, w)) return *reply;
    // With no uuid after the word the new list is empty, which drops every running peer.
    if (cmd == "peers")
        return Ok(sim_.SetPeers({w.begin() + 1, w.end()}), "the list holds text that is not a uuid");
    if (cmd == "list") {
        std::string out;
        // The ids are a snapshot: a peer may be removed before it is looked up, hence the null
        // check.
        for (const std::string& uuid : sim_.PeerIds())
            if (auto peer = sim_.Peer(uuid)) out += peer->Describe() + "\n";
        return out.empty() ? "no peers\n" : out;
    }
    // Everything below reads w[1], so this check must stay ahead of RunDpu and the peer lookup.
    if (w.size() < 2) return Error("unknown command '" + cmd + "' (try help)");
    if (cmd == "dpu") return RunDpu(w);
    std::shared_ptr<mp::Zira> peer = sim_.Peer(w[1]);
    if (!peer) return Error("no peer " + w[1]);
    return mp::SimCommands::RunOnZira(*peer, w);
}

std::string SimCommands::RunDpu(const std::vector<std::string>& w) {
    std::shared_ptr<DpuAgent> dpu = sim_.Dpu(w[1]);
    if (!dpu) return Error("no DPU agent " + w[1]);
    if (w.size() < 3) return Error("dpu UUID realise|silent|fail CODE [TEXT...]|switches");
    const std::string& what = w[2];
    if (what == "realise") {
        dpu->SetMode(DpuAgent::Mode::kRealise);
    } else if (what == "silent") {
        dpu->SetMode(DpuAgent::Mode::kSilent);
    } else if (what == "fail" && w.size() >= 4) {
        int32_t code = 0;
        try {
            // stoi throws both for text without a number and for one beyond int; either way the
            // reply is sent before SetMode, so the agent keeps its mode.
            code = std::stoi(w[3]);
        } catch (const std::exception&) {
            return Error("bad code '" + w[3] + "'");
        }
        std::string text;
        // Joins the words from index 4 with single spaces: "dpu U fail 7 no room" gives code 7 and
        // the text "no room".
        for (size_t i = 4; i < w.size(); ++i) text += (i > 4 ? " " : "") + w[i];
        dpu->SetMode(DpuAgent::Mode::kFail, code, text);
    } else if (what == "switches") {
        std::string out;
        for (const std::string& id : dpu->Switches()) out += id + "\n";
        return out.empty() ? "none\n" : out;
    } else {
        return Error("unknown dpu command '" + what + "'");
    }
    return "ok\n";
}

}  // namespace zem::hostsim::snproxy
