// The states of one client's app-init handshake, per Master zira and proxy connection.
#pragma once

namespace zem {

enum class AppInitState {
    kIdle = 0,              // not completed and no current timer pending
    kWaitingForAnswer = 1,  // the current request was sent and its answer wait is armed
    kWaitingToRetry = 2,    // the retry pause of the current number is armed
    kCompleted = 3,         // the registration acknowledgement was given
};

// "Idle", "Waiting for answer", "Waiting to retry" or "Completed".
const char* AppInitStateName(AppInitState state);

}  // namespace zem
