// zem::AppInitTimerSink: where the app-init handshake asks for its two timers. A handshake
// without a sink keeps its deadlines only and is stepped by its caller (AppInitMachine::Run);
// with one, the sink arms real timers that report back through AppInitMachine::FireTimer.
//
// Threads: both calls are made with the handshake's lock held; they must not run the timer's
// callback inside the call.
#pragma once

#include <chrono>
#include <cstdint>

namespace zem {

// The handshake's two timers: the wait for an answer and the pause before a retry.
enum class AppInitTimerKind { kAnswer = 0, kRetry = 1 };

// "answer" or "retry".
const char* AppInitTimerKindName(AppInitTimerKind kind);

class AppInitTimerSink {
  public:
    virtual ~AppInitTimerSink() = default;

    // Arms (replacing any earlier one) the timer `kind` to fire after `delay`; when it fires the
    // sink calls FireTimer(kind, generation, now) of the handshake.
    virtual void ArmTimer(AppInitTimerKind kind, uint64_t generation, std::chrono::nanoseconds delay) = 0;
    // Cancels the timer `kind`; nothing when none is armed.
    virtual void DropTimer(AppInitTimerKind kind) = 0;
};

}  // namespace zem
