// zem::Korvel::NodeIdentity: who the alarms provider is: the node uuid and the endpoint id that
// every message to the collector carries, and the host's SmartNICs (uuid and alias by transport
// address). On a host the uuid comes from the transport-node proxy client and, failing that,
// from the host configuration file; on a manager node from the serial-number file and the proxy
// hub's public configuration. Every read failure gives an empty text and a log line.
//
// Threads: GetNodeUuid and GetEndpointId may be called from any thread; one mutex (the last
// lock of the alarms provider's lock order) makes every cache update atomic. The SmartNIC maps
// are filled by the constructor and only read afterwards.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/alarmsprovider/alarms_paths.h"

namespace zem::Korvel {

class NodeIdentity {
  public:
    // Where the identities come from; the defaults are the host's paths.
    struct Sources {
        std::string nodeTypeFile = kNodeTypeFilePath;
        std::string hostConfigFile = kHostConfigFile;
        std::string serialNumberFile = kSerialNumberFile;
        std::string proxyHubPublicConfigFile = kProxyHubPublicConfigFile;
        std::string dpuListCommand = kDpuListCommand;
        // The transport-node uuid as the proxy client received it; null: the process-wide
        // transport-node proxy client (an absent client logs "tnProxyClient is invalid").
        std::function<std::string()> tnUuid;
        // The agent's stop request, looked at while the DPU listing runs (it runs before the
        // take-down closes the shutdown pipe); null: only the shutdown pipe ends it early.
        std::function<bool()> stopRequested;
    };

    // Reads the DPU list once.
    NodeIdentity();
    explicit NodeIdentity(Sources sources);
    NodeIdentity(const NodeIdentity&) = delete;
    NodeIdentity& operator=(const NodeIdentity&) = delete;

    // The node uuid (empty when unknown). `nodeFlag` only picks the log label: "Node-uuid"
    // when true, "Endpoint-id" when false.
    std::string GetNodeUuid(bool nodeFlag);
    // The endpoint id: the node uuid on a host, the proxy hub's uuid on a manager node.
    std::string GetEndpointId();
    // Reads the node-type file afresh: true when its node-type line names a manager.
    bool RunsOnManager() const;
    // Reads the node-type file afresh: true on a unified appliance (manager and controller).
    bool RunsOnUnifiedAppliance() const;
    // The SmartNIC uuid and alias of a transport address; empty for an unknown address.
    std::string GetSnicUuid(const std::string& address) const;
    std::string GetSnicAlias(const std::string& address) const;

    // The value of one DPU list line: from the third character after the first ":" up to the
    // second character before the first "," (to the end of the line without a ","). A line
    // too short for that gives an empty text.
    static std::string ExtractQuotedValue(const std::string& line);

    // What a DPU listing maps: each transport address to its SmartNIC uuid and alias.
    struct SmartNicMap {
        std::unordered_map<std::string, std::string> uuids;
        std::unordered_map<std::string, std::string> aliases;
    };
    // The listing's entries: an entry is complete once an "Id", a "Transport Address" and a
    // "Device Alias" line were seen since the last one (a later line of a kind replaces the
    // earlier); other lines are passed over.
    static SmartNicMap ParseSmartNicList(const std::string& listing);

  private:
    bool LoadSmartNicMap();
    std::string ReadHostConfigUuid() const;
    std::string ReadSerialNumber() const;
    std::string TnUuid() const;

    const Sources sources_;
    std::string endpointId_;
    std::string nodeUuid_;
    std::unordered_map<std::string, std::string> snicUuids_;
    std::unordered_map<std::string, std::string> snicAliases_;
    std::mutex mutex_;
};

}  // namespace zem::Korvel
