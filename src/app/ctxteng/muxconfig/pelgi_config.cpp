/*
 * Turns multiplexer and SVM connection events into configuration resends and partner-channel alarm
 * changes. Init publishes the feeders and then starts them; the solution feeder fills the two
 * solution maps, which the event handlers read later, so an event that comes before the first
 * partner configuration finds no alarm to change. The connection state decides what a connect
 * does: only one that finds MUX_DISCONNECTED makes the feeders send again. The handlers copy what
 * they need out of the locked maps and call the feeders and the alarm source with no lock held.
 */
#include "app/ctxteng/muxconfig/pelgi_config.h"

#include <vector>

#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/muxconfig/am_config.h"
#include "app/ctxteng/muxconfig/mux_push.h"
#include "app/ctxteng/muxconfig/solution_config.h"
#include "app/ctxteng/muxconfig/vm_config.h"
#include "app/ctxteng/pelgi_alarm.h"
#include "framework/logger.h"
#include "proto/pelgi.pb.h"

namespace Ctxt {
namespace {
constexpr const char* kComp = "ctxteng";

// The log lines of one partner-channel alarm step; each takes the solution id and then the
// service instance id.
struct AlarmTexts {
    const char* done;  // at trace level
    const char* failTag;
    const char* failed;
};

// Raises (`raise`) or resets the partner-channel-down alarm of `instance`, and logs the outcome.
// True when the alarm source took the change.
bool PartnerChannelAlarm(bool raise, const std::string& solution, const std::string& instance,
                         const AlarmTexts& texts) {
    // The alarm source is told the service instance only; the solution id serves the log lines.
    auto& alarms = PelgiAlarm::GetInstance();
    const bool ok = raise ? alarms.SetAlarm(PelgiAlarm::kPartnerChannelDown, instance)
                          : alarms.ResetAlarm(PelgiAlarm::kPartnerChannelDown, instance);
    if (ok) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put(texts.done, solution.c_str(), instance.c_str());
    } else {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag(texts.failTag)
            .put(texts.failed, solution.c_str(), instance.c_str());
    }
    return ok;
}

// `solution` has no service instance id, so no alarm of it can change; `text` takes the solution id.
void LogNoInstance(const char* text, const std::string& solution) {
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX353").put(text, solution.c_str());
}
}  // namespace

// The comparison is by exact text, so "0100" counts as a partner. TrackSolutionConfig keeps
// built-in ids out of the solution maps and SvmEventInstance stops their SVM events, so they take
// no part in the alarms.
bool PelgiConfig::IsBuiltInSolution(const std::string& solutionId) {
    return solutionId == "100" || solutionId == "6341068275337662464";
}

// The function-local static is built on the first call, and the language makes concurrent first
// calls wait for that one construction.
PelgiConfig& PelgiConfig::GetInstance() {
    static PelgiConfig config;
    return config;
}

PelgiConfig::PelgiConfig() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: constructor");
}

PelgiConfig::~PelgiConfig() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: destructor");
    std::lock_guard<std::mutex> guard(feederLock_);
    solutionConfig_.reset();
    vmConfig_.reset();
    amConfig_.reset();
}

// Returns a shared copy, so a caller can finish its work on the feeder while Init, Shutdown or
// Reset drops the owner's reference. The result is null before Init, after Shutdown and after
// Reset; callers must test it.
std::shared_ptr<AMConfig> PelgiConfig::Am() {
    std::lock_guard<std::mutex> guard(feederLock_);
    return amConfig_;
}

// Null before Init and after Reset; unlike the AM feeder, this one outlives Shutdown.
std::shared_ptr<VmConfig> PelgiConfig::Vms() {
    std::lock_guard<std::mutex> guard(feederLock_);
    return vmConfig_;
}

std::shared_ptr<SolutionConfig> PelgiConfig::Solutions() {
    std::lock_guard<std::mutex> guard(feederLock_);
    return solutionConfig_;
}

// A second Init replaces all three feeders in one locked step. An exception from the solution
// feeder's first push leaves the new feeders published but skips the AM monitor and the start of
// the alarm source.
void PelgiConfig::Init(boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db,
                       boost::shared_ptr<zem::olk::OLKService> profiles) {
    auto vms = std::make_shared<VmConfig>();
    auto solutions = std::make_shared<SolutionConfig>();
    auto am = std::make_shared<AMConfig>();
    {
        std::lock_guard<std::mutex> guard(feederLock_);
        vmConfig_ = vms;
        solutionConfig_ = solutions;
        amConfig_ = am;
    }
    // The feeders start outside the lock: database callbacks fetch their feeder through
    // Solutions(), which takes feederLock_, and a std::mutex must not be locked twice by one
    // thread. They are already published, so an update that arrives during the start reaches the
    // new object.
    vms->Register(std::move(profiles));
    solutions->Init(db);
    am->ConfigureTarnDbMonitor(db);
    PelgiAlarm::GetInstance().Init();
}

// The solution and VM feeders stay in place, so Solutions() and Vms() still answer afterwards,
// while a reconnection passes over the AM feeder.
void PelgiConfig::Shutdown() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: Shutdown");
    PelgiAlarm::GetInstance().Shutdown();
    // A stopped agent writes no more runtime status: the AM feeder's database callbacks find no
    // feeder from here on. (At the take-down the closing transport fails the reads in flight; a
    // write started from that failure would never be sent, nor its call ended.)
    std::lock_guard<std::mutex> guard(feederLock_);
    amConfig_.reset();
}

// Each lock is released before the next is taken, so no thread can meet a nested order here. The
// connection state goes back last, after the feeders and the maps are empty.
void PelgiConfig::Reset() {
    {
        std::lock_guard<std::mutex> guard(feederLock_);
        solutionConfig_.reset();
        vmConfig_.reset();
        amConfig_.reset();
    }
    {
        Locks::ScopedLock guard(&solutionLock_);
        currentSolutions_.clear();
        svmDisconnected_.clear();
    }
    {
        Locks::ScopedLock guard(&serviceInstanceLock_);
        serviceInstances_.clear();
    }
    muxConnectionState_ = UNINITIALIZED;
}

PelgiConfig::MuxConnectionState PelgiConfig::GetMuxConnectionState() const {
    return static_cast<MuxConnectionState>(muxConnectionState_.load());
}

// Sets the state whatever it was before. UNINITIALIZED is stored without a log line.
void PelgiConfig::SetMuxConnectionState(MuxConnectionState state) {
    muxConnectionState_ = state;
    if (state == MUX_CONNECTED) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("MUX connection state has been set to MUX_CONNECTED");
    } else if (state == MUX_DISCONNECTED) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("MUX connection state has been set to MUX_DISCONNECTED");
    }
}

void PelgiConfig::SetMuxConnectionStateIfUninitialized(MuxConnectionState state) {
    int expected = UNINITIALIZED;
    // The exchange succeeds only from UNINITIALIZED. If a connect has stored MUX_CONNECTED (1)
    // first, `expected` becomes 1, the state stays as it is and nothing is logged.
    if (muxConnectionState_.compare_exchange_strong(expected, state)) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put(state == MUX_CONNECTED ? "MUX connection state has been set to MUX_CONNECTED"
                                        : "MUX connection state has been set to MUX_DISCONNECTED");
    }
}

void PelgiConfig::NoteFailedPush() {
    // This test only keeps the log line away from the other states. A connect may still arrive
    // after it, which is why the change itself goes through the compare-and-exchange and cannot
    // overwrite MUX_CONNECTED.
    if (GetMuxConnectionState() != UNINITIALIZED) return;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Changing muxConnectionState from UNINITIALIZED to MUX_DISCONNECTED");
    SetMuxConnectionStateIfUninitialized(MUX_DISCONNECTED);
}

// Two kinds of failure leave here differently: a message that cannot be serialised raises, and a
// multiplexer that refuses the configuration gives a nonzero status. Callers have to handle both.
uint32_t PelgiConfig::PushMuxConfig(const std::shared_ptr<tarvex::zem::pelgi::MuxConfigMsg>& msg) {
    const size_t size = msg->ByteSizeLong();
    std::vector<uint8_t> buffer(size);
    if (size > UINT32_MAX || !msg->SerializeToArray(buffer.data(), static_cast<int>(size))) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX152")
            .put("PelgiConfig: Failed to serialize MuxConfigMsg");
        throw CtxtProtobufError("Failed to serialize MuxConfigMsg");
    }
    // The bytes belong to the local vector and are freed when this function returns.
    return OVSecUtil::ConfigureMux(buffer.data(), static_cast<uint32_t>(size));
}

// The state found on entry selects one of three cases. UNINITIALIZED only records the connection,
// because no push is known to have failed. MUX_CONNECTED is a repeated event and changes nothing.
// MUX_DISCONNECTED makes the feeders resend and then clears the alarms. For example, a monitor
// push that fails before the first connect moves the state from 0 to 2 through NoteFailedPush, so
// that first connect takes the reconnect case.
void PelgiConfig::HandleMuxConnect() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: Handle Mux connect");
    const int state = muxConnectionState_.load();
    if (state == UNINITIALIZED) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("PelgiConfig: Mux connecting for first time case");
        muxConnectionState_ = MUX_CONNECTED;
        return;
    }
    if (state == MUX_CONNECTED) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("PelgiConfig: Mux is already connected!");
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("PelgiConfig: Mux reconnect case");
    // Each getter's copy keeps its feeder alive for the length of the call, and a missing feeder
    // is passed over.
    if (auto vms = Vms()) vms->HandleMuxReconnect();
    if (auto solutions = Solutions()) solutions->HandleMuxReconnect();
    if (auto am = Am()) am->HandleMuxReconnect();
    // Stored after the resends have been started: if an exception left one of them, the state
    // would stay MUX_DISCONNECTED and the next connect event would try again.
    muxConnectionState_ = MUX_CONNECTED;

    const AlarmTexts texts{
        "PelgiConfig: Successfully reset previous ENDPOINT_PROTECTION_PARTNER_CHANNEL_DOWN alarm on MUX "
        "connect event for SolutionID: %s and ServiceInstanceId: %s",
        "errorCode:CTX171",
        "PelgiConfig: Failed to reset ENDPOINT_PROTECTION_PARTNER_CHANNEL_DOWN alarm on MUX connect event "
        "for SolutionID: %s and ServiceInstanceId: %s"};
    // Solutions whose own SVM is down are skipped, since the multiplexer's return does not bring
    // their channel back. Their alarm waits for HandleSvmToMuxConnected.
    const auto clear = SolutionsWithInstance(
        "PelgiConfig: ServiceInstanceId is empty, cannot raise alarm for MUX connected for SolutionID: %s.",
        true);
    for (const auto& [solution, instance] : clear) PartnerChannelAlarm(false, solution, instance, texts);
}

// Raises the alarm for each current partner solution that has an instance id, but only on the step
// from MUX_CONNECTED to MUX_DISCONNECTED, so a repeated disconnect does not raise it again.
void PelgiConfig::HandleMuxDisconnect() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: Handle Mux disconnected");
    const int state = muxConnectionState_.load();
    if (state == UNINITIALIZED) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("PelgiConfig: Mux disconnect received without a connect!");
        // No alarm is raised here, yet the state still changes, so the next connect takes the
        // reconnect case and the feeders resend.
        muxConnectionState_ = MUX_DISCONNECTED;
        return;
    }
    if (state == MUX_DISCONNECTED) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("PelgiConfig: Mux is already disconnected!");
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("PelgiConfig: Mux disconnect case");
    // The state changes before the alarms are raised, so other threads that ask for it meanwhile
    // already see the multiplexer as gone.
    SetMuxConnectionState(MUX_DISCONNECTED);
    const AlarmTexts texts{
        "PelgiConfig: Successfully raised ENDPOINT_PROTECTION_PARTNER_CHANNEL_DOWN alarm for MUX disconnect "
        "event of solution: %s with ServiceInstanceId: %s",
        "errorCode:CTX172",
        "PelgiConfig: Failed to raise ENDPOINT_PROTECTION_PARTNER_CHANNEL_DOWN alarm for MUX disconnect "
        "event "
        "of solution: %s with ServiceInstanceId: %s"};
    // Solutions with a down SVM are included here, unlike on a connect: with the multiplexer gone,
    // no partner has a channel.
    const auto raise = SolutionsWithInstance(
        "PelgiConfig: ServiceInstanceId is empty, cannot raise alarm for MUX disconnected event for "
        "SolutionID: %s.",
        false);
    for (const auto& [solution, instance] : raise) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put(
                "PelgiConfig: SVM with SolnID: %s and ServiceInstanceId: %s has been disconnected from MUX "
                "due to MUX failure.",
                solution.c_str(), instance.c_str());
        PartnerChannelAlarm(true, solution, instance, texts);
    }
}

// Raises the alarm of one solution and remembers the solution in svmDisconnected_, so that a later
// multiplexer reconnection leaves that alarm standing.
void PelgiConfig::HandleSvmToMuxDisconnected(const std::string& solutionId) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: Handle SVM to MUX disconnected");
    const std::string instance = SvmEventInstance(
        solutionId, "PelgiConfig: Won't raise alarm for SVM to MUX disconnected for SolutionID: %s",
        "PelgiConfig: ServiceInstanceId is empty, cannot raise alarm for SVM to MUX disconnected for "
        "SolutionID: %s.");
    const AlarmTexts texts{
        "PelgiConfig: Successfully raised alarm for SVM to MUX disconnected for SolutionID: %s and "
        "ServiceInstanceId: %s",
        "errorCode:CTX175",
        "PelgiConfig: Failed to raise alarm for SVM to MUX disconnected for SolutionID: %s and "
        "ServiceInstanceId: %s"};
    // Only an alarm that the source has taken leads to a map entry. The call is made before
    // solutionLock_ is taken, so the lock is not held across it.
    if (instance.empty() || !PartnerChannelAlarm(true, solutionId, instance, texts)) return;
    Locks::ScopedLock guard(&solutionLock_);
    // emplace keeps an existing entry, so a repeated event logs nothing. The map is consulted by
    // solution id alone.
    if (svmDisconnected_.emplace(solutionId, instance).second) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put(
                "PelgiConfig: Successfully added solution: %s with serviceInstanceId: %s to SVM disconnect "
                "map",
                solutionId.c_str(), instance.c_str());
    }
}

// The counterpart of HandleSvmToMuxDisconnected: resets the alarm, then forgets that the SVM was
// down.
void PelgiConfig::HandleSvmToMuxConnected(const std::string& solutionId) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiConfig: Handle SVM to MUX connected");
    const std::string instance = SvmEventInstance(
        solutionId, "PelgiConfig: Won't suppress any alarm for SVM to MUX connected for SolutionID: %s",
        "PelgiConfig: ServiceInstanceId is empty, cannot suppress alarm for MUX to SVM connected for "
        "SolutionID : %s.");
    const AlarmTexts texts{
        "PelgiConfig: Successfully reset alarm for SVM to MUX disconnected for SolutionID: %s and "
        "ServiceInstanceId: %s",
        "errorCode:CTX174",
        "PelgiConfig: Failed to reset alarm for SVM to MUX disconnected for SolutionID: %s and "
        "ServiceInstanceId: %s"};
    // When the reset fails, the solution stays in the map, and a multiplexer reconnection goes on
    // treating its SVM as down.
    if (instance.empty() || !PartnerChannelAlarm(false, solutionId, instance, texts)) return;
    Locks::ScopedLock guard(&solutionLock_);
    // erase returns 0 for a solution that was not recorded as down, for instance on an SVM's first
    // connect; the alarm has been reset all the same.
    if (svmDisconnected_.erase(solutionId) != 0) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put(
                "PelgiConfig: Successfully removed solution: %s with serviceInstanceId: %s from SVM "
                "disconnect map "
                "as the SVM is now active",
                solutionId.c_str(), instance.c_str());
    }
}

// The empty string tells both SVM handlers to stop. It covers a built-in id, an id that was never
// configured and one configured with an empty instance; an unknown id logs two error lines, one
// from GetServiceInstanceId and one here.
std::string PelgiConfig::SvmEventInstance(const std::string& solutionId, const char* builtIn,
                                          const char* noInstance) {
    if (IsBuiltInSolution(solutionId)) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put(builtIn, solutionId.c_str());
        return std::string();
    }
    std::string instance = GetServiceInstanceId(solutionId);
    if (instance.empty()) LogNoInstance(noInstance, solutionId);
    return instance;
}

// Returns copies, so the caller can go through them and call the alarm source after solutionLock_
// is released. With current solutions 7 (instance a) and 8 (instance b), and 8 recorded as down, a
// connect gets only (7, a) and a disconnect gets both.
std::vector<std::pair<std::string, std::string>> PelgiConfig::SolutionsWithInstance(const char* noInstance,
                                                                                    bool skipDownSvms) {
    std::vector<std::pair<std::string, std::string>> found;
    Locks::ScopedLock guard(&solutionLock_);
    for (const auto& [solution, instance] : currentSolutions_) {
        // Tested before the empty instance, so a solution that is down gets the trace line and not
        // the error.
        if (skipDownSvms && svmDisconnected_.count(solution) != 0) {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put(
                    "PelgiConfig: Not suppressing alarm for Solution: %s with ServiceInstanceId: %s on MUX "
                    "re-connect as the SVM is down.",
                    solution.c_str(), instance.c_str());
        } else if (instance.empty()) {
            LogNoInstance(noInstance, solution);
        } else {
            found.emplace_back(solution, instance);
        }
    }
    return found;
}

// Entries are added or overwritten here and leave the map only in Reset, so the instance of a
// solution that has dropped out of the configuration can still be looked up.
void PelgiConfig::SetServiceInstanceId(const std::string& solutionId, const std::string& serviceInstanceId) {
    Locks::ScopedLock guard(&serviceInstanceLock_);
    auto it = serviceInstances_.find(solutionId);
    if (it != serviceInstances_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("PelgiConfig: Replacing ServiceInstanceId: %s by %s for SolnId: %s in internal map ",
                 it->second.c_str(), serviceInstanceId.c_str(), solutionId.c_str());
    } else {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("PelgiConfig: Setting ServiceInstanceId: %s for SolnId: %s in internal map",
                 serviceInstanceId.c_str(), solutionId.c_str());
    }
    serviceInstances_[solutionId] = serviceInstanceId;
}

// Returns a copy, because a reference into the map could be overwritten by another thread once the
// lock is gone.
std::string PelgiConfig::GetServiceInstanceId(const std::string& solutionId) {
    Locks::ScopedLock guard(&serviceInstanceLock_);
    auto it = serviceInstances_.find(solutionId);
    if (it != serviceInstances_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("PelgiConfig: Got ServiceInstanceId: %s for SolnId: %s", it->second.c_str(),
                 solutionId.c_str());
        return it->second;
    }
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:ERR_CTXT_SERVICE_INSTANCE_NOT_FOUND")
        .put("PelgiConfig: Failed to get ServiceInstanceId for SolnId: %s", solutionId.c_str());
    return std::string();
}

// Compares and replaces under one lock, so no event handler sees a half-changed set. Going from
// {A:1, B:2, C:3} to {A:1, B:5, D:4} returns (B,2) and (C,3): A is unchanged, and the new D is not
// reported. The first configuration returns nothing, since the old set is empty.
std::vector<std::pair<std::string, std::string>> PelgiConfig::ReplaceCurrentSolutions(
    const std::unordered_map<std::string, std::string>& solutions) {
    std::vector<std::pair<std::string, std::string>> changed;
    Locks::ScopedLock guard(&solutionLock_);
    for (const auto& [solution, instance] : currentSolutions_) {
        auto it = solutions.find(solution);
        if (it == solutions.end()) {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("PelgiConfig: SolnID: %s is no longer present in the new solution config.",
                     solution.c_str());
            changed.emplace_back(solution, instance);
        } else if (it->second != instance) {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("PelgiConfig: Service Instance ID for SolnID: %s has changed.", solution.c_str());
            // The old instance is returned, not the new one, because a standing alarm was raised
            // under the old one.
            changed.emplace_back(solution, instance);
        }
    }
    currentSolutions_ = solutions;
    return changed;
}

std::unordered_map<std::string, std::string> PelgiConfig::CurrentSolutions() {
    Locks::ScopedLock guard(&solutionLock_);
    return currentSolutions_;
}

}  // namespace Ctxt
