// The parameter string of one host switch in the helper's "applyDvses(...)" command, field by
// field, and the small per-switch decisions of the realisation chain (the kind label, the ECMP
// mode written back). Pure apart from their log lines; any thread.
//
// Fields, "|"-separated: id | name | integer setting | transport zones "," | second list "," |
// device "~" uplink "," | active devices "," "," standby devices "," | 0/1 | LAGs (six ","
// items each, "=" between LAGs) | extra configs k "=" v "," or "none" | datapath 0/1 | offload 0/1.
#pragma once

#include <string>

#include "proto/switching.pb.h"

namespace zem::zema {

// "LORX" for a switch of type 2 (the maker's distributed switch), else "ZVS".
std::string DvsKindLabel(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch);

// Field 6: device "~" uplink per physical NIC, in message order.
std::string AppendPnicUplinkPairs(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch);
// Field 7: the active devices, ",", the standby devices (an uplink no NIC serves is left out).
std::string AppendUplinksInUse(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch);
// Field 9: per LAG name, id, mode, load balance, time-out, uplink count; LAGs joined by "=".
std::string AppendLagConfig(const ::tarvex::zem::switching::UplinkProfileMsg& profile);
// Field 10: key "=" value pairs joined by ","; "none" without any.
std::string AppendExtraConfigs(const ::tarvex::zem::switching::HostSwitchProfilesMsg& profiles);

// The whole parameter string of one switch.
std::string BuildDvsParamString(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch);

// The ECMP mode written for a realised switch: 1 and 2 as they are, another value 0, none 1.
int32_t EcmpModeFor(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch);

}  // namespace zem::zema
