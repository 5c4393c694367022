#include "vekclient/sample/pmq_client_event_loop_thread.h"

#include "platform/pmq/pmq_client.h"

namespace zem {

void PmqClientEventLoopThread::Run() {
    pmqClient_NETEventLoop(nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
}

bool PmqClientEventLoopThread::WaitUntilDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
}

}  // namespace zem
