/*
 * Plays the server end of a framed Unix-socket protocol. One reader thread polls a wake pipe, the
 * listener and the current connection, and cuts the received bytes into replies that NextReply
 * hands out in order. Methods on other threads change the shared state under mutex_ and write a
 * byte to the pipe when the reader must rebuild its poll set; the reader reports back through
 * changed_. Sends run on the caller's thread. The vNIC senders stand apart: each call opens its
 * own client connection and uses none of the object's state.
 */
#include "hostsim/trevd/trevd_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zem::hostsim {

namespace {
// send may take fewer bytes than asked, so the loop moves on by what was taken. False can follow a
// partial write; a length of zero succeeds without a call.
bool WriteAll(int fd, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return; a SIGPIPE would end the
        // whole process.
        const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

sockaddr_un Address(const std::string& path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field, so the zeros from the memset keep the path
    // terminated. A longer path is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}
}  // namespace

std::string TrevdReply::Text() const {
    const char* p = reinterpret_cast<const char*>(payload.data());
    return std::string(p, zem::zema::BoundedTextLength(p, payload.size()));
}

TrevdSim::TrevdSim(std::string socketPath) : path_(std::move(socketPath)) {
    // Without a pipe both ends stay -1: poll ignores a negative descriptor, and the reader then
    // notices changes only when its one-second timeout runs out.
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
    // Started last, and reader_ is the last member declared, so every field the loop reads is
    // already constructed.
    reader_ = std::thread([this] { ReaderLoop(); });
}

TrevdSim::~TrevdSim() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    const char byte = 'x';
    // A failed write only delays the stop: the reader looks at stop_ again after at most one poll
    // timeout.
    if (::write(wakeFds_[1], &byte, 1) < 0) {
    }
    // The join must come before the pipe is closed, because the reader polls wakeFds_[0] until it
    // returns.
    reader_.join();
    Vanish();
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

bool TrevdSim::Listen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Already listening: going on would unlink the file of the live socket.
    if (listenFd_ != -1) return true;
    ::unlink(path_.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr = Address(path_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    // Published only once bind and listen have both succeeded, so the reader never polls a
    // half-made listener.
    listenFd_ = fd;
    const char byte = 'l';
    // The reader may be asleep in a poll that does not include the new listener; the byte makes it
    // start over.
    if (::write(wakeFds_[1], &byte, 1) < 0) {
    }
    return true;
}

void TrevdSim::Vanish() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The listener goes first: an agent that sees its connection end and connects again at once
    // must find no daemon, not a listener that is still open.
    if (listenFd_ != -1) {
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
        listenFd_ = -1;
        ++vanished_;
        ::unlink(path_.c_str());
    }
    // Only shut down here, since the reader owns the descriptor. It sees the end of the stream,
    // closes it and resets connFd_, so Connected may stay true for a moment.
    if (connFd_ != -1) ::shutdown(connFd_, SHUT_RDWR);
}

void TrevdSim::HoldReplies(bool hold) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdReplies_ = hold;
    }
    const char byte = 'h';
    if (::write(wakeFds_[1], &byte, 1) < 0) {
    }
}

void TrevdSim::CloseConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reader sees the end of the stream and closes the descriptor itself.
    if (connFd_ != -1) ::shutdown(connFd_, SHUT_RDWR);
}

bool TrevdSim::WaitConnections(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count covers all connections so far, and one must also be open now. With count 2, a
    // second connection that has already ended keeps the wait going.
    return changed_.wait_for(lock, limit, [&] { return connections_ >= count && connFd_ != -1; });
}

int TrevdSim::Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool TrevdSim::Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connFd_ != -1;
}

bool TrevdSim::SendRaw(const void* data, size_t len) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = connFd_;
    }
    return fd != -1 && WriteAll(fd, data, len);
}

// Header and payload go out as one buffer. header.payloadSize is not compared with the payload, so
// a test can send a frame whose sizes disagree.
bool TrevdSim::Send(const OpaqueNetworkMsg& header, const std::vector<uint8_t>& payload) {
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    bytes.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return SendRaw(bytes.data(), bytes.size());
}

bool TrevdSim::SendRequest(const std::string& opId, uint32_t opCode, const std::vector<uint8_t>& payload) {
    return Send(MakeHeader(opId, opCode, static_cast<uint32_t>(payload.size())), payload);
}

bool TrevdSim::NextReply(TrevdReply& reply, std::chrono::milliseconds limit,
                         const std::function<bool()>& stopped) {
    constexpr std::chrono::milliseconds kLook{100};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    // taken_ indexes replies_, which is never trimmed, so replies from an ended connection can
    // still be taken. One already there is returned even with a limit of zero.
    while (replies_.size() <= taken_) {
        const auto now = std::chrono::steady_clock::now();
        // stopped runs with mutex_ held, so it must not call a member that locks it. A limit of
        // 250 ms is waited as 100, 100 and 50.
        if (now >= deadline || (stopped && stopped())) return false;
        changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kLook, deadline - now));
    }
    reply = replies_[taken_++];
    return true;
}

std::string TrevdSim::RecordedBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
}

OpaqueNetworkMsg TrevdSim::MakeHeader(const std::string& opId, uint32_t opCode, uint32_t payloadSize) {
    OpaqueNetworkMsg header;
    std::memset(&header, 0, sizeof(header));
    header.magic = zem::zema::kOpaqueNetworkMagic;
    header.version = zem::zema::kOpaqueNetworkVersion;
    // At most one byte short of the field, so that the id stays terminated (the memset above).
    std::strncpy(header.opId, opId.c_str(), sizeof(header.opId) - 1);
    header.opCode = opCode;
    header.payloadSize = payloadSize;
    return header;
}

std::vector<uint8_t> TrevdSim::VifPayload(const std::string& vif, const std::string& ls,
                                          const std::string& pendo, size_t size, const std::string& trace) {
    std::vector<uint8_t> payload(size, 0);
    // Clips at the end of the payload: "abc" at offset 8 of 10 bytes writes "ab". No terminator is
    // added; the zero fill serves as one.
    auto put = [&payload](size_t offset, const std::string& text) {
        for (size_t i = 0; i < text.size() && offset + i < payload.size(); ++i) {
            payload[offset + i] = static_cast<uint8_t>(text[i]);
        }
    };
    put(zem::zema::kVifPayloadVifOffset, vif);
    put(zem::zema::kVifPayloadLsOffset, ls);
    put(zem::zema::kVifPayloadPendoOffset, pendo);
    if (!trace.empty() && size >= zem::zema::kVifPayloadWithTrace) {
        const uint32_t tag = zem::zema::kVifTraceTag;
        const uint32_t len = zem::zema::kVifTraceLength;
        std::memcpy(payload.data() + zem::zema::kVifPayloadTraceTagOffset, &tag, 4);
        std::memcpy(payload.data() + zem::zema::kVifPayloadTraceLenOffset, &len, 4);
        // The length field does not follow the text: a shorter trace leaves zeros behind it, a
        // longer one is cut to 32 bytes.
        put(zem::zema::kVifPayloadTraceOffset, trace.substr(0, 32));
    }
    return payload;
}

bool TrevdSim::SendVnicFrames(const std::string& path, const std::vector<std::string>& bodies) {
    std::string bytes;
    for (const std::string& body : bodies) {
        // The length is in host byte order and leaves itself out: "abc" makes a frame of 7 bytes
        // with length 3. An empty body is a bare length of 0.
        const int32_t len = static_cast<int32_t>(body.size());
        bytes.append(reinterpret_cast<const char*>(&len), sizeof(len));
        bytes += body;
    }
    return SendVnicRaw(path, bytes);
}

bool TrevdSim::SendVnicRaw(const std::string& path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr = Address(path);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                    WriteAll(fd, bytes.data(), bytes.size());
    ::close(fd);
    return ok;
}

void TrevdSim::ReaderLoop() {
    for (;;) {
        int listenFd = -1;
        int connFd = -1;
        uint64_t vanished = 0;
        {
            // A snapshot for this round. Other threads may change the fields during the poll, so
            // the results are checked against them again below.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            listenFd = listenFd_;
            vanished = vanished_;
            connFd = holdReplies_ ? -1 : connFd_;
        }
        struct pollfd fds[3] = {{wakeFds_[0], POLLIN, 0}, {listenFd, POLLIN, 0}, {connFd, POLLIN, 0}};
        if (::poll(fds, 3, 1000) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            char buf[16];
            if (::read(wakeFds_[0], buf, sizeof(buf)) < 0) {
            }
        }
        if (listenFd != -1 && (fds[1].revents & POLLIN)) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                // With a snapshot of 0, a Vanish in between makes the counter 1. Comparing
                // listenFd_ would not do, as a new listener can get the same number.
                if (vanished_ != vanished) {
                    // Accepted just before the daemon vanished: the daemon is gone, so is this.
                    ::close(fd);
                    continue;
                }
                // One daemon connection at a time: a new one replaces the old.
                if (connFd_ != -1) ::close(connFd_);
                connFd_ = fd;
                // Half a frame from the old connection must not be joined to the new stream.
                // Replies already parsed stay.
                pending_.clear();
                ++connections_;
                changed_.notify_all();
            }
        }
        // A hang-up or error also leads to the read, whose result then takes the closing path.
        if (connFd != -1 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t n = ::read(connFd, buf, sizeof(buf));
            std::lock_guard<std::mutex> lock(mutex_);
            // The accept above may have replaced this connection in the same round; what was read
            // is then dropped.
            if (connFd_ != connFd) continue;
            if (n <= 0) {
                ::close(connFd_);
                connFd_ = -1;
                changed_.notify_all();
                continue;
            }
            recorded_.append(buf, static_cast<size_t>(n));
            pending_.append(buf, static_cast<size_t>(n));
            // One read may bring several frames or part of one. With payloadSize 10 and only 4
            // payload bytes here, the loop stops and the rest is awaited.
            while (pending_.size() >= sizeof(OpaqueNetworkMsg)) {
                TrevdReply reply;
                std::memcpy(&reply.header, pending_.data(), sizeof(reply.header));
                const size_t total = sizeof(reply.header) + reply.header.payloadSize;
                if (pending_.size() < total) break;
                reply.payload.assign(pending_.begin() + sizeof(reply.header), pending_.begin() + total);
                pending_.erase(0, total);
                replies_.push_back(std::move(reply));
            }
            changed_.notify_all();
        }
    }
}

}  // namespace zem::hostsim
