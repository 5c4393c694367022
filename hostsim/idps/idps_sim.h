// zem::hostsim::idps::IdpsSim: the host's IDS engine for a plain Linux machine. It writes one
// JSON event per datagram to the agent's event socket (alerts, flow-snip notices, junk and
// oversize datagrams, at a set rate), writes the capture file "<flow>.<snip>.pcap" of each
// flow-snip into its capture directory, and listens on the external-log socket, recording what
// the agent writes there (or closes each connection, or is absent). Sends run on the calling
// thread; the listener on a thread of its own. Every public operation may be called from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zem::hostsim::idps {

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
    // `count` alerts over `keys` distinct flows (flow ids 1 to keys), `rate` per second (0: no
    // pause); returns how many were sent.
    uint64_t SendAlerts(uint64_t count, uint64_t keys, uint64_t rate);
    std::string PcapPath(uint64_t flowId, uint64_t snipTsUs) const;

    // The external-log listener at `path`: records everything read; with `closeEach` it
    // closes each connection as soon as it is accepted. StopExtLog removes it.
    bool StartExtLog(const std::string& path, bool closeEach = false);
    void StopExtLog();
    std::string ExtLogReceived() const;

    // One control command ("help" lists them); returns the answer.
    std::string Run(const std::string& line);
    static std::string Help();

  private:
    void ListenLoop(int fd, bool closeEach);

    std::string eventSocket_;
    std::string pcapDir_;
    int sendFd_ = -1;
    mutable std::mutex mutex_;
    std::string extLogText_;
    std::string extLogPath_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread listener_;
};

}  // namespace zem::hostsim::idps
