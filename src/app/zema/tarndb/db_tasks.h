// The tasks of the local database: TarndbUpdateTask carries one monitor event (an object update,
// a VIF-state update or the barrier that ends a transaction) onto "databaseHandlerThread";
// TarnDbOpTask saves one received manager message (on "hostSyncTaskThread"); RestoreTask answers
// the manager's restore request with the checksums of the persisted host configuration and of
// the helper's logical switches (on "postHostSyncTaskThread").
//
// Threads: each task runs once on the thread it was queued on and is deleted there. The update
// tasks touch the database thread's transaction state, which only they touch (no lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/zema/common/raw_message_copy.h"
#include "app/zema/common/runnable.h"
#include "app/zema/common/vek_message_task.h"
#include "proto/switching.pb.h"
#include "proto/tarndb.pb.h"

namespace zem::zema {

class TarndbUpdateTask : public VekMessageTask<tarvex::zem::tarndb::MonitorUpdateMsg> {
  public:
    enum Kind : uint32_t { kEndOfTransaction = 1, kObjectUpdate = 2, kVifStateUpdate = 5 };

    TarndbUpdateTask(uint32_t kind, const tarvex::zem::tarndb::MonitorUpdateMsg& update, bool fullSync);
    void Run() override;
    bool IsBatchable() override { return false; }

    uint32_t kind() const { return kind_; }
    bool fullSync() const { return fullSync_; }

  private:
    uint32_t kind_;
    bool fullSync_;
};

class TarnDbOpTask : public Runnable {
  public:
    // Takes the copy's buffers and texts; `copy` is left empty.
    explicit TarnDbOpTask(RawMessageCopy& copy);
    void Run() override;
    const RawMessageCopy& Message() const { return message_; }

  private:
    RawMessageCopy message_;
};

class RestoreTask : public VekMessageTask<tarvex::zem::switching::ChecksumMsg> {
  public:
    static RestoreTask* Create(VekMessageSender* sender, const std::string& correlationId,
                               const std::string& replyTo, const std::string& transportNodeId);
    void Run() override;
    const std::string& TransportNodeId() const { return transportNodeId_; }

  private:
    RestoreTask(VekMessageSender* sender, const std::string& correlationId, const std::string& replyTo,
                const std::string& transportNodeId);
    std::string transportNodeId_;
};

// What the database tasks reach outside this area. Empty members take the agent's own: the VIF
// state update is ProcessVifStateUpdate, the persisted host configuration is read from its file,
// the helper is LumoHandler's instance.
struct DbTaskSlots {
    std::function<void(const tarvex::zem::tarndb::MonitorUpdateMsg&)> processVifStateUpdate;
    std::function<bool(tarvex::zem::switching::HostConfigMsg&, std::string& error)> retrieveHostConfig;
    // LumoHandler::InvokeCommand (no expected reply) and LumoHandler::InvokeRPC.
    std::function<int(const std::string& command, std::string& reply)> invokeHelperCommand;
    std::function<uint32_t(uint32_t function, const std::string& data, std::string& reply)> invokeHelperRpc;
};
DbTaskSlots& DbSlots();

// The operation code of a VIF-state update that removes the VIF's state.
inline constexpr uint32_t kVifStateRemoved = 8;

// A VIF-state update (object type 24) on "databaseHandlerThread": the state's VIF leaves the
// port operations' site-configuration fetch list on a removal (code 8); on any other code its
// waiting fetch request, when there is one, is queued again on the host-daemon handler pool
// (TrevdHandler::AddVifRequest through the installed ops helper). An update without its VIF
// id or operation code is logged ("Invalid VifStateMsg received. Skipping") and dropped; so is
// one that arrives before the port operations have started.
void ProcessVifStateUpdate(const tarvex::zem::tarndb::MonitorUpdateMsg& update);

// The helper calls through DbSlots, else LumoHandler's instance (-1 / 2 "LumoHandler not
// initialized" without one).
int InvokeHelperCommand(const std::string& command, std::string& reply);
uint32_t InvokeHelperRpc(uint32_t function, const std::string& data, std::string& reply);

// The end-of-transaction step: "[RealizeLogicalSwitch] Realizing Logical Switches", then the
// database thread's realisation when that thread exists.
void RealizeLogicalSwitch(bool fullSync);

}  // namespace zem::zema
