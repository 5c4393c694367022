#include "app/alarmsprovider/config_sync_manager.h"

#include <chrono>
#include <cstdio>

#include <boost/filesystem.hpp>

#include "app/alarmsprovider/alarms_log.h"
#include "framework/util/argv_command.h"
#include "framework/util/json_file.h"

namespace zem::Korvel {

namespace {

const char* Bool(bool value) {
    return value ? "true" : "false";
}

bool FileExists(const std::string& path) {
    boost::system::error_code ec;
    return boost::filesystem::exists(path, ec);
}

}  // namespace

ConfigSyncManager::ConfigSyncManager(std::string customizationsFile, std::string updateScript,
                                     std::string overrideFile,
                                     const boost::property_tree::ptree& providerConfig)
    : customizationsFile_(std::move(customizationsFile)),
      updateScript_(std::move(updateScript)),
      overrideFile_(std::move(overrideFile)),
      provider_(providerConfig, "") {}

ConfigSyncManager::~ConfigSyncManager() {
    // A running script is cut short first: closing the gate waits for it.
    stopping_ = true;
    gate_.Close();
    Stop();
}

void ConfigSyncManager::Start() {
    stopping_ = false;
    if (!provider_.IsRunning()) provider_.RunAsync(1);
    std::lock_guard<std::mutex> lock(mutex_);
    checkTimer_ = provider_.timers().ScheduleRepeated(
        kCheckPeriodNs, gate_.Wrap([this] { CheckLocalOverride(); }), TimerOptions::Default);
}

void ConfigSyncManager::Stop() {
    // Also outside the agent's shutdown, a running script is killed rather than waited for.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (checkTimer_) checkTimer_->Cancel();
        checkTimer_.reset();
    }
    if (provider_.IsRunning()) provider_.StopAndWait(true);
}

void ConfigSyncManager::UpdateEventCustomization(const tarvex::zem::tarndb::EventConfigMsg& config) {
    const std::string& key = config.key();
    AP_LOG(LOG_LEVEL_DEBUG).put("ConfigSyncManager: Updating event customization %s", key.c_str());
    if (key.find('|') != std::string::npos) {
        AP_LOG(LOG_LEVEL_WARNING)
            .put("ConfigSyncManager: event key %s holds a '|'; customization ignored", key.c_str());
        return;
    }
    boost::property_tree::ptree event;
    event.put("is_disabled", Bool(config.is_disabled()));
    event.put("sampling_interval", std::to_string(config.sampling_interval()));
    event.put("sensitivity", std::to_string(config.sensitivity()));
    event.put("suppress_alarm", Bool(config.suppress_alarm()));
    event.put("suppress_snmp_trap", Bool(config.suppress_snmp_trap()));
    if (config.has_threshold() && config.has_threshold_floating_point()) {
        AP_LOG(LOG_LEVEL_WARNING)
            .put("ConfigSyncManager: threshold and threshold_floating_point both are configured");
        event.put("threshold", std::to_string(config.threshold()));
    } else if (config.has_threshold()) {
        event.put("threshold", std::to_string(config.threshold()));
    } else if (config.has_threshold_floating_point()) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.17g", config.threshold_floating_point());
        event.put("threshold_floating_point", std::string(text));
    } else {
        AP_LOG(LOG_LEVEL_WARNING)
            .put("ConfigSyncManager: threshold and threshold_floating_point both are not configured");
        event.put("threshold", "0");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = customizations_.find(key);
    if (found != customizations_.not_found()) {
        customizations_.to_iterator(found)->second = event;
    } else {
        customizations_.push_back({key, event});
    }
}

bool ConfigSyncManager::DeleteEventCustomization(const std::string& key) {
    AP_LOG(LOG_LEVEL_DEBUG).put("ConfigSyncManager: Deleting event customization %s", key.c_str());
    if (key.find('|') != std::string::npos) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    customizations_.erase(key);
    return true;
}

void ConfigSyncManager::ClearEventCustomizations() {
    AP_LOG(LOG_LEVEL_DEBUG).put("ConfigSyncManager: Clearing event customizations");
    std::lock_guard<std::mutex> lock(mutex_);
    customizations_.clear();
}

size_t ConfigSyncManager::CustomizationCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return customizations_.size();
}

bool ConfigSyncManager::WriteEventCustomizations() {
    AP_LOG(LOG_LEVEL_DEBUG).put("ConfigSyncManager: Writing event customizations");
    try {
        const std::string tmp =
            boost::filesystem::path(customizationsFile_).replace_extension(".tmp").string();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!Util::WriteJsonFile(tmp, customizations_)) return false;
        }
        boost::filesystem::rename(tmp, customizationsFile_);
        return true;
    } catch (const std::exception& e) {
        AP_LOG(LOG_LEVEL_WARNING).put("Error when serializing event customizations: %s", e.what());
        return false;
    }
}

void ConfigSyncManager::UpdateCentralConfig(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    centralConfig_ = text;
    if (FileExists(overrideFile_)) {
        AP_LOG(LOG_LEVEL_INFO).put("Local config override present, skipping central config update");
        return;
    }
    if (text.empty()) return;
    provider_.dispatcher().Post(gate_.Wrap([this, text] { RunCentralConfigUpdateScript(text); }));
}

bool ConfigSyncManager::RunCentralConfigUpdateScript(const std::string& text) {
    AP_LOG(LOG_LEVEL_DEBUG).put("Calling central config update script with input: %s", text.c_str());
    // The script's bound; it is killed at the agent's shutdown and at Stop as well, so the sync's
    // one thread is never held past any of them.
    constexpr std::chrono::seconds kCentralConfigScriptTimeout{30};
    // What is kept of what the script prints (the text is logged when it fails); the script runs
    // on to its end past it.
    constexpr size_t kCentralConfigScriptOutputBytes = 64 * 1024;
    Util::ChildRequest request;
    request.args = {updateScript_};
    request.input = text;
    request.timeout = kCentralConfigScriptTimeout;
    request.maxOutputBytes = kCentralConfigScriptOutputBytes;
    request.stderrMode = Util::ChildStderr::Merge;
    request.stopRequested = [this] { return stopping_.load(); };
    const Util::ChildResult result = Util::RunChild(request);
    if (!result.Succeeded()) {
        const std::string output = result.end == Util::ChildEnd::Exited
                                       ? "exit " + std::to_string(result.exitCode) + ": " + result.out
                                       : std::string(Util::ChildEndText(result.end)) + ": " + result.out;
        AP_LOG(LOG_LEVEL_WARNING).put("Failed to call central config update script: %s", output.c_str());
        return false;
    }
    return true;
}

void ConfigSyncManager::CheckLocalOverride() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool before = overrideSeen_;
    overrideSeen_ = FileExists(overrideFile_);
    if (before && !overrideSeen_ && !centralConfig_.empty()) {
        AP_LOG(LOG_LEVEL_INFO).put("Central config enabled: triggering config sync");
        const std::string text = centralConfig_;
        provider_.dispatcher().Post(gate_.Wrap([this, text] { RunCentralConfigUpdateScript(text); }));
    }
}

}  // namespace zem::Korvel
