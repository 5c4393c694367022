// Per-service client instances, table a (see vek_client_private_maker.h).
#include "proto/lldp.zem.pb.h"
#include "proto/oxa.zem.pb.h"
#include "proto/packetcapture.zem.pb.h"
#include "proto/support_bundle.zem.pb.h"
#include "proto/velquist.zem.pb.h"
#include "vekclient/private/vek_client_private_maker.h"

namespace zem {

const VekClientPrivateInstance kVekClientPrivateInstancesA[kVekClientPrivateTableSize] = {
    {"PacketCapture", &MakeVekClientPrivateOf<tarvex::zem::packetcapture::PckCapMpService::Stub>},
    {"Velquist", &MakeVekClientPrivateOf<tarvex::zem::velquist::VelquistMpService::Stub>},
    {"LldpVertical", &MakeVekClientPrivateOf<tarvex::zem::lldp::LldpMpService::Stub>},
    {"SupportBundle", &MakeVekClientPrivateOf<tarvex::zem::support_bundle::BundleMpService::Stub>},
    {"INVENTORY_DISCOVERY_APPLICATION", &MakeVekClientPrivateOf<tarvex::zem::oxa::OxaMpService::Stub>},
};

}  // namespace zem
