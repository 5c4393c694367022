// Scripts and reads the model behind "liblorxPublic.so", for tests in process and (through the
// control socket) for whole-agent runs. Both speak the same commands, one a line:
//
//   reset                                  empty model, no faults, empty call log
//   add-switch ID [ALIAS]                  a switch (the alias defaults to the id)
//   remove-switch ID
//   switches                               one line per switch: ID ALIAS PORTCOUNT
//   add-port ID PORT                       a port without properties
//   ports ID                               one line per port: PORT [persistent]
//   props ID PORT                          one line per property: NAME HEX
//   prop ID PORT NAME                      the value as hexadecimal
//   set-prop ID PORT NAME HEX              writes a port property directly
//   host-prop ID NAME | global-prop ID NAME
//   host-props ID                          one line per host property: NAME FLAGS HEX (flags as 0x..)
//   set-host-prop ID NAME HEX | set-global-prop ID NAME HEX
//   set-failover-state ID ACTIVE|- [STANDBY...]
//                                          writes the switch's DPU failover-state host property:
//                                          the active DPU ("-" for none) and the standby DPUs
//   fail FUNCTION NTH STATUS [COUNT]       the NTH call from now (1 = the next) of FUNCTION and
//                                          the COUNT-1 after it (0 = all from NTH on) fail with
//                                          STATUS (hexadecimal with 0x, or decimal); a function
//                                          without a status returns null instead
//   fail-write FUNCTION ID NAME STATUS [COUNT]
//                                          the next COUNT calls (0 = all) of FUNCTION on switch ID
//                                          and property (or port) NAME fail with STATUS; calls on
//                                          other switches or names are not counted
//   clear-faults
//   calls | clear-calls | call-log on|off  the call log: FUNCTION and its text arguments
//   restart-host                           drops every port not persisted by event 22
//   help
//
// ZEM_LORX_INIT may name a file of these commands, run when the library loads.
//
// A reply's first line is "ok" or "error: <why>"; further lines carry the data. On the control
// socket (a Unix stream socket, mode 0600, named by the environment variable ZEM_LORX_CONTROL
// when the library loads) each reply ends with a line ".".
//
// LorxControl opens the library by its bare name, as the agent does, so it reaches the same
// model as the agent's handle. Header-only; any thread may use it.
#pragma once

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lorx/lorx_public.h"

extern "C" {
// Runs one command line; *reply receives a malloc'ed text that the caller frees. 0 when the
// reply is "ok", -1 otherwise.
typedef int (*LorxControl_Command_t)(const char* line, char** reply);
// The environment variable that names the control socket.
inline constexpr const char* kLorxControlSocketEnv = "ZEM_LORX_CONTROL";
// The environment variable that names a file of commands (one a line, "#" comments) run when
// the library loads: the host's switches of a simulated host.
inline constexpr const char* kLorxInitEnv = "ZEM_LORX_INIT";
}

namespace lorx {

// Bytes as lower-case hexadecimal, and back (nullopt for an odd length or a non-digit).
inline std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The DPU failover-state property of a switch: byte 0 the number of active entries, byte 1 the
// number of standby entries, then one 128-byte entry per DPU (active first), each its id as
// zero-terminated text (cut to 127 characters).
inline constexpr const char* kFailoverStateProperty = "com.tarvex.common.host.volatile.dpu.failover.state";
inline constexpr size_t kFailoverStateEntrySize = 128;

inline std::string FailoverStateBytes(const std::vector<std::string>& active,
                                      const std::vector<std::string>& standby) {
    std::string out;
    out.push_back(static_cast<char>(active.size() & 0xff));
    out.push_back(static_cast<char>(standby.size() & 0xff));
    for (const auto* list : {&active, &standby}) {
        for (const std::string& id : *list) {
            std::string entry = id.substr(0, kFailoverStateEntrySize - 1);
            entry.resize(kFailoverStateEntrySize, '\0');
            out += entry;
        }
    }
    return out;
}

inline std::optional<std::string> FromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

class Control {
  public:
    Control() {
        handle_ = ::dlopen(kLorxLibraryName, RTLD_LAZY);
        if (handle_ == nullptr) {
            const char* e = ::dlerror();
            error_ = e != nullptr ? e : "dlopen failed";
            return;
        }
        command_ = reinterpret_cast<LorxControl_Command_t>(::dlsym(handle_, "LorxControl_Command"));
        if (command_ == nullptr) error_ = "LorxControl_Command not exported";
    }
    ~Control() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // True when the library was found and offers the control entry point; else error() says why.
    bool ok() const { return command_ != nullptr; }
    const std::string& error() const { return error_; }

    // The whole reply of one command ("error: library not loaded" without the library).
    std::string Run(const std::string& line) const {
        if (command_ == nullptr) return "error: library not loaded";
        char* reply = nullptr;
        command_(line.c_str(), &reply);
        std::string out = reply != nullptr ? reply : "";
        ::free(reply);
        return out;
    }
    // True when the reply's first line is "ok".
    bool Ok(const std::string& line) const { return Run(line).rfind("ok", 0) == 0; }
    // The data lines of a reply (empty for an error).
    std::vector<std::string> Lines(const std::string& line) const {
        std::vector<std::string> out;
        std::istringstream in(Run(line));
        std::string l;
        if (!std::getline(in, l) || l != "ok") return out;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }

    bool Reset() const { return Ok("reset"); }
    bool AddSwitch(const std::string& id, const std::string& alias = "") const {
        return Ok("add-switch " + id + (alias.empty() ? "" : " " + alias));
    }
    bool AddPort(const std::string& dvs, const std::string& port) const {
        return Ok("add-port " + dvs + " " + port);
    }
    // Port keys of a switch, in key order (persistent ones carry " persistent").
    std::vector<std::string> Ports(const std::string& dvs) const { return Lines("ports " + dvs); }
    std::optional<std::string> PortProp(const std::string& dvs, const std::string& port,
                                        const std::string& name) const {
        return Value("prop " + dvs + " " + port + " " + name);
    }
    bool SetPortProp(const std::string& dvs, const std::string& port, const std::string& name,
                     const std::string& value) const {
        return Ok("set-prop " + dvs + " " + port + " " + name + " " + ToHex(value));
    }
    std::optional<std::string> HostProp(const std::string& dvs, const std::string& name) const {
        return Value("host-prop " + dvs + " " + name);
    }
    std::optional<std::string> GlobalProp(const std::string& dvs, const std::string& name) const {
        return Value("global-prop " + dvs + " " + name);
    }
    bool SetHostProp(const std::string& dvs, const std::string& name, const std::string& value) const {
        return Ok("set-host-prop " + dvs + " " + name + " " + ToHex(value));
    }
    // The switch's DPU failover state; an empty `active` writes no active entry.
    bool SetFailoverState(const std::string& dvs, const std::string& active,
                          const std::vector<std::string>& standby = {}) const {
        std::string line = "set-failover-state " + dvs + " " + (active.empty() ? std::string("-") : active);
        for (const std::string& id : standby) line += " " + id;
        return Ok(line);
    }
    bool SetGlobalProp(const std::string& dvs, const std::string& name, const std::string& value) const {
        return Ok("set-global-prop " + dvs + " " + name + " " + ToHex(value));
    }
    bool Fail(const std::string& function, int nth, uint32_t status, int count = 1) const {
        return Ok("fail " + function + " " + std::to_string(nth) + " " + std::to_string(status) + " " +
                  std::to_string(count));
    }
    // A host property as the library stored it: its flags word and its bytes.
    struct StoredProp {
        uint32_t flags = 0;
        std::string bytes;
    };
    // The host properties of a switch by name (empty for an unknown switch).
    std::map<std::string, StoredProp> HostProps(const std::string& dvs) const {
        std::map<std::string, StoredProp> out;
        for (const std::string& line : Lines("host-props " + dvs)) {
            std::istringstream in(line);
            std::string name, flags, hex;
            if (!(in >> name >> flags >> hex) && hex.empty() && flags.empty()) continue;
            StoredProp prop;
            prop.flags = static_cast<uint32_t>(::strtoul(flags.c_str(), nullptr, 0));
            prop.bytes = FromHex(hex).value_or(std::string());
            out[name] = prop;
        }
        return out;
    }
    // Fails the next `count` calls (0: all) of `function` on switch `dvs` and property `name`.
    bool FailWrite(const std::string& function, const std::string& dvs, const std::string& name,
                   uint32_t status, int count = 1) const {
        return Ok("fail-write " + function + " " + dvs + " " + name + " " + std::to_string(status) + " " +
                  std::to_string(count));
    }
    std::vector<std::string> Calls() const { return Lines("calls"); }
    // The calls of one function, arguments included.
    std::vector<std::string> CallsOf(const std::string& function) const {
        std::vector<std::string> out;
        for (const std::string& c : Calls()) {
            if (c == function || c.rfind(function + " ", 0) == 0) out.push_back(c);
        }
        return out;
    }
    bool ClearCalls() const { return Ok("clear-calls"); }
    bool RestartHost() const { return Ok("restart-host"); }

  private:
    std::optional<std::string> Value(const std::string& line) const {
        std::vector<std::string> l = Lines(line);
        if (l.empty()) {
            if (Run(line) == "ok\n") return std::string();
            return std::nullopt;
        }
        return FromHex(l[0]);
    }

    void* handle_ = nullptr;
    LorxControl_Command_t command_ = nullptr;
    std::string error_;
};

}  // namespace lorx
