// The uplinks of one host switch as the switch library names them: the map from uplink name to
// the physical NIC's device name, and the active and standby device lists of an uplink profile
// (teaming, the switch parameter string and the DPU backing query use them). Pure apart from
// their warning log lines; any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "proto/switching.pb.h"

namespace zem::zema {

// Uplink name -> device name, in uplink-name order.
using UplinkPnicMap = std::map<std::string, std::string>;

inline constexpr const char* kPrpLanA = "PRP_LAN_A";
inline constexpr const char* kPrpLanB = "PRP_LAN_B";
inline constexpr const char* kPrpPseudoUplink = "PseudoUplinkPRP";

// From the switch's physical NICs; a later NIC with the same uplink name wins.
void BuildUplinkToPnicMap(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch, UplinkPnicMap& map);
// "uplink:device," per entry in key order.
std::string DumpUplinkMap(const UplinkPnicMap& map);
// The mapped device of each active, then each standby uplink, in profile order; an uplink the map
// lacks is left out (with a warning).
void GetUplinksFromUplinkProfileMsg(const ::tarvex::zem::switching::UplinkProfileMsg& profile,
                                    const UplinkPnicMap& map, std::vector<std::string>& active,
                                    std::vector<std::string>& standby);
// The devices of the active, then the standby uplinks whose PRP LAN is `lan`. An uplink the map
// lacks is left out with a warning (it has no device to team).
void GetPrpUplinks(const ::tarvex::zem::switching::UplinkProfileMsg& profile, const std::string& lan,
                   const UplinkPnicMap& map, std::vector<std::string>& active,
                   std::vector<std::string>& standby);

}  // namespace zem::zema
