// Login/logoff routing of the identity firewall: guest logons and logoffs collect in a bounded
// cache and go to the management plane's "IDFW-Vertical" application (id "8888") in batches,
// one `LoginLogoffEventMsg` per delivery attempt, each acknowledged by a
// `LoginLogoffEventAckMsg`; a failed delivery is retried after a growing interval.
//
// Threads: records are added on the library's worker threads; the router thread drains and
// sends; acknowledgements arrive on the channel's delivering thread. One mutex and condition
// variable (per router) serve the router's two waits (threshold-or-timer, acknowledgement) and
// their two wakers. The clock is handed in, so tests step it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_client_param.h"

namespace tarvex::zem::context::idfw {
class LoginLogoffEventMsg;
}

namespace Ctxt {

struct LoginLogoffInfo {
    uint32_t sessionId = 0;
    std::string userId;  // left empty by the identity firewall
    std::string domainName;
    std::string userName;
    uint32_t clientAddressType = 65535;  // 0 IPv4, 1 IPv6, 65535 unknown
    char clientAddress[40] = {};
    uint64_t timestamp = 0;  // ms since the epoch
    uint32_t eventType = 0;  // 0 logon, 1 logoff, 2 connect, 3 disconnect
    std::string kqUuid;
    std::string biosUuid;
};

// The clock of the router's waits: `now` and a wait on `cv` until `deadline` (or a wake-up).
struct RouterClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&,
                       std::chrono::steady_clock::time_point)>
        waitUntil;
    static RouterClock Steady();
};

class LoginLogoffInfoCache {
  public:
    LoginLogoffInfoCache(uint32_t limit, uint8_t threshold, std::mutex& mutex, std::condition_variable& cv);
    // Drops the oldest record when full (CTX571); wakes the router when the threshold is reached.
    void Add(std::unique_ptr<LoginLogoffInfo> record);
    void ConsumeAll(const std::function<void(std::unique_ptr<LoginLogoffInfo>)>& consume);
    uint32_t Size() const { return count_.load(); }
    bool IsFull() const { return count_.load() >= limit_; }
    bool IsThresholdReached() const;
    uint64_t Dropped() const { return dropped_.load(); }

  private:
    const uint32_t limit_;
    const uint8_t threshold_;
    std::mutex& mutex_;
    std::condition_variable& cv_;
    mutable std::mutex queueLock_;
    std::deque<std::unique_ptr<LoginLogoffInfo>> queue_;
    std::atomic<uint32_t> count_{0};
    std::atomic<uint64_t> dropped_{0};
};

class ILoginLogoffEventListener {
  public:
    virtual ~ILoginLogoffEventListener() = default;
    virtual void OnLoginLogoffEvent(std::unique_ptr<LoginLogoffInfo> record) = 0;
};

class LoginLogoffEventListener : public ILoginLogoffEventListener {
  public:
    explicit LoginLogoffEventListener(std::shared_ptr<LoginLogoffInfoCache> cache)
        : cache_(std::move(cache)) {}
    void OnLoginLogoffEvent(std::unique_ptr<LoginLogoffInfo> record) override {
        cache_->Add(std::move(record));
    }

  private:
    std::shared_ptr<LoginLogoffInfoCache> cache_;
};

// Appends one event for `record` to `msg`.
void AddLoginLogoffInfoToMsg(const LoginLogoffInfo& record,
                             tarvex::zem::context::idfw::LoginLogoffEventMsg& msg);

class LoginLogoffInfoMessenger {
  public:
    LoginLogoffInfoMessenger(uint32_t ackTimeout, std::mutex& mutex, std::condition_variable& cv,
                             const RouterClock& clock);
    ~LoginLogoffInfoMessenger();
    void Connect();
    void Disconnect();
    // One delivery attempt; true when delivered or nothing to deliver. Router thread only.
    bool SendCachedInfo(LoginLogoffInfoCache& cache, bool resendPending);
    void HandleMsg(const std::shared_ptr<CtxtMsg>& msg);
    bool CheckAck(const std::string& correlationId, int32_t status, const std::string& error) const;
    uint64_t NextCorrelationId() const { return counter_.load(); }
    // A flag (under the shared mutex) that ends the acknowledgement wait early.
    void SetStopFlag(const bool* stopping) { stopping_ = stopping; }
    // Whether a batch waits for its acknowledgement; any thread.
    bool HasPending() const { return hasPending_.load(); }

  private:
    std::shared_ptr<CtxtMsg> BuildMsg(std::shared_ptr<tarvex::zem::context::idfw::LoginLogoffEventMsg> msg);
    bool Send();

    std::shared_ptr<CtxtMsg> pending_;  // router thread only
    std::atomic<bool> hasPending_{false};
    std::atomic<uint64_t> counter_{0};
    const uint32_t ackTimeout_;
    std::mutex& mutex_;
    std::condition_variable& cv_;
    RouterClock clock_;
    std::function<bool()> ackCheck_;  // under mutex_
    const bool* stopping_ = nullptr;
};

class LoginLogoffInfoRouter {
  public:
    explicit LoginLogoffInfoRouter(const CtxtClientParamBlock& params,
                                   RouterClock clock = RouterClock::Steady());
    ~LoginLogoffInfoRouter();
    void Start();
    void Stop();
    std::shared_ptr<ILoginLogoffEventListener> GetListener() const { return listener_; }
    // One wake-up's work (the router thread calls it after each wait).
    void SendLoginLogoffInfo();
    uint32_t BackoffCounter() const { return backoff_.load(); }
    LoginLogoffInfoCache& Cache() { return *cache_; }
    LoginLogoffInfoMessenger& Messenger() { return *messenger_; }
    // Wake-ups done by the router thread (each one a wait that ended).
    uint64_t Rounds() const { return rounds_.load(); }

  private:
    void Run();

    const uint32_t cacheLimit_;
    const uint32_t timerInterval_;
    const uint32_t ackTimeout_;
    const uint8_t cacheThreshold_;
    const uint32_t maxBackoff_;
    std::mutex mutex_;
    std::condition_variable cv_;
    RouterClock clock_;
    std::shared_ptr<LoginLogoffInfoCache> cache_;
    std::shared_ptr<LoginLogoffEventListener> listener_;
    std::unique_ptr<LoginLogoffInfoMessenger> messenger_;
    std::atomic<uint32_t> backoff_{1};
    std::atomic<uint64_t> rounds_{0};
    bool stopping_ = false;  // under mutex_
    std::thread thread_;
};

}  // namespace Ctxt
