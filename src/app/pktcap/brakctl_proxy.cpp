#include "app/pktcap/brakctl_proxy.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "app/pktcap/pktcap_lookups.h"
#include "app/pktcap/pktcap_runner.h"
#include "app/pktcap/proxy_framing.h"
#include "framework/logger.h"
#include "framework/util/helper_process.h"
#include "framework/util/take_down_deadline.h"

namespace zem::Korvel {

namespace pt = boost::property_tree;

namespace {

constexpr int kExchangeFailed = -2;

std::mutex linkMutex;
std::shared_ptr<BrakctlProxy> link;

}  // namespace

std::shared_ptr<BrakctlProxy> GetBrakctlProxy() {
    std::lock_guard<std::mutex> lock(linkMutex);
    return link;
}

void SetBrakctlProxy(std::shared_ptr<BrakctlProxy> proxy) {
    std::lock_guard<std::mutex> lock(linkMutex);
    link = std::move(proxy);
}

BrakctlProxy::~BrakctlProxy() {
    StopHelper();
}

pid_t BrakctlProxy::Start(int* in, int* out) {
    const PktcapTools tools = GetPktcapTools();
    pid_t pid = Popen({tools.python, tools.brakctlProxy}, in, out, nullptr);
    if (pid <= 0) return 0;
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("brakctlProxy daemon started as pid: %d", pid);
    return pid;
}

void BrakctlProxy::Stop(pid_t pid, int in, int out) {
    if (pid == 0) return;
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
        .put("brakctlProxy daemon stopped as pid: %lu", static_cast<unsigned long>(pid));
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    // The helper is our child, leading its own group: SIGTERM to the group, a second's grace, then
    // SIGKILL to whatever is left of it (a frozen helper, one deaf to SIGTERM, what it started),
    // and reaped so its pid is never reused under us.
    const Util::HelperEnd end = Util::EndHelper(
        pid,
        Util::TakeDownDeadline::Process().Remaining(std::chrono::milliseconds(100), std::chrono::seconds(1)));
    if (end == Util::HelperEnd::Killed || end == Util::HelperEnd::Left) {
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap")
            .put("brakctlProxy daemon pid %lu did not end on SIGTERM: %s", static_cast<unsigned long>(pid),
                 Util::HelperEndText(end));
    }
}

void BrakctlProxy::StopHelper() {
    std::lock_guard<std::mutex> lock(mutex_);
    Stop(pid_, in_, out_);
    pid_ = 0;
    in_ = out_ = -1;
}

pid_t BrakctlProxy::HelperPid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pid_;
}

bool BrakctlProxy::EncodeRequest(const std::string& url, const std::string& method, const pt::ptree& request,
                                 std::string* body) {
    pt::ptree tree;
    tree.put("url", url);
    tree.put("method", method);
    tree.add_child("request", request);
    try {
        std::ostringstream text;
        pt::write_json(text, tree, true);
        *body = text.str();
        return true;
    } catch (const std::exception& e) {
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap").put("brakctlProxy failed to encode request: %s", e.what());
        body->clear();
        return false;
    }
}

int BrakctlProxy::DecodeResponse(const std::string& body, int* status, std::string* errorMsg,
                                 pt::ptree* response) {
    try {
        std::istringstream text(body);
        pt::ptree tree;
        pt::read_json(text, tree);
        *status = tree.get<int>("status");
        *errorMsg = tree.get<std::string>("error_msg");
        *response = tree.get_child("response");
        return 0;
    } catch (const std::exception& e) {
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap").put("brakctlProxy failed to read response: %s", e.what());
        return -1;
    }
}

int BrakctlProxy::Exchange(const std::string& body, const std::string& url, const std::string& method,
                           pt::ptree* response) {
    if (pid_ == 0) {
        pid_ = Start(&in_, &out_);
        if (pid_ == 0) {
            ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("brakctlProxy failed to start");
            return kExchangeFailed;
        }
    }
    std::string header;
    if (!EncodeLengthHeader(body.size(), &header)) return kExchangeFailed;
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("brakctlProxy requested request hdr: %s", header.c_str());
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("brakctlProxy requested request body: %s", body.c_str());
    if (WriteAll(in_, header.data(), header.size(), timeoutMs_) < 0) return kExchangeFailed;
    if (WriteAll(in_, body.data(), body.size(), timeoutMs_) < 0) return kExchangeFailed;
    char reply[kProxyHeaderSize + 1] = {};
    if (ReadAll(out_, reply, kProxyHeaderSize, timeoutMs_) < 0) return kExchangeFailed;
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("brakctlProxy retrieved response hdr: %s", reply);
    const long length = DecodeLengthHeader(reply, kProxyHeaderSize);
    if (length < 0) return kExchangeFailed;
    std::string answer(static_cast<size_t>(length), '\0');
    if (ReadAll(out_, answer.data(), answer.size(), timeoutMs_) < 0) return kExchangeFailed;
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("brakctlProxy retrieved response body: %s", answer.c_str());
    int status = 0;
    std::string errorMsg;
    if (DecodeResponse(answer, &status, &errorMsg, response) != 0) return kExchangeFailed;
    if (status == 0) {
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("brakctlProxy performed %s at %s successfully", method.c_str(), url.c_str());
    } else {
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap")
            .put("brakctlProxy returned an error: %s at %s", errorMsg.c_str(), url.c_str());
    }
    return status;
}

int BrakctlProxy::Request(BrakctlProxy& proxy, const pt::ptree& request, const std::string& url,
                          const std::string& method, pt::ptree* response) {
    std::lock_guard<std::mutex> lock(proxy.mutex_);
    std::string body;
    EncodeRequest(url, method, request, &body);
    for (unsigned attempt = 1;; ++attempt) {
        const int rc = proxy.Exchange(body, url, method, response);
        if (rc != kExchangeFailed) return rc;
        Stop(proxy.pid_, proxy.in_, proxy.out_);
        proxy.pid_ = 0;
        proxy.in_ = proxy.out_ = -1;
        if (attempt >= kAttempts) return -1;
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap")
            .put("brakctlProxy: Attempt %u of %u failed. Retry again at %s", attempt, kAttempts, url.c_str());
    }
}

int BrakctlProxy::ListWorlds(BrakctlProxy& proxy, std::vector<WorldInfo>* worlds) {
    worlds->clear();
    pt::ptree response;
    if (Request(proxy, pt::ptree(), "/world/all", "GET", &response) < 0) return -1;
    return ParseWorlds(response, worlds);
}

int BrakctlProxy::ParseWorlds(const pt::ptree& response, std::vector<WorldInfo>* worlds) {
    worlds->clear();
    try {
        for (const auto& entry : response) {
            const pt::ptree& w = entry.second;
            WorldInfo info;
            info.worldId = w.get<uint64_t>("worldId");
            info.cartelId = w.get<uint64_t>("cartelId");
            info.parentCartelId = w.get<uint64_t>("parentCartelId");
            info.schedGroupId = w.get<uint64_t>("schedGroupId");
            info.worldGroupId = w.get<uint64_t>("worldGroupId");
            info.cartelGroupId = w.get<uint64_t>("cartelGroupId");
            info.sessionId = w.get<uint64_t>("sessionId");
            info.worldName = w.get<std::string>("worldName");
            info.worldType = w.get<std::string>("worldType");
            info.worldState = w.get<std::string>("worldState");
            info.waitReason = w.get<std::string>("waitReason");
            info.usedTime = w.get<uint64_t>("usedTime");
            info.commandLine = w.get<std::string>("commandLine");
            info.securityDomain = w.get<uint64_t>("securityDomain");
            worlds->push_back(std::move(info));
        }
    } catch (const std::exception& e) {
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap")
            .put("brakctlProxy failed to retrieve process lists: %s", e.what());
        worlds->clear();
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Found %lu worlds", static_cast<unsigned long>(worlds->size()));
    return 0;
}

}  // namespace zem::Korvel
