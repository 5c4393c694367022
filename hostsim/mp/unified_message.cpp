#include "hostsim/mp/unified_message.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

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

bool ReadUnified(const std::string& bytes, UnifiedView* out) {
    *out = UnifiedView();
    pb::UnknownFieldSet set;
    if (!Parse(bytes, &set)) return false;
    for (int i = 0; i < set.field_count(); ++i) {
        const pb::UnknownField& f = set.field(i);
        if (f.type() != pb::UnknownField::TYPE_LENGTH_DELIMITED) continue;
        if (out->type_name_field == 0 && LooksLikeTypeName(f.length_delimited())) {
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
    return l;
}

UnifiedLayout UnifiedLayout::ControllerMgmt() {
    UnifiedLayout l;
    l.fields[kAppInitMsgType] = kCtrlMgmtAppInitField;
    l.fields[kAppInitConfigMsgType] = kCtrlMgmtAppInitField;
    l.default_field = kCtrlMgmtLcpField;
    l.app_init_config_field = kCtrlMgmtAppInitField;
    l.type_name_field = kCtrlMgmtTypeNameField;
    return l;
}

UnifiedLayout UnifiedLayout::Generic() {
    return UnifiedLayout();
}

UnifiedLayout UnifiedLayout::ForService(const std::string& service_full_name) {
    if (service_full_name == "tarvex.zem.messaging.L2HostService" ||
        service_full_name == "tarvex.zem.messaging.L2MpService")
        return Switching();
    if (service_full_name == "tarvex.zem.config.CtrlMgmtHostService" ||
        service_full_name == "tarvex.zem.config.CtrlMgmtMpService")
        return ControllerMgmt();
    if (service_full_name == "tarvex.zem.support_bundle.BundleHostService") return SupportBundleHost();
    return Generic();
}

UnifiedLayout UnifiedLayout::SupportBundleHost() {
    UnifiedLayout l;
    l.type_name_field = 4;
    l.fields = {{"com.tarvex.zem.support_bundle.BundleGenerationRequestMsg", 1},
                {"com.tarvex.zem.support_bundle.BundleStatusRequestMsg", 2},
                {"com.tarvex.zem.support_bundle.BundleGenerationCancellationRequestMsg", 3}};
    return l;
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
