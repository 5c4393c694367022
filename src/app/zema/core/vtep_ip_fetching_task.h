// VtepIpFetchingTask and VtepIpv6FetchingTask: one attempt to learn the addresses of tunnel
// endpoints whose interfaces take them by DHCP or IPv6 autoconfiguration. After a pause of
// "vtepDhcpIpTimeoutConfig.vtepDhcpIpFetchingTimeout" seconds each endpoint is asked of the helper
// (RPC 12), every address found goes to the management plane in one TransportNodeEventMsg, and a
// copy of the task with one attempt less is queued for the endpoints still without one.
//
// Both are one template over the address family. They run on "postHostSyncTaskThread" (the pause
// blocks that thread); the sender must outlive the task. A device name or configuration type
// holding a field separator of the helper's data ("|", "=", "~") is refused with an error line and
// neither asked nor retried.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/zema/common/vek_message_task.h"
#include "app/zema/core/zema_app.h"
#include "proto/switching.pb.h"

namespace zem::Korvel {

// The family-specific parts of the fetching task.
struct VtepIpv4Family {
    using Endpoints = std::vector<std::string>;
    static constexpr const char* kTaskName = "VtepIpFetchingTask";
    static constexpr const char* kUnassigned = "0.0.0.0";
    static constexpr size_t kAddressPiece = 0;
};
struct VtepIpv6Family {
    // Device name to its configuration type ("DHCPv6", "AUTO_CONF", ...).
    using Endpoints = std::map<std::string, std::string>;
    static constexpr const char* kTaskName = "VtepIpv6FetchingTask";
    static constexpr const char* kUnassigned = "::";
    static constexpr size_t kAddressPiece = 1;
};

template <typename Family>
class VtepFetchingTask : public zema::VekMessageTask<tarvex::zem::switching::TransportNodeEventMsg> {
  public:
    using Endpoints = typename Family::Endpoints;

    VtepFetchingTask(zema::VekMessageSender* sender, const std::string& correlationId,
                     const std::string& replyTo, Endpoints endpoints, std::string id1, std::string id2,
                     std::string id3, int32_t attemptsLeft);

    // Every endpoint left unassigned on the last attempt is then reported with the family's
    // placeholder address ("0.0.0.0" or "::").
    void SetReportUnassigned() { reportUnassigned_ = true; }

    void Run() override;

    const Endpoints& EndpointList() const { return endpoints_; }
    int32_t AttemptsLeft() const { return attemptsLeft_; }
    bool ReportUnassigned() const { return reportUnassigned_; }

  private:
    Endpoints endpoints_;
    std::string id1_;
    std::string id2_;
    std::string id3_;
    int32_t attemptsLeft_;
    bool reportUnassigned_ = false;
};

using VtepIpFetchingTask = VtepFetchingTask<VtepIpv4Family>;
using VtepIpv6FetchingTask = VtepFetchingTask<VtepIpv6Family>;

// Splits a helper reply on "~" (every piece, empty ones included).
std::vector<std::string> SplitVtepReply(const std::string& reply);

// The factories of the application's slots (makeVtepIpFetchingTask, makeVtepIpv6FetchingTask):
// a task from the request; `sync` requests report unassigned endpoints. Owned by the caller.
zema::Runnable* MakeVtepIpFetchingTask(const VtepFetchRequest& request);
zema::Runnable* MakeVtepIpv6FetchingTask(const VtepFetchRequest& request);

}  // namespace zem::Korvel
