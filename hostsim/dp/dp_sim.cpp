/*
 * Turns a byte stream into protobuf messages and scripted replies. Run polls a wake pipe, the
 * listening socket and the current connection; OnReadable cuts the inbound bytes into frames, and
 * OnMessage records each message and writes its replies back through WriteAll. A delayed reply
 * waits in pending_ until FlushDue sends it from the same loop. All state after Start is shared
 * between that thread and the callers under mutex_, and changed_ wakes those waiting for a
 * connection or a message.
 */
#include "hostsim/dp/dp_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "hostsim/dp/sim_log.h"

namespace zem::hostsim::dp {

int sim_log_level = LOG_LEVEL_INFO;

namespace lcp = tarvex::zem::lcp;
namespace vq = tarvex::zem::velquist;
namespace gl = tarvex::zem::glimra;

namespace {

// Appends six bytes: flags, type, then the length with its highest byte first. The length counts
// the header too, so a 10-byte payload of type 1 gives 00 01 00 00 00 10.
void PutHeader(std::string& out, uint8_t flags, uint8_t type, uint32_t total) {
    out.push_back(static_cast<char>(flags));
    out.push_back(static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((total >> shift) & 0xFF));
}

// Needs at least six bytes in the string. The cast to unsigned char keeps a byte of 0x80 or more
// from being sign-extended into the higher bits; 00 00 01 02 reads as 258.
uint32_t ReadLength(const std::string& bytes) {
    uint32_t total = 0;
    for (size_t i = 2; i < 6; ++i) total = (total << 8) | static_cast<unsigned char>(bytes[i]);
    return total;
}

}  // namespace

DpSim::DpSim(DpSimOptions options) : options_(std::move(options)) {}

// Stop joins the thread here, because destroying a std::thread that is still joinable ends the
// process.
DpSim::~DpSim() {
    Stop();
}

std::string DpSim::Frame(const lcp::LcpDpMsg& message) {
    std::string payload = message.SerializeAsString();
    std::string frame;
    PutHeader(frame, 0, kLcpDpMsgType, static_cast<uint32_t>(kHeaderSize + payload.size()));
    return frame + payload;
}

// The lock is held to the end, so the new thread cannot look at the descriptors before this call
// has finished setting them.
bool DpSim::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return true;
    sockaddr_un addr{};
    // A path as long as sun_path is refused as well, since the zeroed addr must keep one byte for
    // the terminating NUL.
    if (options_.socket_path.size() >= sizeof(addr.sun_path)) {
        DPSIM_LOG(LOG_LEVEL_ERROR, "socket path too long: %s", options_.socket_path.c_str());
        return false;
    }
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(options_.socket_path).parent_path();
    // The error is not checked here: if the directory could not be made, bind fails below and the
    // log line reports it.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    ::unlink(options_.socket_path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, options_.socket_path.c_str(), options_.socket_path.size());
    // The pipe is non-blocking at both ends: Run can read until it is empty without hanging, and
    // Wake cannot block on a full pipe while its caller holds mutex_.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        DPSIM_LOG(LOG_LEVEL_ERROR, "cannot listen on %s: %s", options_.socket_path.c_str(),
                  std::strerror(errno));
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    DPSIM_LOG(LOG_LEVEL_INFO, "listening on %s", options_.socket_path.c_str());
    return true;
}

void DpSim::Stop() {
    {
        // This lock must be released before the join: Run takes mutex_ to see that running_ is
        // false, so joining with it held would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        running_ = false;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Comes before the pipe is closed, because DropConnection may write to it through Wake.
    DropConnection();
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    pending_.clear();
    ::unlink(options_.socket_path.c_str());
    DPSIM_LOG(LOG_LEVEL_INFO, "stopped");
}

// Received messages and the counters survive a restart; queued replies and partly read input do
// not.
bool DpSim::Restart() {
    Stop();
    return Start();
}

// Applies from the next request on. OnMessage holds mutex_ throughout, so one request is never
// answered by a mix of two scripts, and a late status already queued keeps its content and due
// time.
void DpSim::SetScript(const DpScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.script = script;
}

void DpSim::SetGlimraScript(const GlimraDpScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.glimra = script;
}

bool DpSim::WriteSamplePcap(const std::string& path, int packets) {
    std::string out;
    // Writing byte by byte, lowest first, gives the same file whatever the byte order of the host.
    auto le32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto le16 = [&out](uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    // The file header takes 24 bytes and each packet 16 bytes of record header plus 64 of frame,
    // so three packets make 24 + 3 * 80 = 264 bytes. With zero packets the file holds the header
    // alone.
    le32(0xa1b2c3d4);
    le16(2);
    le16(4);
    le32(0);
    le32(0);
    le32(65535);
    le32(1);  // Ethernet
    for (int i = 0; i < packets; ++i) {
        // The lengths nest: 22 data bytes + 8 of UDP header = 30, + 20 of IP header = 50, + 14 of
        // Ethernet header = 64. The 22 data bytes are not listed and so are zero. The low byte of
        // i goes into the IP identification, which repeats after 256 packets.
        const unsigned char frame[64] = {
            0x02, 0,    0,    0,    0,  0x02,
            0x02, 0,    0,    0,    0,  0x01,
            0x08, 0x00,  // Ethernet, IPv4
            0x45, 0,    0,    50,   0,  static_cast<unsigned char>(i),
            0,    0,    64,   17,   0,  0,
            10,   0,    0,    1,    10, 0,
            0,    2,    0x13, 0x88, 0,  80,
            0,    30,   0,    0,  // UDP 5000 -> 80, 22 bytes of data follow
        };
        // Packets are stamped one second apart, with fixed times, so the same count gives the same
        // file on every run.
        le32(1700000000u + static_cast<uint32_t>(i));
        le32(0);
        le32(sizeof(frame));
        le32(sizeof(frame));
        out.append(reinterpret_cast<const char*>(frame), sizeof(frame));
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << out;
    // The stream keeps its error state, so this one test covers a failed open as well as a failed
    // write.
    return static_cast<bool>(file.flush());
}

void DpSim::CloseConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    DPSIM_LOG(LOG_LEVEL_INFO, "closing the connection (fault)");
    DropConnection();
    changed_.notify_all();
}

bool DpSim::SendBadHeader() {
    lcp::LcpDpMsg message;
    message.set_valid(true);
    std::string frame = Frame(message);
    // Sets the seven low bits of the flags byte, the same bits OnReadable insists are zero; length
    // and payload stay valid.
    frame[0] = static_cast<char>(0x7F);
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteAll(frame);
}

bool DpSim::Send(const lcp::LcpDpMsg& message) {
    std::string frame = Frame(message);
    // Holding the lock for the whole frame keeps it from being interleaved with replies the socket
    // thread writes.
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteAll(frame);
}

bool DpSim::SendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteAll(bytes);
}

std::vector<lcp::LcpDpMsg> DpSim::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t DpSim::BadFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_frames_;
}

size_t DpSim::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool DpSim::Connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return conn_fd_ >= 0;
}

bool DpSim::WaitConnected(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so an existing connection returns true at once.
    return changed_.wait_for(lock, timeout, [this] { return conn_fd_ >= 0; });
}

bool DpSim::WaitReceived(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // n counts from construction, not from this call: to wait for one more message, pass the
    // current size of Received() plus one.
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void DpSim::Wake() {
    char c = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
}

// Called with mutex_ held.
void DpSim::DropConnection() {
    // shutdown first: the peer sees the end at once, also while the thread still polls the
    // descriptor (a plain close would wait for that poll to return).
    if (conn_fd_ >= 0) {
        ::shutdown(conn_fd_, SHUT_RDWR);
        ::close(conn_fd_);
        // Gets Run out of a poll that still holds the old descriptor, so that it builds a new set
        // from conn_fd_.
        Wake();
    }
    conn_fd_ = -1;
    inbound_.clear();
    pending_.clear();
}

// Called with mutex_ held.
bool DpSim::WriteAll(const std::string& bytes) {
    if (conn_fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // One send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            DPSIM_LOG(LOG_LEVEL_WARNING, "send failed: %s", std::strerror(errno));
            // The connection is left in place here; closing it is up to OnReadable once the socket
            // reports the hang-up.
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Called with mutex_ held.
void DpSim::FlushDue() {
    auto now = std::chrono::steady_clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
        // Frames leave in the order they were queued, and the result is ignored: a frame that
        // fails to go out is not retried.
        WriteAll(pending_.front().frame);
        pending_.pop_front();
    }
}

void DpSim::Run() {
    while (true) {
        // The set is rebuilt on each pass because callers can change the descriptors between
        // polls. Without a connection conn_fd_ is -1, which poll skips.
        pollfd fds[3] = {};
        int timeout_ms = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) return;
            fds[0] = {wake_[0], POLLIN, 0};
            fds[1] = {listen_fd_, POLLIN, 0};
            fds[2] = {conn_fd_, POLLIN, 0};
            if (!pending_.empty()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    pending_.front().due - std::chrono::steady_clock::now());
                // The cast to milliseconds rounds down, so one is added: with 2.7 ms left poll
                // waits 3, not 2, and does not wake early and spin. An overdue frame gives 0.
                timeout_ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
            }
        }
        int n = ::poll(fds, 3, timeout_ms);
        if (n < 0 && errno != EINTR) {
            DPSIM_LOG(LOG_LEVEL_ERROR, "poll failed: %s", std::strerror(errno));
            return;
        }
        if (fds[0].revents & POLLIN) {
            char buf[64];
            // Empties the pipe, since any byte left would make the next poll return at once.
            while (::read(wake_[0], buf, sizeof(buf)) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again because Stop may have run while poll waited without the lock.
        if (!running_) return;
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Also discards the old connection's partial input and late replies, so nothing
                // meant for the old peer reaches the new one.
                DropConnection();
                conn_fd_ = fd;
                ++connections_;
                DPSIM_LOG(LOG_LEVEL_INFO, "agent connected (connection %zu)", connections_);
                changed_.notify_all();
                // fds[2] still describes the previous connection, so the new one is first read
                // after another poll.
                continue;
            }
        }
        // The comparison skips events of a connection that was closed or replaced during the poll.
        if (conn_fd_ >= 0 && fds[2].fd == conn_fd_ && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
            OnReadable();
        FlushDue();
    }
}

// Called with mutex_ held.
void DpSim::OnReadable() {
    char buf[65536];
    // The accepted socket is a blocking one; MSG_DONTWAIT keeps a false wake-up from stalling the
    // thread with mutex_ held.
    ssize_t n = ::recv(conn_fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        DPSIM_LOG(LOG_LEVEL_INFO, "agent went away");
        DropConnection();
        changed_.notify_all();
        return;
    }
    if (n < 0) return;
    inbound_.append(buf, static_cast<size_t>(n));
    // One read may hold several frames or part of one, so complete frames are taken off the front
    // until too little is left.
    while (inbound_.size() >= kHeaderSize) {
        uint32_t total = ReadLength(inbound_);
        // Tested before waiting for the body, so an oversized frame is never collected. A total
        // under 6 would make the payload size below wrap around.
        if (total < kHeaderSize || total > static_cast<uint32_t>(kMaxFrame) || (inbound_[0] & 0x7F) != 0) {
            DPSIM_LOG(LOG_LEVEL_ERROR, "bad frame header (length %u), dropping the connection", total);
            ++bad_frames_;
            DropConnection();
            changed_.notify_all();
            return;
        }
        // The incomplete frame stays in inbound_: with 12 bytes of a 20-byte frame, the next read
        // brings the other 8.
        if (inbound_.size() < total) return;
        uint8_t type = static_cast<uint8_t>(inbound_[1]);
        lcp::LcpDpMsg message;
        bool parsed =
            message.ParseFromArray(inbound_.data() + kHeaderSize, static_cast<int>(total - kHeaderSize));
        inbound_.erase(0, total);
        if (type != kLcpDpMsgType || !parsed) {
            DPSIM_LOG(LOG_LEVEL_WARNING, "dropping a frame of type %u (%s)", type,
                      parsed ? "parsed" : "unparsable");
            ++bad_frames_;
            // The length was valid, so the next frame's start is known and the connection can be
            // kept, unlike after a bad header.
            continue;
        }
        OnMessage(message);
        if (conn_fd_ < 0) return;
    }
}

// Called with mutex_ held.
void DpSim::OnMessage(const lcp::LcpDpMsg& message) {
    received_.push_back(message);
    changed_.notify_all();
    DPSIM_LOG(LOG_LEVEL_INFO, "received %s", message.ShortDebugString().c_str());
    // A message carrying both kinds of request gets the glimra answer alone.
    if (message.has_glimra_msg() && message.glimra_msg().has_request()) {
        OnGlimraRequest(message.glimra_msg().request());
        return;
    }
    if (!message.has_velquist_msg() || !message.velquist_msg().has_packet_out_request()) return;
    const vq::VelquistPacketOutRequestMsg& request = message.velquist_msg().packet_out_request();
    const DpScript& script = options_.script;
    for (int i = 0; i < script.observations; ++i) {
        lcp::LcpDpMsg out;
        out.set_valid(true);
        vq::VelquistPacketInRequestMsg* in = out.mutable_velquist_msg()->mutable_packet_in_request();
        *in->mutable_round_id() = request.round_id();
        vq::VelquistObservationMsg* obs = in->mutable_observation();
        // The type is simply the index, so three observations carry 0, 1 and 2 and can be told
        // apart.
        obs->set_type(static_cast<uint32_t>(i));
        obs->set_component_name("dp-sim");
        if (request.has_logical_switch_port_id())
            *obs->mutable_component_id() = request.logical_switch_port_id();
        if (script.stamp_transport_node) {
            obs->mutable_transport_node_uuid()->set_left(script.transport_node_left);
            obs->mutable_transport_node_uuid()->set_right(script.transport_node_right);
        }
        WriteAll(Frame(out));
    }
    if (script.mode == StatusMode::kNever) return;
    lcp::LcpDpMsg status;
    status.set_valid(true);
    vq::VelquistPacketOutRequestStatusMsg* s =
        status.mutable_velquist_msg()->mutable_packet_out_request_status();
    *s->mutable_round_id() = request.round_id();
    s->set_status(script.status);
    std::string frame = Frame(status);
    if (script.mode == StatusMode::kLate) {
        // No Wake is needed: this runs on the socket thread, which works out its next timeout from
        // the queue. If the connection drops first, the entry is discarded.
        pending_.push_back(
            {std::chrono::steady_clock::now() + std::chrono::milliseconds(script.late_ms), frame});
        return;
    }
    WriteAll(frame);
    if (script.mode == StatusMode::kTwice) WriteAll(frame);
}

// Called with mutex_ held.
void DpSim::OnGlimraRequest(const gl::GlimraRequestMsg& request) {
    const GlimraDpScript& script = options_.glimra;
    // Wraps each part in a message of its own, so status, observations and barrier go out as
    // separate frames.
    auto send = [this](const gl::GlimraMsg& part) {
        lcp::LcpDpMsg out;
        out.set_valid(true);
        *out.mutable_glimra_msg() = part;
        WriteAll(Frame(out));
    };
    auto stamp = [&script](tarvex::zem::UuidMsg* id) {
        id->set_left(script.transport_node_left);
        id->set_right(script.transport_node_right);
    };
    if (script.answer_status) {
        gl::GlimraMsg status;
        *status.mutable_status()->mutable_metadata() = request.metadata();
        status.mutable_status()->set_status(script.status);
        send(status);
    }
    for (int i = 0; i < script.observations; ++i) {
        gl::GlimraMsg response;
        gl::GlimraObservationMsg* obs =
            response.mutable_response()->mutable_trace_response()->add_observations();
        *obs->mutable_metadata() = request.metadata();
        obs->set_type(static_cast<uint32_t>(i));
        obs->set_component_name("dp-sim");
        if (script.stamp_transport_node) stamp(obs->mutable_transport_node_id());
        send(response);
    }
    if (!script.barrier) return;
    // Session 42 gives "glimra-42.pcap". The barrier carries this bare name, without capture_dir.
    const std::string file = "glimra-" + std::to_string(request.metadata().session_id()) + ".pcap";
    if (!script.capture_dir.empty()) {
        const std::string path = script.capture_dir + "/" + file;
        // The file is written before the barrier goes out, so a receiver can open it as soon as it
        // is named. A failed write is logged and the barrier is still sent.
        if (!WriteSamplePcap(path, script.packets))
            DPSIM_LOG(LOG_LEVEL_WARNING, "cannot write %s", path.c_str());
    }
    gl::GlimraMsg barrier;
    *barrier.mutable_barrier()->mutable_metadata() = request.metadata();
    barrier.mutable_barrier()->set_capture_file(file);
    if (script.stamp_transport_node) stamp(barrier.mutable_barrier()->mutable_transport_node_id());
    send(barrier);
}

}  // namespace zem::hostsim::dp
