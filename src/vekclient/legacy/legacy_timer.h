// Helpers that the legacy transport's connect routines share (the agent's and the sample
// client's): timer handles, delays and the binding of timer callbacks to a registered client.
// Internal to vekclient/legacy/. Plain functions: any thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/runtime/timer.h"
#include "platform/runtime/timer_factory.h"
#include "vekclient/message/pmq_message.h"

namespace zem {

class VekClient;

namespace legacy {

// The legacy delays of an app type in microseconds; 0 for a missing or negative entry.
struct LegacyDelays {
    uint64_t reconnectUs = 0;
    uint64_t ackWaitUs = 0;
};

// Cancels and drops `timer` when set.
void DropTimer(boost::shared_ptr<Timer>& timer);
// `microseconds` * 1,000, capped at the largest signed 64-bit value.
int64_t MicrosecondsToNanoseconds(uint64_t microseconds);
// Both delays of `appType`, read under the registry lock (shared). Must not be called with the
// registry lock or any client lock held.
LegacyDelays ReadLegacyDelays(const std::string& appType);
// A timer callback that calls `method` on `client` only while `client` is still the registered
// client of `appType`, holding a reference for the call; otherwise it logs a warning ending in
// "has been destroyed already". The client is never touched through the raw pointer.
TimerFactory::Callback BindToRegisteredClient(VekClient* client, const std::string& appType,
                                              void (VekClient::*method)());

inline void FreeRxBuffer(pmqClientMessage* msg) {
    if (msg->rxBuffer != nullptr) {
        std::free(msg->rxBuffer);
        msg->rxBuffer = nullptr;
    }
}

}  // namespace legacy
}  // namespace zem
