// ZemManager's host-wide operations: the restore of an upgrade's backup and the removal of
// every host switch and logical switch. Each runs on its caller's thread (the start-up thread,
// the CLI server's thread) and keeps nothing between calls.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "app/zema/common/util.h"
#include "app/zema/common/zema_constants.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/tarndb/logical_switch_tasks.h"
#include "app/zema/ulvo/owned_file.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "framework/util/shutdown_pipe.h"

namespace zem::Korvel {

namespace sw = tarvex::zem::switching;

namespace {

// The backup is applied as root: only a regular file of this process's user that nobody else
// may write is trusted. Empty when it may be read, else why not.
std::string UnsafeBackupReason(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != geteuid()) return "it is not owned by uid " + std::to_string(geteuid());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it is writable by group or others";
    return std::string();
}

bool ApplyHostConfig(const sw::HostConfigMsg& msg, bool upgradeCase, bool reset, sw::HostConfigMsg& reply) {
    return CallSlot(AppSlots().applyHostConfig, "HostConfigTaskUlvo::ApplyHostConfig", false, msg,
                    upgradeCase, reset, reply);
}

// A step of the reset that failed: an ERROR with `code`, or, once the agent's stop began (which
// is what cut the step short), one INFO line, as a stop is no fault.
void LogResetFailure(const char* code, const char* self, const std::string& text) {
    if (Util::IsShuttingDown()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] cut short by the stop: %s", self, text.c_str());
        return;
    }
    ULVO_ERROR(code).put("[%s] %s", self, text.c_str());
}

}  // namespace

void ZemManager::RestoreHostSwitch() {
    RestoreHostSwitchFrom(zema::kUpgradeBackupHostConfig, zema::kUpgradeRestoredHostConfig);
}

void ZemManager::RestoreHostSwitchFrom(const std::string& backup, const std::string& restored) {
    const char* self = "RestoreHostSwitch";
    struct stat st {};
    if (lstat(backup.c_str(), &st) != 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Could not find backup host config - not an upgrade");
        return;
    }
    std::string unsafe = UnsafeBackupReason(st);
    std::string bytes;
    // The read checks the folder too and opens without following a link, so the file checked is
    // the file read; a refusal sets `unsafe`.
    if (unsafe.empty()) zema::ReadOwnedFile(backup, bytes, unsafe);
    if (!unsafe.empty()) {
        ULVO_ERROR("41531").put("[%s] backup host config [%s] not used: %s", self, backup.c_str(),
                                unsafe.c_str());
        return;
    }
    sw::HostConfigMsg msg;
    if (!msg.ParseFromString(bytes)) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Error: Could not parse backup host config");
        return;
    }
    const std::string text = msg.DebugString();
    ULVO_LOG(LOG_LEVEL_INFO).put("Upgrading - restoring backup HostConfigMsg [%s]", text.c_str());
    if (text.empty()) {
        ULVO_ERROR("41531").put("[%s] HostConfigMsg retrieved from backup is empty", self);
        return;
    }
    // The backup is applied once: one that fails is set aside under a name of its own, so that
    // a later start does not apply it again over newer configurations.
    const std::string failed = backup + ".failed";
    const auto setAside = [&](const std::string& why) {
        std::remove(failed.c_str());
        const bool moved = std::rename(backup.c_str(), failed.c_str()) == 0;
        ULVO_ERROR("41531").put(
            "[%s] ApplyHostConfig of the backup failed (%s); backup %s [%s], not applied again", self,
            why.c_str(), moved ? "moved to" : "could not be moved to", failed.c_str());
    };
    sw::HostConfigMsg reply;
    bool ok = false;
    try {
        ok = ApplyHostConfig(msg, true, false, reply);
    } catch (const std::exception&) {
        ULVO_ERROR("41531").put("[%s] ApplyHostConfig caught exception", self);
        setAside("exception");
        throw;
    }
    if (!ok) {
        setAside(reply.result_message());
        return;
    }
    std::remove(restored.c_str());
    std::rename(backup.c_str(), restored.c_str());
}

std::string ZemManager::REST_RemoveHostSwitch() {
    const char* self = "REST_RemoveHostSwitch";
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] clearing HostConfig...\n", self);
    const sw::HostConfigMsg empty;
    sw::HostConfigMsg reply;
    if (!ApplyHostConfig(empty, false, true, reply) && reply.result_code() == 0) {
        // No apply ran (or it failed without a code): never reported as success.
        reply.set_result_code(8700);
        if (reply.result_message().empty())
            reply.set_result_message("Host configuration could not be applied");
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] ApplyHostConfig reply: [%s]\n", self, reply.ShortDebugString().c_str());
    if (reply.result_code() != 0) {
        LogResetFailure("41531", self, "ApplyHostConfig error, Error: " + reply.result_message());
        return reply.result_message().empty() ? "ErrorCode=" + std::to_string(reply.result_code())
                                              : reply.result_message();
    }
    return std::string();
}

std::string ZemManager::HostSwitchAndLSCleanup() {
    const std::string error = REST_RemoveHostSwitch();
    if (!error.empty()) {
        LogResetFailure("42074", "HostSwitchAndLSCleanup",
                        "Failed to cleanup HostSwitches on host: " + error);
        return error;
    }
    if (zema::IsUlvoHost()) return MP_RemoveAllLogicalSwitches();
    return std::string();
}

std::string ZemManager::MP_RemoveAllLogicalSwitches() {
    const char* self = "MP_RemoveAllLogicalSwitches";
    sw::LogicalSwitchBulkMsg bulk;
    bulk.set_kind(0);
    std::string bytes;
    bulk.SerializeToString(&bytes);
    zema::LogicalSwitchFullSyncTask task(nullptr, std::string(), std::string(), bytes);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Performing logical switch full sync using message: [%s]\n", self,
             bulk.ShortDebugString().c_str());
    std::string error;
    try {
        task.Run();
        // The helper's own failure is the caller's failure too.
        if (task.Result() != 0) error = "Failed to remove all logical switches, error: " + task.ResultText();
    } catch (const std::exception& e) {
        error = std::string("Failed to remove all logical switches, error: ") + e.what();
    } catch (...) {
        error = "Failed to remove all logical switches, unknown error";
    }
    if (!error.empty()) LogResetFailure("41539", self, error + "\n");
    return error;
}

}  // namespace zem::Korvel
