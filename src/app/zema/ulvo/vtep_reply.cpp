#include "app/zema/ulvo/vtep_reply.h"

#include "app/zema/common/util.h"

namespace zem::zema {

namespace {

VtepReplyEntry ParseEntry(const std::string& token) {
    VtepReplyEntry entry;
    entry.token = token;
    std::vector<std::string> pieces;
    SplitString(token, '~', pieces);
    if (pieces.size() < 4) return entry;
    entry.valid = true;
    entry.name = pieces[0];
    entry.ipv4 = pieces[1];
    entry.ipv6 = pieces[2];
    entry.status = pieces[3];
    if (pieces.size() > 4) entry.mac = pieces[4];
    return entry;
}

const char* Flag(bool on) {
    return on ? "1" : "0";
}

}  // namespace

ApplyVtepReply ParseApplyVtepReply(const std::string& reply, size_t requested) {
    ApplyVtepReply out;
    std::vector<std::string> tokens;
    SplitString(reply, '|', tokens);
    if (tokens.size() < requested + 4) {
        out.outcome = ApplyVtepReply::Outcome::kTooShort;
        return out;
    }
    for (size_t i = 0; i < 4; ++i) {
        std::vector<std::string> pieces;
        SplitString(tokens[i], '~', pieces);
        if (pieces.size() != 2) {
            out.outcome = ApplyVtepReply::Outcome::kBadHeader;
            out.badToken = tokens[i];
            return out;
        }
        out.header.push_back({pieces[0], pieces[1]});
    }
    out.outcome = ApplyVtepReply::Outcome::kOk;
    for (size_t i = 4; i < tokens.size(); ++i) {
        (i - 4 < requested ? out.answers : out.removals).push_back(ParseEntry(tokens[i]));
    }
    return out;
}

std::string BuildVtepListText(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch, bool& usesIpv6) {
    usesIpv6 = false;
    std::string text;
    for (int i = 0; i < hostSwitch.vteps_size(); ++i) {
        const auto& vtep = hostSwitch.vteps(i);
        if (i > 0) text += ",";
        text += vtep.device_name() + "~" + vtep.ip_address() + "~" + vtep.ipv6_address() + "~";
        if (vtep.has_mac()) text += MacAddressToString(vtep.mac());
        text += "~";
        if (vtep.has_state() && vtep.state() == 1) text += "skip_migrating";
        if (!vtep.ipv6_address().empty()) usesIpv6 = true;
    }
    return text;
}

std::string BuildApplyVtepCommand(const ::tarvex::zem::switching::HostSwitchMsg& hs,
                                  const std::string& vtepList, bool upgrade,
                                  const std::string& vtepsMigrated) {
    std::string cmd = "applyVtep(uuid=" + hs.uuid();
    cmd += "|defaultGateway=" + hs.default_gateway();
    cmd += "|subnetMask=" + hs.subnet_mask();
    cmd += "|ipv6DefaultGateway=" + hs.ipv6_default_gateway();
    cmd += "|ipv6PrefixLength=" + hs.ipv6_prefix_length();
    cmd += "|vlan=" + std::to_string(hs.vlan());
    cmd += "|mtu=" + std::to_string(hs.mtu());
    cmd += std::string("|dhcp=") + (hs.static_ip_assignment() ? "0" : "1");
    cmd += std::string("|ipv6Dhcp=") + Flag(hs.ipv6_dhcp());
    cmd += std::string("|ipv6AutoConf=") + Flag(hs.ipv6_auto_conf());
    cmd += "|vtep=" + vtepList;
    cmd += "|vtepsMigrated=" + vtepsMigrated;
    cmd += std::string("|upgrade=") + (upgrade ? "true" : "false");
    cmd += std::string("|tepOnSharedBraknic=") + Flag(hs.tep_on_shared_braknic());
    cmd += ")";
    return cmd;
}

bool IsUnassignedIpv4(const std::string& address) {
    return address.empty() || address == "0.0.0.0" || address.rfind("169.254.", 0) == 0;
}

}  // namespace zem::zema
