#include "app/alarmsprovider/contexts.h"

namespace zem::Korvel {

ClientLibMsgCtx::~ClientLibMsgCtx() = default;

bool SyncCtx::Complete() {
    if (completed_.exchange(true)) return false;
    if (callback) callback(std::static_pointer_cast<SyncCtx>(shared_from_this()));
    return true;
}

bool SyncCtx::CompleteUnanswered() {
    if (completed_.load()) return false;
    answered = false;
    return Complete();
}

bool FullSyncCtx::Complete() {
    if (completed_.exchange(true)) return false;
    if (callback) callback(std::static_pointer_cast<FullSyncCtx>(shared_from_this()));
    return true;
}

}  // namespace zem::Korvel
