// Stand-in definitions of the apply's own steps while they are written: each answers success.
#include "app/zema/ulvo/host_config_task_ulvo.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;

std::vector<std::string> HostConfigTaskUlvo::GetSecurityEnabledNonDaxoSwitches(std::string&) {
    return {};
}
std::vector<std::string> HostConfigTaskUlvo::GetHostSwitchList(std::string&, bool) {
    return {};
}
std::string HostConfigTaskUlvo::GetDvsConfigInfo(KavoPortMap&, const std::vector<std::string>&) {
    return {};
}
int HostConfigTaskUlvo::ClearRemovedSwitchTeaming(std::string&, const std::vector<std::string>&) {
    return 0;
}
int HostConfigTaskUlvo::ClearRemovedSwitchRtConfig(std::string&, const std::vector<std::string>&) {
    return 0;
}
void HostConfigTaskUlvo::CreateSpfPorts() {}
void HostConfigTaskUlvo::EnableVelquist() {}
void HostConfigTaskUlvo::RunKavoPortReconnection() {}
void HostConfigTaskUlvo::UpdateCacheMap() {}
void HostConfigTaskUlvo::ResetHostSwitchType(sw::HostConfigMsg&) {}
void HostConfigTaskUlvo::ResetVifCollectionStatus(sw::HostConfigMsg&) {}
void HostConfigTaskUlvo::PublishSwitchSecurityProperty(sw::HostConfigMsg&) {}
void HostConfigTaskUlvo::DisableRuntimeUpdates(sw::HostConfigMsg&) {}
void HostConfigTaskUlvo::SetResyncFrequency(sw::HostConfigMsg&) {}
void HostConfigTaskUlvo::InitRavlinInterfaceSettings(const std::string&, const std::string&,
                                                     const std::string&) {}
void HostConfigTaskUlvo::MarkOffloadedSwitches(sw::HostConfigMsg&) {}
void HostConfigTaskUlvo::PersistHostConfig() {}
int HostConfigTaskUlvo::CheckStatelessUlvoRebootFlags(bool& a, bool& b) {
    a = b = false;
    return 0;
}
void HostConfigTaskUlvo::applyOpaqueDataOnPort(sw::HostConfigMsg&) {}
void HostConfigTaskUlvo::UpdateTnIdToTrevd(const std::string&) {}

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
