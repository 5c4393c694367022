/*
 * Keeps one polling interval per feature stack, fed from default and user-defined settings, next
 * to a switch for collection as a whole. Both kinds of settings are first matched against the
 * client type fixed at construction and then meet in UpdatePollInterval, which decides which one
 * stays. Readers take a copy of the map, so they hold no lock while using it.
 */
#include "app/alarmsprovider/polling_config_cache.h"

#include "app/alarmsprovider/alarms_log.h"
#include "framework/platform_info.h"

namespace zem::Korvel {

// The edge test comes first, so a node that also satisfies a later predicate still counts as 4. A
// node matching none of them gets 6.
uint32_t PollingConfigCache::ClientTypeOfNode() {
    if (Util::IsEdgeNode()) return 4;
    if (Util::IsHypervNode() || Util::IsHostNode()) return 1;
    return 6;
}

PollingConfigCache::PollingConfigCache() : PollingConfigCache(ClientTypeOfNode()) {}

PollingConfigCache::PollingConfigCache(uint32_t clientType) : clientType_(clientType) {}

void PollingConfigCache::UpdatePollInterval(const std::string& featureStack, uint32_t interval,
                                            bool isDefault) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pollIntervals_.find(featureStack);
    // A default never replaces an entry, whoever made it: after a user-defined 10, a default of 30
    // leaves 10, and a second default leaves the first one.
    if (isDefault && it != pollIntervals_.end()) return;
    if (isDefault)
        AP_LOG(LOG_LEVEL_INFO)
            .put("PollingConfigCache:: default polling config feature_stack_name %s, poll_interval %d",
                 featureStack.c_str(), static_cast<int>(interval));
    else
        AP_LOG(LOG_LEVEL_INFO)
            .put("PollingConfigCache:: userDefined polling config feature_stack_name %s, poll_interval %d",
                 featureStack.c_str(), static_cast<int>(interval));
    pollIntervals_[featureStack] = interval;
}

bool PollingConfigCache::IsSupportedClientType(const std::string& clientType) const {
    AP_LOG(LOG_LEVEL_DEBUG).put("PollingConfigCache:: Client type check for %s", clientType.c_str());
    if (clientType == "zaq-edge") return clientType_ == 4;
    if (clientType == "zaq-hv") return clientType_ == 1;
    if (clientType == "zaq-mp-vek") return clientType_ == 6;
    AP_LOG(LOG_LEVEL_WARNING)
        .put("PollingConfigCache:: Ignoring as client_type %s not supported", clientType.c_str());
    return false;
}

void PollingConfigCache::ApplyDataCollectionConfig(
    const tarvex::zem::tarndb::DataCollectionConfigMsg& config) {
    if (!IsSupportedClientType(config.client_type())) return;
    // A zero in the 64-bit field, which is also its unset value, selects the 32-bit field: 0 and
    // 30 give 30.
    const uint32_t interval = config.poll_interval_64() != 0
                                  ? static_cast<uint32_t>(config.poll_interval_64())
                                  : config.poll_interval();
    if (config.stats_msg_type() == "com.tarvex.zem.management.agg.messaging.OverwriteStatsResponseMsg" ||
        config.stats_msg_type() == "com.tarvex.zem.management.agg.messaging.SummationStatsResponseMsg")
        return;
    UpdatePollInterval(config.feature_stack_name(), interval, true);
}

void PollingConfigCache::ApplyUserDefinedConfig(
    const tarvex::zem::tarndb::UserDefinedFeatureStackCollectionConfigurationMsg& config) {
    for (const auto& entry : config.client_type_configs()) {
        const uint32_t code = entry.client_type();
        // An object built with a code other than these three matches no entry.
        if ((code != 1 && code != 4 && code != 6) || code != clientType_) continue;
        for (const auto& setting : entry.settings()) {
            // Reading stops at the first setting of another kind. Among the settings before it the
            // last wins, since each overwrites the same name: 10 then 20 leaves 20.
            if (setting.kind() != 1) break;
            UpdatePollInterval(config.feature_stack_name(), setting.value(), false);
        }
        return;
    }
}

void PollingConfigCache::SetCollectionEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    collectionEnabled_.store(enabled);
}

std::map<std::string, uint32_t> PollingConfigCache::GetPollIntervals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::map<std::string, uint32_t>(pollIntervals_.begin(), pollIntervals_.end());
}

}  // namespace zem::Korvel
