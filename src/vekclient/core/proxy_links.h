// The registry's calls into the process-wide proxy clients (transport-node proxy and SmartNIC
// proxy), kept in one place. Called by the registry functions only, with or without the
// registry lock as each says; the proxy clients take their own locks after it.
#pragma once

#include <cstdint>
#include <string>

#include "vekclient/core/vek_client.h"

namespace zem::proxy_links {

// Creates the transport-node proxy client singleton (and, unless `persona` is 3, the SmartNIC
// proxy client's).
void InitProxyClients(const std::string& clientId, const std::string& endpoint,
                      const std::string& stubsEndpoint, int32_t persona);
// Stops them again.
void StopProxyClients(int32_t persona);
// Starts the transport-node proxy client; does nothing when it already started.
void StartTnProxyClient();
// Drops `client`'s callbacks from the proxy clients it is registered with (registry lock held).
void RemoveFromProxyClients(VekClient& client, const std::string& appType);

}  // namespace zem::proxy_links
