#include "vekclient/private/vek_client_private_instances.h"

#include "vekclient/private/vek_client_private_maker.h"

namespace zem {
namespace {

// The tables in order; the first whose type is `appType` (whole, case-sensitive).
const VekClientPrivateInstance* Find(const std::string& appType) {
    for (const VekClientPrivateInstance* table :
         {kVekClientPrivateInstancesA, kVekClientPrivateInstancesB, kVekClientPrivateInstancesC}) {
        for (size_t i = 0; i < kVekClientPrivateTableSize; ++i)
            if (appType == table[i].appType) return &table[i];
    }
    return nullptr;
}

}  // namespace

bool IsVekClientPrivateAppType(const std::string& appType) {
    return Find(appType) != nullptr;
}

boost::shared_ptr<VekClient> MakeVekClientPrivate(AsioZemProvider& provider,
                                                  VekClient::MessageCallback messageCallback,
                                                  const std::string& appType, const std::string& clientName,
                                                  int32_t netClientFlag, uint16_t agentPort,
                                                  VekClient::ErrorCallback errorCallback,
                                                  const boost::shared_ptr<TnProxyClientCommon>& tnProxy) {
    const VekClientPrivateInstance* instance = Find(appType);
    if (instance == nullptr) return boost::shared_ptr<VekClient>();
    if (!tnProxy) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .put("[%s] VekClientPrivate: no transport-node proxy client, client not made", appType.c_str());
        return boost::shared_ptr<VekClient>();
    }
    return instance->make(provider, std::move(messageCallback), appType, clientName, netClientFlag, agentPort,
                          std::move(errorCallback), tnProxy);
}

}  // namespace zem
