/*
 * Runs a client on two threads that share `mu_` and `cv_`. The scheduler thread turns deadlines
 * into heartbeats and metric callbacks; the notification thread takes queued notifications and
 * fulfils their promises. Both copy or move out what they need and unlock before they run a
 * callback or record with the agent. The agent calls Wake and Enqueue with its own lock held, so
 * code here must release `mu_` before it calls an agent method that locks; ClockMs, IsManualClock
 * and NextHeartbeatEpoch take no lock and may be called under it.
 */
#include "platform/hvia/hvia_pm_client.h"

#include <pthread.h>
#include <algorithm>
#include <exception>

#include "platform/hvia/health_agent.h"
#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::hvia {

namespace {

#define HVIA_LOG(level, ...) ZEM_PLATFORM_LOG(zem::hvia::library_log_level, level, "zem-hvia", __VA_ARGS__)

// Values below 1 count as one second: 0 and -5 give 1000, 30 gives 30000. The scheduler relies on
// a nonzero interval, as its catch-up loops would not end with 0.
uint64_t SecondsToMs(int seconds) {
    return static_cast<uint64_t>(std::max(seconds, 1)) * 1000;
}

}  // namespace

HviaPmClient::HviaPmClient(const std::string& clientName)
    : clientName_(clientName), processName_(clientName) {}

HviaPmClient::~HviaPmClient() {
    Stop();
}

void HviaPmClient::SetProcessName(const std::string& processName) {
    std::lock_guard<std::mutex> lock(mu_);
    processName_ = processName;
}

bool HviaPmClient::Start() {
    std::vector<std::shared_ptr<NotificationHandler>> handlers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (running_) return true;
        // Set before the threads start: they block on `mu_` until it is released and must then
        // find `running_` true, or both would exit at once.
        running_ = true;
        scheduler_ = std::thread([this] { RunScheduler(); });
        notifier_ = std::thread([this] { RunNotifications(); });
        handlers = handlers_;
    }
    HealthAgent& agent = HealthAgent::Instance();
    agent.Attach(this, clientName_);
    for (const auto& h : handlers) agent.AddHandler(this, h);
    HVIA_LOG(zem::LOG_LEVEL_INFO, "health-agent client %s started", clientName_.c_str());
    return true;
}

bool HviaPmClient::Stop() {
    std::thread scheduler, notifier;
    std::string process;
    bool heartbeat = false;
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!running_) return true;
        running_ = false;
        collecting_ = false;
        heartbeat = heartbeat_;
        heartbeat_ = false;
        epoch = heartbeatEpoch_;
        process = processName_;
        // The threads need `mu_` to leave their loops, so they are moved out here and joined after
        // the lock is released.
        scheduler = std::move(scheduler_);
        notifier = std::move(notifier_);
    }
    HealthAgent& agent = HealthAgent::Instance();
    // Waits for an Enqueue or Wake in progress; afterwards the agent no longer reaches this
    // client.
    agent.Detach(this);
    // The scheduler may be about to send a beat it counted before the stop; the agent drops it by
    // its epoch.
    if (heartbeat) agent.StopHeartbeat(process, epoch);
    cv_.notify_all();
    scheduler.join();
    notifier.join();
    std::lock_guard<std::mutex> lock(mu_);
    notifications_.clear();  // their promises break: nobody answers them
    HVIA_LOG(zem::LOG_LEVEL_INFO, "health-agent client %s stopped", clientName_.c_str());
    return true;
}

bool HviaPmClient::RegisterCombinedMessageMetricCollection(const std::string& name,
                                                           CombinedMetricCallback callback, void* context,
                                                           int intervalSeconds) {
    if (!callback) return false;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& c : collections_) {
        if (c.name == name) return false;
    }
    Collection c;
    c.name = name;
    c.callback = std::move(callback);
    c.context = context;
    c.intervalMs = SecondsToMs(intervalSeconds);
    c.nextMs = HealthAgent::Instance().ClockMs() + c.intervalMs;
    collections_.push_back(std::move(c));
    cv_.notify_all();
    return true;
}

bool HviaPmClient::UnregisterMetricCollectionAll() {
    std::lock_guard<std::mutex> lock(mu_);
    collections_.clear();
    return true;
}

bool HviaPmClient::StartMetricCollection() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return false;
    if (!collecting_) {
        uint64_t now = HealthAgent::Instance().ClockMs();
        // Deadlines set at registration may be long past. With an interval of 10000, registered at
        // 0 and started at 65000, six runs would be due at once; this makes the first one due at
        // 75000.
        for (auto& c : collections_) c.nextMs = now + c.intervalMs;
        collecting_ = true;
    }
    cv_.notify_all();
    return true;
}

bool HviaPmClient::StopMetricCollection() {
    std::lock_guard<std::mutex> lock(mu_);
    collecting_ = false;
    return true;
}

bool HviaPmClient::StartProcessHeartbeat(int intervalSeconds, int timeoutSeconds) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return false;
    heartbeat_ = true;
    // A new epoch lets beats through again after an earlier stop; the deadline set to the current
    // time below makes the first beat due at once.
    heartbeatEpoch_ = HealthAgent::NextHeartbeatEpoch();
    heartbeatIntervalMs_ = SecondsToMs(intervalSeconds);
    heartbeatTimeoutMs_ = SecondsToMs(timeoutSeconds);
    heartbeatNextMs_ = HealthAgent::Instance().ClockMs();
    cv_.notify_all();
    return true;
}

bool HviaPmClient::StopProcessHeartbeat() {
    std::string process;
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!heartbeat_) return true;
        heartbeat_ = false;
        process = processName_;
        epoch = heartbeatEpoch_;
    }
    HealthAgent::Instance().StopHeartbeat(process, epoch);
    return true;
}

bool HviaPmClient::RegisterNotificationHandler(const std::shared_ptr<NotificationHandler>& handler) {
    if (!handler) return false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end()) return false;
        handlers_.push_back(handler);
        // A handler added while stopped is only kept here; the next Start passes it to the agent.
        if (!running_) return true;
    }
    HealthAgent::Instance().AddHandler(this, handler);
    return true;
}

bool HviaPmClient::UnregisterNotificationHandler(const std::shared_ptr<NotificationHandler>& handler) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::find(handlers_.begin(), handlers_.end(), handler);
        if (it == handlers_.end()) return false;
        handlers_.erase(it);
    }
    HealthAgent::Instance().RemoveHandler(this, handler);
    return true;
}

// Takes the lock although it changes nothing: the scheduler reads the clock and goes to sleep
// under `mu_`, so a clock step cannot slip in between unnoticed.
void HviaPmClient::Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
}

std::optional<std::future<NotificationAckList>> HviaPmClient::Enqueue(
    const std::shared_ptr<NotificationHandler>& handler, NotificationList notifications) {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the same lock as the push, so whatever is accepted is either taken by the
    // notification thread or cleared in Stop.
    if (!running_) return std::nullopt;
    PendingNotification p;
    p.handler = handler;
    p.notifications = std::move(notifications);
    auto answer = p.acks.get_future();
    notifications_.push_back(std::move(p));
    cv_.notify_all();
    return answer;
}

void HviaPmClient::RunScheduler() {
    pthread_setname_np(pthread_self(), "hvia-sched");
    HealthAgent& agent = HealthAgent::Instance();
    std::unique_lock<std::mutex> lock(mu_);
    while (running_) {
        uint64_t now = agent.ClockMs();
        int beats = 0;
        if (heartbeat_) {
            // Example: with an interval of 1000, a next beat at 5000 and the clock at 7500, three
            // beats are sent (for 5000, 6000 and 7000) and the next is due at 8000. They carry the
            // time of recording, not their due time.
            for (; heartbeatNextMs_ <= now; heartbeatNextMs_ += heartbeatIntervalMs_) ++beats;
        }
        std::vector<Collection> due;
        if (collecting_) {
            for (auto& c : collections_) {
                // One copy per missed interval, so the registered list may change while the
                // callbacks run unlocked.
                for (; c.nextMs <= now; c.nextMs += c.intervalMs) due.push_back(c);
            }
        }
        if (beats > 0 || !due.empty()) {
            std::string process = processName_;
            uint64_t timeoutMs = heartbeatTimeoutMs_;
            uint64_t epoch = heartbeatEpoch_;
            lock.unlock();
            for (int i = 0; i < beats; ++i) agent.RecordHeartbeat(clientName_, process, timeoutMs, epoch);
            for (auto& c : due) {
                std::shared_ptr<tarvex::zem::hvia::AgentsMetricsMsg> msg;
                try {
                    msg = c.callback(c.context);
                } catch (const std::exception& e) {
                    HVIA_LOG(zem::LOG_LEVEL_ERROR, "metric collection %s threw: %s", c.name.c_str(),
                             e.what());
                } catch (...) {
                    HVIA_LOG(zem::LOG_LEVEL_ERROR, "metric collection %s threw", c.name.c_str());
                }
                // Also reached after an exception; skipping here keeps empty messages out of the
                // agent's records.
                if (!msg) {
                    HVIA_LOG(zem::LOG_LEVEL_WARNING, "metric collection %s produced no message",
                             c.name.c_str());
                    continue;
                }
                agent.RecordCollection(
                    HealthAgent::Collection{clientName_, process, c.name, 0, std::move(msg)});
            }
            lock.lock();
            // Time has passed and the state may have changed while unlocked, so everything is
            // checked again before a wait.
            continue;
        }
        uint64_t next = UINT64_MAX;
        if (heartbeat_) next = heartbeatNextMs_;
        if (collecting_) {
            for (const auto& c : collections_) next = std::min(next, c.nextMs);
        }
        if (next == UINT64_MAX || agent.IsManualClock()) {
            cv_.wait(lock);  // woken by a change here or by the manual clock moving
        } else {
            // The loops above moved each active deadline past `now`, so the unsigned difference is
            // at least 1.
            cv_.wait_for(lock, std::chrono::milliseconds(next - now));
        }
    }
}

void HviaPmClient::RunNotifications() {
    pthread_setname_np(pthread_self(), "hvia-notify");
    HealthAgent& agent = HealthAgent::Instance();
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
        cv_.wait(lock, [this] { return !running_ || !notifications_.empty(); });
        // Stopping wins over queued work; Stop clears what is left.
        if (!running_) return;
        PendingNotification p = std::move(notifications_.front());
        notifications_.pop_front();
        lock.unlock();
        NotificationAckList acks;
        try {
            // Queued lists run one at a time in order of arrival, so a slow handler delays the
            // others. If it throws, `acks` stays empty and the caller gets an empty list rather
            // than nothing.
            acks = p.handler->GetCallback()(p.notifications);
        } catch (const std::exception& e) {
            HVIA_LOG(zem::LOG_LEVEL_ERROR, "notification handler %s threw: %s", p.handler->GetName().c_str(),
                     e.what());
        } catch (...) {
            HVIA_LOG(zem::LOG_LEVEL_ERROR, "notification handler %s threw", p.handler->GetName().c_str());
        }
        // Recorded before the promise is set, so the answer is already in the agent's records when
        // DeliverNotifications returns it.
        agent.RecordAnswer(p.handler->GetName(), acks);
        p.acks.set_value(std::move(acks));
        lock.lock();
    }
}

}  // namespace zem::hvia
