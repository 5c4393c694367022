// zem::LegacyEventLoop: the one thread of the agent that runs the message-queue library's event
// loop for the legacy connections of its messaging clients. Without it the library never calls
// the receive callback, so no acknowledgement, close or payload would reach a client.
//
// A process-wide object that is never destroyed. Start and Stop may be called from any thread
// except the loop thread itself; receive callbacks run on the loop thread.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace zem {

class LegacyEventLoop {
  public:
    static LegacyEventLoop& Instance();

    // Starts the loop thread unless it runs already. True when a loop thread runs afterwards
    // (a loop that another part of the process runs is not ours and is left alone).
    bool EnsureRunning();
    // Makes the loop return and waits for its thread. Does nothing when it does not run.
    void Stop();
    // True while the loop thread is inside the library's loop.
    bool IsRunning() const { return running_.load(); }

  private:
    LegacyEventLoop() = default;
    void Body();

    std::mutex mu_;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

}  // namespace zem
