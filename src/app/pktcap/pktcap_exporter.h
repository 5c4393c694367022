// One packet-capture session from start to end: the host's capture tool writes into a named
// pipe, its filter tool reads the pipe and writes pcap to us, and the records that pass the
// session's limits (duration, packets, bytes, packet and byte rate) go into a local pcap file.
//
// Threads: Run executes on one work-group thread and owns every field; Stop may come from any
// thread at any time (it sets a flag read at least once a second). The completion is called on
// the Run thread, once, with the result. Reference counted; the work item holds a reference.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/pktcap/capture_options.h"
#include "framework/refcounted.h"

namespace zem::Korvel {

class PktcapExporter : public RefCounted<PktcapExporter, IRefCountable> {
  public:
    static constexpr uint64_t kUnlimited = ~uint64_t{0};

    // `done` (may be empty) receives the result of Run: 0 when the capture ended well (the tool
    // ended, a limit, the duration or Stop), -1 on a failure (logged with OPS01002).
    PktcapExporter(std::string sessionId, CaptureOptions options, std::function<void(int)> done);
    ~PktcapExporter() override;

    // Validates and stores one capture option; CaptureOptions::Set's result.
    int SetOption(const std::string& key, const std::string& value) { return options_.Set(key, value); }

    // The local pcap file to write; it must not exist yet.
    void SetLocalFile(const std::string& path) { localPath_ = path; }

    // Limits; 0 duration and kUnlimited mean none. A rate is per second.
    void SetLimits(uint32_t durationSeconds, uint64_t packets, uint64_t bytes, uint64_t packetRate,
                   uint64_t byteRate);

    // Runs the capture to its end and calls the completion with the result.
    void Run();

    // Asks the capture to end; the export ends within about a second with result 0.
    void Stop() { stop_ = true; }

    // Runs the capture to its end; the result as for the completion.
    int Export();

    uint64_t ExportedPackets() const { return exportedPackets_; }

    // Handles the first 24 bytes of the filter output: 0, or -1 when they are no pcap header.
    int HandleGlobalHeader(const uint8_t* header);

    // Handles one record (16-byte header and its captured bytes at `record`): the bytes used,
    // or -1 when the file cannot be written.
    ssize_t HandleRecord(const uint8_t* record, size_t capLen);

  private:
    int Prepare();
    int LoopImpl();
    void Cleanup();
    void ReleaseFilter();
    // Reaps a filter that has ended (waiting up to 2 s); true when it ended with an error.
    bool FilterFailed();
    int Fail(const char* message);
    bool LimitReached() const;

    std::string sessionId_;
    CaptureOptions options_;
    std::function<void(int)> done_;
    std::string localPath_;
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
};

}  // namespace zem::Korvel
