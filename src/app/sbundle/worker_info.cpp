#include "app/sbundle/worker_info.h"

#include <chrono>

#include "framework/logger.h"

namespace zem::Korvel {

namespace {

double StartTime() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

WorkerInfo InitialWorkerInfo() {
    WorkerInfo info;
    info.lastStatusTime = StartTime();
    return info;
}

}  // namespace

WorkerInfo workerInfo = InitialWorkerInfo();
std::mutex workerInfoMutex;
std::atomic<bool> workerRunning{false};
std::atomic<bool> statusCheckRunning{false};

void SetWorkerState(uint32_t state) {
    workerInfo.state = state;
    workerInfo.statusMessage.clear();
}

void SetAppStatus(uint64_t status) {
    if (!workerInfo.metricPage) return;
    workerInfo.metricPage->support_bundle_status.store(status);
    ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle").put("Support bundle app status set to %d", static_cast<int>(status));
}

void WipeText(std::string& text) {
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
    text.clear();
    text.shrink_to_fit();
}

void WipeFileServerCredentials() {
    WipeText(workerInfo.fileServerUser);
    WipeText(workerInfo.fileServerPassword);
}

void ResetWorkerInfoForTest(double now) {
    std::lock_guard<std::mutex> lock(workerInfoMutex);
    workerInfo = WorkerInfo();
    workerInfo.lastStatusTime = now;
    workerRunning = false;
    statusCheckRunning = false;
}

}  // namespace zem::Korvel
