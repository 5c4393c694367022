// What the instance files of the per-service clients share: the maker of one instance and the
// instance tables. The fifteen instantiations of zem::VekClientPrivate are the slowest code of
// the tree to compile, so they are spread over three files (vek_client_private_instances_a.cpp,
// _b.cpp, _c.cpp) that build side by side; vek_client_private_instances.cpp looks them up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "vekclient/private/vek_client_private.h"

namespace zem {

using VekClientPrivateMaker = boost::shared_ptr<VekClient> (*)(AsioZemProvider&, VekClient::MessageCallback,
                                                               const std::string&, const std::string&,
                                                               int32_t, uint16_t, VekClient::ErrorCallback,
                                                               const boost::shared_ptr<TnProxyClientCommon>&);

// The per-service client of `Stub` on `tnProxy` (never empty) and its forwarding provider.
template <class Stub>
boost::shared_ptr<VekClient> MakeVekClientPrivateOf(AsioZemProvider& provider,
                                                    VekClient::MessageCallback messageCallback,
                                                    const std::string& appType, const std::string& clientName,
                                                    int32_t netClientFlag, uint16_t agentPort,
                                                    VekClient::ErrorCallback errorCallback,
                                                    const boost::shared_ptr<TnProxyClientCommon>& tnProxy) {
    return boost::make_shared<VekClientPrivate<Stub>>(
        provider, &tnProxy->getForwardingProvider(), std::move(messageCallback), appType, clientName,
        netClientFlag, agentPort, std::move(errorCallback), tnProxy);
}

struct VekClientPrivateInstance {
    const char* appType;
    VekClientPrivateMaker make;
};

// Five instances each, in the order they are compared: a, then b, then c.
constexpr size_t kVekClientPrivateTableSize = 5;
extern const VekClientPrivateInstance kVekClientPrivateInstancesA[kVekClientPrivateTableSize];
extern const VekClientPrivateInstance kVekClientPrivateInstancesB[kVekClientPrivateTableSize];
extern const VekClientPrivateInstance kVekClientPrivateInstancesC[kVekClientPrivateTableSize];

}  // namespace zem
