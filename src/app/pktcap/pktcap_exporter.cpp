#include "app/pktcap/pktcap_exporter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/pktcap/pktcap_lookups.h"
#include "app/pktcap/pktcap_runner.h"
#include "framework/logger.h"
#include "framework/util/take_down_deadline.h"

namespace zem::Korvel {

namespace {

constexpr size_t kGlobalHeader = 24;
constexpr size_t kRecordHeader = 16;
constexpr size_t kReadPiece = 4096;
constexpr int kReadsPerWake = 32;
constexpr int kFilterStopSeconds = 5;
// tcpdump's own ceiling for a snap length of 0.
constexpr uint32_t kMaxSnapLen = 262144;
constexpr size_t kMaxQueued = 512;
constexpr int kSendsPerPass = 256;
constexpr int kSendBuffer = 1048576;
constexpr size_t kGreHeader = 8;
constexpr size_t kPacketMessageHeader = 28;

void PutU32Be(uint8_t* p, uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, sizeof(v));
}

uint64_t MonotonicRawNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

bool WriteFull(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text.push_back(digits[p[i] >> 4]);
        text.push_back(digits[p[i] & 15]);
    }
    return text;
}

}  // namespace

PktcapExporter::PktcapExporter(std::string sessionId, CaptureOptions options, std::function<void(int)> done)
    : sessionId_(std::move(sessionId)), options_(std::move(options)), done_(std::move(done)) {}

PktcapExporter::~PktcapExporter() {
    Cleanup();
}

int PktcapExporter::SetOption(const std::string& key, const std::string& value) {
    const int rc = options_.Set(key, value);
    if (key == "dir") {
        if (value == "input") directionFlag_ = 1;
        if (value == "output") directionFlag_ = 0;
    } else if (key == "vni") {
        vni_ = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    }
    return rc;
}

void PktcapExporter::SetRemoteReceiver(const std::string& address, uint16_t port, bool gre) {
    output_ = gre ? Output::kGre : Output::kPacketMessage;
    receiverAddress_ = address;
    receiverPort_ = gre ? GetPktcapTools().grePort : port;
}

uint32_t PktcapExporter::GreKey() const {
    uint32_t key = (directionFlag_ & 1u) << 25;
    if (vni_ > 0 && vni_ < (1u << 24)) key |= (1u << 24) | vni_;
    return key;
}

void PktcapExporter::SetLimits(uint32_t durationSeconds, uint64_t packets, uint64_t bytes,
                               uint64_t packetRate, uint64_t byteRate) {
    duration_ = durationSeconds;
    packetLimit_ = packets;
    byteLimit_ = bytes;
    packetRate_ = packetRate == kUnlimited ? -1 : static_cast<double>(packetRate);
    byteRate_ = byteRate == kUnlimited ? -1 : static_cast<double>(byteRate);
    // A burst of one millisecond's worth of the rate.
    packetCap_ = packetRate_ * 1e6 / 1e9;
    byteCap_ = byteRate_ * 1e6 / 1e9;
}

int PktcapExporter::Fail(const char* message) {
    ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
        .tag(Logger::ErrorCodeTag("OPS01002").c_str())
        .put("Session %s: %s", sessionId_.c_str(), message);
    return -1;
}

void PktcapExporter::Run() {
    int result = Export();
    if (done_) done_(result);
}

int PktcapExporter::OpenReceiver() {
    std::memset(&receiver_, 0, sizeof(receiver_));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&receiver_);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&receiver_);
    if (inet_pton(AF_INET6, receiverAddress_.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(receiverPort_);
        receiverLen_ = sizeof(sockaddr_in6);
    } else if (inet_pton(AF_INET, receiverAddress_.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(receiverPort_);
        receiverLen_ = sizeof(sockaddr_in);
    } else {
        return Fail("inet_pton(): invalid addr error");
    }
    outFd_ = socket(receiver_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (outFd_ < 0) return Fail("socket(): failed to open raw socket");
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
        .put("Session %s Connected Remote Receiver %s:%d", sessionId_.c_str(), receiverAddress_.c_str(),
             receiverPort_);
    const int size = kSendBuffer;
    if (setsockopt(outFd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
        Fail("setsockopt(): failed to increase buffer size");
    return 0;
}

int PktcapExporter::OpenOutput() {
    if (output_ == Output::kFile && !localPath_.empty()) {
        outFd_ = open(localPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (outFd_ < 0) return Fail("open(): failed to open file");
        ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
            .put("Session %s Opened Local File %s", sessionId_.c_str(), localPath_.c_str());
    } else if (output_ == Output::kGre || output_ == Output::kPacketMessage) {
        if (OpenReceiver() != 0) return -1;
    } else {
        return Fail("bad parameter");
    }
    return 0;
}

int PktcapExporter::Prepare() {
    if (OpenOutput() != 0) return -1;
    pipePath_ = GetPktcapTools().tempDir + "/korvel-pktcap-dump.XXXXXX";
    if (MakeFifo(pipePath_) != 0) {
        pipePath_.clear();
        return Fail("mkfifo(): failed to create fifo file");
    }
    options_.outputPath = pipePath_;
    capturePid_ = Popen(BuildPktcapCommand(options_), nullptr, nullptr, nullptr);
    if (capturePid_ < 0) return Fail("pktcap-yq: failed to launch");
    return 0;
}

int PktcapExporter::Export() {
    int result = Prepare();
    if (result == 0) {
        filterPid_ = Popen(BuildTcpdumpCommand(options_, "-"), nullptr, &filterOut_, &filterMsg_);
        if (filterPid_ < 0) {
            result = Fail("Popen(): failed to spawn process");
        } else if (fcntl(filterOut_, F_SETFL, fcntl(filterOut_, F_GETFL) | O_NONBLOCK) != 0 ||
                   fcntl(filterMsg_, F_SETFL, fcntl(filterMsg_, F_GETFL) | O_NONBLOCK) != 0) {
            result = Fail("fcntl(): failed to set nonblocking");
        } else {
            result = LoopImpl();
        }
    }
    Cleanup();
    return result;
}

uint32_t PktcapExporter::SnapLen() const {
    return options_.snapLen == 0 ? kMaxSnapLen : std::min(options_.snapLen, kMaxSnapLen);
}

bool PktcapExporter::LimitReached() const {
    return exportedPackets_ >= packetLimit_ || exportedBytes_ >= byteLimit_;
}

int PktcapExporter::ParseOutput(std::vector<uint8_t>& buffer, bool* headerSeen) {
    // The filter tool keeps the capture tool's snap length: records are cut to ours here.
    const size_t maxBuffered = kRecordHeader + kMaxSnapLen + kReadPiece;
    if (!*headerSeen) {
        if (buffer.size() < kGlobalHeader) return 0;
        if (HandleGlobalHeader(buffer.data()) < 0) return -1;
        buffer.erase(buffer.begin(), buffer.begin() + kGlobalHeader);
        *headerSeen = true;
    }
    size_t used = 0;
    int result = 0;
    while (buffer.size() - used >= kRecordHeader && !LimitReached()) {
        const uint32_t capLen = ReadU32(buffer.data() + used + 8);
        if (capLen > kMaxSnapLen) {
            // A record longer than any snap length is corrupt output, not a packet.
            Fail("bad record length in filter output");
            result = -1;
            break;
        }
        if (buffer.size() - used < kRecordHeader + capLen) break;
        ssize_t took = HandleRecord(buffer.data() + used, capLen);
        if (took < 0) {
            result = -1;
            break;
        }
        used += static_cast<size_t>(took);
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    // Once a limit is reached nothing more is taken: what waits is dropped with the capture's end.
    if (result == 0 && !LimitReached() && buffer.size() > maxBuffered)
        return Fail("filter output overflows its buffer");
    return result;
}

int PktcapExporter::LoopImpl() {
    std::vector<uint8_t> buffer;
    buffer.reserve(128);
    bool captureFinished = false, messagesClosed = false, headerSeen = false, captureEnded = false;
    exportedPackets_ = exportedBytes_ = 0;
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    for (;;) {
        if (LimitReached() || stop_) break;
        if (duration_ != 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(duration_)) {
            Fail("export task finished with timeout");
            result = 0;
            break;
        }
        if (!captureFinished && capturePid_ > 0) {
            if (ReapToolIfEnded(capturePid_, nullptr) != 0) {
                ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("%s: child %d terminated", "LoopImpl", capturePid_);
                capturePid_ = -1;  // reaped: never signalled again
                captureEnded = true;
            }
        }
        if (captureEnded) ReleaseFilter();
        const bool reading = !captureFinished && queue_.size() <= kMaxQueued;
        struct pollfd pfds[2] = {{reading ? filterOut_ : -1, POLLIN, 0},
                                 {messagesClosed ? -1 : filterMsg_, POLLIN, 0}};
        if (!queue_.empty()) {
            if (SendQueued() < 0) {
                result = -1;
                break;
            }
            if (LimitReached()) break;
        }
        if (captureFinished && queue_.empty()) break;
        int ready = poll(pfds, 2, captureEnded ? 100 : 1000);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) {
            // A wait that cannot be made is a failure, not a finished capture.
            result = Fail("select(): unknown error");
            break;
        }
        if (pfds[0].revents != 0) {
            bool failed = false;
            // Reading stops at a limit: the loop's next turn ends the capture.
            for (int i = 0; i < kReadsPerWake && !captureFinished && !failed && !LimitReached(); ++i) {
                const size_t old = buffer.size();
                buffer.resize(old + kReadPiece);
                ssize_t n = read(filterOut_, buffer.data() + old, kReadPiece);
                buffer.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
                if (n == 0) {
                    captureFinished = true;
                    break;
                }
                if (n < 0 && errno == EAGAIN) break;
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    failed = true;
                    break;
                }
                if (ParseOutput(buffer, &headerSeen) < 0) failed = true;
            }
            if (failed) {
                result = -1;
                break;
            }
        }
        if (pfds[1].revents != 0) {
            char text[4096];
            ssize_t n = read(filterMsg_, text, sizeof(text) - 1);
            if (n == 0) {
                messagesClosed = true;
            } else if (n > 0) {
                text[n] = '\0';
                ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Session %s: %s\n", sessionId_.c_str(), text);
            } else if (errno != EAGAIN && errno != EINTR) {
                result = -1;
                break;
            }
        }
    }
    if (result == 0 && captureFinished && !headerSeen && FilterFailed())
        result = Fail("filter tool failed before any output");
    if (!headerSeen && outFd_ >= 0 && output_ == Output::kFile) {
        // Nothing captured: the file still holds a valid, empty pcap.
        uint8_t header[kGlobalHeader] = {};
        const uint32_t magic = 0xA1B2C3D4, zero = 0, link = 1, snap = SnapLen();
        const uint16_t major = 2, minor = 4;
        std::memcpy(header, &magic, 4);
        std::memcpy(header + 4, &major, 2);
        std::memcpy(header + 6, &minor, 2);
        std::memcpy(header + 8, &zero, 4);
        std::memcpy(header + 12, &zero, 4);
        std::memcpy(header + 16, &snap, 4);
        std::memcpy(header + 20, &link, 4);
        if (!WriteFull(outFd_, header, sizeof(header)))
            result = Fail("write(): failed to write to local file");
    }
    if (outFd_ >= 0 && output_ == Output::kFile) fsync(outFd_);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
        .put("Session %s: return value %d in %ld seconds, packets:%lu, size: %lu", sessionId_.c_str(), result,
             static_cast<long>(seconds.count()), static_cast<unsigned long>(exportedPackets_),
             static_cast<unsigned long>(exportedBytes_));
    return result;
}

int PktcapExporter::HandleGlobalHeader(const uint8_t* header) {
    const uint32_t magic = ReadU32(header);
    if (magic != 0xA1B2C3D4 && magic != 0x1A2B3C4D) {
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Received data: %s", Hex(header, kGlobalHeader).c_str());
        return Fail("unsupported file format.");
    }
    if (output_ != Output::kFile) return 0;  // a receiver gets packets only
    // The file states the snap length its records are cut to, not the capture tool's.
    uint8_t ours[kGlobalHeader];
    std::memcpy(ours, header, kGlobalHeader);
    const uint32_t snap = SnapLen();
    std::memcpy(ours + 16, &snap, 4);
    if (!WriteFull(outFd_, ours, kGlobalHeader)) return Fail("write(): failed to write to local file");
    return 0;
}

ssize_t PktcapExporter::HandleRecord(const uint8_t* record, size_t recordLen) {
    const ssize_t used = static_cast<ssize_t>(kRecordHeader + recordLen);
    const size_t capLen = std::min<size_t>(recordLen, SnapLen());
    uint64_t t = static_cast<uint64_t>(ReadU32(record)) * 1000000000ull +
                 static_cast<uint64_t>(ReadU32(record + 4)) * 1000ull;
    if (t == 0) t = MonotonicRawNs();
    uint64_t elapsedNs = t - lastAccepted_;
    if (elapsedNs == 0) elapsedNs = 1;
    const double elapsed = static_cast<double>(elapsedNs) / 1e9;
    double packetLevel = packetLevel_, byteLevel = byteLevel_;
    if (packetRate_ >= 0) {
        packetLevel -= packetRate_ * elapsed;
        if (packetLevel > packetCap_) return used;
    }
    if (byteRate_ >= 0) {
        byteLevel -= byteRate_ * elapsed;
        if (byteLevel > byteCap_) return used;
    }
    lastAccepted_ = t;
    packetLevel_ = std::max(packetLevel, 0.0) + 1;
    byteLevel_ = std::max(byteLevel, 0.0) + static_cast<double>(capLen);
    ++accepted_;
    if (output_ == Output::kGre) {
        std::vector<uint8_t> datagram(kGreHeader + capLen);
        datagram[0] = 0x20;
        datagram[1] = 0x00;
        datagram[2] = 0x65;
        datagram[3] = 0x58;
        PutU32Be(datagram.data() + 4, GreKey());
        std::memcpy(datagram.data() + kGreHeader, record + kRecordHeader, capLen);
        queue_.push_back(std::move(datagram));
        return used;
    }
    if (output_ == Output::kPacketMessage) {
        std::vector<uint8_t> datagram(kPacketMessageHeader + capLen);
        datagram[1] = 7;
        PutU32Be(datagram.data() + 4, static_cast<uint32_t>(20 + capLen));
        PutU32Be(datagram.data() + 8, ReadU32(record));
        PutU32Be(datagram.data() + 12, ReadU32(record + 4));
        PutU32Be(datagram.data() + 16, static_cast<uint32_t>(capLen));
        PutU32Be(datagram.data() + 20, ReadU32(record + 12));
        PutU32Be(datagram.data() + 24, static_cast<uint32_t>(accepted_));
        std::memcpy(datagram.data() + kPacketMessageHeader, record + kRecordHeader, capLen);
        queue_.push_back(std::move(datagram));
        return used;
    }
    uint8_t header[kRecordHeader];
    std::memcpy(header, record, kRecordHeader);
    const uint32_t cut = static_cast<uint32_t>(capLen);
    std::memcpy(header + 8, &cut, 4);
    if (!WriteFull(outFd_, header, kRecordHeader) || !WriteFull(outFd_, record + kRecordHeader, capLen))
        return Fail("write(): failed to write to local file");
    ++exportedPackets_;
    exportedBytes_ += capLen;
    return used;
}

int PktcapExporter::SendQueued() {
    for (int attempt = 0; attempt < kSendsPerPass && !queue_.empty() && !LimitReached(); ++attempt) {
        const std::vector<uint8_t>& datagram = queue_.front();
        ssize_t n = sendto(outFd_, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<const sockaddr*>(&receiver_), receiverLen_);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return Fail("remote receiver EOF");
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail("remote receiver error");
        // Sent, or dropped by a full socket: either way it has left the queue.
        ++exportedPackets_;
        exportedBytes_ += datagram.size() - kGreHeader;
        queue_.pop_front();
    }
    return 0;
}

void PktcapExporter::ReleaseFilter() {
    // A filter still waiting to open the pipe would wait for ever once the capture tool is gone:
    // opening and closing the write side lets it read what there is and then the end. Done on
    // every pass until the filter's output ends, since the filter may reach its open later.
    int fd = open(pipePath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

bool PktcapExporter::FilterFailed() {
    if (filterPid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    for (;;) {
        const int rc = ReapToolIfEnded(filterPid_, &status);
        if (rc == 1) {
            filterPid_ = -1;
            return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        if (rc < 0 || std::chrono::steady_clock::now() >= deadline) return false;
        poll(nullptr, 0, 20);
    }
}

void PktcapExporter::Cleanup() {
    // The filter may wait on a pipe nobody writes any more; closing our ends ends it too.
    for (int* fd : {&filterOut_, &filterMsg_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    // The capture tool and the filter get one grace together (in the agent's take-down at most
    // what its deadline leaves), which a stop with a deadline (the application's) cuts short.
    auto deadline = std::chrono::steady_clock::now() +
                    Util::TakeDownDeadline::Process().Remaining(std::chrono::milliseconds(200),
                                                                std::chrono::seconds(kFilterStopSeconds));
    const int64_t stopBy = stopDeadline_.load();
    if (stopBy != 0) {
        const std::chrono::steady_clock::time_point by{std::chrono::steady_clock::duration(stopBy)};
        deadline = std::min(deadline, by);
    }
    std::vector<pid_t> tools;
    if (capturePid_ > 0) tools.push_back(capturePid_);
    if (filterPid_ > 0) tools.push_back(filterPid_);
    if (!tools.empty() && KillGracefulBy(tools, deadline) != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
            .tag(Logger::ErrorCodeTag("OPS01003").c_str())
            .put("Session %s: failed to stop filter process %d", sessionId_.c_str(), filterPid_);
    }
    capturePid_ = -1;
    filterPid_ = -1;
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
    if (!pipePath_.empty()) unlink(pipePath_.c_str());
    pipePath_.clear();
}

}  // namespace zem::Korvel
