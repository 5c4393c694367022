// The application-type factory: turns an app type into the client class that serves it.
// Called only by RegisterVekClient, under the registry lock; safe on any thread.
#pragma once

#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "vekclient/core/vek_client.h"

namespace zem {

// The app type that names the plain test client.
inline constexpr const char* kVekClientTestAppType = "VekClientTest";

// A new client for `appType` (compared whole and case-sensitively), made with one shared
// allocation. The app types of the per-service clients (IsVekClientPrivateAppType) give a
// zem::VekClientPrivate built on the transport-node proxy client (the process-wide one unless
// SetVekClientFactoryTnProxySource replaced it); when none exists the client cannot be made, which
// is logged, and a plain zem::VekClient stands in. "VekClientTest" and every other app type give
// a plain zem::VekClient; an unknown app type also logs "Unknown app type %s" at warning. Never
// empty.
boost::shared_ptr<VekClient> VekClientFactory(AsioZemProvider& provider,
                                              VekClient::MessageCallback messageCallback,
                                              const std::string& appType, const std::string& clientName,
                                              int32_t netClientFlag, uint16_t agentPort,
                                              VekClient::ErrorCallback errorCallback);

// Where the factory takes the transport-node proxy client of the per-service clients from; an
// empty function restores TnProxyClientCommon::getInstance. For tests, which build their own
// proxy client; must not run while a client is being registered.
using VekTnProxySource = std::function<boost::shared_ptr<TnProxyClientCommon>()>;
void SetVekClientFactoryTnProxySource(VekTnProxySource source);

}  // namespace zem
