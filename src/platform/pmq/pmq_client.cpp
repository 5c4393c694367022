/*
 * Connects clients to the daemon over Unix sockets, keeps the connections in one process-wide
 * table keyed by cookie, and hands incoming records to callbacks from a poll loop. Callers'
 * threads register, send and close, while the loop thread reads and delivers; they meet in the
 * table under its mutex and wake the loop through a pipe. A connection enters the table only after
 * the daemon has accepted it. Whoever removes it from there ends its cookie, while shared pointers
 * keep its descriptor open for those still using it.
 */
#include "platform/pmq/pmq_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pmq/message_codec.h"
#include "platform/pmq/pmq_config.h"
#include "platform/pmq/socket_io.h"
#include "platform/pmq/wire_format.h"
#include "platform/runtime/platform_log.h"

namespace zem::pmq {
namespace {

// Given separately to the connect, the hello write and the welcome read, not shared between them
// as one deadline.
constexpr int kRegistrationTimeoutMs = 3000;
constexpr int kSendTimeoutMs = 5000;
// Bytes read from one connection per pass of the loop, so that one busy peer cannot starve others.
constexpr size_t kReadBudget = 256 * 1024;

#define PMQ_LOG(level, ...) ZEM_PLATFORM_LOG(library_log_level, (level), kLogComponent, __VA_ARGS__)

// One open client connection. The descriptor stays open until the last holder lets go, so the loop
// and a sender never see it reused under them; CloseClient only shuts it down.
struct Connection {
    int fd = -1;
    int cookie = 0;
    uint16_t port = 0;
    std::string appType;
    pmqClientReceiveCallback callback = nullptr;
    // Held over a whole frame write, so that frames from several senders never interleave on the
    // stream.
    std::mutex sendMutex;
    bool broken = false;  // guarded by sendMutex
    // Atomic because the loop thread reads it without holding a lock.
    std::atomic<bool> closedByUser{false};
    // Keeps a partly received frame from one pass of the loop to the next.
    FrameAssembler in;  // event-loop thread only

    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
};

// `mu` guards every field. It is released before callbacks and socket writes, which is what lets a
// callback close or open connections without deadlock.
struct Library {
    std::mutex mu;
    std::map<int, std::shared_ptr<Connection>> connections;
    int nextCookie = 1;
    // Read end, then write end; -1 until the first connection or loop needs the pipe. Once made,
    // it is kept for the life of the process.
    int wake[2] = {-1, -1};
    bool loopRunning = false;
    // Stays set until a loop consumes it, so a stop that comes before the loop starts is not lost.
    bool stopRequested = false;
};

// Never destroyed: callbacks may run on threads that outlive static destruction.
Library& Lib() {
    static Library* lib = new Library;
    return *lib;
}

// Called with Lib().mu held.
bool EnsureWakePipeLocked(Library& lib) {
    if (lib.wake[0] >= 0) return true;
    // Non-blocking at both ends: the loop can drain the pipe until it is empty, and a waker never
    // waits on a full one.
    if (::pipe2(lib.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Back to -1, so that the next caller tries again.
        lib.wake[0] = lib.wake[1] = -1;
        return false;
    }
    return true;
}

// Makes a waiting poll return so that the loop looks at the table and the stop flag again. Change
// the shared state first and call this afterwards, without `mu`, which it takes itself.
void WakeLoop() {
    Library& lib = Lib();
    int fd;
    {
        std::lock_guard<std::mutex> lock(lib.mu);
        fd = lib.wake[1];
    }
    if (fd >= 0) {
        char c = 1;
        // A failure because the pipe is full does no harm: unread bytes are already there to wake
        // the loop.
        [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    }
}

// Gives out cookies in rising order and wraps from 0x7fffffff to 1, so a cookie is never 0 or
// negative and cannot be mistaken for a status. Numbers still in the table are skipped. The caller
// must insert the connection before releasing `mu`, or the number could be given out twice after a
// wrap.
int AllocateCookieLocked(Library& lib) {
    for (;;) {
        int cookie = lib.nextCookie;
        lib.nextCookie = lib.nextCookie >= 0x7fffffff ? 1 : lib.nextCookie + 1;
        if (lib.connections.count(cookie) == 0) return cookie;
    }
}

// The returned pointer shares ownership, so the connection outlives a close on another thread.
std::shared_ptr<Connection> Find(int cookie) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mu);
    auto it = lib.connections.find(cookie);
    return it == lib.connections.end() ? nullptr : it->second;
}

// Removes `conn` from the table when it is still there; true when this call removed it.
bool Remove(const std::shared_ptr<Connection>& conn) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mu);
    auto it = lib.connections.find(conn->cookie);
    // Comparing the pointer as well as the cookie protects a newer connection that has taken over
    // the same number after a wrap.
    if (it == lib.connections.end() || it->second != conn) return false;
    lib.connections.erase(it);
    return true;
}

// Runs the callback on the calling thread with no lock held. The message struct lives on this
// stack frame, while the block behind it passes to the callback, which frees it.
void Deliver(const std::shared_ptr<Connection>& conn, const Record& record) {
    pmqClientMessage msg;
    if (!BuildDeliveredMessage(record, conn->cookie, conn->appType, &msg)) {
        PMQ_LOG(LOG_LEVEL_ERROR, "[%s] out of memory, message type %d of cookie %d dropped",
                conn->appType.c_str(), record.messageType, conn->cookie);
        return;
    }
    conn->callback(&msg);
}

// Ends a connection that the daemon closed or broke: its owner learns of it through a close record.
void Drop(const std::shared_ptr<Connection>& conn, const std::string& reason, bool notify) {
    // Removal decides who reports the end: if CloseClient or an earlier drop got there first,
    // nothing more happens here.
    if (!Remove(conn)) return;
    ::shutdown(conn->fd, SHUT_RDWR);
    // Catches a user's close that set its flag but lost the race to remove the entry; the user
    // asked for the end and gets no close record.
    if (conn->closedByUser.load()) return;
    PMQ_LOG(LOG_LEVEL_INFO, "[%s] connection of cookie %d to port %u ended: %s", conn->appType.c_str(),
            conn->cookie, conn->port, reason.c_str());
    if (notify) {
        Record close;
        close.messageType = PMQ_CLIENT_CLOSE;
        Deliver(conn, close);
    }
}

// Reads what `conn` has and delivers every whole record; drops the connection on end of stream,
// error or a malformed frame.
void Service(const std::shared_ptr<Connection>& conn) {
    char buf[64 * 1024];
    size_t budget = kReadBudget;
    bool ended = false;
    std::string endReason;
    // With 64 KiB reads, four full ones use up the 256 KiB budget. What is left in the socket
    // makes the next poll return at once, after the other connections had their turn.
    while (budget > 0) {
        ssize_t n = ::recv(conn->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            conn->in.Feed(buf, static_cast<size_t>(n));
            budget -= std::min(budget, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Only noted here: whole records that arrived before the end are still delivered below,
        // and the drop comes last.
        ended = true;
        endReason = n == 0 ? "closed by the daemon" : std::string("read failed: ") + std::strerror(errno);
        break;
    }
    for (;;) {
        // Checked before each frame, since the callback for the previous one may have closed this
        // very connection.
        if (conn->closedByUser.load()) return;
        Frame frame;
        std::string error;
        FrameAssembler::Status st = conn->in.Next(&frame, &error);
        if (st == FrameAssembler::Status::kNeedMore) break;
        Record record;
        // After the handshake only record frames are valid. A wrong kind and an undecodable body
        // both turn into kError, so all malformed input takes the one exit below.
        if (st == FrameAssembler::Status::kFrame && frame.kind != FrameKind::kRecord) {
            error = "unexpected frame kind " + std::to_string(static_cast<int>(frame.kind));
            st = FrameAssembler::Status::kError;
        } else if (st == FrameAssembler::Status::kFrame && !DecodeRecordBody(frame.body, &record, &error)) {
            st = FrameAssembler::Status::kError;
        }
        if (st == FrameAssembler::Status::kError) {
            PMQ_LOG(LOG_LEVEL_ERROR,
                    "[%s] malformed frame from the daemon on cookie %d: %s; connection dropped",
                    conn->appType.c_str(), conn->cookie, error.c_str());
            Drop(conn, "malformed frame", true);
            return;
        }
        if (record.messageType == PMQ_CLIENT_CLOSE) {
            // The daemon ends the session after a close; the cookie is gone once it is delivered.
            Remove(conn);
            ::shutdown(conn->fd, SHUT_RDWR);
            // The cookie has already left the table, so a send from inside this callback gets
            // PMQ_CLIENT_INVALID_COOKIE. Frames buffered behind the close record are discarded.
            Deliver(conn, record);
            return;
        }
        Deliver(conn, record);
    }
    if (ended) Drop(conn, endReason, true);
}

// Checks the arguments, connects, exchanges hello and welcome with blocking waits on the caller's
// thread, and only then publishes the connection. Until that point the loop cannot see the socket,
// so it cannot take the welcome frame for itself.
int Connect(const char* clientName, const char* appType, int clientFlag, pmqClientReceiveCallback callback,
            uint16_t port) {
    if (clientName == nullptr || appType == nullptr) return PMQ_CLIENT_NULL_PTR;
    if (callback == nullptr) return PMQ_CLIENT_NO_CALLBACK;
    if (clientFlag != PMQ_NET_CLIENT) return PMQ_CLIENT_CLIENT_TYPE;
    size_t appLen = ::strnlen(appType, kMaxTextBytes + 1);
    size_t nameLen = ::strnlen(clientName, kMaxTextBytes + 1);
    // An empty app type is refused, but an empty client name passes.
    if (appLen == 0 || appLen > kMaxTextBytes || nameLen > kMaxTextBytes || port == 0) {
        return PMQ_CLIENT_INVALID_ARGS;
    }
    std::string path = SocketPathForPort(GetSocketDirectory(), port);
    std::string error;
    int fd = ConnectUnix(path, &error, kRegistrationTimeoutMs);
    if (fd < 0) {
        PMQ_LOG(LOG_LEVEL_INFO, "[%s] %s", appType, error.c_str());
        return PMQ_CLIENT_CONNECT_FAIL;
    }
    // From here the connection object owns the descriptor, and every early return below closes it
    // through the destructor.
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    conn->port = port;
    conn->appType = appType;
    conn->callback = callback;

    Hello hello;
    hello.clientFlag = clientFlag;
    hello.clientName = clientName;
    hello.appType = appType;
    Frame reply;
    int32_t result = 0;
    if (!WriteAll(fd, EncodeFrame(FrameKind::kHello, EncodeHello(hello)), kRegistrationTimeoutMs) ||
        !ReadFrame(fd, &reply, kRegistrationTimeoutMs, &error) || reply.kind != FrameKind::kWelcome ||
        !DecodeInt(reply.body, &result)) {
        PMQ_LOG(LOG_LEVEL_ERROR, "[%s] registration with the daemon on %s failed: %s", appType, path.c_str(),
                error.empty() ? "unexpected answer" : error.c_str());
        return PMQ_CLIENT_REG_INIT;
    }
    // A positive result is the daemon's session number, used only for the log. A negative one goes
    // back to the caller unchanged; 0 becomes PMQ_CLIENT_REG_INIT, because a bare 0 would read as
    // success.
    if (result <= 0) {
        PMQ_LOG(LOG_LEVEL_ERROR, "[%s] the daemon on %s refused the registration (%d)", appType, path.c_str(),
                result);
        return result < 0 ? result : PMQ_CLIENT_REG_INIT;
    }
    if (!SetNonBlocking(fd)) return PMQ_CLIENT_NON_BLOCKING;

    Library& lib = Lib();
    {
        // One lock covers pipe, cookie and insertion. The pipe comes first, so a connection in the
        // table implies that the loop can be woken for it.
        std::lock_guard<std::mutex> lock(lib.mu);
        if (!EnsureWakePipeLocked(lib)) return PMQ_CLIENT_CREATE_CLIENT;
        conn->cookie = AllocateCookieLocked(lib);
        lib.connections[conn->cookie] = conn;
    }
    // A loop already waiting in poll has an older list of descriptors and would not watch this
    // connection until something else woke it.
    WakeLoop();
    PMQ_LOG(LOG_LEVEL_INFO, "[%s] client %s connected on port %u, session %d, cookie %d", appType, clientName,
            port, result, conn->cookie);
    return conn->cookie;
}

}  // namespace
}  // namespace zem::pmq

using namespace zem::pmq;

extern "C" {

int pmqClient_InitNETClient(const char* clientName, const char* appType, int clientFlag,
                            pmqClientReceiveCallback callback) {
    return Connect(clientName, appType, clientFlag, callback, PMQ_DEFAULT_AGENT_PORT);
}

int pmqClient_InitNETClient_Custom(const char* clientName, const char* appType, int clientFlag,
                                   void* /*opaque*/, pmqClientReceiveCallback callback,
                                   netClientInitSettings_t* settings) {
    if (settings == nullptr) return PMQ_CLIENT_NULL_PTR;
    return Connect(clientName, appType, clientFlag, callback, settings->port);
}

int pmqClient_CloseClient(int cookie) {
    auto conn = Find(cookie);
    if (conn == nullptr) return PMQ_CLIENT_INVALID_COOKIE;
    // Set before the removal, so that a loop already handling this connection stops before its
    // next record and sends no close record from Drop.
    conn->closedByUser.store(true);
    Remove(conn);
    ::shutdown(conn->fd, SHUT_RDWR);
    // Lets a waiting loop drop its reference to the connection; the descriptor closes when the
    // last holder is gone.
    WakeLoop();
    PMQ_LOG(zem::LOG_LEVEL_INFO, "[%s] cookie %d closed", conn->appType.c_str(), cookie);
    return PMQ_CLIENT_OK;
}

int pmqClient_SendToTOLM(pmqClientMessage* msg) {
    if (msg == nullptr) return PMQ_CLIENT_NULL_PTR;
    // The reference is held to the end of the call, so a concurrent close can make the write fail
    // but cannot let the descriptor number be reused under it.
    auto conn = Find(msg->cookieId);
    if (conn == nullptr) return PMQ_CLIENT_INVALID_COOKIE;
    Record record;
    int rc = RecordFromMessage(*msg, &record);
    if (rc != PMQ_CLIENT_OK) {
        PMQ_LOG(zem::LOG_LEVEL_ERROR, "[%s] message type %d not sent: invalid record (%d)",
                conn->appType.c_str(), msg->messageType, rc);
        return rc;
    }
    std::string body = EncodeRecordBody(record);
    // Header and payload were each checked against the limit alone; together, each at 60 percent
    // of it, they pass there and are refused here.
    if (body.size() + 1 > kMaxFrameBytes + 1) return PMQ_CLIENT_INVALID_LEN;
    std::string frame = EncodeFrame(FrameKind::kRecord, body);
    // Taken only after encoding, so that senders wait for each other's writes and not for the
    // copying.
    std::lock_guard<std::mutex> lock(conn->sendMutex);
    // Senders that were queued on the mutex while another write failed stop here instead of
    // writing after a torn frame.
    if (conn->broken) return PMQ_CLIENT_ERR_SEND;
    if (!WriteAll(conn->fd, frame, kSendTimeoutMs)) {
        // A partly written frame cannot be taken back: the connection is given up and the event
        // loop reports its end.
        conn->broken = true;
        ::shutdown(conn->fd, SHUT_RDWR);
        WakeLoop();
        PMQ_LOG(zem::LOG_LEVEL_ERROR, "[%s] send on cookie %d failed; connection given up",
                conn->appType.c_str(), conn->cookie);
        return PMQ_CLIENT_ERR_SEND;
    }
    return PMQ_CLIENT_OK;
}

// Each pass copies the table under the lock, polls without it, and then services the ready
// connections. The copied pointers keep the descriptors open during the poll, even when another
// thread closes a connection meanwhile.
int pmqClient_NETEventLoop(void* /*arg*/) {
    Library& lib = Lib();
    int wakeFd;
    {
        std::lock_guard<std::mutex> lock(lib.mu);
        // Tested and set under the same lock, so two threads cannot both become the loop.
        if (lib.loopRunning) return PMQ_CLIENT_STARTED;
        // A stop requested earlier ends this call at once and is used up; the call after it runs
        // normally.
        if (lib.stopRequested) {
            lib.stopRequested = false;
            return PMQ_CLIENT_OK;
        }
        if (!EnsureWakePipeLocked(lib)) return PMQ_CLIENT_STARTING_LOOP;
        lib.loopRunning = true;
        wakeFd = lib.wake[0];
    }
    PMQ_LOG(zem::LOG_LEVEL_INFO, "event loop started");
    std::vector<std::shared_ptr<Connection>> conns;
    std::vector<pollfd> fds;
    for (;;) {
        conns.clear();
        {
            std::lock_guard<std::mutex> lock(lib.mu);
            if (lib.stopRequested) {
                lib.stopRequested = false;
                lib.loopRunning = false;
                break;
            }
            for (auto& [cookie, conn] : lib.connections) conns.push_back(conn);
        }
        // Slot 0 is the wake pipe, so conns[i] belongs to fds[i + 1]: three connections make four
        // entries, and conns[2] is at fds[3].
        fds.assign(1, pollfd{wakeFd, POLLIN, 0});
        for (auto& c : conns) fds.push_back(pollfd{c->fd, POLLIN, 0});
        // No timeout, so any change to the table or the stop flag that the loop must notice needs
        // a WakeLoop.
        int rc = ::poll(fds.data(), fds.size(), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            PMQ_LOG(zem::LOG_LEVEL_ERROR, "event loop poll failed: %s", std::strerror(errno));
            std::lock_guard<std::mutex> lock(lib.mu);
            // Clears the running flag so that a later call can start the loop again.
            lib.loopRunning = false;
            lib.stopRequested = false;
            return PMQ_CLIENT_ERR_RECEIVE;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            // Empties the pipe, or the next poll would return immediately; several wakes collapse
            // into one pass.
            while (::read(wakeFd, drain, sizeof(drain)) > 0) {
            }
        }
        for (size_t i = 0; i < conns.size(); ++i) {
            // Any event counts, since poll also reports hang-ups and errors unasked, and Service
            // learns the cause from recv. A connection closed by an earlier callback in this pass
            // is still in the list; its flag keeps its records from being delivered.
            if (fds[i + 1].revents != 0) Service(conns[i]);
        }
    }
    PMQ_LOG(zem::LOG_LEVEL_INFO, "event loop stopped");
    return PMQ_CLIENT_OK;
}

void pmqClient_StopNETEventLoop(void) {
    Library& lib = Lib();
    {
        std::lock_guard<std::mutex> lock(lib.mu);
        // Set before the wake, so that the woken loop finds it when it next takes the lock.
        // Records of the current pass are still delivered first.
        lib.stopRequested = true;
    }
    WakeLoop();
}

}  // extern "C"
