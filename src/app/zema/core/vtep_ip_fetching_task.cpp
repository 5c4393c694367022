#include "app/zema/core/vtep_ip_fetching_task.h"

#include <set>

#include "app/zema/common/options.h"
#include "app/zema/common/util.h"
#include "app/zema/core/task_clock.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/tarndb/db_tasks.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/ulvo_log.h"

namespace zem::Korvel {

namespace sw = tarvex::zem::switching;

namespace {

bool HasHelperSeparator(const std::string& text) {
    return text.find_first_of("|=~") != std::string::npos;
}

// The texts and the request of each family.
struct Ipv4Texts {
    static const std::string& Name(const std::string& entry) { return entry; }
    static std::string Type(const std::string&) { return std::string(); }
    static std::string Data(const std::string& entry) { return "vtepDeviceId=" + entry; }
    static bool Unassigned(const std::string& address, const std::string& reply) {
        return address.empty() || address == "0.0.0.0" || address.rfind("169.254.", 0) == 0 ||
               reply.find("IpNotAssigned") != std::string::npos;
    }
    static void SetAddress(sw::VtepMsg& vtep, const std::string& address) { vtep.set_ip_address(address); }
    static void Add(std::vector<std::string>& list, const std::string& entry) { list.push_back(entry); }
    static void LogFailed(const std::string& entry, const std::string& reply) {
        ULVO_ERROR("42066").put("Failed to fetch the ip of vtep [%s]. Error: %s", entry.c_str(),
                                reply.c_str());
    }
    static void LogInvalid(const std::string& entry, const std::string& reply) {
        ULVO_ERROR("42066").put("Failed to fetch the ip of vtep [%s]. Invalid response: %s", entry.c_str(),
                                reply.c_str());
    }
    static void LogPending(const std::string& entry) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("The vtep [%s] does not have ip yet, retry later.", entry.c_str());
    }
    static void LogFound(const std::string& entry, const std::string& address) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("Get the ip [%s] of vtep [%s].", address.c_str(), entry.c_str());
    }
    static void LogLimit() {
        ULVO_ERROR("42067").put("The vtep ip fetching retry limit exceeded. Abort the task.");
    }
    static void LogRetry() {
        ULVO_LOG(LOG_LEVEL_INFO).put("Retrying to fetch vtep ips, VtepIpFetchingTask reply skipped");
    }
    static void LogNoHost() {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Skipping VtepIpFetchingTask as host is currently not setup for zem operation");
    }
};

using Ipv6Entry = std::pair<const std::string, std::string>;

struct Ipv6Texts {
    static const std::string& Name(const Ipv6Entry& entry) { return entry.first; }
    static const std::string& Type(const Ipv6Entry& entry) { return entry.second; }
    static std::string Data(const Ipv6Entry& entry) {
        return "vtepDeviceId=" + entry.first + "|ipv6AddressConfigType=" + entry.second;
    }
    static bool Unassigned(const std::string& address, const std::string& reply) {
        return address.empty() || address == "::" || reply.find("IpNotAssigned") != std::string::npos;
    }
    static void SetAddress(sw::VtepMsg& vtep, const std::string& address) { vtep.set_ipv6_address(address); }
    static void Add(std::map<std::string, std::string>& list, const Ipv6Entry& entry) { list.insert(entry); }
    static void LogFailed(const Ipv6Entry& entry, const std::string& reply) {
        ULVO_ERROR("42066").put("Failed to fetch the ipv6 of vtep [%s] having config type [%s]. Error: %s",
                                entry.first.c_str(), entry.second.c_str(), reply.c_str());
    }
    static void LogInvalid(const Ipv6Entry& entry, const std::string& reply) {
        ULVO_ERROR("42066").put(
            "Failed to fetch the ipv6 of vtep [%s] having config type [%s]. Invalid response: %s",
            entry.first.c_str(), entry.second.c_str(), reply.c_str());
    }
    static void LogPending(const Ipv6Entry& entry) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("The vtep [%s] does not have ipv6 yet, retry later.", entry.first.c_str());
    }
    static void LogFound(const Ipv6Entry& entry, const std::string& address) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Get the ipv6 [%s] of vtep [%s].", address.c_str(), entry.first.c_str());
    }
    static void LogLimit() {
        ULVO_ERROR("42067").put("The vtep ipv6 fetching retry limit exceeded. Abort the task.");
    }
    static void LogRetry() {
        ULVO_LOG(LOG_LEVEL_INFO).put("Retrying to fetch ipv6 for vteps, VtepIpv6FetchingTask reply skipped");
    }
    static void LogNoHost() {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Skipping VtepIpv6FetchingTask as host is currently not setup for zem operation");
    }
};

template <typename Family>
struct TextsOf;
template <>
struct TextsOf<VtepIpv4Family> {
    using T = Ipv4Texts;
};
template <>
struct TextsOf<VtepIpv6Family> {
    using T = Ipv6Texts;
};

void Queue(VtepIpFetchingTask* task) {
    zema::AddVtepIpFetchingTask(task);
}
void Queue(VtepIpv6FetchingTask* task) {
    zema::AddVtepIpv6FetchingTask(task);
}

}  // namespace

std::vector<std::string> SplitVtepReply(const std::string& reply) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = reply.find('~', start);
        if (at == std::string::npos) {
            pieces.push_back(reply.substr(start));
            return pieces;
        }
        pieces.push_back(reply.substr(start, at - start));
        start = at + 1;
    }
}

template <typename Family>
VtepFetchingTask<Family>::VtepFetchingTask(zema::VekMessageSender* sender, const std::string& correlationId,
                                           const std::string& replyTo, Endpoints endpoints, std::string id1,
                                           std::string id2, std::string id3, int32_t attemptsLeft)
    : VekMessageTask(sender, correlationId, replyTo),
      endpoints_(std::move(endpoints)),
      id1_(std::move(id1)),
      id2_(std::move(id2)),
      id3_(std::move(id3)),
      attemptsLeft_(attemptsLeft) {}

template <typename Family>
void VtepFetchingTask<Family>::Run() {
    using Texts = typename TextsOf<Family>::T;
    ULVO_LOG(LOG_LEVEL_DEBUG).put("%s started", Family::kTaskName);
    if (endpoints_.empty()) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("No vteps in the request, skip %s.", Family::kTaskName);
        return;
    }
    const int32_t pause = zema::GetZemaOptions().vtepDhcpIpFetchingTimeout;
    if (pause > 0 && zema::PauseUnlessStopped(zema::TaskClock(), static_cast<uint64_t>(pause) * 1000000u)) {
        ULVO_LOG(LOG_LEVEL_INFO).put("%s stopped before its fetch: the agent is stopping", Family::kTaskName);
        return;
    }
    std::string hostId;
    if (!zema::GetHostId(hostId)) {
        Texts::LogNoHost();
        return;
    }

    std::map<std::string, std::string> reported;  // device name to address, in name order
    Endpoints pending;
    for (const auto& entry : endpoints_) {
        const std::string& name = Texts::Name(entry);
        if (HasHelperSeparator(name) || HasHelperSeparator(Texts::Type(entry))) {
            ULVO_ERROR("42066").put(
                "[%s] vtep [%s] with config type [%s] holds a separator of the helper's data; "
                "skipped",
                Family::kTaskName, name.c_str(), Texts::Type(entry).c_str());
            continue;
        }
        const std::string data = Texts::Data(entry);
        std::string reply;
        const uint32_t result = zema::InvokeHelperRpc(zema::LumoFunction::kLumoVtepAddress, data, reply);
        if (result != 1) {
            Texts::LogFailed(entry, reply);
            continue;
        }
        const std::vector<std::string> pieces = SplitVtepReply(reply);
        if (pieces.size() != 3) {
            Texts::LogInvalid(entry, reply);
            return;
        }
        const std::string& address = pieces[Family::kAddressPiece];
        if (Texts::Unassigned(address, reply)) {
            Texts::LogPending(entry);
            Texts::Add(pending, entry);
            if (reportUnassigned_ && attemptsLeft_ <= 0) reported.emplace(name, Family::kUnassigned);
            continue;
        }
        Texts::LogFound(entry, address);
        reported.emplace(name, address);
    }

    if (!reported.empty()) {
        sw::TransportNodeEventMsg event;
        event.set_transport_node_id(id1_);
        event.set_host_id(id2_);
        event.set_node_name(id3_);
        event.set_event_type(0);
        auto* dhcp = event.mutable_dhcp_ip_acquired_event();
        for (const auto& [name, address] : reported) {
            sw::VtepMsg* vtep = dhcp->add_vteps();
            vtep->set_device_name(name);
            Texts::SetAddress(*vtep, address);
        }
        if (sender_ != nullptr) sender_->SendTransportNodeEventMsg(replyTo_, event);
    }
    if (pending.empty()) return;
    if (attemptsLeft_ <= 0) {
        Texts::LogLimit();
        return;
    }
    Texts::LogRetry();
    Queue(new VtepFetchingTask<Family>(sender_, correlationId_, replyTo_, std::move(pending), id1_, id2_,
                                       id3_, attemptsLeft_ - 1));
}

template class VtepFetchingTask<VtepIpv4Family>;
template class VtepFetchingTask<VtepIpv6Family>;

zema::Runnable* MakeVtepIpFetchingTask(const VtepFetchRequest& request) {
    auto* task =
        new VtepIpFetchingTask(request.sender, request.correlationId, request.replyTo, request.endpoints,
                               request.report1, request.report2, request.report3, request.retryBudget);
    if (request.sync) task->SetReportUnassigned();
    return task;
}

zema::Runnable* MakeVtepIpv6FetchingTask(const VtepFetchRequest& request) {
    auto* task = new VtepIpv6FetchingTask(request.sender, request.correlationId, request.replyTo,
                                          request.ipv6Endpoints, request.report1, request.report2,
                                          request.report3, request.retryBudget);
    if (request.sync) task->SetReportUnassigned();
    return task;
}

}  // namespace zem::Korvel
