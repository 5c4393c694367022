/*
 * Keeps the multiplexer's list of partner solutions in step with the solution object in TarnDB.
 * Init builds the context engine's own entry, pushes it alone and then registers the monitor;
 * later lists arrive as monitor updates or as the answer to a read after a reconnection. Both ways
 * lead through Apply, which parses, converts, tracks and pushes one complete list with the context
 * engine's entry in front. That entry is kept in contextEngineSvm_ and copied into each message,
 * so Init must run before a list is handled. Push results and exceptions in the callbacks become
 * health codes.
 */
#include "app/ctxteng/muxconfig/solution_config.h"

#include <exception>
#include <string>
#include <unordered_map>

#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/muxconfig/mux_push.h"
#include "app/ctxteng/muxconfig/pelgi_config.h"
#include "app/ctxteng/pelgi_alarm.h"
#include "framework/logger.h"
#include "framework/util/uuid_msg.h"
#include "tarndb/tarndb_client_interface.h"

namespace Ctxt {
namespace {

namespace db = tarvex::zem::tarndb;
namespace pelgi = tarvex::zem::pelgi;
constexpr const char* kComp = "ctxteng";

// 200 is the only success among these codes. 201 to 203 tell apart the step that failed before the
// multiplexer answered, and 204 means that the multiplexer returned a nonzero status.
constexpr int32_t kConfigured = 200;
constexpr int32_t kSerializeError = 201;
constexpr int32_t kMonitorError = 202;
constexpr int32_t kUpdateError = 203;
constexpr int32_t kMuxError = 204;

const char* ReportText(int32_t code) {
    switch (code) {
        case kConfigured:
            return "Successfully configured Mux with solution config";
        case kSerializeError:
            return "Error in serializing solution config protobuf message";
        case kMonitorError:
            return "Error in configuring Tarndb monitor for solution config message";
        case kUpdateError:
            return "Error in processing Tarndb solution config update message";
        // kMuxError has no case of its own and ends here, so a new code without a case would be
        // reported with the multiplexer's text.
        default:
            return "Error in zem-context-library while configuring zem-context-mux with solution config";
    }
}

// Takes the text from the code, so the two cannot disagree at a call site.
void Report(int32_t code) {
    ReportContextError(code, ReportText(code));
}

// The serialisation failure tag differs between the two database callbacks.
void ReportException(const char* serializeTag) {
    try {
        // Rethrows the exception that the calling catch block is handling, which lets both
        // callbacks share these handlers. It may be called only from inside a catch block: with no
        // exception in flight, `throw;` ends the process.
        throw;
    } catch (const CtxtProtobufError& e) {
        // This handler stands first because the first match wins, and serialisation failures need
        // their own tag and code 201.
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag(serializeTag)
            .put("PelgiConfig: Error in serializing solution config protobuf message, error: %s", e.what());
        Report(kSerializeError);
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX351")
            .put("PelgiConfig: Error in processing Tarndb solution config update message, error: %s",
                 e.what());
        // A list that does not parse arrives here too: Apply raises a std::runtime_error for it,
        // so it is reported as 203 and not as 201.
        Report(kUpdateError);
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX351")
            .put("PelgiConfig: Unhandled exception in processing solution config updates");
        Report(kUpdateError);
    }
}

}  // namespace

// On false, `out` may hold the part that was read before the error and must not be used. The log
// line gives the size only, since the bytes have no readable form.
bool ParseSolutionConfig(const std::string& serialised, db::GiSolutionInfoMsg* out) {
    if (out->ParseFromString(serialised)) return true;
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX351")
        .put("PelgiConfig: Solution config of %zu bytes from TarnDB does not parse, ignoring it",
             serialised.size());
    return false;
}

SolutionConfig::SolutionConfig() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: SolutionConfig constructor");
}

SolutionConfig::~SolutionConfig() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: SolutionConfig destructor");
}

// Pushes before it looks at the database, so a node without one still gives the multiplexer the
// context engine's entry. A message that cannot be serialised raises out of here, and then no
// monitor is registered.
void SolutionConfig::Init(boost::shared_ptr<zem::tarndb::TarnDbClientInterface> database) {
    db_ = std::move(database);
    // Cleared first because add_connections appends: a second Init on the same object would
    // otherwise give the entry two connections.
    contextEngineSvm_.Clear();
    contextEngineSvm_.set_solution_id("100");
    pelgi::ConnectionInfoMsg* own = contextEngineSvm_.add_connections();
    // Partner connections get type 1 in ConvertSvm; this is the one entry with type 2.
    own->set_type(2);
    own->mutable_ip_address()->set_ipv4(0);
    own->set_port(kContextEnginePort);

    auto msg = BuildContextEngineMessage();
    // `initial` is true because this message holds no partners. With false, the empty list would
    // replace the current solutions and withdraw their alarms.
    TrackSolutionConfig(*msg, true);
    // A nonzero status is reported but does not end Init, so the monitor is still set up and can
    // bring a later configuration.
    if (PelgiConfig::PushMuxConfig(msg) != 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_MUX_CTXTENG_CONFIG")
            .put("PelgiConfig: Failed to configure Mux with context engine config");
        Report(kMuxError);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("PelgiConfig: Configured Mux with context engine config");
        Report(kConfigured);
    }
    if (!db_) {
        // A node without a configuration database has no partner solutions to follow.
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX356")
            .put("PelgiConfig: Failed to configure Pelgi solution config monitor in TarnDB");
        // This follows the report of the push above, so a node without a database sends two
        // results, for example 200 and then 202.
        Report(kMonitorError);
        return;
    }
    // Through the owner's current feeder: the database keeps a module's first registration, and
    // a core started again replaces this object.
    db_->RegisterMonitorCallback(
        kModuleId,
        [](const db::MonitorUpdateMsg& update) {
            if (auto solutions = PelgiConfig::GetInstance().Solutions())
                solutions->TarnDbMonitorCallback(update);
        },
        [] {
            if (auto solutions = PelgiConfig::GetInstance().Solutions()) solutions->TarnDbBarrierCallback();
        },
        1);
    db::MonitorStatementMsg statement;
    statement.mutable_object()->set_object_type(db::GI_SOLUTION_INFO);
    statement.set_fetch_values(false);
    // The callbacks are registered before the monitor is configured, so the first update already
    // has a receiver.
    if (!db_->ConfigureMonitor({statement}, {}, kModuleId, 1)) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX356")
            .put("PelgiConfig: Failed to configure Pelgi solution config monitor in TarnDB");
        Report(kMonitorError);
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("PelgiConfig: Successsfully configured Pelgi solution config monitor in TarnDB");
}

// Reads the solution object again instead of resending a stored message, so the multiplexer gets
// the list as the database has it now. The push happens later, when the answer reaches
// TarnDbGetCallback; this call only starts the read.
void SolutionConfig::HandleMuxReconnect() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: SolutionConfig: HandleMuxReconnect");
    if (!db_) return;
    db::ObjectRequestMsg request;
    request.set_object_type(db::GI_SOLUTION_INFO);
    // The answer goes to the owner's current feeder, as the monitor's updates do: a core started
    // again (or a reset) while the read is in flight has destroyed this object.
    db_->Get(
        {request},
        [](const std::list<db::TypedObjectMsg>& objects, const zem::rpc::Status& status) {
            if (auto solutions = PelgiConfig::GetInstance().Solutions())
                solutions->TarnDbGetCallback(objects, status);
        },
        0);
}

// Only logs: each update is applied when it arrives, so nothing is left to do at the barrier.
void SolutionConfig::TarnDbBarrierCallback() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: TarnDbBarrierCallback entered");
}

// The one route from database bytes to the multiplexer. Returns the multiplexer's status, 0 for
// success, and raises for bytes that do not parse or a message that cannot be serialised, so both
// callbacks call it inside a try block.
uint32_t SolutionConfig::Apply(const std::string& serialised) {
    db::GiSolutionInfoMsg object;
    if (!ParseSolutionConfig(serialised, &object)) {
        // Pushing what parsed would hand the multiplexer a partial partner list and withdraw
        // the alarms of SVMs that are still there.
        throw std::runtime_error("solution config does not parse");
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("PelgiConfig: Pelgi solution config update detected: %s", object.ShortDebugString().c_str());
    auto msg = ProcessUpdate(object);
    // Tracking comes before the push, so the solution maps and the alarms follow the database even
    // when the multiplexer refuses the configuration.
    TrackSolutionConfig(*msg, false);
    return PelgiConfig::PushMuxConfig(msg);
}

// Handles the answer to the read that follows a reconnection. Each rejected answer is reported as
// 203 and leaves the solution maps, the alarms and the multiplexer as they were.
void SolutionConfig::TarnDbGetCallback(const std::list<db::TypedObjectMsg>& objects,
                                       const zem::rpc::Status& status) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("PelgiConfig: TarnDbGetCallback called, #objects: %zu, rpc status: %d", objects.size(),
             status.code());
    // The status comes first, so a failed read is logged as such and not as an empty
    // configuration.
    if (!status.ok()) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX355")
            .put("PelgiConfig: TarnDbGetCallback rpc status failure: %d", status.code());
        Report(kUpdateError);
        return;
    }
    // The list is tested before front(), which is undefined on an empty list. An empty value must
    // not go on either: protobuf can accept zero bytes as a message with no fields set, which
    // would look like a list without partners.
    if (objects.empty() || objects.front().value().empty()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("PelgiConfig: Solution config msg size <=0 received from TarnDB");
        Report(kUpdateError);
        return;
    }
    const db::TypedObjectMsg& first = objects.front();
    if (first.object_type() != db::GI_SOLUTION_INFO) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX354")
            .put("PelgiConfig: Callback for incorrect msg type: %d, expected GI_SOLUTION_INFO",
                 static_cast<int>(first.object_type()));
        Report(kUpdateError);
        return;
    }
    try {
        // Any nonzero status becomes 204; the status itself is not passed on.
        Report(Apply(first.value()) == 0 ? kConfigured : kMuxError);
    } catch (...) {
        ReportException("errorCode:CTX152");
    }
}

// Handles a change that the monitor saw. Unlike the read's callback, it drops an unusable update
// with a log line and no health report, because nobody asked for this data.
void SolutionConfig::TarnDbMonitorCallback(const db::MonitorUpdateMsg& update) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("PelgiConfig: Received Tarndb Monitor callback for GI_SOLUTION_INFO");
    // The last configuration and its alarms stay in force when an update carries no value.
    if (!update.has_object_type() || update.new_value().empty()) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("PelgiConfig: Ignoring TarnDb callback for empty solution config");
        return;
    }
    if (update.object_type() != db::GI_SOLUTION_INFO) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX354")
            .put("PelgiConfig: Callback for incorrect msg type: %d, expected GI_SOLUTION_INFO",
                 static_cast<int>(update.object_type()));
        return;
    }
    try {
        if (Apply(update.new_value()) != 0) {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Failed to push SolutionConfig to MUX");
            // If the multiplexer has not connected yet, this moves the state from UNINITIALIZED to
            // MUX_DISCONNECTED. Its first connect then runs HandleMuxReconnect, which reads the
            // list again and pushes it; in the other states the call changes nothing.
            PelgiConfig::GetInstance().NoteFailedPush();
            Report(kMuxError);
        } else {
            Report(kConfigured);
        }
    } catch (...) {
        ReportException("errorCode:ERR_CTXT_SERIALIZE__MSG");
    }
}

// Builds the message for Init's first push. It carries no transport node id, which ProcessUpdate
// takes from the database object.
std::shared_ptr<pelgi::MuxConfigMsg> SolutionConfig::BuildContextEngineMessage() {
    auto msg = std::make_shared<pelgi::MuxConfigMsg>();
    *msg->mutable_sol_info()->add_solutions() = contextEngineSvm_;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("PelgiConfig: Added context engine to config message");
    return msg;
}

// Builds a complete list, not a difference: an object with two SVMs gives three solutions, the
// context engine's entry and then the SVMs in database order.
std::shared_ptr<pelgi::MuxConfigMsg> SolutionConfig::ProcessUpdate(const db::GiSolutionInfoMsg& object) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: Process Update Entered");
    auto msg = std::make_shared<pelgi::MuxConfigMsg>();
    pelgi::GiSolutionInfoMsg* info = msg->mutable_sol_info();
    info->mutable_transport_node_id()->set_left(object.transport_node_id().left());
    info->mutable_transport_node_id()->set_right(object.transport_node_id().right());
    *info->add_solutions() = contextEngineSvm_;
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("PelgiConfig: Added context engine to config message");
    // Logs the message while it holds only the context engine's entry. `initial` has to be true
    // here: with false, this partial list would make each partner look removed, and its alarm
    // would be withdrawn just before Apply tracks the full list.
    TrackSolutionConfig(*msg, true);
    for (const db::GiSvmMsg& svm : object.svms()) *info->add_solutions() = ConvertSvm(svm);
    return msg;
}

// Copies field by field, since the database and the multiplexer use different message types. A
// field added to the database's SVM message reaches the multiplexer only if it is copied here.
pelgi::GiSvmMsg SolutionConfig::ConvertSvm(const db::GiSvmMsg& svm) {
    pelgi::GiSvmMsg out;
    out.set_solution_id(svm.solution_id());
    out.set_service_instance_id(svm.service_instance_id());
    for (const db::ConnectionInfoMsg& c : svm.connections()) {
        pelgi::ConnectionInfoMsg* conn = out.add_connections();
        conn->set_type(1);
        conn->mutable_ip_address()->set_ipv4(c.ip_address().ipv4());
        conn->set_port(c.port());
    }
    // The test keeps an absent configuration absent: mutable_extended_config creates the field,
    // and has_extended_config would then be true for the receiver. One that is present without
    // pairs stays present and empty.
    if (svm.has_extended_config()) {
        pelgi::ExtendedSolutionConfigMsg* ext = out.mutable_extended_config();
        for (const db::KeyValuePairMsg& kv : svm.extended_config().pairs()) {
            tarvex::zem::KeyValuePairMsg* pair = ext->add_pairs();
            pair->set_key(kv.key());
            pair->set_value(kv.value());
        }
    }
    return out;
}

// Logs the message and notes which service instance each partner runs as. With `initial` false it
// also replaces the owner's current solutions and withdraws the alarms of instances that are gone.
// The message must then hold the full list, because a partner missing from it counts as removed.
void SolutionConfig::TrackSolutionConfig(const pelgi::MuxConfigMsg& msg, bool initial) {
    const std::string hyphens(44, '-');
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("%s", hyphens.c_str());
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: Mux Solution config message dump");
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("%s", hyphens.c_str());
    PelgiConfig& config = PelgiConfig::GetInstance();
    const std::string tn = Util::UuidMsgToString(msg.sol_info().transport_node_id());
    std::unordered_map<std::string, std::string> current;
    int i = 0;
    for (const pelgi::GiSvmMsg& svm : msg.sol_info().solutions()) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put(" Solution Info %d -- sol id: %s, serviceInstance id: %s, transport node id: %s", ++i,
                 svm.solution_id().c_str(), svm.service_instance_id().c_str(), tn.c_str());
        // Built-in ids stay out of both maps. A message with solutions 100 and 7 (instance a)
        // leaves `current` as {7: a}.
        if (!PelgiConfig::IsBuiltInSolution(svm.solution_id())) {
            config.SetServiceInstanceId(svm.solution_id(), svm.service_instance_id());
            // If a solution id occurs twice, the last entry wins, both here and in the owner's
            // instance map.
            current[svm.solution_id()] = svm.service_instance_id();
        }
        for (const pelgi::ConnectionInfoMsg& c : svm.connections()) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("  Connection - type: %d, Ip: %u, Port: %u", c.type(), c.ip_address().ipv4(), c.port());
        }
        if (svm.has_extended_config()) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put(" ExtendedSolutionConfig has %d Key-Value pairs", svm.extended_config().pairs_size());
            for (const auto& kv : svm.extended_config().pairs()) {
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                    .put("  Key: %s, value: %s", kv.key().c_str(), kv.value().c_str());
            }
        }
    }
    if (initial) return;
    // The new instance ids are already stored at this point, so an SVM event that arrives now
    // changes the alarm of the new instance. The loop works on the returned copy, with no lock
    // held during the alarm calls.
    for (const auto& [solution, instance] : config.ReplaceCurrentSolutions(current)) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put(
                "PelgiConfig: SVM with SolnID: %s and ServiceInstanceId: %s has been un-deployed or "
                "re-deployed. "
                "Resetting all active alarms for this SVM",
                solution.c_str(), instance.c_str());
        // The alarm is withdrawn under the old instance id. When solution 7 moves from instance a
        // to b, the alarm of a is dropped here; later SVM events look up b and could no longer
        // reach it.
        PelgiAlarm::GetInstance().UpdateDeletedEntity(PelgiAlarm::kPartnerChannelDown, instance, 1);
    }
}

}  // namespace Ctxt
