// What a SmartNIC relay client builds for its feature: on a SmartNIC (CreateAppSpecificInstance)
// the feature's SmartNIC-side vertical and, for switching, health check and packet-path
// tracing, the host service its host calls; on a host with SmartNICs
// (CreateSNHostAppSpecificInstance) the SmartNIC-host vertical and the MP service the SmartNICs
// call. The services are served on an RPC server of the given provider under the app type.
// Thread-safe; constant tables.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/runtime/asio_zem_provider.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace zem {

// Empty parts for an app type outside the five. `hostSide` selects the host-with-SmartNICs
// form. A service whose server does not start keeps the vertical (logged).
VekPrivateAppParts BuildSNAppParts(const std::string& appType, const boost::shared_ptr<VekClient>& self,
                                   AsioZemProvider& provider, bool hostSide);

}  // namespace zem
