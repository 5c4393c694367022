// How the agent application meets the local database: InstallLocalDatabaseWiring fills the
// application's slots (AppSlots) with the database handler (its creation with the channel-status
// callback after the start, ConfigureMonitor on the manager's registration acknowledgement), the
// message-saving task, the restore task and the logical-switch tasks, and the batch of
// "lsBatchAckThread" (TaskSlots).
//
// Threads: runs on the bring-up thread before the agent starts; the filled slots run on the
// threads that call them (the receive slots on the messaging client's delivering threads).
#pragma once

namespace zem::zema {

// Fills the slots; a later call fills them again.
void InstallLocalDatabaseWiring();

}  // namespace zem::zema
