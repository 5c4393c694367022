// zem::Korvel::SampleClient: the demonstration of the management-plane messaging client that the
// agent runs instead of itself when "app.sampleClient" is on. It registers the application type of
// its command line, runs the message-queue library's event loop on a "framework" worker, opens its
// legacy connection on the agent port of its command line and exchanges the test messages of a
// "customer" vertical: interactively from its input stream, once, or as a repeated load test.
// Everything it reports goes to its output stream (standard output by default); it logs nothing.
//
// Threads: Run, RunDemo and Stop on the start-up thread; OnMessage on the thread that delivers a
// message (the event loop's worker or the messaging client's delivering thread). The output and
// the outstanding-request map are guarded; the object must outlive Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/pmq/pmq_client.h"
#include "platform/runtime/asio_zem_provider.h"
#include "vekclient/sample/pmq_client_event_loop_thread.h"

namespace zem {
class VekClient;
}

namespace zem::Korvel {

class SampleClient {
  public:
    // The waits around the demonstration (the messaging client connects and the answers come in
    // meanwhile).
    struct Pauses {
        std::chrono::milliseconds beforeDemo{2000};
        std::chrono::milliseconds afterDemo{5000};
    };

    // `provider` is the process's run-time, not owned; it must outlive this object.
    explicit SampleClient(AsioZemProvider* provider, std::istream& in = std::cin,
                          std::ostream& out = std::cout);
    // Stops what Run started.
    ~SampleClient();
    SampleClient(const SampleClient&) = delete;
    SampleClient& operator=(const SampleClient&) = delete;

    // Parses the command line, registers, starts the event loop, opens the connection, runs the
    // demonstration between the two pauses and returns 0. A command line that asks for the usage
    // text (or is wrong) returns 0 at once, after printing it: the caller then ends the process.
    // 1 when the messaging client or the event loop could not be set up (printed).
    int Run(int argc, char** argv);
    // Stops the event loop and waits for it, closes and drops the messaging client and
    // unregisters the application type. Safe to call more than once and without Run.
    void Stop();
    // The message callback registered with the messaging client: prints the message and answers
    // management-plane requests, checks responses against the outstanding requests.
    void OnMessage(pmqClientMessage* msg);

    // The command line: application type, application id, client type, then optionally
    // "-p"/"--port" N or "-r"/"--repeat" MSEC, then the demo mode. False when the process is to
    // end (with status 0) after the usage text.
    bool ParseArgs(int argc, char** argv);
    // The demonstration chosen by the demo mode and the repeat option.
    void RunDemo();
    void SetPauses(const Pauses& pauses) { pauses_ = pauses; }

    uint32_t clientType() const { return clientType_; }
    uint32_t demoMode() const { return demoMode_; }
    const std::string& appType() const { return appType_; }
    const std::string& appId() const { return appId_; }
    uint32_t repeatIntervalMs() const { return repeatIntervalMs_; }
    uint16_t port() const { return port_; }
    bool repeat() const { return repeat_; }
    bool trackCorrelationIds() const { return trackCorrelationIds_.load(); }
    // Ids of RPC requests that await a response.
    size_t OutstandingRequests() const;

  private:
    struct Outgoing {
        int32_t messageType;
        std::string routingKey;
        const char* text;
        int64_t hdr1;
        const char* hdr2;
        const char* hdr3;
        const char* msgType;
        std::optional<std::string> correlationId;
    };

    int DemoGeneric();
    int DemoRpc();
    int DemoPublish();
    // Runs `demo` until it fails, with the repeat interval between runs.
    void PerfTest(int (SampleClient::*demo)(), const char* sending, const char* failed,
                  const char* succeeded);
    // Serialises the payload, builds the header and sends through the messaging client; the
    // send's status (printed when not 0).
    int Send(const Outgoing& out, int32_t cookie);
    void AnswerRpcRequest(const pmqClientMessage* msg);
    void CheckRpcResponse(const pmqClientMessage* msg);
    int32_t Cookie() const;
    boost::shared_ptr<VekClient> Client() const;
    void PrintUsage();
    void PrintMenu();
    // Writes `text` (a newline added unless it ends with one) under the output lock.
    void Print(const std::string& text);
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    AsioZemProvider* provider_;
    uint32_t clientType_ = 1;
    uint32_t demoMode_ = 0;
    std::string appType_;
    std::string appId_;
    uint32_t repeatIntervalMs_ = 10;
    uint16_t port_ = 9002;
    bool repeat_ = false;
    std::atomic<bool> trackCorrelationIds_{true};
    // Set by Run, reset by Stop; a delivering thread (the message-queue event loop, also one
    // that outlived Stop's wait) copies it to answer, so it is read and written under
    // clientMutex_ (a leaf).
    boost::shared_ptr<VekClient> client_;
    mutable std::mutex clientMutex_;
    boost::intrusive_ptr<PmqClientEventLoopThread> eventLoop_;
    std::map<std::string, int> outstanding_;
    mutable std::mutex requestsMutex_;

    std::istream& in_;
    std::ostream& out_;
    std::mutex outMutex_;
    Pauses pauses_;
    bool registered_ = false;
};

}  // namespace zem::Korvel
