#include "hostsim/mqd/mq_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pmq/socket_io.h"
#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::hostsim {

int mqd_log_level = LOG_LEVEL_INFO;

namespace {

constexpr const char kComponent[] = "zem-mqd";
constexpr size_t kMaxConnections = 1024;
constexpr size_t kReadBudget = 256 * 1024;
constexpr int kShutdownFlushMs = 500;

#define MQD_LOG(level, ...) ZEM_PLATFORM_LOG(mqd_log_level, (level), kComponent, __VA_ARGS__)

const char* KindName(int kind) {
    switch (kind) {
        case 0:
            return "pending";
        case 1:
            return "client";
        default:
            return "control";
    }
}

}  // namespace

MqDaemon::MqDaemon(const Options& options) : options_(options) {}

std::unique_ptr<MqDaemon> MqDaemon::Start(const Options& options, std::string* error) {
    std::unique_ptr<MqDaemon> d(new MqDaemon(options));
    if (::pipe2(d->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe failed: ") + std::strerror(errno);
        return nullptr;
    }
    auto listen = [&](const std::string& path, uint16_t port) {
        int fd = pmq::ListenUnix(path, error);
        if (fd < 0) return false;
        d->listeners_.push_back(Listener{fd, port, path});
        return true;
    };
    for (uint16_t port : options.ports) {
        if (!listen(pmq::SocketPathForPort(options.socketDir, port), port)) {
            d->Shutdown(false);
            return nullptr;
        }
    }
    if (!options.controlPath.empty() && !listen(options.controlPath, 0)) {
        d->Shutdown(false);
        return nullptr;
    }
    for (const Listener& l : d->listeners_) {
        MQD_LOG(LOG_LEVEL_INFO, "listening on %s", l.path.c_str());
    }
    d->thread_ = std::thread([raw = d.get()] { raw->Run(); });
    return d;
}

MqDaemon::~MqDaemon() {
    Stop();
}

void MqDaemon::Stop() {
    Shutdown(true);
}

void MqDaemon::Kill() {
    Shutdown(false);
}

void MqDaemon::Shutdown(bool graceful) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        stopping_ = true;
        graceful_ = graceful;
    }
    if (thread_.joinable()) {
        Wake();
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [fd, c] : conns_) {
        if (graceful_ && c.kind == Kind::kClient) {
            pmq::Record close;
            close.messageType = PMQ_CLIENT_CLOSE;
            close.appType = c.info.appType;
            c.out.erase(0, c.outOffset);
            c.outOffset = 0;
            c.out += pmq::EncodeFrame(pmq::FrameKind::kRecord, pmq::EncodeRecordBody(close));
        }
        if (graceful_ && !c.out.empty()) pmq::WriteAll(fd, c.out.substr(c.outOffset), kShutdownFlushMs);
        ::close(fd);
    }
    conns_.clear();
    for (const Listener& l : listeners_) {
        ::close(l.fd);
        ::unlink(l.path.c_str());
    }
    listeners_.clear();
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    stopped_ = true;
    changed_.notify_all();
    MQD_LOG(LOG_LEVEL_INFO, "%s", graceful ? "stopped" : "killed");
}

void MqDaemon::Wake() {
    if (wake_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
}

void MqDaemon::Run() {
    std::vector<pollfd> fds;
    for (;;) {
        size_t listenerCount;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            fds.clear();
            fds.push_back(pollfd{wake_[0], POLLIN, 0});
            for (const Listener& l : listeners_) fds.push_back(pollfd{l.fd, POLLIN, 0});
            listenerCount = listeners_.size();
            for (auto& [fd, c] : conns_) {
                short events = POLLIN;
                if (c.out.size() > c.outOffset) events |= POLLOUT;
                fds.push_back(pollfd{fd, events, 0});
            }
        }
        int rc = ::poll(fds.data(), fds.size(), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            MQD_LOG(LOG_LEVEL_ERROR, "poll failed: %s", std::strerror(errno));
            return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (fds[0].revents != 0) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof(drain)) > 0) {
            }
        }
        for (size_t i = 0; i < listenerCount; ++i) {
            if (fds[i + 1].revents != 0) AcceptLocked(listeners_[i]);
        }
        for (size_t i = 1 + listenerCount; i < fds.size(); ++i) {
            auto it = conns_.find(fds[i].fd);
            if (it == conns_.end() || fds[i].revents == 0) continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadLocked(it->second);
            if (!it->second.dead && (fds[i].revents & POLLOUT)) WriteLocked(it->second);
        }
        // Flush what the handlers queued (answers, records for other connections).
        for (auto& [fd, c] : conns_) {
            if (!c.dead && c.out.size() > c.outOffset) WriteLocked(c);
        }
        bool clientsChanged = false;
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            clientsChanged |= it->second.kind == Kind::kClient;
            if (it->first == attachedFd_) attachedFd_ = -1;
            ::close(it->first);
            it = conns_.erase(it);
        }
        if (clientsChanged) changed_.notify_all();
    }
}

void MqDaemon::AcceptLocked(const Listener& l) {
    for (;;) {
        int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                MQD_LOG(LOG_LEVEL_ERROR, "accept on %s failed: %s", l.path.c_str(), std::strerror(errno));
            }
            return;
        }
        if (conns_.size() >= kMaxConnections) {
            MQD_LOG(LOG_LEVEL_ERROR, "connection on %s refused: %zu connections open", l.path.c_str(),
                    conns_.size());
            ::close(fd);
            continue;
        }
        Conn& c = conns_[fd];
        c.fd = fd;
        c.port = l.port;
        c.kind = l.port == 0 ? Kind::kControl : Kind::kPending;
        MQD_LOG(LOG_LEVEL_DEBUG, "%s connection %d accepted on %s", KindName(static_cast<int>(c.kind)), fd,
                l.path.c_str());
    }
}

void MqDaemon::ReadLocked(Conn& c) {
    char buf[64 * 1024];
    size_t budget = kReadBudget;
    bool ended = false;
    while (budget > 0) {
        ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            c.in.Feed(buf, static_cast<size_t>(n));
            budget -= std::min(budget, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ended = true;
        break;
    }
    for (;;) {
        if (c.dead) return;
        pmq::Frame frame;
        std::string error;
        auto st = c.in.Next(&frame, &error);
        if (st == pmq::FrameAssembler::Status::kNeedMore) break;
        if (st == pmq::FrameAssembler::Status::kError) {
            ProtocolErrorLocked(c, error);
            return;
        }
        HandleFrameLocked(c, frame);
    }
    if (ended) {
        if (c.kind == Kind::kClient) {
            MQD_LOG(LOG_LEVEL_INFO, "session %u (%s) disconnected", c.info.session, c.info.appType.c_str());
        }
        CloseLocked(c);
    }
}

void MqDaemon::WriteLocked(Conn& c) {
    while (c.outOffset < c.out.size()) {
        ssize_t n =
            ::send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.outOffset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        MQD_LOG(LOG_LEVEL_WARNING, "write to %s connection %d failed: %s", KindName(static_cast<int>(c.kind)),
                c.fd, std::strerror(errno));
        CloseLocked(c);
        return;
    }
    c.out.clear();
    c.outOffset = 0;
    if (c.closeAfterFlush) CloseLocked(c);
}

void MqDaemon::QueueLocked(Conn& c, pmq::FrameKind kind, const std::string& body) {
    if (c.dead) return;
    if (c.out.size() - c.outOffset + body.size() > options_.maxQueuedBytes) {
        MQD_LOG(LOG_LEVEL_ERROR, "%s connection %d does not read: %zu bytes queued; connection dropped",
                KindName(static_cast<int>(c.kind)), c.fd, c.out.size() - c.outOffset);
        CloseLocked(c);
        return;
    }
    c.out += pmq::EncodeFrame(kind, body);
}

void MqDaemon::ProtocolErrorLocked(Conn& c, const std::string& what) {
    ++protocolErrors_;
    changed_.notify_all();
    MQD_LOG(LOG_LEVEL_ERROR, "%s connection %d (session %u, %s): %s; connection dropped",
            KindName(static_cast<int>(c.kind)), c.fd, c.info.session, c.info.appType.c_str(), what.c_str());
    CloseLocked(c);
}

void MqDaemon::CloseLocked(Conn& c) {
    if (c.dead) return;
    c.dead = true;
    ::shutdown(c.fd, SHUT_RDWR);
}

void MqDaemon::HandleFrameLocked(Conn& c, const pmq::Frame& f) {
    if (c.kind == Kind::kControl) {
        HandleControlLocked(c, f);
        return;
    }
    if (c.kind == Kind::kPending) {
        if (f.kind != pmq::FrameKind::kHello) {
            ProtocolErrorLocked(c, "first frame is no registration");
            return;
        }
        HandleHelloLocked(c, f);
        return;
    }
    if (f.kind != pmq::FrameKind::kRecord) {
        ProtocolErrorLocked(c, "unexpected frame kind " + std::to_string(static_cast<int>(f.kind)));
        return;
    }
    pmq::SentRecord sent;
    std::string error;
    if (!pmq::DecodeRecordBody(f.body, &sent.record, &error)) {
        ProtocolErrorLocked(c, error);
        return;
    }
    sent.session = c.info.session;
    sent.clientAppType = c.info.appType;
    MQD_LOG(LOG_LEVEL_INFO, "session %u (%s) sent message type %d, cookie %d, %zu payload bytes",
            sent.session, sent.clientAppType.c_str(), sent.record.messageType, sent.record.cookieId,
            sent.record.payload ? sent.record.payload->size() : size_t{0});
    if (attachedFd_ >= 0) {
        auto it = conns_.find(attachedFd_);
        if (it != conns_.end()) QueueLocked(it->second, pmq::FrameKind::kSent, pmq::EncodeSent(sent));
    }
    journal_.push_back(std::move(sent));
    while (journal_.size() > options_.journalLimit) {
        MQD_LOG(LOG_LEVEL_WARNING, "journal full: oldest record of session %u dropped",
                journal_.front().session);
        journal_.pop_front();
    }
    changed_.notify_all();
}

void MqDaemon::HandleHelloLocked(Conn& c, const pmq::Frame& f) {
    pmq::Hello hello;
    std::string error;
    if (!pmq::DecodeHello(f.body, &hello, &error)) {
        ProtocolErrorLocked(c, error);
        return;
    }
    int32_t refusal = 0;
    if (hello.version != pmq::kProtocolVersion) {
        refusal = PMQ_CLIENT_REG_INIT;
    } else if (hello.clientFlag != PMQ_NET_CLIENT) {
        refusal = PMQ_CLIENT_CLIENT_TYPE;
    } else if (hello.appType.empty()) {
        refusal = PMQ_CLIENT_INVALID_ARGS;
    }
    if (refusal != 0) {
        MQD_LOG(LOG_LEVEL_ERROR, "registration of %s (%s, version %u, flag %d) refused: %d",
                hello.clientName.c_str(), hello.appType.c_str(), hello.version, hello.clientFlag, refusal);
        QueueLocked(c, pmq::FrameKind::kWelcome, pmq::EncodeInt(refusal));
        c.closeAfterFlush = true;
        return;
    }
    c.kind = Kind::kClient;
    c.info.session = nextSession_;
    nextSession_ = nextSession_ >= 0x7fffffffu ? 1 : nextSession_ + 1;
    c.info.port = c.port;
    c.info.clientFlag = hello.clientFlag;
    c.info.clientName = hello.clientName;
    c.info.appType = hello.appType;
    MQD_LOG(LOG_LEVEL_INFO, "client %s (%s) registered on port %u, session %u", hello.clientName.c_str(),
            hello.appType.c_str(), c.port, c.info.session);
    QueueLocked(c, pmq::FrameKind::kWelcome, pmq::EncodeInt(static_cast<int32_t>(c.info.session)));
    if (options_.autoAck) {
        pmq::Record ack;
        ack.messageType = PMQ_CLIENT_REGISTRATION_ACK;
        ack.appType = hello.appType;
        ack.mpMajorVersion = options_.mpMajorVersion;
        ack.mpMinorVersion = options_.mpMinorVersion;
        QueueLocked(c, pmq::FrameKind::kRecord, pmq::EncodeRecordBody(ack));
    }
    changed_.notify_all();
}

void MqDaemon::HandleControlLocked(Conn& c, const pmq::Frame& f) {
    std::string error;
    switch (f.kind) {
        case pmq::FrameKind::kAttach: {
            if (!f.body.empty()) break;
            attachedFd_ = c.fd;
            MQD_LOG(LOG_LEVEL_INFO, "far end attached on control connection %d", c.fd);
            QueueLocked(c, pmq::FrameKind::kResult, pmq::EncodeInt(0));
            for (const pmq::SentRecord& s : journal_)
                QueueLocked(c, pmq::FrameKind::kSent, pmq::EncodeSent(s));
            return;
        }
        case pmq::FrameKind::kInject: {
            std::string appType;
            pmq::Record record;
            if (!pmq::DecodeInject(f.body, &appType, &record, &error)) {
                ProtocolErrorLocked(c, error);
                return;
            }
            int n = 0;
            if (!record.appType) record.appType = appType;
            std::string body = pmq::EncodeRecordBody(record);
            for (auto& [fd, other] : conns_) {
                if (other.kind == Kind::kClient && !other.dead && other.info.appType == appType) {
                    QueueLocked(other, pmq::FrameKind::kRecord, body);
                    ++n;
                }
            }
            MQD_LOG(LOG_LEVEL_INFO, "far end injected message type %d for %s: %d clients", record.messageType,
                    appType.c_str(), n);
            QueueLocked(c, pmq::FrameKind::kResult, pmq::EncodeInt(n));
            return;
        }
        case pmq::FrameKind::kList: {
            if (!f.body.empty()) break;
            std::vector<pmq::ClientInfo> clients;
            for (auto& [fd, other] : conns_) {
                if (other.kind == Kind::kClient && !other.dead) clients.push_back(other.info);
            }
            QueueLocked(c, pmq::FrameKind::kClients, pmq::EncodeClients(clients));
            return;
        }
        case pmq::FrameKind::kCloseApp: {
            std::string appType;
            if (!pmq::DecodeText(f.body, &appType)) break;
            int n = 0;
            for (auto& [fd, other] : conns_) {
                if (other.kind != Kind::kClient || other.dead || other.info.appType != appType) continue;
                pmq::Record close;
                close.messageType = PMQ_CLIENT_CLOSE;
                close.appType = appType;
                QueueLocked(other, pmq::FrameKind::kRecord, pmq::EncodeRecordBody(close));
                other.closeAfterFlush = true;
                ++n;
            }
            MQD_LOG(LOG_LEVEL_INFO, "far end closed %d clients of %s", n, appType.c_str());
            QueueLocked(c, pmq::FrameKind::kResult, pmq::EncodeInt(n));
            return;
        }
        default:
            break;
    }
    ProtocolErrorLocked(c, "malformed control request of kind " + std::to_string(static_cast<int>(f.kind)));
}

std::vector<pmq::ClientInfo> MqDaemon::Clients() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<pmq::ClientInfo> out;
    for (const auto& [fd, c] : conns_) {
        if (c.kind == Kind::kClient && !c.dead) out.push_back(c.info);
    }
    return out;
}

int MqDaemon::Inject(const std::string& appType, const pmq::Record& record) {
    pmq::Record r = record;
    if (!r.appType) r.appType = appType;
    std::string body = pmq::EncodeRecordBody(r);
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return 0;
        for (auto& [fd, c] : conns_) {
            if (c.kind == Kind::kClient && !c.dead && c.info.appType == appType) {
                QueueLocked(c, pmq::FrameKind::kRecord, body);
                ++n;
            }
        }
    }
    Wake();
    return n;
}

int MqDaemon::CloseApp(const std::string& appType) {
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return 0;
        for (auto& [fd, c] : conns_) {
            if (c.kind != Kind::kClient || c.dead || c.info.appType != appType) continue;
            pmq::Record close;
            close.messageType = PMQ_CLIENT_CLOSE;
            close.appType = appType;
            QueueLocked(c, pmq::FrameKind::kRecord, pmq::EncodeRecordBody(close));
            c.closeAfterFlush = true;
            ++n;
        }
    }
    Wake();
    return n;
}

void MqDaemon::SetAutoAck(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    options_.autoAck = on;
}

std::vector<pmq::SentRecord> MqDaemon::TakeSent() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<pmq::SentRecord> out(journal_.begin(), journal_.end());
    journal_.clear();
    return out;
}

bool MqDaemon::WaitForSent(const std::function<bool(const pmq::SentRecord&)>& match,
                           std::chrono::milliseconds timeout, pmq::SentRecord* out) {
    std::unique_lock<std::mutex> lock(mu_);
    bool found = changed_.wait_for(lock, timeout, [&] {
        for (auto it = journal_.begin(); it != journal_.end(); ++it) {
            if (match(*it)) {
                *out = std::move(*it);
                journal_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

bool MqDaemon::WaitForClients(const std::function<bool(const std::vector<pmq::ClientInfo>&)>& match,
                              std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        std::vector<pmq::ClientInfo> clients;
        for (const auto& [fd, c] : conns_) {
            if (c.kind == Kind::kClient && !c.dead) clients.push_back(c.info);
        }
        return match(clients);
    });
}

uint64_t MqDaemon::ProtocolErrors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return protocolErrors_;
}

bool MqDaemon::WaitForProtocolErrors(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return protocolErrors_ >= count; });
}

}  // namespace zem::hostsim
