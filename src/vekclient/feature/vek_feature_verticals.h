// The feature clients and host services of the management-plane services that carry one
// feature message at a time, each the single-message form with its table row
// (vek_feature_tables.cpp):
//
//   app type                          feature client           host service
//   "Context-Health"                  VekClientContextHealth   CtxHealthHostService
//   "IDFW-Vertical"                   VekClientIdfw            IdfwHostService
//   "ZEM-IntrusionServices"           VekClientIds             -
//   "ZEM-IdsPcapService"              VekClientIdsPcap         -
//   "ZEM-IpReputationEventService"    VekClientIpReputation    - (one-way messages only)
//   "INVENTORY_DISCOVERY_APPLICATION" VekClientOxa             OxaHostService
//   "LldpVertical"                    VekClientLldp            LldpHostService
//   "glimra"                          VekClientGlimra          GlimraHostService
//   "Velquist"                        VekClientVelquist        VelquistHostService
//   "PacketCapture"                   VekClientPktcap          PktcapHostService
//   "HealthCheck"                     VekClientHealthCheck     HealthCheckHostService
//   "SupportBundle"                   VekClientSupportBundle   SupportBundleHostService
//   "AlarmsProvider"                  VekClientCollector       CollectorHostService
//
// On a host with SmartNICs the IDS feature's client towards the SmartNICs, and the MP services
// through which a SmartNIC calls its host:
//   "ZEM-IntrusionServices"           VekClientMPIds           IdsMPService
//   "ZEM-IdsPcapService"              VekClientIdsPcap         IdsMPServicePcap
//   "HealthCheck"                     (VekClientMPHealthCheck) HealthCheckMPService
//   "Velquist"                        (VekClientMPVelquist)    VelquistMPService
//   "SwitchingVertical"               (VekClientMPSwitching)   l2MPService
//
// Threads and ownership: as VekSingleMessageVertical and VekSingleMessageHostService.
#pragma once

#include "proto/context.zem.pb.h"
#include "proto/context_idfw.zem.pb.h"
#include "proto/context_ids.zem.pb.h"
#include "proto/glimra.zem.pb.h"
#include "proto/healthcheck.zem.pb.h"
#include "proto/lldp.zem.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/monitoring.zem.pb.h"
#include "proto/oxa.zem.pb.h"
#include "proto/packetcapture.zem.pb.h"
#include "proto/support_bundle.zem.pb.h"
#include "proto/velquist.zem.pb.h"
#include "vekclient/feature/vek_single_message_service.h"
#include "vekclient/feature/vek_single_message_vertical.h"

namespace zem {

extern const VekVerticalTable kContextHealthTable;
extern const VekVerticalTable kIdfwTable;
extern const VekVerticalTable kIdsTable;
extern const VekVerticalTable kIdsPcapTable;
extern const VekVerticalTable kIpReputationTable;
extern const VekVerticalTable kOxaTable;
extern const VekVerticalTable kLldpTable;
extern const VekVerticalTable kGlimraTable;
extern const VekVerticalTable kVelquistTable;
extern const VekVerticalTable kPktcapTable;
extern const VekVerticalTable kHealthCheckTable;
extern const VekVerticalTable kSupportBundleTable;
extern const VekVerticalTable kCollectorTable;
extern const VekVerticalTable kMPIdsTable;

using VekClientContextHealth = VekTableVertical<kContextHealthTable>;
using VekClientIdfw = VekTableVertical<kIdfwTable>;
using VekClientIds = VekTableVertical<kIdsTable>;
using VekClientIdsPcap = VekTableVertical<kIdsPcapTable>;
using VekClientIpReputation = VekTableVertical<kIpReputationTable>;
using VekClientOxa = VekTableVertical<kOxaTable>;
using VekClientLldp = VekTableVertical<kLldpTable>;
using VekClientGlimra = VekTableVertical<kGlimraTable>;
using VekClientVelquist = VekTableVertical<kVelquistTable>;
using VekClientPktcap = VekTableVertical<kPktcapTable>;
using VekClientHealthCheck = VekTableVertical<kHealthCheckTable>;
using VekClientSupportBundle = VekTableVertical<kSupportBundleTable>;
using VekClientCollector = VekTableVertical<kCollectorTable>;
using VekClientMPIds = VekTableVertical<kMPIdsTable>;

extern const VekHostServiceTable kCtxHealthHostServiceTable;
extern const VekHostServiceTable kIdfwHostServiceTable;
extern const VekHostServiceTable kOxaHostServiceTable;
extern const VekHostServiceTable kLldpHostServiceTable;
extern const VekHostServiceTable kGlimraHostServiceTable;
extern const VekHostServiceTable kVelquistHostServiceTable;
extern const VekHostServiceTable kPktcapHostServiceTable;
extern const VekHostServiceTable kHealthCheckHostServiceTable;
extern const VekHostServiceTable kSupportBundleHostServiceTable;
extern const VekHostServiceTable kCollectorHostServiceTable;
extern const VekHostServiceTable kL2MPServiceTable;
extern const VekHostServiceTable kHealthCheckMPServiceTable;
extern const VekHostServiceTable kVelquistMPServiceTable;
extern const VekHostServiceTable kIdsMPServiceTable;
extern const VekHostServiceTable kIdsMPServicePcapTable;

using CtxHealthHostService =
    VekSingleMessageHostService<tarvex::zem::context::PelgiHostService::Service, kCtxHealthHostServiceTable>;
using IdfwHostService =
    VekSingleMessageHostService<tarvex::zem::context::idfw::IdfwHostService::Service, kIdfwHostServiceTable>;
using OxaHostService =
    VekSingleMessageHostService<tarvex::zem::oxa::OxaHostService::Service, kOxaHostServiceTable>;
using LldpHostService =
    VekSingleMessageHostService<tarvex::zem::lldp::LldpHostService::Service, kLldpHostServiceTable>;
using GlimraHostService =
    VekSingleMessageHostService<tarvex::zem::glimra::GlimraHostService::Service, kGlimraHostServiceTable>;
using VelquistHostService = VekSingleMessageHostService<tarvex::zem::velquist::VelquistHostService::Service,
                                                        kVelquistHostServiceTable>;
using PktcapHostService = VekSingleMessageHostService<tarvex::zem::packetcapture::PckCapHostService::Service,
                                                      kPktcapHostServiceTable>;
using HealthCheckHostService =
    VekSingleMessageHostService<tarvex::zem::healthcheck::HealthCheckHostService::Service,
                                kHealthCheckHostServiceTable>;
using SupportBundleHostService =
    VekSingleMessageHostService<tarvex::zem::support_bundle::BundleHostService::Service,
                                kSupportBundleHostServiceTable>;
using CollectorHostService =
    VekSingleMessageHostService<tarvex::zem::monitoring::CollectorHostService::Service,
                                kCollectorHostServiceTable>;

using HealthCheckMPService =
    VekSingleMessageHostService<tarvex::zem::healthcheck::HealthCheckMpService::Service,
                                kHealthCheckMPServiceTable, VekClientMPService>;
using VelquistMPService = VekSingleMessageHostService<tarvex::zem::velquist::VelquistMpService::Service,
                                                      kVelquistMPServiceTable, VekClientMPService>;
using IdsMPService = VekSingleMessageHostService<tarvex::zem::context::ids::IdsMpService::Service,
                                                 kIdsMPServiceTable, VekClientMPService>;
using IdsMPServicePcap =
    VekSingleMessageHostService<tarvex::zem::context::ids::IdsPcapSecurityDataService::Service,
                                kIdsMPServicePcapTable, VekClientMPService>;

// The switching MP service: an AppInit configuration from a SmartNIC is acknowledged at once
// with a SwitchingHostUnifiedMsg holding only the acknowledgement's type name (nothing reaches
// the application); every other call goes to the MP-service base.
class l2MPService : public VekSingleMessageHostService<tarvex::zem::messaging::L2MpService::Service,
                                                       kL2MPServiceTable, VekClientMPService> {
  public:
    using VekSingleMessageHostService::VekSingleMessageHostService;
    void RpcMsgHandler(const rpc::ServerContext& context,
                       const tarvex::zem::messaging::GenericUnifiedMsg& request,
                       rpc::ServerCallHandle<tarvex::zem::messaging::GenericUnifiedMsg> handle) override;
};

}  // namespace zem
