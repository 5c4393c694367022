// The fifteen per-service clients: one zem::VekClientPrivate instance per management-plane
// service, chosen by application type. The client factory calls MakeVekClientPrivate.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/runtime/asio_zem_provider.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem {

// True when `appType` (whole, case-sensitive) is served by a per-service client.
bool IsVekClientPrivateAppType(const std::string& appType);

// A new per-service client for `appType` built on `tnProxy` and its forwarding provider, or an
// empty pointer when the type has none or `tnProxy` is empty (logged). Safe on any thread.
boost::shared_ptr<VekClient> MakeVekClientPrivate(AsioZemProvider& provider,
                                                  VekClient::MessageCallback messageCallback,
                                                  const std::string& appType, const std::string& clientName,
                                                  int32_t netClientFlag, uint16_t agentPort,
                                                  VekClient::ErrorCallback errorCallback,
                                                  const boost::shared_ptr<TnProxyClientCommon>& tnProxy);

}  // namespace zem
