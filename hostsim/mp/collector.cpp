/*
 * Plays the alarms collector for a zira. OnMessage, reached through the role from AsRole, unwraps
 * a CollectorMpService message, picks the scripted answer if it is a reset or source-sync request,
 * and appends it to records_. Records, OfType and WaitFor read that list under the mutex that also
 * guards the scripted answers. The other direction keeps no state: Request and SyncRequest build a
 * host call, ReplyOf decodes its result, and Run drives both from text commands. An answer must be
 * scripted before the request arrives, because OnMessage reads it at that moment.
 */
#include "hostsim/mp/collector.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "hostsim/mp/host_request.h"
#include "hostsim/mp/sim_log.h"
#include "hostsim/mp/unified_message.h"

namespace zem::hostsim::mp {

namespace mon = tarvex::zem::monitoring;

namespace {

// Prints the two 64-bit halves of the tracking id as uuid text, or returns an empty string when
// the envelope has none. A left half of 0x0123456789ab4def gives "01234567-89ab-4def"; the right
// half supplies the last 4 and 12 digits. The text is 36 characters, so buf has room for it and
// the terminating zero.
std::string Tracking(const tarvex::zem::messaging::GenericUnifiedMsg& env) {
    if (!env.has_cookies() || !env.cookies().has_tracking_id()) return std::string();
    const uint64_t hi = env.cookies().tracking_id().left();
    const uint64_t lo = env.cookies().tracking_id().right();
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%012" PRIx64,
                  hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff, lo >> 48,
                  static_cast<uint64_t>(lo & 0xffffffffffffULL));
    return buf;
}

std::string HostUnified(const mon::CollectorHostMsg& msg) {
    const UnifiedLayout layout = UnifiedLayout::ForService(Collector::kHostService);
    return WriteUnified(layout.type_name_field, Collector::kHostMsgType,
                        layout.FieldFor(Collector::kHostMsgType), msg.SerializeAsString());
}

}  // namespace

// The lambda keeps a bare `this`, so a role still installed after the collector is gone would call
// into freed memory.
Zira::Role Collector::AsRole() {
    return [this](const ReceivedMessage& record) { return OnMessage(record); };
}

void Collector::SetResetAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    reset_ = answer;
}

void Collector::SetSourceSyncAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    sourceSync_ = answer;
}

// An empty result means the collector has no answer to give, either because the message is not for
// it or because its type expects none; only the latter is recorded. A withheld request instead
// returns an answer with `withhold` set, so the two cases stay distinct for the zira.
std::optional<Zira::RoleAnswer> Collector::OnMessage(const ReceivedMessage& record) {
    if (record.service != kMpService || !record.unified_ok) return std::nullopt;
    const UnifiedLayout layout = UnifiedLayout::ForService(kMpService);
    UnifiedView view;
    if (!ReadUnified(record.envelope.payload(), &view, layout.type_name_field) || view.embedded.empty())
        return std::nullopt;
    Record r;
    r.tracking = Tracking(record.envelope);
    r.method = record.method;
    // A payload that does not parse is logged and dropped before the list is touched, so WaitFor
    // never counts it.
    if (!r.msg.ParseFromString(view.embedded.front().bytes)) {
        MPSIM_LOG(LOG_LEVEL_WARNING, "collector: a CollectorMpMsg that does not parse");
        return std::nullopt;
    }
    MPSIM_LOG(LOG_LEVEL_INFO, "collector: %s type %d (%s)", record.method.c_str(),
              static_cast<int>(r.msg.msg_type()), r.tracking.c_str());
    std::optional<Zira::RoleAnswer> answer;
    // Taken only after parsing, and held to the end, so the scripted answer and the new record are
    // handled as one step against the setters and Clear.
    std::lock_guard<std::mutex> lock(mu_);
    const int type = r.msg.msg_type();
    if (type == mon::COLLECTOR_MP_RESET_REQUEST || type == mon::COLLECTOR_MP_SOURCE_SYNC_REQUEST) {
        const bool reset = type == mon::COLLECTOR_MP_RESET_REQUEST;
        const Answer how = reset ? reset_ : sourceSync_;
        answer = Zira::RoleAnswer();
        if (how == Answer::kWithhold) {
            answer->withhold = true;
        } else {
            mon::CollectorHostMsg reply;
            if (reset) {
                reply.set_msg_type(mon::COLLECTOR_HOST_RESET_RESPONSE);
                // kFalse still sends a response, with success false; only kWithhold sends nothing.
                reply.mutable_reset_response_msg()->set_success(how == Answer::kSuccess);
            } else {
                reply.set_msg_type(mon::COLLECTOR_HOST_SOURCE_SYNC_RESPONSE);
                reply.mutable_source_sync_response_msg()->set_success(how == Answer::kSuccess);
            }
            answer->payload = HostUnified(reply);
        }
    }
    // Requests are recorded whatever the answer, withheld ones included. This happens before the
    // answer is returned, so a test woken by WaitFor may run before the agent has its reply.
    records_.push_back(std::move(r));
    cv_.notify_all();
    return answer;
}

std::vector<Collector::Record> Collector::Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

std::vector<Collector::Record> Collector::OfType(int msgType) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Record> out;
    for (const Record& r : records_)
        if (r.msg.msg_type() == msgType) out.push_back(r);
    return out;
}

// Counts what has arrived since the last Clear, not since the call, so messages already recorded
// count and a `count` of 0 returns true at once. At the limit the result is whether the count was
// reached by then.
bool Collector::WaitFor(int msgType, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
        size_t n = 0;
        for (const Record& r : records_) n += r.msg.msg_type() == msgType ? 1 : 0;
        return n >= count;
    });
}

// Empties only the records; the scripted answers stay as they were set.
void Collector::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
}

HostCall Collector::Request(const std::string& agent, const std::string& correlationId,
                            mon::CollectorHostMsgType type) {
    mon::CollectorHostMsg msg;
    msg.set_msg_type(type);
    HostCall call;
    call.target = agent;
    call.service = kHostService;
    call.request = MakeHostRequest(kHostService, kHostMsgType, msg.SerializeAsString(), correlationId);
    return call;
}

HostCall Collector::SyncRequest(const std::string& agent, const std::string& correlationId,
                                const std::string& source, uint32_t feature, uint32_t eventType,
                                const std::string& entityUuid) {
    mon::CollectorHostMsg msg;
    msg.set_msg_type(mon::COLLECTOR_HOST_SYNC_REQUEST);
    mon::MonitoringSyncRequestMsg* sync = msg.mutable_sync_request_msg();
    if (!source.empty()) sync->set_source_id(source);
    sync->set_feature_id(feature);
    sync->set_event_type_id(eventType);
    unsigned long long a = 0, b = 0, c = 0, d = 0, e = 0;
    // The entity id is set only if all five groups are read; otherwise the request goes out
    // without one and no error is reported. For "01234567-89ab-4def-8123-456789abcdef", left
    // becomes 0x0123456789ab4def and right 0x8123456789abcdef.
    if (std::sscanf(entityUuid.c_str(), "%8llx-%4llx-%4llx-%4llx-%12llx", &a, &b, &c, &d, &e) == 5) {
        sync->mutable_entity_id()->set_left((a << 32) | (b << 16) | c);
        sync->mutable_entity_id()->set_right((d << 48) | e);
    }
    HostCall call;
    call.target = agent;
    call.service = kHostService;
    call.request = MakeHostRequest(kHostService, kHostMsgType, msg.SerializeAsString(), correlationId);
    return call;
}

// Looks only at the first reply and the first message embedded in it.
bool Collector::ReplyOf(const HostCallResult& result, mon::CollectorMpMsg* out) {
    if (result.replies.empty()) return false;
    const UnifiedLayout layout = UnifiedLayout::ForService(kMpService);
    UnifiedView view;
    if (!ReadUnified(result.replies.front().payload(), &view, layout.type_name_field) ||
        view.embedded.empty())
        return false;
    return out->ParseFromString(view.embedded.front().bytes);
}

// The first word is read but not checked. In "collector sync SRC 1 2 UUID", a is SRC, b is 1, c is
// 2 and d is UUID. Missing words stay empty, so a sync without its entity falls through to the
// usage text.
std::string Collector::Run(Zira& zira, const std::string& line) {
    std::istringstream in(line);
    std::string word, what, a, b, c, d;
    in >> word >> what >> a >> b >> c >> d;
    // Leaves *out unset for an unknown word, which is why `how` is read only after this returns
    // true.
    auto answer = [](const std::string& w, Answer* out) {
        if (w == "success")
            *out = Answer::kSuccess;
        else if (w == "false")
            *out = Answer::kFalse;
        else if (w == "withhold")
            *out = Answer::kWithhold;
        else
            return false;
        return true;
    };
    Answer how;
    if (what == "reset" && answer(a, &how)) return SetResetAnswer(how), "ok\n";
    if (what == "source-sync" && answer(a, &how)) return SetSourceSyncAnswer(how), "ok\n";
    if (what == "records") {
        std::string out;
        for (const Record& r : Records())
            out += r.method + " type " + std::to_string(r.msg.msg_type()) + " " + r.tracking + "\n";
        return out;
    }
    HostCall call;
    if (what == "sync" && !d.empty()) {
        // strtoul turns text that is not a number into 0, so such a feature or type is sent as 0.
        call = SyncRequest("AlarmsProvider", NewCorrelationId(), a,
                           static_cast<uint32_t>(std::strtoul(b.c_str(), nullptr, 10)),
                           static_cast<uint32_t>(std::strtoul(c.c_str(), nullptr, 10)), d);
    } else if (what == "full-sync") {
        call = Request("AlarmsProvider", NewCorrelationId(), mon::COLLECTOR_HOST_FULL_SYNC_REQUEST);
    } else if (what == "status-full-sync") {
        call = Request("AlarmsProvider", NewCorrelationId(), mon::COLLECTOR_HOST_STATUS_FULL_SYNC_REQUEST);
    } else {
        return "error: collector reset|source-sync success|false|withhold | records | sync SOURCE FEATURE "
               "TYPE "
               "ENTITY | full-sync | status-full-sync\n";
    }
    const uint64_t id = zira.CallHost(call);
    // Blocks the caller for up to ten seconds. mu_ is not held here, so OnMessage can go on
    // recording in the meantime.
    std::optional<HostCallResult> result = zira.WaitHostCall(id, std::chrono::seconds(10));
    mon::CollectorMpMsg reply;
    if (!result || !result->done) return "error: no answer\n";
    if (!ReplyOf(*result, &reply)) return "answered with status " + std::to_string(result->code) + "\n";
    return "answer: " + reply.ShortDebugString() + "\n";
}

}  // namespace zem::hostsim::mp
