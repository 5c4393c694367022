// The proxy clients' streamed information responses (the SmartNIC proxy's and the transport-node
// proxy's): the first byte picks the client, the rest is the response's wire form. A response
// either leaves the last good list as it was (it does not parse, or an entry lacks a field) or
// replaces it whole with the entries it names; nothing else may happen.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "framework/uuid.h"
#include "proto/messaging.pb.h"
#include "vekclient/snproxy/snproxy_client_common.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace {

namespace msg = tarvex::zem::messaging;

std::string Text(const tarvex::zem::UuidMsg& id) {
    return UUID(id.left(), id.right()).ToString();
}

// One of each client, never started: no connection is made.
template <class Client>
Client& Instance() {
    static boost::shared_ptr<Client> client = [] {
        typename Client::Options o;
        o.clientId = "fuzz";
        return boost::make_shared<Client>(o);
    }();
    return *client;
}

template <class Client, class Response, class Entries, class Complete, class List>
void Check(const uint8_t* data, size_t size, Entries entries, Complete complete, List list) {
    Response response;
    if (!response.ParseFromArray(data, static_cast<int>(size))) return;
    Client& client = Instance<Client>();
    const auto before = list(client);
    client.HandleResponse(response);
    const auto after = list(client);
    bool whole = true;
    std::set<std::string> named;
    for (const auto& entry : entries(response)) {
        whole = whole && complete(entry);
        if (entry.has_id()) named.insert(Text(entry.id()));
    }
    if (!whole || entries(response).empty()) {
        // The transport-node proxy client keeps its list on an empty response; the SmartNIC
        // proxy client takes it as a complete (empty) answer.
        if (whole && after.empty()) return;
        if (after != before) std::abort();
        return;
    }
    std::set<std::string> got;
    for (const auto& [uuid, flag] : after) got.insert(uuid);
    if (got != named) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        Check<zem::SNProxyClientCommon, msg::SNProxyInfoRspMsg>(
            data + 1, size - 1, [](const msg::SNProxyInfoRspMsg& r) { return r.sn_proxy_info(); },
            [](const msg::SNProxyInfoMsg& e) { return e.has_id(); },
            [](zem::SNProxyClientCommon& c) { return c.getSnUuidMap(); });
    } else {
        Check<zem::TnProxyClientCommon, msg::ApplProxyInfoRspMsg>(
            data + 1, size - 1, [](const msg::ApplProxyInfoRspMsg& r) { return r.appl_proxy_info(); },
            [](const msg::ApplProxyInfoMsg& e) { return e.has_id() && e.has_master(); },
            [](zem::TnProxyClientCommon& c) { return c.getZiraUuidMasterMap(); });
    }
    return 0;
}
