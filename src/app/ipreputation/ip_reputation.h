// The IP-reputation relay: watches the configuration database's IP-reputation record (object
// type 222) and, while it counts a non-zero number of records, tells the management plane every
// 120 seconds with an `IpReputationEventRequestMsg` published under the application type
// "ZEM-IpReputationEventService". The bring-up's "IP-reputation relay" row creates, starts and
// stops `IpReputationCommMgr`, which owns the `IpReputationMsgHandler` (the subscription and the
// processing thread), which owns the `IpReputationMpChannel` (the messaging-client link).
//
// Threads: the database client's callback thread (monitor updates), the processing thread, one
// report thread per report, and the start-up thread. The record count is atomic; the stop flag
// is changed and tested under the handler's mutex, so `Stop` never waits out the period. The
// period is waited on the steady clock, or, when a clock is given (tests: the manual clock), by a
// one-shot timer of that clock whose callback wakes the processing thread. The report threads
// are kept and joined by `Stop` before the channel goes, so none uses it after.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/alarmsprovider/callback_gate.h"
#include "proto/firewall.pb.h"
#include "proto/tarndb.pb.h"
#include "proto/tarndb_ipreputation.pb.h"

struct pmqClientMessage;

namespace zem {
class AsioZemProvider;
class TimerFactory;
class VekClient;
namespace tarndb {
class TarnDbClientInterface;
}
}  // namespace zem

namespace zem::Korvel {

class IpReputationMpChannel {
  public:
    virtual ~IpReputationMpChannel();
    void Connect(const std::string& appId, const std::string& appType, AsioZemProvider* provider);
    // Publishes the serialised request; the messaging client's result, negative on failure.
    int SendMsg(std::string payload);
    void Stop();
    static void OnMessage(pmqClientMessage* msg);

  private:
    std::string appType_;
    std::mutex clientLock_;
    boost::shared_ptr<VekClient> client_;
};

class IpReputationMsgHandler {
  public:
    IpReputationMsgHandler(std::string appId, std::string appType, AsioZemProvider* provider,
                           boost::shared_ptr<tarndb::TarnDbClientInterface> db);
    virtual ~IpReputationMsgHandler();
    // 0, or -1 when the processing thread could not be started.
    int Start();
    void Stop();
    void TarnDbMonitorCallback(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void ProcessIpReputationMessages();
    void SendIpRepEvent(const tarvex::zem::firewall::IpReputationEventRequestMsg& request);

    uint32_t RecordCount() const { return currRecordCount_.load(); }
    // The time between reports (tests shorten it); set before `Start`.
    void SetPeriod(std::chrono::milliseconds period) { period_ = period; }
    // The clock the period is waited on (null, the default: the steady clock); it must outlive
    // the handler. Set before `Start`.
    void SetClock(TimerFactory* clock) { clock_ = clock; }

  private:
    void JoinFinishedReports(bool all);
    // Waits one period, or until `Stop`; `lock` holds `mutex_`.
    void WaitPeriod(std::unique_lock<std::mutex>& lock);

    const std::string appId_;
    const std::string appType_;
    AsioZemProvider* provider_;
    std::atomic<uint32_t> currRecordCount_{0};
    std::condition_variable cv_;
    bool stop_ = false;
    bool due_ = false;  // the clock's timer of the current wait has fired
    TimerFactory* clock_ = nullptr;
    std::mutex mutex_;
    std::thread thread_;
    std::unique_ptr<IpReputationMpChannel> channel_;
    boost::shared_ptr<tarndb::TarnDbClientInterface> db_;
    std::chrono::milliseconds period_{std::chrono::seconds(120)};
    // The database's monitor callback runs only while open; Stop closes it.
    CallbackGate gate_;

    struct Report {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex reportsLock_;
    std::list<Report> reports_;
};

class IpReputationCommMgr {
  public:
    IpReputationCommMgr(AsioZemProvider* provider, boost::shared_ptr<tarndb::TarnDbClientInterface> db);
    virtual ~IpReputationCommMgr();
    void Start();
    void Stop();
    IpReputationMsgHandler* Handler() { return handler_.get(); }
    // Apply to the handler made by the next `Start` (tests).
    void SetPeriod(std::chrono::milliseconds period) { period_ = period; }
    void SetClock(TimerFactory* clock) { clock_ = clock; }

    static constexpr const char* kAppType = "ZEM-IpReputationEventService";

  private:
    const std::string name_ = "ipreputation";
    const std::string appId_ = kAppType;
    const std::string appType_ = kAppType;
    AsioZemProvider* provider_;
    std::unique_ptr<IpReputationMsgHandler> handler_;
    boost::shared_ptr<tarndb::TarnDbClientInterface> db_;
    std::chrono::milliseconds period_{std::chrono::seconds(120)};
    TimerFactory* clock_ = nullptr;
};

}  // namespace zem::Korvel
