/*
 * Serves a UNIX stream socket on which root sends vNIC attach and detach messages, each a 32-bit
 * length followed by a serialised VifMsg. Server sets up the socket and then takes one connection
 * at a time: GetResult reads a message, ParseVifDvportBody makes one request per attachment, and
 * AddVifRequests passes them to the TrevdHandler. Cancellation is off for the thread except in the
 * scopes around its waits for data, for a connection and after a failed accept, so the hand-over
 * of a request is not cut halfway.
 */
#include "app/zema/ulvo/vif_dvport_thread.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/zema/common/util.h"
#include "app/zema/ulvo/cancel_scope.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_constants.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "framework/util/error_text.h"
#include "proto/switching.pb.h"

namespace zem::zema {

namespace {
constexpr int kBacklog = 32;
// Accepts that fail one after another before the server gives up.
// A failed accept (a descriptor shortage, for one) is tried again after this pause, for as
// long as the thread runs.
constexpr uint64_t kAcceptPauseUsec = 1000000;
// Reads exactly `len` bytes; 0, or -1 at the end of the stream or on a failure. Only the wait
// for data can be cancelled.
int ReadExactly(int fd, void* buf, size_t len) {
    auto* out = static_cast<char*>(buf);
    size_t done = 0;
    // A stream may hand over a value in pieces: a 4-byte length arriving as 1 and 3 bytes takes
    // two rounds, with done going 0, 1, 4.
    while (done < len) {
        struct pollfd pfd = {fd, POLLIN, 0};
        {
            CancellableScope cancellable;
            if (::poll(&pfd, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
        }
        const ssize_t n = ::read(fd, out + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the stream; it is a failure even after some bytes came, as a partial
        // value is of no use.
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

std::vector<VifRequestPtr> ParseVifDvportBody(const std::string& body) {
    tarvex::zem::switching::VifMsg msg;
    if (!msg.ParseFromString(body)) return {};
    // The operation holds for the whole message, and a message without one is an attach.
    const bool detach = msg.has_operation() && msg.operation() == tarvex::zem::switching::VifMsg::DETACH;
    std::vector<VifRequestPtr> requests;
    const auto& list = msg.dvport_attachment_list().attachment();
    for (int i = 0; i < list.size(); ++i) {
        const auto& entry = list.Get(i);
        auto request = std::make_shared<VifRequest>();
        // An entry without an id takes its index instead, so the first entry of a detach becomes
        // dvport-detach-0.
        request->opId = std::string("dvport-") + (detach ? "detach-" : "attach-") +
                        (entry.has_entry_id() ? entry.entry_id() : std::to_string(i));
        request->op = detach ? kVifTrevdDetachPort : kVifTrevdAttachPort;
        request->vif = entry.vif_id();
        request->ls = entry.dvs_port();
        request->lp = entry.lp_id();
        request->pendo = entry.pendo_path();
        std::vector<std::string> parts;
        // ls keeps the whole dvs_port text, while the switch id is its second part: "p1:sw1" gives
        // sw1, and a text without a colon leaves dvsId empty.
        SplitString(entry.dvs_port(), ':', parts);
        // Only for the security clearing of a detach; AddVifRequests empties it again.
        request->dvsId = parts.size() > 1 ? parts[1] : std::string();
        requests.push_back(std::move(request));
    }
    return requests;
}

VifDvportThread::VifDvportThread(TrevdHandler& owner, std::string socketPath)
    : Thread(true, nullptr, 0), trevdHandler(owner), socketPath_(std::move(socketPath)) {}

void VifDvportThread::Run() {
    DisableCancellation();
    ULVO_LOG(LOG_LEVEL_INFO).put("Started thread to host server for runtime vnic updates");
    Server();
}

// Returns only when the set-up fails; the accept loop has no exit of its own.
int VifDvportThread::Server() {
    ULVO_LOG(LOG_LEVEL_INFO).put("Creating server socket for runtime vnic updates");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ULVO_ERROR("42200").put("[%s] Error creating IPC socket, error [%s]", "Server",
                                Util::GetErrMsg(errno).c_str());
        return -1;
    }
    // Stored at once so that CloseServerSocket can find the descriptor on the failure paths below.
    // The unlink after it removes a socket file left at the path, which would make bind fail with
    // EADDRINUSE.
    serverFd.store(fd);
    ::unlink(socketPath_.c_str());
    ULVO_LOG(LOG_LEVEL_INFO).put("Binding to socket for runtime vnic updates");
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof(addr.sun_path) - 1);
    // Only the owner (root) may connect; the peer check below enforces it too. The socket file
    // takes its mode from the socket (less the umask) when it is bound, so the process-wide umask
    // is never changed: a file another thread creates meanwhile keeps its mode.
    ::fchmod(fd, 0600);
    const int bound = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    if (bound != 0) {
        ULVO_ERROR("42201").put("[%s] Error binding to IPC socket, error [%s]", "Server",
                                Util::GetErrMsg(errno).c_str());
        CloseServerSocket();
        return -1;
    }
    ::chmod(socketPath_.c_str(), 0600);
    ULVO_LOG(LOG_LEVEL_INFO).put("Listening on socket for runtime vnic updates");
    // Clients are refused until listen, so the file has its mode before the first one can connect.
    if (::listen(fd, kBacklog) != 0) {
        ULVO_ERROR("42202").put("[%s] Error listening on IPC socket, error [%s]", "Server",
                                Util::GetErrMsg(errno).c_str());
        CloseServerSocket();
        return -1;
    }
    for (;;) {
        const int conn = AcceptConnection(fd);
        if (conn < 0) {
            // The server stays: a short shortage must not end runtime vNIC updates for good.
            CancellableScope cancellable;
            trevdHandler.clock().SleepUsec(kAcceptPauseUsec);
            continue;
        }
        if (!PeerIsRoot(conn)) {
            ::close(conn);
            continue;
        }
        std::string body;
        // One connection may carry many messages. A failed read or a refused length ends it,
        // because the unread rest of the stream could otherwise be taken for a new length.
        while (GetResult(conn, body) == 0) {
            ULVO_LOG(LOG_LEVEL_INFO).put("Received data [%s] from connection", body.c_str());
            AddVifRequests(body);
        }
        ULVO_LOG(LOG_LEVEL_INFO).put("Closing connection for runtime vnic updates");
        ::close(conn);
    }
}

bool VifDvportThread::PeerIsRoot(int fd) {
    struct ucred cred;
    socklen_t len = sizeof(cred);
    // The kernel supplies these credentials, not the peer's data; when they cannot be read, the
    // connection is refused too.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        ULVO_ERROR("42203").put("[%s] Cannot read the peer of a vnic updates connection, error [%s]",
                                "AcceptConnection", Util::GetErrMsg(errno).c_str());
        return false;
    }
    if (cred.uid != 0) {
        ULVO_ERROR("42203").put("[%s] Refused vnic updates connection from uid [%u] pid [%d]: root only",
                                "AcceptConnection", static_cast<unsigned>(cred.uid),
                                static_cast<int>(cred.pid));
        return false;
    }
    return true;
}

int VifDvportThread::AcceptConnection(int listenFd) {
    ULVO_LOG(LOG_LEVEL_INFO).put("Waiting for vnic updates connection");
    int conn = -1;
    {
        CancellableScope cancellable;
        conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (conn < 0) {
        ULVO_ERROR("42203").put("[%s] Error accepting connection on IPC socket, error [%s]",
                                "AcceptConnection", Util::GetErrMsg(errno).c_str());
        return -1;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("Accepted connection for runtime vnic updates");
    return conn;
}

int VifDvportThread::GetResult(int fd, std::string& body) {
    body.clear();
    int32_t length = 0;
    // An ordinary close by the peer ends up here as well: it is the end of the stream where a
    // length was due.
    if (ReadExactly(fd, &length, sizeof(length)) != 0) {
        ULVO_ERROR("42204").put("[%s] Error reading data length from connection", "GetResult");
        return -1;
    }
    // A length of zero or less carries no body: the empty text yields no requests, and the
    // connection stays open for the next length.
    if (length <= 0) return 0;
    // Checked before the resize so that a broken length does not size the buffer; 1048576 passes,
    // 1048577 does not.
    if (length > kMaxVifDvpMessage) {
        ULVO_ERROR("42205").put("[%s] Refusing data of length [%d] from connection: above the limit [%d]",
                                "GetResult", length, kMaxVifDvpMessage);
        return -1;
    }
    body.resize(static_cast<size_t>(length));
    if (ReadExactly(fd, body.data(), static_cast<size_t>(length)) != 0) {
        ULVO_ERROR("42205").put("[%s] Error reading data of length [%d] from connection", "GetResult",
                                length);
        body.clear();
        return -1;
    }
    // The whole body is kept: a serialised message may hold zero bytes.
    return 0;
}

void VifDvportThread::AddVifRequests(const std::string& body) {
    for (const VifRequestPtr& request : ParseVifDvportBody(body)) {
        if (request->op == kVifTrevdDetachPort) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Clearing security extra config from dvs [%s] lport [%s] on detach",
                     "AddVifRequests", request->dvsId.c_str(), request->lp.c_str());
            // The result is not looked at: when the clearing fails or its slot is empty (-1), the
            // detach is still passed on.
            CallSlot(Slots().clearSecurityExtraConfigs, "PortOpsManager::ClearSecurityExtraConfigs", -1,
                     request->dvsId, request->lp);
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Cleared security extra config from dvs [%s] lport [%s] on detach",
                     "AddVifRequests", request->dvsId.c_str(), request->lp.c_str());
        }
        // The switch id served only the clearing; the request carries none.
        request->dvsId.clear();
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Adding new vif request [opId: %s] [%s] to trevd handler", "AddVifRequests",
                 request->opId.c_str(), request->ToString().c_str());
        // Comes last, since the handler shares the request object from here on and its fields must
        // be final.
        trevdHandler.AddVifRequest(request);
    }
}

void VifDvportThread::CloseServerSocket() {
    ULVO_LOG(LOG_LEVEL_INFO).put("Closing VifDvportThread server socket");
    // The exchange lets just one caller get the descriptor; a second finds -1 and closes nothing,
    // where closing the same number twice could hit a descriptor opened since.
    const int fd = serverFd.exchange(-1);
    if (fd != -1) ::close(fd);
}

}  // namespace zem::zema
