// zem::hostsim::tarndb::FaultPlan: what the simulated database does wrong on purpose,
// per method name ("Modify", "Get", ..., "GetSchema", "Echo"): answer the next calls
// (or every call) with a chosen status code, and delay answers. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/rpc/app_status.h"

namespace zem::hostsim::tarndb {

class FaultPlan {
  public:
    // What to do with one call.
    struct Action {
        std::optional<rpc::AppStatus> fail;  // answer with this status instead
        std::chrono::milliseconds delay{0};  // answer this much later
    };

    // The method names the database serves.
    static bool KnownMethod(const std::string& method);

    // The next `count` calls of the method (count < 0: every call until cleared) end
    // with the code and text. A code of 0 clears the method's failure. False for an
    // unknown method.
    bool Fail(const std::string& method, int32_t code, const std::string& text, int count);
    // Every later call of the method is answered after the delay (0: at once).
    bool Delay(const std::string& method, std::chrono::milliseconds delay);
    // Forgets every failure and delay.
    void Clear();
    // What the next call of the method gets; uses up one counted failure.
    Action Take(const std::string& method);

  private:
    struct Entry {
        int32_t code = 0;
        std::string text;
        int remaining = 0;  // < 0: without end
        std::chrono::milliseconds delay{0};
    };
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

}  // namespace zem::hostsim::tarndb
