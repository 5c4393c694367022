// The link to the kernel-control proxy helper ("brakctlProxy"): a long-running python helper
// that answers JSON requests framed by proxy_framing.h over its standard input and output. The
// helper is started by the first request and after every failed exchange, so a helper that
// answered out of step never serves the next request.
//
// Threads: any thread may call Request and ListWorlds; the link's mutex serialises whole
// exchanges (retries included) and is a leaf (nothing else is locked under it). Each read and
// write of an exchange is bounded in time, so a stalled helper holds its caller for at most
// kAttempts times the bound. One process-wide link is published by the packet-capture
// application between its Start and Stop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace zem::Korvel {

// One process of the hypervisor kernel's list.
struct WorldInfo {
    uint64_t worldId = 0;
    uint64_t cartelId = 0;
    uint64_t parentCartelId = 0;
    uint64_t schedGroupId = 0;
    uint64_t worldGroupId = 0;
    uint64_t cartelGroupId = 0;
    uint64_t sessionId = 0;
    std::string worldName;
    std::string worldType;
    std::string worldState;
    std::string waitReason;
    uint64_t usedTime = 0;
    std::string commandLine;
    uint64_t securityDomain = 0;
};

class BrakctlProxy {
  public:
    static constexpr unsigned kAttempts = 10;
    // The bound of one read or write of an exchange.
    static constexpr int kExchangeTimeoutMs = 2000;

    explicit BrakctlProxy(int exchangeTimeoutMs = kExchangeTimeoutMs) : timeoutMs_(exchangeTimeoutMs) {}
    // Stops a running helper.
    ~BrakctlProxy();
    BrakctlProxy(const BrakctlProxy&) = delete;
    BrakctlProxy& operator=(const BrakctlProxy&) = delete;

    // Starts the helper with pipes on its standard input and output (its errors join the
    // output). Its pid, or 0 when it could not be started.
    static pid_t Start(int* in, int* out);
    // Closes both descriptors, sends the helper's process group SIGTERM and reaps the helper; after
    // a second whatever is left of the group gets SIGKILL.
    // Nothing when pid is 0.
    static void Stop(pid_t pid, int in, int out);

    // One exchange, tried up to kAttempts times with a fresh helper after each failure. 0 on
    // success, the helper's non-zero status when it reports an error (the response is filled in
    // both cases), -1 when no exchange succeeded.
    static int Request(BrakctlProxy& proxy, const boost::property_tree::ptree& request,
                       const std::string& url, const std::string& method,
                       boost::property_tree::ptree* response);

    // The kernel's process list ("/world/all"). 0, or -1 when the exchange failed or an entry
    // lacks a member.
    static int ListWorlds(BrakctlProxy& proxy, std::vector<WorldInfo>* worlds);

    // The entries of a "/world/all" response: 0, or -1 (logged, the list empty) when an entry
    // lacks a member or a number does not convert.
    static int ParseWorlds(const boost::property_tree::ptree& response, std::vector<WorldInfo>* worlds);

    // The request body: {"url", "method", "request"} pretty-printed. False on a writer error.
    static bool EncodeRequest(const std::string& url, const std::string& method,
                              const boost::property_tree::ptree& request, std::string* body);
    // Reads "status", "error_msg" and "response" from a response body; 0, or -1 (logged) when
    // it is no JSON or a member is missing or not convertible.
    static int DecodeResponse(const std::string& body, int* status, std::string* errorMsg,
                              boost::property_tree::ptree* response);

    // Stops the helper if one runs (the application's Stop).
    void StopHelper();
    pid_t HelperPid();

  private:
    // One attempt under the mutex: -2 when the exchange failed, else the helper's status.
    int Exchange(const std::string& body, const std::string& url, const std::string& method,
                 boost::property_tree::ptree* response);

    std::mutex mutex_;
    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    const int timeoutMs_;
};

// The process-wide link: set by the packet-capture application's Start, cleared by its Stop.
std::shared_ptr<BrakctlProxy> GetBrakctlProxy();
void SetBrakctlProxy(std::shared_ptr<BrakctlProxy> proxy);

}  // namespace zem::Korvel
