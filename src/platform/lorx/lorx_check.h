// The switch's side of the VLAN/MTU check in the model behind "liblorxPublic.so". Writing a
// switch's deploy property ("com.tarvex.vswitch.vlanmtucheck.deploy") runs the check at once:
// every uplink port scripted for that switch gets its MTU and VLAN result properties written
// from the check table. Internal to the library; every function runs with the model's mutex held.
//
// Control commands (served with the others, see lorx_control.h):
//   check-uplinks ID PORT[=ALIAS]...     writes the host property "com.tarvex.common.host.uplinkPorts"
//                                        (count + 48-byte ids) and each port with its alias
//   check-result ID PORT MTU VLAN        what PORT reports when a check is deployed; each value
//                                        is hexadecimal bytes, "-" (the property is not written),
//                                        or ranges "FIRST:LAST,...;FIRST:LAST,..." (the value's
//                                        two lists, 16-bit numbers in host order)
//   check-clear ID                       forgets the switch's scripted results
#pragma once

#include <string>
#include <vector>

namespace lorx {

class Model;

inline constexpr const char* kCheckDeployProp = "com.tarvex.vswitch.vlanmtucheck.deploy";
inline constexpr const char* kCheckParamProp = "com.tarvex.vswitch.vlanmtucheck.param";
inline constexpr const char* kUplinkPortsProp = "com.tarvex.common.host.uplinkPorts";
inline constexpr const char* kPortAliasProp = "com.tarvex.common.port.alias";
inline constexpr const char* kMtuResultProp = "com.tarvex.vswitch.port.volatile.mtuchkresult";
inline constexpr const char* kVlanResultProp = "com.tarvex.vswitch.port.volatile.vlanchkresult";
inline constexpr size_t kUplinkIdLength = 48;

// A "check-*" command; the reply as Model::Command gives it.
std::string CheckCommand(Model& model, const std::vector<std::string>& words);
// After the deploy property of `dvs` was written.
void OnCheckDeployed(Model& model, const std::string& dvs);
// Forgets every scripted result (the "reset" command).
void ResetChecks();

}  // namespace lorx
