#include "app/zema/ulvo/trevd_handler.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "app/zema/common/options.h"
#include "app/zema/common/thread_log_context.h"
#include "app/zema/common/util.h"
#include "app/zema/ulvo/handler_thread.h"
#include "app/zema/ulvo/resync_thread.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "app/zema/ulvo/vif_dvport_thread.h"
#include "framework/util/descriptor_io.h"
#include "framework/util/error_text.h"
#include "framework/util/unix_socket.h"

namespace zem::zema {

namespace {
constexpr uint64_t kRetryDelayUsec = 3000000;
constexpr uint64_t kWaitedRetryDelayUsec = 100000;
constexpr int kConnectPauseSeconds = 10;

void NameThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}
}  // namespace

TrevdHandler& TrevdHandler::GetInstance() {
    static TrevdHandler* instance = new TrevdHandler();
    return *instance;
}

TrevdHandler::TrevdHandler(TrevdHandlerOptions options)
    : Thread(true, nullptr, 0),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &DefaultUlvoClock()) {}

TrevdHandler::~TrevdHandler() {
    for (HandlerThread* h : handlerPool) delete h;
    for (HandlerThread* h : startingHandlers_) delete h;
    for (HandlerThread* h : retiredHandlers_) delete h;
    if (socketFd.load() != -1) ::close(socketFd.exchange(-1));
}

void TrevdHandler::TrevdHandlerThread() {
    SetThreadLogContext("TrevdHandlerThread");
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] TrevdHandler started...\n", "Run");

    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] starting resync thread\n", "Run");
    if (options_.startResync && GetScaleSimOptions().state != "enabled") {
        resync_ = std::make_unique<ResyncThread>(*this);
        try {
            resync_->Start();
        } catch (const Exception& e) {
            ULVO_ERROR("42039").put("[%s] failed to start resync thread: %s", "Run", e.what());
            resync_.reset();
        }
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] started resync thread\n", "Run");

    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] creating VifDvportThread\n", "Run");
    if (options_.startVifDvport) {
        vifDvport_ = std::make_unique<VifDvportThread>(*this, options_.vifDvpSocketPath);
        try {
            vifDvport_->Start();
        } catch (const Exception& e) {
            ULVO_ERROR("42200").put("[%s] failed to start VifDvportThread: %s", "Run", e.what());
            vifDvport_.reset();
        }
    }

    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Starting %d handler threads\n", "Run", 1);
    HandlerThread* first = nullptr;
    {
        ZEMA_SYNCHRONIZE(*this);
        first = new HandlerThread(*this);
        startingHandlers_.insert(first);
    }
    StartHandler(first);
    NameThread("zema:Trevd_st");
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Waiting for trevd to open opaqueswitch socket...\n", "Run");

    while (!shuttingDown.load()) {
        uint64_t delay = kRetryDelayUsec;
        CallSlot(Slots().opaqueSocketDisconnected, "ZemaHealth::opaqueSocketDisconnected");
        bool connected = false;
        {
            Thread::ScopedLock connection(*this);
            CloseSocket();
            const int fd = Util::ConnectToUnixSocket(options_.socketPath, false);
            // Descriptor 0 is a valid socket when standard input was closed.
            connected = fd >= 0;
            socketFd.store(fd);
            if (connected) {
                CallSlot(Slots().opaqueSocketConnected, "ZemaHealth::opaqueSocketConnected");
                if (waitingForConnection.load()) Signal();
            } else {
                delay = waitingForConnection.load() ? kWaitedRetryDelayUsec : kRetryDelayUsec;
            }
        }
        if (!connected) {
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] cannot connect to trevd socket, retry in %d usec...\n", "Run",
                     static_cast<int>(delay));
            clock_->SleepUsec(delay);
            if (clock_->WaitForShutdown(kConnectPauseSeconds)) shuttingDown.store(true);
            continue;
        }
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] connected to trevd socket\n", "Run");
        NameThread("zema:TrevdDone");
        ReadLoop();
    }
    Shutdown();
}

void TrevdHandler::CloseSocket() {
    ZEMA_SYNCHRONIZE(socketLock);
    const int fd = socketFd.exchange(-1);
    if (fd != -1) ::close(fd);
}

void TrevdHandler::ReadLoop() {
    bool logRead = true;
    while (!shuttingDown.load()) {
        auto request = std::make_shared<TrevdRequest>();
        if (logRead) ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] reading OpaqueNetworkMsg from trevd ...\n\n", "Run");
        bool shutdown = false;
        const int fd = socketFd.load();
        const int ready = Util::IsReadyToBeRead(fd, &shutdown, options_.readWaitSeconds);
        if (shutdown) {
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] TrevdHandler going down...\n", "Run");
            shuttingDown.store(true);
            return;
        }
        if (ready < 0) {
            ULVO_ERROR("42032").put("[%s] waiting for socket to be ready failed\n", "Run");
            return;
        }
        if (ready == 0) {
            logRead = false;
            DeleteIdlingThread();
            continue;
        }
        logRead = true;
        {
            ZEMA_SYNCHRONIZE(socketLock);
            if (Util::ReadData(fd, &request->header, sizeof(request->header), nullptr) != 0) {
                ULVO_ERROR("42029").put("[%s] reading OpaqueNetworkMsg data from trevd socket failed\n",
                                        "Run");
                return;
            }
            const uint32_t code = request->header.opCode;
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] Received msg (opId=%s) from trevd opcode [%u (%s)] payload size:[%u]\n", "Run",
                     request->OpId().c_str(), code, OpaqueNetworkOpCodeToString(static_cast<int>(code)),
                     request->header.payloadSize);
            const uint32_t size = request->header.payloadSize;
            if (size > kMaxTrevdPayload) {
                // The stream cannot be followed past a size this large: drop the connection.
                ULVO_ERROR("42029").put(
                    "[%s] payload size [%u] from trevd is above the limit [%u], dropping the "
                    "connection\n",
                    "Run", size, kMaxTrevdPayload);
                return;
            }
            if (size != 0) {
                request->payload.resize(size);
                if (Util::ReadData(fd, request->payload.data(), static_cast<int>(size), nullptr) != 0) {
                    ULVO_ERROR("42029").put("[%s] reading payload data from trevd socket failed\n", "Run");
                    return;
                }
                ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] Received payload: size:[%u]\n", "Run", size);
            }
        }
        if (HandleTrevdMessage(request) == -1) {
            ULVO_ERROR("42026").put("[%s] HandleTrevdMessage() failed\n", "Run");
            return;
        }
    }
}

void TrevdHandler::Shutdown() {
    NameThread("zema:TrevdComplete");
    if (resync_) {
        resync_->stopRequested.store(true);
        try {
            resync_->Stop();
            resync_->Join();
        } catch (const Exception& e) {
            ULVO_ERROR("42044").put("[%s] stopping resync thread: %s", "Run", e.what());
        }
        resync_.reset();
    }
    for (;;) {
        HandlerThread* handler = nullptr;
        {
            ZEMA_SYNCHRONIZE(*this);
            if (!handlerPool.empty()) {
                handler = *handlerPool.begin();
                handlerPool.erase(handlerPool.begin());
                freePool.erase(handler);
            } else if (!startingHandlers_.empty()) {
                handler = *startingHandlers_.begin();
                startingHandlers_.erase(startingHandlers_.begin());
            }
        }
        if (handler == nullptr) break;
        const long id = handler->LogId();
        try {
            handler->Stop();
            handler->Join();
        } catch (const Exception&) {
            // Never started: nothing to join.
        }
        {
            // A handler taken while it was starting may have registered before it ended.
            ZEMA_SYNCHRONIZE(*this);
            handlerPool.erase(handler);
            freePool.erase(handler);
        }
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] HandlerThread [%ld] terminated\n", "Run", id);
        delete handler;
    }
    ReapRetired();
    {
        ZEMA_SYNCHRONIZE(socketLock);
        const int fd = socketFd.exchange(-1);
        if (fd != -1) {
            if (::close(fd) != 0) {
                ULVO_ERROR("42025").put("[%s] closing trevd socket failed: [%s]\n", "Run",
                                        Util::GetErrMsg(errno).c_str());
            } else {
                ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] closed trevd socket\n", "Run");
            }
        }
    }
    CallSlot(Slots().setZemaStatusDown, "ZemaHealth::setZemaStatusDown");
    if (vifDvport_) {
        try {
            vifDvport_->Stop();
            vifDvport_->Join();
        } catch (const Exception&) {
        }
        vifDvport_->CloseServerSocket();
        vifDvport_.reset();
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] TrevdHandler ended\n", "Run");
}

int TrevdHandler::NotSupportedYet(const TrevdRequestPtr& request, const char* what) {
    // The SmartNIC handling is not in this agent yet: the daemon learns that the operation is
    // not supported instead of a failure or a false success.
    zem::Korvel::LogMissingOnce(what);
    ULVO_ERROR("42028").put("[%s] op code [%u] cannot be handled: %s is not available\n",
                            "HandleTrevdMessage", request->header.opCode, what);
    request->SetReply(kNetworkOpNotSupported, "");
    return ReplyToTrevd(request);
}

int TrevdHandler::HandleTrevdMessage(const TrevdRequestPtr& request) {
    OpaqueNetworkMsg& header = request->header;
    const std::string opId = request->OpId();
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleTrevdMessage(opId=%s)\n", "HandleTrevdMessage", opId.c_str());
    if (header.magic != kOpaqueNetworkMagic) {
        ULVO_ERROR("42031").put("[%s] received message with invalid magic [%x], ignore the message\n",
                                "HandleTrevdMessage", header.magic);
        return 0;
    }
    if (header.version != kOpaqueNetworkVersion) {
        ULVO_ERROR("42030").put("[%s] received message has version mismatch: %u\n", "HandleTrevdMessage",
                                header.version);
        request->SetReply(kNetworkOpIpcVersionMismatched, "");
        return ReplyToTrevd(request);
    }
    if (header.opCode > kOpMaxSupported) {
        ULVO_ERROR("42028").put("[%s] invalid opCode: [%u]\n", "HandleTrevdMessage", header.opCode);
        request->SetReply(kNetworkOpNotSupported, "");
        return ReplyToTrevd(request);
    }
    if (header.opCode == kOpDpuFailover) {
        if (request->payload.size() < kFailoverPayloadMin) {
            request->SetReply(kNetworkOpFailure, "");
            return ReplyToTrevd(request);
        }
        if (!Slots().processFailOverEvent) return NotSupportedYet(request, "ProcessFailOverEvent");
        Thread::ScopedLock connection(*this);
        std::string error;
        const bool ok = CallSlot(Slots().processFailOverEvent, "ProcessFailOverEvent", false,
                                 request->PayloadText(0), request->PayloadText(48), request->PayloadText(176),
                                 request->PayloadText(304), opId, error);
        request->SetReply(ok ? kNetworkOpSuccess : kNetworkOpFailure, ok ? std::string() : error);
        return ReplyToTrevd(request);
    }
    if (header.opCode == kOpUplinkUpdate) {
        uint32_t result = kNetworkOpFailure;
        if (request->payload.size() >= kUplinkPayloadMin) {
            if (!Slots().processUplinkUpdateEvent)
                return NotSupportedYet(request, "ProcessUplinkUpdateEvent");
            Thread::ScopedLock connection(*this);
            if (CallSlot(Slots().processUplinkUpdateEvent, "ProcessUplinkUpdateEvent", false,
                         request->PayloadText(0), opId)) {
                result = kNetworkOpSuccess;
            }
            request->SetReply(result, "");
            return ReplyToTrevd(request);
        }
        request->SetReply(result, "");
        return ReplyToTrevd(request);
    }
    auto vifRequest = std::make_shared<VifRequest>(request);
    if (!vifRequest->error.empty()) {
        AddVifRequest(vifRequest);
        return 0;
    }
    AddVifRequest(MatchPreCreated(vifRequest));
    return 0;
}

VifRequestPtr TrevdHandler::MatchPreCreated(const VifRequestPtr& n) {
    VifRequestPtr p;
    {
        ZEMA_SYNCHRONIZE(preCreatedLock);
        if (!preCreatedPorts) return n;
        auto it = preCreatedPorts->find(n->vif);
        if (it == preCreatedPorts->end()) return n;
        const VifRequestPtr& candidate = it->second;
        bool match = false;
        if (candidate->op == kVifTrevdAttachPortToVifUuid) {
            match = (n->op == kVifTrevdAttachPortToVifUuid || n->op == kVifTrevdAttachPort) &&
                    candidate->ls == n->ls;
        } else {
            match =
                candidate->op == n->op && (candidate->ls.empty() || n->ls.empty() || candidate->ls == n->ls);
        }
        if (!match) return n;
        p = candidate;
        preCreatedPorts->erase(it);
    }
    const std::string changes = VifRequest::UpdateFromRequest(*p, *n);
    if (!changes.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] precreated port for VIF %s will be updated with [%s] for {%s}", "HandleTrevdMessage",
                 n->vif.c_str(), changes.c_str(), n->ToString().c_str());
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Found DataOfLsPortCreatedinMpByUser {%s}", "HandleTrevdMessage", p->ToString().c_str());
    return p;
}

int TrevdHandler::ReplyToTrevd(const TrevdRequestPtr& request) {
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] sending reply to trevd....\n", "ReplyToTrevd");
    ZEMA_SYNCHRONIZE(socketLock);
    const int fd = socketFd.load();
    if (fd < 0) return -1;
    if (Util::WriteData(fd, &request->header, sizeof(request->header)) != 0) return -1;
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] sent reply=[%s]\n", "ReplyToTrevd", OpaqueNetworkResultToString(request->header.result));
    if (request->header.payloadSize != 0) {
        if (Util::WriteData(fd, request->payload.data(), static_cast<int>(request->payload.size())) != 0)
            return -1;
        const std::string text(reinterpret_cast<const char*>(request->payload.data()),
                               BoundedTextLength(reinterpret_cast<const char*>(request->payload.data()),
                                                 request->payload.size()));
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] sent result = [%s]\n", "ReplyToTrevd", text.c_str());
    }
    return 0;
}

void TrevdHandler::WaitForTrevdConnection(uint32_t seconds) {
    Thread::ScopedLock connection(*this);
    if (socketFd.load() >= 0) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] connected open opaqueswitch socket _trevdSockFd = %d\n", "WaitForTrevdConnection",
                 socketFd.load());
        return;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] Waiting for trevd to open opaqueswitch socket for [%d] sec \n", "WaitForTrevdConnection",
             static_cast<int>(seconds));
    waitingForConnection.store(true);
    if (seconds > 0) Wait(static_cast<int>(seconds));
    waitingForConnection.store(false);
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] after wait _trevdSockFd = %d\n", "WaitForTrevdConnection", socketFd.load());
}

bool TrevdHandler::PreCreateDvPorts(const std::shared_ptr<PreCreatedPortMap>& ports, bool createNow,
                                    std::string& error) {
    if (createNow && ports) {
        for (auto& [vif, request] : *ports) {
            if (HandlerThread::PreCreateDvPort(*this, request)) {
                error = "Failed to create DV port " + request->lp + " with VIF " + request->vif + ". " +
                        request->error;
                ClearPendoPathCache();
                return true;
            }
            request->preCreated = true;
        }
        ClearPendoPathCache();
    }
    ZEMA_SYNCHRONIZE(preCreatedLock);
    preCreatedPorts = ports;
    return false;
}

void TrevdHandler::AddVifRequest(const VifRequestPtr& request) {
    HandlerThread* free = nullptr;
    HandlerThread* started = nullptr;
    {
        ZEMA_SYNCHRONIZE(*this);
        if (!freePool.empty()) {
            free = *freePool.begin();
            freePool.erase(freePool.begin());
        } else {
            pendingRequests.push_back(request);
            // Handlers still starting count too, so a burst never starts more than the limit.
            if (handlerPool.size() + startingHandlers_.size() < kMaxHandlerThreads && !shuttingDown.load()) {
                started = new HandlerThread(*this);
                startingHandlers_.insert(started);
            }
        }
    }
    if (free != nullptr) {
        Hand(free, request);
    } else if (started != nullptr) {
        StartHandler(started);
    }
}

void TrevdHandler::StartHandler(HandlerThread* handler) {
    try {
        handler->Start();
    } catch (const Exception& e) {
        ULVO_ERROR("42000").put("[%s] failed to start a HandlerThread: %s", "AddVifRequest", e.what());
        {
            ZEMA_SYNCHRONIZE(*this);
            startingHandlers_.erase(handler);
        }
        delete handler;
    }
}

void TrevdHandler::AssignFreeHandler(const VifRequestPtr& request) {
    HandlerThread* handler = nullptr;
    {
        ZEMA_SYNCHRONIZE(*this);
        if (freePool.empty()) return;
        handler = *freePool.begin();
        freePool.erase(freePool.begin());
    }
    Hand(handler, request);
}

void TrevdHandler::Hand(HandlerThread* handler, const VifRequestPtr& request) {
    handler->Lock();
    handler->request = request;
    handler->Signal();
    handler->Unlock();
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] assign HandlerThread [%ld] to [%s]\n", "AssignFreeHandler", handler->LogId(),
             request->opId.c_str());
}

bool TrevdHandler::PopPendingRequest(VifRequestPtr& request) {
    ZEMA_SYNCHRONIZE(*this);
    if (pendingRequests.empty()) return false;
    request = pendingRequests.front();
    pendingRequests.pop_front();
    return true;
}

bool TrevdHandler::TakePendingOrIdle(HandlerThread& handler) {
    // One hold of the pool lock: a request queued meanwhile either is taken here or finds the
    // handler in the free pool.
    ZEMA_SYNCHRONIZE(*this);
    if (!pendingRequests.empty()) {
        handler.request = pendingRequests.front();
        pendingRequests.pop_front();
        return true;
    }
    handler.idleSince = clock_->NowSec();
    freePool.insert(&handler);
    return false;
}

void TrevdHandler::HandlerReady(HandlerThread& handler) {
    size_t size = 0;
    {
        ZEMA_SYNCHRONIZE(*this);
        startingHandlers_.erase(&handler);
        handlerPool.insert(&handler);
        size = handlerPool.size();
    }
    const long id = handler.LogId();
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] HandlerThread [%ld] is added to overall pool (size:%lu)\n", "HandlerReady", id,
             static_cast<unsigned long>(size));
    if (TakePendingOrIdle(handler)) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] HandlerThread [%ld] picked up request [%s] upon startup\n", "HandlerReady", id,
                 handler.request->opId.c_str());
    }
}

void TrevdHandler::HandlerDone(HandlerThread& handler) {
    const long id = handler.LogId();
    if (TakePendingOrIdle(handler)) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] HandlerThread [%ld] picked up request [%s]\n", "HandlerDone", id,
                 handler.request->opId.c_str());
        return;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] handler [%ld] back in the free pool (size:%lu)\n", "HandlerDone", id,
             static_cast<unsigned long>(FreeCount()));
}

void TrevdHandler::DeleteIdlingThread() {
    ReapRetired();
    const int64_t now = clock_->NowSec();
    HandlerThread* idle = nullptr;
    {
        ZEMA_SYNCHRONIZE(*this);
        if (handlerPool.size() > 1) {
            for (HandlerThread* h : freePool) {
                if (now - h->idleSince > kHandlerIdleLimitSec) {
                    idle = h;
                    break;
                }
            }
        }
    }
    if (idle == nullptr) return;
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] HandlerThread [%ld] idle over limit: to be removed\n", "DeleteIdlingThread",
             idle->LogId());
    RemoveHandler(idle);
}

int TrevdHandler::RemoveHandler(HandlerThread* handler) {
    size_t size = 0;
    {
        ZEMA_SYNCHRONIZE(*this);
        if (handlerPool.erase(handler) == 0) {
            ULVO_ERROR("42027").put("[%s] HandlerThread not found\n", "RemoveHandler");
            return -1;
        }
        freePool.erase(handler);
        size = handlerPool.size();
    }
    const long id = handler->LogId();
    try {
        handler->Stop();
        handler->Join();
    } catch (const Exception&) {
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] HandlerThread [%ld] is terminated and removed: pool size:%lu\n", "RemoveHandler", id,
             static_cast<unsigned long>(size));
    delete handler;
    return 0;
}

int TrevdHandler::RemoveHandlerNoStop(HandlerThread* handler) {
    size_t size = 0;
    {
        ZEMA_SYNCHRONIZE(*this);
        if (handlerPool.erase(handler) == 0) {
            ULVO_ERROR("42027").put("[%s] HandlerThread not found\n", "RemoveHandlerNoStop");
            return -1;
        }
        freePool.erase(handler);
        retiredHandlers_.push_back(handler);
        size = handlerPool.size();
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] HandlerThread [%ld] is terminated and removed: pool size:%lu\n", "RemoveHandlerNoStop",
             handler->LogId(), static_cast<unsigned long>(size));
    return 0;
}

void TrevdHandler::ReapRetired() {
    std::vector<HandlerThread*> retired;
    {
        ZEMA_SYNCHRONIZE(*this);
        retired.swap(retiredHandlers_);
    }
    for (HandlerThread* h : retired) {
        try {
            h->Join();
        } catch (const Exception&) {
        }
        delete h;
    }
}

bool TrevdHandler::GetPriorAttachedPort(const std::string& key, std::string& priorLs, std::string& movedToLs,
                                        std::string& priorTz, std::string& priorLp) {
    ZEMA_SYNCHRONIZE(*this);
    auto ls = _priorAttachedLsMap.find(key);
    if (ls == _priorAttachedLsMap.end()) return false;
    priorLs = ls->second.first;
    movedToLs = ls->second.second;
    const auto& port = _priorAttachedPortMap[key];
    priorTz = port.first;
    priorLp = port.second;
    return true;
}

void TrevdHandler::SetPriorAttachedPort(const std::string& key, const std::string& priorLs,
                                        const std::string& movedToLs, const std::string& priorTz,
                                        const std::string& priorLp) {
    ZEMA_SYNCHRONIZE(*this);
    _priorAttachedLsMap[key] = {priorLs, movedToLs};
    _priorAttachedPortMap[key] = {priorTz, priorLp};
}

void TrevdHandler::ErasePriorAttachedPort(const std::string& key) {
    ZEMA_SYNCHRONIZE(*this);
    _priorAttachedLsMap.erase(key);
    _priorAttachedPortMap.erase(key);
}

std::string TrevdHandler::TakePriorLpForPendo(const std::string& pendo, const std::string& match) {
    ZEMA_SYNCHRONIZE(*this);
    auto it = _pendoPathPriorLpMap.find(pendo);
    if (it == _pendoPathPriorLpMap.end()) return std::string();
    if (it->second.first == match) return it->second.second;
    _pendoPathPriorLpMap.erase(it);
    return std::string();
}

void TrevdHandler::SetPriorLpForPendo(const std::string& pendo, const std::string& text,
                                      const std::string& lp) {
    ZEMA_SYNCHRONIZE(*this);
    _pendoPathPriorLpMap[pendo] = {text, lp};
}

size_t TrevdHandler::PoolSize() {
    ZEMA_SYNCHRONIZE(*this);
    return handlerPool.size();
}

size_t TrevdHandler::FreeCount() {
    ZEMA_SYNCHRONIZE(*this);
    return freePool.size();
}

size_t TrevdHandler::PendingCount() {
    ZEMA_SYNCHRONIZE(*this);
    return pendingRequests.size();
}

size_t TrevdHandler::StartedHandlerCount() {
    ZEMA_SYNCHRONIZE(*this);
    return handlerPool.size() + startingHandlers_.size();
}

}  // namespace zem::zema
