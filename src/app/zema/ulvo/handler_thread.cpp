#include "app/zema/ulvo/handler_thread.h"

#include <cxxabi.h>
#include <pthread.h>

#include <set>

#include "app/zema/common/options.h"
#include "app/zema/common/thread_log_context.h"
#include "app/zema/common/util.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/ulvo/cancel_scope.h"
#include "app/zema/ulvo/resync_thread.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "app/zema/ulvo/vif_span.h"

namespace zem::zema {

namespace {

struct VifsInProcess {
    Synchronizable lock;
    std::set<std::string> vifs;
};

VifsInProcess& InProcess() {
    static VifsInProcess state;
    return state;
}

// Releases the admitted VIF on every way out of DoVifPortOperation.
class AdmittedVif {
  public:
    explicit AdmittedVif(std::string vif) : vif_(std::move(vif)) {}
    ~AdmittedVif() { removeVifFromCache(vif_); }
    AdmittedVif(const AdmittedVif&) = delete;
    AdmittedVif& operator=(const AdmittedVif&) = delete;

  private:
    std::string vif_;
};

constexpr const char* kBoostMutexText = "boost: mutex lock failed in pthread_mutex_lock: Invalid argument";

}  // namespace

Synchronizable& PortOperationLock() {
    static Synchronizable lock;
    return lock;
}

void removeVifFromCache(const std::string& vif) {
    if (vif.empty()) return;
    auto& state = InProcess();
    ZEMA_SYNCHRONIZE(state.lock);
    state.vifs.erase(vif);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] vif:[%s] cleared from vifsInProcess", "removeVifFromCache", vif.c_str());
}

bool IsVifInProcess(const std::string& vif) {
    auto& state = InProcess();
    ZEMA_SYNCHRONIZE(state.lock);
    return state.vifs.count(vif) != 0;
}

HandlerThread::HandlerThread(TrevdHandler& owner) : Thread(true, nullptr, 0), trevdHandler(owner) {}

HandlerThread::~HandlerThread() {
    Korvel::ZemManager::AllowWaitsOf(this);
}

void HandlerThread::Run() {
    DisableCancellation();
    logId_ = static_cast<long>(pthread_self());
    pthread_setname_np(pthread_self(), "zema:Handler");
    SetThreadLogContext("VifHandlerThread");
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Handler thread [%ld] started ...\n", "Run", LogId());
    ScopedLock lock(*this);
    try {
        trevdHandler.HandlerReady(*this);
        pthread_setname_np(pthread_self(), "zema:HdlrRdy");
        for (;;) {
            while (!request) {
                {
                    CancellableScope cancellable;
                    Wait(0);
                }
                if (!request) {
                    ULVO_LOG(LOG_LEVEL_DEBUG)
                        .put("[%s] no request to be process, go back to wait....\n", "Run");
                }
            }
            ProcessRequest();
            request.reset();
            trevdHandler.HandlerDone(*this);
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const Exception& e) {
        ULVO_ERROR("42000").put("[%s] caught exception: %s\n", "Run", e.what());
    } catch (const std::exception& e) {
        ULVO_ERROR("42000").put("[%s] caught Unknown Exception: %s\n", "Run", e.what());
        if (e.what() == std::string(kBoostMutexText)) {
            // Passing it on would end the whole agent; this handler leaves the pool instead.
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("The exception is related to boost mutex; the handler leaves the pool.");
        }
    }
    trevdHandler.RemoveHandlerNoStop(this);
}

void HandlerThread::ProcessRequest() {
    VifRequestPtr current = request;
    const long id = LogId();
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] Handler [%ld] processing request [%s] ...\n", "Run", id, current->opId.c_str());
    const uint64_t start = GetTimeOfDayUsec();
    bool replied = false;
    std::string failure;
    try {
        if (current->error.empty()) DoVifPortOperation(current);
        if (current->error == Korvel::kVifCallStopped) {
            // The stop ended the manager call: the daemon is left unanswered, as every request
            // still queued at the stop is.
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Handler [%ld] request [%s] cut short by the stop; not answered\n", "Run", id,
                     current->opId.c_str());
            return;
        }
        if (current->trevdRequest) {
            replied = true;
            PopulateResultAndReplyToTrevd(current->trevdRequest, current->error, current->result);
        }
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] Handler [%ld] done with request [%s] in time %llu\n", "Run", id, current->opId.c_str(),
                 static_cast<unsigned long long>((GetTimeOfDayUsec() - start) / 1000));
        return;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const Exception& e) {
        ULVO_ERROR("42002").put("[%s] failed in process request [%s]: %s", "Run", current->opId.c_str(),
                                e.what());
        failure = e.what();
    } catch (const std::exception& e) {
        ULVO_ERROR("42002").put("[%s] failed in process request [%s]: unknown exception", "Run",
                                current->opId.c_str());
        failure = e.what();
    }
    // The daemon waits for every request it sent: answer the failure when nothing was sent yet.
    if (current->trevdRequest && !replied) {
        PopulateResultAndReplyToTrevd(current->trevdRequest, "failed in process request: " + failure, "");
    }
}

bool HandlerThread::ProcessVifRequestStart(const VifRequest& req, std::string& admitted) {
    VifSpan span("ProcessVifRequestStart", {{kSpanTagVif, req.vif},
                                            {kSpanTagLsId, req.ls},
                                            {kSpanTagLspId, req.lp},
                                            {kSpanTagTzId, req.tz},
                                            {kSpanTagOpId, req.opId},
                                            {kSpanTagPendoPath, req.pendo}});
    admitted.clear();
    if (req.vif.empty()) return true;
    auto& state = InProcess();
    for (int attempt = 1; attempt <= kAdmissionTries; ++attempt) {
        {
            ZEMA_SYNCHRONIZE(state.lock);
            if (state.vifs.insert(req.vif).second) {
                admitted = req.vif;
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[%s] vif:[%s] inserted in queue", "processVifRequestStart", req.vif.c_str());
                return true;
            }
        }
        if (req.op == kVifSyncAttachPort || req.op == kVifSyncDetachPort) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] vif:[%s] is in process already", "processVifRequestStart", req.vif.c_str());
            span.Fail(kConcurrentVifError);
            return false;
        }
        if (attempt == kAdmissionTries || trevdHandler.Stopping()) break;
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] vif:[%s] Sleep waiting for previous operation to complete", "processVifRequestStart",
                 req.vif.c_str());
        trevdHandler.clock().SleepUsec(1000000);
    }
    ULVO_ERROR("42002").put("[%s] vif:[%s] waited too long to proceed. Aborting now",
                            "processVifRequestStart", req.vif.c_str());
    span.Fail(kConcurrentVifError);
    return false;
}

void HandlerThread::DoVifPortOperation(const VifRequestPtr& req) {
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] request=[%s]\n", "DoVifPortOperation", req->ToString().c_str());
    VifSpan span("DoVifPortOperation", *req, true);
    if (req->trevdRequest &&
        CallSlot(Slots().shouldDeferVifOperation, "HostConfigTaskUlvo::ShouldDeferVifOperation", false,
                 *req->trevdRequest)) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Defer Vif operation OpaqueNetwork=[%s] vif=[%s] pendo=[%s] opId=[%s]\n",
                 "DoVifPortOperation", req->ls.c_str(), req->vif.c_str(), req->pendo.c_str(),
                 req->opId.c_str());
        if (req->trevdRequest->header.opCode == kOpAttachPortToVifUuid) {
            req->result = req->vif;
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Defer Vif operation, sending back vif[%s] as result", "DoVifPortOperation",
                     req->vif.c_str());
        }
        return;
    }
    const ZemaOptions options = GetZemaOptions();
    if (options.preCheckHealth) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Running health pre-checks.", "DoVifPortOperation");
        if (!CallSlot(Slots().isZemaLumoReady, "ZemaHealth::isZemaLumoReady", false)) {
            ULVO_ERROR("42019").put("[%s] ZEMA Lumo not ready", "DoVifPortOperation");
            req->error = kLumoNotReadyError;
            return;
        }
    }
    std::string admittedVif;
    if (!ProcessVifRequestStart(*req, admittedVif)) {
        req->error = kConcurrentVifError;
        return;
    }
    AdmittedVif admitted(admittedVif);

    if (req->trevdRequest && !req->vif.empty()) {
        const char* what = req->trevdRequest->header.opCode == kOpDetachPort ? "detach" : "attach";
        NoteResyncRecord(req->ls + "-" + req->vif, what);
    }

    switch (req->op) {
        case kVifTrevdAttachPort:
        case kVifSyncAttachPort:
            if (req->vif.empty()) {
                ULVO_ERROR("41543").put("[%s] required vif uuid is not set\n", "DoVifPortOperation");
                req->error = kVifNotSetError;
            } else {
                DoMpVifAttachRpc(req, false);
            }
            break;
        case kVifTrevdAttachPortToVifUuid:
            DoMpVifAttachRpc(req, true);
            break;
        case kVifTrevdDetachPort:
        case kVifSyncDetachPort:
            DoVifDetach(req);
            break;
        case kVifMpDetachPort:
            DoMpDetach(req);
            break;
        case kVifTrevdFetchSiteConfig:
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[PortOp] Inside TREVD_FETCH_SITECONFIG, about to fetch site configuration on port: %s",
                     req->lp.c_str());
            UpdateSiteConfigurationOnPort(req);
            break;
        case kVifMpRestore:
            DoVifRestore(req);
            break;
        default:
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] ignore opCode: [%s:%d]\n", "DoVifPortOperation",
                     OpaqueNetworkOpCodeToString(req->op), req->op);
            break;
    }
}

void HandlerThread::PopulateResultAndReplyToTrevd(const TrevdRequestPtr& message, const std::string& error,
                                                  const std::string& result) {
    VifSpan span("PopulateResultAndReplyToTrevd", {{kSpanTagOpId, message->OpId()}}, &error);
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    if (error.empty()) {
        message->SetReply(kNetworkOpSuccess, result);
    } else {
        message->SetReply(kNetworkOpFailure, error);
    }
    trevdHandler.ReplyToTrevd(message);
    pthread_setcancelstate(old, nullptr);
    pthread_testcancel();
}

}  // namespace zem::zema
