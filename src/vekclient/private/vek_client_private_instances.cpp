#include "vekclient/private/vek_client_private_instances.h"

#include <boost/make_shared.hpp>

#include "proto/config.zem.pb.h"
#include "proto/context.zem.pb.h"
#include "proto/context_idfw.zem.pb.h"
#include "proto/context_ids.zem.pb.h"
#include "proto/firewall.zem.pb.h"
#include "proto/glimra.zem.pb.h"
#include "proto/healthcheck.zem.pb.h"
#include "proto/lldp.zem.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/monitoring.zem.pb.h"
#include "proto/oxa.zem.pb.h"
#include "proto/packetcapture.zem.pb.h"
#include "proto/support_bundle.zem.pb.h"
#include "proto/velquist.zem.pb.h"
#include "vekclient/private/vek_client_private.h"

namespace zem {
namespace {

using Maker = boost::shared_ptr<VekClient> (*)(AsioZemProvider&, VekClient::MessageCallback,
                                               const std::string&, const std::string&, int32_t, uint16_t,
                                               VekClient::ErrorCallback,
                                               const boost::shared_ptr<TnProxyClientCommon>&);

template <class Stub>
boost::shared_ptr<VekClient> Make(AsioZemProvider& provider, VekClient::MessageCallback messageCallback,
                                  const std::string& appType, const std::string& clientName,
                                  int32_t netClientFlag, uint16_t agentPort,
                                  VekClient::ErrorCallback errorCallback,
                                  const boost::shared_ptr<TnProxyClientCommon>& tnProxy) {
    return boost::make_shared<VekClientPrivate<Stub>>(
        provider, &tnProxy->getForwardingProvider(), std::move(messageCallback), appType, clientName,
        netClientFlag, agentPort, std::move(errorCallback), tnProxy);
}

struct Instance {
    const char* appType;
    Maker make;
};

// Compared in this order.
const Instance kInstances[] = {
    {"PacketCapture", &Make<tarvex::zem::packetcapture::PckCapMpService::Stub>},
    {"Velquist", &Make<tarvex::zem::velquist::VelquistMpService::Stub>},
    {"LldpVertical", &Make<tarvex::zem::lldp::LldpMpService::Stub>},
    {"SupportBundle", &Make<tarvex::zem::support_bundle::BundleMpService::Stub>},
    {"INVENTORY_DISCOVERY_APPLICATION", &Make<tarvex::zem::oxa::OxaMpService::Stub>},
    {"ControllerMgmtVertical", &Make<tarvex::zem::config::CtrlMgmtMpService::Stub>},
    {"SwitchingVertical", &Make<tarvex::zem::messaging::L2MpService::Stub>},
    {"AlarmsProvider", &Make<tarvex::zem::monitoring::CollectorMpService::Stub>},
    {"glimra", &Make<tarvex::zem::glimra::GlimraMpService::Stub>},
    {"ZEM-IpReputationEventService", &Make<tarvex::zem::firewall::IpReputationEventNotificationRpc::Stub>},
    {"IDFW-Vertical", &Make<tarvex::zem::context::idfw::IdfwMpService::Stub>},
    {"Context-Health", &Make<tarvex::zem::context::PelgiMpService::Stub>},
    {"ZEM-IntrusionServices", &Make<tarvex::zem::context::ids::IdsMpService::Stub>},
    {"ZEM-IdsPcapService", &Make<tarvex::zem::context::ids::IdsPcapSecurityDataService::Stub>},
    {"HealthCheck", &Make<tarvex::zem::healthcheck::HealthCheckMpService::Stub>},
};

const Instance* Find(const std::string& appType) {
    for (const Instance& instance : kInstances)
        if (appType == instance.appType) return &instance;
    return nullptr;
}

}  // namespace

bool IsVekClientPrivateAppType(const std::string& appType) {
    return Find(appType) != nullptr;
}

boost::shared_ptr<VekClient> MakeVekClientPrivate(AsioZemProvider& provider,
                                                  VekClient::MessageCallback messageCallback,
                                                  const std::string& appType, const std::string& clientName,
                                                  int32_t netClientFlag, uint16_t agentPort,
                                                  VekClient::ErrorCallback errorCallback,
                                                  const boost::shared_ptr<TnProxyClientCommon>& tnProxy) {
    const Instance* instance = Find(appType);
    if (instance == nullptr) return boost::shared_ptr<VekClient>();
    if (!tnProxy) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .put("[%s] VekClientPrivate: no transport-node proxy client, client not made", appType.c_str());
        return boost::shared_ptr<VekClient>();
    }
    return instance->make(provider, std::move(messageCallback), appType, clientName, netClientFlag, agentPort,
                          std::move(errorCallback), tnProxy);
}

}  // namespace zem
