#include "hostsim/tnproxy/sim_commands.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace zem::hostsim::tnproxy {

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool ParseU32(const std::string& s, uint32_t* out) {
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return false;
    *out = v;
    return true;
}

bool ParseI32(const std::string& s, int32_t* out) {
    int32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return false;
    *out = v;
    return true;
}

std::string Error(const std::string& text) {
    return "error: " + text + "\n";
}

std::string Ok(bool ok, const std::string& what) {
    return ok ? "ok\n" : Error(what);
}

}  // namespace

std::string SimCommands::Help() {
    return "ziras [UUID[*]...]    set the zira list (* marks the master zira; none: empty list)\n"
           "uuid UUID             set this node's uuid\n"
           "version MAJOR.MINOR   set the management plane's version\n"
           "push                  send the current state to every open stream\n"
           "end-streams [CODE]    end every open stream (0: in order)\n"
           "refuse on|off         turn channel opens to the information service away, or not\n"
           "info start|stop       serve or stop the information service (stop drops its connections)\n"
           "gateway start|stop    route or stop the gateway (stop drops every forwarding connection)\n"
           "status                show the state\n"
           "help                  this text\n";
}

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
    std::vector<std::string> w = Words(line);
    if (w.empty()) return "";
    const std::string& cmd = w[0];
    if (cmd == "help") return Help();
    if (cmd == "status") return sim_.Describe();
    if (cmd == "ziras") {
        std::vector<Zira> ziras;
        for (size_t i = 1; i < w.size(); ++i) {
            Zira z;
            if (!ParseZira(w[i], &z)) return Error("'" + w[i] + "' is not a uuid");
            ziras.push_back(z);
        }
        return Ok(sim_.SetZiras(ziras), "cannot set the list");
    }
    if (cmd == "uuid") {
        if (w.size() != 2) return Error("usage: uuid UUID");
        return Ok(sim_.SetTnUuid(w[1]), "'" + w[1] + "' is not a uuid");
    }
    if (cmd == "version") {
        size_t dot = w.size() == 2 ? w[1].find('.') : std::string::npos;
        uint32_t major = 0, minor = 0;
        if (dot == std::string::npos || !ParseU32(w[1].substr(0, dot), &major) ||
            !ParseU32(w[1].substr(dot + 1), &minor))
            return Error("usage: version MAJOR.MINOR");
        sim_.SetMpVersion(major, minor);
        return "ok\n";
    }
    if (cmd == "push") {
        if (w.size() != 1) return Error("usage: push");
        return "pushed to " + std::to_string(sim_.Push()) + " streams\n";
    }
    if (cmd == "end-streams") {
        int32_t code = 0;
        if (w.size() > 2 || (w.size() == 2 && !ParseI32(w[1], &code)))
            return Error("usage: end-streams [CODE]");
        return "ended " + std::to_string(sim_.EndStreams(code)) + " streams\n";
    }
    if (cmd == "refuse") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return Error("usage: refuse on|off");
        return Ok(sim_.RefuseInfoService(w[1] == "on"), "cannot serve the information service");
    }
    if (cmd == "info" || cmd == "gateway") {
        if (w.size() != 2 || (w[1] != "start" && w[1] != "stop"))
            return Error("usage: " + cmd + " start|stop");
        if (w[1] == "stop") {
            if (cmd == "info")
                sim_.StopInfo();
            else
                sim_.StopGateway();
            return "ok\n";
        }
        bool ok = cmd == "info" ? sim_.StartInfo() : sim_.StartGateway();
        return Ok(ok, "cannot start " + cmd);
    }
    return Error("unknown command '" + cmd + "' (try help)");
}

}  // namespace zem::hostsim::tnproxy
