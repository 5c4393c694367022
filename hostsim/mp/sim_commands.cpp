#include "hostsim/mp/sim_commands.h"

#include <charconv>
#include <sstream>
#include <vector>

#include "hostsim/mp/host_request.h"

namespace zem::hostsim::mp {

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool ParseI32(const std::string& s, int32_t* out) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

std::string Error(const std::string& text) {
    return "error: " + text + "\n";
}

std::string Join(const std::vector<std::string>& w, size_t from) {
    std::string out;
    for (size_t i = from; i < w.size(); ++i) out += (out.empty() ? "" : " ") + w[i];
    return out;
}

}  // namespace

std::string SimCommands::Help() {
    return "add UUID                       a new zira, connected to the gateway\n"
           "remove UUID                    the zira vanishes and is forgotten\n"
           "list                           every zira and its state\n"
           "vif-answers TZ|off             (the --zira ziras) answer the agent's VifMsg attach and\n"
           "                               detach requests with a port on transport zone TZ\n" +
           ZiraHelp() + "help                           this text\n";
}

std::string SimCommands::Run(const std::string& line) {
    std::vector<std::string> w = Words(line);
    if (w.empty()) return std::string();
    const std::string& cmd = w[0];
    if (cmd == "help") return Help();
    if (cmd == "list") {
        std::string out;
        for (const auto& id : sim_.ZiraIds())
            if (auto z = sim_.GetZira(id)) out += z->Describe() + "\n";
        return out.empty() ? "no ziras\n" : out;
    }
    if (w.size() < 2) return Error("'" + cmd + "' needs a zira uuid (see help)");
    const std::string& uuid = w[1];
    if (cmd == "add") {
        if (!sim_.AddZira(uuid)) return Error("no zira made for '" + uuid + "'");
        return "ok\n";
    }
    if (cmd == "remove") return sim_.RemoveZira(uuid) ? "ok\n" : Error("no zira " + uuid);
    auto zira = sim_.GetZira(uuid);
    if (!zira) return Error("no zira " + uuid);
    return RunOnZira(*zira, w);
}

std::string SimCommands::ZiraHelp() {
    return "vanish UUID | appear UUID      disconnect from / reconnect to the gateway\n"
           "lose-stream UUID [SERVICE]     close the agent's channels (all services by default)\n"
           "fail UUID CODE [appinit] [TEXT]  answer calls (app-init only) with CODE; 0 answers again\n"
           "hold UUID on|off               keep requests unanswered\n"
           "release UUID                   answer the held requests\n"
           "reply UUID TYPE HEX            answer requests of TYPE with the payload HEX ('-' for any type)\n"
           "received UUID                  the messages the zira received\n"
           "call UUID TARGET SERVICE rpc|oneway TYPE [HEX]\n"
           "                               call SERVICE of the agent's endpoint TARGET with a TYPE message\n"
           "calls UUID [wait]              the host calls and their answers; with wait, once none is\n"
           "                               open (up to 10 s)\n";
}

std::string SimCommands::RunOnZira(Zira& target, const std::vector<std::string>& w) {
    const std::string& cmd = w[0];
    const std::string& uuid = w[1];
    Zira* zira = &target;
    if (cmd == "vanish") {
        zira->Vanish();
        return "ok\n";
    }
    if (cmd == "appear") return zira->Start() ? "ok\n" : Error("cannot start " + uuid);
    if (cmd == "lose-stream") {
        return zira->LoseStreams(w.size() > 2 ? w[2] : std::string())
                   ? "ok\n"
                   : Error("no such service, or the zira is not running");
    }
    if (cmd == "fail") {
        ZiraFailure f;
        if (w.size() < 3 || !ParseI32(w[2], &f.code)) return Error("fail UUID CODE [appinit] [TEXT]");
        size_t next = 3;
        if (w.size() > 3 && w[3] == "appinit") {
            f.app_init_only = true;
            next = 4;
        }
        f.text = Join(w, next);
        if (f.text.empty() && f.code != 0) f.text = "failed by the simulated management plane";
        zira->SetFailure(f);
        return "ok\n";
    }
    if (cmd == "hold") {
        if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) return Error("hold UUID on|off");
        zira->SetHold(w[2] == "on");
        return "ok\n";
    }
    if (cmd == "release") return "released " + std::to_string(zira->ReleaseHeld()) + "\n";
    if (cmd == "reply") {
        std::string payload;
        if (w.size() != 4 || !ParseHex(w[3], &payload)) return Error("reply UUID TYPE HEX");
        zira->SetReply(w[2] == "-" ? std::string() : w[2], payload);
        return "ok\n";
    }
    if (cmd == "received") {
        std::ostringstream os;
        for (const auto& r : zira->Received()) {
            os << "#" << r.seq << " " << r.service << "/" << r.method << " from '" << r.caller << "' type ("
               << r.type_name << ")";
            if (!r.app_init_app_type.empty()) os << " app-init of " << r.app_init_app_type;
            os << " answer " << r.answer_code << "\n";
        }
        std::string out = os.str();
        return out.empty() ? "nothing received\n" : out;
    }
    if (cmd == "call") {
        if (w.size() < 6 || w.size() > 7 || (w[4] != "rpc" && w[4] != "oneway"))
            return Error("call UUID TARGET SERVICE rpc|oneway TYPE [HEX]");
        std::string inner;
        if (w.size() == 7 && !ParseHex(w[6], &inner)) return Error("'" + w[6] + "' is not hexadecimal");
        HostCall call;
        call.target = w[2];
        call.service = w[3];
        call.one_way = w[4] == "oneway";
        call.request = MakeHostRequest(call.service, w[5], inner);
        uint64_t id = zira->CallHost(call);
        if (id == 0) return Error("zira " + uuid + " is not running");
        return "call " + std::to_string(id) + " correlation " + call.request.ctrl_headers().correlation_id() +
               "\n";
    }
    if (cmd == "calls") {
        if (w.size() > 3 || (w.size() == 3 && w[2] != "wait")) return Error("calls UUID [wait]");
        std::ostringstream os;
        const auto calls =
            w.size() == 3 ? zira->HostCallsOnceEnded(std::chrono::seconds(10)) : zira->HostCalls();
        for (const auto& r : calls) {
            os << "call " << r.id << " " << r.call.target << " " << r.call.service << " "
               << (r.done ? "status " + std::to_string(r.code) : std::string("open"));
            if (!r.message.empty()) os << " (" << r.message << ")";
            for (const auto& reply : r.replies) os << " reply " << ToHex(reply.payload());
            os << "\n";
        }
        std::string out = os.str();
        return out.empty() ? "no host calls\n" : out;
    }
    return Error("unknown command '" + cmd + "' (see help)");
}

}  // namespace zem::hostsim::mp
