/*
 * Records in memory what the attached clients send: heartbeats, collected messages and
 * notification answers, plus the last beat of each process for liveness. Client threads write
 * through the Record methods, which signal `recorded_` so that waiting readers check their count
 * again. In the other direction, Advance wakes the clients and DeliverNotifications queues work on
 * one of them. The agent's `mu_` is taken before a client's lock, so a client must release its own
 * before it calls a method here that locks; the clock reads use only atomics.
 */
#include "platform/hvia/health_agent.h"

#include <algorithm>

#include "platform/hvia/hvia_pm_client.h"
#include "platform/hvia/timestamp.h"
#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::hvia {

namespace {

uint64_t WallMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Unaffected by changes of the system time; its values can't be compared with those of WallMs.
uint64_t MonotonicMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

template <typename T>
void Append(std::deque<T>& records, T record) {
    records.push_back(std::move(record));
    while (records.size() > HealthAgent::kMaxRecords) records.pop_front();
}

}  // namespace

uint64_t GetTimestamp() {
    return HealthAgent::Instance().NowMs();
}

HealthAgent& HealthAgent::Instance() {
    static HealthAgent* agent = new HealthAgent();  // never destroyed: clients may outlive statics
    return *agent;
}

bool HealthAgent::UseManualClock(bool manual) {
    std::lock_guard<std::mutex> lock(mu_);
    // Clients hold deadlines taken from ClockMs, and monotonic and manual times have unrelated
    // zero points, so the clock can't be switched under them. Asking for the mode already in use
    // still succeeds.
    if (!clients_.empty()) return manual_.load() == manual;
    // The start time is stored before the flag, so a lock-free reader that sees manual mode also
    // sees a valid time. A repeated switch to manual keeps the time reached so far.
    if (manual && !manual_.load()) manualMs_.store(WallMs());
    manual_.store(manual);
    return true;
}

bool HealthAgent::Advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!manual_.load()) return false;
    // A zero or negative step keeps the time but still wakes the clients. They do the due work on
    // their own threads, so it may not be recorded yet when Advance returns.
    if (by.count() > 0) manualMs_.fetch_add(static_cast<uint64_t>(by.count()));
    for (auto& [client, name] : clients_) client->Wake();
    return true;
}

uint64_t HealthAgent::NowMs() const {
    return manual_.load() ? manualMs_.load() : WallMs();
}

uint64_t HealthAgent::ClockMs() const {
    return manual_.load() ? manualMs_.load() : MonotonicMs();
}

std::vector<HealthAgent::Heartbeat> HealthAgent::Heartbeats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {heartbeats_.begin(), heartbeats_.end()};
}

std::vector<HealthAgent::Collection> HealthAgent::Collections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {collections_.begin(), collections_.end()};
}

std::vector<HealthAgent::Answer> HealthAgent::Answers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {answers_.begin(), answers_.end()};
}

// Counts the records kept now, not those ever made: ClearRecords lowers the number, and a `count`
// above kMaxRecords can only time out.
bool HealthAgent::WaitForHeartbeats(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return recorded_.wait_for(lock, timeout, [&] { return heartbeats_.size() >= count; });
}

bool HealthAgent::WaitForCollections(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return recorded_.wait_for(lock, timeout, [&] { return collections_.size() >= count; });
}

bool HealthAgent::IsProcessAlive(const std::string& process) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = liveness_.find(process);
    // The limit is inclusive: with a last beat at 1000 and a time-out of 5000 the process is alive
    // at 6000 and not at 6001.
    return it != liveness_.end() && ClockMs() <= it->second.lastMs + it->second.timeoutMs;
}

std::vector<std::string> HealthAgent::Clients() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [client, name] : clients_) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> HealthAgent::HandlerNames() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, entry] : handlers_) out.push_back(name);
    return out;
}

std::optional<NotificationAckList> HealthAgent::DeliverNotifications(const std::string& handler,
                                                                     NotificationList notifications,
                                                                     std::chrono::milliseconds timeout) {
    std::optional<std::future<NotificationAckList>> answer;
    {
        // Holding the lock through Enqueue keeps the client alive, since its Stop has to pass
        // Detach first. It is released before the wait because the notification thread needs it in
        // RecordAnswer before it fulfils the promise.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = handlers_.find(handler);
        if (it == handlers_.end()) return std::nullopt;
        answer = it->second.client->Enqueue(it->second.handler, std::move(notifications));
    }
    // After a time-out the queued notifications are not withdrawn; the handler may still run and
    // its answer be recorded.
    if (!answer || answer->wait_for(timeout) != std::future_status::ready) return std::nullopt;
    try {
        return answer->get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the client stopped before handling it
    }
}

void HealthAgent::ClearRecords() {
    std::lock_guard<std::mutex> lock(mu_);
    heartbeats_.clear();
    collections_.clear();
    answers_.clear();
    // Processes read as not alive until their next beat. `stoppedEpoch_` stays, otherwise a late
    // beat of a stopped heartbeat would be accepted.
    liveness_.clear();
}

void HealthAgent::Attach(HviaPmClient* client, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    clients_[client] = name;
}

void HealthAgent::Detach(HviaPmClient* client) {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.erase(client);
    for (auto it = handlers_.begin(); it != handlers_.end();) {
        it = it->second.client == client ? handlers_.erase(it) : std::next(it);
    }
}

void HealthAgent::AddHandler(HviaPmClient* client, const std::shared_ptr<NotificationHandler>& handler) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = handlers_.try_emplace(handler->GetName(), HandlerEntry{client, handler});
    if (!inserted) {
        ZEM_PLATFORM_LOG(zem::hvia::library_log_level, zem::LOG_LEVEL_WARNING, "zem-hvia",
                         "notification handler %s registered again; the newer one receives notifications",
                         handler->GetName().c_str());
        it->second = HandlerEntry{client, handler};
    }
}

void HealthAgent::RemoveHandler(HviaPmClient* client, const std::shared_ptr<NotificationHandler>& handler) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(handler->GetName());
    // Compared in full because a newer handler of the same name may have replaced this one and
    // must stay.
    if (it != handlers_.end() && it->second.client == client && it->second.handler == handler)
        handlers_.erase(it);
}

// Counts from 1 across all clients, so a later start has the larger number and 0 never names a
// heartbeat.
uint64_t HealthAgent::NextHeartbeatEpoch() {
    static std::atomic<uint64_t> epoch{0};
    return ++epoch;
}

void HealthAgent::RecordHeartbeat(const std::string& client, const std::string& process, uint64_t timeoutMs,
                                  uint64_t epoch) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto stopped = stoppedEpoch_.find(process);
        // Example: stopping epoch 3 stores 3, so a late beat of epoch 3 is dropped, while a
        // restart with epoch 4 passes and makes the process alive again.
        if (stopped != stoppedEpoch_.end() && epoch <= stopped->second) return;
        Append(heartbeats_, Heartbeat{client, process, NowMs()});
        liveness_[process] = Liveness{ClockMs(), timeoutMs};
    }
    recorded_.notify_all();
}

void HealthAgent::StopHeartbeat(const std::string& process, uint64_t epoch) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t& stopped = stoppedEpoch_[process];
    stopped = std::max(stopped, epoch);
    liveness_.erase(process);
}

void HealthAgent::RecordCollection(Collection c) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        c.timeMs = NowMs();
        Append(collections_, std::move(c));
    }
    recorded_.notify_all();
}

void HealthAgent::RecordAnswer(const std::string& handler, const NotificationAckList& acks) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        Append(answers_, Answer{handler, acks});
    }
    recorded_.notify_all();
}

}  // namespace zem::hvia
