/*
 * Maps an app type to the vertical, service and RPC server that make up its feature side on a
 * SmartNIC or on a host with SmartNICs. Two tables, one for each side, pick the concrete classes,
 * and two templates construct them. The public function then completes the vertical and starts the
 * server last, if there is a service to serve.
 */
#include "vekclient/snprivate/sn_app_parts.h"

#include <boost/make_shared.hpp>

#include "vekclient/feature/l2_host_service.h"
#include "vekclient/feature/vek_client_switching.h"
#include "vekclient/feature/vek_feature_verticals.h"
#include "vekclient/feature/vek_mp_vertical.h"
#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

// The vertical is made first because the service is constructed with it.
template <class Vertical, class Service>
VekPrivateAppParts Make(const std::string& appType, const boost::shared_ptr<VekClient>& self) {
    VekPrivateAppParts parts;
    parts.vertical = boost::make_shared<Vertical>(appType, self);
    parts.hostService = boost::make_shared<Service>(parts.vertical, appType);
    return parts;
}

// Leaves `hostService` null, which BuildSNAppParts reads as "start no server".
template <class Vertical>
VekPrivateAppParts MakeVerticalOnly(const std::string& appType, const boost::shared_ptr<VekClient>& self) {
    VekPrivateAppParts parts;
    parts.vertical = boost::make_shared<Vertical>(appType, self);
    return parts;
}

VekPrivateAppParts SmartNicParts(const std::string& appType, const boost::shared_ptr<VekClient>& self) {
    if (appType == "SwitchingVertical") return Make<VekClientSwitching, l2HostService>(appType, self);
    if (appType == "HealthCheck") return Make<VekClientHealthCheck, HealthCheckHostService>(appType, self);
    if (appType == "Velquist") return Make<VekClientVelquist, VelquistHostService>(appType, self);
    if (appType == "ZEM-IntrusionServices") return MakeVerticalOnly<VekClientIds>(appType, self);
    if (appType == "ZEM-IdsPcapService") return MakeVerticalOnly<VekClientIdsPcap>(appType, self);
    return VekPrivateAppParts();
}

// Unlike on the SmartNIC, both intrusion types have a service here. The packet capture type uses
// the same vertical class on both sides.
VekPrivateAppParts HostParts(const std::string& appType, const boost::shared_ptr<VekClient>& self) {
    if (appType == "SwitchingVertical") return Make<VekClientMPSwitching, l2MPService>(appType, self);
    if (appType == "HealthCheck") return Make<VekClientMPHealthCheck, HealthCheckMPService>(appType, self);
    if (appType == "Velquist") return Make<VekClientMPVelquist, VelquistMPService>(appType, self);
    if (appType == "ZEM-IntrusionServices") return Make<VekClientMPIds, IdsMPService>(appType, self);
    if (appType == "ZEM-IdsPcapService") return Make<VekClientIdsPcap, IdsMPServicePcap>(appType, self);
    return VekPrivateAppParts();
}

}  // namespace

VekPrivateAppParts BuildSNAppParts(const std::string& appType, const boost::shared_ptr<VekClient>& self,
                                   AsioZemProvider& provider, bool hostSide) {
    VekPrivateAppParts parts = hostSide ? HostParts(appType, self) : SmartNicParts(appType, self);
    // A null vertical marks an app type that neither table knows, and the code below relies on
    // having one.
    if (!parts.vertical) return parts;
    const char* from = hostSide ? "CreateSNHostAppSpecificInstance" : "CreateAppSpecificInstance";
    // Set before the server starts, so that a call arriving right after the start already finds it
    // in place.
    if (!hostSide) {
        // The feature on a SmartNIC registered its receive callback in the relay registry only.
        if (auto* feature = dynamic_cast<VekFeatureVertical*>(parts.vertical.get()))
            feature->SetRelayDelivery(true);
    }
    if (!parts.hostService) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] %s Not Starting Host Service", appType.c_str(), from);
        return parts;
    }
    // Calls may come in as soon as the server runs, so the vertical and the service must be
    // complete by now.
    parts.server = StartVekServiceServer(appType, parts.hostService, provider);
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] %s Build Started", appType.c_str(), from);
    return parts;
}

}  // namespace zem
