/*
 * Keeps one entry per method name, which Fail and Delay write and Take reads and counts down,
 * under one mutex.
 */
#include "hostsim/tarndb/fault_plan.h"

namespace zem::hostsim::tarndb {

bool FaultPlan::KnownMethod(const std::string& method) {
    static const char* const kMethods[] = {
        "Modify",    "Get",       "Query",    "Monitor",   "ConfigureMonitor",
        "CreateVDb", "DeleteVDb", "GetVDbId", "GetSchema", "GetSchemaVersion",
        "Echo"};
    for (const char* m : kMethods)
        if (method == m) return true;
    return false;
}

bool FaultPlan::Fail(const std::string& method, int32_t code, const std::string& text, int count) {
    if (!KnownMethod(method)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    // Creates the entry if needed and leaves its delay alone, so a failure and a delay can be set
    // in either order and act together.
    Entry& e = entries_[method];
    e.code = code;
    e.text = text.empty() ? "injected failure" : text;
    // Code 0 leaves nothing to count, whatever count says, and Take then reports no failure.
    e.remaining = code == 0 ? 0 : count;
    return true;
}

bool FaultPlan::Delay(const std::string& method, std::chrono::milliseconds delay) {
    if (!KnownMethod(method) || delay.count() < 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    entries_[method].delay = delay;
    return true;
}

void FaultPlan::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
}

FaultPlan::Action FaultPlan::Take(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu_);
    Action a;
    auto it = entries_.find(method);
    if (it == entries_.end()) return a;
    Entry& e = it->second;
    a.delay = e.delay;
    if (e.remaining != 0) {
        a.fail = rpc::AppStatus(e.code, e.text);
        // A negative count is never lowered, so it fails without end. A count of 2 goes 2, 1, 0,
        // and the third call passes.
        if (e.remaining > 0) --e.remaining;
    }
    return a;
}

}  // namespace zem::hostsim::tarndb
