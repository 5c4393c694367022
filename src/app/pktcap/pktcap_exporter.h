// One packet-capture session from start to end: the host's capture tool writes into a named
// pipe, its filter tool reads the pipe and writes pcap to us, and the records that pass the
// session's limits (duration, packets, bytes, packet and byte rate) go into a local pcap file
// or, as UDP datagrams, to a remote receiver (GRE-in-UDP on port 4754, or packet messages).
//
// Threads: Run executes on one work-group thread and owns every field; Stop may come from any
// thread at any time (it sets a flag read at least once a second). The completion is called on
// the Run thread, once, with the result. Reference counted; the work item holds a reference.
#pragma once

#include <sys/types.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/pktcap/capture_options.h"
#include "framework/refcounted.h"

namespace zem::Korvel {

class PktcapExporter : public RefCounted<PktcapExporter, IRefCountable> {
  public:
    static constexpr uint64_t kUnlimited = ~uint64_t{0};
    enum class Output { kNone, kFile, kGre, kPacketMessage };

    // `done` (may be empty) receives the result of Run: 0 when the capture ended well (the tool
    // ended, a limit, the duration or Stop), -1 on a failure (logged with OPS01002).
    PktcapExporter(std::string sessionId, CaptureOptions options, std::function<void(int)> done);
    ~PktcapExporter() override;

    // Validates and stores one capture option; CaptureOptions::Set's result. Whatever that
    // result, "dir" "input"/"output" sets the stream key's direction bit and "vni" its VNI.
    int SetOption(const std::string& key, const std::string& value);

    // The local pcap file to write; it must not exist yet.
    void SetLocalFile(const std::string& path) {
        output_ = Output::kFile;
        localPath_ = path;
    }

    // Streams to `address` (IPv6 or IPv4 text): with `gre`, GRE-in-UDP to port 4754
    // (PktcapTools::grePort; `port` is not used); else packet messages to `port`.
    void SetRemoteReceiver(const std::string& address, uint16_t port, bool gre);

    // Limits; 0 duration and kUnlimited mean none. A rate is per second.
    void SetLimits(uint32_t durationSeconds, uint64_t packets, uint64_t bytes, uint64_t packetRate,
                   uint64_t byteRate);

    // Runs the capture to its end and calls the completion with the result.
    void Run();

    // Asks the capture to end; the export ends within about a second with result 0. The capture
    // and filter tools then get five seconds together to end before they are killed; with a
    // `deadline` (the application's stop), at most until then.
    void Stop() { stop_ = true; }
    void Stop(std::chrono::steady_clock::time_point deadline) {
        stopDeadline_ = deadline.time_since_epoch().count();
        stop_ = true;
    }

    // Runs the capture to its end; the result as for the completion.
    int Export();

    uint64_t ExportedPackets() const { return exportedPackets_; }
    uint32_t GreKey() const;
    const CaptureOptions& Options() const { return options_; }
    // The option set before Run: its snap length and SmartNIC handle are set here.
    CaptureOptions& Options() { return options_; }

    // Handles the first 24 bytes of the filter output: 0, or -1 when they are no pcap header. The
    // file's header carries the session's snap length.
    int HandleGlobalHeader(const uint8_t* header);

    // Handles one record (16-byte header and its `recordLen` captured bytes at `record`), cut to
    // the snap length: the bytes used, or -1 when the file cannot be written. For a stream the
    // datagram is queued.
    ssize_t HandleRecord(const uint8_t* record, size_t recordLen);

    // Opens the local file or the receiver's socket: 0, or -1 (logged).
    int OpenOutput();

    // Handles what is buffered of the filter output: the global header once (`headerSeen`),
    // then every complete record while no limit is reached; used bytes leave the buffer. 0, or
    // -1 for a bad header, a record longer than 262144 bytes, a write failure or, while no
    // limit is reached, a buffer that no record could empty.
    int ParseOutput(std::vector<uint8_t>& buffer, bool* headerSeen);

    // Sends up to 256 queued datagrams (fewer when a limit is reached): 0, or -1 when the
    // receiver cannot be sent to.
    int SendQueued();
    size_t QueuedDatagrams() const { return queue_.size(); }

  private:
    int Prepare();
    int OpenReceiver();
    int LoopImpl();
    void Cleanup();
    void ReleaseFilter();
    // Reaps a filter that has ended (waiting up to 2 s); true when it ended with an error.
    bool FilterFailed();
    int Fail(const char* message);
    bool LimitReached() const;
    // The snap length records are cut to: the option's, 0 and above 262144 meaning 262144.
    uint32_t SnapLen() const;

    std::string sessionId_;
    CaptureOptions options_;
    std::function<void(int)> done_;
    Output output_ = Output::kNone;
    std::string localPath_;
    std::string receiverAddress_;
    uint16_t receiverPort_ = 0;
    sockaddr_storage receiver_{};
    socklen_t receiverLen_ = 0;
    uint32_t directionFlag_ = 1;
    uint32_t vni_ = 0;
    std::deque<std::vector<uint8_t>> queue_;
    uint32_t duration_ = 0;
    uint64_t packetLimit_ = kUnlimited;
    uint64_t byteLimit_ = kUnlimited;
    double packetRate_ = -1;
    double byteRate_ = -1;
    double packetCap_ = 0;
    double byteCap_ = 0;
    double packetLevel_ = 0;
    double byteLevel_ = 0;
    uint64_t lastAccepted_ = 0;
    uint64_t accepted_ = 0;
    uint64_t exportedPackets_ = 0;
    uint64_t exportedBytes_ = 0;
    std::string pipePath_;
    pid_t capturePid_ = -1;
    pid_t filterPid_ = -1;
    int filterOut_ = -1;
    int filterMsg_ = -1;
    int outFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> stopDeadline_{0};  // steady clock ticks; 0: none
};

}  // namespace zem::Korvel
