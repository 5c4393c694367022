/*
 * Builds alert and flow-snip events as JSON, sends them as datagrams to the agent's Unix socket,
 * and runs a stream listener that records or holds up what the agent writes. Text commands enter
 * at Run, which parses them and calls the other methods. Single and paced sends go through
 * SendRaw; unpaced ones go through SendBurst, which falls back on it. Callers and the listener
 * thread share the open connections and the recorded text under mutex_, while the mode and the
 * stop flag are atomics. StartExtLog stops a running listener before it sets up the next.
 */
#include "hostsim/idps/idps_sim.h"

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zem::hostsim::idps {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    // The path needs room for its closing NUL: of the 108 bytes Linux has in sun_path, 107 can be
    // characters.
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

void Put32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Put16(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>(v >> 8));
}

// A little-endian pcap file of `packets` 64-byte Ethernet frames.
std::string PcapBytes(int packets, uint64_t snipTsUs) {
    std::string out;
    // The file header is 24 bytes: the magic, version 2.4, two zero fields, the longest capture
    // length and link type 1, Ethernet. The format fixes this order and the field widths.
    Put32(&out, 0xa1b2c3d4);
    Put16(&out, 2);
    Put16(&out, 4);
    Put32(&out, 0);
    Put32(&out, 0);
    Put32(&out, 65535);
    Put32(&out, 1);
    for (int i = 0; i < packets; ++i) {
        // A record header is 16 bytes: seconds, leftover microseconds, captured length, original
        // length. 1700000000123456 splits into 1700000000 and 123456. With its 64 filler bytes a
        // packet takes 80, so a one-packet file has 104.
        Put32(&out, static_cast<uint32_t>(snipTsUs / 1000000));
        Put32(&out, static_cast<uint32_t>(snipTsUs % 1000000));
        Put32(&out, 64);
        Put32(&out, 64);
        out.append(64, static_cast<char>(i));
    }
    return out;
}

bool ToU64(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, so that is refused by hand. errno shows
    // an overflow, *end trailing text as in "12x". On failure *out keeps its old value.
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    *out = v;
    return true;
}

}  // namespace

IdpsSim::IdpsSim(std::string eventSocket, std::string pcapDir)
    : eventSocket_(std::move(eventSocket)), pcapDir_(std::move(pcapDir)) {
    // Left unconnected: SendRaw names the address on each send, so the agent's socket may appear
    // later or be replaced. If this call fails, SendRaw returns false.
    sendFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

IdpsSim::~IdpsSim() {
    // The listener thread uses this object's members, and destroying a std::thread that is still
    // joinable ends the process, so it is joined first.
    StopExtLog();
    if (sendFd_ >= 0) ::close(sendFd_);
}

// Values go in unescaped, so the strings of the spec must hold no quotes or backslashes. The last
// character must stay the outer closing brace: the oversize command inserts its padding just
// before it.
std::string IdpsSim::AlertJson(const AlertSpec& s) {
    std::ostringstream o;
    o << R"({"timestamp":"2024-03-05 10:11:12","flow_id":)" << s.flowId << R"(,"event_type":"alert",)"
      << R"("src_ip":")" << s.srcIp << R"(","src_port":)" << s.srcPort << R"(,"dest_ip":")" << s.destIp
      << R"(","dest_port":)" << s.destPort << R"(,"proto":"TCP","app_proto":"http","direction":"to_server",)";
    if (s.snipTsUs != 0) o << R"("snip_ts_us":)" << s.snipTsUs << ",";
    o << R"("alert":{"action":"allowed","signature_id":)" << s.signatureId
      << R"(,"signature":"ZEM test signature","severity":)" << s.severity << R"(,"target":{"ip":")"
      << s.destIp << R"(","port":)" << s.destPort << R"(},"metadata":{"flip_endpoints":["false"]}},)"
      << R"("flow":{"bytes_toserver":)" << s.bytesToServer << R"(,"bytes_toclient":300},)"
      << R"("zem_metadata":{"flow_src_ip":")" << s.srcIp << R"(","flow_dest_ip":")" << s.destIp
      << R"(","flow_dir":1,"user_id":)" << s.userId << R"(,"rule_id":)" << s.ruleId
      << R"(,"profile_id":"prof-1","vnic_id":1,"vm_uuid":")" << s.vmUuid
      << R"(","lsp_uuid":"lsp-1","session_dir":"source","event_dir":"ingress"}})";
    return o.str();
}

std::string IdpsSim::FlowSnipJson(uint64_t flowId, uint64_t snipTsUs, const std::string& vmUuid) {
    std::ostringstream o;
    o << R"({"event_type":"flow-snip","flow_id":)" << flowId
      << R"(,"src_ip":"10.0.0.1","src_port":40000,"dest_ip":"10.0.0.2","dest_port":80,"proto":"TCP",)"
      << R"("flow":{"bytes_toserver":1500,"bytes_toclient":300},"flow-snip":{"snip_ts_us":)" << snipTsUs
      << R"(},"zem_metadata":{"flow_dir":1,"user_id":0,"rule_id":1001,"profile_id":"prof-1","vm_uuid":")"
      << vmUuid << R"("}})";
    return o.str();
}

bool IdpsSim::SendRaw(const std::string& text) {
    sockaddr_un addr;
    if (sendFd_ < 0 || !FillAddress(eventSocket_, &addr)) return false;
    // This socket blocks, so with the agent's queue full the call waits here for room. Anything
    // but the full length counts as not sent.
    return ::sendto(sendFd_, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                    sizeof(addr)) == static_cast<ssize_t>(text.size());
}

std::string IdpsSim::PcapPath(uint64_t flowId, uint64_t snipTsUs) const {
    return pcapDir_ + "/" + std::to_string(flowId) + "." + std::to_string(snipTsUs) + ".pcap";
}

bool IdpsSim::SendFlowSnip(uint64_t flowId, uint64_t snipTsUs, const std::string& vmUuid, int packets) {
    {
        // The inner block closes the file, and so flushes it, before the notice goes out;
        // otherwise a reader could find it cut short. When the open fails, as in a missing
        // directory, no notice is sent.
        std::ofstream out(PcapPath(flowId, snipTsUs), std::ios::binary | std::ios::trunc);
        out << PcapBytes(packets, snipTsUs);
        if (!out) return false;
    }
    return SendRaw(FlowSnipJson(flowId, snipTsUs, vmUuid));
}

std::string IdpsSim::SourceOf(uint64_t n) {
    const uint64_t i = n % (2u << 16);  // 198.18.0.0/15, from 198.18.0.1
    return "198." + std::to_string(18 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

uint64_t IdpsSim::SendAlerts(uint64_t count, uint64_t keys, uint64_t rate, AlertKeys spread) {
    using Clock = std::chrono::steady_clock;
    // Each flow's text is made once; the alerts take them in turn.
    std::vector<std::string> texts;
    AlertSpec spec;
    // The limit by count spares texts that no alert would use: 3 alerts over 1000 keys make 3
    // texts. The floor of 1 keeps the list non-empty for zero keys, since its size is the divisor
    // that picks each alert's text.
    for (uint64_t k = 1; k <= std::max<uint64_t>(1, std::min(keys, count)); ++k) {
        spec.flowId = k;
        if (spread == AlertKeys::kSources) spec.srcIp = SourceOf(k);
        texts.push_back(AlertJson(spec));
    }
    if (rate == 0) return SendBurst(texts, count);
    const auto start = Clock::now();
    uint64_t sent = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (SendRaw(texts[i % texts.size()])) ++sent;
        // Deadlines count from the start, so delays do not add up: at 4 per second they fall at
        // 250, 500 and 750 ms, and a sender that is behind does not sleep until it has caught up.
        // The last alert is followed by a wait too, so 10 alerts at 5 per second take 2 seconds.
        std::this_thread::sleep_until(start + std::chrono::microseconds((i + 1) * 1000000 / rate));
    }
    return sent;
}

// Flat out: a socket of its own connected to the agent's, up to kBurst datagrams a call, and a
// wait for room when the agent's queue is full. Should the agent's socket go (or never have
// been there), the rest go one by one, each counted only when it was sent.
uint64_t IdpsSim::SendBurst(const std::vector<std::string>& texts, uint64_t count) {
    constexpr size_t kBurst = 64;
    sockaddr_un addr;
    if (!FillAddress(eventSocket_, &addr)) return 0;
    // Non-blocking, so that a full queue shows as EAGAIN. From here on i is the next alert to try,
    // and sent counts those accepted.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    uint64_t i = 0;
    uint64_t sent = 0;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        using Clock = std::chrono::steady_clock;
        constexpr auto kYielding = std::chrono::microseconds(200);
        bool yielding = false;
        Clock::time_point full;
        mmsghdr headers[kBurst];
        iovec vecs[kBurst];
        while (i < count) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kBurst, count - i));
            // The headers point into vecs and vecs into texts, so all must stay in place during
            // the call. The batch is rebuilt from i on each pass because a call may take part of
            // it: if the first takes 40 of 100 alerts, the next offers 60.
            for (size_t j = 0; j < n; ++j) {
                const std::string& text = texts[(i + j) % texts.size()];
                vecs[j] = {const_cast<char*>(text.data()), text.size()};
                headers[j] = {};
                headers[j].msg_hdr.msg_iov = &vecs[j];
                headers[j].msg_hdr.msg_iovlen = 1;
            }
            // An error is returned only when the first message fails, so errno below is about
            // alert i. After a partial send the cause shows on the next call.
            const int r = ::sendmmsg(fd, headers, static_cast<unsigned>(n), MSG_NOSIGNAL);
            if (r > 0) {
                yielding = false;
                i += static_cast<uint64_t>(r);
                sent += static_cast<uint64_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EAGAIN) {
                // The agent's queue is full: its next read makes room. While it keeps up, that
                // is a matter of microseconds, the time it takes to handle what it read: yields
                // first, for up to kYielding, so that its reads need not wake this sender each
                // time (a wake-up would cost the agent's reading thread); then a wait.
                const Clock::time_point now = Clock::now();
                // Marks the start of one spell of a full queue. A send that succeeds ends the
                // spell, so separate short ones are not added together.
                if (!yielding) {
                    yielding = true;
                    full = now;
                }
                if (now - full < kYielding) {
                    sched_yield();
                    continue;
                }
                yielding = false;
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (r < 0 && errno == EMSGSIZE) {
                ++i;  // too big for the socket: this one is not sent
                continue;
            }
            break;  // the agent's socket went
        }
    }
    if (fd >= 0) ::close(fd);
    // Goes on from the alert the loop stopped at, so none is repeated. SendRaw looks the path up
    // again and can reach a socket made anew.
    for (; i < count; ++i) {
        if (SendRaw(texts[i % texts.size()])) ++sent;
    }
    return sent;
}

bool IdpsSim::StartExtLog(const std::string& path, ExtLogMode mode) {
    // The old listener is gone before anything new is set up, so a failure below leaves none
    // running. Text already recorded is kept and added to.
    StopExtLog();
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::unlink(path.c_str());
    // A backlog of 0 holds one connection that waits to be accepted.
    const int backlog = mode == ExtLogMode::kFullBacklog ? 0 : 8;
    // bind refuses a path that exists, hence the unlink before it, which clears a socket file left
    // behind earlier.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return false;
    }
    std::vector<int> fillers;
    if (mode == ExtLogMode::kFullBacklog) {
        // Connections of its own until the next one would have to wait: the backlog is full.
        while (fillers.size() < 16) {
            const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (c < 0) break;
            // Being non-blocking, this connect fails at once on a full backlog instead of waiting,
            // and that failure ends the filling.
            if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                ::close(c);
                break;
            }
            fillers.push_back(c);
        }
        // With no filler in place the backlog still has room, so the mode could not be kept.
        if (fillers.empty()) {
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    listenFd_ = fd;
    extLogPath_ = path;
    fillers_ = std::move(fillers);
    mode_ = mode;
    // StopExtLog above left this true; unless it is cleared before the thread starts, ListenLoop
    // returns at once.
    stop_ = false;
    listener_ = std::thread([this, fd] { ListenLoop(fd); });
    return true;
}

bool IdpsSim::HoldExtLog() {
    std::lock_guard<std::mutex> guard(mutex_);
    // In backlog mode nothing is accepted, so there is no reading to stop. ListenLoop reads with
    // mutex_ held, so no read is under way when the mode changes.
    if (listenFd_ < 0 || mode_.load() == ExtLogMode::kFullBacklog) return false;
    mode_ = ExtLogMode::kHold;
    return true;
}

void IdpsSim::StopExtLog() {
    stop_ = true;
    // Joined before the lock is taken: ListenLoop takes mutex_ too, and joining with it held could
    // wait for ever. The loop's waits last at most 100 ms, so it soon sees the flag, and after the
    // join it no longer uses the descriptors closed below.
    if (listener_.joinable()) listener_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(extLogPath_.c_str());
    }
    listenFd_ = -1;
    for (int c : connections_) ::close(c);
    for (int c : fillers_) ::close(c);
    connections_.clear();
    fillers_.clear();
    mode_ = ExtLogMode::kRead;
}

void IdpsSim::ListenLoop(int fd) {
    char buf[4096];
    while (!stop_.load()) {
        // The mode is looked at on each pass: a hold takes effect within one.
        const ExtLogMode mode = mode_.load();
        std::vector<pollfd> fds;
        if (mode != ExtLogMode::kFullBacklog) fds.push_back({fd, POLLIN, 0});
        // Connections are polled in read mode alone: a held one with unread bytes would be ready
        // at once on each pass and make the loop spin. The lock covers the copying but not the
        // poll, so other callers need not wait for that.
        if (mode == ExtLogMode::kRead) {
            std::lock_guard<std::mutex> guard(mutex_);
            for (int c : connections_) fds.push_back({c, POLLIN, 0});
        }
        if (fds.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (const pollfd& p : fds) {
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            if (p.fd == fd) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                if (mode == ExtLogMode::kCloseEach) {
                    ::close(c);
                } else {
                    std::lock_guard<std::mutex> guard(mutex_);
                    connections_.push_back(c);
                }
                continue;
            }
            // The mode is set under this lock: a hold that came since the poll reads nothing more.
            std::lock_guard<std::mutex> guard(mutex_);
            if (mode_.load() != ExtLogMode::kRead) continue;
            const ssize_t n = ::read(p.fd, buf, sizeof(buf));
            // On end of stream or a failed read the descriptor must leave the list, or it would
            // keep waking the poll. Erasing does not disturb the loop, which walks the copy in
            // fds.
            if (n <= 0) {
                ::close(p.fd);
                connections_.erase(std::remove(connections_.begin(), connections_.end(), p.fd),
                                   connections_.end());
                continue;
            }
            // Each pass reads at most 4096 bytes per connection; the rest is picked up by the next
            // poll. Text from several connections can interleave.
            extLogText_.append(buf, static_cast<size_t>(n));
        }
    }
}

std::string IdpsSim::ExtLogReceived() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return extLogText_;
}

std::string IdpsSim::ExtLogStatus() const {
    // Indexed by the value of ExtLogMode, so the order must follow its enumerators.
    static const char* kModes[] = {"read", "close", "hold", "backlog"};
    std::lock_guard<std::mutex> guard(mutex_);
    if (listenFd_ < 0) return "extlog: off\n";
    long unread = 0;
    for (int c : connections_) {
        int queued = 0;
        if (::ioctl(c, FIONREAD, &queued) == 0) unread += queued;
    }
    return std::string("extlog: ") + kModes[static_cast<int>(mode_.load())] + ", " +
           std::to_string(connections_.size()) + " connections, " + std::to_string(unread) +
           " bytes unread, " + std::to_string(fillers_.size()) + " backlog fillers\n";
}

std::string IdpsSim::Help() {
    return "commands:\n"
           "  alert [COUNT] [KEYS] [RATE] [sources]\n"
           "                                 COUNT alerts over KEYS flows, RATE per second (0: flat out);\n"
           "                                 with sources each flow has a source address of its own\n"
           "  snip FLOW SNIP                 write FLOW.SNIP.pcap and send its flow-snip notice\n"
           "  junk                           one datagram that is no JSON\n"
           "  oversize BYTES                 one alert padded to BYTES\n"
           "  extlog PATH [MODE]             listen for the external log at PATH; MODE close: drop each "
           "connection,\n"
           "                                 hold: accept and never read, backlog: never accept, backlog "
           "full\n"
           "  extlog-hold                    stop reading; connections stay open, new ones are held too\n"
           "  extlog-stop                    stop listening\n"
           "  extlog-show                    what the external log received\n"
           "  extlog-status                  mode, connections, bytes waiting unread, backlog fillers\n"
           "  help\n";
}

std::string IdpsSim::Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    uint64_t a = 1, b = 1, c = 0;
    if (cmd.empty()) return "";
    if (cmd == "help") return Help();
    // Arguments go by position, so sources needs all three numbers before it: "alert 1000 50 0
    // sources" sends 1000 alerts over 50 flows, flat out.
    if (cmd == "alert" && args.size() <= 4 && (args.size() < 1 || ToU64(args[0], &a)) &&
        (args.size() < 2 || ToU64(args[1], &b)) && (args.size() < 3 || ToU64(args[2], &c)) &&
        (args.size() < 4 || args[3] == "sources")) {
        const AlertKeys spread = args.size() == 4 ? AlertKeys::kSources : AlertKeys::kFlows;
        return "sent " + std::to_string(SendAlerts(a, b, c, spread)) + "\n";
    }
    if (cmd == "snip" && args.size() == 2 && ToU64(args[0], &a) && ToU64(args[1], &b)) {
        return SendFlowSnip(a, b) ? "ok\n" : "error: not sent\n";
    }
    if (cmd == "junk") return SendRaw("{this is not json") ? "ok\n" : "error: not sent\n";
    if (cmd == "oversize" && args.size() == 1 && ToU64(args[0], &a) && a <= 65000) {
        AlertSpec spec;
        std::string text = AlertJson(spec);
        // `,"pad":"` and `"` wrap the padding: 9 characters.
        if (a >= text.size() + 9) {
            // Placed before the outer closing brace, the padding keeps the JSON valid and the size
            // exact: a 700-character alert padded to 1000 gets 291 x's and the 9 characters around
            // them. A size too small for the wrapping sends the alert unpadded.
            text.insert(text.size() - 1, ",\"pad\":\"" + std::string(a - text.size() - 9, 'x') + "\"");
        }
        return SendRaw(text) ? "ok\n" : "error: not sent\n";
    }
    if (cmd == "extlog" && !args.empty() && args.size() <= 2) {
        ExtLogMode mode = ExtLogMode::kRead;
        const std::string name = args.size() > 1 ? args[1] : "";
        if (name == "close") {
            mode = ExtLogMode::kCloseEach;
        } else if (name == "hold") {
            mode = ExtLogMode::kHold;
        } else if (name == "backlog") {
            mode = ExtLogMode::kFullBacklog;
        } else if (!name.empty()) {
            // Answered before StartExtLog is called, so a mistyped mode leaves a running listener
            // alone.
            return "error: bad mode: " + name + "\n";
        }
        return StartExtLog(args[0], mode) ? "ok\n" : "error: cannot listen\n";
    }
    if (cmd == "extlog-hold") return HoldExtLog() ? "ok\n" : "error: no listener that reads\n";
    if (cmd == "extlog-status") return ExtLogStatus();
    if (cmd == "extlog-stop") {
        StopExtLog();
        return "ok\n";
    }
    if (cmd == "extlog-show") return ExtLogReceived() + "\n";
    return "error: bad command: " + line + "\n";
}

}  // namespace zem::hostsim::idps
