// zem::Korvel::SupportBundleClient: the agent's support-bundle application ("SupportBundle").
// The management plane asks for a bundle (generation request), polls its state (status
// request) and may cancel it (cancellation request); the client accepts one generation request
// at a time into the process-wide worker record (worker_info.h) and answers every request at
// once with a BundleStatusResponseMsg. The worker and status-check loops (sbundle_threads.h)
// do the slow work on the two threads of the "sbundle" work group.
//
// Threads: the start-up thread constructs it and calls Start and Stop; OnMessage and
// HandleRequest run on the messaging client's delivering thread. The record's lock is taken for
// each step and released before a reply is sent; no other lock of this class exists.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "app/sbundle/sbundle_clock.h"
#include "app/sbundle/sbundle_scripts.h"
#include "app/sbundle/sbundle_threads.h"
#include "framework/health/korvel_metric_page.h"
#include "framework/workgroup/work_group.h"
#include "platform/runtime/asio_zem_provider.h"
#include "proto/support_bundle.pb.h"
#include "vekclient/core/vek_client.h"

namespace zem::Korvel {

inline constexpr const char* kSupportBundleAppType = "SupportBundle";
inline constexpr const char* kBundleGenerationRequestType =
    "com.tarvex.zem.support_bundle.BundleGenerationRequestMsg";
inline constexpr const char* kBundleStatusRequestType =
    "com.tarvex.zem.support_bundle.BundleStatusRequestMsg";
inline constexpr const char* kBundleCancelRequestType =
    "com.tarvex.zem.support_bundle.BundleGenerationCancellationRequestMsg";
inline constexpr const char* kBundleStatusResponseType =
    "com.tarvex.zem.support_bundle.SupportBundle.BundleStatusResponseMsg";

// What tests replace; the defaults are the agent's.
struct SupportBundleOptions {
    SbundlePaths paths;
    // The loops' clock; null: the system clock.
    std::shared_ptr<SbundleClock> clock;
    // Hands a reply on; null: the messaging client's SendMsg. 0 means sent.
    std::function<int(pmqClientMessage*)> send;
};

class SupportBundleClient {
  public:
    // Creates the "sbundle" work group (not started) and the two loop objects; registers
    // nothing. `provider` outlives the client.
    SupportBundleClient(AsioZemProvider& provider, KorvelMetricPagePtr metricPage,
                        SupportBundleOptions options = SupportBundleOptions());
    // Ends the loops (as Stop does) when Stop was not called.
    virtual ~SupportBundleClient();
    SupportBundleClient(const SupportBundleClient&) = delete;
    SupportBundleClient& operator=(const SupportBundleClient&) = delete;

    // Registers and opens the messaging client, starts both loops and publishes the metrics
    // page. False when the work group refused a loop (the page is then not published). Once.
    bool Start();
    // Stops both loops (a running script is stopped: SIGTERM, SIGKILL after a grace), closes
    // and unregisters the messaging client. Always true.
    bool Stop();

    // Handles a request of type name `typeName`; an unknown name is ignored. Every reply goes
    // to `correlationId` and `replyTo`.
    virtual void HandleRequest(const std::string& correlationId, const std::string& replyTo,
                               const std::string& typeName, const char* payload, uint64_t payloadLen);
    // The messaging client's receive callback: reads the header and hands requests of the
    // types 3, 8, 9, 11 and 13 to HandleRequest; other types are logged (OPS60002).
    virtual void OnMessage(pmqClientMessage* message);
    // Sends a BundleStatusResponseMsg; true when it was handed on.
    virtual bool SendBundleStatusResponse(const std::string& generateId, uint32_t status,
                                          const std::string& text, const std::string& correlationId,
                                          const std::string& replyTo);

    bool SendStatusResponse(const tarvex::zem::support_bundle::BundleStatusResponseMsg& response,
                            const std::string& correlationId, const std::string& replyTo);
    bool SendMessage(const std::string& typeName, const std::string& payload,
                     const std::string& correlationId, const std::string& replyTo);

  private:
    void HandleGeneration(const std::string& correlationId, const std::string& replyTo, const char* payload,
                          uint64_t payloadLen);
    void HandleStatus(const std::string& correlationId, const std::string& replyTo, const char* payload,
                      uint64_t payloadLen);
    void HandleCancel(const std::string& correlationId, const std::string& replyTo, const char* payload,
                      uint64_t payloadLen);

    boost::shared_ptr<VekClient> Client();

    AsioZemProvider& provider_;
    SupportBundleOptions options_;
    std::shared_ptr<SbundleClock> clock_;
    boost::intrusive_ptr<WorkGroup> workGroup_;
    // Guards vekClient_ only (Stop drops it while a reply may be on its way); a leaf.
    std::mutex clientMutex_;
    boost::shared_ptr<VekClient> vekClient_;
    boost::intrusive_ptr<SupportBundleStatusCheckThread> statusCheckThread_;
    boost::intrusive_ptr<SupportBundleWorkerThread> workerThread_;
    const std::string appName_ = kSupportBundleAppType;
    const std::string appId_ = kSupportBundleAppType;
    KorvelMetricPagePtr metricPage_;
};

}  // namespace zem::Korvel
