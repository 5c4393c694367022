// InstallCoreTaskWiring: fills the application's slots (AppSlots) and the task-thread slots
// (TaskSlots) with this folder's tasks: the VTEP address fetching tasks, the transport-node job
// and host-profile tasks, the scale-simulation task and the "zema/reset" clean-up of ZemManager.
// Called once at the bring-up row's creation, before the agent starts.
//
// RestoreHostSwitchFromBackup: ZemManager::RestoreHostSwitch, the last step of the start's
// restore (the host-configuration wiring runs it after the router ports, SPF ports and Velquist);
// an exception is logged and the start goes on.
#pragma once

namespace zem::Korvel {

void InstallCoreTaskWiring();
void RestoreHostSwitchFromBackup();

}  // namespace zem::Korvel
