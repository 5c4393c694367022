// zem::Korvel::PktCapApp: the host end of packet capture ("PacketCapture"). The management
// plane (through the messaging client) and the operator (through the CLI) start, query, stop
// and upload capture sessions; each capture and each upload runs as a work item on the
// application's "pktcap" work group (4 threads), and their ends are reported to the management
// plane on the host's own initiative.
//
// Threads: the start-up thread constructs it and calls Start and Stop; RxCallback runs on the
// messaging client's delivering thread and does a request's whole work there (admission
// included); the CLI handlers run on the CLI server's thread; OnExporterDone and
// OnUploaderDone on work-group threads. Lock order: the session mutex, then the kernel-control
// proxy link's mutex (admission lists processes under the session mutex). Replies and reports
// are sent after the session mutex is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "app/pktcap/capture_options.h"
#include "app/pktcap/pktcap_session.h"
#include "framework/workgroup/work_group.h"
#include "platform/runtime/asio_zem_provider.h"
#include "proto/packetcapture.pb.h"
#include "vekclient/core/vek_client.h"

namespace zem::Korvel {

inline constexpr const char* kPktCapAppType = "PacketCapture";
inline constexpr const char* kPktCapHostToManagerType =
    "tarvex.zem.packetcapture.Pktcapcli$PktCapHostToManagerMsg";
inline constexpr unsigned kPktCapMaxSessions = 2;
inline constexpr unsigned kPktCapMaxCaptureTools = 4;

// One outbound message: a request of the host's own (request flag set) or a reply.
struct CLICapInteralMsg {
    uint16_t request = 0;
    std::unique_ptr<std::pair<std::string, std::string>> header;  // correlation id, reply-to
    tarvex::zem::packetcapture::PktCapHostToManagerMsg payload;
};

// What tests replace; the defaults are the agent's.
struct PktCapAppOptions {
    // The option vocabulary; null: the running node's table.
    const CaptureOptionTable* table = nullptr;
    // Hands a message on; null: the messaging client's SendMsg. 0 means sent.
    std::function<int(pmqClientMessage*)> send;
};

class PktCapApp {
  public:
    PktCapApp(AsioZemProvider* provider, SNDemuxHandle demux, PktCapAppOptions options = PktCapAppOptions());
    // Stops what Stop would when it was not called; destroys the remaining records and removes
    // their capture files.
    ~PktCapApp();
    PktCapApp(const PktCapApp&) = delete;
    PktCapApp& operator=(const PktCapApp&) = delete;

    // Creates the kernel-control proxy link, starts the work group, registers and opens the
    // messaging client, and publishes the instance pointer last. Once.
    void Start();
    // Refuses new work, tells every capture and upload to stop, waits for their work items
    // (logging once a second), stops the work group, closes the messaging client and ends the
    // proxy helper; clears the instance pointer. Completions then leave the table alone.
    void Stop();

    // The running instance (between Start and Stop), or null. The CLI reaches it only here.
    static PktCapApp* Instance();

    // The messaging client's receive callback.
    void RxCallback(pmqClientMessage* message);

    // Session operations (any thread; each takes the session mutex).
    PktCapResult StartSession(const std::string& sessionId, const std::string& targetFile,
                              const tarvex::zem::packetcapture::PktCapRequestMsg& request);
    PktCapResult StopSession(const std::string& sessionId, const std::string& uploadToken,
                             const tarvex::zem::packetcapture::HttpsRepositoryInfoMsg& repository);
    // 0, or -1 with the code's text in `error`.
    int CliStartSession(const std::string& sessionId, const std::string& targetFile,
                        const tarvex::zem::packetcapture::PktCapRequestMsg& request, std::string* error);
    int CliStopSession(const std::string& sessionId);
    int GetSession(const std::string& sessionId, tarvex::zem::packetcapture::PktCapRequestMsg* request);
    std::vector<std::pair<std::string, tarvex::zem::packetcapture::PktCapRequestMsg>> ListSessions();

    // Completions of the work items (work-group threads); result 0 is success.
    void OnExporterDone(const std::string& sessionId, int result);
    void OnUploaderDone(const std::string& sessionId, int result);

    // Reports: 0 sent, 1 not (no report could be built, or it could not be sent).
    int ReplyReportStatus(const PktCapResult& result, const std::pair<std::string, std::string>& header);
    int SendReportStatus(const PktCapResult& result);
    int SendHelpInfo(const std::string& help, const std::pair<std::string, std::string>& header);
    bool TxMsg(CLICapInteralMsg& message);
    std::string MakeReportCorrelationId() const;

    unsigned ActiveExporters() const { return activeExporters_.load(); }
    unsigned ActiveUploaders() const { return activeUploaders_.load(); }

  private:
    using Header = std::pair<std::string, std::string>;

    void ProcessOperation(const tarvex::zem::packetcapture::PktCapOperationMsg& op, const Header& header);
    void ProcessQuery(const tarvex::zem::packetcapture::PktCapQueryMsg& query, const Header& header);
    void ProcessQuerySession(const std::string& sessionId, const Header& header);
    void ProcessStart(const tarvex::zem::packetcapture::PktCapRequestMsg& request,
                      const std::string& sessionId, const Header& header);
    void ProcessStop(const std::string& sessionId, const std::string& uploadToken,
                     const tarvex::zem::packetcapture::HttpsRepositoryInfoMsg& repository,
                     const Header& header);
    void ProcessQueryHelp(const Header& header);

    // Under the session mutex.
    int StartExporter(PktCapSession& record);
    int StartUploader(const std::string& sessionId, PktCapSession& record);
    static void SetUploadInfo(PktCapSession& record, const std::string& uploadToken,
                              const tarvex::zem::packetcapture::HttpsRepositoryInfoMsg& repository);
    unsigned CountCaptureTools();
    void Lowered();

    AsioZemProvider* provider_;
    boost::intrusive_ptr<WorkGroup> workGroup_;
    const std::string appType_ = kPktCapAppType;
    const std::string appId_ = kPktCapAppType;
    std::mutex clientMutex_;  // guards client_ only; a leaf
    boost::shared_ptr<VekClient> client_;
    std::mutex sessionMutex_;
    std::unordered_map<std::string, std::unique_ptr<PktCapSession>> sessions_;
    std::atomic<unsigned> activeExporters_{0};
    std::atomic<unsigned> activeUploaders_{0};
    std::atomic<uint8_t> stopping_{0};
    std::condition_variable joined_;
    SNDemuxHandle demux_;
    PktCapAppOptions options_;
    const CaptureOptionTable* table_;
    bool started_ = false;
};

}  // namespace zem::Korvel
