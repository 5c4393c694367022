#include "vekclient/feature/feature_registration.h"

#include <boost/make_shared.hpp>

#include "vekclient/feature/l2_host_service.h"
#include "vekclient/feature/vek_client_controller_mgmt.h"
#include "vekclient/feature/vek_client_switching.h"
#include "vekclient/feature/vek_feature_verticals.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace zem {

namespace {

template <class Vertical>
boost::shared_ptr<VekClientAppSpecific> MakeVertical(const std::string& appType,
                                                     const boost::shared_ptr<VekClient>& owner) {
    return boost::make_shared<Vertical>(appType, owner);
}

template <class Service>
boost::shared_ptr<rpc::ServiceBase> MakeService(const boost::shared_ptr<VekClientAppSpecific>& vertical,
                                                const std::string& appType) {
    return boost::make_shared<Service>(vertical, appType);
}

struct FeatureRow {
    const char* appType;
    boost::shared_ptr<VekClientAppSpecific> (*vertical)(const std::string&,
                                                        const boost::shared_ptr<VekClient>&);
    // Null: the feature has no host service.
    boost::shared_ptr<rpc::ServiceBase> (*service)(const boost::shared_ptr<VekClientAppSpecific>&,
                                                   const std::string&);
};

const FeatureRow kSwitchingRows[] = {
    {"SwitchingVertical", &MakeVertical<VekClientSwitching>, &MakeService<l2HostService>},
    {"ControllerMgmtVertical", &MakeVertical<VekClientControllerMgmt>, &MakeService<CtrlMgmtHostService>},
};

const FeatureRow kFeatureRows[] = {
    {"Context-Health", &MakeVertical<VekClientContextHealth>, &MakeService<CtxHealthHostService>},
    {"IDFW-Vertical", &MakeVertical<VekClientIdfw>, &MakeService<IdfwHostService>},
    {"ZEM-IntrusionServices", &MakeVertical<VekClientIds>, nullptr},
    {"ZEM-IdsPcapService", &MakeVertical<VekClientIdsPcap>, nullptr},
    {"ZEM-IpReputationEventService", &MakeVertical<VekClientIpReputation>, nullptr},
    {"INVENTORY_DISCOVERY_APPLICATION", &MakeVertical<VekClientOxa>, &MakeService<OxaHostService>},
    {"LldpVertical", &MakeVertical<VekClientLldp>, &MakeService<LldpHostService>},
    {"glimra", &MakeVertical<VekClientGlimra>, &MakeService<GlimraHostService>},
    {"Velquist", &MakeVertical<VekClientVelquist>, &MakeService<VelquistHostService>},
    {"PacketCapture", &MakeVertical<VekClientPktcap>, &MakeService<PktcapHostService>},
    {"HealthCheck", &MakeVertical<VekClientHealthCheck>, &MakeService<HealthCheckHostService>},
    {"SupportBundle", &MakeVertical<VekClientSupportBundle>, &MakeService<SupportBundleHostService>},
    {"AlarmsProvider", &MakeVertical<VekClientCollector>, &MakeService<CollectorHostService>},
};

template <size_t N>
void Register(const FeatureRow (&rows)[N]) {
    for (const FeatureRow& row : rows)
        SetVekPrivateMakers(
            row.appType, row.vertical,
            row.service != nullptr ? VekHostServiceMaker(row.service) : VekHostServiceMaker());
}

}  // namespace

void RegisterSwitchingFeatures() {
    Register(kSwitchingRows);
}

void RegisterFeatureVerticals() {
    Register(kFeatureRows);
}

}  // namespace zem
