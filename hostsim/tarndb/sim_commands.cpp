/*
 * Turns one line of text into one operation on the simulator and a reply string. The line is split
 * at whitespace, the first word and usually the word count select a branch, and that branch parses
 * its numbers before it calls the simulator. A known command with the wrong number of words
 * matches no branch and falls to the last line, which quotes the input. Nothing is kept between
 * commands here; the effects live in the simulator, its fault plan and the process-wide log level.
 */
#include "hostsim/tarndb/sim_commands.h"

#include <charconv>
#include <sstream>
#include <vector>

#include "hostsim/tarndb/sim_log.h"

namespace zem::hostsim::tarndb {

namespace {

// Runs of whitespace count as one separator, so a blank line gives an empty vector. There is no
// quoting: an argument cannot contain a space.
std::vector<std::string> Split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Accepts a decimal number that fills the whole string and lies in lo..hi. "12x" fails because
// parsing stops before the end, and a value too large for long long fails through ec. *out is
// written on success only.
bool ToInt(const std::string& s, long long lo, long long hi, long long* out) {
    long long v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// "0a1b..." (an even number of hex digits) as bytes; false for anything else.
bool Unhex(const std::string& hex, std::string* out) {
    // With an even length, every step of the loop has two characters to read.
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        // For an unsigned value from_chars takes neither a sign nor a "0x" prefix, so both
        // characters must be hex digits: "0a" gives 10, while "1g" stops after one character and
        // is rejected.
        auto [ptr, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (ec != std::errc() || ptr != hex.data() + i + 2) return false;
        out->push_back(static_cast<char>(value));
    }
    return true;
}

std::string Error(const std::string& why) {
    return "error: " + why;
}

}  // namespace

const char* SimCommands::Help() {
    return "commands:\n"
           "  status                              state, vdbs, objects, monitors\n"
           "  refuse SERVICE | accept SERVICE     turn a service's channel opens away, or serve it\n"
           "  drop SERVICE                        close the service's open channels (SHUTDOWN)\n"
           "  fail METHOD CODE [COUNT] [TEXT...]  the next COUNT calls (-1: all) end with CODE (0 clears)\n"
           "  delay METHOD MS                     answer the method's calls MS later (0: at once)\n"
           "  clear                               forget every failure and delay\n"
           "  end-monitors CODE [VDB]             end the monitor streams (of one vdb) with CODE\n"
           "  restart [wipe]                      stop and serve again (wipe: drop the contents)\n"
           "  stop | start\n"
           "  received                            every call received so far\n"
           "  log-level N                         0 off ... 4 info ... 6 trace\n"
           "  put TYPE HEX                        store an object of TYPE (its value in hex) in vdb 1,\n"
           "                                      as a client's put would (monitors see it)\n"
           "SERVICE: TarnDb, TarnDbOps, DaemonHealth. METHOD: Modify, Get, Query, Monitor,\n"
           "ConfigureMonitor, CreateVDb, DeleteVDb, GetVDbId, GetSchema, GetSchemaVersion, Echo.";
}

std::string SimCommands::Execute(const std::string& line) {
    std::vector<std::string> w = Split(line);
    if (w.empty()) return Error("empty command");
    const std::string& cmd = w[0];
    // m stays 0 when end-monitors names no vdb; a typed vdb must be 1..65535, so the two cases
    // cannot be confused.
    long long n = 0, m = 0;
    if (cmd == "help") return Help();
    if (cmd == "status" && w.size() == 1) return "ok " + sim_.Describe();
    if ((cmd == "refuse" || cmd == "accept") && w.size() == 2) {
        if (!sim_.RefuseService(w[1], cmd == "refuse")) return Error("unknown service '" + w[1] + "'");
        return "ok";
    }
    if (cmd == "drop" && w.size() == 2) {
        if (!sim_.DropService(w[1])) return Error("service '" + w[1] + "' is unknown or not served");
        return "ok";
    }
    if (cmd == "fail" && w.size() >= 3) {
        if (!FaultPlan::KnownMethod(w[1])) return Error("unknown method '" + w[1] + "'");
        if (!ToInt(w[2], INT32_MIN, INT32_MAX, &n)) return Error("bad code '" + w[2] + "'");
        // The count defaults to one call. Text needs an explicit count before it, since the fourth
        // word is always parsed as the count: "fail Get 5 -1 not there" gives code 5, count -1 and
        // text "not there".
        m = 1;
        if (w.size() >= 4 && !ToInt(w[3], -1, INT32_MAX, &m)) return Error("bad count '" + w[3] + "'");
        std::string text;
        for (size_t i = 4; i < w.size(); ++i) text += (i > 4 ? " " : "") + w[i];
        sim_.faults().Fail(w[1], static_cast<int32_t>(n), text, static_cast<int>(m));
        return "ok";
    }
    if (cmd == "delay" && w.size() == 3) {
        if (!FaultPlan::KnownMethod(w[1])) return Error("unknown method '" + w[1] + "'");
        // The longest delay accepted is 3600000 ms, one hour.
        if (!ToInt(w[2], 0, 3600000, &n)) return Error("bad delay '" + w[2] + "'");
        sim_.faults().Delay(w[1], std::chrono::milliseconds(n));
        return "ok";
    }
    if (cmd == "clear" && w.size() == 1) {
        sim_.faults().Clear();
        return "ok";
    }
    if (cmd == "end-monitors" && (w.size() == 2 || w.size() == 3)) {
        if (!ToInt(w[1], INT32_MIN, INT32_MAX, &n)) return Error("bad code '" + w[1] + "'");
        if (w.size() == 3 && !ToInt(w[2], 1, 65535, &m)) return Error("bad vdb '" + w[2] + "'");
        return "ok " + std::to_string(sim_.EndMonitors(static_cast<uint32_t>(m), static_cast<int32_t>(n)));
    }
    // Restart takes keep_data, so the bare command (one word) passes true and "restart wipe"
    // passes false.
    if (cmd == "restart" && (w.size() == 1 || (w.size() == 2 && w[1] == "wipe")))
        return sim_.Restart(w.size() == 1) ? "ok" : Error("cannot serve again");
    if (cmd == "stop" && w.size() == 1) {
        sim_.Stop();
        return "ok";
    }
    if (cmd == "start" && w.size() == 1)
        return sim_.Start() ? "ok" : Error("cannot serve (already running?)");
    if (cmd == "received" && w.size() == 1) {
        std::string out = "ok";
        // The newline goes before each entry, which keeps the reply from ending with one.
        for (const auto& r : sim_.Received()) out += "\n" + r;
        return out;
    }
    if (cmd == "log-level" && w.size() == 2) {
        if (!ToInt(w[1], 0, 6, &n)) return Error("bad level '" + w[1] + "'");
        sim_log_level = static_cast<int>(n);
        return "ok";
    }
    if (cmd == "put" && w.size() == 3) {
        std::string value;
        if (!ToInt(w[1], 1, INT32_MAX, &n)) return Error("bad object type '" + w[1] + "'");
        if (!Unhex(w[2], &value) || value.empty()) return Error("bad value (hex bytes expected)");
        // The range check above makes the cast to int lossless; this check keeps numbers the enum
        // does not declare out of the message.
        if (!tarvex::zem::tarndb::ObjectType_IsValid(static_cast<int>(n)))
            return Error("unknown object type '" + w[1] + "'");
        tarvex::zem::tarndb::ModifyRequestMsg request;
        auto* object = request.add_modify()->mutable_put()->mutable_object();
        object->set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(n));
        object->set_value(value);
        // Goes through the same validation, apply and publish steps as a client's Modify, so a
        // refusal comes back as a status and leaves the store as it was.
        const rpc::AppStatus status = sim_.Modify(request);
        if (!status.ok()) return Error("put refused: " + status.message());
        return "ok";
    }
    return Error("unknown command or wrong arguments: '" + line + "' (try help)");
}

}  // namespace zem::hostsim::tarndb
