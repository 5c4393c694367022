// InstallCoreTaskWiring: fills the application's slots (AppSlots) and the task-thread slots
// (TaskSlots) with this folder's tasks: the VTEP address fetching tasks, the transport-node job
// and host-profile tasks, the scale-simulation task, the upgrade restore and the "zema/reset"
// clean-up of ZemManager. Called once at the bring-up row's creation, before the agent starts.
#pragma once

namespace zem::Korvel {

void InstallCoreTaskWiring();

}  // namespace zem::Korvel
