// zem::PmqClientEventLoopThread: the work item body with which the sample client runs the
// message-queue library's event loop on a "framework" worker. Reference-counted: the work item
// and the sample client each hold a reference.
//
// Threads: Run on the worker; WaitUntilDone from any other thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "framework/refcounted.h"

namespace zem {

class PmqClientEventLoopThread : public RefCounted<PmqClientEventLoopThread, IRefCountable> {
  public:
    PmqClientEventLoopThread() = default;

    // Runs pmqClient_NETEventLoop(0) and returns when it returns (after
    // pmqClient_StopNETEventLoop, or at once when another thread runs the loop).
    void Run();
    // Waits up to `timeout` for Run to return; true when it has.
    bool WaitUntilDone(std::chrono::milliseconds timeout);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

}  // namespace zem
