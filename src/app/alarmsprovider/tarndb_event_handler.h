// zem::Korvel::TarndbEventHandler: keeps the alarms provider's monitoring configuration in step
// with the local configuration database. It monitors the types 171 (event customisations, to
// the ConfigSyncManager's file, written once per batch), 136 (the global configuration: its
// central-configuration part is fetched once per batch and applied by the update script), 205,
// 206 and 207 (polling intervals and the collection switch, to the PollingConfigCache and from
// there, after each change, to the provider's status source).
//
// Threads: the update and end-of-batch callbacks come one at a time from the database client
// (with its lock held); the channel callback and the Get result may come on its other threads.
// The cache and the sync guard their own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/alarms_paths.h"
#include "app/alarmsprovider/callback_gate.h"
#include "app/alarmsprovider/config_sync_manager.h"
#include "app/alarmsprovider/polling_config_cache.h"
#include "platform/rpc/status.h"
#include "proto/tarndb.pb.h"
#include "tarndb/tarndb_client_interface.h"

namespace zem::Korvel {

// The files, the script and the node's client type; the defaults are the agent's.
struct TarndbEventHandlerPaths {
    std::string customizationsFile = kEventCustomizationsFile;
    std::string updateScript = kCentralConfigUpdateScript;
    std::string overrideFile = kCentralConfigOverrideFile;
    // The sync's own provider (provider.manual_clock in tests).
    boost::property_tree::ptree syncProviderConfig;
    // The node's client type code; 0 reads the node-type file.
    uint32_t clientType = 0;
};

class TarndbEventHandler {
  public:
    static constexpr uint32_t kMonitorId = 5;

    using Paths = TarndbEventHandlerPaths;

    // Receives the polling configuration after each 205, 206 or 207 update.
    using ForwardFn = std::function<void(const std::map<std::string, uint32_t>&, bool)>;

    TarndbEventHandler(boost::shared_ptr<tarndb::TarnDbClientInterface> database, ForwardFn forward,
                       Paths paths = Paths());
    // The database keeps the registrations; from here on they do nothing.
    ~TarndbEventHandler();

    // Starts the sync's check, registers the channel and monitor callbacks and the statements.
    void Start();
    // Stops the sync; the database registrations stay.
    void Stop();
    std::map<std::string, uint32_t> GetPollIntervals() { return cache_.GetPollIntervals(); }
    bool IsCollectionEnabled() const { return cache_.IsCollectionEnabled(); }

    // The database client's callbacks.
    void OnChannelStatus(bool up);
    void OnMonitorUpdate(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void OnMonitorBatchEnd();
    void OnCentralConfig(const std::list<tarvex::zem::tarndb::TypedObjectMsg>& objects,
                         const rpc::Status& status);

    ConfigSyncManager& sync() { return sync_; }
    PollingConfigCache& cache() { return cache_; }

  private:
    void HandleEventConfig(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void HandleDataCollectionConfig(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void HandleGlobalCollectionConfig(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void HandleUserDefinedFeatureStackCollectionConfig(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void Forward();
    void GetCentralConfig();

    std::atomic<bool> customizationsChanged_{false};
    std::atomic<bool> centralConfigChanged_{false};
    boost::shared_ptr<tarndb::TarnDbClientInterface> database_;
    ConfigSyncManager sync_;
    PollingConfigCache cache_;
    ForwardFn forward_;
    CallbackGate gate_;
};

}  // namespace zem::Korvel
