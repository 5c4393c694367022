#include "vekclient/legacy/legacy_event_loop.h"

#include "platform/pmq/pmq_client.h"
#include "platform/runtime/thread_name.h"
#include "vekclient/message/status_code.h"
#include "vekclient/message/vek_log.h"

namespace zem {

LegacyEventLoop& LegacyEventLoop::Instance() {
    // Never destroyed: the loop thread may still run while static objects go away at exit.
    static LegacyEventLoop* loop = new LegacyEventLoop;
    return *loop;
}

bool LegacyEventLoop::EnsureRunning() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_.load()) return true;
    if (thread_.joinable()) thread_.join();
    running_.store(true);
    thread_ = std::thread([this] { Body(); });
    return true;
}

void LegacyEventLoop::Body() {
    SetCurrentThreadName("pmq-loop");
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("Legacy message-queue event loop started");
    const int rc = pmqClient_NETEventLoop(nullptr);
    running_.store(false);
    if (rc == PMQ_CLIENT_STARTED) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("Legacy message-queue event loop already run by another thread");
    } else if (rc != PMQ_CLIENT_OK) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00103")
            .put("Legacy message-queue event loop ended with [%s]", VekClientStatusCodeName(rc));
    } else {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("Legacy message-queue event loop stopped");
    }
}

void LegacyEventLoop::Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    // Only a loop that still runs is asked to stop: a stop request with no loop running would
    // make the next loop of the process return at once.
    if (running_.load()) pmqClient_StopNETEventLoop();
    thread_.join();
}

}  // namespace zem
