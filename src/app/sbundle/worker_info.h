// The support-bundle worker record: the one request the application holds, shared by the
// request handler (messaging client's delivering thread), the worker loop and the status-check
// loop. Every read and change of a field is made under LockWorkerInfo; the lock is never held
// while a script runs or a reply is sent. It is a leaf: nothing else is locked under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "framework/health/korvel_metric_page.h"

namespace zem::Korvel {

struct WorkerInfo {
    uint32_t state = 1;
    std::string statusMessage;
    double lastStatusTime = 0;  // wall-clock seconds
    std::string requestText;
    std::string generateId;
    std::string contentFilter;
    bool collectFlag = false;
    uint32_t collectNumber = 0;
    uint32_t fileServerPort = 0;  // 0: the request names no file server
    std::string fileServerAddress;
    std::string fileServerProtocol;  // "sftp" or "scp"
    std::string fileServerDirectory;
    std::string sshFingerprint;
    std::string fileServerUser;
    std::string fileServerPassword;
    std::string managerAddress;
    uint32_t managerPort = 0;
    std::string thumbprint;
    bool fqdnRequired = false;
    std::string fqdns;  // each list joined with single spaces
    std::string ipv4Addresses;
    std::string ipv6Addresses;
    KorvelMetricPagePtr metricPage;
    std::string managerCaCert;
};

// The process-wide record and its mutex.
extern WorkerInfo workerInfo;
extern std::mutex workerInfoMutex;

// The running flags of the worker loop and of the status-check loop: set by Start, cleared by
// Stop, read by the loops without the lock.
extern std::atomic<bool> workerRunning;
extern std::atomic<bool> statusCheckRunning;

// Scoped guard of workerInfoMutex.
class LockWorkerInfo {
  public:
    LockWorkerInfo() { workerInfoMutex.lock(); }
    virtual ~LockWorkerInfo() { workerInfoMutex.unlock(); }
    LockWorkerInfo(const LockWorkerInfo&) = delete;
    LockWorkerInfo& operator=(const LockWorkerInfo&) = delete;
};

// Stores `state` and empties the status message. The caller holds LockWorkerInfo.
void SetWorkerState(uint32_t state);
// Writes the application status into the metrics page, when one is published. The caller holds
// LockWorkerInfo.
void SetAppStatus(uint64_t status);
// Overwrites a text's bytes before emptying it (credentials).
void WipeText(std::string& text);
// Wipes the file server's user name and password. The caller holds LockWorkerInfo.
void WipeFileServerCredentials();

// Test support: the record as at process start (state 1, last status time `now`), both flags
// clear. Must not run while a loop or a handler uses the record.
void ResetWorkerInfoForTest(double now);

}  // namespace zem::Korvel
