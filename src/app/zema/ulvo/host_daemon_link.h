// The host-switch agent's start and stop of the host-daemon link: the TrevdHandler thread and
// the management-API helper. FillHostDaemonLinkSlots puts the start and stop of the TrevdHandler
// thread and the helper's termination into the agent's slot table; SetUpLumoHandler and
// CleanUpLumoHandler are the helper's part of the agent's SetUp and CleanUp.
//
// Threads: called on the agent's start-up thread and at its stop.
#pragma once

namespace zem::Korvel {
struct ZemaAppSlots;
}

namespace zem::zema {

// Starts the TrevdHandler thread; 0, or -1 after error 41524 when it cannot be started.
int StartSwitchHandler();
// When the TrevdHandler thread was started: asks it to stop and joins it (after a failed start
// attempt as at shutdown); StartSwitchHandler may start it again afterwards.
void StopSwitchHandler();
// Creates LumoHandler, sets its login ("zem-user", empty credential) and starts the helper;
// 0, or -1 after error 41504.
int SetUpLumoHandler();
// Takes the helper user's permissions away and deletes the user.
void CleanUpLumoHandler();
// Ends the helper.
void TerminateLumoHandler();
// Fills startSwitchHandler, stopSwitchHandler and terminateLumoPy.
void FillHostDaemonLinkSlots(zem::Korvel::ZemaAppSlots& slots);

}  // namespace zem::zema
