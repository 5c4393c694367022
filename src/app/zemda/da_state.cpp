#include "app/zemda/da_state.h"

#include "app/zemda/da.h"
#include "app/zemda/zemda_log.h"

namespace ZemUlvoDa {

using tarvex::zem::oxa::DcMsg;
using tarvex::zem::oxa::OxaMsg;
using TimerId = Da::TimerId;

namespace {
void Info(const char* text) {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("%s", text);
}
}  // namespace

// ---- Defaults.

State* State::Unexpected(const char* event) {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Unexpected Event: %s in state: %s", event, GetName());
    return this;
}

State* State::HandlePmqClientRegAck(Da&) {
    return Unexpected("PmqClientRegAck");
}
State* State::HandleSyncInit(Da&) {
    return Unexpected("SyncInit");
}
State* State::HandleAck(Da&) {
    return Unexpected("Ack");
}
State* State::HandleConnectSuccess(Da&) {
    return Unexpected("ConnectSuccess");
}
State* State::HandleConnectFailure(Da&) {
    return Unexpected("ConnectFailure");
}
State* State::HandleAckTimeout(Da&) {
    return Unexpected("AckTimeOut");
}
State* State::HandleFetchFullSyncSuccess(Da&) {
    return Unexpected("FetchFullSyncSuccess");
}
State* State::HandleFetchFullSyncRwError(Da&) {
    return Unexpected("FetchFullSyncRwError");
}
State* State::HandleFetchFullSyncTimeout(Da&) {
    return Unexpected("FetchFullSyncTimeout");
}
State* State::HandleFetchUpdatesTimeout(Da&) {
    return Unexpected("FetchUpdatesTimeout");
}
State* State::HandleFetchUpdatesSuccess(Da&) {
    return Unexpected("FetchUpdatesSuccess");
}
State* State::HandleFetchUpdatesRwError(Da&) {
    return Unexpected("FetchUpdatesRwError");
}
State* State::HandleHeartbeatTimeout(Da&) {
    return Unexpected("HeartbeatTimeout");
}

// ---- Init.

Init* Init::GetInstance() {
    static Init instance;
    return &instance;
}

State* Init::HandlePmqClientClose(Da&) {
    Info("Event: PmqClientClose in Init state");
    return this;
}

State* Init::HandlePmqClientRegAck(Da& da) {
    Info("Handling PmqClientRegAck Event in Init State");
    da.StartHelperThen([](Da& d) {
        d.dataCollector->Connect();
        d.communicationHandler->SendSyncInitRequest();
        d.ArmTimer(TimerId::kAck);
    });
    Info("DA FSM Tansition From:Init To:CollectFullSync");
    return CollectFullSync::GetInstance();
}

// ---- CollectFullSync.

CollectFullSync* CollectFullSync::GetInstance() {
    static CollectFullSync instance;
    return &instance;
}

void CollectFullSync::RestartHelper(Da& da) {
    da.CloseCollector();
    da.StartHelperThen([](Da& d) { d.dataCollector->Connect(); });
}

State* CollectFullSync::SendFullSync(Da& da) {
    da.communicationHandler->SendMsg(da.fullSyncMsg);
    ZEMDA_LOG(LOG_LEVEL_INFO)
        .put("Sent Full sync Data to MP, chunk message size: %d", da.fullSyncMsg.inventory_objects_size());
    da.ArmTimer(TimerId::kAck);
    da.pendingUpdates.clear();
    da.dataCollector->FetchUpdates(da.pendingUpdates);
    da.ArmTimer(TimerId::kFetchUpdates);
    da.pendingSyncInit = true;
    da.ArmTimer(TimerId::kHeartbeat);
    if (da.vmConfigHandler) da.vmConfigHandler->SyncVmConfigs(da.fullSyncMsg);
    da.fullSyncMsg.Clear();
    Info("DA FSM Tansition From:CollectFullSync To:CollectUpdates");
    return CollectUpdates::GetInstance();
}

State* CollectFullSync::HandlePmqClientClose(Da& da) {
    Info("Handling PmqClientClose Event in CollectFullSync State");
    da.CancelTimer(TimerId::kAck);
    da.CancelTimer(TimerId::kFetchFullSync);
    da.pendingSyncInit = true;
    da.fullSyncMsg.Clear();
    da.CloseCollector();
    Info("DA FSM Tansition From:CollectFullSync To:Init");
    return Init::GetInstance();
}

State* CollectFullSync::HandleSyncInit(Da& da) {
    Info("Handling SyncInit Event in CollectFullSync State");
    if (!da.pendingSyncInit) {
        Info("No pending sync init in CollectFullSync State");
        return this;
    }
    da.CancelTimer(TimerId::kAck);
    da.pendingSyncInit = false;
    if (da.fullSyncMsg.has_message_type()) return SendFullSync(da);
    Info("Full Sync Data not yet available");
    return this;
}

State* CollectFullSync::HandleConnectSuccess(Da& da) {
    Info("Handling ConnectSuccess Event in CollectFullSync State");
    da.dataCollector->FetchFullSync(da.fullSyncMsg);
    da.ArmTimer(TimerId::kFetchFullSync);
    return this;
}

State* CollectFullSync::HandleConnectFailure(Da& da) {
    Info("Handling ConnectFailure Event in CollectFullSync State");
    RestartHelper(da);
    return this;
}

State* CollectFullSync::HandleAckTimeout(Da& da) {
    Info("Handling AckTimeout Event in CollectFullSync State");
    da.DropTimer(TimerId::kAck);
    da.communicationHandler->SendSyncInitRequest();
    da.ArmTimer(TimerId::kAck);
    return this;
}

State* CollectFullSync::HandleFetchFullSyncSuccess(Da& da) {
    Info("Handling FetchFullSyncSuccess Event in CollectFullSync State");
    da.CancelTimer(TimerId::kFetchFullSync);
    if (!da.fullSyncMsg.has_message_type()) {
        Info("Full sync message is empty, retrying to fetch full sync");
        da.dataCollector->FetchFullSync(da.fullSyncMsg);
        da.ArmTimer(TimerId::kFetchFullSync);
        return this;
    }
    if (!da.pendingSyncInit) return SendFullSync(da);
    Info("Receiving a SyncInit from MP is pending");
    return this;
}

State* CollectFullSync::HandleFetchFullSyncRwError(Da& da) {
    Info("Handling FetchFullSyncRwError Event in CollectFullSync State");
    da.CancelTimer(TimerId::kFetchFullSync);
    RestartHelper(da);
    return this;
}

State* CollectFullSync::HandleFetchFullSyncTimeout(Da& da) {
    Info("Handling FetchFullSyncTimeout Event in CollectFullSync State");
    da.DropTimer(TimerId::kFetchFullSync);
    RestartHelper(da);
    return this;
}

// ---- CollectUpdates.

CollectUpdates* CollectUpdates::GetInstance() {
    static CollectUpdates instance;
    return &instance;
}

void CollectUpdates::SendUpdates(Da& da) {
    OxaMsg msg;
    msg.set_message_type(tarvex::zem::oxa::UPDATES);
    // One message carries at most kMaxObjectsPerUpdate objects; the rest go after the next ACK.
    while (!da.pendingUpdates.empty() &&
           static_cast<size_t>(msg.inventory_objects_size()) < Da::kMaxObjectsPerUpdate) {
        DcMsg& dc = da.pendingUpdates.front();
        if (dc.has_inventory_object()) {
            *msg.add_inventory_objects() = dc.inventory_object();
        } else {
            ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Fetched message does not have inventory object. Ignoring it.");
        }
        da.pendingUpdates.pop_front();
    }
    da.communicationHandler->SendMsg(msg);
    ZEMDA_LOG(LOG_LEVEL_INFO)
        .put("Sent Updates Data to MP, chunk message size: %d", msg.inventory_objects_size());
    da.CancelTimer(TimerId::kHeartbeat);
    da.ArmTimer(TimerId::kHeartbeat);
    da.ArmTimer(TimerId::kAck);
    da.pendingAck = true;
    if (da.vmConfigHandler) da.vmConfigHandler->SyncVmConfigs(msg);
}

State* CollectUpdates::HandlePmqClientClose(Da& da) {
    Info("Handling PmqClientClose Event in CollectUpdates State");
    da.CancelTimer(TimerId::kAck);
    da.CancelTimer(TimerId::kFetchUpdates);
    da.CancelTimer(TimerId::kHeartbeat);
    da.pendingAck = true;
    da.pendingUpdates.clear();
    da.CloseCollector();
    Info("DA FSM Tansition From:CollectUpdates To:Init");
    return Init::GetInstance();
}

State* CollectUpdates::HandleSyncInit(Da& da) {
    Info("Handling SyncInit Event in CollectUpdates State");
    da.CancelTimer(TimerId::kAck);
    da.CancelTimer(TimerId::kFetchUpdates);
    da.CancelTimer(TimerId::kHeartbeat);
    da.pendingAck = true;
    da.pendingUpdates.clear();
    da.CloseCollector();
    da.dataCollector->Connect();
    da.pendingSyncInit = false;
    Info("DA FSM Tansition From:CollectUpdates To:CollectFullSync");
    return CollectFullSync::GetInstance();
}

State* CollectUpdates::HandleAck(Da& da) {
    Info("Handling Ack Event in CollectUpdates State");
    if (!da.pendingAck) {
        Info("No pending Ack in CollectUpdates State");
        return this;
    }
    da.CancelTimer(TimerId::kAck);
    da.pendingAck = false;
    if (da.pendingUpdates.empty()) {
        Info("No updates to send to MP");
    } else {
        SendUpdates(da);
    }
    return this;
}

State* CollectUpdates::Resync(Da& da) {
    da.CancelTimer(TimerId::kFetchUpdates);
    da.pendingUpdates.clear();
    da.CloseCollector();
    da.dataCollector->Connect();
    da.communicationHandler->SendSyncInitRequest();
    da.ArmTimer(TimerId::kAck);
    da.CancelTimer(TimerId::kHeartbeat);
    Info("DA FSM Tansition From:CollectUpdates To:CollectFullSync");
    return CollectFullSync::GetInstance();
}

State* CollectUpdates::HandleAckTimeout(Da& da) {
    Info("Handling AckTimeout Event in CollectUpdates State");
    da.DropTimer(TimerId::kAck);
    return Resync(da);
}

State* CollectUpdates::RestartAndResync(Da& da) {
    da.CancelTimer(TimerId::kAck);
    da.pendingAck = true;
    da.pendingUpdates.clear();
    da.CloseCollector();
    da.StartHelperThen([](Da& d) {
        d.dataCollector->Connect();
        d.communicationHandler->SendSyncInitRequest();
        d.ArmTimer(TimerId::kAck);
    });
    da.CancelTimer(TimerId::kHeartbeat);
    Info("DA FSM Tansition From:CollectUpdates To:CollectFullSync");
    return CollectFullSync::GetInstance();
}

State* CollectUpdates::HandleFetchUpdatesTimeout(Da& da) {
    Info("Handling FetchUpdatesTimeout Event in CollectUpdates State");
    da.DropTimer(TimerId::kFetchUpdates);
    return RestartAndResync(da);
}

State* CollectUpdates::HandleFetchUpdatesRwError(Da& da) {
    Info("Handling FetchUpdatesRwError Event in CollectUpdates State");
    da.CancelTimer(TimerId::kFetchUpdates);
    return RestartAndResync(da);
}

State* CollectUpdates::HandleFetchUpdatesSuccess(Da& da) {
    ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Handling FetchUpdatesSuccess Event in CollectUpdates State");
    da.CancelTimer(TimerId::kFetchUpdates);
    if (da.pendingUpdates.size() > Da::kMaxPendingUpdates) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .put("%zu updates wait for an ACK from MP, more than %zu: resynchronising",
                 da.pendingUpdates.size(), Da::kMaxPendingUpdates);
        da.CancelTimer(TimerId::kAck);
        da.pendingAck = true;
        return Resync(da);
    }
    if (da.pendingAck) {
        Info("waiting for ack from MP to send updates");
    } else if (!da.pendingUpdates.empty()) {
        SendUpdates(da);
    }
    da.dataCollector->FetchUpdates(da.pendingUpdates);
    da.ArmTimer(TimerId::kFetchUpdates);
    return this;
}

State* CollectUpdates::HandleHeartbeatTimeout(Da& da) {
    Info("Handling HeartbeatTimeout Event in CollectUpdates State");
    da.DropTimer(TimerId::kHeartbeat);
    OxaMsg heartbeat;
    heartbeat.set_message_type(tarvex::zem::oxa::UPDATES);
    heartbeat.set_command(tarvex::zem::oxa::HEARTBEAT);
    da.communicationHandler->SendMsg(heartbeat);
    Info("Sent Heartbeat Msg to MP");
    da.pendingAck = true;
    da.ArmTimer(TimerId::kHeartbeat);
    da.ArmTimer(TimerId::kAck);
    return this;
}

}  // namespace ZemUlvoDa
