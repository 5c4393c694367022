// ScaleSimTask: loads the attach path with simulated VM-NIC attach requests (kind 8, pendo
// "braknic"), as if the host daemon had sent them, in batches with a pause before each. It first
// waits (20 checks, 6 s apart) for the management-plane connection and then for the host id.
// Runs once on "scaleSimTaskThread"; its pauses go through the task clock and end, with the
// task, at the stop of its thread or the agent's shutdown. An empty switch list
// with requests to make ends the task with std::out_of_range at its first request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/zema/common/runnable.h"
#include "app/zema/ulvo/vif_request.h"

namespace zem::Korvel {

class ScaleSimTask : public zema::Runnable {
  public:
    // Where the requests go: the host-daemon handler's queue unless a test names another.
    using Sink = std::function<void(const zema::VifRequestPtr&)>;

    ScaleSimTask(int32_t numLp, int32_t batchSize, int32_t batchIntervalSec, std::string tzUuid,
                 std::vector<std::string> lsList);
    void Run() override;
    void SetSink(Sink sink) { sink_ = std::move(sink); }

    int32_t numLp;
    int32_t batchSize;
    int32_t batchIntervalSec;
    std::string tzUuid;
    std::vector<std::string> lsList;

  private:
    Sink sink_;
};

}  // namespace zem::Korvel
