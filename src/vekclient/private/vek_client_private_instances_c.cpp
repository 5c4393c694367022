// Per-service client instances, table c (see vek_client_private_maker.h).
#include "proto/context.zem.pb.h"
#include "proto/context_idfw.zem.pb.h"
#include "proto/context_ids.zem.pb.h"
#include "proto/healthcheck.zem.pb.h"
#include "vekclient/private/vek_client_private_maker.h"

namespace zem {

const VekClientPrivateInstance kVekClientPrivateInstancesC[kVekClientPrivateTableSize] = {
    {"IDFW-Vertical", &MakeVekClientPrivateOf<tarvex::zem::context::idfw::IdfwMpService::Stub>},
    {"Context-Health", &MakeVekClientPrivateOf<tarvex::zem::context::PelgiMpService::Stub>},
    {"ZEM-IntrusionServices", &MakeVekClientPrivateOf<tarvex::zem::context::ids::IdsMpService::Stub>},
    {"ZEM-IdsPcapService",
     &MakeVekClientPrivateOf<tarvex::zem::context::ids::IdsPcapSecurityDataService::Stub>},
    {"HealthCheck", &MakeVekClientPrivateOf<tarvex::zem::healthcheck::HealthCheckMpService::Stub>},
};

}  // namespace zem
