/*
 * Answers the discovery agent through a responder installed on the zira and keeps a list of what
 * it received. Respond decodes a message, records it once by its sequence number, and returns
 * SYNC_INIT, ACK or nothing. Received, WaitFor and the counters read that list under the same
 * mutex. SendSyncInit and SendAck take the other path, as host calls that do not touch the list.
 */
#include "hostsim/mp/inventory_manager.h"

#include <algorithm>
#include <cstdio>

#include "hostsim/mp/host_request.h"
#include "hostsim/mp/sim_log.h"
#include "hostsim/mp/unified_message.h"

namespace zem::hostsim::mp {

using tarvex::zem::oxa::OxaMsg;

namespace {
// Prefers the id in the control headers and falls back to the tracking id printed as uuid text;
// empty when the envelope has neither.
std::string CorrelationIdOf(const tarvex::zem::messaging::GenericUnifiedMsg& env) {
    if (env.has_ctrl_headers() && !env.ctrl_headers().correlation_id().empty())
        return env.ctrl_headers().correlation_id();
    if (!env.has_cookies() || !env.cookies().has_tracking_id()) return std::string();
    const uint64_t hi = env.cookies().tracking_id().left();
    const uint64_t lo = env.cookies().tracking_id().right();
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return buf;
}
}  // namespace

InventoryManager::InventoryManager(std::shared_ptr<Zira> zira) : zira_(std::move(zira)) {
    zira_->SetResponder(kMpService, [this](const ReceivedMessage& record) { return Respond(record); });
}

// The responder holds a bare `this`, so it is removed before the members go away.
InventoryManager::~InventoryManager() {
    zira_->SetResponder(kMpService, nullptr);
}

// has_command() tells an OXA_INVALID that was really sent from a field left out, where command()
// would return just the default.
bool InventoryManager::IsSyncInitRequest(const OxaMsg& msg) {
    return msg.message_type() == tarvex::zem::oxa::COMMAND && msg.has_command() &&
           msg.command() == tarvex::zem::oxa::OXA_INVALID;
}

bool InventoryManager::IsHeartbeat(const OxaMsg& msg) {
    return msg.message_type() == tarvex::zem::oxa::UPDATES && msg.command() == tarvex::zem::oxa::HEARTBEAT;
}

std::string InventoryManager::HostPayload(const OxaMsg& msg) {
    const UnifiedLayout layout = UnifiedLayout::ForService(kHostService);
    return WriteUnified(layout.type_name_field, kTypeName, layout.default_field, msg.SerializeAsString());
}

// Can run more than once for one message: a withheld call comes back here when the zira releases
// it. An empty result leaves the call unanswered.
std::optional<std::string> InventoryManager::Respond(const ReceivedMessage& record) {
    const UnifiedLayout layout = UnifiedLayout::ForService(kMpService);
    UnifiedView view;
    OxaMsg msg;
    if (!ReadUnified(record.envelope.payload(), &view, layout.type_name_field) || view.embedded.empty() ||
        !msg.ParseFromString(view.embedded.front().bytes)) {
        MPSIM_LOG(LOG_LEVEL_ERROR, "inventory manager: #%llu carries no discovery message",
                  static_cast<unsigned long long>(record.seq));
        // An unreadable message gets an empty OxaMsg as its answer and is not recorded, so the
        // counters do not see it.
        return HostPayload(OxaMsg());
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A released message is found by its sequence number and its entry reused; without this the
    // counters would count it twice.
    auto known = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.seq == record.seq; });
    if (known == seen_.end()) {
        seen_.push_back({record.seq, CorrelationIdOf(record.envelope), msg, false});
        // push_back may move the vector's storage, so the iterator is taken afresh.
        known = seen_.end() - 1;
        MPSIM_LOG(LOG_LEVEL_INFO, "inventory manager: #%llu type %d command %d objects %d corr %s",
                  static_cast<unsigned long long>(record.seq), static_cast<int>(msg.message_type()),
                  static_cast<int>(msg.command()), msg.inventory_objects_size(),
                  known->correlationId.c_str());
    }
    OxaMsg answer;
    answer.set_message_type(tarvex::zem::oxa::COMMAND);
    if (IsSyncInitRequest(msg)) {
        answer.set_command(tarvex::zem::oxa::SYNC_INIT);
    } else {
        // Only ACKs are withheld; a sync-init request is answered above in any case. The entry
        // stays with acked false, and waiters are still woken because it may be new.
        if (withhold_) {
            cv_.notify_all();
            return std::nullopt;
        }
        answer.set_command(tarvex::zem::oxa::ACK);
    }
    // Set before the answer is returned, so a waiter that sees acked may run before the agent has
    // the reply.
    known->acked = true;
    cv_.notify_all();
    return HostPayload(answer);
}

// Takes effect at the next Respond; calls already held stay held until the zira releases them.
void InventoryManager::SetWithholdAcks(bool withhold) {
    std::lock_guard<std::mutex> lock(mu_);
    withhold_ = withhold;
}

// An empty correlation id is replaced by a new one in MakeHostRequest, as SendSyncInit relies on.
uint64_t InventoryManager::SendCommand(tarvex::zem::oxa::OxaCommand command,
                                       const std::string& correlationId) {
    OxaMsg msg;
    msg.set_message_type(tarvex::zem::oxa::COMMAND);
    msg.set_command(command);
    HostCall call;
    call.target = kAppType;
    call.service = kHostService;
    call.request = MakeHostRequest(kHostService, kTypeName, msg.SerializeAsString(), correlationId);
    return zira_->CallHost(call);
}

uint64_t InventoryManager::SendSyncInit() {
    return SendCommand(tarvex::zem::oxa::SYNC_INIT, std::string());
}

uint64_t InventoryManager::SendAck(const std::string& correlationId) {
    return SendCommand(tarvex::zem::oxa::ACK, correlationId);
}

std::vector<InventoryManager::Seen> InventoryManager::Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

// Messages already received are tried first, in order of arrival, and a copy of the match is
// returned, or nothing at the timeout. `match` runs with mu_ held, so it must not call this
// object's locking methods, or it deadlocks.
std::optional<InventoryManager::Seen> InventoryManager::WaitFor(const std::function<bool(const Seen&)>& match,
                                                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Seen> found;
    cv_.wait_for(lock, timeout, [&] {
        for (const Seen& s : seen_) {
            if (match(s)) {
                found = s;
                return true;
            }
        }
        return false;
    });
    return found;
}

size_t InventoryManager::CountSyncInitRequests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return IsSyncInitRequest(s.msg); });
}

size_t InventoryManager::CountFullSyncs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count_if(seen_.begin(), seen_.end(),
                         [](const Seen& s) { return s.msg.message_type() == tarvex::zem::oxa::FULL_SYNC; });
}

// Heartbeats are UPDATES messages too and are left out here: two updates and one heartbeat give 2,
// and CountHeartbeats gives 1.
size_t InventoryManager::CountUpdates() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) {
        return s.msg.message_type() == tarvex::zem::oxa::UPDATES && !IsHeartbeat(s.msg);
    });
}

size_t InventoryManager::CountHeartbeats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return IsHeartbeat(s.msg); });
}

}  // namespace zem::hostsim::mp
