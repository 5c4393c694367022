// The simulated firewall's control socket: a Unix stream socket served by one thread
// ("FwControl") inside the process that runs the firewall-library stand-in, through which
// hostsim/dfw's zem-dfw-ctl (and the run scripts) script filters, counters and failures and read
// what was programmed. One command per line, one answer line each: "ok", "ok <text>" or
// "err <reason>". Commands:
//   filter <vm> vnic=<n> [name=<text>] [vif=0|1] [bypass=<n>] [drop=<n>]   add a filter
//   counters <vm> vnic=<n> bypass=<n> drop=<n>                           set its counters
//   fail <function> <status>                                             FwModelControl::FailNext
//   clear                                                                FwModelControl::Reset
//   dump                                                                 "ok" and the model, " | " apart
// A line longer than 4096 bytes closes the connection; a malformed command is refused.
#pragma once

#include <string>

namespace fwlib {

// The environment variable whose path FW_Initialize serves the socket at (none: no socket).
inline constexpr const char* kFwControlEnv = "ZEM_DFW_CONTROL";
// The environment variable naming a file of control commands (one a line, "#" lines skipped)
// that the first FW_Initialize applies: the host's firewall state at start.
inline constexpr const char* kFwInitEnv = "ZEM_DFW_INIT";

// Serves the socket at `path` (an existing one is replaced); false, logged, when it cannot.
bool StartControl(const std::string& path);
void StopControl();
// Applies one command line; the answer line.
std::string ControlCommand(const std::string& line);
// Applies every command line of `path`; a refused one is logged. False when it cannot be read.
bool ApplyInitFile(const std::string& path);

}  // namespace fwlib
