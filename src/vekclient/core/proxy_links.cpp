/*
 * Creates, starts, stops and unhooks the shared proxy clients on behalf of the client registry.
 * The SmartNIC proxy client is created and stopped on personas 1 and 2 alone, the transport-node
 * one whatever the persona. A null instance is skipped, so a start or stop that finds none does
 * nothing.
 */
#include "vekclient/core/proxy_links.h"

#include "platform/snutil/sn_util.h"
#include "vekclient/message/vek_log.h"
#include "vekclient/snproxy/snproxy_client_common.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem::proxy_links {

void InitProxyClients(const std::string& clientId, const std::string& endpoint,
                      const std::string& stubsEndpoint, int32_t persona) {
    TnProxyClientCommon::Init(clientId, endpoint, stubsEndpoint);
    if (persona == SNUtil::kPersonaHostWithSmartNICs || persona == SNUtil::kPersonaSmartNIC)
        SNProxyClientCommon::Init(clientId, SNProxyClientCommon::kEndPoint);
}

// Pass the persona that InitProxyClients was given, or the SmartNIC proxy client may be left
// running.
void StopProxyClients(int32_t persona) {
    boost::shared_ptr<TnProxyClientCommon> tn = TnProxyClientCommon::getInstance();
    if (tn) tn->Stop();
    if (persona == SNUtil::kPersonaHostWithSmartNICs || persona == SNUtil::kPersonaSmartNIC) {
        boost::shared_ptr<SNProxyClientCommon> sn = SNProxyClientCommon::getInstance();
        if (sn) sn->Stop();
    }
}

void StartTnProxyClient() {
    boost::shared_ptr<TnProxyClientCommon> tn = TnProxyClientCommon::getInstance();
    if (tn) tn->Start();
}

void RemoveFromProxyClients(VekClient& client, const std::string& appType) {
    if (client.GetTnProxyClient()) client.GetTnProxyClient()->RemoveClient(appType);
    if (client.GetSNProxyClient()) client.GetSNProxyClient()->RemoveClient(appType);
}

}  // namespace zem::proxy_links

namespace zem {

bool VekClient::GetMpVersion(unsigned* major, unsigned* minor) const {
    if (!tnProxyClient_) return false;
    const tarvex::zem::ProductVersionMsg version = tnProxyClient_->getMpVersion();
    // Both parts must be present before either output is written, so on false the caller's values
    // are unchanged.
    if (!version.has_major() || !version.has_minor()) return false;
    *major = version.major();
    *minor = version.minor();
    return true;
}

}  // namespace zem
