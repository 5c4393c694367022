// VtepRecoveryTask and VtepAdminStateTask: one management-plane request about one VTEP of a host
// switch, outside a host-configuration apply: recover it under TEP high availability, or set its
// administrative state. On a host with SmartNICs the request goes to the DPU that runs the switch
// and its answer is the reply (a failed or timed-out relay answers -1). A switch that no DPU runs,
// and every switch of another host, is acted on locally: the task finds the switch's name through
// the helper and calls the overlay module.
//
// Threads: made by the receive path's factory, run and deleted by "hostSyncTaskThread" (one at
// a time with the host-configuration tasks). The relay holds the task's own thread lock while it
// waits for the DPU; no other lock is taken here.
#pragma once

#include <string>

#include "app/zema/common/thread.h"
#include "app/zema/common/vek_message_task.h"
#include "proto/switching.pb.h"

namespace zem::zema {

class VtepRecoveryTask : public VekMessageTask<tarvex::zem::switching::VTEPRecoveryRequestMsg>,
                         public Thread {
  public:
    // `sender` may be null: the request is carried out and nothing is answered.
    VtepRecoveryTask(VekMessageSender* sender, const std::string& correlationId, const std::string& replyTo);
    ~VtepRecoveryTask() override;

    void Run() override;
    void CancelCleanup() override { Thread::CancelCleanup(); }

    // The local recovery: fills `result` (code 0, the module's non-zero return, or -1 when the
    // switch's name is unknown; the outcome text; the request's msg_id).
    void RecoverVtep(tarvex::zem::switching::VTEPRecoveryResultMsg& result);
};

class VtepAdminStateTask : public VekMessageTask<tarvex::zem::switching::VTEPAdminStateMgmtRequestMsg>,
                           public Thread {
  public:
    VtepAdminStateTask(VekMessageSender* sender, const std::string& correlationId,
                       const std::string& replyTo);
    ~VtepAdminStateTask() override;

    void Run() override;
    void CancelCleanup() override { Thread::CancelCleanup(); }

    // The local state change; fills `result` as RecoverVtep does. The requested state 0 is the
    // module's 1 and 1 its 0; any other value, or none, is -1.
    void SetVtepAdminState(tarvex::zem::switching::VTEPAdminStateMgmtResultMsg& result);
};

// The overlay module's state for a requested administrative state (see SetVtepAdminState).
int ModuleAdminState(bool present, int32_t requested);

}  // namespace zem::zema
