// zem::Korvel::PollingConfigCache: the data-collection settings the monitoring client libraries
// of this node follow: a polling interval per feature stack and the global collection switch.
// Filled from the database's default settings (type 205: fill a name that has no entry yet),
// user-defined settings (type 207: always win) and the switch (type 206); only settings for this
// node's client type count (4 edge "zaq-edge", 1 hypervisor host "zaq-hv", 6 other
// "zaq-mp-vek").
//
// Threads: any thread; the map is guarded by one lock (readers get copies), the switch is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "proto/tarndb.pb.h"

namespace zem::Korvel {

class PollingConfigCache {
  public:
    // The client type from the node-type predicates of the node-type file.
    PollingConfigCache();
    // A given client type code (tests).
    explicit PollingConfigCache(uint32_t clientType);

    void UpdatePollInterval(const std::string& featureStack, uint32_t interval, bool isDefault);
    void ApplyDataCollectionConfig(const tarvex::zem::tarndb::DataCollectionConfigMsg& config);
    void ApplyUserDefinedConfig(
        const tarvex::zem::tarndb::UserDefinedFeatureStackCollectionConfigurationMsg& config);
    bool IsSupportedClientType(const std::string& clientType) const;
    void SetCollectionEnabled(bool enabled);
    bool IsCollectionEnabled() const { return collectionEnabled_.load(); }
    std::map<std::string, uint32_t> GetPollIntervals();
    uint32_t clientType() const { return clientType_; }

    static uint32_t ClientTypeOfNode();

  private:
    std::atomic<bool> collectionEnabled_{true};
    const uint32_t clientType_;
    std::unordered_map<std::string, uint32_t> pollIntervals_;
    std::mutex mutex_;
};

}  // namespace zem::Korvel
