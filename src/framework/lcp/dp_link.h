// zem::Korvel::DpLink: the data-path link over a Unix stream socket, the agent
// being the client. It connects on Start and retries every 5 s while the peer
// is away; a send loop writes queued frames and a receive loop hands each
// complete received frame to the data callback. Both loops hold one worker of
// the given work group each until Stop; the data callback runs on the
// receive loop's worker, one frame after another. Send may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/lcp/blocking_queue.h"
#include "framework/lcp/dataplane_link.h"
#include "framework/lcp/dp_frame_reader.h"
#include "platform/runtime/timer.h"

namespace zem::Korvel {

class DpLink final : public DataplaneLink {
  public:
    static constexpr uint32_t kQueueCapacity = 1024;
    static constexpr int64_t kCheckPeriodNs = 5000000000;
    // Longest wait of a loop while the link is down; a connection or Stop
    // ends the wait early.
    static constexpr std::chrono::seconds kIdleWait{5};
    static constexpr int kPollTimeoutMs = 1000;
    // Characters of the socket path that fit the address with its terminator.
    static constexpr size_t kMaxSocketPathLength = 107;

    // Stores its arguments and opens nothing. `connectionCheck` may be empty;
    // `maxMessageLength` is the largest total length accepted from the peer.
    DpLink(std::string socketPath, DataCallback dataCallback, ConnectionCheck connectionCheck,
           AsioZemProvider* provider, boost::intrusive_ptr<WorkGroup> workGroup,
           int32_t maxMessageLength = kMaxDpMsgLength);
    ~DpLink() override;

    // Connects once, arms the 5 s connection check and posts the receive and
    // send loops. True also when the peer is not there yet; false (with an
    // error line) only without a provider or work group, or when called twice.
    bool Start() override;
    // Cancels the check, closes the connection, ends both loops (promptly: a
    // loop blocked on the socket or the queue is woken) and closes the queue,
    // freeing what it holds. Does not wait for the loops.
    void Stop() override;
    // Replaces the periodic connection check by a new one; does not connect.
    // Does nothing after Stop.
    void ScheduleReopen() override;
    // Queues one whole frame (its length field gives the bytes to write). 1
    // when queued; 0 after Stop or for a frame whose length field is below
    // the header size, the buffer being freed and an error line written.
    int Send(unsigned char* buffer) override;

    bool IsConnected() const { return connected_.load(); }
    int Descriptor() const { return descriptor_.load(); }
    const std::string& SocketPath() const { return socketPath_; }
    size_t QueuedCount() const { return queue_.Size(); }
    uint32_t WaitingSenders() const { return queue_.WaitingPutters(); }

  private:
    // One open socket, shared by whoever is using it. Closing the link only
    // shuts it down; the descriptor is released when the last user lets go,
    // so a loop never reads or writes a descriptor number that was reused.
    struct Connection {
        explicit Connection(int descriptor) : fd(descriptor) {}
        ~Connection();
        const int fd;
        std::atomic<bool> closedByUs{false};
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    void Connect();
    void Close();
    void CheckConnection();
    void ReceiveLoop();
    void SendLoop();

    void CloseLocked();
    // Closes `conn` when it is still the link's connection.
    void CloseConnection(const ConnectionPtr& conn);
    ConnectionPtr CurrentConnection();
    void WaitForConnection();
    bool PeerIsTrusted(int fd);
    // Reads one whole frame and delivers it; false when the connection is to
    // be dropped.
    bool ReceiveFrame(const ConnectionPtr& conn, DpFrameReader& reader);
    void SendBuffer(const ConnectionPtr& conn, unsigned char* buffer);
    TimerHandle ArmCheckTimer();

    const std::string socketPath_;
    const int32_t maxMessageLength_;
    std::atomic<int> descriptor_{-1};
    std::atomic<bool> connected_{false};
    std::atomic<bool> receiveRunning_{true};
    std::atomic<bool> sendRunning_{true};
    BlockingQueue queue_{kQueueCapacity};
    TimerHandle checkTimer_;

    bool started_ = false;
    ConnectionPtr conn_;               // guarded by linkMutex_
    std::condition_variable stateCv_;  // connected or stopping, with linkMutex_
    std::mutex timerMutex_;            // guards checkTimer_ and started_
};

}  // namespace zem::Korvel
