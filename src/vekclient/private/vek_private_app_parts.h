// What a per-service client builds for its application when it registers: the vertical, and
// for most application types the host RPC service that the management plane calls and the
// RPC server that serves it. The table of application types lives here, apart from the
// client template, because it does not depend on the service stub type.
//
// The verticals and host services of the features plug in through SetVekPrivateMakers; an
// application type without makers gets a plain zem::VekClientAppSpecific and no host service.
// Every function here is thread-safe.
#pragma once

#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/rpc/server.h"
#include "platform/rpc/service_base.h"
#include "platform/runtime/asio_zem_provider.h"
#include "vekclient/appbase/vek_client_app_specific.h"
#include "vekclient/core/vek_client.h"

namespace zem {

// Builds the vertical of `appType` owned by `owner`; must not return empty.
using VekVerticalMaker = std::function<boost::shared_ptr<VekClientAppSpecific>(
    const std::string& appType, const boost::shared_ptr<VekClient>& owner)>;
// Builds the host service of `appType` around `vertical`; empty means "none".
using VekHostServiceMaker = std::function<boost::shared_ptr<rpc::ServiceBase>(
    const boost::shared_ptr<VekClientAppSpecific>& vertical, const std::string& appType)>;

// Installs (replaces) the makers of one application type; an empty maker falls back to the
// default. Takes effect for clients that register afterwards.
void SetVekPrivateMakers(const std::string& appType, VekVerticalMaker vertical,
                         VekHostServiceMaker hostService);
// Removes the makers of one application type.
void ClearVekPrivateMakers(const std::string& appType);

// One row of the application table.
struct VekPrivateAppRow {
    const char* appType;
    bool hasHostService;
    int32_t buildStartedLevel;  // level of the "Build Started" line when there is no server
};

// The row of `appType` (whole, case-sensitive), or null when it has none.
const VekPrivateAppRow* FindVekPrivateAppRow(const std::string& appType);

// What BuildVekPrivateAppParts made.
struct VekPrivateAppParts {
    boost::shared_ptr<VekClientAppSpecific> vertical;
    boost::shared_ptr<rpc::ServiceBase> hostService;
    boost::shared_ptr<rpc::Server> server;
};

// Builds the vertical, host service and server of `appType` on `provider`'s RPC transport
// (the application type becomes a local endpoint id; no listening port). An application type
// outside the table gives empty parts and logs nothing. A row with a host service whose maker
// gives none, or whose server does not start, keeps the vertical and logs an error; the
// server is then empty. Exceptions of the makers and the RPC library pass through.
VekPrivateAppParts BuildVekPrivateAppParts(const std::string& appType,
                                           const boost::shared_ptr<VekClient>& self,
                                           AsioZemProvider& provider);

// Registers `service` on a new, started RPC server of `provider`'s transport, served under the
// application type as local endpoint id. Empty (logged) when the server does not start.
boost::shared_ptr<rpc::Server> StartVekServiceServer(const std::string& appType,
                                                     const boost::shared_ptr<rpc::ServiceBase>& service,
                                                     AsioZemProvider& provider);

// The purge period of an application type's stale-call purge, in milliseconds.
int64_t VekPrivatePurgePeriodMs(const std::string& appType);

}  // namespace zem
