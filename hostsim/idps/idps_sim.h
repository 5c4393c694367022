// zem::hostsim::idps::IdpsSim: the host's IDS engine for a plain Linux machine. It writes one
// JSON event per datagram to the agent's event socket (alerts, flow-snip notices, junk and
// oversize datagrams, at a set rate), writes the capture file "<flow>.<snip>.pcap" of each
// flow-snip into its capture directory, and listens on the external-log socket, recording what
// the agent writes there (or closes each connection, or accepts and never reads, or never accepts
// with its backlog full, or is absent). Sends run on the calling thread; the listener on a thread
// of its own. Every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zem::hostsim::idps {

// What the external-log listener does with the agent's connections.
enum class ExtLogMode {
    kRead,         // accepts and records what it reads
    kCloseEach,    // closes each connection as soon as it is accepted
    kHold,         // accepts and never reads: the writer's buffers fill
    kFullBacklog,  // never accepts; its backlog is filled by connections of its own
};

// What the alerts of `SendAlerts` differ in.
enum class AlertKeys {
    kFlows,    // only the flow id: one source, so one de-duplication key and one rate-limiter pair
    kSources,  // the flow id and the source address (from 198.18.0.0/15): a key each
};

struct AlertSpec {
    uint64_t flowId = 1;
    uint64_t snipTsUs = 0;  // 0: no capture linked
    int32_t signatureId = 2010935;
    int32_t severity = 2;
    std::string srcIp = "10.0.0.1";
    std::string destIp = "10.0.0.2";
    int32_t srcPort = 40000;
    int32_t destPort = 80;
    std::string vmUuid = "vm-1";
    uint32_t userId = 0;
    int32_t ruleId = 1001;
    int64_t bytesToServer = 1500;
};

class IdpsSim {
  public:
    IdpsSim(std::string eventSocket, std::string pcapDir);
    ~IdpsSim();
    IdpsSim(const IdpsSim&) = delete;
    IdpsSim& operator=(const IdpsSim&) = delete;

    static std::string AlertJson(const AlertSpec& spec);
    static std::string FlowSnipJson(uint64_t flowId, uint64_t snipTsUs, const std::string& vmUuid);

    // One datagram; false when it could not be sent (no socket there, or too big for it).
    bool SendRaw(const std::string& text);
    bool SendAlert(const AlertSpec& spec) { return SendRaw(AlertJson(spec)); }
    // Writes the capture file (a small pcap with `packets` packets), then its notice.
    bool SendFlowSnip(uint64_t flowId, uint64_t snipTsUs, const std::string& vmUuid = "vm-1",
                      int packets = 1);
    // `count` alerts over `keys` distinct flows (flow ids 1 to keys), `rate` per second (0: flat
    // out, in bursts, waiting for room in the agent's queue); returns how many were sent. With
    // AlertKeys::kSources each flow has a source address of its own (at most 131,072).
    uint64_t SendAlerts(uint64_t count, uint64_t keys, uint64_t rate, AlertKeys spread = AlertKeys::kFlows);
    // The source address of flow `n` (from 1) of AlertKeys::kSources.
    static std::string SourceOf(uint64_t n);
    std::string PcapPath(uint64_t flowId, uint64_t snipTsUs) const;

    // The external-log listener at `path` in `mode`; with `closeEach` it closes each connection
    // as soon as it is accepted, else it records everything read. StopExtLog removes it.
    bool StartExtLog(const std::string& path, ExtLogMode mode);
    bool StartExtLog(const std::string& path, bool closeEach = false) {
        return StartExtLog(path, closeEach ? ExtLogMode::kCloseEach : ExtLogMode::kRead);
    }
    // The running listener stops reading: the connections it holds stay open, unread, and so do
    // those it accepts from now on. False when none runs.
    bool HoldExtLog();
    void StopExtLog();
    std::string ExtLogReceived() const;
    // "extlog: MODE, N connections, B bytes unread, F backlog fillers" (mode "off" when none runs).
    std::string ExtLogStatus() const;

    // One control command ("help" lists them); returns the answer.
    std::string Run(const std::string& line);
    static std::string Help();

  private:
    uint64_t SendBurst(const std::vector<std::string>& texts, uint64_t count);
    void ListenLoop(int fd);

    std::string eventSocket_;
    std::string pcapDir_;
    int sendFd_ = -1;
    mutable std::mutex mutex_;
    std::string extLogText_;
    std::string extLogPath_;
    int listenFd_ = -1;
    std::vector<int> connections_;  // accepted and open (the listener thread's, under mutex_)
    std::vector<int> fillers_;      // this process's own connections that fill the backlog
    std::atomic<ExtLogMode> mode_{ExtLogMode::kRead};
    std::atomic<bool> stop_{false};
    std::thread listener_;
};

}  // namespace zem::hostsim::idps
