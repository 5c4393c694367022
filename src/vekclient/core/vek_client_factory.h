// The application-type factory: turns an app type into the client class that serves it.
// Called only by RegisterVekClient, under the registry lock; safe on any thread.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "vekclient/core/vek_client.h"

namespace zem {

// The app type that names the plain test client.
inline constexpr const char* kVekClientTestAppType = "VekClientTest";

// A new client for `appType` (compared whole and case-sensitively), made with one shared
// allocation. "VekClientTest" and every app type without a client class of its own give a plain
// zem::VekClient; an unknown app type also logs "Unknown app type %s" at warning. Never empty.
boost::shared_ptr<VekClient> VekClientFactory(AsioZemProvider& provider,
                                              VekClient::MessageCallback messageCallback,
                                              const std::string& appType, const std::string& clientName,
                                              int32_t netClientFlag, uint16_t agentPort,
                                              VekClient::ErrorCallback errorCallback);

}  // namespace zem
