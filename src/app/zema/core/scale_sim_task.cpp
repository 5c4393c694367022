#include "app/zema/core/scale_sim_task.h"

#include <ctime>

#include "app/zema/common/util.h"
#include "app/zema/core/task_clock.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_log.h"

namespace zem::Korvel {

namespace {

constexpr int kWaitChecks = 20;
constexpr uint64_t kWaitStepUsec = 6000000;

bool VekConnected() {
    ZemaHealth* health = ZemaHealth::GetInstance();
    return health != nullptr && health->isVekConnected();
}
bool Healthy() {
    ZemaHealth* health = ZemaHealth::GetInstance();
    return health != nullptr && health->isHealthPublishedUp();
}
bool HostIdSet() {
    std::string id;
    return zema::GetHostId(id);
}
// A pause cut by the stop of the task's thread or the agent's shutdown ends the task.
void LogStopped() {
    ULVO_LOG(LOG_LEVEL_INFO).put("ScaleSimTask ends at the stop");
}

}  // namespace

ScaleSimTask::ScaleSimTask(int32_t numLp, int32_t batchSize, int32_t batchIntervalSec, std::string tzUuid,
                           std::vector<std::string> lsList)
    : numLp(numLp),
      batchSize(batchSize),
      batchIntervalSec(batchIntervalSec),
      tzUuid(std::move(tzUuid)),
      lsList(std::move(lsList)) {}

void ScaleSimTask::Run() {
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("ScaleSimTask started with numLp = %d , batchSize = %d , batchInterval = %d , lsList = %lu",
             numLp, batchSize, batchIntervalSec, static_cast<unsigned long>(lsList.size()));
    zema::UlvoClock& clock = zema::TaskClock();
    bool connected = false;
    for (int i = 0; i < kWaitChecks && !(connected = VekConnected()); ++i) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("ScaleSimTask waiting for VEK connection.... isVekConnected = %d isZemaHealthy = %d", 0,
                 Healthy() ? 1 : 0);
        if (zema::PauseUnlessStopped(clock, kWaitStepUsec)) return LogStopped();
    }
    if (!connected && !(connected = VekConnected())) {
        ULVO_ERROR("41546").put("ScaleSimTask timeout waiting for VEK connection. Ending ScaleSimTask.");
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("ScaleSimTask found VEK connection UP. isVekConnected = %d isZemaHealthy = %d", 1,
             Healthy() ? 1 : 0);
    bool hostId = false;
    for (int i = 0; i < kWaitChecks && !(hostId = HostIdSet()); ++i) {
        ULVO_LOG(LOG_LEVEL_INFO).put("ScaleSimTask waiting for hostId to be set......");
        if (zema::PauseUnlessStopped(clock, kWaitStepUsec)) return LogStopped();
    }
    if (!hostId && !HostIdSet()) {
        ULVO_ERROR("41546").put("hostId found not set after multiple wait and checks. Ending ScaleSimTask.");
        return;
    }
    const int32_t batch = batchSize > 0 ? batchSize : 1;
    size_t j = 0;
    for (int32_t i = 0; i < numLp; ++i) {
        // Checked access: an empty list throws std::out_of_range here.
        const std::string& ls = lsList.at(j);
        if (i % batch == 0) {
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("VIF Request count = %u, sleeping for %d secs", static_cast<unsigned>(i),
                     batchIntervalSec);
            if (batchIntervalSec > 0 &&
                zema::PauseUnlessStopped(clock, static_cast<uint64_t>(batchIntervalSec) * 1000000u)) {
                return LogStopped();
            }
        }
        auto request = std::make_shared<zema::VifRequest>();
        request->op = zema::kVifTrevdAttachPortToVifUuid;
        request->opId = std::to_string(i) + "-" + ls;
        request->vif =
            std::to_string(i) + "-" + ls + "-" + std::to_string(static_cast<long long>(time(nullptr)));
        request->ls = ls;
        request->pendo = zema::kKernelNicPendo;
        request->tz = tzUuid;
        if (sink_) {
            sink_(request);
        } else {
            zema::TrevdHandler::GetInstance().AddVifRequest(request);
        }
        ULVO_LOG(LOG_LEVEL_DEBUG).put("Added VifRequest %s", request->ToString().c_str());
        j = (j + 1) % lsList.size();
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("Ending ScaleSimTask");
}

}  // namespace zem::Korvel
