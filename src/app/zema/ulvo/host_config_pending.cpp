// Stand-in definitions of the realisation steps (switches, tunnel endpoints, teaming, mode and
// DPU backing) until the realisation code lands: each answers success and does nothing.
#include "app/zema/ulvo/host_config_task_ulvo.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;

// Filled by the realisation code.
int HostConfigTaskUlvo::ConfigureDvses(bool, bool, bool, BrakMigrationMap&, bool) {
    return 0;
}

// Filled by the realisation code.
int HostConfigTaskUlvo::BuildDvsParams(std::vector<std::string>&, PnicUplinkMap&, TzDvsEntries&,
                                       BrakMigrationMap&, bool) {
    return 0;
}

// Filled by the realisation code.
bool HostConfigTaskUlvo::InvokeApplyHostSwitch(std::vector<std::string>&, bool, PnicUplinkMap&, TzDvsEntries&,
                                               BrakMigrationMap&, bool) {
    return true;
}

// Filled by the realisation code.
bool HostConfigTaskUlvo::ApplyHostSwitch(std::vector<std::string>&) {
    return true;
}

// Filled by the realisation code.
int HostConfigTaskUlvo::PostInstallSuccessEvent(bool, bool) {
    return 0;
}

// Filled by the realisation code.
bool HostConfigTaskUlvo::WaitForDvsReady() {
    return true;
}

// Filled by the realisation code.
void HostConfigTaskUlvo::ApplyVTEP(sw::HostSwitchMsg&, bool, const std::string&) {}

// Filled by the realisation code.
void HostConfigTaskUlvo::RemoveNonExistingVteps(sw::HostSwitchMsg&) {}

// Filled by the realisation code.
bool HostConfigTaskUlvo::FetchHostSwitchSmartNICBackingInfo(const sw::HostConfigMsg& msg,
                                                            HostSwitchSmartNICInfoMap& backing,
                                                            std::string& errorText) {
    return FetchHostSwitchSmartNICBackingInfoInternal(*this, msg, backing, errorText);
}

// Filled by the realisation code.
bool HostConfigTaskUlvo::FetchHostSwitchSmartNICBackingInfo(HostSwitchSmartNICInfoMap& backing,
                                                            std::string& errorText) {
    return FetchHostSwitchSmartNICBackingInfo(Message(), backing, errorText);
}

// Filled by the realisation code.
void BuildUplinkToPnicMap(const sw::HostSwitchMsg&, UplinkPnicMap&) {}

// Filled by the realisation code.
void GetUplinksFromUplinkProfileMsg(const sw::UplinkProfileMsg&, const UplinkPnicMap&,
                                    std::vector<std::string>&, std::vector<std::string>&) {}

// Filled by the realisation code.
void GetPrpUplinks(const sw::UplinkProfileMsg&, const std::string&, UplinkPnicMap&, std::vector<std::string>&,
                   std::vector<std::string>&) {}

// Filled by the realisation code.
void ApplyUplinkTeaming(HostConfigTaskUlvo&) {}

// Filled by the realisation code.
bool FetchHostSwitchSmartNICBackingInfoInternal(HostConfigTaskUlvo&, const sw::HostConfigMsg&,
                                                HostSwitchSmartNICInfoMap&, std::string&) {
    return true;
}

// Filled by the realisation code.
bool ApplyHostSwitchMode(HostConfigTaskUlvo&, const sw::HostSwitchMsg&) {
    return true;
}

}  // namespace zem::zema
