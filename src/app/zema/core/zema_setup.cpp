/*
 * Runs the agent's start and stop steps by calling functions that other components place in
 * AppSlots, and turns their results into 0 or -1 with a coded log line. The one piece of state
 * here is the termination flag, which SignalHandler sets and TerminationRequested reads.
 */
#include "app/zema/core/zema_setup.h"

#include <atomic>

#include "app/zema/common/runnable.h"
#include "app/zema/common/zema_constants.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_app.h"
#include "framework/logger.h"
#include "framework/uuid.h"

namespace zem::Korvel {

namespace {

constexpr const char* kComp = "zema";
volatile std::sig_atomic_t terminationRequested = 0;

}  // namespace

int SetUp() {
    if (CallSlot(AppSlots().startHelperLink, "LumoHandler", 0, std::string(zema::kHelperLoginUser),
                 std::string()) == -1) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41504")
            .put("[%s] failed to start lumoHandler", "SetUp");
        return -1;
    }
    return 0;
}

void SetupSignals() {
    // With SIGPIPE ignored, writing to a closed pipe or socket returns an error instead of ending
    // the process.
    for (int ignored : {SIGPIPE}) std::signal(ignored, SIG_IGN);
    std::signal(SIGCHLD, SIG_DFL);
    for (int ignored : {SIGHUP, SIGTSTP, SIGCONT, SIGUSR2, SIGUSR1}) std::signal(ignored, SIG_IGN);
    std::signal(SIGABRT, SignalHandler);
}

// Does nothing but set a flag, since a handler can interrupt code at any point. When SIGABRT comes
// from abort(), the process still ends after the handler returns.
void SignalHandler(int signal) {
    if (signal == SIGINT || signal == SIGABRT || signal == SIGTERM) terminationRequested = 1;
}

bool TerminationRequested() {
    return terminationRequested != 0;
}

int StartSwitchHandler() {
    try {
        // Both caches are loaded before the handler starts, so that it does not begin with empty
        // ones.
        CallSlot(AppSlots().updateCacheMap, "UpdateCacheMap");
        CallSlot(AppSlots().updateMmodeCache, "MmodeConfigTaskUlvo::UpdateCache");
        if (CallSlot(AppSlots().startSwitchHandler, "TrevdHandler", 0) == -1) {
            // Turns the -1 into an Exception, so one catch block logs a failure of any of the
            // three steps.
            throw zema::Exception("the host-daemon handler did not start", -1);
        }
    } catch (const zema::Exception& e) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41524")
            .put("[%s] failed to start switchHandler: %s", "StartSwitchHandler", e.what());
        return -1;
    }
    return 0;
}

void StopSwitchHandler() {
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s] waiting for trevdHandler thread to exit...", "StopSwitchHandler");
    CallSlot(AppSlots().stopSwitchHandler, "TrevdHandler");
}

void SetZemaShutDown() {
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] zema shutting down, setting zema status down", "SetZemaShutDown");
    CallSlot(AppSlots().markZemaShuttingDown, "ZemaHealth::setZemaShuttingDown");
}

// The comparison is exact: an empty reply, as when nothing filled it in, counts as "no".
bool CheckUnusedDaxo() {
    std::string reply;
    CallSlot(AppSlots().invokeHelperCommand, "LumoHandler::InvokeCommand", 0,
             std::string("CheckUnusedDaxo()"), reply);
    const bool unused = reply == "ok";
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Ulvo has unused-DAXO: %s", unused ? "yes" : "no");
    return unused;
}

std::string FormatUuidMsg(const tarvex::zem::UuidMsg& uuid) {
    return UUID(uuid.left(), uuid.right()).ToString();
}

}  // namespace zem::Korvel
