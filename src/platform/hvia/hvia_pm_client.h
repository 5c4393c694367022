#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hvia/notification.h"
#include "platform/hvia/notification_handler.h"

namespace tarvex::zem::hvia {
class AgentsMetricsMsg;
}

namespace zem::hvia {

// A process's client of the host health agent: sends the process heartbeat, collects the
// registered combined metric messages periodically and hands the agent's notifications to
// the registered handlers. Two threads of its own run from Start to Stop: one for the
// heartbeat and the collections (metric callbacks run there), one for notifications
// (handler callbacks run there). Callbacks are never called under the client's lock.
// The members may be called from any thread, but not from inside its callbacks.
class HviaPmClient {
  public:
    using CombinedMetricCallback = std::function<std::shared_ptr<tarvex::zem::hvia::AgentsMetricsMsg>(void*)>;

    explicit HviaPmClient(const std::string& clientName);
    // Stops the client.
    ~HviaPmClient();

    HviaPmClient(const HviaPmClient&) = delete;
    HviaPmClient& operator=(const HviaPmClient&) = delete;

    // The process name under which the health agent lists the heartbeat and the metrics.
    void SetProcessName(const std::string& processName);

    // Connects to the health agent and starts the client's threads. True when running
    // (also when already running).
    bool Start();
    // Stops heartbeat, collections and notification delivery and disconnects; notifications
    // not yet handled get no answer. Registrations are kept for a later Start.
    bool Stop();

    // Registers a combined metric collection: every `intervalSeconds` (at least 1) while
    // collection runs, `callback(context)` is called and the message it returns is reported.
    // False when the callback is empty or the name is already registered.
    bool RegisterCombinedMessageMetricCollection(const std::string& name, CombinedMetricCallback callback,
                                                 void* context, int intervalSeconds);
    // Forgets every registered collection.
    bool UnregisterMetricCollectionAll();
    // Starts / stops the periodic collection; the first collection follows one interval after
    // the start. Start fails (false) when the client is not running.
    bool StartMetricCollection();
    bool StopMetricCollection();

    // Starts the heartbeat: one at once, then one every `intervalSeconds` (at least 1); the
    // health agent counts the process as alive while heartbeats come within `timeoutSeconds`.
    // False when the client is not running.
    bool StartProcessHeartbeat(int intervalSeconds, int timeoutSeconds);
    bool StopProcessHeartbeat();

    // Adds / removes a notification handler (matched by pointer). False for an empty
    // handler, a handler already registered, or (unregister) one that is not.
    bool RegisterNotificationHandler(const std::shared_ptr<NotificationHandler>& handler);
    bool UnregisterNotificationHandler(const std::shared_ptr<NotificationHandler>& handler);

  private:
    friend class HealthAgent;

    struct Collection {
        std::string name;
        CombinedMetricCallback callback;
        void* context = nullptr;
        uint64_t intervalMs = 0;
        uint64_t nextMs = 0;
    };
    struct PendingNotification {
        std::shared_ptr<NotificationHandler> handler;
        NotificationList notifications;
        std::promise<NotificationAckList> acks;
    };

    // Called by the health agent (with its lock held).
    void Wake();
    std::optional<std::future<NotificationAckList>> Enqueue(
        const std::shared_ptr<NotificationHandler>& handler, NotificationList notifications);

    void RunScheduler();
    void RunNotifications();

    const std::string clientName_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string processName_;
    bool running_ = false;
    std::thread scheduler_;
    std::thread notifier_;
    bool collecting_ = false;
    std::vector<Collection> collections_;
    bool heartbeat_ = false;
    uint64_t heartbeatIntervalMs_ = 0;
    uint64_t heartbeatTimeoutMs_ = 0;
    uint64_t heartbeatNextMs_ = 0;
    uint64_t heartbeatEpoch_ = 0;
    std::vector<std::shared_ptr<NotificationHandler>> handlers_;
    std::deque<PendingNotification> notifications_;
};

}  // namespace zem::hvia
