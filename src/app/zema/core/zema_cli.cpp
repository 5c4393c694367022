/*
 * Connects the agent's operator commands to the work behind them: host reset, options reload,
 * migration and a simulated SmartNIC failover. RegisterZemaCliCommands adds the commands to the
 * server, whose handlers check the arguments, call the matching Cli function and send one reply on
 * each path. The Cli functions take no connection, so they can also be called without the command
 * server. Reset, reload and migration return an error text in which empty means success, while the
 * failover returns a bool and an optional text.
 */
#include "app/zema/core/zema_cli.h"

#include "app/zema/common/options.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/ulvo/smartnic_manager.h"
#include "framework/cli/cli_command.h"
#include "framework/cli/failover_arguments.h"
#include "framework/logger.h"

#include <atomic>

namespace zem::Korvel {
namespace {

constexpr const char* kComp = "framework";

void HandleReset(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("CliServer: resetting host");
    const std::string error = CliResetHost();
    if (error.empty()) {
        server.Reply(conn, "Removed all host switches and logical switches");
    } else {
        server.ReplyError(conn, error);
    }
}

// The path is not typed by the operator: it is the data pointer that RegisterZemaCliCommands
// stored with the command. It must be a non-null C string, as it is converted to std::string here.
void HandleReloadOptions(CliServer& server, unixctl_conn* conn, int, const char*[], const void* path) {
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("CliServer: reloading zema options from file");
    const std::string error = CliReloadOptions(static_cast<const char*>(path));
    if (error.empty()) {
        server.Reply(conn, "Reloaded zema options from file");
    } else {
        server.ReplyError(conn, error);
    }
}

void HandleMigration(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void*) {
    // argv[0] is the command name, so a count of 1 means no words were given: the reply is empty
    // and nothing is scheduled.
    if (argc <= 1) {
        server.Reply(conn, "");
        return;
    }
    std::string line = argv[0];
    bool vmPorts = false;
    bool kernelNics = false;
    // Word order and repeats do not matter. The full line is rebuilt only for the log and the
    // error reply.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        line += " " + word;
        if (word == "vm_ports") vmPorts = true;
        if (word == "brak_pnic") kernelNics = true;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("CliServer: %s.", line.c_str());
    // Refused only if no known word was found: "zema/migration foo" is an error, while
    // "zema/migration vm_ports foo" goes ahead with the VM ports alone.
    if (!vmPorts && !kernelNics) {
        server.ReplyError(conn, "Invalid command: " + line);
        return;
    }
    const std::string error = CliScheduleMigration(vmPorts, kernelNics);
    if (!error.empty()) {
        server.ReplyError(conn, error);
        return;
    }
    // With both words the reply reads "scheduled task to prepare vms ports and migrate
    // braks/pnics". It confirms the scheduling, not the end of the migration.
    std::string reply = "scheduled task to";
    if (vmPorts) reply += " prepare vms ports";
    if (vmPorts && kernelNics) reply += " and";
    if (kernelNics) reply += " migrate braks/pnics";
    server.Reply(conn, reply);
}

void HandleSimulateSnicFailover(CliServer& server, unixctl_conn* conn, int argc, const char* argv[],
                                const void*) {
    // Has to come first, since argv[1] to argv[4] are read below without a further check.
    const std::string rejected = SimulateFailoverArgumentError(argc, argv);
    if (!rejected.empty()) {
        ZEM_LOG(LOG_LEVEL_WARNING, kComp).put("CliServer: %s", rejected.c_str());
        server.ReplyError(conn, rejected);
        return;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("CliServer: SimulateSNFailover on dvs [%s] and failed SN [%s], new active SN [%s], reason [%s]",
             argv[1], argv[2], argv[3], argv[4]);
    CliSimulateSnicFailover(argv[1], argv[2], argv[3], argv[4]);
    server.Reply(conn, "SimulateSNFailover done");
}

constexpr CliCommand kReset = {"zema/reset", "", 0, 0, CliRegistration::kAlways, HandleReset, nullptr};
constexpr CliCommand kReloadOptions = {"zema/reload_options", "",     0, 0, CliRegistration::kAlways,
                                       HandleReloadOptions,   nullptr};
constexpr CliCommand kMigration = {"zema/migration",         "[vm_ports] [brak_pnic]", 0,      2,
                                   CliRegistration::kAlways, HandleMigration,          nullptr};

constexpr CliCommand kSimulateSnicFailover = {
    "simulate-snic-failover",   kFailoverUsage, 4, 4, CliRegistration::kSmartNICHost,
    HandleSimulateSnicFailover, nullptr};

}  // namespace

bool CliSimulateSnicFailover(const std::string& dvsId, const std::string& failedSn,
                             const std::string& newActiveSn, const std::string& reason, std::string* error) {
    // Shared by all calls and atomic, so simultaneous simulations get different operation ids. The
    // first in a process is "simulate-snic-failover-1"; a call without a manager uses up no
    // number.
    static std::atomic<uint64_t> counter{0};
    zema::SmartNICManager* manager = zema::SmartNICManager::GetInstance();
    std::string text;
    bool ok = false;
    if (manager == nullptr) {
        text = "SmartNIC manager not initialized";
    } else {
        const std::string opId = "simulate-snic-failover-" + std::to_string(++counter);
        ok = manager->ProcessFailOverEvent(dvsId, failedSn, newActiveSn, reason, opId, text);
    }
    // The caller may pass null if it does not want the text. Otherwise it is overwritten on
    // success too, so the returned bool decides and not the text.
    if (error != nullptr) *error = text;
    return ok;
}

std::string CliResetHost() {
    // Tested by hand so that a missing slot yields an error text; an empty string here would be
    // reported to the operator as a completed reset.
    const auto& cleanup = AppSlots().hostSwitchAndLsCleanup;
    if (!cleanup) {
        LogMissingOnce("ZemManager::HostSwitchAndLSCleanup");
        return "The host-switch manager is not running";
    }
    return cleanup();
}

std::string CliReloadOptions(const std::string& path) {
    return zema::ReloadOptions(path);
}

std::string CliScheduleMigration(bool vmPorts, bool kernelNics) {
    zema::Runnable* task = CallSlot(AppSlots().makeVnicMigrationTask, "VnicMigrationTask",
                                    static_cast<zema::Runnable*>(nullptr), vmPorts, kernelNics);
    // Keeps a null task from reaching the host config queue. Past this point the result is that of
    // AddHostConfigTask, where empty again means success.
    if (task == nullptr) return "VnicMigrationTask could not be created";
    return zema::AddHostConfigTask(task);
}

bool RegisterZemaCliCommands(CliServer& server, const char* optionsPath) {
    // The constant carries a null data pointer, so a copy is given the path. Only the address is
    // stored: the string behind optionsPath must stay valid for as long as the command can run.
    CliCommand reload = kReloadOptions;
    reload.data = optionsPath;
    // Registration stops at the first command that fails, and those added before it are not
    // removed here, so false can mean that some commands are already available.
    return server.AddCommand(kReset) && server.AddCommand(reload) && server.AddCommand(kMigration) &&
           server.AddCommand(kSimulateSnicFailover, "set/lib-sndemux/loglevel");
}

}  // namespace zem::Korvel
