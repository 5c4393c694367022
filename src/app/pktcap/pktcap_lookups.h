// Facts about the host that only its own tools know: the switch port of an interface (through
// the "find_portid" helper, run once per question), an interface's index, and whether the
// kernel probe tool runs. Free functions; any thread may call them; each blocks while its helper
// runs, at most kPktcapLookupTimeout, and less when the lookups are stopped or the agent shuts
// down (the helper's process group is then killed and the lookup fails).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zem::Korvel {

// Where the helpers live. Tests point these at their own copies.
struct PktcapTools {
    std::string python = "/usr/bin/python";
    std::string findPortId = "/opt/tarvex/zem-korvel/libexec/find_portid";
    std::string ps = "/bin/ps";
    std::string pktcap = "/bin/pktcap-yq";
    std::string tcpdump = "/bin/tcpdump-yq";
    std::string uploadScript = "/opt/tarvex/zem-korvel/libexec/sbundle-upload.py";
    std::string brakctlProxy = "/opt/tarvex/zem-korvel/libexec/brakctlProxy";
    // The UDP port of every GRE-in-UDP stream.
    uint16_t grePort = 4754;
    // Where local capture files and the capture tool's named pipes are made.
    std::string tempDir = "/tmp";
};

// How long one "find_portid" question or one "ps -C" listing may take.
inline constexpr std::chrono::seconds kPktcapLookupTimeout{5};

// The application's stop: true ends every lookup in flight and fails later ones at once, until
// it is set false again (PktCapApp raises it in Stop and lowers it in Start).
void SetPktcapLookupsStopping(bool stopping);

// The host's tool locations (the defaults above) unless SetPktcapTools replaced them.
PktcapTools GetPktcapTools();
void SetPktcapTools(const PktcapTools& tools);

// Runs `python find_portid --<kind> <value>`. Port-only form: the port is the helper's output up
// to its first white space. With `switchId` (may be null) the output must hold two words: the
// port and the switch id, whose "H" become spaces and "I" dashes. 0 on success; negative (a
// warning names the helper's error) when the helper fails or, in the two-word form, prints fewer
// than two words. A value with a leading "-" is refused (-1) so it can never become an option
// of the helper.
int FindSwitchPortId(const std::string& kind, const std::string& value, std::string* port);
int FindSwitchPortId(const std::string& kind, const std::string& value, std::string* port,
                     std::string* switchId);

// The index of interface `name` (SIOCGIFINDEX). 0 and *index set, or -1 when the name has 16
// characters or more, no socket can be opened, or no such interface exists.
int FindIfIndex(const std::string& name, int* index);

// True when the process listing holds a process whose own name is "tarvex-skerra".
bool FindSkerraProcess();

// The parsing of the helpers' outputs, on their own. The port-only answer of "find_portid": its
// output up to the first white space.
std::string ParseSwitchPortId(const std::string& out);
// The two-word answer: how many of the two words `out` holds (0, 1 or 2); at 2, *port and
// *switchId (either may be null) are set, the switch id's "H" made spaces and "I" dashes.
int ParseSwitchPortIdAndSwitch(const std::string& out, std::string* port, std::string* switchId);
// A "ps -C" listing ("WID CID WORLDNAME COMMAND" per process): true when a line's name column
// is "tarvex-skerra" (its command line does not count); *pid (may be null) is then the word
// before the name.
bool ParseSkerraProcess(const std::string& listing, std::string* pid);

}  // namespace zem::Korvel
