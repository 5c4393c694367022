// ZemUlvoDa::Da: the discovery agent proper. It keeps the state machine (da_state.h), its four
// timers and message buffers, and the components the machine drives (da_components.h). The
// machine does no I/O: it is handed a dispatcher and a timer factory (the agent: its own asio
// dispatcher with one thread, timers over it and the 900 s watchdog; tests: a manual dispatcher
// and the manual clock), and the components report back through the On* entry points.
//
// Threads: every On* entry point, timer callback and component callback runs on the
// dispatcher's thread, so the fields need no lock; `stopping` is the only field that another
// thread (the caller of Stop) writes. Start and Stop run on the owner's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "app/zemda/da_components.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/dispatcher_monitor.h"
#include "platform/runtime/timer.h"
#include "platform/runtime/timer_factory.h"
#include "proto/oxa.pb.h"

namespace zem {
class AsioDispatcher;
class AsioTimerFactory;
}  // namespace zem

namespace ZemUlvoDa {

class State;
class Da;

// How Da::Start builds the components; each entry is called once, on the owner's thread, in
// this order, before the dispatcher runs.
struct DaComponentFactory {
    std::function<std::shared_ptr<ICommunicationHandler>(Da&)> communicationHandler;
    std::function<std::shared_ptr<IDataCollector>(Da&)> dataCollector;
    std::function<std::unique_ptr<IHelperProcess>(Da&)> pyD;
    std::function<void(Da&)> connectDatabase;  // may be empty
    std::function<std::unique_ptr<IVmConfigSink>(Da&)> vmConfigHandler;
};

class Da {
  public:
    static constexpr const char* kConfigPath = "/etc/tarvex/zem-korvel/zem-da.xml";
    // Most inventory objects one update message carries; the rest wait for the next ACK.
    static constexpr size_t kMaxObjectsPerUpdate = 1000;
    // Most updates kept while an ACK is awaited; beyond, the agent resynchronises (full sync).
    static constexpr size_t kMaxPendingUpdates = 100000;

    struct Options {
        std::string configPath = kConfigPath;
        // Watchdog limits; watchdog false starts none (tests).
        bool watchdog = true;
        int64_t watchdogStallSeconds = 900;
        int64_t watchdogCheckSeconds = 60;
        // Called by the watchdog; default raises SIGTERM in the own process.
        std::function<void()> onStall;
        // Tests with a caller's dispatcher: the watchdog's checks run on the Da's timer factory
        // (a manual clock) instead of a thread of their own.
        bool watchdogOnDaTimers = false;
        // Between helper start attempts and from a started helper to the connect.
        std::chrono::milliseconds helperRetryDelay{2000};
        std::chrono::milliseconds helperSettleDelay{3000};
    };

    // The agent's form: an own asio dispatcher (thread "zemda") and timers over it.
    Da(DaComponentFactory factory, Options options);
    // Tests: the caller's dispatcher and timers (not owned; they must outlive the Da).
    Da(zem::Dispatcher& dispatcherIn, zem::TimerFactory& timers, DaComponentFactory factory, Options options);
    ~Da();  // logs "Da destroyed"
    Da(const Da&) = delete;
    Da& operator=(const Da&) = delete;

    // Loads the configuration, builds the components, enters Init and runs the dispatcher (the
    // own one) and the watchdog. False when the configuration does not load; nothing was built.
    bool Start();
    // Tears the components down on the dispatcher, stops the own dispatcher (after what was
    // posted before) and ends the helper. With a caller's dispatcher the teardown is only
    // posted: the caller runs it.
    void Stop();
    // Reads the configuration file into the four durations. False on the errors 20007, 20008.
    bool LoadConfig();

    // ---- Events (dispatcher thread).
    void OnPmqClientClose();
    void OnPmqClientRegAck();
    void OnSyncInit();
    void OnAck();
    void OnConnectSuccess();
    void OnConnectFailure();
    void OnFetchFullSyncSuccess();
    void OnFetchFullSyncRwError();
    void OnFetchUpdatesSuccess();
    void OnFetchUpdatesRwError();
    void OnAckTimeout();
    void OnFetchFullSyncTimeout();
    void OnFetchUpdatesTimeout();
    void OnHeartbeatTimeout();

    // ---- Steps the states share.
    enum class TimerId { kAck, kHeartbeat, kFetchUpdates, kFetchFullSync };
    void ArmTimer(TimerId id);
    void CancelTimer(TimerId id);
    // Empties the handle of a timer that has just fired.
    void DropTimer(TimerId id);
    zem::TimerHandle& TimerField(TimerId id);
    // Starts the helper (retrying every helperRetryDelay until it runs or the Da stops), waits
    // helperSettleDelay and then runs `next` on the dispatcher. A later call, CloseCollector or
    // Stop drops a start in progress.
    void StartHelperThen(std::function<void(Da&)> next);
    // DataCollector::Close, dropping a helper start in progress.
    void CloseCollector();

    std::string StateName() const;
    zem::Dispatcher& GetDispatcher() { return dispatcher; }
    zem::TimerFactory& GetTimerFactory() { return timerFactory; }
    // The own asio dispatcher, null with a caller's dispatcher.
    zem::AsioDispatcher* OwnDispatcher() { return ownDispatcher_.get(); }

    // ---- Fields, read and written by the states directly.
    std::atomic<bool> stopping{false};

  private:
    std::unique_ptr<zem::AsioDispatcher> ownDispatcher_;
    std::unique_ptr<zem::AsioTimerFactory> ownTimers_;

  public:
    zem::Dispatcher& dispatcher;
    zem::TimerFactory& timerFactory;
    zem::TimerHandle ackTimer;
    zem::TimerHandle heartbeatTimer;
    zem::TimerHandle fetchUpdatesTimer;
    zem::TimerHandle fetchFullSyncTimer;
    bool pendingSyncInit = true;
    bool pendingAck = true;
    tarvex::zem::oxa::OxaMsg fullSyncMsg;
    std::list<tarvex::zem::oxa::DcMsg> pendingUpdates;
    uint32_t ackTimeout = 1200;
    uint32_t fetchFullSyncTimeout = 90;
    uint32_t fetchUpdatesTimeout = 60;
    uint32_t heartbeatTimeout = 1800;
    std::shared_ptr<ICommunicationHandler> communicationHandler;
    std::shared_ptr<IDataCollector> dataCollector;
    std::unique_ptr<IHelperProcess> pyD;
    std::unique_ptr<IVmConfigSink> vmConfigHandler;
    boost::shared_ptr<zem::DispatcherMonitor> dispatcherMonitor;
    State* state = nullptr;

  private:
    void Teardown();
    void HelperAttempt(uint64_t generation, std::function<void(Da&)> next);

    DaComponentFactory factory_;
    Options options_;
    zem::TimerHandle helperTimer_;
    uint64_t helperGeneration_ = 0;
};

}  // namespace ZemUlvoDa
