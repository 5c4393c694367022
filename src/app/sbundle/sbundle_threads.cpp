#include "app/sbundle/sbundle_threads.h"

#include <exception>
#include <memory>

#include "app/sbundle/execute_cmd.h"
#include "app/sbundle/sbundle_codes.h"
#include "app/sbundle/temp_bundle_link_resource.h"
#include "app/sbundle/upload_request.h"
#include "app/sbundle/worker_info.h"
#include "framework/logger.h"

namespace zem::Korvel {

namespace {

std::string Trim(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// A pass that met the take-down: the script was stopped, the request cannot finish.
// The file-server credentials go with the end state of a pass that writes no upload request, in
// the same locked step: a later request's own credentials are never touched.
void RecordStoppedPass() {
    LockWorkerInfo lock;
    SetWorkerState(SBUNDLE_COLLECT_FAILED);
    SetAppStatus(SUPPORT_BUNDLE_LAST_COLLECTION_FAILED);
    WipeFileServerCredentials();
}

}  // namespace

std::string BuildUploadRequest(const std::string& bundlePath) {
    LockWorkerInfo lock;
    SetWorkerState(SBUNDLE_UPLOADING);
    const WorkerInfo& w = workerInfo;
    UploadRequestFields f;
    f.localPath = bundlePath;
    f.generateId = w.generateId;
    f.managerAddress = w.managerAddress;
    f.managerPort = w.managerPort;
    f.thumbprint = w.thumbprint;
    f.fqdnRequired = w.fqdnRequired;
    f.managerCaCert = w.managerCaCert;
    f.fqdns = w.fqdns;
    f.ipv4Addresses = w.ipv4Addresses;
    f.ipv6Addresses = w.ipv6Addresses;
    f.fileServerPort = w.fileServerPort;
    f.fileServerAddress = w.fileServerAddress;
    f.fileServerDirectory = w.fileServerDirectory;
    f.fileServerProtocol = w.fileServerProtocol;
    f.sshFingerprint = w.sshFingerprint;
    f.fileServerUser = w.fileServerUser;
    f.fileServerPassword = w.fileServerPassword;
    std::string request = WriteUploadRequest(f);
    WipeText(f.fileServerUser);
    WipeText(f.fileServerPassword);
    WipeFileServerCredentials();
    return request;
}

void SupportBundleWorkerThread::Run() {
    ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("Support bundle worker thread started");
    while (workerRunning.load()) {
        clock_.Sleep(kSbundlePassSeconds);
        if (!workerRunning.load()) break;
        RunPass();
    }
}

void SupportBundleWorkerThread::RunPass() {
    try {
        ProcessRequest();
    } catch (const std::exception& e) {
        LockWorkerInfo lock;
        SetWorkerState(SBUNDLE_COLLECT_FAILED);
        SetAppStatus(SUPPORT_BUNDLE_LAST_COLLECTION_FAILED);
        WipeFileServerCredentials();
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60008").c_str())
            .put("std::exception while processing support bundle message: %s\n", e.what());
    } catch (...) {
        LockWorkerInfo lock;
        SetWorkerState(SBUNDLE_COLLECT_FAILED);
        SetAppStatus(SUPPORT_BUNDLE_LAST_COLLECTION_FAILED);
        WipeFileServerCredentials();
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60012").c_str())
            .put("caught unknown exception\n");
    }
}

void SupportBundleWorkerThread::ProcessRequest() {
    std::string requestText, contentFilter;
    bool collectFlag = false;
    uint32_t collectNumber = 0;
    {
        LockWorkerInfo lock;
        if (workerInfo.state != SBUNDLE_ACCEPTED) return;
        SetWorkerState(SBUNDLE_COLLECTING);
        SetAppStatus(SUPPORT_BUNDLE_PROCESSING);
        requestText = workerInfo.requestText;
        contentFilter = workerInfo.contentFilter;
        collectFlag = workerInfo.collectFlag;
        collectNumber = workerInfo.collectNumber;
    }
    ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("Processing new bundle request");

    std::string out, err;
    int rc = RunCollectScript(paths_, paths_.targetDirectory, requestText, contentFilter, collectFlag,
                              collectNumber, &out, &err, &workerRunning);
    if (rc != 0) {
        if (rc == kScriptStopped || !workerRunning.load()) return RecordStoppedPass();
        {
            LockWorkerInfo lock;
            SetWorkerState(CollectExitToState(rc));
            SetAppStatus(SUPPORT_BUNDLE_LAST_COLLECTION_FAILED);
            WipeFileServerCredentials();
        }
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60014").c_str())
            .put("Bundle request failed, rc: %d, out: %s, err: %s", rc, out.c_str(), err.c_str());
        return;
    }

    const std::string bundlePath = Trim(out);
    // Removes the bundle when the pass ends, whatever the outcome.
    TempBundleLinkResource resource(bundlePath, paths_.targetDirectory);
    {
        LockWorkerInfo lock;
        if (workerInfo.state == SBUNDLE_CANCEL_REQUESTED) {
            SetWorkerState(SBUNDLE_CANCELLED);
            SetAppStatus(SUPPORT_BUNDLE_IDLE);
            WipeFileServerCredentials();
            return;
        }
    }

    std::string secret;
    {
        LockWorkerInfo lock;
        secret = workerInfo.fileServerPassword;
    }
    std::string request = BuildUploadRequest(bundlePath);
    ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("Uploading bundle");
    out.clear();
    err.clear();
    rc = RunUploadScript(paths_, request, bundlePath, &out, &err, &workerRunning, secret);
    WipeText(request);
    if (rc != 0) {
        const std::string shownOut = MaskSecret(out, secret);
        const std::string shownErr = MaskSecret(err, secret);
        WipeText(secret);
        if (rc == kScriptStopped || !workerRunning.load()) return RecordStoppedPass();
        {
            LockWorkerInfo lock;
            SetWorkerState(UploadExitToState(rc));
            SetAppStatus(SUPPORT_BUNDLE_LAST_UPLOAD_FAILED);
        }
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60015").c_str())
            .put("Bundle upload failed, rc: %d, out: %s, err: %s", rc, shownOut.c_str(), shownErr.c_str());
        return;
    }
    WipeText(secret);

    bool toFileServer = out.compare(0, 2, "FS") == 0;
    std::string fileServer;
    {
        LockWorkerInfo lock;
        SetWorkerState(toFileServer ? SBUNDLE_UPLOADED_FILE_SERVER : SBUNDLE_UPLOADED_MANAGER);
        workerInfo.statusMessage = out;
        SetAppStatus(SUPPORT_BUNDLE_IDLE);
        fileServer = workerInfo.fileServerAddress;
    }
    if (toFileServer) {
        ZEM_LOG(LOG_LEVEL_INFO, "sbundle")
            .put("Successfully authenticated and uploaded bundle to file server: %s", fileServer.c_str());
    } else {
        ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("Successfully uploaded bundle to manager");
    }
}

void SupportBundleStatusCheckThread::Run() {
    ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("Support bundle status thread started");
    while (statusCheckRunning.load()) {
        CheckOnce();
        clock_.Sleep(kSbundlePassSeconds);
    }
}

void SupportBundleStatusCheckThread::CheckOnce() {
    const double now = clock_.Now();
    LockWorkerInfo lock;
    if (IsActiveSbundleState(workerInfo.state) &&
        now - workerInfo.lastStatusTime > kSbundleStatusExpirySeconds) {
        ZEM_LOG(LOG_LEVEL_INFO, "sbundle")
            .put("No status message received within last %f seconds, canceling active request",
                 kSbundleStatusExpirySeconds);
        SetWorkerState(SBUNDLE_CANCEL_REQUESTED);
    }
}

}  // namespace zem::Korvel
