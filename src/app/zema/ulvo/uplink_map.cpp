/*
 * Turns uplink names into NIC device names in two steps: BuildUplinkToPnicMap makes the map from a
 * host switch, then the two list builders look up a profile's uplinks in it, active before
 * standby. The builders append to the caller's vectors without clearing them, so a reused vector
 * keeps its earlier entries.
 */
#include "app/zema/ulvo/uplink_map.h"

#include "app/zema/ulvo/ulvo_log.h"

namespace zem::zema {

namespace {

using ::google::protobuf::RepeatedPtrField;
using ::tarvex::zem::switching::UplinkMsg;

void MapInto(const RepeatedPtrField<UplinkMsg>& uplinks, const UplinkPnicMap& map,
             std::vector<std::string>& out) {
    for (const UplinkMsg& uplink : uplinks) {
        auto it = map.find(uplink.uplink_name());
        // A skipped uplink leaves no gap: with only u1 mapped, to n0, the profile [u2, u1] gives
        // [n0], so positions in out need not match the profile.
        if (it == map.end()) {
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put("GetUplinksFromUplinkProfileMsg: uplink [%s] not found in pnics.",
                     uplink.uplink_name().c_str());
            continue;
        }
        out.push_back(it->second);
    }
}

void PrpInto(const RepeatedPtrField<UplinkMsg>& uplinks, const std::string& lan, const UplinkPnicMap& map,
             std::vector<std::string>& out) {
    for (const UplinkMsg& uplink : uplinks) {
        if (!uplink.has_prp_lan_name()) {
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put("GetPrpUplinks: uplink [%s] has no PRP LAN info", uplink.uplink_name().c_str());
            continue;
        }
        // An uplink of the other LAN is expected here and passes without a warning; testing it
        // before the map lookup also keeps a missing device of that LAN out of this call's log.
        if (uplink.prp_lan_name() != lan) continue;
        auto it = map.find(uplink.uplink_name());
        if (it == map.end()) {
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put("GetPrpUplinks: uplink [%s] not found in pnics.", uplink.uplink_name().c_str());
            continue;
        }
        out.push_back(it->second);
    }
}

}  // namespace

void BuildUplinkToPnicMap(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch, UplinkPnicMap& map) {
    // Entries of an earlier switch must not survive into this one's map.
    map.clear();
    for (const auto& pnic : hostSwitch.pnics()) map[pnic.uplink_name()] = pnic.device_name();
}

std::string DumpUplinkMap(const UplinkPnicMap& map) {
    std::string out;
    for (const auto& [uplink, device] : map) out += uplink + ":" + device + ",";
    return out;
}

void GetUplinksFromUplinkProfileMsg(const ::tarvex::zem::switching::UplinkProfileMsg& profile,
                                    const UplinkPnicMap& map, std::vector<std::string>& active,
                                    std::vector<std::string>& standby) {
    MapInto(profile.active_uplinks(), map, active);
    MapInto(profile.standby_uplinks(), map, standby);
}

void GetPrpUplinks(const ::tarvex::zem::switching::UplinkProfileMsg& profile, const std::string& lan,
                   const UplinkPnicMap& map, std::vector<std::string>& active,
                   std::vector<std::string>& standby) {
    PrpInto(profile.active_uplinks(), lan, map, active);
    PrpInto(profile.standby_uplinks(), lan, map, standby);
}

}  // namespace zem::zema
