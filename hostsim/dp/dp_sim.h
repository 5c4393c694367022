// zem::hostsim::dp::DpSim: the local control-plane agent as the agent's data-path link sees it.
// It listens on a Unix stream socket (default "/var/run/tarvex/zem-agent/zema_link"), takes one
// connection at a time (a new one replaces the old), reads 6-byte-header frames and records
// every type-1 frame's LcpDpMsg. A packet-out request of packet-path tracing is answered as
// scripted: its status (at once, late, never or twice) and a number of observations, each
// with or without a transport-node id. Faults on command: close the connection, send a frame
// with a bad header, stop and listen again (restart). One thread of its own runs the socket;
// every public operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/lcp.pb.h"

namespace zem::hostsim::dp {

// How a packet-out request's status is answered.
enum class StatusMode {
    kAtOnce,  // one status, at once
    kLate,    // one status, `late_ms` after the request
    kNever,   // no status
    kTwice,   // the same status twice, at once
};

struct DpScript {
    int32_t status = 0;
    StatusMode mode = StatusMode::kAtOnce;
    int late_ms = 3000;
    // Observations sent after each packet-out request (before its status).
    int observations = 1;
    // Stamped into each observation's transport_node_uuid when set (two halves).
    bool stamp_transport_node = false;
    uint64_t transport_node_left = 0;
    uint64_t transport_node_right = 0;
};

// How a live-trace request is answered: its status (or none), a number of observations (each
// a response holding one), and a barrier that names the capture file written for the session.
struct GlimraDpScript {
    bool answer_status = true;
    int32_t status = 0;
    int observations = 2;
    bool barrier = true;
    // Written into capture_dir as "glimra-<session id>.pcap" (a pcap file of `packets` UDP
    // packets) and named in the barrier; an empty directory writes nothing and names the file
    // all the same.
    std::string capture_dir;
    int packets = 3;
    // Stamped into observations and the barrier when set.
    bool stamp_transport_node = false;
    uint64_t transport_node_left = 0;
    uint64_t transport_node_right = 0;
};

struct DpSimOptions {
    std::string socket_path = "/var/run/tarvex/zem-agent/zema_link";
    DpScript script;
    GlimraDpScript glimra;
};

class DpSim {
  public:
    static constexpr int kLcpDpMsgType = 1;
    static constexpr size_t kHeaderSize = 6;
    // Frames announcing more than this are taken as a broken stream (the connection is dropped).
    static constexpr int32_t kMaxFrame = 1 << 20;

    explicit DpSim(DpSimOptions options);
    ~DpSim();
    DpSim(const DpSim&) = delete;
    DpSim& operator=(const DpSim&) = delete;

    // Creates the socket's directory when missing, binds (removing a stale socket file) and
    // starts the thread. False (logged) when the socket cannot be made.
    bool Start();
    // Ends the thread, closes every descriptor and removes the socket file. Safe more than once.
    void Stop();
    // Stop, then Start on the same path (the agent must reconnect).
    bool Restart();

    void SetScript(const DpScript& script);
    void SetGlimraScript(const GlimraDpScript& script);
    // Writes a pcap file of `packets` UDP packets (10.0.0.1:5000 -> 10.0.0.2:80, 64-byte frames).
    static bool WriteSamplePcap(const std::string& path, int packets);
    // Closes the current connection (the agent sees the peer go).
    void CloseConnection();
    // Sends a frame whose reserved header bits are set (the agent must drop the connection).
    bool SendBadHeader();
    // Sends one LcpDpMsg as a type-1 frame; false when no agent is connected.
    bool Send(const tarvex::zem::lcp::LcpDpMsg& message);
    // Sends raw bytes as they are (for malformed input); false when no agent is connected.
    bool SendRaw(const std::string& bytes);

    // Every LcpDpMsg received, in order (frames that did not parse are counted apart).
    std::vector<tarvex::zem::lcp::LcpDpMsg> Received() const;
    size_t BadFrames() const;
    size_t Connections() const;
    bool Connected() const;
    // Waits up to `timeout` for a connection, or for `n` received messages.
    bool WaitConnected(std::chrono::milliseconds timeout) const;
    bool WaitReceived(size_t n, std::chrono::milliseconds timeout) const;

    const std::string& socket_path() const { return options_.socket_path; }

    // The frame for `message` (header and payload).
    static std::string Frame(const tarvex::zem::lcp::LcpDpMsg& message);

  private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::string frame;
    };

    void Run();
    void Wake();
    void OnReadable();
    void OnMessage(const tarvex::zem::lcp::LcpDpMsg& message);
    void OnGlimraRequest(const tarvex::zem::glimra::GlimraRequestMsg& request);
    void DropConnection();
    bool WriteAll(const std::string& bytes);
    void FlushDue();

    DpSimOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::thread thread_;
    bool running_ = false;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::string inbound_;
    std::deque<Pending> pending_;
    std::vector<tarvex::zem::lcp::LcpDpMsg> received_;
    size_t bad_frames_ = 0;
    size_t connections_ = 0;
};

}  // namespace zem::hostsim::dp
