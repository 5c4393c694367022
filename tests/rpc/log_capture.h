// Captures the log lines the logger hands to syslog while a test runs, and turns on
// the debug levels of the logger and the RPC library for that time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::rpc::testing {

class LogCapture {
  public:
    LogCapture() {
        {
            std::lock_guard<std::mutex> lock(mu());
            lines().clear();
        }
        saved_level_ = Logger::logLevel;
        saved_rpc_level_ = rpc::library_log_level;
        Logger::logLevel = LOG_LEVEL_DEBUG;
        rpc::library_log_level = LOG_LEVEL_DEBUG;
        saved_fn_ = Logger::SetSyslogFunction(&Record);
        platform::SetLogSink(&RecordPlatform);
    }
    ~LogCapture() {
        platform::SetLogSink(nullptr);
        Logger::SetSyslogFunction(saved_fn_);
        Logger::logLevel = saved_level_;
        rpc::library_log_level = saved_rpc_level_;
    }

    // Every captured line that contains `text`.
    static std::vector<std::string> Matching(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu());
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    static size_t Count(const std::string& text) { return Matching(text).size(); }
    // Every captured line, for failure messages.
    static std::string All() {
        std::lock_guard<std::mutex> lock(mu());
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }

  private:
    static void Record(int, const char* message) {
        std::lock_guard<std::mutex> lock(mu());
        lines().emplace_back(message);
    }
    static void RecordPlatform(int, const char* component, const std::string& text) {
        std::lock_guard<std::mutex> lock(mu());
        lines().push_back(std::string(component) + " " + text);
    }
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }

    int saved_level_;
    int saved_rpc_level_;
    Logger::SyslogFunction saved_fn_;
};

}  // namespace zem::rpc::testing
