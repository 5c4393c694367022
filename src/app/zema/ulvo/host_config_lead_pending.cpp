// Stand-in definitions of the apply's own steps while they are written: each answers success.
#include "app/zema/ulvo/host_config_task_ulvo.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;

bool DisconnectKavoPortsAndResetHostSwitches(HostConfigTaskUlvo&, bool, const KavoPortMap&,
                                             std::map<std::string, std::string>&, std::vector<std::string>&,
                                             bool) {
    return false;
}
void UnsetDvsSpfProperty(HostConfigTaskUlvo&, const KavoPortMap&, const std::string&, const KavoPortMap&) {}
std::vector<std::string> GetSecurityEnabledDvsIds(HostConfigTaskUlvo&) {
    return {};
}
void ApplyDvsList(HostConfigTaskUlvo&, const std::string&, const std::string&) {}
void ReconnectKavoPorts(HostConfigTaskUlvo&, const KavoPortMap&, const KavoPortMap&,
                        const std::map<std::string, std::string>&, std::vector<std::string>&, bool) {}
}  // namespace zem::zema
