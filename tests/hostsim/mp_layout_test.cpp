// The simulated management plane reads and writes the feature unified messages at the wire
// level; its layouts must agree with the generated messages of every service it serves or
// calls: the type-name field, the AppInit configuration's field, and each named kind in the
// field of the message of that name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "hostsim/mp/unified_message.h"
#include "hostsim/mp/zira.h"
#include "proto/config.zem.pb.h"
#include "proto/config_ext.pb.h"
#include "proto/context.pb.h"
#include "proto/context.zem.pb.h"
#include "proto/context_idfw.pb.h"
#include "proto/context_idfw.zem.pb.h"
#include "proto/context_ids.pb.h"
#include "proto/context_ids.zem.pb.h"
#include "proto/firewall.pb.h"
#include "proto/firewall.zem.pb.h"
#include "proto/glimra.pb.h"
#include "proto/glimra.zem.pb.h"
#include "proto/healthcheck.pb.h"
#include "proto/healthcheck.zem.pb.h"
#include "proto/lldp.pb.h"
#include "proto/lldp.zem.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/monitoring.pb.h"
#include "proto/monitoring.zem.pb.h"
#include "proto/oxa.pb.h"
#include "proto/oxa.zem.pb.h"
#include "proto/packetcapture.pb.h"
#include "proto/packetcapture.zem.pb.h"
#include "proto/support_bundle.pb.h"
#include "proto/support_bundle.zem.pb.h"
#include "proto/switching_unified.pb.h"
#include "proto/velquist.pb.h"
#include "proto/velquist.zem.pb.h"

namespace zem::hostsim::mp {
namespace {

namespace pb = google::protobuf;
namespace tz = tarvex::zem;

// A service (the generated service's full name), the message a zira sends the agent on it (requests and
// answers) and the one the agent sends. The IDS and IP-reputation services use one message both ways.
struct ServiceMessages {
    // Held as a pointer, not copied: the text has to outlive the table, as the generated full
    // names do.
    const char* service;
    // Descriptors belong to the generated code and last as long as the program, so the table
    // neither frees nor copies them.
    const pb::Descriptor* host;
    const pb::Descriptor* mp;
};

// The table that drives the layout test. A host service and its manager counterpart have the same
// pair of messages, since `host` and `mp` stand for the direction of the message and not for the
// side that serves the call. A service that gains a layout needs a row here, or the check against
// KnownServices() at the end of the test fails.
std::vector<ServiceMessages> AllServices() {
    using namespace tz;
    return {
        {messaging::L2HostService::service_full_name(), messaging::SwitchingHostUnifiedMsg::descriptor(),
         messaging::SwitchingMpUnifiedMsg::descriptor()},
        {messaging::L2MpService::service_full_name(), messaging::SwitchingHostUnifiedMsg::descriptor(),
         messaging::SwitchingMpUnifiedMsg::descriptor()},
        {config::CtrlMgmtHostService::service_full_name(), config::CtrlMgmtHostUnifiedMsg::descriptor(),
         config::CtrlMgmtMpUnifiedMsg::descriptor()},
        {config::CtrlMgmtMpService::service_full_name(), config::CtrlMgmtHostUnifiedMsg::descriptor(),
         config::CtrlMgmtMpUnifiedMsg::descriptor()},
        {context::PelgiHostService::service_full_name(), context::PelgiHostUnifiedMsg::descriptor(),
         context::PelgiMpUnifiedMsg::descriptor()},
        {context::PelgiMpService::service_full_name(), context::PelgiHostUnifiedMsg::descriptor(),
         context::PelgiMpUnifiedMsg::descriptor()},
        {context::idfw::IdfwHostService::service_full_name(), context::idfw::IdfwHostUnifiedMsg::descriptor(),
         context::idfw::IdfwMpUnifiedMsg::descriptor()},
        {context::idfw::IdfwMpService::service_full_name(), context::idfw::IdfwHostUnifiedMsg::descriptor(),
         context::idfw::IdfwMpUnifiedMsg::descriptor()},
        {context::ids::IdsHostService::service_full_name(), context::ids::IdsMpUnifiedMsg::descriptor(),
         context::ids::IdsMpUnifiedMsg::descriptor()},
        {context::ids::IdsMpService::service_full_name(), context::ids::IdsMpUnifiedMsg::descriptor(),
         context::ids::IdsMpUnifiedMsg::descriptor()},
        {context::ids::IdsPcapSecurityDataService::service_full_name(),
         context::ids::IdsPcapMpUnifiedMsg::descriptor(), context::ids::IdsPcapMpUnifiedMsg::descriptor()},
        {firewall::IpReputationEventNotificationRpc::service_full_name(),
         firewall::IpReputationMpUnifiedMsg::descriptor(), firewall::IpReputationMpUnifiedMsg::descriptor()},
        {oxa::OxaHostService::service_full_name(), oxa::OxaHostUnifiedMsg::descriptor(),
         oxa::OxaMpUnifiedMsg::descriptor()},
        {oxa::OxaMpService::service_full_name(), oxa::OxaHostUnifiedMsg::descriptor(),
         oxa::OxaMpUnifiedMsg::descriptor()},
        {lldp::LldpHostService::service_full_name(), lldp::LldpHostUnifiedMsg::descriptor(),
         lldp::LldpMpUnifiedMsg::descriptor()},
        {lldp::LldpMpService::service_full_name(), lldp::LldpHostUnifiedMsg::descriptor(),
         lldp::LldpMpUnifiedMsg::descriptor()},
        {glimra::GlimraHostService::service_full_name(), glimra::GlimraHostUnifiedMsg::descriptor(),
         glimra::GlimraMpUnifiedMsg::descriptor()},
        {glimra::GlimraMpService::service_full_name(), glimra::GlimraHostUnifiedMsg::descriptor(),
         glimra::GlimraMpUnifiedMsg::descriptor()},
        {velquist::VelquistHostService::service_full_name(), velquist::VelquistHostUnifiedMsg::descriptor(),
         velquist::VelquistMpUnifiedMsg::descriptor()},
        {velquist::VelquistMpService::service_full_name(), velquist::VelquistHostUnifiedMsg::descriptor(),
         velquist::VelquistMpUnifiedMsg::descriptor()},
        {healthcheck::HealthCheckHostService::service_full_name(),
         healthcheck::HealthCheckHostUnifiedMsg::descriptor(),
         healthcheck::HealthCheckMpUnifiedMsg::descriptor()},
        {healthcheck::HealthCheckMpService::service_full_name(),
         healthcheck::HealthCheckHostUnifiedMsg::descriptor(),
         healthcheck::HealthCheckMpUnifiedMsg::descriptor()},
        {packetcapture::PckCapHostService::service_full_name(),
         packetcapture::PktCapHostUnifiedMsg::descriptor(), packetcapture::PktCapMpUnifiedMsg::descriptor()},
        {packetcapture::PckCapMpService::service_full_name(),
         packetcapture::PktCapHostUnifiedMsg::descriptor(), packetcapture::PktCapMpUnifiedMsg::descriptor()},
        {support_bundle::BundleHostService::service_full_name(),
         support_bundle::BundleHostUnifiedMsg::descriptor(),
         support_bundle::BundleMpUnifiedMsg::descriptor()},
        {support_bundle::BundleMpService::service_full_name(),
         support_bundle::BundleHostUnifiedMsg::descriptor(),
         support_bundle::BundleMpUnifiedMsg::descriptor()},
        {monitoring::CollectorHostService::service_full_name(),
         monitoring::CollectorHostUnifiedMsg::descriptor(), monitoring::CollectorMpUnifiedMsg::descriptor()},
        {monitoring::CollectorMpService::service_full_name(),
         monitoring::CollectorHostUnifiedMsg::descriptor(), monitoring::CollectorMpUnifiedMsg::descriptor()},
    };
}

// The message name a type name ends in ("com.tarvex.zem.glimra.Glimra.GlimraBarrierMsg" ->
// "GlimraBarrierMsg").
std::string LastComponent(const std::string& type_name) {
    // A name without a dot is returned as it is. One that ends in a dot gives "", which matches no
    // message.
    const size_t dot = type_name.rfind('.');
    return dot == std::string::npos ? type_name : type_name.substr(dot + 1);
}

// Checks one named kind: `field` of `unified` exists and carries the message `type_name` names.
void ExpectKindField(const pb::Descriptor* unified, const std::string& type_name, int field) {
    // An ASSERT here leaves this helper alone, so the caller's loop goes on to its next name. The
    // trace then says which message and type name a failure belongs to.
    SCOPED_TRACE(unified->full_name() + " " + type_name);
    const pb::FieldDescriptor* f = unified->FindFieldByNumber(field);
    ASSERT_NE(f, nullptr) << "no field " << field;
    // Has to hold before message_type() is used below, because a field that is not a message has
    // no message type to look at.
    ASSERT_EQ(f->type(), pb::FieldDescriptor::TYPE_MESSAGE);
    // The AppInit names stand for the AppInit message of either direction.
    if (type_name.rfind("com.tarvex.zem.messaging.appinit.", 0) == 0) {
        // Accepts a message whose name begins with "AppInit", so AppInitMsg and AppInitConfigMsg
        // both pass. This comes before the exact comparison, which could not allow for the two
        // directions.
        EXPECT_EQ(f->message_type()->name().rfind("AppInit", 0), 0u) << f->message_type()->name();
    } else {
        // Compares the last part of the name alone:
        // "com.tarvex.zem.glimra.Glimra.GlimraBarrierMsg" needs a field of type GlimraBarrierMsg,
        // whatever package that message is in.
        EXPECT_EQ(f->message_type()->name(), LastComponent(type_name));
    }
}

// Walks both ways between the layout and the generated messages. From the message to the layout it
// finds fields the layout leaves out; from the layout to the message it finds names that point to
// a missing or wrong field. One direction alone would let the other kind of mismatch through.
TEST(UnifiedLayoutTest, EveryServiceLayoutMatchesItsGeneratedMessages) {
    const auto services = AllServices();
    for (const ServiceMessages& s : services) {
        SCOPED_TRACE(s.service);
        const UnifiedLayout layout = UnifiedLayout::ForService(s.service);
        // A layout has a single type-name number for both directions, so the host and the manager
        // message of a service must agree on it.
        for (const pb::Descriptor* unified : {s.host, s.mp}) {
            const pb::FieldDescriptor* type_name = unified->FindFieldByName("type_name");
            ASSERT_NE(type_name, nullptr) << unified->full_name();
            EXPECT_EQ(type_name->type(), pb::FieldDescriptor::TYPE_STRING);
            EXPECT_EQ(layout.type_name_field, type_name->number()) << unified->full_name();
        }

        // The host message: each of its message fields is the AppInit configuration, a named kind
        // or the default, which is its first field unless every kind is named.
        int config_field = 0;
        // Becomes false at the first message field without a name in the layout. AppInit fields
        // count as well, so an unnamed one is enough to make the check on the default field apply.
        bool all_named = true;
        for (int i = 0; i < s.host->field_count(); ++i) {
            const pb::FieldDescriptor* f = s.host->field(i);
            // Passes over scalar fields such as the type name itself.
            if (f->type() != pb::FieldDescriptor::TYPE_MESSAGE) continue;
            // Stays 0 when the message has no AppInitConfigMsg, and the comparison after the loop
            // then requires 0 in the layout too.
            if (f->message_type()->name() == "AppInitConfigMsg") config_field = f->number();
            // The map runs from type name to field number, so finding out whether a field is named
            // means searching its values.
            const bool named = std::any_of(layout.fields.begin(), layout.fields.end(),
                                           [&](const auto& kv) { return kv.second == f->number(); });
            all_named = all_named && named;
            // A message field may go unnamed in two cases: it is the default field, where kinds
            // without a name of their own go, or it holds an AppInit message.
            EXPECT_TRUE(named || f->number() == layout.default_field ||
                        f->message_type()->name().rfind("AppInit", 0) == 0)
                << "field " << f->name() << " has no type name in the layout";
        }
        if (!all_named) {
            // field(0) is the first field in the order of the .proto file, which need not be the
            // one with the lowest number. With every kind named nothing falls back to the default,
            // so its value is then left unchecked.
            EXPECT_EQ(layout.default_field, s.host->field(0)->number());
        }
        EXPECT_EQ(layout.app_init_config_field, config_field);
        // The other direction: a name in the layout must lead to an existing message field of the
        // right type, so a stale entry fails here.
        for (const auto& [name, field] : layout.fields) ExpectKindField(s.host, name, field);

        // The MP message: the named kinds, and the default is its first field (or none).
        for (const auto& [name, field] : layout.mp_fields) ExpectKindField(s.mp, name, field);
        // 0 means that there is no default. The + 1 is for the type-name field: with two names and
        // three fields in all, 2 + 1 < 3 is false, every kind is named and the check is skipped.
        // With four fields one kind has no name, and the default has to be the first field.
        if (layout.mp_default_field != 0 &&
            layout.mp_fields.size() + 1 < static_cast<size_t>(s.mp->field_count())) {
            EXPECT_EQ(layout.mp_default_field, s.mp->field(0)->number());
        }
        for (int i = 0; i < s.mp->field_count(); ++i) {
            const pb::FieldDescriptor* f = s.mp->field(i);
            // The default field needs no name, as it is the place for kinds that have none.
            if (f->type() != pb::FieldDescriptor::TYPE_MESSAGE || f->number() == layout.mp_default_field)
                continue;
            if (f->message_type()->name() == "AppInitMsg") continue;  // only where the feature runs AppInit
            // As for the host message, but against the names for the manager's direction. A kind
            // that is neither named nor the default could not be placed, so it is reported with
            // its field and message.
            const bool named = std::any_of(layout.mp_fields.begin(), layout.mp_fields.end(),
                                           [&](const auto& kv) { return kv.second == f->number(); });
            EXPECT_TRUE(named) << "field " << f->name() << " of " << s.mp->full_name()
                               << " is not in the layout";
        }
    }

    // Every service with a layout is checked above, and every service a zira serves has one.
    for (const std::string& name : UnifiedLayout::KnownServices()) {
        // Guards the table: a layout added without a row in AllServices() would otherwise go
        // unchecked, and the loop above would still pass.
        EXPECT_TRUE(std::any_of(services.begin(), services.end(),
                                [&](const ServiceMessages& s) { return name == s.service; }))
            << name << " has a layout but no check";
    }
    for (const std::string& name : Zira::DefaultServices()) {
        // Bound once, so that begin() and end() below come from the same container even if the
        // function returns a new one at each call.
        const auto& known = UnifiedLayout::KnownServices();
        // A service that a zira offers by default without a layout would have no rule for where
        // its type name and kinds belong. EXPECT lets the loop go on and report each such name.
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name << " has no layout";
    }
}

}  // namespace
}  // namespace zem::hostsim::mp
