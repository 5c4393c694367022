#include "vekclient/core/vek_client_factory.h"

#include <boost/make_shared.hpp>

#include "vekclient/message/vek_log.h"

namespace zem {

boost::shared_ptr<VekClient> VekClientFactory(AsioZemProvider& provider,
                                              VekClient::MessageCallback messageCallback,
                                              const std::string& appType, const std::string& clientName,
                                              int32_t netClientFlag, uint16_t agentPort,
                                              VekClient::ErrorCallback errorCallback) {
    if (appType != kVekClientTestAppType) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING).put("Unknown app type %s", appType.c_str());
    }
    return boost::make_shared<VekClient>(provider, std::move(messageCallback), appType, clientName,
                                         netClientFlag, agentPort, std::move(errorCallback));
}

}  // namespace zem
