// The tunnel-endpoint realisation's exchange with the helper: the "applyVtep(...)" command text
// of one host switch and the parse of its one-line reply. Pure functions of their arguments; any
// thread.
//
// Reply grammar ("|" tokens; see ApplyVtepReply): four switch-wide tokens value "~" status
// (default gateway, subnet mask, IPv6 default gateway, IPv6 prefix length), one token per
// requested VTEP (name "~" IPv4 "~" IPv6 "~" status ["~" MAC]), then one token per VTEP the
// helper removed (name "~" IPv4 "~" IPv6 "~" status, "removed" on success).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "proto/switching.pb.h"

namespace zem::zema {

// One switch-wide value of the reply.
struct VtepReplyValue {
    std::string value;
    std::string status;
};

// One VTEP token. `valid` is false for a token of fewer than four pieces (the rest is empty).
struct VtepReplyEntry {
    std::string token;
    bool valid = false;
    std::string name;
    std::string ipv4;
    std::string ipv6;
    std::string status;
    std::string mac;
};

struct ApplyVtepReply {
    enum class Outcome {
        kOk,
        // Fewer than requested + 4 tokens (a broken helper link's failure text among them).
        kTooShort,
        // One of the first four tokens is not exactly value "~" status: `badToken`.
        kBadHeader,
    };
    Outcome outcome = Outcome::kTooShort;
    std::string badToken;
    // The switch-wide values read before any failure (kBadHeader: those before `badToken`).
    std::vector<VtepReplyValue> header;
    // The tokens answering the requested VTEPs, in request order (kOk only).
    std::vector<VtepReplyEntry> answers;
    // The tokens reporting removed VTEPs (kOk only).
    std::vector<VtepReplyEntry> removals;
};

// Parses `reply` for a request of `requested` VTEPs.
ApplyVtepReply ParseApplyVtepReply(const std::string& reply, size_t requested);

// The VTEP list text: per VTEP device "~" IPv4 "~" IPv6 "~" MAC "~" marker, joined by ","
// (MAC empty without one; marker "skip_migrating" for state 1). `usesIpv6` is set when a VTEP
// carries an IPv6 address.
std::string BuildVtepListText(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch, bool& usesIpv6);

// The whole command "applyVtep(uuid=...|...|tepOnSharedBraknic=...)".
std::string BuildApplyVtepCommand(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch,
                                  const std::string& vtepList, bool upgrade,
                                  const std::string& vtepsMigrated);

// True when a DHCP IPv4 address returned by the helper means "not assigned yet": "", "0.0.0.0"
// or a link-local 169.254.x.x.
bool IsUnassignedIpv4(const std::string& address);

}  // namespace zem::zema
