// zem::hostsim::TrevdSim: plays the host management daemon on its opaque-network socket. It
// listens where the agent connects, sends whatever a test orders (any header, any payload, bad
// and partial frames), records every byte the agent writes back and parses it into replies,
// closes the connection, vanishes (no socket file) and returns. It also sends vNIC-update
// frames to the agent's runtime socket. zem-trevd-sim wraps one for scripts/run and the
// whole-agent tests, driven through a control socket.
//
// Threads: one reader thread accepts connections and reads replies; every member may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/zema/ulvo/trevd_request.h"

namespace zem::hostsim {

using zem::zema::OpaqueNetworkMsg;

struct TrevdReply {
    OpaqueNetworkMsg header;
    std::vector<uint8_t> payload;
    // The payload as a text (up to its first NUL).
    std::string Text() const;
};

class TrevdSim {
  public:
    explicit TrevdSim(std::string socketPath);
    ~TrevdSim();
    TrevdSim(const TrevdSim&) = delete;
    TrevdSim& operator=(const TrevdSim&) = delete;

    // Opens the socket (removing a stale file first); false when it cannot.
    bool Listen();
    // Closes the socket and the connection and removes the file: the daemon is gone.
    void Vanish();
    // Closes the current connection only.
    void CloseConnection();
    // Waits until the agent has connected `count` times in all.
    bool WaitConnections(int count, std::chrono::milliseconds limit);
    int Connections();
    bool Connected();

    // Sends bytes on the current connection; false without one or on a failed write.
    bool SendRaw(const void* data, size_t len);
    bool Send(const OpaqueNetworkMsg& header, const std::vector<uint8_t>& payload);
    // A request of `opCode` with `payload`; payloadSize is the payload's size.
    bool SendRequest(const std::string& opId, uint32_t opCode, const std::vector<uint8_t>& payload);

    // While held, nothing the agent writes is read (its replies fill the connection, and the
    // agent's writes then wait); releasing reads on.
    void HoldReplies(bool hold);
    // The next reply not taken yet, waiting up to `limit`; false when none came, or when `stopped`
    // (may be empty; looked at every 100 ms) says true first.
    bool NextReply(TrevdReply& reply, std::chrono::milliseconds limit,
                   const std::function<bool()>& stopped = {});
    // Every byte the agent has written on any connection.
    std::string RecordedBytes();

    static OpaqueNetworkMsg MakeHeader(const std::string& opId, uint32_t opCode, uint32_t payloadSize);
    // A VIF request payload of `size` bytes with the texts at their offsets, optionally the
    // trace block (tag 1, length 160, 32 bytes of `trace`).
    static std::vector<uint8_t> VifPayload(const std::string& vif, const std::string& ls,
                                           const std::string& pendo, size_t size = 1010,
                                           const std::string& trace = "");
    // Connects to the runtime vNIC-update socket and sends each body as one frame (4-byte length
    // and the body); false when the socket cannot be reached or a write fails.
    static bool SendVnicFrames(const std::string& path, const std::vector<std::string>& bodies);
    // Connects to the runtime socket and writes `bytes` as they are (bad lengths, half frames).
    static bool SendVnicRaw(const std::string& path, const std::string& bytes);

    const std::string& path() const { return path_; }

  private:
    void ReaderLoop();

    std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int listenFd_ = -1;
    // Counts the listeners closed, so that a connection accepted from one that is gone is dropped.
    uint64_t vanished_ = 0;
    int connFd_ = -1;
    int connections_ = 0;
    std::string recorded_;
    // Bytes of the current stream not yet parsed into replies.
    std::string pending_;
    std::vector<TrevdReply> replies_;
    size_t taken_ = 0;
    bool stop_ = false;
    bool holdReplies_ = false;
    int wakeFds_[2] = {-1, -1};
    std::thread reader_;
};

}  // namespace zem::hostsim
