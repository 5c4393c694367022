// Stand-in definitions of the apply's own steps while they are written: each answers success.
#include "app/zema/ulvo/host_config_task_ulvo.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;

HostConfigTaskUlvo::HostConfigTaskUlvo(VekMessageSender* sender, const std::string& correlationId,
                                       const std::string& replyTo, const sw::HostConfigMsg& msg)
    : HostConfigTask(sender, correlationId, replyTo), Thread(true, nullptr, 0) {
    request_ = msg;
}
HostConfigTaskUlvo::HostConfigTaskUlvo() : Thread(true, nullptr, 0) {}
HostConfigTaskUlvo::~HostConfigTaskUlvo() = default;
void HostConfigTaskUlvo::Run() {
    HostConfigTask::Run();
}
void HostConfigTaskUlvo::ApplyHostConfig(bool, bool) {}
sw::HostConfigMsg HostConfigTaskUlvo::BuildReply() {
    return request_;
}
void HostConfigTaskUlvo::RaiseResult(int32_t code) {
    if (result_ < code) result_ = code;
}
void HostConfigTaskUlvo::RecordError(int32_t code, const std::string& text) {
    errorTexts_.push_back(text);
    RaiseResult(code);
}
bool HostConfigTaskUlvo::IsTnDelete() const {
    return request_.body() == hostcfg::kTnDeleteMarker;
}
bool HostConfigTaskUlvo::IsPhase(int32_t phase) const {
    return request_.has_config_phase() && request_.config_phase() == phase;
}
void HostConfigTaskUlvo::RetrieveVmsConnectedToDvpg(sw::HostConfigMsg&) {}
bool HostConfigTaskUlvo::MigratePnicToLag(const sw::HostConfigMsg&) {
    return false;
}
bool HostConfigTaskUlvo::IsMigrationToSecurityOnlyOrDvpg(const sw::HostConfigMsg&) {
    return true;
}
bool HostConfigTaskUlvo::ConvertDvsUuidsAndPopulateBrakMigrationMap(sw::HostConfigMsg&, BrakMigrationMap&) {
    return false;
}
bool HostConfigTaskUlvo::ValidateHostConfigMsgForMigration(sw::HostConfigMsg&, const BrakMigrationMap&,
                                                           bool) {
    return true;
}
bool HostConfigTaskUlvo::ValidateBrakMigrateMsgAndSetVtepVlan(sw::HostConfigMsg&) {
    return true;
}
bool HostConfigTaskUlvo::ShouldDeferVifOperation(const TrevdRequest&) {
    return false;
}
bool HostConfigTaskUlvo::PrepareAndMigrate(bool, bool*, bool) {
    return true;
}
bool HostConfigTaskUlvo::GetBraksInLogicalSwitches(sw::HostConfigMsg&, BrakRecordMap&) {
    return false;
}
bool HostConfigTaskUlvo::ValidateBrakUplinkTeaming(sw::HostConfigMsg&, const BrakRecordMap&) {
    return false;
}
bool HostConfigTaskUlvo::MigrateToLogicalSwitch(const std::string&, MigrationRecord&, const std::string&,
                                                std::string&, const std::string&) {
    return false;
}
void HostConfigTaskUlvo::RemoveVtepsFailedToMigrate(const std::string&, const std::vector<std::string>&) {}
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
bool ConvertDvsUuidToUlvoFormat(std::string&) {
    return false;
}
BrakMigrationStatus GetBrakMigrationStatus() {
    return {};
}
void ResetBrakMigrationStatusForTest() {}
bool FirstIterationPostUpgrade() {
    return false;
}
void SetFirstIterationPostUpgrade(bool) {}

}  // namespace zem::zema
