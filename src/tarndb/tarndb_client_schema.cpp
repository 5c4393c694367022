// The schema and version check that runs on every connection when it is switched
// on, and the filters that use its result.
#include <utility>

#include "framework/logger.h"
#include "tarndb/log_level.h"
#include "tarndb/schema_text.h"
#include "tarndb/tarndb_client.h"

namespace zem::tarndb {

using tarvex::zem::tarndb::GetSchemaRequestMsg;
using tarvex::zem::tarndb::GetSchemaResponseMsg;
using tarvex::zem::tarndb::GetSchemaVersionRequestMsg;
using tarvex::zem::tarndb::GetSchemaVersionResponseMsg;
using tarvex::zem::tarndb::ObjectType_Name;

namespace {
// Progress of one of the two requests, kept once for the schema and once for the version. A
// timed-out schema cannot pass the check, while a timed-out version still can, through a fallback
// version.
enum CallbackState : uint32_t { kNone = 0, kRequested = 1, kAnswered = 2, kTimedOut = 3 };
}  // namespace

// Collects the server's version text. The observer lives until its call ends and
// then deletes itself, so a call in flight never reaches freed memory; the end of
// the call makes the client accept the next version request, whoever made this one.
class TarnDbClient::GetSchemaVersionResponseObserver : public rpc::CallObserver<GetSchemaVersionResponseMsg> {
  public:
    GetSchemaVersionResponseObserver(WeakPtr client, SchemaVersionCallback callback)
        : client_(std::move(client)), callback_(std::move(callback)) {}
    void Next(const GetSchemaVersionResponseMsg& response) override {
        TDB_LOG(LOG_LEVEL_DEBUG).put("Received Get Schema Version Response");
        version_ = response.version();
    }
    void CallStatus(const rpc::Status& status) override {
        // The client is told first, so that a callback which asks for the version again finds the
        // request idle. If the client is already gone the weak pointer gives nothing and the
        // callback still runs.
        if (auto client = client_.lock()) client->SchemaRequestEnded(true);
        if (callback_) callback_(version_, status);
        delete this;
    }

  private:
    WeakPtr client_;
    std::string version_;
    SchemaVersionCallback callback_;
};

// Collects the server's two schema texts; as GetSchemaVersionResponseObserver.
class TarnDbClient::GetSchemaResponseObserver : public rpc::CallObserver<GetSchemaResponseMsg> {
  public:
    GetSchemaResponseObserver(WeakPtr client, SchemaCallback callback)
        : client_(std::move(client)), callback_(std::move(callback)) {}
    void Next(const GetSchemaResponseMsg& response) override {
        TDB_LOG(LOG_LEVEL_DEBUG).put("Received Get Schema Response");
        first_ = response.name();
        second_ = response.schema();
    }
    void CallStatus(const rpc::Status& status) override {
        if (auto client = client_.lock()) client->SchemaRequestEnded(false);
        if (callback_) callback_(first_, second_, status);
        delete this;
    }

  private:
    WeakPtr client_;
    std::string first_;
    std::string second_;
    SchemaCallback callback_;
};

void TarnDbClient::SchemaRequestEnded(bool version) {
    Lock guard(*lock_);
    if (version) {
        version_request_idle_ = true;
    } else {
        schema_request_idle_ = true;
    }
}

void TarnDbClient::SetVersionResponseTimeout(std::chrono::seconds timeout) {
    Lock guard(*lock_);
    version_response_timeout_ = timeout;
}

bool TarnDbClient::SetVersionConstraint(ObjectType type, const std::string& minimum,
                                        const VersionConstraintCallback& cb) {
    Lock guard(*lock_);
    // emplace leaves an existing entry alone, so the first constraint for a type stays and a
    // second one is refused with false.
    if (!version_constraints_.emplace(static_cast<int>(type), std::make_pair(minimum, cb)).second) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("Object type %s already inserted to version constraint map", ObjectType_Name(type).c_str());
        return false;
    }
    return true;
}

// Allows one schema request in flight. False means that no call is under way for this request and
// the callback will not be called.
bool TarnDbClient::GetServerSchema(const SchemaCallback& callback) {
    Lock guard(*lock_);
    if (!ops_stub_) return false;
    if (!schema_request_idle_) {
        TDB_LOG(LOG_LEVEL_WARNING).put("Response is still pending from the previous call toGetServerSchema");
        return false;
    }
    auto* observer = new GetSchemaResponseObserver(weak_from_this(), callback);
    if (!ops_stub_->GetSchema(context_, GetSchemaRequestMsg(), observer)) {
        delete observer;
        return false;
    }
    // lock_ has been held since before the call was started, so an end that arrives on another
    // thread waits in SchemaRequestEnded until this line is done and then sets the flag back to
    // idle.
    schema_request_idle_ = false;
    return true;
}

// Works as GetServerSchema but with its own idle flag, so a version request and a schema request
// can be in flight together.
bool TarnDbClient::GetServerSchemaVersion(const SchemaVersionCallback& callback) {
    Lock guard(*lock_);
    if (!ops_stub_) return false;
    if (!version_request_idle_) {
        TDB_LOG(LOG_LEVEL_WARNING)
            .put("Response is still pending from the previous call to GetServerSchemaVersion");
        return false;
    }
    auto* observer = new GetSchemaVersionResponseObserver(weak_from_this(), callback);
    if (!ops_stub_->GetSchemaVersion(context_, GetSchemaVersionRequestMsg(), observer)) {
        delete observer;
        return false;
    }
    version_request_idle_ = false;
    return true;
}

// Sends both requests, each with its own timer of the same length. They are independent: if one
// cannot be sent, a warning is logged, no timer is set for it and the other can still decide the
// check.
void TarnDbClient::GetServerSchemaAndVersion() {
    // Callbacks and timers hold the client weakly, so neither keeps it alive and one that fires
    // after its end does nothing.
    WeakPtr self = weak_from_this();
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(version_response_timeout_);
    if (GetServerSchema(
            [self](const std::string& first, const std::string& schema, const rpc::Status& status) {
                if (auto client = self.lock())
                    client->TarnDbServerSchemaResponseHandler(first, schema, status);
            })) {
        schema_callback_state_ = kRequested;
        schema_timer_ = timers_.Schedule(timeout, [self] {
            if (auto client = self.lock()) client->GetServerSchemaTimeoutHandler();
        });
    } else {
        TDB_LOG(LOG_LEVEL_WARNING).put("TarnDbClient: Failed to get server schema");
    }
    if (GetServerSchemaVersion([self](const std::string& version, const rpc::Status& status) {
            if (auto client = self.lock()) client->TarnDbServerSchemaVersionHandler(version, status);
        })) {
        schema_version_callback_state_ = kRequested;
        version_timer_ = timers_.Schedule(timeout, [self] {
            if (auto client = self.lock()) client->GetServerSchemaVersionTimeoutHandler();
        });
    } else {
        TDB_LOG(LOG_LEVEL_WARNING).put("TarnDbClient: Failed to get server schema version");
    }
}

// Stores the text and, while the check is still open, derives the object count and tries to finish
// it. A text that comes after the check has passed is stored without changing the count the check
// settled on.
void TarnDbClient::TarnDbServerSchemaResponseHandler(const std::string&, const std::string& schema,
                                                     const rpc::Status&) {
    TDB_LOG(LOG_LEVEL_INFO).put("Got TarnDbSchema Response");
    Lock guard(*lock_);
    schema_callback_state_ = kAnswered;
    server_schema_ = schema;
    schema_request_idle_ = true;
    schema_timer_.reset();
    if (!check_done_) {
        // Has to come before the check, which accepts an answered schema when the count is above
        // 0.
        PreProcessServerSchema();
        if (CheckSchemaCallbackStates()) SetupMonitorsAndSendModify();
    }
}

// The missing schema cannot pass the check itself, but a version that has been answered or timed
// out can, so the states are tried again here.
void TarnDbClient::GetServerSchemaTimeoutHandler() {
    TDB_LOG(LOG_LEVEL_INFO).put("Timeout on GetServerSchema request");
    Lock guard(*lock_);
    schema_callback_state_ = kTimedOut;
    if (!check_done_ && CheckSchemaCallbackStates()) {
        SetupMonitorsAndSendModify();
        check_done_ = true;
    }
}

void TarnDbClient::TarnDbServerSchemaVersionHandler(const std::string& version, const rpc::Status&) {
    TDB_LOG(LOG_LEVEL_INFO).put("Got TarnDb Server schema version %s", version.c_str());
    Lock guard(*lock_);
    schema_version_callback_state_ = kAnswered;
    server_schema_version_ = version;
    version_request_idle_ = true;
    version_timer_.reset();
    if (!check_done_ && CheckSchemaCallbackStates()) {
        SetupMonitorsAndSendModify();
        check_done_ = true;
    }
}

void TarnDbClient::GetServerSchemaVersionTimeoutHandler() {
    TDB_LOG(LOG_LEVEL_INFO).put("Timeout on server schema version request");
    Lock guard(*lock_);
    schema_version_callback_state_ = kTimedOut;
    // Version constraints are then compared with "0", while CheckServerSchemaVersionState uses
    // "3.0.0" to find the object count after a timeout.
    server_schema_version_.assign(1, '0');
    if (!check_done_ && CheckSchemaCallbackStates()) {
        SetupMonitorsAndSendModify();
        check_done_ = true;
    }
}

// Passes as soon as one of the two sources gives an object count, and returns true at once when it
// has passed before. The schema text is tried first, so a count read from it is not replaced by
// the one looked up for the version. The handlers call this with lock_ held, so that lock has to
// be re-entrant.
bool TarnDbClient::CheckSchemaCallbackStates() {
    Lock guard(*lock_);
    TDB_LOG(LOG_LEVEL_DEBUG)
        .put("schema callback state %d, schema version callback state %d", schema_callback_state_,
             schema_version_callback_state_);
    if (check_done_) return true;
    if (CheckServerSchemaState()) {
        check_done_ = true;
        return true;
    }
    if (CheckServerSchemaVersionState()) {
        check_done_ = true;
        return true;
    }
    return false;
}

bool TarnDbClient::CheckServerSchemaState() {
    Lock guard(*lock_);
    // A schema text that yielded no count does not let the check pass.
    return schema_callback_state_ == kAnswered && server_object_count_ > 0;
}

bool TarnDbClient::CheckServerSchemaVersionState() {
    Lock guard(*lock_);
    std::string key;
    if (schema_version_callback_state_ == kTimedOut) {
        key = "3.0.0";
    } else if (schema_version_callback_state_ == kAnswered) {
        key = server_schema_version_.substr(0, 5);
    }
    std::optional<int> count = KnownSchemaObjectCount(key);
    // An unknown version leaves the stored count as it was and does not pass the check.
    if (!count) return false;
    server_object_count_ = *count;
    TDB_LOG(LOG_LEVEL_DEBUG).put("Found %d objects in server schema", server_object_count_);
    return true;
}

// Replaces the count only when the text yields one. It reads and writes shared state without
// locking, so the caller must hold lock_, as the response handler does.
void TarnDbClient::PreProcessServerSchema() {
    std::optional<int> count = ParseSchemaObjectCount(server_schema_);
    if (!count) {
        TDB_LOG(LOG_LEVEL_WARNING).put("TarnDbClient: server schema holds no object type count");
        return;
    }
    server_object_count_ = *count;
    TDB_LOG(LOG_LEVEL_DEBUG).put("Found %d objects in server schema", server_object_count_);
}

// Goes on with the connection's start once the check has passed: monitors if session creation is
// enabled, then the channel notice, then SendModifyRequest. Does nothing when the client is not
// CONNECTED at that moment.
void TarnDbClient::SetupMonitorsAndSendModify() {
    if (state_ != CONNECTED) return;
    if (session_creation_enabled_) SetupMonitors();
    NotifyChannelStatus(true);
    SendModifyRequest();
}

bool TarnDbClient::IsObjectInServerSchema(ObjectType type) {
    Lock guard(*lock_);
    TDB_LOG(LOG_LEVEL_DEBUG).put("Checking object type %s in server schema", ObjectType_Name(type).c_str());
    if (server_object_count_ == 0) {
        TDB_LOG(LOG_LEVEL_WARNING).put("server schema not known yet!");
        return false;
    }
    // The type's number is compared with the count: with 40 objects, type 40 is accepted and type
    // 41 is refused.
    return static_cast<int>(type) <= server_object_count_;
}

// True when no constraint is set for the type or the server's version reaches its minimum. On
// failure the constraint's callback, if there is one, runs on this thread with lock_ held, before
// false is returned.
bool TarnDbClient::CheckVersionConstraint(ObjectType type) {
    Lock guard(*lock_);
    auto it = version_constraints_.find(static_cast<int>(type));
    if (it == version_constraints_.end()) return true;
    const std::string& minimum = it->second.first;
    if (VersionAtLeast(server_schema_version_, minimum)) return true;
    TDB_LOG(LOG_LEVEL_INFO)
        .put("Version check fails for object %s, server schema version = %s,object version = %s",
             ObjectType_Name(type).c_str(), server_schema_version_.c_str(), minimum.c_str());
    if (it->second.second) it->second.second(type);
    return false;
}

}  // namespace zem::tarndb
