/*
 * Picks the relay registry that matches the node persona and appends a row for each of its
 * clients, all under one shared hold of the registry lock.
 */
#include "vekclient/cli/sn_vek_client_list.h"

#include <boost/thread/lock_types.hpp>

#include "platform/snutil/sn_util.h"

namespace zem {

void GetSNVekClientList(std::vector<VekClientListEntry>& out) {
    boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
    const VekClientMap* registry = nullptr;
    if (NodePersona == SNUtil::kPersonaHostWithSmartNICs) {
        registry = &SNHostVekClientRegistry;
    } else if (NodePersona == SNUtil::kPersonaSmartNIC) {
        registry = &SNVekClientRegistry;
    }
    // Entries already in out stay; on another persona nothing is added to them.
    if (registry == nullptr) return;
    for (const auto& [appType, client] : *registry) {
        const int32_t cookie = client->GetCookie();
        const int32_t state = client->GetConnectionState();
        out.push_back(VekClientListEntry{client->GetAppType(), state, cookie});
    }
}

}  // namespace zem
