#include "app/zema/ulvo/host_daemon_link.h"

#include <atomic>

#include "app/zema/core/zema_app.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_log.h"

namespace zem::zema {

namespace {
std::atomic<bool> switchHandlerStarted{false};
}  // namespace

int StartSwitchHandler() {
    try {
        TrevdHandler::GetInstance().Start();
    } catch (const Exception& e) {
        ULVO_ERROR("41524").put("[%s] failed to start switchHandler: %s", "StartSwitchHandler", e.what());
        return -1;
    }
    switchHandlerStarted = true;
    return 0;
}

void StopSwitchHandler() {
    if (!switchHandlerStarted.exchange(false)) return;
    // A request, then the join: the thread ends whether or not the agent is shutting down, and
    // the next start attempt can start it again.
    try {
        TrevdHandler::GetInstance().Stop();
        TrevdHandler::GetInstance().Join();
    } catch (const Exception& e) {
        ULVO_ERROR("41524").put("[%s] failed to join switchHandler: %s", "StopSwitchHandler", e.what());
    }
}

int SetUpLumoHandler() {
    LumoHandler::CreateInstance();
    LumoHandler* lumo = LumoHandler::GetInstance();
    lumo->SetLogin(kHelperLoginUser, "");
    if (lumo->Start() != 0) {
        ULVO_ERROR("41504").put("[%s] failed to start zemaLumo.py", "SetUp");
        return -1;
    }
    return 0;
}

void CleanUpLumoHandler() {
    if (LumoHandler* lumo = LumoHandler::GetInstance()) lumo->RemovePermissionAndDeleteUser(kHelperLoginUser);
}

void TerminateLumoHandler() {
    if (LumoHandler* lumo = LumoHandler::GetInstance()) lumo->TerminateZemaLumoPy();
}

void FillHostDaemonLinkSlots(zem::Korvel::ZemaAppSlots& slots) {
    slots.startSwitchHandler = StartSwitchHandler;
    slots.stopSwitchHandler = StopSwitchHandler;
    slots.stopHelperCalls = [] {
        if (LumoHandler* lumo = LumoHandler::GetInstance()) lumo->StopCalls();
    };
    slots.terminateLumoPy = TerminateLumoHandler;
}

}  // namespace zem::zema
