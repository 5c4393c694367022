/*
 * Fills the application's slots with lambdas that capture nothing, so each one finds the database
 * handler or builds its task at the moment it is called. The task makers return heap objects that
 * the caller takes over.
 */
#include "app/zema/tarndb/local_db_wiring.h"

#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/tarndb/db_tasks.h"
#include "app/zema/tarndb/logical_switch_tasks.h"
#include "app/zema/tarndb/tarndb_handler.h"

namespace zem::zema {

void InstallLocalDatabaseWiring() {
    Korvel::ZemaAppSlots& app = Korvel::AppSlots();
    app.registerDbChannelCallback = [](Korvel::ZemaApp&) {
        // The handler is looked up on each call because it does not exist yet when the slots are
        // filled; without one the call does nothing.
        if (auto handler = GetTarnDbHandler()) handler->RegisterChannelStatusCallback();
    };
    app.configureDbMonitor = [](Korvel::ZemaApp&) {
        if (auto handler = GetTarnDbHandler()) handler->ConfigureMonitor();
    };
    app.createDbHandler = [](Korvel::ZemaApp&) { CreateTarnDbHandler(); };
    app.makeTarnDbOpTask = [](Korvel::ZemaApp&, pmqClientMessage* msg, const std::string& typeName,
                              const std::string& correlationId, const std::string& replyTo) -> Runnable* {
        RawMessageCopy copy;
        // A null message or a failed copy gives no task, so the caller must be ready for null.
        if (msg == nullptr || !CopyPmqMessage(*msg, copy)) return nullptr;
        copy.typeName = typeName;
        copy.correlationId = correlationId;
        copy.replyTo = replyTo;
        // The task takes the buffers out of the local copy, which leaves the copy empty when it
        // goes out of scope.
        return new TarnDbOpTask(copy);
    };
    app.makeRestoreTask = [](Korvel::ZemaApp& sender, const std::string& correlationId,
                             const std::string& replyTo,
                             const tarvex::zem::switching::ChecksumMsg& msg) -> Runnable* {
        // The task keeps the application's address, so the application must outlive it.
        return RestoreTask::Create(&sender, correlationId, replyTo, msg.transport_node_id());
    };
    app.makeLogicalSwitchFullSyncTask = [](Korvel::ZemaApp& sender, const std::string& correlationId,
                                           const std::string& replyTo,
                                           const std::string& payload) -> Runnable* {
        return new LogicalSwitchFullSyncTask(&sender, correlationId, replyTo, payload);
    };
    app.handleLogicalSwitchMsg = [](Korvel::ZemaApp& sender, const std::string& replyTo,
                                    const tarvex::zem::switching::LogicalSwitchMsg& msg) {
        // CreateTask may return null, which the hand-off accepts.
        HandOffLogicalSwitchTask(LogicalSwitchMsgTask::CreateTask(msg, &sender, replyTo, 0));
    };
    TaskSlots().makeLsBatchAckBatch = [] { return new LogicalSwitchBatchMsgTask(); };
}

}  // namespace zem::zema
