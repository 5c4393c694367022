#include "vekclient/private/vek_private_app_parts.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/rpc/provider_rpc.h"
#include "platform/rpc/rpc_provider.h"
#include "vekclient/message/vek_log.h"

namespace zem {
namespace {

constexpr VekPrivateAppRow kRows[] = {
    {"Velquist", true, LOG_LEVEL_DEBUG},
    {"SupportBundle", true, LOG_LEVEL_DEBUG},
    {"PacketCapture", true, LOG_LEVEL_DEBUG},
    {"INVENTORY_DISCOVERY_APPLICATION", true, LOG_LEVEL_DEBUG},
    {"SwitchingVertical", true, LOG_LEVEL_DEBUG},
    {"AlarmsProvider", true, LOG_LEVEL_DEBUG},
    {"glimra", true, LOG_LEVEL_DEBUG},
    {"ZEM-IpReputationEventService", false, LOG_LEVEL_DEBUG},
    {"IDFW-Vertical", true, LOG_LEVEL_DEBUG},
    {"Context-Health", true, LOG_LEVEL_DEBUG},
    {"ZEM-IntrusionServices", false, LOG_LEVEL_INFO},
    {"ZEM-IdsPcapService", false, LOG_LEVEL_INFO},
    {"HealthCheck", true, LOG_LEVEL_DEBUG},
    {"LldpVertical", true, LOG_LEVEL_DEBUG},
    {"ControllerMgmtVertical", true, LOG_LEVEL_DEBUG},
};

struct Makers {
    VekVerticalMaker vertical;
    VekHostServiceMaker hostService;
};

std::mutex& MakersMutex() {
    static std::mutex mu;
    return mu;
}

std::unordered_map<std::string, Makers>& MakersTable() {
    static std::unordered_map<std::string, Makers> table;
    return table;
}

Makers LookupMakers(const std::string& appType) {
    std::lock_guard<std::mutex> lock(MakersMutex());
    auto it = MakersTable().find(appType);
    return it == MakersTable().end() ? Makers() : it->second;
}

}  // namespace

void SetVekPrivateMakers(const std::string& appType, VekVerticalMaker vertical,
                         VekHostServiceMaker hostService) {
    std::lock_guard<std::mutex> lock(MakersMutex());
    MakersTable()[appType] = Makers{std::move(vertical), std::move(hostService)};
}

void ClearVekPrivateMakers(const std::string& appType) {
    std::lock_guard<std::mutex> lock(MakersMutex());
    MakersTable().erase(appType);
}

const VekPrivateAppRow* FindVekPrivateAppRow(const std::string& appType) {
    for (const VekPrivateAppRow& row : kRows)
        if (appType == row.appType) return &row;
    return nullptr;
}

int64_t VekPrivatePurgePeriodMs(const std::string& appType) {
    return appType == "SwitchingVertical" ? 1800000 : 300000;
}

boost::shared_ptr<rpc::Server> StartVekServiceServer(const std::string& appType,
                                                     const boost::shared_ptr<rpc::ServiceBase>& service,
                                                     AsioZemProvider& provider) {
    const std::vector<std::string> endpointIds{appType};
    rpc::RpcProvider& rpc = provider.rpc();
    std::unique_ptr<rpc::ServerBuilder> builder = rpc.NewServerBuilder();
    rpc.transport().AddLocalEndpointIds(endpointIds);
    rpc::RpcServiceOptions options;
    options.priority = 1;
    options.max_concurrent_calls = 0;
    // The server holds its own reference, so the service outlives every call it delivers.
    std::shared_ptr<rpc::ServiceBase> held(service.get(),
                                           [keep = service](rpc::ServiceBase*) mutable { keep.reset(); });
    builder->RegisterService(held, options);
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] CreateAppSpecificInstance Registered Service", appType.c_str());
    std::unique_ptr<rpc::Server> server = builder->BuildStarted();
    if (!server) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .put("[%s] CreateAppSpecificInstance: RPC server did not start", appType.c_str());
    }
    return boost::shared_ptr<rpc::Server>(std::move(server));
}

VekPrivateAppParts BuildVekPrivateAppParts(const std::string& appType,
                                           const boost::shared_ptr<VekClient>& self,
                                           AsioZemProvider& provider) {
    VekPrivateAppParts parts;
    const VekPrivateAppRow* row = FindVekPrivateAppRow(appType);
    if (row == nullptr) return parts;
    Makers makers = LookupMakers(appType);
    parts.vertical = makers.vertical ? makers.vertical(appType, self)
                                     : boost::make_shared<VekClientAppSpecific>(appType, self);
    if (!row->hasHostService) {
        if (row->buildStartedLevel == LOG_LEVEL_INFO)
            VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] CreateAppSpecificInstance Build Started", appType.c_str());
        else
            VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] CreateAppSpecificInstance Build Started", appType.c_str());
        return parts;
    }
    if (makers.hostService) parts.hostService = makers.hostService(parts.vertical, appType);
    if (!parts.hostService) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .put(
                "[%s] CreateAppSpecificInstance: no host service for this application type, no RPC server "
                "built",
                appType.c_str());
        return parts;
    }
    parts.server = StartVekServiceServer(appType, parts.hostService, provider);
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] CreateAppSpecificInstance Build Started", appType.c_str());
    return parts;
}

}  // namespace zem
