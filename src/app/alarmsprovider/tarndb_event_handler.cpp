#include "app/alarmsprovider/tarndb_event_handler.h"

#include "app/alarmsprovider/alarms_log.h"

namespace zem::Korvel {

namespace db = tarvex::zem::tarndb;

namespace {

// What the monitor update says about the object's operation: the serialised operation message
// (code 8 is a deletion), or the simulated database's "put" and "delete".
struct Operation {
    bool present = false;
    bool deleted = false;
};

template <class OpMsg>
Operation ParseOperation(const db::MonitorUpdateMsg& update) {
    Operation op;
    if (!update.has_operation()) return op;
    const std::string& bytes = update.operation();
    if (bytes == "put") {
        op.present = true;
    } else if (bytes == "delete") {
        op.present = op.deleted = true;
    } else {
        OpMsg message;
        if (!message.ParseFromString(bytes)) return op;
        op.present = true;
        op.deleted = message.operation().op_code() == 8;
    }
    return op;
}

// The object of the update: the new value, or for a deletion the value that went.
const std::string* ObjectOf(const db::MonitorUpdateMsg& update, const Operation& op) {
    if (update.has_new_value()) return &update.new_value();
    if (op.deleted && update.has_old_value()) return &update.old_value();
    return nullptr;
}

}  // namespace

TarndbEventHandler::TarndbEventHandler(boost::shared_ptr<tarndb::TarnDbClientInterface> database,
                                       ForwardFn forward, Paths paths)
    : database_(std::move(database)),
      sync_(paths.customizationsFile, paths.updateScript, paths.overrideFile, paths.syncProviderConfig),
      cache_(paths.clientType != 0 ? paths.clientType : PollingConfigCache::ClientTypeOfNode()),
      forward_(std::move(forward)) {}

TarndbEventHandler::~TarndbEventHandler() {
    gate_.Close();
}

void TarndbEventHandler::Start() {
    sync_.Start();
    if (database_) {
        database_->AddChannelStatusCallback(gate_.WrapWith<bool>([this](bool up) { OnChannelStatus(up); }));
        AP_LOG(LOG_LEVEL_INFO).put("TarndbEventHandler: Registering monitor callbacks");
        database_->RegisterMonitorCallback(
            kMonitorId,
            gate_.WrapWith<const db::MonitorUpdateMsg&>(
                [this](const db::MonitorUpdateMsg& update) { OnMonitorUpdate(update); }),
            gate_.Wrap([this] { OnMonitorBatchEnd(); }), 1);
        tarndb::TarnDbClientInterface::Statements add;
        for (db::ObjectType type :
             {db::EVENT_CONFIG, db::GLOBAL_CONFIG, db::DATA_COLLECTION_CONFIG,
              db::GLOBAL_COLLECTION_CONFIGURATION, db::USER_DEFINED_FEATURE_STACK_COLLECTION_CONFIGURATION}) {
            db::MonitorStatementMsg statement;
            statement.mutable_object()->set_object_type(type);
            statement.set_fetch_values(true);
            add.push_back(statement);
        }
        database_->ConfigureMonitor(add, tarndb::TarnDbClientInterface::Statements(), kMonitorId, 1);
    }
    AP_LOG(LOG_LEVEL_INFO).put("TarndbEventHandler: Started");
}

void TarndbEventHandler::Stop() {
    sync_.Stop();
}

void TarndbEventHandler::OnChannelStatus(bool up) {
    if (up) sync_.ClearEventCustomizations();
}

void TarndbEventHandler::OnMonitorUpdate(const db::MonitorUpdateMsg& update) {
    AP_LOG(LOG_LEVEL_DEBUG).put("TarndbEventHandler: MonitorUpdateMsg: %s", ShortText(update).c_str());
    switch (update.object_type()) {
        case db::EVENT_CONFIG:
            HandleEventConfig(update);
            customizationsChanged_ = true;
            return;
        case db::GLOBAL_CONFIG: {
            db::GlobalConfigMsg config;
            if (update.has_new_value() && config.ParseFromString(update.new_value()) &&
                config.has_central_config())
                centralConfigChanged_ = true;
            return;
        }
        case db::DATA_COLLECTION_CONFIG:
            HandleDataCollectionConfig(update);
            return;
        case db::GLOBAL_COLLECTION_CONFIGURATION:
            HandleGlobalCollectionConfig(update);
            return;
        case db::USER_DEFINED_FEATURE_STACK_COLLECTION_CONFIGURATION:
            HandleUserDefinedFeatureStackCollectionConfig(update);
            return;
        default:
            AP_LOG(LOG_LEVEL_WARNING)
                .put("TarndbEventHandler: Received invalid object type: %d",
                     static_cast<int>(update.object_type()));
            return;
    }
}

void TarndbEventHandler::HandleEventConfig(const db::MonitorUpdateMsg& update) {
    const Operation op = ParseOperation<db::EventConfigOpMsg>(update);
    const std::string* object = ObjectOf(update, op);
    if (!op.present || object == nullptr) return;
    db::EventConfigMsg config;
    if (!config.ParseFromString(*object)) {
        AP_LOG(LOG_LEVEL_WARNING).put("TarndbEventHandler: EventConfigMsg does not parse; update ignored");
        return;
    }
    AP_LOG(LOG_LEVEL_DEBUG).put("TarndbEventHandler: EventConfigMsg: %s", ShortText(config).c_str());
    if (op.deleted)
        sync_.DeleteEventCustomization(config.key());
    else
        sync_.UpdateEventCustomization(config);
    AP_LOG(LOG_LEVEL_DEBUG).put("TarndbEventHandler: HandleEventConfig done");
}

void TarndbEventHandler::HandleDataCollectionConfig(const db::MonitorUpdateMsg& update) {
    const Operation op = ParseOperation<db::DataCollectionConfigOpMsg>(update);
    if (!op.present || !update.has_new_value()) return;
    db::DataCollectionConfigMsg config;
    if (!config.ParseFromString(update.new_value())) return;
    AP_LOG(LOG_LEVEL_DEBUG).put("TarndbEventHandler: DataCollectionConfigMsg: %s", ShortText(config).c_str());
    cache_.ApplyDataCollectionConfig(config);
    Forward();
}

void TarndbEventHandler::HandleGlobalCollectionConfig(const db::MonitorUpdateMsg& update) {
    const Operation op = ParseOperation<db::GlobalCollectionConfigurationOpMsg>(update);
    if (!op.present || !update.has_new_value()) return;
    db::GlobalCollectionConfigurationMsg config;
    if (!config.ParseFromString(update.new_value())) return;
    AP_LOG(LOG_LEVEL_DEBUG)
        .put("TarndbEventHandler: GlobalCollectionConfigurationMsg: %s, is_collection_enabled %s",
             ShortText(config).c_str(), config.is_collection_enabled() ? "TRUE" : "FALSE");
    cache_.SetCollectionEnabled(config.is_collection_enabled());
    Forward();
}

void TarndbEventHandler::HandleUserDefinedFeatureStackCollectionConfig(const db::MonitorUpdateMsg& update) {
    const Operation op = ParseOperation<db::UserDefinedFeatureStackCollectionConfigurationOpMsg>(update);
    if (!op.present || !update.has_new_value()) return;
    db::UserDefinedFeatureStackCollectionConfigurationMsg config;
    if (!config.ParseFromString(update.new_value())) return;
    AP_LOG(LOG_LEVEL_DEBUG)
        .put("TarndbEventHandler: UserDefinedFeatureStackCollectionConfigurationMsg: %s",
             ShortText(config).c_str());
    cache_.ApplyUserDefinedConfig(config);
    Forward();
}

void TarndbEventHandler::Forward() {
    if (forward_) forward_(cache_.GetPollIntervals(), cache_.IsCollectionEnabled());
}

void TarndbEventHandler::OnMonitorBatchEnd() {
    if (customizationsChanged_.exchange(false)) sync_.WriteEventCustomizations();
    if (centralConfigChanged_.exchange(false)) GetCentralConfig();
}

void TarndbEventHandler::GetCentralConfig() {
    if (!database_) return;
    db::ObjectRequestMsg request;
    request.set_object_type(db::GLOBAL_CONFIG);
    // The shared client outlives us: an answer after our destruction reaches nothing.
    database_->Get({request},
                   gate_.WrapWith<const std::list<db::TypedObjectMsg>&, const rpc::Status&>(
                       [this](const std::list<db::TypedObjectMsg>& objects, const rpc::Status& status) {
                           OnCentralConfig(objects, status);
                       }),
                   0);
}

void TarndbEventHandler::OnCentralConfig(const std::list<db::TypedObjectMsg>& objects,
                                         const rpc::Status& status) {
    if (status.code() != 0) {
        AP_LOG(LOG_LEVEL_WARNING).put("TarndbEventHandler: Failed to retrieve central config");
        return;
    }
    std::string text;
    for (const db::TypedObjectMsg& object : objects) {
        if (object.object_type() != db::GLOBAL_CONFIG) {
            AP_LOG(LOG_LEVEL_WARNING)
                .put("TarndbEventHandler: Received invalid object type from get central config request: %d",
                     static_cast<int>(object.object_type()));
            continue;
        }
        db::GlobalConfigMsg config;
        if (config.ParseFromString(object.value()) && config.has_central_config())
            text = config.central_config().text();
    }
    sync_.UpdateCentralConfig(text);
}

}  // namespace zem::Korvel
