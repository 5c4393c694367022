// Monitor sessions: one server stream per virtual database carrying every statement
// that any module wants there; updates fan out to the interested modules and a
// barrier goes to every module that received updates since the previous one.
#include <boost/uuid/uuid_io.hpp>
#include <utility>

#include "framework/logger.h"
#include "tarndb/log_level.h"
#include "tarndb/tarndb_client.h"

namespace zem::tarndb {

using namespace tarvex::zem::tarndb;

// One monitor stream. Deletes itself when the stream ends.
class TarnDbClient::MonitorResponseObserver : public rpc::CallObserver<MonitorResponseMsg> {
  public:
    MonitorResponseObserver(WeakPtr client, uint16_t vdb_id) : client_(std::move(client)), vdb_id_(vdb_id) {}
    void Next(const MonitorResponseMsg& response) override {
        auto client = client_.lock();
        if (!client) {
            TDB_LOG(LOG_LEVEL_DEBUG).put("MonitorResponseObserver: TarnDbClient is already destroyed");
            return;
        }
        client->OnMonitorUpdate(vdb_id_, response);
    }
    void CallStatus(const rpc::Status& status) override {
        if (auto client = client_.lock()) {
            client->OnMonitorEnd(vdb_id_, this, status);
        } else {
            TDB_LOG(LOG_LEVEL_DEBUG).put("MonitorResponseObserver: TarnDbClient is already destroyed");
        }
        delete this;
    }

  private:
    WeakPtr client_;
    uint16_t vdb_id_;
};

// Logs what the server now monitors; deletes itself when the call ends.
class TarnDbClient::ConfigureMonitorResponseObserver : public rpc::CallObserver<ConfigureMonitorResponseMsg> {
  public:
    void Next(const ConfigureMonitorResponseMsg& response) override {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("Object types and ids currently monitored by TarnDB: %s", response.DebugString().c_str());
    }
    void CallStatus(const rpc::Status&) override { delete this; }
};

namespace {

void LogNoSession(uint16_t vdb_id) {
    TDB_LOG(LOG_LEVEL_ERROR).tag("TDB103").put("Unable to find monitor session for vdb_id %u", vdb_id);
}

std::string TypeName(int type) {
    return ObjectType_Name(static_cast<ObjectType>(type));
}

}  // namespace

void TarnDbClient::GenerateMonitorId(uint16_t vdb_id) {
    sessions_[vdb_id] = uuid_generator_();
}

void TarnDbClient::SetupMonitor(uint16_t vdb_id, const boost::uuids::uuid& monitor_id) {
    if (!stub_) return;
    auto* observer = new MonitorResponseObserver(weak_from_this(), vdb_id);
    MonitorRequestMsg request;
    request.set_monitor_request_id(boost::uuids::to_string(monitor_id));
    request.set_vdb_id(vdb_id);
    auto vdb_statements = statements_.find(vdb_id);
    if (vdb_statements != statements_.end()) {
        for (auto it = vdb_statements->second.begin(); it != vdb_statements->second.end();) {
            if (check_server_schema_ && !IsObjectInServerSchema(static_cast<ObjectType>(it->first))) {
                TDB_LOG(LOG_LEVEL_DEBUG)
                    .put("Removing object type %s from Monitor as server schema does not support it",
                         TypeName(it->first).c_str());
                it = vdb_statements->second.erase(it);
                continue;
            }
            if (!request.add_statements()->ParseFromString(it->second))
                request.mutable_statements()->RemoveLast();
            ++it;
        }
    }
    auto handle = stub_->Monitor(context_, request, observer);
    if (!handle) {
        delete observer;
        return;
    }
    monitor_calls_[vdb_id] = handle;
    monitor_observers_[vdb_id] = observer;
}

void TarnDbClient::SetupMonitors() {
    if (sessions_.empty() && create_default_session_) GenerateMonitorId(1);
    for (const auto& [vdb_id, monitor_id] : sessions_) SetupMonitor(vdb_id, monitor_id);
}

bool TarnDbClient::AddMonitorSession(uint16_t vdb_id) {
    Lock guard(*lock_);
    if (sessions_.count(vdb_id) != 0) {
        TDB_LOG(LOG_LEVEL_ERROR)
            .tag("TDB104")
            .put("An existing monitor session for vdb_id %u already exists", vdb_id);
        return false;
    }
    GenerateMonitorId(vdb_id);
    if (stub_) SetupMonitor(vdb_id, sessions_[vdb_id]);
    return true;
}

bool TarnDbClient::RemoveMonitorSession(uint16_t vdb_id) {
    Lock guard(*lock_);
    if (sessions_.erase(vdb_id) == 0) {
        LogNoSession(vdb_id);
        return false;
    }
    update_callbacks_.erase(vdb_id);
    barrier_callbacks_.erase(vdb_id);
    statements_.erase(vdb_id);
    interests_.erase(vdb_id);
    barrier_pending_.erase(vdb_id);
    monitor_observers_.erase(vdb_id);
    // The server drops the session's monitor when its stream ends.
    auto call = monitor_calls_.find(vdb_id);
    if (call != monitor_calls_.end()) {
        auto handle = call->second;
        monitor_calls_.erase(call);
        if (handle) handle->Cancel();
    }
    return true;
}

bool TarnDbClient::EnableMonitorSessionCreation() {
    Lock guard(*lock_);
    if (session_creation_enabled_) return true;
    if (!HoldsAllStubs()) return false;
    session_creation_enabled_ = true;
    SetupMonitors();
    return true;
}

bool TarnDbClient::RegisterMonitorCallback(uint32_t module_id, const UpdateCallback& update,
                                           const BarrierCallback& barrier, uint16_t vdb_id) {
    Lock guard(*lock_);
    if (vdb_id != 1 && sessions_.count(vdb_id) == 0) {
        LogNoSession(vdb_id);
        return false;
    }
    if (!update_callbacks_[vdb_id].emplace(module_id, update).second) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("TarnDbClient already has a callback registered formodule_id: %u", module_id);
        return false;
    }
    if (!barrier_callbacks_[vdb_id].emplace(module_id, barrier).second) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("TarnDbClient already has a barrier callbackregistered for module_id: %u", module_id);
        return false;
    }
    return true;
}

bool TarnDbClient::ConfigureMonitor(const Statements& add, const Statements& remove, uint32_t module_id,
                                    uint16_t vdb_id) {
    Lock guard(*lock_);
    if (vdb_id != 1 && sessions_.count(vdb_id) == 0) {
        LogNoSession(vdb_id);
        return false;
    }
    ConfigureMonitorRequestMsg request;
    for (const auto& statement : remove) {
        if (!statement.has_object()) {
            TDB_LOG(LOG_LEVEL_ERROR).tag("TDB105").put("MonitorStatementMsg is missing StatementMsg");
            return false;
        }
        const int type = statement.object().object_type();
        const std::string name = TypeName(type);
        auto vdb_statements = statements_.find(vdb_id);
        if (vdb_statements == statements_.end()) {
            TDB_LOG(LOG_LEVEL_ERROR)
                .tag("TDB106")
                .put("No existing monitor found for the given vdb_id %u", vdb_id);
            return false;
        }
        auto stored = vdb_statements->second.find(type);
        if (stored == vdb_statements->second.end()) {
            TDB_LOG(LOG_LEVEL_ERROR)
                .tag("TDB107")
                .put("No existing monitor found for the given object type: %s", name.c_str());
            return false;
        }
        if (stored->second != statement.SerializeAsString()) {
            TDB_LOG(LOG_LEVEL_ERROR)
                .tag("TDB108")
                .put("MonitorStatementMsg for object_type: %s does not match any existing monitor",
                     name.c_str());
            return false;
        }
        auto vdb_interests = interests_.find(vdb_id);
        if (vdb_interests == interests_.end()) {
            TDB_LOG(LOG_LEVEL_ERROR).tag("TDB109").put("No module ids found for the given vdb_id %u", vdb_id);
            return false;
        }
        auto modules = vdb_interests->second.find(type);
        if (modules == vdb_interests->second.end()) {
            TDB_LOG(LOG_LEVEL_ERROR)
                .tag("TDB110")
                .put("No module ids associated with the given object type: %s", name.c_str());
            return false;
        }
        if (modules->second.erase(module_id) == 0) {
            TDB_LOG(LOG_LEVEL_ERROR)
                .tag("TDB110")
                .put("No module id %u associated with the given object type: %s", module_id, name.c_str());
            return false;
        }
        if (modules->second.empty()) {
            vdb_statements->second.erase(stored);
            if (vdb_statements->second.empty()) statements_.erase(vdb_statements);
            vdb_interests->second.erase(modules);
            if (vdb_interests->second.empty()) interests_.erase(vdb_interests);
            *request.add_remove() = statement;
        }
    }
    for (const auto& statement : add) {
        if (!statement.has_object()) {
            TDB_LOG(LOG_LEVEL_ERROR).tag("TDB105").put("MonitorStatementMsg is missing StatementMsg");
            return false;
        }
        const int type = statement.object().object_type();
        const std::string text = statement.SerializeAsString();
        auto& vdb_statements = statements_[vdb_id];
        auto stored = vdb_statements.find(type);
        if (stored == vdb_statements.end()) {
            vdb_statements.emplace(type, text);
            *request.add_add() = statement;
        } else if (stored->second != text) {
            TDB_LOG(LOG_LEVEL_ERROR)
                .tag("TDB111")
                .put(
                    "An existing monitor for the object type: %s with different MonitorStatementMsg already "
                    "exists",
                    TypeName(type).c_str());
            return false;
        }
        interests_[vdb_id][type].insert(module_id);
    }
    auto session = sessions_.find(vdb_id);
    if (HoldsAllStubs() && (request.add_size() > 0 || request.remove_size() > 0) &&
        session_creation_enabled_ && session != sessions_.end()) {
        request.set_monitor_request_id(boost::uuids::to_string(session->second));
        request.set_vdb_id(vdb_id);
        auto* observer = new ConfigureMonitorResponseObserver();
        if (!stub_->ConfigureMonitor(context_, request, observer)) delete observer;
    }
    return true;
}

bool TarnDbClient::UpdateMonitor(const StatementUpdates& updates, uint16_t vdb_id) {
    Lock guard(*lock_);
    if (vdb_id != 1 && sessions_.count(vdb_id) == 0) {
        LogNoSession(vdb_id);
        return false;
    }
    auto vdb_statements = statements_.find(vdb_id);
    if (vdb_statements == statements_.end()) {
        TDB_LOG(LOG_LEVEL_ERROR)
            .tag("TDB106")
            .put("No existing monitor found for the given vdb_id %u", vdb_id);
        return false;
    }
    ConfigureMonitorRequestMsg request;
    std::unordered_map<int, std::string> changed;
    for (const auto& update : updates) {
        const int type = update.object_type();
        const std::string name = TypeName(type);
        auto stored = vdb_statements->second.find(type);
        if (stored == vdb_statements->second.end()) {
            TDB_LOG(LOG_LEVEL_ERROR)
                .tag("TDB112")
                .put("Monitor for the object type: %s not found", name.c_str());
            return false;
        }
        MonitorStatementMsg statement;
        statement.ParseFromString(stored->second);
        auto* where = statement.mutable_object()->mutable_where();
        for (const auto& clause : update.remove()) {
            const std::string wanted = clause.SerializeAsString();
            int found = -1;
            for (int i = 0; i < where->size(); ++i) {
                if (where->Get(i).SerializeAsString() == wanted) {
                    found = i;
                    break;
                }
            }
            if (found < 0) {
                TDB_LOG(LOG_LEVEL_ERROR)
                    .tag("TDB113")
                    .put("Where clause (%s) for the object type: %s not found",
                         clause.ShortDebugString().c_str(), name.c_str());
                return false;
            }
            if (found != where->size() - 1) where->SwapElements(found, where->size() - 1);
            where->RemoveLast();
        }
        for (const auto& clause : update.add()) {
            const std::string wanted = clause.SerializeAsString();
            for (const auto& existing : *where) {
                if (existing.SerializeAsString() == wanted) {
                    TDB_LOG(LOG_LEVEL_ERROR)
                        .tag("TDB114")
                        .put("Existing where clause (%s) for the object type: %s already exists",
                             clause.ShortDebugString().c_str(), name.c_str());
                    return false;
                }
            }
            *where->Add() = clause;
        }
        *request.add_update() = update;
        changed[type] = statement.SerializeAsString();
    }
    for (auto& [type, text] : changed) vdb_statements->second[type] = std::move(text);
    auto session = sessions_.find(vdb_id);
    if (HoldsAllStubs() && session != sessions_.end()) {
        request.set_monitor_request_id(boost::uuids::to_string(session->second));
        request.set_vdb_id(vdb_id);
        auto* observer = new ConfigureMonitorResponseObserver();
        if (!stub_->ConfigureMonitor(context_, request, observer)) delete observer;
    }
    return true;
}

void TarnDbClient::OnMonitorUpdate(uint16_t vdb_id, const MonitorResponseMsg& response) {
    boost::lock_guard<boost::recursive_mutex> observer_guard(observer_lock_);
    Lock guard(*lock_);
    TDB_LOG(LOG_LEVEL_DEBUG).put("Received a monitor response: %s", response.DebugString().c_str());
    for (const auto& update : response.updates()) {
        auto vdb_interests = interests_.find(vdb_id);
        auto vdb_callbacks = update_callbacks_.find(vdb_id);
        if (vdb_interests == interests_.end() || vdb_callbacks == update_callbacks_.end()) continue;
        auto modules = vdb_interests->second.find(update.object_type());
        if (modules == vdb_interests->second.end()) continue;
        // A callback may change the tables: walk a copy of the module set.
        const std::set<uint32_t> module_ids = modules->second;
        for (uint32_t module_id : module_ids) {
            auto callbacks = update_callbacks_.find(vdb_id);
            if (callbacks == update_callbacks_.end()) break;
            auto callback = callbacks->second.find(module_id);
            if (callback == callbacks->second.end() || !callback->second) continue;
            UpdateCallback fn = callback->second;
            fn(update);
            barrier_pending_[vdb_id].insert(module_id);
        }
    }
    if (response.has_control() && response.control().barrier()) {
        auto pending = barrier_pending_.find(vdb_id);
        auto vdb_barriers = barrier_callbacks_.find(vdb_id);
        if (pending != barrier_pending_.end() && vdb_barriers != barrier_callbacks_.end()) {
            const std::set<uint32_t> module_ids = std::move(pending->second);
            barrier_pending_.erase(pending);
            for (uint32_t module_id : module_ids) {
                auto barriers = barrier_callbacks_.find(vdb_id);
                if (barriers == barrier_callbacks_.end()) break;
                auto callback = barriers->second.find(module_id);
                if (callback == barriers->second.end() || !callback->second) continue;
                BarrierCallback fn = callback->second;
                fn();
            }
        }
    }
}

void TarnDbClient::OnMonitorEnd(uint16_t vdb_id, const MonitorResponseObserver* observer,
                                const rpc::Status& status) {
    boost::lock_guard<boost::recursive_mutex> observer_guard(observer_lock_);
    bool current = false;
    {
        Lock guard(*lock_);
        auto it = monitor_observers_.find(vdb_id);
        if (it != monitor_observers_.end() && it->second == observer) {
            current = true;
            monitor_observers_.erase(it);
            monitor_calls_.erase(vdb_id);
        }
    }
    const int32_t code = status.code();
    if (code != 2 && code != 9 && code != 12) return;
    // A stream that is no longer its session's own (the session was removed, or a
    // newer stream replaced it) must not bring the session back or remove it.
    if (!current) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("MonitorResponseObserver: stream of vdb_id %u ended with %d after its session went; ignored",
                 vdb_id, code);
        return;
    }
    if (code == 9) {
        RemoveMonitorSession(vdb_id);
        return;
    }
    Lock guard(*lock_);
    if (code == 12) {
        NotifyChannelStatus(false);
        NotifyChannelStatus(true);
    }
    GenerateMonitorId(vdb_id);
    if (stub_) SetupMonitor(vdb_id, sessions_[vdb_id]);
}

}  // namespace zem::tarndb
