// Ctxt::CtxtHealth: the context engine's health towards the management plane, as application
// "7777" ("Context-Health") on the context channel. Sends a HealthStatusMsg for the multiplexer's
// health report (its MUXReport XML converted), for a multiplexer disconnection (status 12) and
// for the results the configuration feeders report (their own codes); logs the management
// plane's acknowledgements; and runs a statistics thread that logs every powered-on VM's event
// counts each interval (60 s) and flags VMs whose timer events have stopped (CTX308).
// Not used on a SmartNIC node or a host with SmartNICs: nothing registers or starts there, and
// what would be sent is dropped.
//
// Threads: conversions on the library's multiplexer-event thread (one at a time: `svmIndexes_`
// is used only there); sends from any thread; acknowledgements on the channel's receiving
// thread; the statistics thread reads VM data through the core's copies and holds no lock of
// its own while it does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/unordered_map.hpp>

#include "proto/context.pb.h"

namespace Ctxt {

class CtxtMsg;

class CtxtHealth {
  public:
    static CtxtHealth& GetInstance();
    virtual ~CtxtHealth();

    static bool IsSupportedOnNode();

    // Registers with the channel (its exceptions pass on) and starts the statistics thread,
    // which logs every `interval`. Raises CtxtBoostThreadResourceError when the thread cannot
    // be created. Nothing on an unsupported node.
    void Initialize(std::chrono::milliseconds interval = std::chrono::seconds(60));
    // Stops and joins the statistics thread; nothing when it does not run.
    void StopStatsThread();
    bool StatsThreadRunning();

    // Fetches, converts and sends the multiplexer's current report; nothing when it cannot be
    // fetched.
    void SendMuxHealth();
    void SendMuxDisconnected();
    // 0 when the channel took it.
    int SendHealthStatus(int32_t statusCode, const std::string& text);

    // The report converted (status 0, 10 or 11 with the entries built so far).
    tarvex::zem::context::HealthStatusMsg ConvertMuxReport(const std::string& xml);
    // The guest parts of a VM entry from the core's copy of the VM's data.
    virtual void FillGuestInfo(tarvex::zem::context::VirtualMachineMsg* vmMsg, const std::string& vmId);

    // One statistics cycle at `now` (seconds since the epoch): the line it logs.
    static std::string LogStats(time_t now);

    // The channel's receive function for app "7777".
    static void OnHealthMessage(std::shared_ptr<CtxtMsg> msg);
    void HandleMessage(const std::shared_ptr<CtxtMsg>& msg);

  protected:
    CtxtHealth();

  private:
    CtxtHealth(const CtxtHealth&) = delete;
    CtxtHealth& operator=(const CtxtHealth&) = delete;

    int Send(const std::shared_ptr<tarvex::zem::context::HealthStatusMsg>& health, const char* sentTrace);
    void StatsLoop(std::chrono::milliseconds interval);

    boost::unordered_map<std::string, uint32_t> svmIndexes_;
    std::mutex statsMutex_;
    std::condition_variable statsWake_;
    bool statsStop_ = false;
    std::thread statsThread_;
};

// The distribution id of a Linux guest from its LSB version and distribution texts (the first
// of ubuntu, rhel, suse, sles (as suse), centos found, case-sensitive); empty when none.
std::string LinuxDistId(const std::string& lsbVersion, const std::string& distributionId);

}  // namespace Ctxt
