// Per-service client instances, table b (see vek_client_private_maker.h).
#include "proto/config.zem.pb.h"
#include "proto/firewall.zem.pb.h"
#include "proto/glimra.zem.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/monitoring.zem.pb.h"
#include "vekclient/private/vek_client_private_maker.h"

namespace zem {

const VekClientPrivateInstance kVekClientPrivateInstancesB[kVekClientPrivateTableSize] = {
    {"ControllerMgmtVertical", &MakeVekClientPrivateOf<tarvex::zem::config::CtrlMgmtMpService::Stub>},
    {"SwitchingVertical", &MakeVekClientPrivateOf<tarvex::zem::messaging::L2MpService::Stub>},
    {"AlarmsProvider", &MakeVekClientPrivateOf<tarvex::zem::monitoring::CollectorMpService::Stub>},
    {"glimra", &MakeVekClientPrivateOf<tarvex::zem::glimra::GlimraMpService::Stub>},
    {"ZEM-IpReputationEventService",
     &MakeVekClientPrivateOf<tarvex::zem::firewall::IpReputationEventNotificationRpc::Stub>},
};

}  // namespace zem
