// zem::hostsim::proxysim::RunInfoCommand: the control commands that both simulated proxies
// take (uuid, version, push, end-streams, refuse, info, gateway, status), run against any InfoProxySim.
// Thread-safe as the simulator is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hostsim/proxysim/sim_text.h"

namespace zem::hostsim::proxysim {

// The help lines of those commands.
inline std::string InfoCommandsHelp() {
    return "uuid UUID             set this node's uuid\n"
           "version MAJOR.MINOR   set the version\n"
           "push                  send the current state to every open stream\n"
           "end-streams [CODE]    end every open stream (0: in order)\n"
           "refuse on|off         turn channel opens to the information service away, or not\n"
           "info start|stop       serve or stop the information service (stop drops its connections)\n"
           "gateway start|stop    route or stop the gateway (stop drops every forwarding connection)\n"
           "status                show the state\n";
}

// The reply to the split command line `w`, or nothing when its command is none of these.
template <class Sim>
std::optional<std::string> RunInfoCommand(Sim& sim, const std::vector<std::string>& w) {
    // The caller must pass at least one word, since w[0] is read unchecked.
    const std::string& cmd = w[0];
    // Extra words after status are ignored, while the other commands check their word count.
    if (cmd == "status") return sim.Describe();
    if (cmd == "uuid") {
        if (w.size() != 2) return Error("usage: uuid UUID");
        return Ok(sim.SetNodeUuid(w[1]), "'" + w[1] + "' is not a uuid");
    }
    if (cmd == "version") {
        uint32_t major = 0, minor = 0;
        // The size test comes first so that w[1] is read only when it exists.
        if (w.size() != 2 || !ParseVersion(w[1], &major, &minor)) return Error("usage: version MAJOR.MINOR");
        sim.SetNodeVersion(major, minor);
        return std::string("ok\n");
    }
    if (cmd == "push") {
        if (w.size() != 1) return Error("usage: push");
        // The count covers the streams whose writer took the response, so it can be lower than the
        // number open.
        return "pushed to " + std::to_string(sim.Push()) + " streams\n";
    }
    if (cmd == "end-streams") {
        // Stays 0 when no code is given, which ends the streams in order; "end-streams 7" ends
        // them with error code 7 instead.
        int32_t code = 0;
        if (w.size() > 2 || (w.size() == 2 && !ParseI32(w[1], &code)))
            return Error("usage: end-streams [CODE]");
        return "ended " + std::to_string(sim.EndStreams(code)) + " streams\n";
    }
    if (cmd == "refuse") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return Error("usage: refuse on|off");
        // Turning refusal on always succeeds. Turning it off can fail, because the service may
        // have to be started again on the live transport.
        return Ok(sim.RefuseInfoService(w[1] == "on"), "cannot serve the information service");
    }
    if (cmd == "info" || cmd == "gateway") {
        if (w.size() != 2 || (w[1] != "start" && w[1] != "stop"))
            return Error("usage: " + cmd + " start|stop");
        // Stopping a side that is already stopped still replies ok, whereas starting one that
        // already runs makes StartInfo or StartGateway return false.
        if (w[1] == "stop") {
            if (cmd == "info")
                sim.StopInfo();
            else
                sim.StopGateway();
            return std::string("ok\n");
        }
        bool ok = cmd == "info" ? sim.StartInfo() : sim.StartGateway();
        return Ok(ok, "cannot start " + cmd);
    }
    // Only an unknown command gets here; a known one with bad arguments has already returned its
    // usage text, so the caller can try its own commands next.
    return std::nullopt;
}

}  // namespace zem::hostsim::proxysim
