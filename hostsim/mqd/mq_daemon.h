// The message-queue daemon of the simulated host: listens on one Unix socket per agent port for the
// message-queue library's clients, and plays the management-plane side for them. Records that clients
// send are logged, kept in a bounded journal and pushed to the far end attached to the control
// socket; the far end (or a test, through this class) injects records to the clients of an app
// type. One thread runs all socket work; every public method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pmq/pmq_client.h"
#include "platform/pmq/pmq_config.h"
#include "platform/pmq/wire_format.h"

namespace zem::hostsim {

// Log level of the daemon's lines (component "zem-mqd"; a LibraryLogLevel, default LOG_LEVEL_INFO).
extern int mqd_log_level;

class MqDaemon {
  public:
    struct Options {
        std::string socketDir = pmq::kPmqDefaultSocketDir;
        std::vector<uint16_t> ports{PMQ_DEFAULT_AGENT_PORT};
        std::string controlPath;  // empty: no control socket
        bool autoAck = true;      // answer every registration with a registration acknowledgement
        int32_t mpMajorVersion = 1;
        int32_t mpMinorVersion = 0;
        size_t journalLimit = 1024;                   // records kept for TakeSent/WaitForSent
        size_t maxQueuedBytes = 32u * 1024u * 1024u;  // per connection, before it is dropped
    };

    // Binds every socket and starts the daemon's thread. Null, with `error` set, when a socket cannot
    // be bound (another daemon on the path, no such directory, ...).
    static std::unique_ptr<MqDaemon> Start(const Options& options, std::string* error);

    ~MqDaemon();
    MqDaemon(const MqDaemon&) = delete;
    MqDaemon& operator=(const MqDaemon&) = delete;

    // Sends a close record to every client, closes every connection and removes the socket files.
    // Idempotent.
    void Stop();
    // As Stop, but like a crash: connections are cut without close records.
    void Kill();

    std::vector<pmq::ClientInfo> Clients() const;
    // Queues `record` to every client registered for `appType` (its app type is set when missing).
    // Returns the number of clients reached.
    int Inject(const std::string& appType, const pmq::Record& record);
    // Sends a close record to the clients of `appType` and ends their sessions. Returns their number.
    int CloseApp(const std::string& appType);
    void SetAutoAck(bool on);

    // Takes the journal of records that clients sent, oldest first.
    std::vector<pmq::SentRecord> TakeSent();
    // Waits up to `timeout` for a sent record that `match` accepts, removes it from the journal and
    // copies it to `out`. False on time-out.
    bool WaitForSent(const std::function<bool(const pmq::SentRecord&)>& match,
                     std::chrono::milliseconds timeout, pmq::SentRecord* out);
    // Waits up to `timeout` until `match` accepts the list of registered clients.
    bool WaitForClients(const std::function<bool(const std::vector<pmq::ClientInfo>&)>& match,
                        std::chrono::milliseconds timeout);
    // Connections dropped because their peer broke the protocol.
    uint64_t ProtocolErrors() const;
    // Waits up to `timeout` until at least `count` connections were dropped for protocol errors.
    bool WaitForProtocolErrors(uint64_t count, std::chrono::milliseconds timeout);

  private:
    enum class Kind { kPending, kClient, kControl };
    struct Conn {
        int fd = -1;
        Kind kind = Kind::kPending;
        uint16_t port = 0;
        pmq::ClientInfo info;
        pmq::FrameAssembler in;
        std::string out;
        size_t outOffset = 0;
        bool closeAfterFlush = false;
        bool dead = false;
    };
    struct Listener {
        int fd = -1;
        uint16_t port = 0;  // 0: the control socket
        std::string path;
    };

    explicit MqDaemon(const Options& options);
    void Run();
    void Shutdown(bool graceful);
    // The following run on the daemon's thread with mu_ held.
    void AcceptLocked(const Listener& l);
    void ReadLocked(Conn& c);
    void WriteLocked(Conn& c);
    void HandleFrameLocked(Conn& c, const pmq::Frame& f);
    void HandleHelloLocked(Conn& c, const pmq::Frame& f);
    void HandleControlLocked(Conn& c, const pmq::Frame& f);
    void QueueLocked(Conn& c, pmq::FrameKind kind, const std::string& body);
    void ProtocolErrorLocked(Conn& c, const std::string& what);
    void CloseLocked(Conn& c);
    void Wake();

    Options options_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Listener> listeners_;
    std::map<int, Conn> conns_;  // by descriptor
    std::deque<pmq::SentRecord> journal_;
    uint32_t nextSession_ = 1;
    int attachedFd_ = -1;  // the far end on the control socket, or -1
    uint64_t protocolErrors_ = 0;
    bool stopping_ = false;
    bool graceful_ = true;
    bool stopped_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace zem::hostsim
