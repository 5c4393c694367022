#include "app/ctxteng/dfw_connector.h"

#include <vector>

#include "framework/logger.h"
#include "platform/fwattr/fw_attr.h"

namespace Ctxt {
namespace DfwUtil {
namespace {
constexpr const char* kComp = "ctxteng";

fwattr::ConnectionKey KeyOf(const DfwRequest& r) {
    fwattr::ConnectionKey key;
    key.ipVersion = r.ipVersion;
    key.protocol = r.protocol;
    key.source = r.srcIp;
    key.sourcePort = r.srcPort;
    key.destination = r.destIp;
    key.destinationPort = r.destPort;
    return key;
}
}  // namespace

DfwConnector& DfwConnector::GetInstance() {
    static DfwConnector connector;
    return connector;
}

void DfwConnector::Init() {
    if (initialised_.exchange(true)) return;
    const uint32_t status = fwattr::FW_Initialize();
    if (status != fwattr::FW_STATUS_OK) {
        initialised_ = false;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .put("DfwConnector: Failed to initialize firewall library, error: %s",
                 fwattr::FW_StatusToString(status));
    }
}

void DfwConnector::Shutdown() {
    initialised_ = false;
}

int DfwConnector::AddUserGroupMembership(const DfwRequest& request) {
    const std::vector<std::string> groups(request.groupSids.begin(), request.groupSids.end());
    const uint32_t status = fwattr::FW_AddUserGroups(request.vmFilterId, request.userKey, groups);
    if (status != fwattr::FW_STATUS_OK) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("DfwConnector: Failed to add groups of user %s on filters of %s, error: %s",
                 request.userKey.c_str(), request.vmFilterId.c_str(), fwattr::FW_StatusToString(status));
        return kDfwFailed;
    }
    return kDfwDone;
}

int DfwConnector::SetContext(const DfwRequest& request, bool withProcess) {
    const uint32_t status = fwattr::FW_SetConnectionAttr(request.vmFilterId, KeyOf(request), request.userKey,
                                                         request.processKey, withProcess);
    if (status == fwattr::FW_STATUS_OK) return kDfwDone;
    if (status == fwattr::FW_STATUS_GROUPS_NOT_CONFIGURED) return kDfwGroupsNotConfigured;
    ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
        .put("DfwConnector: Failed to set connection attributes of user %s on filters of %s, error: %s",
             request.userKey.c_str(), request.vmFilterId.c_str(), fwattr::FW_StatusToString(status));
    return kDfwFailed;
}

int DfwConnector::AddUserContext(const DfwRequest& request) {
    return SetContext(request, false);
}

int DfwConnector::AddUserAndProcessContext(const DfwRequest& request) {
    return SetContext(request, true);
}

int DfwConnector::GetFilters(const std::string&) {
    return static_cast<int>(fwattr::FW_GetFilters().size());
}

}  // namespace DfwUtil
}  // namespace Ctxt
