#include "app/zema/ulvo/daxo_hot_swap_task.h"

#include <algorithm>
#include <string>

#include "app/zema/common/task_thread.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "framework/signals/shutdown_signal.h"

namespace zem::zema {

void DaxoHotSwapTask::Run() {
    SetThreadName("zema:DaxoHotSwapTask");
    ULVO_LOG(LOG_LEVEL_DEBUG).put("DaxoHotSwapTask started");
    std::string reply;
    if (InvokeLumoCommand("HotSwapUnusedDaxo()", "ok", reply) == -1) {
        ULVO_LOG(LOG_LEVEL_WARNING).put("HotSwapUnusedDaxo failed: %s\n", reply.c_str());
        if (retryIntervalSec_ > 0 && thread_ != nullptr) {
            int32_t interval = retryIntervalSec_;
            const int32_t attempts = attempts_ + 1;
            if (attempts % kDoublingPeriod == 0 && interval < kMaxRetryIntervalSec) {
                interval = std::min(interval * 2, kMaxRetryIntervalSec);
            }
            thread_->AddLowPriorityTask(new DaxoHotSwapTask(thread_, interval, attempts), interval);
        }
    }
    ULVO_LOG(LOG_LEVEL_DEBUG).put("DaxoHotSwapTask ended");
}

}  // namespace zem::zema
