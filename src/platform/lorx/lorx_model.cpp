/*
 * Keeps the simulated switches in one process-wide model that two sides work on: exported library
 * functions, which announce a call through Enter, and text commands, which run through Command.
 * Both first bring the switches in line with the host model file, so a change to it shows at the
 * next call from either side. Enter expects its caller to hold the mutex, while Command takes it
 * itself. Commands plan the faults that Enter later applies and read back the log it writes. The
 * property container functions turn a port's properties into bytes and back, and need no lock of
 * their own.
 */
#include "platform/lorx/lorx_model.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "platform/lorx/lorx_check.h"
#include "platform/lorx/lorx_control.h"
#include "platform/lorx/lorx_host_model.h"
#include "platform/lorx/lorx_public.h"

namespace lorx {

namespace {

// Copied out in host byte order, low byte first on a little-endian machine, so the stored bytes
// read as the four characters in order.
constexpr uint32_t kPropsMagic = 0x3144584c;  // "LXD1"
constexpr uint32_t kMaxProps = 65536;

void PutU32(std::string& out, uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}

// Relies on pos <= len, which holds because pos only moves after a check. Comparing len - pos with
// the size needed, rather than pos plus the size with len, means a huge length field cannot wrap
// the sum.
bool GetU32(const uint8_t* p, size_t len, size_t& pos, uint32_t& v) {
    if (len - pos < 4) return false;
    memcpy(&v, p + pos, 4);
    pos += 4;
    return true;
}

bool GetBytes(const uint8_t* p, size_t len, size_t& pos, uint32_t n, std::string& out) {
    if (len - pos < n) return false;
    out.assign(reinterpret_cast<const char*>(p + pos), n);
    pos += n;
    return true;
}

// Splits on white space with no quoting, so an id, alias or property name given in a command
// cannot contain a space.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. The whole word
// must be used up, so "5x" is refused. strtoull takes "-1" as the largest 64-bit number, which the
// callers' range check on a status then refuses.
bool ParseNumber(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = strtoull(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

const char* kHelp =
    "reset | add-switch ID [ALIAS] | remove-switch ID | switches | add-port ID PORT | ports ID |\n"
    "props ID PORT | prop ID PORT NAME | set-prop ID PORT NAME HEX | host-prop ID NAME |\n"
    "global-prop ID NAME | set-host-prop ID NAME HEX | set-global-prop ID NAME HEX |\n"
    "set-failover-state ID ACTIVE|- [STANDBY...] |\n"
    "host-props ID | fail FUNCTION NTH STATUS [COUNT] | fail-write FUNCTION ID NAME STATUS [COUNT] |\n"
    "clear-faults | calls | clear-calls | call-log on|off |\n"
    "restart-host | check-uplinks ID PORT[=ALIAS]... | check-result ID PORT MTU VLAN |\n"
    "check-clear ID | help\n";

}  // namespace

// The map is walked in name order, so equal containers give equal bytes. One property "ab" with a
// 3-byte value takes 8 bytes of header plus 4 + 2 + 4 + 4 + 3, 25 in all; an empty container is
// the 8-byte header alone.
std::string SerializeProps(const PropMap& props) {
    std::string out;
    PutU32(out, kPropsMagic);
    PutU32(out, static_cast<uint32_t>(props.size()));
    for (const auto& [name, value] : props) {
        PutU32(out, static_cast<uint32_t>(name.size()));
        out += name;
        PutU32(out, value.flags);
        PutU32(out, static_cast<uint32_t>(value.bytes.size()));
        out += value.bytes;
    }
    return out;
}

// Clears `out` first and fills it as it reads, so after a false return it may hold the properties
// read so far and must not be used. When a name occurs twice, the later one wins.
bool DeserializeProps(const void* data, size_t len, PropMap& out) {
    out.clear();
    if (data == nullptr) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t pos = 0;
    uint32_t magic = 0, count = 0;
    if (!GetU32(p, len, pos, magic) || magic != kPropsMagic) return false;
    if (!GetU32(p, len, pos, count) || count > kMaxProps) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t nameLen = 0, flags = 0, valueLen = 0;
        std::string name;
        Value value;
        if (!GetU32(p, len, pos, nameLen) || nameLen == 0 || !GetBytes(p, len, pos, nameLen, name))
            return false;
        // Names are passed to and from callers as NUL-ended text, so a name with a NUL inside
        // could not be looked up again.
        if (name.find('\0') != std::string::npos) return false;
        if (!GetU32(p, len, pos, flags) || !GetU32(p, len, pos, valueLen)) return false;
        if (!GetBytes(p, len, pos, valueLen, value.bytes)) return false;
        value.flags = flags;
        out[name] = std::move(value);
    }
    for (; pos < len; ++pos) {
        if (p[pos] != 0) return false;
    }
    return true;
}

Model& Model::Get() {
    // Destroyed when the library unloads (after the control socket's thread has stopped: the
    // server makes the model first, so it is destroyed last).
    static Model model;
    // A second static, so the start-up commands run once, after the model is built. They go to
    // `model` directly, because calling Get() here would enter this same initialisation again.
    // Replies are dropped, so a line that fails does not stop the ones after it.
    static const bool initialised = [] {
        // The host's switches as the sandbox sets them up: one control command a line.
        if (const char* init = getenv(kLorxInitEnv); init != nullptr && *init != '\0') {
            std::ifstream in(init);
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty() && line[0] != '#') model.Command(line);
            }
        }
        return true;
    }();
    (void)initialised;
    return model;
}

// The caller must already hold the mutex. Calls are counted against the fault plan even when
// logging is off or the log is full. A planned status of 0 still returns true, so the function
// reports success without doing its work.
bool Model::Enter(const char* function, const std::string& args, uint32_t* status) {
    SyncHostModel(switches);
    if (logCalls_ && calls_.size() < 1000000)
        calls_.push_back(args.empty() ? function : function + (" " + args));
    auto it = faults_.find(function);
    if (it == faults_.end()) return false;
    for (Fault& f : it->second) {
        // Matches whole words: "sw1 p1" fits the arguments "sw1 p1" and "sw1 p1 4 16", but not
        // "sw1 p10 4 16". The added space is what keeps the last one out.
        if (!f.match.empty() && args != f.match && args.rfind(f.match + " ", 0) != 0) continue;
        ++f.seen;
        // With from 2 and count 3, the 2nd, 3rd and 4th matching calls fail. The first fault that
        // fires ends the search, so faults behind it in the list do not count that call.
        if (f.seen >= f.from && (f.count == 0 || f.seen < f.from + f.count)) {
            *status = f.status;
            return true;
        }
    }
    return false;
}

std::string Model::Command(const std::string& line) {
    std::vector<std::string> w = Split(line);
    std::lock_guard<std::mutex> lock(mutex);
    SyncHostModel(switches);
    if (w.empty()) return "error: empty command\n";
    const std::string& cmd = w[0];
    // n is the number of words after the command. A known command with too few words passes every
    // test below and ends at the last error reply; extra words are ignored.
    auto needs = [&](size_t n) { return w.size() >= n + 1; };
    auto findSwitch = [&](const std::string& id) -> Switch* {
        auto it = switches.find(id);
        return it == switches.end() ? nullptr : &it->second;
    };
    auto findPort = [&](const std::string& id, const std::string& port) -> Port* {
        Switch* s = findSwitch(id);
        if (s == nullptr) return nullptr;
        auto it = s->ports.find(port);
        return it == s->ports.end() ? nullptr : &it->second;
    };
    auto valueReply = [](const PropMap& props, const std::string& name) -> std::string {
        auto it = props.find(name);
        if (it == props.end()) return "error: no property " + name + "\n";
        return "ok\n" + ToHex(it->second.bytes) + "\n";
    };

    if (cmd == "help") return std::string("ok\n") + kHelp;
    if (cmd == "reset") {
        switches.clear();
        loaded.clear();
        faults_.clear();
        calls_.clear();
        logCalls_ = true;
        ResetChecks();
        return "ok\n";
    }
    if (cmd == "add-switch" && needs(1)) {
        // An existing switch keeps its ports and properties and only has its alias replaced, by
        // its own id when none is given.
        Switch& s = switches[w[1]];
        s.alias = w.size() > 2 ? w[2] : w[1];
        return "ok\n";
    }
    if (cmd == "remove-switch" && needs(1)) {
        return switches.erase(w[1]) > 0 ? "ok\n" : "error: no switch " + w[1] + "\n";
    }
    if (cmd == "switches") {
        std::string out = "ok\n";
        for (const auto& [id, s] : switches)
            out += id + " " + s.alias + " " + std::to_string(s.ports.size()) + "\n";
        return out;
    }
    if (cmd == "add-port" && needs(2)) {
        Switch* s = findSwitch(w[1]);
        if (s == nullptr) return "error: no switch " + w[1] + "\n";
        // Creates an empty port, or leaves one that is already there as it is.
        s->ports[w[2]];
        return "ok\n";
    }
    if (cmd == "ports" && needs(1)) {
        Switch* s = findSwitch(w[1]);
        if (s == nullptr) return "error: no switch " + w[1] + "\n";
        std::string out = "ok\n";
        for (const auto& [key, p] : s->ports) out += key + (p.persistent ? " persistent\n" : "\n");
        return out;
    }
    if (cmd == "props" && needs(2)) {
        Port* p = findPort(w[1], w[2]);
        if (p == nullptr) return "error: no port " + w[2] + "\n";
        std::string out = "ok\n";
        for (const auto& [name, v] : p->props) out += name + " " + ToHex(v.bytes) + "\n";
        return out;
    }
    if (cmd == "prop" && needs(3)) {
        Port* p = findPort(w[1], w[2]);
        if (p == nullptr) return "error: no port " + w[2] + "\n";
        return valueReply(p->props, w[3]);
    }
    if ((cmd == "set-prop" && needs(4)) ||
        ((cmd == "set-host-prop" || cmd == "set-global-prop") && needs(3))) {
        // Decoded before the target is looked up, so a bad value is reported even when the switch
        // or port does not exist either.
        std::optional<std::string> bytes = FromHex(cmd == "set-prop" ? w[4] : w[3]);
        if (!bytes) return "error: bad hexadecimal value\n";
        PropMap* props = nullptr;
        if (cmd == "set-prop") {
            Port* p = findPort(w[1], w[2]);
            if (p != nullptr) props = &p->props;
        } else if (Switch* s = findSwitch(w[1])) {
            props = cmd == "set-host-prop" ? &s->hostProps : &s->globalProps;
        }
        if (props == nullptr) return "error: no such switch or port\n";
        (*props)[cmd == "set-prop" ? w[3] : w[2]] = Value{*bytes, 0};
        return "ok\n";
    }
    if (cmd == "set-failover-state" && needs(2)) {
        Switch* s = findSwitch(w[1]);
        if (s == nullptr) return "error: no switch " + w[1] + "\n";
        std::vector<std::string> active;
        if (w[2] != "-") active.push_back(w[2]);
        // needs(2) ensures at least three words, so w.begin() + 3 is at most the end and the
        // standby list may be empty. "sw1 - up2" gives no active uplink and one standby.
        const std::vector<std::string> standby(w.begin() + 3, w.end());
        s->hostProps[kFailoverStateProperty] = Value{FailoverStateBytes(active, standby), 0};
        return "ok\n";
    }
    if (cmd == "host-props" && needs(1)) {
        Switch* s = findSwitch(w[1]);
        if (s == nullptr) return "error: no switch " + w[1] + "\n";
        std::string out = "ok\n";
        char flags[16];
        for (const auto& [name, v] : s->hostProps) {
            snprintf(flags, sizeof(flags), "0x%x", v.flags);
            out += name + " " + flags + " " + ToHex(v.bytes) + "\n";
        }
        return out;
    }
    if (cmd == "fail-write" && needs(4)) {
        uint64_t status = 0, count = 1;
        if (!ParseNumber(w[4], status) || status > 0xffffffffULL ||
            (w.size() > 5 && !ParseNumber(w[5], count)))
            return "error: fail-write FUNCTION ID NAME STATUS [COUNT]\n";
        // The two words are compared with the start of the logged arguments, which for
        // DVSBRAK_HostPropSet are the switch and the property.
        faults_[w[1]].push_back(Fault{1, count, static_cast<uint32_t>(status), 0, w[2] + " " + w[3]});
        return "ok\n";
    }
    if ((cmd == "host-prop" || cmd == "global-prop") && needs(2)) {
        Switch* s = findSwitch(w[1]);
        if (s == nullptr) return "error: no switch " + w[1] + "\n";
        return valueReply(cmd == "host-prop" ? s->hostProps : s->globalProps, w[2]);
    }
    if (cmd == "fail" && needs(3)) {
        uint64_t nth = 0, status = 0, count = 1;
        // Calls are numbered from 1, counted from when the fault is added, not from the start of
        // the log.
        if (!ParseNumber(w[2], nth) || nth == 0 || !ParseNumber(w[3], status) || status > 0xffffffffULL ||
            (w.size() > 4 && !ParseNumber(w[4], count))) {
            return "error: fail FUNCTION NTH STATUS [COUNT]\n";
        }
        faults_[w[1]].push_back(Fault{nth, count, static_cast<uint32_t>(status), 0, std::string()});
        return "ok\n";
    }
    if (cmd == "clear-faults") {
        faults_.clear();
        return "ok\n";
    }
    if (cmd == "calls") {
        std::string out = "ok\n";
        for (const std::string& c : calls_) out += c + "\n";
        return out;
    }
    if (cmd == "clear-calls") {
        calls_.clear();
        return "ok\n";
    }
    if (cmd == "call-log" && needs(1)) {
        logCalls_ = w[1] == "on";
        return "ok\n";
    }
    if (cmd == "restart-host") {
        // Only ports marked by a posted event stay. Switches, their host and global properties,
        // the fault plan and the call log are kept.
        for (auto& [id, s] : switches) {
            for (auto it = s.ports.begin(); it != s.ports.end();) {
                it = it->second.persistent ? std::next(it) : s.ports.erase(it);
            }
        }
        loaded.clear();
        return "ok\n";
    }
    // Runs with the mutex held, and std::mutex is not recursive, so the handler must not lock it
    // again.
    if (cmd.rfind("check-", 0) == 0) return CheckCommand(*this, w);
    return "error: unknown or incomplete command (help lists them)\n";
}

}  // namespace lorx
