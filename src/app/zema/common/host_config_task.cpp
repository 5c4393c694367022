#include "app/zema/common/host_config_task.h"

namespace zem::zema {

void HostConfigTask::Run() {
    ApplyHostConfig(false, false);
    if (sender_ == nullptr) return;
    sender_->HostConfigReply(correlationId_, replyTo_, BuildReply());
}

void MmodeConfigTask::Run() {
    PersistMmodeCfgToFile();
    if (sender_ == nullptr) return;
    sender_->TnMmodeConfigReply(correlationId_, replyTo_, BuildReply());
}

}  // namespace zem::zema
