#include "hostsim/mp/unified_message.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <iterator>

namespace zem::hostsim::mp {

namespace pb = google::protobuf;

namespace {

// Type names of the switching messages after the three AppInit ones, in field order (4 on).
constexpr const char* kSwitchingKinds[] = {
    "HostConfigMsg",
    "HostConfigAckMsg",
    "VifMsg",
    "MaintenanceModeConfigMsg",
    "MaintenanceModeConfigResultMsg",
    "LogicalSwitchMsg",
    "LogicalSwitchBulkMsg",
    "TransportNodeEventMsg",
    "ChecksumMsg",
    "HostProfileMsg",
    "TransportNodeHostSwitchesMigrationMsg",
    "VTEPRecoveryRequestMsg",
    "VTEPRecoveryResultMsg",
    "VTEPAdminStateMgmtRequestMsg",
    "VTEPAdminStateMgmtResultMsg",
    "VtepIPSyncMsg",
    "TransportNodeJobMsg",
};

// The type-name field of both switching unified messages; it stands apart from the message
// fields, so that kinds added later keep their numbers.
constexpr int kSwitchingTypeNameField = 30;

// Controller management: the controller-list message, the AppInit message (the AppInit
// configuration towards the host), the type name.
constexpr int kCtrlMgmtLcpField = 1;
constexpr int kCtrlMgmtAppInitField = 2;
constexpr int kCtrlMgmtTypeNameField = 3;

bool Parse(const std::string& bytes, pb::UnknownFieldSet* set) {
    pb::io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
    pb::io::CodedInputStream in(&raw);
    return set->MergeFromCodedStream(&in) && in.ConsumedEntireMessage() &&
           in.CurrentPosition() == static_cast<int>(bytes.size());
}

}  // namespace

bool LooksLikeTypeName(std::string_view text) {
    static constexpr std::string_view kPrefix = "com.tarvex.";
    if (text.size() <= kPrefix.size() || text.size() > 255 || text.substr(0, kPrefix.size()) != kPrefix)
        return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

bool ReadUnified(const std::string& bytes, UnifiedView* out, int type_name_field) {
    *out = UnifiedView();
    pb::UnknownFieldSet set;
    if (!Parse(bytes, &set)) return false;
    for (int i = 0; i < set.field_count(); ++i) {
        const pb::UnknownField& f = set.field(i);
        if (f.type() != pb::UnknownField::TYPE_LENGTH_DELIMITED) continue;
        const bool is_type_name =
            type_name_field != 0 ? f.number() == type_name_field : LooksLikeTypeName(f.length_delimited());
        if (out->type_name_field == 0 && is_type_name) {
            out->type_name = f.length_delimited();
            out->type_name_field = f.number();
            continue;
        }
        out->embedded.push_back({f.number(), f.length_delimited()});
    }
    return true;
}

std::string FirstStringField(const std::string& message_bytes) {
    pb::UnknownFieldSet set;
    if (!Parse(message_bytes, &set)) return std::string();
    for (int i = 0; i < set.field_count(); ++i) {
        const pb::UnknownField& f = set.field(i);
        if (f.number() == 1 && f.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED)
            return f.length_delimited();
    }
    return std::string();
}

int UnifiedLayout::FieldFor(const std::string& type_name) const {
    auto it = fields.find(type_name);
    return it == fields.end() ? default_field : it->second;
}

int UnifiedLayout::MpFieldFor(const std::string& type_name) const {
    auto it = mp_fields.find(type_name);
    return it == mp_fields.end() ? mp_default_field : it->second;
}

UnifiedLayout UnifiedLayout::Switching() {
    UnifiedLayout l;
    l.fields[kAppInitMsgType] = 1;
    l.fields[kAppInitConfigMsgType] = 2;
    l.fields[kAppInitConfigAckMsgType] = 3;
    int n = 4;
    for (const char* kind : kSwitchingKinds) l.fields[std::string("com.tarvex.zem.switching.") + kind] = n++;
    l.type_name_field = kSwitchingTypeNameField;
    l.default_field = 4;
    l.app_init_config_field = 2;
    l.mp_fields = l.fields;
    l.mp_default_field = 4;
    return l;
}

UnifiedLayout UnifiedLayout::ControllerMgmt() {
    UnifiedLayout l;
    l.fields[kAppInitMsgType] = kCtrlMgmtAppInitField;
    l.fields[kAppInitConfigMsgType] = kCtrlMgmtAppInitField;
    l.default_field = kCtrlMgmtLcpField;
    l.app_init_config_field = kCtrlMgmtAppInitField;
    l.type_name_field = kCtrlMgmtTypeNameField;
    l.mp_fields = l.fields;
    l.mp_default_field = kCtrlMgmtLcpField;
    return l;
}

UnifiedLayout UnifiedLayout::Generic() {
    return UnifiedLayout();
}

namespace {

// One feature whose unified messages carry one message at a time: its services, the type-name
// field, the AppInit configuration's field in the host message (0: none), the host message's
// named kinds (its first field carries the rest) and the MP message's named kinds (its
// `mp_default` field carries the rest; 0: none).
struct FeatureLayoutRow {
    std::vector<std::string> services;
    int type_name_field;
    int app_init_config_field;
    std::map<std::string, int> host_fields;
    int mp_default;
    std::map<std::string, int> mp_fields;
};

const std::vector<FeatureLayoutRow>& FeatureLayoutRows() {
    static const std::vector<FeatureLayoutRow> rows = {
        {{"tarvex.zem.context.PelgiHostService", "tarvex.zem.context.PelgiMpService"},
         3,
         2,
         {},
         1,
         {{kAppInitMsgType, 2}}},
        {{"tarvex.zem.context.idfw.IdfwHostService", "tarvex.zem.context.idfw.IdfwMpService"},
         3,
         2,
         {},
         1,
         {}},
        {{"tarvex.zem.context.ids.IdsHostService", "tarvex.zem.context.ids.IdsMpService"}, 3, 0, {}, 1, {}},
        {{"tarvex.zem.context.ids.IdsPcapSecurityDataService"}, 3, 0, {}, 1, {}},
        {{"tarvex.zem.firewall.IpReputationEventNotificationRpc"}, 3, 0, {}, 1, {{kAppInitMsgType, 2}}},
        {{"tarvex.zem.oxa.OxaHostService", "tarvex.zem.oxa.OxaMpService"},
         3,
         2,
         {},
         1,
         {{kAppInitMsgType, 2}}},
        {{"tarvex.zem.lldp.LldpHostService", "tarvex.zem.lldp.LldpMpService"}, 3, 2, {}, 1, {}},
        {{"tarvex.zem.glimra.GlimraHostService", "tarvex.zem.glimra.GlimraMpService"},
         7,
         6,
         {},
         0,
         {{"com.tarvex.zem.glimra.Glimra.GlimraResponseMsg", 1},
          {"com.tarvex.zem.glimra.Glimra.GlimraStatusMsg", 2},
          {"com.tarvex.zem.glimra.Glimra.GlimraInvalidationMsg", 3},
          {"com.tarvex.zem.glimra.Glimra.GlimraBarrierMsg", 4},
          {"com.tarvex.zem.glimra.Glimra.GlimraOnboardMsg", 5},
          {kAppInitMsgType, 6}}},
        {{"tarvex.zem.velquist.VelquistHostService", "tarvex.zem.velquist.VelquistMpService"},
         4,
         3,
         {},
         0,
         {{"com.tarvex.zem.velquist.Velquist.VelquistPacketInRequestMsg", 1},
          {"com.tarvex.zem.velquist.Velquist.VelquistPacketOutRequestStatusMsg", 2},
          {kAppInitMsgType, 3}}},
        {{"tarvex.zem.healthcheck.HealthCheckHostService", "tarvex.zem.healthcheck.HealthCheckMpService"},
         3,
         2,
         {},
         1,
         {{kAppInitMsgType, 2}}},
        {{"tarvex.zem.packetcapture.PckCapHostService", "tarvex.zem.packetcapture.PckCapMpService"},
         2,
         0,
         {},
         1,
         {}},
        {{"tarvex.zem.support_bundle.BundleHostService", "tarvex.zem.support_bundle.BundleMpService"},
         4,
         0,
         {{"com.tarvex.zem.support_bundle.BundleGenerationRequestMsg", 1},
          {"com.tarvex.zem.support_bundle.BundleStatusRequestMsg", 2},
          {"com.tarvex.zem.support_bundle.BundleGenerationCancellationRequestMsg", 3}},
         1,
         {}},
        {{"tarvex.zem.monitoring.CollectorHostService", "tarvex.zem.monitoring.CollectorMpService"},
         2,
         0,
         {},
         1,
         {}},
    };
    return rows;
}

const char* const kSwitchingServices[] = {"tarvex.zem.messaging.L2HostService",
                                          "tarvex.zem.messaging.L2MpService"};
const char* const kCtrlMgmtServices[] = {"tarvex.zem.config.CtrlMgmtHostService",
                                         "tarvex.zem.config.CtrlMgmtMpService"};

template <class List>
bool Contains(const List& list, const std::string& name) {
    for (const auto& s : list)
        if (name == s) return true;
    return false;
}

}  // namespace

UnifiedLayout UnifiedLayout::ForService(const std::string& service_full_name) {
    if (Contains(kSwitchingServices, service_full_name)) return Switching();
    if (Contains(kCtrlMgmtServices, service_full_name)) return ControllerMgmt();
    for (const FeatureLayoutRow& row : FeatureLayoutRows()) {
        if (!Contains(row.services, service_full_name)) continue;
        UnifiedLayout l;
        l.type_name_field = row.type_name_field;
        l.default_field = 1;
        l.app_init_config_field = row.app_init_config_field;
        l.fields = row.host_fields;
        if (row.app_init_config_field != 0) l.fields[kAppInitConfigMsgType] = row.app_init_config_field;
        l.mp_default_field = row.mp_default;
        l.mp_fields = row.mp_fields;
        return l;
    }
    return Generic();
}

const std::vector<std::string>& UnifiedLayout::KnownServices() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out(std::begin(kSwitchingServices), std::end(kSwitchingServices));
        out.insert(out.end(), std::begin(kCtrlMgmtServices), std::end(kCtrlMgmtServices));
        for (const FeatureLayoutRow& row : FeatureLayoutRows())
            out.insert(out.end(), row.services.begin(), row.services.end());
        return out;
    }();
    return names;
}

std::string WriteUnified(int type_name_field, const std::string& type_name, int field,
                         const std::string& inner) {
    pb::UnknownFieldSet set;
    if (field > 0) set.AddLengthDelimited(field, inner);
    if (type_name_field > 0 && type_name_field != field && !type_name.empty())
        set.AddLengthDelimited(type_name_field, type_name);
    std::string out;
    set.SerializeToString(&out);
    return out;
}

std::string AppInitConfigBytes(const std::string& sender) {
    pb::UnknownFieldSet set;
    set.AddLengthDelimited(1, sender);
    std::string out;
    set.SerializeToString(&out);
    return out;
}

}  // namespace zem::hostsim::mp
