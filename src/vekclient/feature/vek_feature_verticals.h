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
// Threads and ownership: as VekSingleMessageVertical and VekSingleMessageHostService.
#pragma once

#include "proto/context.zem.pb.h"
#include "proto/context_idfw.zem.pb.h"
#include "proto/glimra.zem.pb.h"
#include "proto/healthcheck.zem.pb.h"
#include "proto/lldp.zem.pb.h"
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

}  // namespace zem
