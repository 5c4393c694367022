// What the discovery state machine asks of the components around it. The agent plugs in the
// real ones (CommunicationHandler, DataCollector, PyDProcess, VmConfigMsgHandler); the machine
// itself (Da and its states) does no I/O. Every member is called on the Da's dispatcher thread.
#pragma once

#include <functional>
#include <list>

#include "proto/oxa.pb.h"

namespace ZemUlvoDa {

// The channel to the management plane (Part of the agent: CommunicationHandler).
class ICommunicationHandler {
  public:
    virtual ~ICommunicationHandler() = default;
    // Sends one inventory message with a fresh correlation id; failures are logged, not returned
    // (the ACK time-out recovers).
    virtual void SendMsg(const tarvex::zem::oxa::OxaMsg& msg) = 0;
    virtual void SendSyncInitRequest() = 0;
    // Drops the messaging client's registration; nothing arrives afterwards.
    virtual void Unregister() = 0;
};

// The socket client of the discovery helper (DataCollector). Results come back as Da events.
class IDataCollector {
  public:
    virtual ~IDataCollector() = default;
    // Up to three attempts one second apart: Da::OnConnectSuccess or Da::OnConnectFailure.
    virtual void Connect() = 0;
    // Closes the connection; pending results are dropped.
    virtual void Close() = 0;
    // "FullSync" into msg (kept alive by the Da): Da::OnFetchFullSyncSuccess / RwError.
    virtual void FetchFullSync(tarvex::zem::oxa::OxaMsg& msg) = 0;
    // "Updates" appended to updates (kept alive by the Da): Da::OnFetchUpdatesSuccess / RwError.
    virtual void FetchUpdates(std::list<tarvex::zem::oxa::DcMsg>& updates) = 0;
};

// The helper process (PyDProcess).
class IHelperProcess {
  public:
    virtual ~IHelperProcess() = default;
    // Ends an earlier helper, starts a new one and waits (on timers, never blocking the
    // dispatcher) until it runs; then calls done(true), or done(false) when one attempt failed.
    virtual void StartPyD(std::function<void(bool)> done) = 0;
    // Ends the helper this agent started: SIGTERM, then after a second SIGKILL to its whole group;
    // true when none is left. Blocks for at most about three seconds.
    virtual bool KillPriorPyD() = 0;
    // Drops a start in progress: its done callback is not called.
    virtual void CancelStart() = 0;
};

// The local-database writer of VM records (VmConfigMsgHandler).
class IVmConfigSink {
  public:
    virtual ~IVmConfigSink() = default;
    virtual void SyncVmConfigs(const tarvex::zem::oxa::OxaMsg& msg) = 0;
};

}  // namespace ZemUlvoDa
