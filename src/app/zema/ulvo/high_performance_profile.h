// The high-performance profile of a host switch: datapath tuning applied by a host-side script
// ("hp_dp_script.py -d <switch name>", run from an argument vector, never through a shell). The
// script may refuse while the host is not in maintenance mode (exit code 1): the switch then
// carries the host property "com.tarvex.zem.pendingUserActions" = "maintenance_mode", 1 goes into
// the pending set, and one HighPerformanceProfileTask waits on its own thread until the host is
// in maintenance mode, applies the profiles again and reports a TransportNodeEventMsg.
//
// Threads: ProcessHighPerformanceProfile runs on "hostSyncTaskThread" (an apply) and on
// "highPerformanceProfileTaskThread" (the task); the script runs only under the manager's lock,
// never twice at once. The running-task pointer is guarded by its own mutex (a leaf), taken by
// Start (host-sync thread) and Complete (the task's thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/zema/common/synchronizable.h"
#include "app/zema/common/vek_message_task.h"
#include "app/zema/common/zema_constants.h"
#include "proto/switching.pb.h"

namespace zem::zema {

class UlvoClock;

inline constexpr const char* kPendingMaintenanceMode = "maintenance_mode";
inline constexpr const char* kHpDpScript = "/usr/lib/tarvex/high-performance-dp/hp_dp_script.py";
// The pending-set value of a profile that waits for maintenance mode.
inline constexpr int32_t kPendingMaintenanceModeCode = 1;

// What the profile code runs and sleeps on; tests replace both. Set before any apply.
struct HighPerformanceProfileSettings {
    // The script's command before "-d <switch name>".
    std::vector<std::string> scriptCommand = {"python3", kHpDpScript};
    // The background task's pause; null: the host-configuration slots' clock, else the wall.
    UlvoClock* clock = nullptr;
    // The persisted host configuration the background task reads.
    std::string hostConfigPath = kHostConfigFile;
};
HighPerformanceProfileSettings& HppSettings();

// The process-wide lock that serialises the script.
class HighPerformanceProfileConfigManager {
  public:
    static Synchronizable& Lock();
};

// The failure text of a script exit code (2, 100, 101, 102, anything else but 0 and 1).
std::string GetDPScriptErrorText(int code, const std::string& output, const std::string& dvsName);

// How long the datapath script may run before its process group is killed (it is killed at the
// agent's shutdown as well); a killed script counts as a failed one.
inline constexpr std::chrono::seconds kDPScriptTimeout{60};
// What is kept of the datapath script's output (standard output and error together, in units of
// 1,000 bytes); the script runs on to its end past it and the rest is dropped.
inline constexpr int kDPScriptOutputKb = 256;

// Runs the script for one switch. True when applied, or pending (1 inserted, property set).
// False after appending the failure text to `errors`.
bool callToDPScript(const std::string& dvsName, std::vector<std::string>& errors, std::set<int32_t>& pending,
                    const std::string& dvsId);
// callToDPScript under the manager's lock.
bool ConfigureHighPerformanceParams(const std::string& dvsName, std::vector<std::string>& errors,
                                    std::set<int32_t>& pending, const std::string& dvsId);
// One switch of an apply: 1 when the pending set holds 1 afterwards, else 0, or -1 when the
// script call failed (the pending-actions property is then cleared).
int ProcessHighPerformanceProfile(const tarvex::zem::switching::HostSwitchMsg& hostSwitch,
                                  std::vector<std::string>& errors, std::set<int32_t>& pending);
// True when a switch of the persisted configuration still waits; `found` false (and false)
// when that configuration cannot be read.
bool IsPendingMaintenanceModePropertyPresent(tarvex::zem::switching::HostConfigMsg& msg, bool& found,
                                             std::string& errorText);

// The background task (at most one at a time). Owned by "highPerformanceProfileTaskThread"
// once queued.
class HighPerformanceProfileTask : public VekMessageTask<tarvex::zem::switching::TransportNodeEventMsg> {
  public:
    HighPerformanceProfileTask(VekMessageSender* sender, const std::string& correlationId,
                               const std::string& replyTo, const std::string& hostId, const std::string& tnId)
        : VekMessageTask(sender, correlationId, replyTo), hostId_(hostId), tnId_(tnId) {}

    // Waits for maintenance mode, applies, reports; see the file's comment. Ends without an
    // event once "highPerformanceProfileTaskThread" is stopping or the agent shuts down: its
    // pauses are cut short by either.
    void Run() override;

    const std::string& HostId() const { return hostId_; }
    const std::string& TnId() const { return tnId_; }

  private:
    std::string hostId_;
    std::string tnId_;
};

// The running task, or a new one queued on "highPerformanceProfileTaskThread". The pointer is
// only compared by callers: the thread owns the task.
HighPerformanceProfileTask* StartHighPerformanceProfileTask(VekMessageSender* sender,
                                                            const std::string& correlationId,
                                                            const std::string& replyTo,
                                                            const std::string& hostId,
                                                            const std::string& tnId);
// Clears the running-task pointer when it points to `task`.
void CompleteHighPerformanceProfileTask(const HighPerformanceProfileTask* task);
// The running task (null: none). For inspection.
const HighPerformanceProfileTask* RunningHighPerformanceProfileTask();

}  // namespace zem::zema
