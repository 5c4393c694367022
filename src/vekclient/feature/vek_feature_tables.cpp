// The rows of the single-message feature clients and host services: which unified messages
// each uses, its map of outgoing type names to fields, the fields an answer and a request are
// taken from, and the points where its log lines differ.
#include "proto/context.pb.h"
#include "proto/context_idfw.pb.h"
#include "proto/context_ids.pb.h"
#include "proto/firewall.pb.h"
#include "proto/glimra.pb.h"
#include "proto/healthcheck.pb.h"
#include "proto/lldp.pb.h"
#include "proto/monitoring.pb.h"
#include "proto/oxa.pb.h"
#include "proto/packetcapture.pb.h"
#include "proto/support_bundle.pb.h"
#include "proto/switching_unified.pb.h"
#include "proto/velquist.pb.h"
#include "vekclient/appbase/app_init_messages.h"
#include "vekclient/feature/vek_feature_verticals.h"

namespace zem {

namespace {

namespace ctx = tarvex::zem::context;
namespace idfw = tarvex::zem::context::idfw;
namespace ids = tarvex::zem::context::ids;
namespace fw = tarvex::zem::firewall;
namespace glimra = tarvex::zem::glimra;
namespace hc = tarvex::zem::healthcheck;
namespace lldp = tarvex::zem::lldp;
namespace mon = tarvex::zem::monitoring;
namespace oxa = tarvex::zem::oxa;
namespace pktcap = tarvex::zem::packetcapture;
namespace sb = tarvex::zem::support_bundle;
namespace velquist = tarvex::zem::velquist;

// ---- Outgoing type maps (a null name: every other name).
const VekTypeRow kAppInitOrHealthStatus[] = {{kAppInitMsgType, "app_init_msg"},
                                             {nullptr, "health_status_msg"}};
// The lone null row maps any type name to login_logoff_event_msg, an AppInit name included. That
// fits kIdfwTable, where appInitRequired is false; turning AppInit on there would need a row of
// its own here.
const VekTypeRow kLoginLogoff[] = {{nullptr, "login_logoff_event_msg"}};
// Serves kIdsTable. kMPIdsTable fills the same envelope type through kAppInitOrEventInfo, so a
// change to one map does not reach the other client.
const VekTypeRow kEventInfo[] = {{nullptr, "event_info_msg"}};
const VekTypeRow kPcapInfo[] = {{nullptr, "pcap_info_msg"}};
// The AppInit name maps to app_init_msg, any other name to event_info_msg. In these maps a named
// row stands before the null row, so it also wins in a lookup that stops at the first match.
const VekTypeRow kAppInitOrEventInfo[] = {{kAppInitMsgType, "app_init_msg"}, {nullptr, "event_info_msg"}};
// kIpReputationTable does not require AppInit, yet the AppInit name keeps its own row, so it is
// not swept into ip_reputation_event_request_msg.
const VekTypeRow kAppInitOrIpReputation[] = {{kAppInitMsgType, "app_init_msg"},
                                             {nullptr, "ip_reputation_event_request_msg"}};
// Outgoing messages go into the oxa_msg of OxaMpUnifiedMsg; the field of the same name in
// kOxaField is read from OxaHostUnifiedMsg.
const VekTypeRow kAppInitOrOxa[] = {{kAppInitMsgType, "app_init_msg"}, {nullptr, "oxa_msg"}};
const VekTypeRow kLldpInterfaces[] = {{nullptr, "lldp_interfaces_msg"}};
// There is no null row, so a name outside these six has no field. A new outgoing message needs a
// row with its full type name and the field name as spelled in GlimraMpUnifiedMsg.
const VekTypeRow kGlimraTypes[] = {
    {"com.tarvex.zem.glimra.Glimra.GlimraResponseMsg", "glimra_response_msg"},
    {"com.tarvex.zem.glimra.Glimra.GlimraStatusMsg", "glimra_status_msg"},
    {"com.tarvex.zem.glimra.Glimra.GlimraInvalidationMsg", "glimra_invalidation_msg"},
    {"com.tarvex.zem.glimra.Glimra.GlimraBarrierMsg", "glimra_barrier_msg"},
    {"com.tarvex.zem.glimra.Glimra.GlimraOnboardMsg", "glimra_onboard_msg"},
    {kAppInitMsgType, "app_init_msg"},
};
// Also a closed list, of three names. The packet-out request itself is missing because it travels
// the other way, in the velquist_packet_out_request_msg field of the host envelope.
const VekTypeRow kVelquistTypes[] = {
    {"com.tarvex.zem.velquist.Velquist.VelquistPacketInRequestMsg", "velquist_packet_in_request_msg"},
    {"com.tarvex.zem.velquist.Velquist.VelquistPacketOutRequestStatusMsg",
     "velquist_packet_out_request_status_msg"},
    {kAppInitMsgType, "app_init_msg"},
};
// The two directions use different fields: pkt_cap_host_to_manager_msg goes out through this map,
// and pkt_cap_manager_to_host_msg comes in through kPktCapToHost.
const VekTypeRow kPktCapToManager[] = {{nullptr, "pkt_cap_host_to_manager_msg"}};
const VekTypeRow kAppInitOrHealthReport[] = {{kAppInitMsgType, "app_init_msg"},
                                             {nullptr, "health_check_report_msg"}};
const VekTypeRow kBundleStatus[] = {{nullptr, "bundle_status_response_msg"}};
// Both collector envelopes name their payload field msg1. This row concerns CollectorMpUnifiedMsg,
// while kCollectorHost is read from CollectorHostUnifiedMsg, so the equal text does not tie the
// two together.
const VekTypeRow kCollectorMp[] = {{nullptr, "msg1"}};

// ---- Fields of the answers and inbound requests, in precedence.
const char* const kHealthStatusAck[] = {"health_status_ack_msg"};
// Shared by kIdfwTable for answers and kIdfwHostServiceTable for requests, so an edit changes both
// paths.
const char* const kLoginLogoffAck[] = {"login_logoff_event_ack_msg"};
// Shared by kIdsTable, kMPIdsTable and kIdsMPServiceTable. All three read it from IdsMpUnifiedMsg,
// so the name must fit that one envelope.
const char* const kEventInfoField[] = {"event_info_msg"};
const char* const kPcapInfoField[] = {"pcap_info_msg"};
const char* const kOxaField[] = {"oxa_msg"};
// Despite the name, this list also gives the reply field of kLldpTable, not just the request field
// of the host service.
const char* const kLldpRequest[] = {"lldp_interfaces_request_msg"};
const char* const kGlimraRequest[] = {"glimra_msg"};
const char* const kVelquistRequest[] = {"velquist_packet_out_request_msg"};
const char* const kPktCapToHost[] = {"pkt_cap_manager_to_host_msg"};
// Read from the host envelope, whereas kHealthCheckReport below is read from the management-plane
// one. Exchanging the two lists would name fields of the wrong envelope.
const char* const kHealthCheckRequest[] = {"health_check_request_msg"};
// Order matters: if a message carries both a generation request and a status request, the
// generation request takes precedence. The list serves the support bundle's answers and its host
// service.
const char* const kBundleRequests[] = {"bundle_generation_request_msg", "bundle_status_request_msg",
                                       "bundle_generation_cancellation_request_msg"};
const char* const kCollectorHost[] = {"msg1"};
const char* const kHealthCheckReport[] = {"health_check_report_msg"};
const char* const kVelquistPacketIn[] = {"velquist_packet_in_request_msg"};
// What a SmartNIC may send its host on the switching service, in precedence.
const char* const kL2MPRequests[] = {"app_init_config_msg",
                                     "host_config_msg",
                                     "host_config_ack_msg",
                                     "vif_msg",
                                     "maintenance_mode_config_msg",
                                     "maintenance_mode_config_result_msg",
                                     "logical_switch_msg",
                                     "logical_switch_bulk_msg",
                                     "transport_node_event_msg",
                                     "checksum_msg",
                                     "host_profile_msg",
                                     "transport_node_host_switches_migration_msg"};

// In the tables below, this field is set exactly where appInitRequired is true; the others pass
// nullptr. Keep the two settings in step when a feature gains or loses AppInit.
constexpr const char* kAppInitConfig = "app_init_config_msg";

// Observer styles that differ from the common one.
constexpr VekObserverStyle kIdsStyle{.okCallStatusLevel = LOG_LEVEL_INFO,
                                     .voidGoneLine = "VekClientIds has been destroyed already."};
// Members left out keep their defaults, so a void observer with this style still writes the
// general "VekClient has been destroyed already." line. Only the OK status line is added, at info
// level. Designated initializers must follow the declaration order of VekObserverStyle.
constexpr VekObserverStyle kMPIdsStyle{.okCallStatusLevel = LOG_LEVEL_INFO};
constexpr VekObserverStyle kIdsPcapStyle{.okCallStatusLevel = LOG_LEVEL_INFO,
                                         .voidGoneLine = "VekClientIdsPcap has been destroyed already."};
// Level 0 silences the void observer's Next line only while the vertical exists; the warning for a
// vertical that is gone is still written.
constexpr VekObserverStyle kGlimraStyle{.voidNextLevel = 0};
// An OK call status is logged at debug, where the default writes nothing. The End line of the
// service observer and the void observer's normal Next line are dropped.
constexpr VekObserverStyle kVelquistStyle{
    .nextEndLine = false, .okCallStatusLevel = LOG_LEVEL_DEBUG, .voidNextLevel = 0};
// The void observer's Next line rises from the default debug level to info, and the End line is
// dropped. An OK service status stays unlogged, as by default.
constexpr VekObserverStyle kSupportBundleStyle{.nextEndLine = false, .voidNextLevel = LOG_LEVEL_INFO};
// The created line is the name, this gap and "Ctor", so CollectorServiceObserver gives
// "CollectorServiceObserver Ctor" with one blank where other styles give two.
constexpr VekObserverStyle kCollectorStyle{.ctorGap = " "};

}  // namespace

// Requires AppInit, so three entries must agree: the map has an app_init_msg row,
// appInitConfigField names the configuration field, and appInitRequired is true. A const object at
// namespace scope is visible to other source files only if it has been declared extern beforehand.
const VekVerticalTable kContextHealthTable{
    .className = "VekClientContextHealth",
    .serviceObserverName = "ContextHealthServiceObserver",
    .mpUnified = &VekProto<ctx::PelgiMpUnifiedMsg>,
    .answerUnified = &VekProto<ctx::PelgiHostUnifiedMsg>,
    .answerName = "PelgiHostUnifiedMsg",
    .typeRows = kAppInitOrHealthStatus,
    .replyFields = kHealthStatusAck,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = kAppInitConfig,
    .appInitRequired = true,
    .keepsSeq = true,
    .smartNic = VekSmartNicFlag::kNever,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_INFO,
};

// AppInit is off throughout: no row in the map, no configuration field, appInitRequired false and
// keepsSeq false. Changing only one of these would leave the entries at odds.
const VekVerticalTable kIdfwTable{
    .className = "VekClientIdfw",
    .serviceObserverName = "IdfwServiceObserver",
    .mpUnified = &VekProto<idfw::IdfwMpUnifiedMsg>,
    .answerUnified = &VekProto<idfw::IdfwHostUnifiedMsg>,
    .answerName = "IdfwHostUnifiedMsg",
    .typeRows = kLoginLogoff,
    .replyFields = kLoginLogoffAck,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = nullptr,
    .appInitRequired = false,
    .keepsSeq = false,
    .smartNic = VekSmartNicFlag::kNever,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_INFO,
};

// The IDS services answer with the unified message they were sent.
const VekVerticalTable kIdsTable{
    .className = "VekClientIds",
    .serviceObserverName = "IdsServiceObserver",
    .mpUnified = &VekProto<ids::IdsMpUnifiedMsg>,
    .answerUnified = &VekProto<ids::IdsMpUnifiedMsg>,
    .answerName = "EventInfoMsg",
    .typeRows = kEventInfo,
    .replyFields = kEventInfoField,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = nullptr,
    .appInitRequired = false,
    .keepsSeq = true,
    .smartNic = VekSmartNicFlag::kOnSmartNic,
    .answerLogLevel = LOG_LEVEL_INFO,
    .convertFailLevel = LOG_LEVEL_INFO,
    .logMpUnifiedAddress = true,
    .observerStyle = kIdsStyle,
};

// One envelope type serves both directions, and pcap_info_msg is both the field written and the
// field read. answerName is "PcapInfoMsg", which is not the envelope's type name, so it cannot be
// used to find that type.
const VekVerticalTable kIdsPcapTable{
    .className = "VekClientIdsPcap",
    .serviceObserverName = "IdsPcapServiceObserver",
    .mpUnified = &VekProto<ids::IdsPcapMpUnifiedMsg>,
    .answerUnified = &VekProto<ids::IdsPcapMpUnifiedMsg>,
    .answerName = "PcapInfoMsg",
    .typeRows = kPcapInfo,
    .replyFields = kPcapInfoField,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = nullptr,
    .appInitRequired = false,
    .keepsSeq = true,
    .smartNic = VekSmartNicFlag::kOnSmartNic,
    .answerLogLevel = LOG_LEVEL_INFO,
    .convertFailLevel = LOG_LEVEL_INFO,
    .logMpUnifiedAddress = true,
    .observerStyle = kIdsPcapStyle,
};

// The IDS feature's client on a host with SmartNICs: the management-plane direction only; its
// outcomes are marked for a SmartNIC.
const VekVerticalTable kMPIdsTable{
    .className = "VekClientMPIds",
    .serviceObserverName = "MPIdsServiceObserver",
    .mpUnified = &VekProto<ids::IdsMpUnifiedMsg>,
    .answerUnified = &VekProto<ids::IdsMpUnifiedMsg>,
    .answerName = "EventInfoMsg",
    .typeRows = kAppInitOrEventInfo,
    .replyFields = kEventInfoField,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = nullptr,
    .appInitRequired = false,
    .keepsSeq = true,
    .smartNic = VekSmartNicFlag::kAlways,
    .answerLogLevel = LOG_LEVEL_INFO,
    .convertFailLevel = LOG_LEVEL_INFO,
    .logMpUnifiedAddress = true,
    .observerStyle = kMPIdsStyle,
};

// One-way messages only: no service observer, no answers.
const VekVerticalTable kIpReputationTable{
    .className = "VekClientIpReputation",
    .serviceObserverName = nullptr,
    .mpUnified = &VekProto<fw::IpReputationMpUnifiedMsg>,
    .answerUnified = &VekProto<fw::IpReputationMpUnifiedMsg>,
    .answerName = "IpReputationMpUnifiedMsg",
    .typeRows = kAppInitOrIpReputation,
    .replyFields = {},
    .replyRule = VekReplyRule::kFirstPresent,
    .appInitConfigField = nullptr,
    .appInitRequired = false,
    .keepsSeq = false,
    .smartNic = VekSmartNicFlag::kNever,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_INFO,
};

// Both envelopes carry their payload in a field called oxa_msg, but they are different types.
// Renaming the field in one schema means changing only the matching list: kAppInitOrOxa for
// sending, kOxaField for reading.
const VekVerticalTable kOxaTable{
    .className = "VekClientOxa",
    .serviceObserverName = "OxaServiceObserver",
    .mpUnified = &VekProto<oxa::OxaMpUnifiedMsg>,
    .answerUnified = &VekProto<oxa::OxaHostUnifiedMsg>,
    .answerName = "OxaHostUnifiedMsg",
    .typeRows = kAppInitOrOxa,
    .replyFields = kOxaField,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = kAppInitConfig,
    .appInitRequired = true,
    .keepsSeq = true,
    .smartNic = VekSmartNicFlag::kNever,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_INFO,
};

// Sends lldp_interfaces_msg and reads lldp_interfaces_request_msg, so the payload of an answer is
// of the same field as a request arriving at kLldpHostServiceTable.
const VekVerticalTable kLldpTable{
    .className = "VekClientLldp",
    .serviceObserverName = "LldpServiceObserver",
    .mpUnified = &VekProto<lldp::LldpMpUnifiedMsg>,
    .answerUnified = &VekProto<lldp::LldpHostUnifiedMsg>,
    .answerName = "LldpHostUnifiedMsg",
    .typeRows = kLldpInterfaces,
    .replyFields = kLldpRequest,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = nullptr,
    .appInitRequired = false,
    .keepsSeq = false,
    .smartNic = VekSmartNicFlag::kNever,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_INFO,
};

// The only table here that sets staleAppInitLine. That text is a format taking two strings and
// then an integer, so a new wording must keep the number, order and types of its placeholders.
const VekVerticalTable kGlimraTable{
    .className = "VekClientGlimra",
    .serviceObserverName = "GlimraServiceObserver",
    .mpUnified = &VekProto<glimra::GlimraMpUnifiedMsg>,
    .answerUnified = &VekProto<glimra::GlimraHostUnifiedMsg>,
    .answerName = "GlimraHostUnifiedMsg",
    .typeRows = kGlimraTypes,
    .replyFields = kGlimraRequest,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = kAppInitConfig,
    .appInitRequired = true,
    .keepsSeq = true,
    .smartNic = VekSmartNicFlag::kNever,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_INFO,
    .staleAppInitLine = "[%s] Stale AppInitCfg from: %s, Seq (%d)",
    .observerStyle = kGlimraStyle,
};

// Combines AppInit with a closed type map, so the AppInit row in kVelquistTypes is essential: with
// no null row there, the AppInit name would have no field.
const VekVerticalTable kVelquistTable{
    .className = "VekClientVelquist",
    .serviceObserverName = "VelquistServiceObserver",
    .mpUnified = &VekProto<velquist::VelquistMpUnifiedMsg>,
    .answerUnified = &VekProto<velquist::VelquistHostUnifiedMsg>,
    .answerName = "VelquistHostUnifiedMsg",
    .typeRows = kVelquistTypes,
    .replyFields = kVelquistRequest,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = kAppInitConfig,
    .appInitRequired = true,
    .keepsSeq = true,
    .smartNic = VekSmartNicFlag::kOnSmartNic,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_INFO,
    .observerStyle = kVelquistStyle,
};

// With its catch-all map, this client does not tell type names apart: an unexpected name also
// leads to pkt_cap_host_to_manager_msg. Callers therefore get no refusal from the map.
const VekVerticalTable kPktcapTable{
    .className = "VekClientPktcap",
    .serviceObserverName = "PktcapServiceObserver",
    .mpUnified = &VekProto<pktcap::PktCapMpUnifiedMsg>,
    .answerUnified = &VekProto<pktcap::PktCapHostUnifiedMsg>,
    .answerName = "PktCapHostUnifiedMsg",
    .typeRows = kPktCapToManager,
    .replyFields = kPktCapToHost,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = nullptr,
    .appInitRequired = false,
    .keepsSeq = false,
    .smartNic = VekSmartNicFlag::kNever,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_INFO,
};

// Reports go out in the management-plane envelope and requests are read from the host envelope.
// smartNic is kOnSmartNic here, unlike in kContextHealthTable, which is otherwise set up with the
// same AppInit entries.
const VekVerticalTable kHealthCheckTable{
    .className = "VekClientHealthCheck",
    .serviceObserverName = "HealthCheckServiceObserver",
    .mpUnified = &VekProto<hc::HealthCheckMpUnifiedMsg>,
    .answerUnified = &VekProto<hc::HealthCheckHostUnifiedMsg>,
    .answerName = "HealthCheckHostUnifiedMsg",
    .typeRows = kAppInitOrHealthReport,
    .replyFields = kHealthCheckRequest,
    .replyRule = VekReplyRule::kFirstOrEmpty,
    .appInitConfigField = kAppInitConfig,
    .appInitRequired = true,
    .keepsSeq = true,
    .smartNic = VekSmartNicFlag::kOnSmartNic,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_INFO,
};

// The reply list has three fields, so kFirstPresent is paired with the precedence in
// kBundleRequests. Tables that use kFirstOrEmpty here have a single reply field, which leaves no
// choice to make.
const VekVerticalTable kSupportBundleTable{
    .className = "VekClientSupportBundle",
    .serviceObserverName = "SupportBundleServiceObserver",
    .mpUnified = &VekProto<sb::BundleMpUnifiedMsg>,
    .answerUnified = &VekProto<sb::BundleHostUnifiedMsg>,
    .answerName = "BundleHostUnifiedMsg",
    .typeRows = kBundleStatus,
    .replyFields = kBundleRequests,
    .replyRule = VekReplyRule::kFirstPresent,
    .appInitConfigField = nullptr,
    .appInitRequired = false,
    .keepsSeq = false,
    .smartNic = VekSmartNicFlag::kNever,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_INFO,
    .observerStyle = kSupportBundleStyle,
};

// An answer counts only when the envelope carries its payload field; without its collector
// message it is dropped with a warning.
const VekVerticalTable kCollectorTable{
    .className = "VekClientCollector",
    .serviceObserverName = "CollectorServiceObserver",
    .mpUnified = &VekProto<mon::CollectorMpUnifiedMsg>,
    .answerUnified = &VekProto<mon::CollectorHostUnifiedMsg>,
    .answerName = "CollectorHostUnifiedMsg",
    .typeRows = kCollectorMp,
    .replyFields = kCollectorHost,
    .replyRule = VekReplyRule::kRequiredPresent,
    .appInitConfigField = nullptr,
    .appInitRequired = false,
    .keepsSeq = false,
    .smartNic = VekSmartNicFlag::kNever,
    .answerLogLevel = LOG_LEVEL_DEBUG,
    .convertFailLevel = LOG_LEVEL_WARNING,
    .answerNeedsPayloadField = true,
    .ctorGap = " ",
    .observerStyle = kCollectorStyle,
};

// ---- Host services: the host unified message and its request fields.
const VekHostServiceTable kCtxHealthHostServiceTable{"CtxHealthHostService",
                                                     &VekProto<ctx::PelgiHostUnifiedMsg>, kHealthStatusAck};
// These tables are filled by position: service name, envelope type, then request fields. The field
// list is the one kIdfwTable uses for answers, over the same envelope type.
const VekHostServiceTable kIdfwHostServiceTable{"IdfwHostService", &VekProto<idfw::IdfwHostUnifiedMsg>,
                                                kLoginLogoffAck};
const VekHostServiceTable kOxaHostServiceTable{"OxaHostService", &VekProto<oxa::OxaHostUnifiedMsg>,
                                               kOxaField};
// Reuses the reply list of kLldpTable, so a request is found in the same field whether it comes as
// an answer or through the host service.
const VekHostServiceTable kLldpHostServiceTable{"LldpHostService", &VekProto<lldp::LldpHostUnifiedMsg>,
                                                kLldpRequest};
// The inbound field is glimra_msg alone; the names in kGlimraTypes belong to the management-plane
// envelope and play no part here.
const VekHostServiceTable kGlimraHostServiceTable{"GlimraHostService",
                                                  &VekProto<glimra::GlimraHostUnifiedMsg>, kGlimraRequest};
const VekHostServiceTable kVelquistHostServiceTable{
    "VelquistHostService", &VekProto<velquist::VelquistHostUnifiedMsg>, kVelquistRequest};
const VekHostServiceTable kPktcapHostServiceTable{"PktcapHostService",
                                                  &VekProto<pktcap::PktCapHostUnifiedMsg>, kPktCapToHost};
// Takes the host envelope and its request field. The reverse direction has its own table,
// kHealthCheckMPServiceTable, with the other envelope and the report field.
const VekHostServiceTable kHealthCheckHostServiceTable{
    "HealthCheckHostService", &VekProto<hc::HealthCheckHostUnifiedMsg>, kHealthCheckRequest};
// Three fields can carry a request here, and their order in kBundleRequests settles which one
// counts when more than one is set.
const VekHostServiceTable kSupportBundleHostServiceTable{
    "SupportBundleHostService", &VekProto<sb::BundleHostUnifiedMsg>, kBundleRequests};
// Uses the management-plane envelope, since here the sender is the SmartNIC. After
// app_init_config_msg, the list names the same fields, in the same order, as the rows marked
// replyOrder in the switching message map. The VTEP messages are in neither selection. The two
// lists are separate data, so a new message meant for both must be added twice.
const VekHostServiceTable kL2MPServiceTable{
    "l2MPService", &VekProto<tarvex::zem::messaging::SwitchingMpUnifiedMsg>, kL2MPRequests};
// The receiving end for what kHealthCheckTable sends: a type name other than AppInit is placed in
// health_check_report_msg of HealthCheckMpUnifiedMsg, which is the envelope and field read here.
const VekHostServiceTable kHealthCheckMPServiceTable{
    "HealthCheckMPService", &VekProto<hc::HealthCheckMpUnifiedMsg>, kHealthCheckReport};
// Of the three fields kVelquistTypes can fill, only velquist_packet_in_request_msg counts as a
// request here. The packet-out status and app_init_msg are not listed.
const VekHostServiceTable kVelquistMPServiceTable{
    "VelquistMPService", &VekProto<velquist::VelquistMpUnifiedMsg>, kVelquistPacketIn};
// Reads event_info_msg from IdsMpUnifiedMsg, the envelope and field that kIdsTable and kMPIdsTable
// fill for ordinary event messages.
const VekHostServiceTable kIdsMPServiceTable{"IdsMPService", &VekProto<ids::IdsMpUnifiedMsg>,
                                             kEventInfoField};
// Kept apart from kIdsMPServiceTable because captures travel in an envelope type of their own,
// IdsPcapMpUnifiedMsg.
const VekHostServiceTable kIdsMPServicePcapTable{"IdsMPServicePcap", &VekProto<ids::IdsPcapMpUnifiedMsg>,
                                                 kPcapInfoField};
// Reads msg1 from the host envelope, the same field kCollectorTable demands in an answer, so both
// paths depend on that one name.
const VekHostServiceTable kCollectorHostServiceTable{"CollectorHostService",
                                                     &VekProto<mon::CollectorHostUnifiedMsg>, kCollectorHost};

}  // namespace zem
