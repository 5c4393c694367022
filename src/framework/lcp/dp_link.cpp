/*
 * Keeps a Unix stream connection to the peer and moves whole frames over it, with one loop
 * receiving and one sending. Send only queues; SendLoop takes buffers from the queue and writes
 * them, while ReceiveLoop assembles frames and passes them to the data callback. The loops never
 * connect: after a failure they close the connection and wait until the periodic CheckConnection
 * has made a new one. linkMutex_ guards changes to the connection state, and each loop works on
 * its own shared reference to the connection. Stop ends both loops through the running flags, the
 * socket shutdown and the closing of the queue.
 */
#include "framework/lcp/dp_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "framework/logger.h"
#include "framework/util/error_text.h"
#include "framework/util/unix_socket.h"
#include "framework/workgroup/work_item.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/timer_options.h"

#define DPLINK_LOG(level) ZEM_LOG(level, "framework")
#define DPLINK_ERROR(code) \
    ZEM_LOG(::zem::LOG_LEVEL_ERROR, "framework").tag(::zem::Logger::ErrorCodeTag(code).c_str())

namespace zem::Korvel {

// Runs when the last ConnectionPtr is dropped, which may be a loop's local copy rather than conn_.
// Until then the descriptor number stays taken, so a loop still using it cannot hit an unrelated
// file that was given the same number.
DpLink::Connection::~Connection() {
    if (::close(fd) != 0 && errno == EINTR) {
        // On Linux the descriptor is released even when close is interrupted;
        // closing it again could close a descriptor another thread just got.
        DPLINK_ERROR("OPS00206")
            .put("Could not close netlink connection: %s, retry", Util::GetErrMsg(EINTR).c_str());
    }
}

DpLink::DpLink(std::string socketPath, DataCallback dataCallback, ConnectionCheck connectionCheck,
               AsioZemProvider* provider, boost::intrusive_ptr<WorkGroup> workGroup, int32_t maxMessageLength)
    : DataplaneLink(std::move(dataCallback), std::move(connectionCheck), provider, std::move(workGroup)),
      socketPath_(std::move(socketPath)),
      maxMessageLength_(maxMessageLength) {}

DpLink::~DpLink() = default;

TimerHandle DpLink::ArmCheckTimer() {
    // The timer callback holds a counted reference, so the link cannot be destroyed while that
    // callback exists.
    boost::intrusive_ptr<DpLink> self(this);
    return provider_->timers().ScheduleRepeated(
        kCheckPeriodNs, [self] { self->CheckConnection(); }, TimerOptions::Default);
}

bool DpLink::Start() {
    if (provider_ == nullptr || !workGroup_) {
        DPLINK_ERROR("OPS00201")
            .put("DpLink %s: cannot start without a provider and a work group", socketPath_.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        if (started_) {
            DPLINK_ERROR("OPS00201").put("DpLink %s: already started", socketPath_.c_str());
            return false;
        }
        // Set once and not cleared by Stop, so a link cannot be started twice; a second pair of
        // loops would mix their reads and writes on one stream.
        started_ = true;
    }
    // The result is not needed here: if this attempt fails, the loops wait and the check timer
    // tries again.
    Connect();
    TimerHandle timer = ArmCheckTimer();
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        checkTimer_ = timer;
    }
    workGroup_->Post(MakeWorkItem(this, &DpLink::ReceiveLoop));
    workGroup_->Post(MakeWorkItem(this, &DpLink::SendLoop));
    return true;
}

void DpLink::Stop() {
    TimerHandle timer;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        // The handle is moved out under timerMutex_ and cancelled after the lock is released, so
        // Cancel does not run with the mutex held.
        timer.swap(checkTimer_);
    }
    if (timer) timer->Cancel();
    timer.reset();
    {
        // The flags go first so that a connection check already running
        // cannot connect again behind this Stop.
        std::lock_guard<std::mutex> lock(linkMutex_);
        sendRunning_ = false;
        receiveRunning_ = false;
        CloseLocked();
    }
    stateCv_.notify_all();
    // Closed after the flags are down: Take now returns null at once, and SendLoop would spin on
    // that if sendRunning_ were still true. It also releases callers of Send that wait for room,
    // and their buffers are freed there.
    queue_.Close();
}

void DpLink::ScheduleReopen() {
    // Without a provider there are no timers; after Stop nothing reconnects.
    if (provider_ == nullptr || (!receiveRunning_ && !sendRunning_)) return;
    TimerHandle timer = ArmCheckTimer();
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        checkTimer_.swap(timer);
    }
    timer.reset();  // the previous check
    DPLINK_LOG(LOG_LEVEL_DEBUG).put("DpLink reopen scheduled");
}

// Consumes a non-null buffer on every path: a refused one is freed here, a queued one by SendLoop
// or the queue. The connection state is not looked at, so messages pile up while the link is down,
// and callers wait once the queue is full. The buffer must hold at least a complete header,
// because the length is read from it.
int DpLink::Send(unsigned char* buffer) {
    if (buffer == nullptr) return 0;
    int32_t length = DpMsgLength(buffer);
    if (length < static_cast<int32_t>(kDpMsgHeaderSize)) {
        std::free(buffer);
        DPLINK_ERROR("OPS00002").put("DpLink: refused a message of wrong size %d", length);
        return 0;
    }
    if (!queue_.Put(buffer)) {
        std::free(buffer);
        DPLINK_ERROR("OPS00002").put("DpLink: failed to put a message into queue");
        return 0;
    }
    return 1;
}

// Called by Start and by each periodic check; does nothing when a connection exists or both
// running flags are down. The mutex is held from the flag test to the publishing of the
// connection, so Stop either prevents the attempt or closes what it produced.
void DpLink::Connect() {
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (!receiveRunning_ && !sendRunning_) return;
    if (connected_ && descriptor_ != -1) {
        DPLINK_LOG(LOG_LEVEL_TRACE).put("Connection of %s is OK", socketPath_.c_str());
        return;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DPLINK_ERROR("OPS00201").put("Could not open %s socket: %d", "AF_UNIX", fd);
        return;
    }
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath_.c_str(), kMaxSocketPathLength);
    // A peer whose backlog is full fails the attempt at once: linkMutex_ is held here.
    if (Util::ConnectUnixWithoutWaiting(fd, addr) != 0) {
        // errno is saved first, because the logging calls may overwrite it. Until a Connection
        // owns the descriptor, each failure path has to close it by hand.
        int err = errno;
        DPLINK_ERROR("OPS00202")
            .put("Could not connect to %s socket (\"%s\"): %s", "AF_UNIX", socketPath_.c_str(),
                 Util::GetErrMsg(err).c_str());
        ::close(fd);
        descriptor_ = -1;
        connected_ = false;
        return;
    }
    if (!PeerIsTrusted(fd)) {
        ::close(fd);
        descriptor_ = -1;
        connected_ = false;
        return;
    }
    DPLINK_LOG(LOG_LEVEL_DEBUG).put("Connected to %s socket %s", "AF_UNIX", socketPath_.c_str());
    // From here the Connection owns fd; descriptor_ is only a copy of the number for the
    // connection check and must not be closed directly.
    conn_ = std::make_shared<Connection>(fd);
    descriptor_ = fd;
    connected_ = true;
    stateCv_.notify_all();
}

bool DpLink::PeerIsTrusted(int fd) {
    // The control-plane agent runs as root; a socket served by any other user
    // (but our own) is not the data path.
    ucred cred;
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        int err = errno;
        DPLINK_ERROR("OPS00202")
            .put("Could not connect to %s socket (\"%s\"): peer credentials: %s", "AF_UNIX",
                 socketPath_.c_str(), Util::GetErrMsg(err).c_str());
        return false;
    }
    // For example, an agent with effective uid 1000 accepts a peer with uid 0 or 1000 and refuses
    // 1001.
    if (cred.uid != 0 && cred.uid != ::geteuid()) {
        DPLINK_ERROR("OPS00202")
            .put("Could not connect to %s socket (\"%s\"): peer uid %u is not trusted", "AF_UNIX",
                 socketPath_.c_str(), static_cast<unsigned>(cred.uid));
        return false;
    }
    return true;
}

// The caller must hold linkMutex_. A second call finds connected_ false and returns, so several
// threads may report the same failure.
void DpLink::CloseLocked() {
    if (!connected_) return;
    if (conn_) {
        // Set before the shutdown, so that a loop woken by it already sees the flag and does not
        // log the end of the stream as a peer error.
        conn_->closedByUs = true;
        // Wakes a loop blocked on the socket; the descriptor itself is closed
        // when the last user drops the connection.
        ::shutdown(conn_->fd, SHUT_RDWR);
        conn_.reset();
    }
    connected_ = false;
    descriptor_ = -1;
}

void DpLink::Close() {
    std::lock_guard<std::mutex> lock(linkMutex_);
    CloseLocked();
}

void DpLink::CloseConnection(const ConnectionPtr& conn) {
    std::lock_guard<std::mutex> lock(linkMutex_);
    // Both loops can fail on the same connection, and the timer may have connected again before
    // the second one reports. Comparing the pointers keeps that late report from closing the new
    // connection.
    if (conn_ == conn) CloseLocked();
}

DpLink::ConnectionPtr DpLink::CurrentConnection() {
    std::lock_guard<std::mutex> lock(linkMutex_);
    return connected_ ? conn_ : nullptr;
}

// Returns on a connection, on Stop or after kIdleWait, so callers must test the state again. The
// predicate reads connected_ under the mutex that Connect holds while setting it, so a connection
// made just before the wait is not missed.
void DpLink::WaitForConnection() {
    std::unique_lock<std::mutex> lock(linkMutex_);
    stateCv_.wait_for(lock, kIdleWait, [this] { return connected_ || (!receiveRunning_ && !sendRunning_); });
}

void DpLink::CheckConnection() {
    bool drop = false;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        // The check runs with linkMutex_ held, so it must not call Stop, which locks the same
        // mutex. For the same reason the drop is carried out after this block, by Close.
        if (descriptor_ != -1 && connectionCheck_) drop = !connectionCheck_(descriptor_);
    }
    if (drop) Close();
    Connect();
}

// Handles at most one frame per turn. The reader asks only for the bytes its frame still lacks, so
// the next frame stays in the socket, poll reports it again, and the Reset below loses nothing of
// it.
void DpLink::ReceiveLoop() {
    DpFrameReader reader(maxMessageLength_);
    while (receiveRunning_) {
        ConnectionPtr conn = CurrentConnection();
        if (!conn) {
            WaitForConnection();
            continue;
        }
        pollfd pfd;
        pfd.fd = conn->fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int r = ::poll(&pfd, 1, kPollTimeoutMs);
        // The timeout brings the loop back to test receiveRunning_ even when the peer is silent.
        if (r == 0) continue;
        if (r < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (!conn->closedByUs) {
                DPLINK_ERROR("OPS00204")
                    .put("DpLink %s: poll error: %d:%s", socketPath_.c_str(), r,
                         Util::GetErrMsg(err).c_str());
            }
            CloseConnection(conn);
            continue;
        }
        // POLLERR is read too, so that the receive reports the error instead
        // of the loop polling the same error again and again.
        if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (!ReceiveFrame(conn, reader)) CloseConnection(conn);
        reader.Reset();
    }
    // Only this loop calls the callback; dropping it here releases what the
    // creator bound into it (it may hold a reference to the creator).
    dataCallback_ = nullptr;
}

bool DpLink::ReceiveFrame(const ConnectionPtr& conn, DpFrameReader& reader) {
    const char* path = socketPath_.c_str();
    for (;;) {
        // SpaceSize is not 0 here: the reader starts out reset, and the loop repeats only while
        // bytes are missing. That matters because a request for 0 bytes would return 0 and look
        // like a shutdown by the peer.
        ssize_t n = ::recv(conn->fd, reader.Space(), reader.SpaceSize(), 0);
        if (n < 0 && errno == EINTR) continue;
        // After our own Close the socket is shut down; that is no peer error.
        if (n <= 0 && (conn->closedByUs || !receiveRunning_)) return false;
        if (n == 0) {
            if (reader.InHeader()) {
                DPLINK_ERROR("OPS00205")
                    .put("DpLink %s: recv 0 byte header, the peer has performed an orderly shutdown", path);
            } else {
                DPLINK_LOG(LOG_LEVEL_DEBUG)
                    .put("DpLink %s: recv 0 byte body, the peer has performed an orderly shutdown", path);
            }
            return false;
        }
        if (n < 0) {
            int err = errno;
            DPLINK_ERROR("OPS00205")
                .put("DpLink %s: recv error: %d:%s", path, static_cast<int>(n), Util::GetErrMsg(err).c_str());
            return false;
        }
        DpFrameReader::Status st = reader.Commit(static_cast<size_t>(n));
        const DpMsgHeader& h = reader.Header();
        if (reader.TakeHeaderEvent()) {
            DPLINK_LOG(LOG_LEVEL_DEBUG)
                .put("Receiving DpMsg, Header of DpMsg: reserved: %u, fragment: %u, type: %u, len: %u",
                     unsigned{h.reserved}, unsigned{h.fragment}, unsigned{h.type},
                     static_cast<unsigned>(h.length));
        }
        switch (st) {
            case DpFrameReader::Status::kNeedMore:
                continue;
            // After a bad header the start of the next frame in the stream is unknown, so the
            // error verdicts return false and the caller drops the connection instead of reading
            // on.
            case DpFrameReader::Status::kBadSize:
                DPLINK_ERROR("OPS00205").put("DpLink %s: recv error: wrong message size %d", path, h.length);
                return false;
            case DpFrameReader::Status::kBadHeader:
                DPLINK_ERROR("OPS00205")
                    .put("DpLink %s: recv error, invalid DpMsg header, fragment: %d, type: %d, size: %u",
                         path, int{h.fragment}, int{h.type}, static_cast<unsigned>(h.length));
                return false;
            case DpFrameReader::Status::kTooLarge:
                DPLINK_ERROR("OPS00205")
                    .put("DpLink %s: recv error: message size %d above the limit of %d bytes", path, h.length,
                         maxMessageLength_);
                return false;
            case DpFrameReader::Status::kNoMemory:
                DPLINK_ERROR("OPS00205")
                    .put("DpLink %s: recv error: no memory for a message of %d bytes", path, h.length);
                return false;
            case DpFrameReader::Status::kFrame:
                break;
        }
        DPLINK_LOG(LOG_LEVEL_DEBUG).put("DpLink %s: received %d byte from kernel", path, h.length);
        if (dataCallback_) {
            // An exception from the callback is logged and goes no further; the frame counts as
            // handled and the connection stays up.
            try {
                dataCallback_(reader.Frame(), h.length);
            } catch (const std::exception& e) {
                DPLINK_ERROR("OPS00101").put("DpLink %s: data callback threw: %s", path, e.what());
            } catch (...) {
                DPLINK_ERROR("OPS00101").put("DpLink %s: data callback threw", path);
            }
        }
        return true;
    }
}

void DpLink::SendLoop() {
    // A message taken while the link went down waits here for the next
    // connection instead of being written to a closed socket.
    unsigned char* pending = nullptr;
    while (sendRunning_) {
        // A connection is required before a message is taken, so during an outage messages stay in
        // the queue, where its capacity limits them.
        ConnectionPtr conn = CurrentConnection();
        if (!conn) {
            WaitForConnection();
            continue;
        }
        if (pending == nullptr) {
            pending = queue_.Take();
            DPLINK_LOG(LOG_LEVEL_DEBUG).put("DpLink: get a message from VEK");
            if (pending == nullptr) continue;
            // Take may have waited a long time, and the connection fetched before it may be gone,
            // so it is fetched again. If there is none, pending keeps the message for a later
            // turn.
            conn = CurrentConnection();
            if (!conn) continue;
        }
        SendBuffer(conn, pending);
        std::free(pending);
        pending = nullptr;
    }
    // Frees a message still held when Stop ended the loop; free accepts null when there is none.
    std::free(pending);
}

void DpLink::SendBuffer(const ConnectionPtr& conn, unsigned char* buffer) {
    int32_t left = DpMsgLength(buffer);
    int32_t offset = 0;
    // send may accept only part of the data. With 100 bytes to write and 60 accepted, offset
    // becomes 60 and left 40, and the next call continues from there.
    while (left > 0) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
        ssize_t n = ::send(conn->fd, buffer + offset, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n >= 0) {
            offset += static_cast<int32_t>(n);
            left -= static_cast<int32_t>(n);
            DPLINK_LOG(LOG_LEVEL_DEBUG)
                .put("DpLink: sending %d bytes to kernel, left %d, offset %d", static_cast<int>(n), left,
                     offset);
            continue;
        }
        if (errno == EINTR) {
            DPLINK_LOG(LOG_LEVEL_DEBUG).put("DpLink: hit signal, continue");
            continue;
        }
        DPLINK_LOG(LOG_LEVEL_DEBUG).put("DpLink link down");
        // Part of the frame may already be out, so the stream cannot be continued with another
        // frame; the next one has to start on a new connection.
        CloseConnection(conn);
        return;
    }
}

}  // namespace zem::Korvel
