/*
 * Keeps one connection to trevd's Unix socket, reads requests from it and sees that they are
 * answered. The run thread connects, reads a header and its payload, and handles failover and
 * uplink updates itself; VIF requests go to a pool of handler threads, through a free handler or
 * the pending queue. The pool lock guards the pools, the queue and the prior-port maps, while
 * socketLock guards replies and closing. A failed read or reply ends the read loop, and the run
 * thread connects again. Start, Stop and Join make up one run, and the next Start needs the Join
 * first.
 */
#include "app/zema/ulvo/trevd_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "app/zema/common/options.h"
#include "app/zema/common/thread_log_context.h"
#include "app/zema/common/util.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/ulvo/handler_thread.h"
#include "app/zema/ulvo/resync_thread.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "app/zema/ulvo/vif_dvport_thread.h"
#include "framework/util/descriptor_io.h"
#include "framework/util/error_text.h"
#include "framework/util/shutdown_pipe.h"
#include "framework/util/unix_socket.h"

namespace zem::zema {

namespace {
// Both delays are in microseconds: 3 seconds normally, and 0.1 second while a caller sits in
// WaitForTrevdConnection.
constexpr uint64_t kRetryDelayUsec = 3000000;
constexpr uint64_t kWaitedRetryDelayUsec = 100000;
constexpr int kConnectPauseSeconds = 10;
// A reply the daemon does not take within this time fails (the connection is then dropped by
// the reading side's next failure or kept for the next request).
constexpr int kReplySendTimeoutSeconds = 10;

void NameThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}
}  // namespace

TrevdHandler& TrevdHandler::GetInstance() {
    // Allocated and never deleted, so the destructor does not run for this instance at process
    // exit and threads that still use it keep a valid object.
    static TrevdHandler* instance = new TrevdHandler();
    return *instance;
}

// What the thread of each Start runs.
class TrevdHandler::Runner : public Runnable {
  public:
    explicit Runner(TrevdHandler& owner) : owner_(owner) {}
    void Run() override { owner_.Run(); }
    void CancelCleanup() override { owner_.CancelCleanup(); }

  private:
    TrevdHandler& owner_;
};

// The base Thread gets no runnable: it serves as the lock and signal of the connection, while each
// Start runs a separate Thread held in runner_. The initialiser of clock_ reads options_, so
// options_ has to be declared before clock_ in the class.
TrevdHandler::TrevdHandler(TrevdHandlerOptions options)
    : Thread(true, nullptr, 0),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &DefaultUlvoClock()) {
    // Non-blocking on both ends: the drain loop in Start ends when the pipe is empty, and Stop
    // cannot hang on a full one. If the pipe cannot be made, both ends are -1, which poll ignores,
    // and a stop is then noticed through the flag once a wait ends.
    if (::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ULVO_ERROR("42039").put("[%s] cannot create the stop pipe: [%s]", "TrevdHandler",
                                Util::GetErrMsg(errno).c_str());
        stopPipe_[0] = stopPipe_[1] = -1;
    }
}

void TrevdHandler::Start() {
    std::lock_guard<std::mutex> lock(runMutex_);
    // A run that has ended but was not joined still counts as started, so the caller has to Join
    // before it starts again.
    if (runner_ && !runnerJoined_) throw Exception("thread has been started", 0);
    // A new run: what the last one left of its stop is cleared.
    stopRequested_.store(false);
    shuttingDown.store(false);
    char drain[16];
    // A byte left by the previous Stop would make the first wait of the new run return as a stop.
    while (stopPipe_[0] >= 0 && ::read(stopPipe_[0], drain, sizeof(drain)) > 0) {
    }
    auto runner = std::make_unique<Thread>(true, new Runner(*this), 0);
    // The members change only after Start has returned. If it throws, runner_ and runnerJoined_
    // still describe the previous run, and Start can be tried again.
    runner->Start();
    runner_ = std::move(runner);
    runnerJoined_ = false;
}

// Only requests the stop and returns; Join waits for the end. It throws when no run was ever
// started.
void TrevdHandler::Stop() {
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        if (!runner_) throw Exception("Thread not started yet", 0);
    }
    // The exchange lets one caller through for each run, so repeated stops write no further bytes
    // and log nothing.
    if (stopRequested_.exchange(true)) return;
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] stop of the TrevdHandler thread requested\n", "Stop");
    const char byte = 's';
    // EAGAIN means the pipe is full, hence already readable, and the thread wakes anyway. The flag
    // is set before the byte is written, so a thread woken by the byte finds it set.
    if (stopPipe_[1] >= 0 && ::write(stopPipe_[1], &byte, 1) != 1 && errno != EAGAIN) {
        ULVO_ERROR("42025").put("[%s] waking the TrevdHandler thread failed: [%s]\n", "Stop",
                                Util::GetErrMsg(errno).c_str());
    }
}

// Waits without runMutex_, since Stop needs that mutex and would otherwise block for as long as
// the join lasts. A second Join after a finished one returns at once.
void TrevdHandler::Join() {
    Thread* runner = nullptr;
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        if (!runner_) throw Exception("Thread not started yet", 0);
        if (runnerJoined_) return;
        runner = runner_.get();
    }
    // Only the owner joins, and only it starts again: the runner stays while it is joined.
    runner->Join();
    std::lock_guard<std::mutex> lock(runMutex_);
    runnerJoined_ = true;
}

TrevdHandler::~TrevdHandler() {
    // No object may go while its thread still runs (a process-wide one at exit included).
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        running = runner_ && !runnerJoined_;
    }
    if (running) {
        try {
            Stop();
            Join();
        } catch (const Exception& e) {
            ULVO_ERROR("42044").put("[%s] stopping the TrevdHandler thread: %s", "~TrevdHandler", e.what());
        }
    }
    // A handler sits in just one of these three containers, so none is deleted twice. freePool is
    // left out because its entries are also in handlerPool.
    for (HandlerThread* h : handlerPool) delete h;
    for (HandlerThread* h : startingHandlers_) delete h;
    for (HandlerThread* h : retiredHandlers_) delete h;
    if (socketFd.load() != -1) ::close(socketFd.exchange(-1));
    for (int& fd : stopPipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Body of one run: starts the optional resync and VIF port threads and one handler, then
// alternates between connecting and ReadLoop until a stop, and ends with Shutdown. A helper thread
// that fails to start is logged and the run goes on without it.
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
            // Dropped after a failed start, so that Shutdown does not stop or join a thread that
            // never ran.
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
        // Entered in the starting set before StartHandler, which ignores a handler it does not
        // find there.
        startingHandlers_.insert(first);
    }
    StartHandler(first);
    NameThread("zema:Trevd_st");
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Waiting for trevd to open opaqueswitch socket...\n", "Run");

    while (!Stopping()) {
        uint64_t delay = kRetryDelayUsec;
        // Reported at the top of every round, which covers the first attempt, each failed one and
        // a connection that ReadLoop has just given up.
        CallSlot(Slots().opaqueSocketDisconnected, "ZemaHealth::opaqueSocketDisconnected");
        bool connected = false;
        {
            Thread::ScopedLock connection(*this);
            // The descriptor of the previous round is closed here, not in ReadLoop, which merely
            // returns when the connection fails.
            CloseSocket();
            const int fd = Util::ConnectToUnixSocket(options_.socketPath, false);
            // Descriptor 0 is a valid socket when standard input was closed.
            connected = fd >= 0;
            if (connected) {
                // A daemon that stops taking replies fails them instead of holding socketLock.
                struct timeval limit = {kReplySendTimeoutSeconds, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            }
            socketFd.store(fd);
            if (connected) {
                CallSlot(Slots().opaqueSocketConnected, "ZemaHealth::opaqueSocketConnected");
                // Sent under the connection lock. WaitForTrevdConnection sets its flag and starts
                // to wait under the same lock, so the signal cannot fall between the two.
                if (waitingForConnection.load()) Signal();
            } else {
                delay = waitingForConnection.load() ? kWaitedRetryDelayUsec : kRetryDelayUsec;
            }
        }
        if (!connected) {
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] cannot connect to trevd socket, retry in %d usec...\n", "Run",
                     static_cast<int>(delay));
            // Ends early when the stop pipe becomes readable. A failed attempt costs this delay
            // plus the pause below, so with the normal delay the next attempt comes after about 3
            // + 10 = 13 seconds.
            if (!Stopping()) clock_->SleepUsecUnlessReadable(delay, stopPipe_[0]);
            ConnectPause(kConnectPauseSeconds);
            continue;
        }
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] connected to trevd socket\n", "Run");
        NameThread("zema:TrevdDone");
        // Returns on a stop or when the connection is no longer usable. In the second case the
        // loop connects again at once, without the pause that follows a failed attempt.
        ReadLoop();
    }
    Shutdown();
}

void TrevdHandler::ConnectPause(int seconds) {
    // One-second steps, so that a stop request ends the pause within a second.
    for (int i = 0; i < seconds && !Stopping(); ++i) {
        if (clock_->WaitForShutdown(1)) shuttingDown.store(true);
    }
}

// Waits for the socket, the stop pipe and the process shutdown pipe together. Shutdown is checked
// first, then the stop, then the socket, so a stop wins even when a request is waiting to be read.
TrevdHandler::WaitEnd TrevdHandler::WaitForSocket(int fd, int ms) {
    struct pollfd fds[3] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}, {fdShutdown[0], POLLIN, 0}};
    const int rc = ::poll(fds, 3, ms);
    // A signal counts as a time-out, because the callers loop and wait again after one.
    if (rc < 0) return errno == EINTR ? WaitEnd::kTimeout : WaitEnd::kFailed;
    if (fds[2].revents != 0 || Util::IsShuttingDown()) {
        shuttingDown.store(true);
        return WaitEnd::kStop;
    }
    if (fds[1].revents != 0 || stopRequested_.load()) return WaitEnd::kStop;
    // Any event counts, a hang-up or an error included; the read that follows then reports the end
    // of the stream or the errno.
    if (fds[0].revents != 0) return WaitEnd::kReady;
    return WaitEnd::kTimeout;
}

// Reads exactly len bytes, or returns -1 on a stop, an error, the end of the stream or a passed
// deadline. A stream socket may deliver a header or payload in pieces, so the loop adds them up:
// for 100 bytes arriving as 60 and 40, the second read starts at offset 60 and asks for 40.
int TrevdHandler::ReadFrameBytes(int fd, void* buf, size_t len, const char* what) {
    using Steady = std::chrono::steady_clock;
    // One deadline covers the whole piece. It is not renewed when bytes arrive, so a peer that
    // trickles single bytes cannot hold the thread longer than frameRestSeconds.
    const auto deadline = Steady::now() + std::chrono::seconds(options_.frameRestSeconds);
    auto* at = static_cast<char*>(buf);
    size_t got = 0;
    while (got < len) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) {
            ULVO_ERROR("42029").put(
                "[%s] trevd sent [%lu] of [%lu] bytes of the %s and nothing more for [%d] sec, dropping "
                "the connection\n",
                "Run", static_cast<unsigned long>(got), static_cast<unsigned long>(len), what,
                options_.frameRestSeconds);
            return -1;
        }
        const WaitEnd end = WaitForSocket(fd, static_cast<int>(left));
        if (end == WaitEnd::kStop) return -1;
        if (end == WaitEnd::kFailed) {
            ULVO_ERROR("42029").put("[%s] waiting for the %s from trevd failed: [%s]\n", "Run", what,
                                    Util::GetErrMsg(errno).c_str());
            return -1;
        }
        // Not a failure yet: the top of the loop works out the time left again and gives up only
        // when none remains.
        if (end == WaitEnd::kTimeout) continue;
        const ssize_t n = ::read(fd, at + got, len - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            ULVO_ERROR("42029").put("[%s] trevd closed the connection after [%lu] of [%lu] bytes of the %s\n",
                                    "Run", static_cast<unsigned long>(got), static_cast<unsigned long>(len),
                                    what);
            // Even a close before the first byte ends here, so a normal disconnect by the daemon
            // is also logged as an error and leads to a reconnect.
            return -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            ULVO_ERROR("42029").put("[%s] reading the %s from trevd failed: [%s]\n", "Run", what,
                                    Util::GetErrMsg(errno).c_str());
            return -1;
        }
    }
    return 0;
}

// The descriptor is taken out and closed under socketLock, so a reply in progress finishes first
// and no reply can write to a number that has since been reused.
void TrevdHandler::CloseSocket() {
    ZEMA_SYNCHRONIZE(socketLock);
    const int fd = socketFd.exchange(-1);
    if (fd != -1) ::close(fd);
}

// Reads one request after another and returns when the connection or the run is over. It does not
// tell its caller which of the two it was; the caller's loop checks Stopping for that.
void TrevdHandler::ReadLoop() {
    bool logRead = true;
    while (!Stopping()) {
        // A new object for each round, because a VIF request is kept by the queue or a handler
        // after this loop has moved on.
        auto request = std::make_shared<TrevdRequest>();
        if (logRead) ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] reading OpaqueNetworkMsg from trevd ...\n\n", "Run");
        const int fd = socketFd.load();
        const WaitEnd ready = WaitForSocket(fd, options_.readWaitSeconds * 1000);
        if (ready == WaitEnd::kStop) {
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] TrevdHandler going down...\n", "Run");
            return;
        }
        if (ready == WaitEnd::kFailed) {
            ULVO_ERROR("42032").put("[%s] waiting for socket to be ready failed\n", "Run");
            return;
        }
        if (ready == WaitEnd::kTimeout) {
            // While the daemon stays silent, the "reading" line is logged once and not again after
            // each time-out.
            logRead = false;
            // Quiet periods are used to shrink the pool. Each time-out retires at most one idle
            // handler, so the pool goes down step by step.
            DeleteIdlingThread();
            continue;
        }
        logRead = true;
        // Only this thread reads and closes the socket, so no lock is held while reading: a
        // reply never waits for a frame that is slow to come.
        if (ReadFrameBytes(fd, &request->header, sizeof(request->header), "header") != 0) {
            ULVO_ERROR("42029").put("[%s] reading OpaqueNetworkMsg data from trevd socket failed\n", "Run");
            return;
        }
        const uint32_t code = request->header.opCode;
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] Received msg (opId=%s) from trevd opcode [%u (%s)] payload size:[%u]\n", "Run",
                 request->OpId().c_str(), code, OpaqueNetworkOpCodeToString(static_cast<int>(code)),
                 request->header.payloadSize);
        const uint32_t size = request->header.payloadSize;
        // Checked before the resize below, so a size sent by the peer cannot cause an allocation
        // above the limit.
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
            if (ReadFrameBytes(fd, request->payload.data(), size, "payload") != 0) {
                ULVO_ERROR("42029").put("[%s] reading payload data from trevd socket failed\n", "Run");
                return;
            }
            ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] Received payload: size:[%u]\n", "Run", size);
        }
        // HandleTrevdMessage returns -1 only when a reply could not be sent. A refused or failed
        // operation that was answered keeps the connection.
        if (HandleTrevdMessage(request) == -1) {
            ULVO_ERROR("42026").put("[%s] HandleTrevdMessage() failed\n", "Run");
            return;
        }
    }
}

// Ends a run on the run thread itself, once no more requests are read. The order matters: empty
// the pools, let hand-overs finish, request all stops, join and delete, then close the socket and
// stop the VIF port thread. The joins are done without the pool lock, which a handler needs in
// order to finish.
void TrevdHandler::Shutdown() {
    NameThread("zema:TrevdComplete");
    // Every stop is requested before any join, so that the threads wind down together: the
    // resync pass and the handlers leave their manager waits at once and take nothing more.
    std::vector<HandlerThread*> handlers;
    {
        ZEMA_SYNCHRONIZE(*this);
        // Taking the handlers out makes this method their only owner: DeleteIdlingThread and
        // RemoveHandler no longer find them, and StartHandler does not start one that has left the
        // starting set.
        handlers.assign(handlerPool.begin(), handlerPool.end());
        handlers.insert(handlers.end(), startingHandlers_.begin(), startingHandlers_.end());
        handlerPool.clear();
        freePool.clear();
        startingHandlers_.clear();
    }
    // A hand-over that took a handler from the free pool before the take above ends before
    // that handler is stopped and destroyed; later ones find the free pool empty.
    { std::unique_lock<std::shared_mutex> handOversDone(handOverGuard_); }
    // Replies under way or waiting for socketLock fail at once instead of each waiting out its
    // send time-out while the daemon takes nothing; the descriptor itself is closed below.
    if (const int fd = socketFd.load(); fd != -1) ::shutdown(fd, SHUT_RDWR);
    if (resync_) resync_->RequestStop();
    for (HandlerThread* handler : handlers) {
        Korvel::ZemManager::StopWaitsOf(handler);
        try {
            handler->Stop();
        } catch (const Exception&) {
            // Never started: nothing to cancel.
        }
    }
    if (resync_) {
        try {
            resync_->Stop();
            resync_->Join();
        } catch (const Exception& e) {
            ULVO_ERROR("42044").put("[%s] stopping resync thread: %s", "Run", e.what());
        }
        resync_.reset();
    }
    for (HandlerThread* handler : handlers) {
        // Read while the handler still exists, for the log line; the object is deleted at the end
        // of the round.
        const long id = handler->LogId();
        try {
            handler->Join();
        } catch (const Exception&) {
            // Never started: nothing to join.
        }
        {
            // A handler taken while it was starting registers no more (HandlerReady), and one
            // that finished a request no longer goes back to the free pool (TakePendingOrIdle).
            ZEMA_SYNCHRONIZE(*this);
            handlerPool.erase(handler);
            freePool.erase(handler);
        }
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] HandlerThread [%ld] terminated\n", "Run", id);
        delete handler;
    }
    ReapRetired();
    // What no handler took before the stop is not run: the stop says how much that was.
    size_t dropped = 0;
    {
        ZEMA_SYNCHRONIZE(*this);
        dropped = pendingRequests.size();
        // Cleared only after the handlers are joined, so none of them can still be taking from the
        // queue.
        pendingRequests.clear();
    }
    if (dropped != 0) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] [%lu] queued VIF requests dropped at the stop\n", "Run",
                 static_cast<unsigned long>(dropped));
    }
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
        // Closed after the join, when the thread that served the socket has ended.
        vifDvport_->CloseServerSocket();
        vifDvport_.reset();
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] TrevdHandler ended\n", "Run");
}

// The answer for an operation whose slot is empty. It returns the result of the reply, so the
// connection stays up if the daemon received it.
int TrevdHandler::NotSupportedYet(const TrevdRequestPtr& request, const char* what) {
    // The SmartNIC handling is not in this agent yet: the daemon learns that the operation is
    // not supported instead of a failure or a false success.
    zem::Korvel::LogMissingOnce(what);
    ULVO_ERROR("42028").put("[%s] op code [%u] cannot be handled: %s is not available\n",
                            "HandleTrevdMessage", request->header.opCode, what);
    request->SetReply(kNetworkOpNotSupported, "");
    return ReplyToTrevd(request);
}

// Checks a complete message and either answers it on this thread or passes it to the handler pool.
// Returns 0 when the connection can go on, and -1 when a reply failed.
int TrevdHandler::HandleTrevdMessage(const TrevdRequestPtr& request) {
    OpaqueNetworkMsg& header = request->header;
    const std::string opId = request->OpId();
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleTrevdMessage(opId=%s)\n", "HandleTrevdMessage", opId.c_str());
    // No reply is sent for a wrong magic. The payload has already been read, so the next message
    // starts at the right place in the stream.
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
        // The fields below are read at fixed offsets, so a payload shorter than the minimum is
        // refused before any of them is looked at.
        if (request->payload.size() < kFailoverPayloadMin) {
            request->SetReply(kNetworkOpFailure, "");
            return ReplyToTrevd(request);
        }
        if (!Slots().processFailOverEvent) return NotSupportedYet(request, "ProcessFailOverEvent");
        // Held through both the failover and its reply. Callers of WaitForTrevdConnection wait
        // meanwhile, and no further request is read because this is the reading thread.
        Thread::ScopedLock connection(*this);
        std::string error;
        // The payload holds the switch id at 0, the failed DPU at 48, the new active DPU at 48 +
        // 128 = 176 and the reason at 176 + 128 = 304. The order of the arguments has to match the
        // slot's parameters.
        const bool ok = CallSlot(Slots().processFailOverEvent, "ProcessFailOverEvent", false,
                                 request->PayloadText(0), request->PayloadText(48), request->PayloadText(176),
                                 request->PayloadText(304), opId, error);
        request->SetReply(ok ? kNetworkOpSuccess : kNetworkOpFailure, ok ? std::string() : error);
        return ReplyToTrevd(request);
    }
    if (header.opCode == kOpUplinkUpdate) {
        // Failure is the starting value, so a payload that is too short and a slot that returns
        // false give the same answer.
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
    // A request that could not be parsed goes to the pool as well, with its error set, but is not
    // matched against the precreated ports because its fields may be incomplete.
    if (!vifRequest->error.empty()) {
        AddVifRequest(vifRequest);
        return 0;
    }
    AddVifRequest(MatchPreCreated(vifRequest));
    return 0;
}

// Looks for a port created in advance for the request's VIF. On a match it returns the stored
// request, updated from the new one, and otherwise the new request unchanged.
VifRequestPtr TrevdHandler::MatchPreCreated(const VifRequestPtr& n) {
    VifRequestPtr p;
    {
        ZEMA_SYNCHRONIZE(preCreatedLock);
        if (!preCreatedPorts) return n;
        auto it = preCreatedPorts->find(n->vif);
        if (it == preCreatedPorts->end()) return n;
        const VifRequestPtr& candidate = it->second;
        bool match = false;
        // Two rules apply. A stored attach-to-uuid entry accepts either attach operation but needs
        // the same ls. Any other entry needs the same operation, and an empty ls on either side
        // fits: stored "" with incoming "A" matches here, while under the first rule it does not.
        if (candidate->op == kVifTrevdAttachPortToVifUuid) {
            match = (n->op == kVifTrevdAttachPortToVifUuid || n->op == kVifTrevdAttachPort) &&
                    candidate->ls == n->ls;
        } else {
            match =
                candidate->op == n->op && (candidate->ls.empty() || n->ls.empty() || candidate->ls == n->ls);
        }
        if (!match) return n;
        p = candidate;
        // Removed under the lock that found it, so a precreated port serves one request only; a
        // repeat for the same VIF is treated as new.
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

// Sends the header and then the payload, if any, under socketLock, so that replies from several
// handlers cannot mix on the stream. Returns -1 when there is no connection or a write fails.
int TrevdHandler::ReplyToTrevd(const TrevdRequestPtr& request) {
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] sending reply to trevd....\n", "ReplyToTrevd");
    ZEMA_SYNCHRONIZE(socketLock);
    // Read under socketLock, which closing also takes, so the descriptor stays open until the
    // reply is written.
    const int fd = socketFd.load();
    if (fd < 0) return -1;
    // A daemon that takes nothing fails the reply after kReplySendTimeoutSeconds, or at the shutdown.
    if (Util::WriteDataUnless(fd, &request->header, sizeof(request->header), -1, kReplySendTimeoutSeconds) !=
        0)
        return -1;
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] sent reply=[%s]\n", "ReplyToTrevd", OpaqueNetworkResultToString(request->header.result));
    if (request->header.payloadSize != 0) {
        if (Util::WriteDataUnless(fd, request->payload.data(), static_cast<int>(request->payload.size()), -1,
                                  kReplySendTimeoutSeconds) != 0)
            return -1;
        // The payload need not end in a zero byte, so the logged text is bounded by the payload's
        // size.
        const std::string text(reinterpret_cast<const char*>(request->payload.data()),
                               BoundedTextLength(reinterpret_cast<const char*>(request->payload.data()),
                                                 request->payload.size()));
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] sent result = [%s]\n", "ReplyToTrevd", text.c_str());
    }
    return 0;
}

// Waits up to the given seconds for a connection and returns at once when there is one or when the
// value is 0. It reports no result: the end of the wait can also be the time-out, so callers have
// to look at the socket state themselves.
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
    // Makes the run thread use the short retry delay and send the signal once it connects.
    waitingForConnection.store(true);
    if (seconds > 0) Wait(static_cast<int>(seconds));
    waitingForConnection.store(false);
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] after wait _trevdSockFd = %d\n", "WaitForTrevdConnection", socketFd.load());
}

// Returns true on failure, with the text in error, and false on success. A failure stops at that
// port and leaves the earlier map in place, though ports made before it exist and are marked
// preCreated.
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
    // Replaces the whole map and does not merge. A null pointer turns matching off, since
    // MatchPreCreated then returns each request as it came.
    preCreatedPorts = ports;
    return false;
}

// Gives the request to a free handler, or queues it and starts another handler while the limit
// allows. The shared guard is held until the hand-over is complete, so Shutdown cannot delete the
// chosen handler in between.
void TrevdHandler::AddVifRequest(const VifRequestPtr& request) {
    std::shared_lock<std::shared_mutex> handOver(handOverGuard_);
    HandlerThread* free = nullptr;
    HandlerThread* started = nullptr;
    {
        ZEMA_SYNCHRONIZE(*this);
        if (!freePool.empty()) {
            free = *freePool.begin();
            // Once out of the free pool the handler belongs to this call alone: no other request
            // can pick it and DeleteIdlingThread cannot retire it.
            freePool.erase(freePool.begin());
        } else {
            // Queued before any handler is started. The new one finds the request in HandlerReady,
            // unless a handler that finishes sooner has taken it.
            pendingRequests.push_back(request);
            // Handlers still starting count too, so a burst never starts more than the limit.
            if (handlerPool.size() + startingHandlers_.size() < kMaxHandlerThreads && !Stopping()) {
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
    // Started under the pool lock, under which the stop takes the starting handlers too: the stop
    // finds each handler either started or not to be started at all. One the stop took before its
    // start is the stop's to delete, and is not started.
    ZEMA_SYNCHRONIZE(*this);
    if (startingHandlers_.count(handler) == 0) return;
    try {
        handler->Start();
    } catch (const Exception& e) {
        ULVO_ERROR("42000").put("[%s] failed to start a HandlerThread: %s", "AddVifRequest", e.what());
        // A request that was queued for this handler stays in the queue and goes to the next
        // handler that asks for work.
        startingHandlers_.erase(handler);
        delete handler;
    }
}

// Hands the request to a free handler if there is one. If not, it returns without queuing the
// request or reporting that.
void TrevdHandler::AssignFreeHandler(const VifRequestPtr& request) {
    std::shared_lock<std::shared_mutex> handOver(handOverGuard_);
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
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] assign HandlerThread [%ld] to [%s]\n", "AssignFreeHandler", handler->LogId(),
             request->opId.c_str());
    // The request is stored before the signal and under the handler's own lock, so a handler that
    // checks under that lock before it waits cannot miss it. The pool lock is not held here.
    handler->Lock();
    handler->request = request;
    handler->Signal();
    handler->Unlock();
}

// Takes the oldest queued request; when the queue is empty it returns false and leaves the
// argument as it was.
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
    // A handler taken out of the pool (retired, or stopped) is about to be joined and
    // destroyed: no request may reach it, and it must not come back into the free pool. While
    // stopping, the pending requests stay where they are.
    if (Stopping() || handlerPool.count(&handler) == 0) return false;
    if (!pendingRequests.empty()) {
        handler.request = pendingRequests.front();
        pendingRequests.pop_front();
        return true;
    }
    // Set under the pool lock together with the entry into the free pool, because
    // DeleteIdlingThread reads it there to judge how long the handler has been idle.
    handler.idleSince = clock_->NowSec();
    freePool.insert(&handler);
    return false;
}

// Moves a handler from the starting set to the pool and gives it its first work. A picked-up
// request is left in handler.request; otherwise the handler is now in the free pool.
void TrevdHandler::HandlerReady(HandlerThread& handler) {
    size_t size = 0;
    {
        ZEMA_SYNCHRONIZE(*this);
        // While the stop is on, a starting handler stays where the stop takes it from (or took it
        // already), so that the stop joins and deletes it; it never joins the pool.
        if (Stopping() || startingHandlers_.erase(&handler) == 0) return;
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

// Called when a handler has finished a request. It either gets the oldest queued one straight away
// or goes back to the free pool; during a stop, or once it has been removed from the pool, it gets
// neither.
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
        // The choice and the removal from both pools are one hold of the pool lock: a request
        // queued meanwhile can no longer be handed to the handler that is retired.
        ZEMA_SYNCHRONIZE(*this);
        // The last handler is kept however long it has been idle, so the pool does not shrink to
        // nothing this way.
        if (handlerPool.size() > 1) {
            for (HandlerThread* h : freePool) {
                // Strictly greater: a handler idle for exactly the limit stays until a later call.
                if (now - h->idleSince > kHandlerIdleLimitSec) {
                    idle = h;
                    break;
                }
            }
        }
        if (idle != nullptr) {
            freePool.erase(idle);
            handlerPool.erase(idle);
        }
    }
    if (idle == nullptr) return;
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] HandlerThread [%ld] idle over limit: to be removed\n", "DeleteIdlingThread",
             idle->LogId());
    RetireHandler(idle, "DeleteIdlingThread");
}

// Removes, stops and deletes a handler, or returns -1 if it is not in the pool. Since it joins the
// thread, a handler cannot call it for itself; RemoveHandlerNoStop does not join.
int TrevdHandler::RemoveHandler(HandlerThread* handler) {
    {
        ZEMA_SYNCHRONIZE(*this);
        if (handlerPool.erase(handler) == 0) {
            ULVO_ERROR("42027").put("[%s] HandlerThread not found\n", "RemoveHandler");
            return -1;
        }
        freePool.erase(handler);
    }
    RetireHandler(handler, "RemoveHandler");
    return 0;
}

// Expects a handler that is already out of both pools, and frees it. Its waits on the manager are
// ended first, as the join could otherwise last as long as such a wait. The pool lock must not be
// held, because a handler that is finishing takes it in TakePendingOrIdle.
void TrevdHandler::RetireHandler(HandlerThread* handler, const char* caller) {
    const long id = handler->LogId();
    Korvel::ZemManager::StopWaitsOf(handler);
    try {
        handler->Stop();
        handler->Join();
    } catch (const Exception&) {
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] HandlerThread [%ld] is terminated and removed: pool size:%lu\n", caller, id,
             static_cast<unsigned long>(PoolSize()));
    delete handler;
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
        // The object is parked, not deleted, since its thread may still be running. ReapRetired
        // frees it later, on a quiet period of the socket or at the stop.
        retiredHandlers_.push_back(handler);
        size = handlerPool.size();
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] HandlerThread [%ld] is terminated and removed: pool size:%lu\n", "RemoveHandlerNoStop",
             handler->LogId(), static_cast<unsigned long>(size));
    return 0;
}

// Joins and deletes the parked handlers. No stop is requested here, so each must be ending by
// itself or the join blocks.
void TrevdHandler::ReapRetired() {
    std::vector<HandlerThread*> retired;
    {
        ZEMA_SYNCHRONIZE(*this);
        // Swapped out under the lock and joined outside it, so that an ending handler can still
        // take the pool lock.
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
    // SetPriorAttachedPort and ErasePriorAttachedPort change both maps under one hold of the lock,
    // so a key found in the first map is in this one too.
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

// Returns the stored lp when the stored text equals match, and keeps the entry for later calls.
// With a different text the entry counts as outdated: it is erased and the result is empty, the
// same as for an unknown key.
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

// Both sizes come from one hold of the lock, so they belong to the same moment. Separate calls of
// PoolSize and FreeCount could be split by a change in the pools.
TrevdHandler::PoolCounts TrevdHandler::Counts() {
    ZEMA_SYNCHRONIZE(*this);
    return {handlerPool.size(), freePool.size()};
}

size_t TrevdHandler::PendingCount() {
    ZEMA_SYNCHRONIZE(*this);
    return pendingRequests.size();
}

// Counts handlers that are still starting too, which is the sum AddVifRequest compares with the
// limit: 2 in the pool and 1 starting give 3.
size_t TrevdHandler::StartedHandlerCount() {
    ZEMA_SYNCHRONIZE(*this);
    return handlerPool.size() + startingHandlers_.size();
}

}  // namespace zem::zema
