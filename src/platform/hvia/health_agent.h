#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/hvia/notification.h"
#include "platform/hvia/notification_handler.h"

namespace tarvex::zem::hvia {
class AgentsMetricsMsg;
}

namespace zem::hvia {

class HviaPmClient;

// The host health agent as this process sees it: one per process, created on first use.
// It receives what the process's HviaPmClient objects send and lets a test read it, deliver
// notifications, and step a manual clock instead of waiting for real heartbeat and
// collection intervals. Every member may be called from any thread.
class HealthAgent {
  public:
    struct Heartbeat {
        std::string client;
        std::string process;
        uint64_t timeMs = 0;
    };
    struct Collection {
        std::string client;
        std::string process;
        std::string name;
        uint64_t timeMs = 0;
        std::shared_ptr<tarvex::zem::hvia::AgentsMetricsMsg> message;  // never empty
    };
    struct Answer {
        std::string handler;
        NotificationAckList acks;
    };

    // The agent keeps at most this many records of each kind, dropping the oldest.
    static constexpr size_t kMaxRecords = 10000;

    static HealthAgent& Instance();

    // Switches between the real clock and the manual clock (which starts at the current real
    // time and moves only by Advance). False, with nothing changed, while any client runs.
    bool UseManualClock(bool manual);
    bool IsManualClock() const { return manual_.load(); }
    // Moves the manual clock forward and lets the clients run what became due. False when
    // the real clock is in use.
    bool Advance(std::chrono::milliseconds by);

    // Timestamps in milliseconds since the epoch (the manual time under the manual clock).
    uint64_t NowMs() const;

    std::vector<Heartbeat> Heartbeats() const;
    std::vector<Collection> Collections() const;
    std::vector<Answer> Answers() const;
    // Wait (without sleeping past the event) until at least `count` records are kept; false
    // after `timeout` of real time.
    bool WaitForHeartbeats(size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForCollections(size_t count, std::chrono::milliseconds timeout) const;

    // Whether `process` runs a heartbeat and its last heartbeat is within its time-out.
    bool IsProcessAlive(const std::string& process) const;
    // Names of the running clients and of their notification handlers.
    std::vector<std::string> Clients() const;
    std::vector<std::string> HandlerNames() const;

    // Hands `notifications` to the handler named `handler` and waits up to `timeout` for its
    // answer. The handler runs on its client's notification thread. Returns nothing when no
    // running client has that handler, when the client stopped first, or on time-out.
    std::optional<NotificationAckList> DeliverNotifications(const std::string& handler,
                                                            NotificationList notifications,
                                                            std::chrono::milliseconds timeout);

    // Forgets every record. Running clients stay connected.
    void ClearRecords();

  private:
    friend class HviaPmClient;
    HealthAgent() = default;

    // Scheduling time: the manual time, or a monotonic time in milliseconds.
    uint64_t ClockMs() const;

    void Attach(HviaPmClient* client, const std::string& name);
    void Detach(HviaPmClient* client);
    void AddHandler(HviaPmClient* client, const std::shared_ptr<NotificationHandler>& handler);
    void RemoveHandler(HviaPmClient* client, const std::shared_ptr<NotificationHandler>& handler);
    // `epoch` names one StartProcessHeartbeat; beats of an epoch that was stopped are dropped
    // (a beat may still be on its way when the heartbeat stops).
    void RecordHeartbeat(const std::string& client, const std::string& process, uint64_t timeoutMs,
                         uint64_t epoch);
    void StopHeartbeat(const std::string& process, uint64_t epoch);
    static uint64_t NextHeartbeatEpoch();
    void RecordCollection(Collection c);
    void RecordAnswer(const std::string& handler, const NotificationAckList& acks);

    struct HandlerEntry {
        HviaPmClient* client = nullptr;
        std::shared_ptr<NotificationHandler> handler;
    };
    struct Liveness {
        uint64_t lastMs = 0;
        uint64_t timeoutMs = 0;
    };

    std::atomic<bool> manual_{false};
    std::atomic<uint64_t> manualMs_{0};
    mutable std::mutex mu_;
    mutable std::condition_variable recorded_;
    std::map<HviaPmClient*, std::string> clients_;
    std::map<std::string, HandlerEntry> handlers_;
    std::map<std::string, Liveness> liveness_;
    std::map<std::string, uint64_t> stoppedEpoch_;
    std::deque<Heartbeat> heartbeats_;
    std::deque<Collection> collections_;
    std::deque<Answer> answers_;
};

}  // namespace zem::hvia
