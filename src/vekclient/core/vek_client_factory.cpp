#include "vekclient/core/vek_client_factory.h"

#include <boost/make_shared.hpp>

#include "vekclient/message/vek_log.h"
#include "vekclient/private/vek_client_private_instances.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem {
namespace {

VekTnProxySource& TnProxySource() {
    static VekTnProxySource source;
    return source;
}

boost::shared_ptr<TnProxyClientCommon> FactoryTnProxy() {
    const VekTnProxySource& source = TnProxySource();
    return source ? source() : TnProxyClientCommon::getInstance();
}

}  // namespace

void SetVekClientFactoryTnProxySource(VekTnProxySource source) {
    TnProxySource() = std::move(source);
}

boost::shared_ptr<VekClient> VekClientFactory(AsioZemProvider& provider,
                                              VekClient::MessageCallback messageCallback,
                                              const std::string& appType, const std::string& clientName,
                                              int32_t netClientFlag, uint16_t agentPort,
                                              VekClient::ErrorCallback errorCallback) {
    if (IsVekClientPrivateAppType(appType)) {
        // Copies: the plain client below still needs the callbacks when this one is not made.
        boost::shared_ptr<VekClient> client =
            MakeVekClientPrivate(provider, messageCallback, appType, clientName, netClientFlag, agentPort,
                                 errorCallback, FactoryTnProxy());
        if (client) return client;
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .put(
                "[%s] per-service client not made; a plain client without management-plane service stands in",
                appType.c_str());
    } else if (appType != kVekClientTestAppType) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING).put("Unknown app type %s", appType.c_str());
    }
    return boost::make_shared<VekClient>(provider, std::move(messageCallback), appType, clientName,
                                         netClientFlag, agentPort, std::move(errorCallback));
}

}  // namespace zem
