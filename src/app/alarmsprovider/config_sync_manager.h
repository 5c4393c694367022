// zem::Korvel::ConfigSyncManager: turns central configuration from the local database into files
// and commands on the node. It keeps the event customisations in memory and writes them as one
// JSON file (replaced in one step through a ".tmp" file) that the monitoring client libraries
// read, and applies the node's central configuration text with the update script (the text on
// its standard input, no arguments) unless the local override file exists; when that file goes
// away (checked every 30 s) the last text is applied again.
//
// Threads: the database monitor's callbacks change and write the set; the channel callback
// clears it; one lock guards the set, the stored text and the override flag. Scripts run only on
// the manager's own one-thread provider, without the lock; Stop kills a running one (its stop
// request) before it joins that thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/callback_gate.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/timer.h"
#include "proto/tarndb.pb.h"

namespace zem::Korvel {

class ConfigSyncManager {
  public:
    static constexpr int64_t kCheckPeriodNs = 30000000000LL;

    // `providerConfig` configures the own provider (provider.manual_clock in tests).
    ConfigSyncManager(std::string customizationsFile, std::string updateScript, std::string overrideFile,
                      const boost::property_tree::ptree& providerConfig = boost::property_tree::ptree());
    ~ConfigSyncManager();
    ConfigSyncManager(const ConfigSyncManager&) = delete;
    ConfigSyncManager& operator=(const ConfigSyncManager&) = delete;

    // Runs the own thread and the 30 s check.
    void Start();
    // Cancels the check, kills a running script (its process group) and joins the thread.
    void Stop();

    void UpdateEventCustomization(const tarvex::zem::tarndb::EventConfigMsg& config);
    // False (and no change) for a key that holds a "|", which the file's member names cannot carry.
    bool DeleteEventCustomization(const std::string& key);
    void ClearEventCustomizations();
    // Replaces the file with the set; false (file unchanged) when writing failed.
    bool WriteEventCustomizations();
    void UpdateCentralConfig(const std::string& text);
    bool RunCentralConfigUpdateScript(const std::string& text);
    void CheckLocalOverride();

    size_t CustomizationCount();
    AsioZemProvider& provider() { return provider_; }

  private:
    const std::string customizationsFile_;
    boost::property_tree::ptree customizations_;
    const std::string updateScript_;
    const std::string overrideFile_;
    std::mutex mutex_;
    std::string centralConfig_;
    bool overrideSeen_ = false;
    AsioZemProvider provider_;
    boost::shared_ptr<Timer> checkTimer_;
    CallbackGate gate_;
    // Set by Stop (and the destructor), cleared by Start; a running script is stopped once set.
    std::atomic<bool> stopping_{false};
};

}  // namespace zem::Korvel
