/*
 * Turns the profile service's lists of changed VM profiles into one multiplexer message and pushes
 * it. Register hands the service a callback that finds the current feeder through PelgiConfig and
 * enters OlkMonitorCallback, which builds the message, dumps it at debug level, pushes it and
 * reports a health code. HandleMuxReconnect asks the service for the effective profiles and sends
 * them down the same path as a full sync. Register has to come first, since a reconnection without
 * a stored service pushes nothing. The message builders are static and keep no state between
 * calls.
 */
#include "app/ctxteng/muxconfig/vm_config.h"

#include <exception>

#include <google/protobuf/arena.h>

#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/muxconfig/mux_push.h"
#include "app/ctxteng/muxconfig/pelgi_config.h"
#include "framework/logger.h"
#include "platform/olk/olk_service.h"
#include "platform/ovsec/ovsec.h"
#include "proto/tarndb.pb.h"

namespace Ctxt {
namespace {

namespace pelgi = tarvex::zem::pelgi;
constexpr const char* kComp = "ctxteng";
// Used both in the registration and in the query after a reconnection, so that a full
// configuration covers the same kind of profile as the callbacks.
constexpr int kProfileGiService = 5;
constexpr int kUpdate = 1;
constexpr int kDelete = 2;

const char* Operation(int op) {
    return op == kUpdate ? "UPDATE" : "DELETE";
}

void Report(int32_t code) {
    switch (code) {
        case 100:
            ReportContextError(code, "Successfully configured Mux with VM config");
            break;
        case 101:
            ReportContextError(code, "Error in serializing VM config protobuf message");
            break;
        case 102:
            ReportContextError(
                code, "Error in zem-context-library while configuring zem-context-mux with VM config");
            break;
        default:
            ReportContextError(code, "Error in processing OLK VM config update message");
            break;
    }
}

}  // namespace

VmConfig::VmConfig() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("VmConfig: constructor");
}

VmConfig::~VmConfig() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("VmConfig: destructor");
    // With no service, Register leaves both members empty and there is nothing to undo; an id of 0
    // counts as not registered.
    if (profiles_ && registration_ != 0) profiles_->UnregisterProfileCallback(registration_);
}

void VmConfig::Register(boost::shared_ptr<zem::olk::OLKService> profiles) {
    profiles_ = std::move(profiles);
    if (!profiles_) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("PelgiConfig: No profile service, VM profiles are not followed");
        return;
    }
    // Through the owner's current feeder: a delivery under way when this one is replaced reaches
    // the new one, never a destroyed one.
    registration_ = profiles_->RegisterProfileCallback(
        [](const std::vector<zem::olk::ProfileUpdate>& updates, bool fullSync) {
            if (auto vms = PelgiConfig::GetInstance().Vms()) vms->OlkMonitorCallback(updates, fullSync);
        },
        zem::olk::ENTITY_VM, {kProfileGiService}, true);
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("PelgiConfig: Registered with OLK for GI_SERVICE and ENTITY_VM. VmConfig started successfully.");
}

std::shared_ptr<pelgi::MuxConfigMsg> VmConfig::BuildVmConfigMessage(
    const std::vector<zem::olk::ProfileUpdate>& updates) {
    // The message and all its parts live in one arena that the returned pointer owns: a full
    // configuration of a thousand VMs is a few dozen block allocations, not a dozen per VM,
    // and goes as a whole when the last holder lets go.
    google::protobuf::ArenaOptions options;
    // Caps the growth of the arena's blocks at 64 << 10 = 65536 bytes.
    options.max_block_size = 64 << 10;
    auto arena = std::make_shared<google::protobuf::Arena>(options);
    // Aliasing constructor: the pointer addresses the message but shares the arena's reference
    // count. The message is never deleted by itself, and a copy of the pointer is enough to keep
    // the arena alive.
    std::shared_ptr<pelgi::MuxConfigMsg> msg(
        arena, google::protobuf::Arena::CreateMessage<pelgi::MuxConfigMsg>(arena.get()));
    msg->mutable_vms()->Reserve(static_cast<int>(updates.size()));
    int counter = 0;
    for (const zem::olk::ProfileUpdate& u : updates) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("PelgiConfig: Processing Vm entity id: %s", u.entityId.c_str());
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("PelgiConfig: New profile update list size: %zu", u.newProfiles.size());
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("PelgiConfig: Old profile update list size: %zu", u.oldProfiles.size());
        // Nothing before and nothing now: neither operation describes that, so the VM gets no
        // entry.
        if (u.oldProfiles.empty() && u.newProfiles.empty()) continue;
        if (u.oldProfiles.empty()) {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("PelgiConfig: Case: VM added to a profile");
            AddVmConfig(*msg, u.newProfiles, u.entityId, kUpdate, counter);
        } else if (u.newProfiles.empty()) {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("PelgiConfig: Case: VM removed from a profile");
            // The new list is empty here, so the entry names the old profiles: they are what is
            // being taken away.
            AddVmConfig(*msg, u.oldProfiles, u.entityId, kDelete, counter);
        } else {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("PelgiConfig: Case: Profile updated or VM moved across profiles");
            // Only the new list is sent. A VM that moves from profile A to B gives one UPDATE
            // entry holding B, with no DELETE entry for A.
            AddVmConfig(*msg, u.newProfiles, u.entityId, kUpdate, counter);
        }
    }
    return msg;
}

void VmConfig::AddVmConfig(pelgi::MuxConfigMsg& msg, const std::vector<zem::olk::ProfilePtr>& profiles,
                           const std::string& vmId, int operation, int& counter) {
    // The counter serves the log line alone and stands still below debug level, so nothing else
    // may rely on it.
    if (zem::Logger::logLevel >= zem::LOG_LEVEL_DEBUG) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: Add VmConfig %d -----------", ++counter);
    }
    pelgi::VmInfoMsg* vm = msg.add_vms();
    vm->set_operation(operation);
    vm->set_vm_id(vmId);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("PelgiConfig:   operation: %s, entity id: %s", Operation(operation), vmId.c_str());
    for (const zem::olk::ProfilePtr& profile : profiles) {
        // A null profile reads as the default message and still yields a solution entry, with that
        // message's default id and tag.
        const tarvex::zem::tarndb::GiServiceProfileMsg& gi =
            profile ? profile->gi_service() : tarvex::zem::tarndb::GiServiceProfileMsg::default_instance();
        pelgi::VmInfoMsg_SolutionMsg* s = vm->add_solutions();
        // The service's solution id wins when it is set: "7" beside a solution id "3" gives "7",
        // while an empty one gives "3".
        s->set_id(gi.service_solution_id().empty() ? gi.solution_id() : gi.service_solution_id());
        s->set_tag(gi.tag());
        // The order is the id again, read back from the entry, so the id has to be set first.
        s->set_order(s->id());
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("PelgiConfig:   Solution: id: %s, tag: %s, order: %s", s->id().c_str(), s->tag().c_str(),
                 s->order().c_str());
    }
}

void VmConfig::DumpVmConfigMessage(const pelgi::MuxConfigMsg& msg) {
    if (zem::Logger::logLevel < zem::LOG_LEVEL_DEBUG) return;
    const std::string hyphens(38, '-');
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("%s", hyphens.c_str());
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: Mux Vm config message dump");
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("%s", hyphens.c_str());
    int i = 0;
    for (const pelgi::VmInfoMsg& vm : msg.vms()) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put(" Vm Info %d -- Opr: %s, uuid: %s", ++i, Operation(vm.operation()), vm.vm_id().c_str());
        int j = 0;
        for (const auto& s : vm.solutions()) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("  Solution %d -- id: %s, tag: %s, order: %s", ++j, s.id().c_str(), s.tag().c_str(),
                     s.order().c_str());
        }
    }
}

void VmConfig::OlkMonitorCallback(const std::vector<zem::olk::ProfileUpdate>& updates, bool fullSync) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("PelgiConfig: Received Olk callback, profileUpdateList size: %zu, fullSync: %s", updates.size(),
             fullSync ? "TRUE" : "FALSE");
    // An exception from building or pushing ends in this method, not in the caller's thread: it
    // becomes a log line and a health code, 101 for serialisation and 103 for the rest.
    try {
        auto msg = BuildVmConfigMessage(updates);
        if (fullSync) {
            msg->set_full_config(true);
            msg->set_config_kind(1);
        }
        DumpVmConfigMessage(*msg);
        // A full sync is pushed even with no VM in it, because the empty list is itself the
        // configuration; an incremental update without entries is dropped, with no health report.
        if (fullSync || msg->vms_size() > 0) {
            const uint32_t status = PelgiConfig::PushMuxConfig(msg);
            if (status == OVSEC_MUX_ERROR_UNIX_SOCKET) {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Failed to push VMConfig to MUX");
                // A socket failure is also noted with PelgiConfig; other failure statuses are only
                // reported.
                PelgiConfig::GetInstance().NoteFailedPush();
                Report(102);
            } else {
                Report(status == 0 ? 100 : 102);
            }
        }
    } catch (const CtxtProtobufError& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX152")
            .put("PelgiConfig: Error in serializing VM config protobuf message, error: %s", e.what());
        Report(101);
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX351")
            .put("PelgiConfig: Error in processing OLK VM config update message, error: %s", e.what());
        Report(103);
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX351")
            .put("PelgiConfig: Unhandled exception in processing vm config updates");
        Report(103);
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: OlkMonitorCallback exit");
}

void VmConfig::HandleMuxReconnect() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("VmConfig: HandleMuxReconnect");
    std::vector<zem::olk::ProfileUpdate> updates;
    // The null test comes first, so the query runs only with a service. When the query fails
    // nothing is pushed, rather than an empty full configuration.
    if (!profiles_ || !profiles_->QueryEffectiveProfiles(zem::olk::ENTITY_VM, kProfileGiService, updates)) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("No result from OLK for query effective profile");
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Call OLK callback function to resync VM configs");
    OlkMonitorCallback(updates, true);
}

}  // namespace Ctxt
