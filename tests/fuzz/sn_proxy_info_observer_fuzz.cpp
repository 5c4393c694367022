// The SmartNIC proxy's information stream as its observer receives it: each input is one
// streamed response's wire form handed to SNProxyInfoObserver::Next of a live client, then to
// an observer whose client is gone. The live client takes the uuid and version it names and
// replaces its list whole or keeps it; the orphaned observer changes nothing. Nothing else may
// happen.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "framework/uuid.h"
#include "proto/messaging.pb.h"
#include "vekclient/snproxy/snproxy_client_common.h"

namespace {

namespace msg = tarvex::zem::messaging;
using Observer = zem::SNProxyClientCommon::SNProxyInfoObserver;

std::string Text(const tarvex::zem::UuidMsg& id) {
    return UUID(id.left(), id.right()).ToString();
}

// Never started: no connection is made.
boost::shared_ptr<zem::SNProxyClientCommon> Client() {
    static boost::shared_ptr<zem::SNProxyClientCommon> client = [] {
        zem::SNProxyClientCommon::Options o;
        o.clientId = "fuzz";
        return boost::make_shared<zem::SNProxyClientCommon>(o);
    }();
    return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    msg::SNProxyInfoRspMsg response;
    if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;
    boost::shared_ptr<zem::SNProxyClientCommon> client = Client();
    const auto before = client->getSnUuidMap();
    const std::string uuidBefore = client->getSNUuidStr();

    // A client that is gone: the observer only logs.
    static const boost::weak_ptr<zem::SNProxyClientCommon> gone = [] {
        zem::SNProxyClientCommon::Options o;
        o.clientId = "fuzz-gone";
        return boost::weak_ptr<zem::SNProxyClientCommon>(boost::make_shared<zem::SNProxyClientCommon>(o));
    }();
    Observer(gone).Next(response);
    if (client->getSnUuidMap() != before || client->getSNUuidStr() != uuidBefore) std::abort();

    Observer(boost::weak_ptr<zem::SNProxyClientCommon>(client)).Next(response);
    if (response.has_local_uuid() && client->getSNUuidStr() != Text(response.local_uuid())) std::abort();
    if (!response.has_local_uuid() && client->getSNUuidStr() != uuidBefore) std::abort();
    if (response.has_version()) {
        const auto version = client->getMpVersion();
        if (version.SerializeAsString() != response.version().SerializeAsString()) std::abort();
    }
    bool whole = true;
    std::set<std::string> named;
    for (const auto& entry : response.sn_proxy_info()) {
        whole = whole && entry.has_id();
        if (entry.has_id()) named.insert(Text(entry.id()));
    }
    const auto after = client->getSnUuidMap();
    if (!whole) {
        if (after != before) std::abort();
        return 0;
    }
    std::set<std::string> got;
    for (const auto& [uuid, listed] : after) {
        if (!listed) std::abort();
        got.insert(uuid);
    }
    if (got != named) std::abort();
    return 0;
}
