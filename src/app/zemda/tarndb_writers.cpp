/*
 * Reads and writes VM and VIF records in TarnDB through one shared channel object. A write is
 * serialized, wrapped in a request of one entry and sent without waiting for its outcome. A read
 * is made to block: QueryAndWait numbers the query, sends it and sleeps until the callback has
 * stored the records in the handler and signalled. The signal is shared by both handlers, so a
 * read holds the channel's query mutex from start to end. SyncVmConfigs uses both ways to bring
 * the stored VMs in line with an inventory message.
 */
#include "app/zemda/tarndb_writers.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <functional>
#include <map>

#include "app/zemda/zemda_log.h"

namespace ZemUlvoDa {

using tarvex::zem::tarndb::DaVifMsg;
using tarvex::zem::tarndb::ModifyRequestMsg;
using tarvex::zem::tarndb::ObjectRequestMsg;
using tarvex::zem::tarndb::TypedObjectMsg;
using tarvex::zem::tarndb::VmConfigMsg;

namespace {
constexpr int kVmConfigType = 44;
constexpr int kDaVifType = 56;
constexpr int kTries = 5;

// Builds a request with a single put or delete. A delete carries the serialized record too, not
// just its id.
std::list<ModifyRequestMsg> OneRequest(int type, const std::string& data, bool remove) {
    ModifyRequestMsg request;
    auto* modify = request.add_modify();
    auto* object =
        remove ? modify->mutable_delete_()->mutable_object() : modify->mutable_put()->mutable_object();
    object->set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(type));
    object->set_value(data);
    return {request};
}

// A number the enum does not list is printed as digits, since it has no name to show.
std::string TypeName(int type) {
    if (!tarvex::zem::tarndb::ObjectType_IsValid(type)) return std::to_string(type);
    return tarvex::zem::tarndb::ObjectType_Name(static_cast<tarvex::zem::tarndb::ObjectType>(type));
}

// Packs the 16 bytes into two numbers, first byte highest: 00112233-4455-6677-8899-aabbccddeeff
// gives left 0x0011223344556677 and right 0x8899aabbccddeeff. Both are set only after the whole
// text was read, so bad text leaves the former values of `out` in place.
void SetUuid(const std::string& text, tarvex::zem::tarndb::UuidMsg* out) {
    try {
        const boost::uuids::uuid u = boost::uuids::string_generator()(text);
        uint64_t left = 0, right = 0;
        for (int i = 0; i < 8; ++i) left = (left << 8) | u.data[i];
        for (int i = 8; i < 16; ++i) right = (right << 8) | u.data[i];
        out->set_left(left);
        out->set_right(right);
    } catch (const std::exception&) {
        // Present and empty: the text was no UUID.
    }
}
}  // namespace

// ---- The channel.

TarnDBConnectionHandler& TarnDBConnectionHandler::GetInstance() {
    // Never deleted, so a callback that comes while the process exits still finds the object.
    static auto* instance = new TarnDBConnectionHandler();
    return *instance;
}

void TarnDBConnectionHandler::connect(const boost::shared_ptr<zem::tarndb::TarnDbClientInterface>& client) {
    // From here on, status reports of an earlier client carry an old number and are ignored.
    const uint64_t generation = ++generation_;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client_ = client;
    }
    // The channel counts as down until the new client reports. This has to precede the
    // registration below, or a report given at once would be overwritten.
    channelUp_ = false;
    {
        std::lock_guard<std::mutex> lock(signalMutex_);
        waitsStopped_ = false;
    }
    // A null client is accepted and leaves the handler unconnected: later calls log an error and
    // give up.
    if (!client) return;
    client->AddChannelStatusCallback([this, generation](bool up) {
        if (generation != generation_.load()) return;
        OnChannelStatus(up);
    });
}

void TarnDBConnectionHandler::Reset() {
    ++generation_;
    {
        std::lock_guard<std::mutex> lock(signalMutex_);
        waitsStopped_ = false;
    }
    std::lock_guard<std::mutex> lock(clientMutex_);
    client_.reset();
    channelUp_ = false;
}

// Lasts until the next connect or Reset; meanwhile get refuses new queries. The flag is set under
// signalMutex_ so that a waiter cannot miss it between testing its condition and falling asleep.
void TarnDBConnectionHandler::StopWaits() {
    {
        std::lock_guard<std::mutex> lock(signalMutex_);
        waitsStopped_ = true;
    }
    signalCv_.notify_all();
}

void TarnDBConnectionHandler::OnChannelStatus(bool up) {
    channelUp_ = up;
    if (up) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("TarnDB Channel connected.");
    } else {
        ZEMDA_LOG(LOG_LEVEL_WARNING).put("TarnDB Channel disconnected.");
    }
}

boost::shared_ptr<zem::tarndb::TarnDbClientInterface> TarnDBConnectionHandler::ConnectedClient(
    const char* code, const char* call) {
    boost::shared_ptr<zem::tarndb::TarnDbClientInterface> client;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        // The copy keeps the client alive for the caller even if Reset drops it meanwhile, and
        // lets the call itself run without the lock.
        client = client_;
    }
    if (!client) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG(code))
            .put("%s invoked without calling connect(). Aborting call.", call);
    }
    return client;
}

// The callback is empty, so the caller never learns whether the write succeeded. Unlike get, this
// does not look at the channel's state first.
void TarnDBConnectionHandler::modify(const std::list<ModifyRequestMsg>& requests) {
    const auto client = ConnectedClient("20025", "modify()");
    if (!client) return;
    client->Modify(requests, zem::tarndb::TarnDbClientInterface::ModifyCallback());
}

bool TarnDBConnectionHandler::get(const std::list<ObjectRequestMsg>& objects,
                                  const ResultCallback& callback) {
    const auto client = ConnectedClient("20026", "get()");
    if (!client) return false;
    // A query to a database that is down would only wait for its time-out; after StopWaits
    // nobody waits for it.
    if (!channelUp_.load() || waitsStopped_.load()) return false;
    return client->Get(objects, callback, 0);
}

void TarnDBConnectionHandler::Signal() {
    if (signalHookForTest_) signalHookForTest_();
    std::lock_guard<std::mutex> lock(signalMutex_);
    // A count rather than a bare wake-up, so an answer that arrives before the wait begins is not
    // lost.
    ++signalCount_;
    signalCv_.notify_one();
}

// Clears what an earlier query left behind. It belongs before the send; after it, it could wipe
// out the answer to the new query.
void TarnDBConnectionHandler::ResetSignal() {
    std::lock_guard<std::mutex> lock(signalMutex_);
    signalCount_ = 0;
}

bool TarnDBConnectionHandler::WaitForCallback() {
    std::unique_lock<std::mutex> lock(signalMutex_);
    // Gives up after kTries waits of tryWait_ each: a tryWait_ of 2 s would mean 10 s in all.
    for (int i = 0; i < kTries && !waitsStopped_; ++i) {
        signalCv_.wait_for(lock, tryWait_, [this] { return signalCount_ > 0 || waitsStopped_; });
        // Looked at before the stop flag, so an answer that comes in together with the stop still
        // counts.
        if (signalCount_ > 0) {
            --signalCount_;
            return true;
        }
    }
    return false;
}

// ---- VM records.

namespace {

// What a query's log lines call its records.
struct QueryNames {
    const char* kind;        // "Get <kind> msg from TarnDB <id>"
    const char* sendFailed;  // the channel refused the query
    const char* timedOut;    // no callback came
};

// Sends one query of `type` (filtered by `query` unless it is empty) and waits for its callback.
// Under `counterMutex` it runs `onIssue`, then advances `counter` to give the query its id,
// which the callback receives; the counter advances again once the query failed or its wait
// ended, so that a late callback sees an id that is no longer the current one. The caller holds
// the channel's query mutex. False, logged, when the channel refused the query or no callback
// came.
template <typename Mutex>
bool QueryAndWait(
    int type, const std::string& query, const std::string& id, const QueryNames& names, Mutex& counterMutex,
    int& counter, const std::function<void()>& onIssue,
    const std::function<void(const std::list<TypedObjectMsg>&, const zem::rpc::Status&, int)>& callback) {
    auto& channel = TarnDBConnectionHandler::GetInstance();
    ObjectRequestMsg request;
    request.set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(type));
    if (!query.empty()) request.set_query(query);
    const auto advance = [&counterMutex, &counter] {
        // Ids run from 0 to 9999 and then start again: 9999 is followed by 0. The mutex type is a
        // parameter because the VM side uses a plain mutex and the VIF side a shared one, taken
        // exclusively here.
        std::unique_lock<Mutex> lock(counterMutex);
        counter = (counter + 1) % 10000;
    };
    int requestId = 0;
    {
        std::unique_lock<Mutex> lock(counterMutex);
        // Runs under the same lock as the change of id. A late callback therefore either finishes
        // before the handler's state is reset or finds a newer id and leaves that state alone.
        onIssue();
        counter = (counter + 1) % 10000;
        requestId = counter;
    }
    channel.ResetSignal();
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Get %s msg from TarnDB %s", names.kind, id.c_str());
    // The callback and the id are captured by value, because the answer may come after this
    // function has returned.
    if (!channel.get({request}, [callback, requestId](const std::list<TypedObjectMsg>& objects,
                                                      const zem::rpc::Status& status) {
            callback(objects, status, requestId);
        })) {
        ZEMDA_LOG(LOG_LEVEL_WARNING).put("%s", names.sendFailed);
        advance();
        return false;
    }
    const bool answered = channel.WaitForCallback();
    // Needed after an answer as well: a second callback of the same query is then out of date.
    advance();
    if (!answered) ZEMDA_LOG(LOG_LEVEL_WARNING).put("%s", names.timedOut);
    return answered;
}

// A VM fetch that failed: an ERROR (24002), or, when the stop cut it short, one INFO line.
void LogFetchFailure(const char* text) {
    if (TarnDBConnectionHandler::GetInstance().WaitsStopped()) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("%s: cut short by the stop", text);
        return;
    }
    ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("24002")).put("%s", text);
}

// Writes (or, with `remove`, deletes) one VM record; a record without its id is refused (24001).
void WriteVmConfig(const VmConfigMsg& record, bool remove) {
    const char* op = remove ? "Delete" : "Modify";
    if (!record.has_id()) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("24001"))
            .put("%s() received a vmConfig with NO id set. Aborting call", op);
        return;
    }
    ZEMDA_LOG(LOG_LEVEL_DEBUG).put("%s VM with id %s in TarnDB", op, record.id().c_str());
    ZEMDA_LOG(LOG_LEVEL_INFO)
        .put("%s vmconfig msg in TarnDB id : %s  external id : %s", remove ? "Deleting" : "Writing",
             record.id().c_str(), record.external_id().c_str());
    // The partial form serializes a record even if required fields are unset; the id is the one
    // field insisted on here.
    TarnDBConnectionHandler::GetInstance().modify(
        OneRequest(kVmConfigType, record.SerializePartialAsString(), remove));
}

// Writes (or deletes) one VIF record; a record without its VIF id is refused (21008).
void WriteVif(const DaVifMsg& record, bool remove) {
    if (!record.has_vif_id()) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("21008"))
            .put("%s() received a vifMsg with no vif_id set. Aborting call",
                 remove ? "DeleteVif" : "ModifyVif");
        return;
    }
    ZEMDA_LOG(LOG_LEVEL_INFO)
        .put("%s vif msg %s TarnDB %s", remove ? "Deleting" : "Writing", remove ? "from" : "to",
             record.vif_id().c_str());
    TarnDBConnectionHandler::GetInstance().modify(
        OneRequest(kDaVifType, record.SerializePartialAsString(), remove));
}

}  // namespace

// Sets the discovered mark in the caller's record as well, hence the non-const reference. Delete
// sends the record as it is.
void VmConfigMsgHandler::Modify(VmConfigMsg& record) {
    record.set_discovered(1);
    WriteVmConfig(record, false);
}

void VmConfigMsgHandler::Delete(const VmConfigMsg& record) {
    WriteVmConfig(record, true);
}

// One mutex for all handler objects, and never destroyed, so a late callback can still lock it.
std::mutex& VmConfigMsgHandler::CallbackMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

bool VmConfigMsgHandler::Get(const VmConfigMsg& query) {
    std::lock_guard<std::mutex> queryLock(TarnDBConnectionHandler::GetInstance().GetMutex());
    const QueryNames names{"vmconfig", "GET VmConfigMsg request failed.", "GET VmConfigMsg timed out."};
    // A query without an id is sent with no filter and asks for all VMs. With an id, the whole
    // record given, including any other field that is set, is the filter.
    const bool answered = QueryAndWait(
        kVmConfigType, query.has_id() ? query.SerializePartialAsString() : std::string(), query.id(), names,
        CallbackMutex(), requestCounter_,
        [this] {
            results_.clear();
            // Any value but 0 means no good answer yet; the callback replaces it with the status
            // code, where 0 is success.
            pending_ = 1;
        },
        gate_.WrapWith<const std::list<TypedObjectMsg>&, const zem::rpc::Status&, int>(
            [this](const std::list<TypedObjectMsg>& objects, const zem::rpc::Status& status, int requestId) {
                GetResponseCallbackFn(objects, status, requestId);
            }));
    if (!answered) return false;
    std::lock_guard<std::mutex> lock(CallbackMutex());
    // An answer did come but reported an error. Records that came with it may still be in
    // results_.
    if (pending_ != 0) {
        ZEMDA_LOG(LOG_LEVEL_WARNING).put("GET VmConfigMsg callback error.");
        return false;
    }
    return true;
}

void VmConfigMsgHandler::GetResponseCallbackFn(const std::list<TypedObjectMsg>& objects,
                                               const zem::rpc::Status& status, int requestId) {
    ZEMDA_LOG(LOG_LEVEL_DEBUG)
        .put("VM Response Count: %d, Status: %d", static_cast<int>(objects.size()), status.code());
    {
        std::lock_guard<std::mutex> lock(CallbackMutex());
        // Stale answers return without signalling, so they cannot pass for the answer to the query
        // now waiting.
        if (requestId != requestCounter_) {
            // The late answer of a query that the stop cut short is expected, no fault.
            if (TarnDBConnectionHandler::GetInstance().WaitsStopped()) {
                ZEMDA_LOG(LOG_LEVEL_INFO)
                    .put("Older callback received: %d, current: %d.", requestId, requestCounter_);
            } else {
                ZEMDA_LOG(LOG_LEVEL_ERROR)
                    .tag(ZEMDA_ERR_TAG("24001"))
                    .put("Older callback received: %d, current: %d.", requestId, requestCounter_);
            }
            return;
        }
        pending_ = status.code();
        if (pending_ != 0)
            ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("24001")).put("Error reading VmConfigMsg");
        // Runs whatever the status was; Get turns the error into its return value. Entries with an
        // empty value are skipped without a log line.
        for (const auto& object : objects) {
            if (object.value().empty()) continue;
            if (object.object_type() == kVmConfigType) {
                VmConfigMsg record;
                if (record.ParsePartialFromString(object.value())) results_.push_back(std::move(record));
            } else {
                ZEMDA_LOG(LOG_LEVEL_ERROR)
                    .tag(ZEMDA_ERR_TAG("24001"))
                    .put("Invalid VmConfigMsg received from TarnDB");
            }
        }
        // Signalled before the lock goes, as the VIF callback does: the query cannot end and
        // the next one reset the signal between this callback's check and its signal, so a
        // callback of a query that timed out never wakes the next one.
        TarnDBConnectionHandler::GetInstance().Signal();
    }
}

bool VmConfigMsgHandler::FillVmConfigIds(const tarvex::zem::oxa::VirtualMachineMsg& vm, VmConfigMsg& out) {
    if (!vm.has_identifier()) return false;
    const auto& ids = vm.identifier();
    // Gathered in locals first, so a false return leaves `out` as it was. If a key occurs twice,
    // the later entry wins.
    std::string id, externalId, biosUuid, instanceUuid;
    // The first non-empty group decides, and the others are ignored. With ulvo entries 5 = "a" and
    // 0 = a UUID, and a vm entry 1 = "x", the record gets id "a", external id "x" and that BIOS
    // UUID. The vm entries count only in this branch.
    if (ids.ulvo_entries_size() > 0) {
        for (const auto& e : ids.vm_entries()) {
            if (e.key() == 1) externalId = e.value();
        }
        for (const auto& e : ids.ulvo_entries()) {
            if (e.key() == 5) id = e.value();
            if (e.key() == 0) biosUuid = e.value();
            if (e.key() == 3) instanceUuid = e.value();
        }
    } else if (ids.kvm_entries_size() > 0) {
        for (const auto& e : ids.kvm_entries()) {
            // One value serves as id, external id and BIOS UUID alike.
            if (e.key() == 0) id = externalId = biosUuid = e.value();
        }
    } else if (ids.cloud_entries_size() > 0) {
        for (const auto& e : ids.cloud_entries()) {
            if (e.key() == 1) id = e.value();
            if (e.key() == 0) externalId = e.value();
        }
    } else if (ids.hyperv_entries_size() > 0) {
        for (const auto& e : ids.hyperv_entries()) {
            if (e.key() == 1) id = e.value();
            if (e.key() == 2) externalId = e.value();
        }
    } else {
        return false;
    }
    if (id.empty()) return false;
    out.set_id(id);
    // Empty values are not written, so a record that was already filled keeps its own. The update
    // path of SyncVmConfigs relies on this when it merges into a stored record.
    if (!externalId.empty()) out.set_external_id(externalId);
    if (!biosUuid.empty()) SetUuid(biosUuid, out.mutable_bios_uuid());
    if (!instanceUuid.empty()) SetUuid(instanceUuid, out.mutable_instance_uuid());
    return true;
}

void VmConfigMsgHandler::SyncVmConfigs(const tarvex::zem::oxa::OxaMsg& msg) {
    if (msg.message_type() == tarvex::zem::oxa::FULL_SYNC) {
        // The empty record asks for all stored VMs. If that fails, the sync goes on: the VMs of
        // the message are still written, and only those it marks as leaving are deleted.
        if (!Get(VmConfigMsg())) {
            LogFetchFailure("Error in fetching VMs from TarnDB");
            // An answer with an error status can have left some records here; they must not lead
            // to deletions.
            results_.clear();
        }
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("%d VMs found in TarnDB", static_cast<int>(results_.size()));
        // Keyed by VM id, so of several objects with the same id and the same kind of operation
        // the last one counts.
        std::map<std::string, VmConfigMsg> writes, deletes;
        for (const auto& object : msg.inventory_objects()) {
            if (!object.has_vm()) continue;
            VmConfigMsg record;
            if (!FillVmConfigIds(object.vm(), record)) {
                ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("24001")).put("Unable to parse VmConfigMsg");
                continue;
            }
            auto& target = object.operation() == tarvex::zem::oxa::LEAVE ? deletes : writes;
            target[record.id()] = record;
        }
        for (const auto& stored : results_) {
            // With A and B stored and B and C in the message, A is deleted while B and C are
            // written.
            if (writes.count(stored.id()) == 0) deletes[stored.id()] = stored;
        }
        ZEMDA_LOG(LOG_LEVEL_DEBUG)
            .put("Delete %d vms as part of full sync", static_cast<int>(deletes.size()));
        // Deletes go first: an id that is in both maps, as when a VM leaves and enters within one
        // message, ends up stored.
        for (auto& [id, record] : deletes) Delete(record);
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Modify %d vms as part of full sync", static_cast<int>(writes.size()));
        for (auto& [id, record] : writes) Modify(record);
        return;
    }
    // Messages of other types change nothing.
    if (msg.message_type() != tarvex::zem::oxa::UPDATES) return;
    for (const auto& object : msg.inventory_objects()) {
        if (!object.has_vm()) continue;
        VmConfigMsg record;
        if (!FillVmConfigIds(object.vm(), record)) {
            ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("24001")).put("Unable to parse VmConfigMsg");
            continue;
        }
        if (object.operation() == tarvex::zem::oxa::LEAVE) {
            Delete(record);
            continue;
        }
        // Without the stored record there is nothing to merge into, so this VM is skipped and the
        // loop goes on with the next.
        if (!Get(record)) {
            LogFetchFailure("Error in fetching VM from TarnDB");
            continue;
        }
        // Keeps the stored record's other fields and renews only the ids. An empty result means
        // the VM is not stored yet, and the new record is written as it stands.
        if (!results_.empty()) {
            VmConfigMsg stored = results_.front();
            FillVmConfigIds(object.vm(), stored);
            record = stored;
        }
        Modify(record);
    }
}

// ---- VIF records.

void VifMsgHandler::ModifyVif(const DaVifMsg& record) {
    WriteVif(record, false);
}

void VifMsgHandler::DeleteVif(const DaVifMsg& record) {
    WriteVif(record, true);
}

// Replaces *record with the stored VIF of the same id. On false the caller's record is unchanged.
bool VifMsgHandler::GetVif(DaVifMsg* record) {
    {
        std::unique_lock<std::shared_mutex> lock(cacheLock_);
        results_.clear();
    }
    if (record == nullptr) {
        ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("21009")).put("Reference to DaVifMsg passed is NULL");
        return false;
    }
    std::lock_guard<std::mutex> queryLock(TarnDBConnectionHandler::GetInstance().GetMutex());
    if (!record->has_vif_id()) return false;
    const QueryNames names{"vif", "GET DaVifStateMsg request failed.",
                           "Get DaVifStateMsg from TarnDB timed out"};
    const bool answered = QueryAndWait(
        kDaVifType, record->SerializePartialAsString(), record->vif_id(), names, counterLock_,
        requestCounter_, [] {},
        gate_.WrapWith<const std::list<TypedObjectMsg>&, const zem::rpc::Status&, int>(
            [this](const std::list<TypedObjectMsg>& objects, const zem::rpc::Status& status, int requestId) {
                GetResponseCallbackFn(objects, status, requestId);
            }));
    if (!answered) return false;
    std::unique_lock<std::shared_mutex> lock(cacheLock_);
    // An error status is only logged by the callback, so an error answer without records ends
    // here, just like an unknown VIF.
    if (results_.empty()) return false;
    if (results_.size() > 1) {
        ZEMDA_LOG(LOG_LEVEL_WARNING)
            .put("More than 1 Vif was returned from tarnDb with VIF ID:%s.", record->vif_id().c_str());
    }
    bool copied = false;
    // The answer may hold other VIFs too, so the id is compared and the first exact match is
    // taken.
    for (const auto& result : results_) {
        if (result->vif_id() == record->vif_id()) {
            *record = *result;
            copied = true;
            break;
        }
    }
    results_.clear();
    return copied;
}

void VifMsgHandler::GetResponseCallbackFn(const std::list<TypedObjectMsg>& objects,
                                          const zem::rpc::Status& status, int requestId) {
    // Held to the end, past the signal: QueryAndWait needs this lock to advance the counter, so
    // the query cannot end halfway through the callback. The order is counterLock_ before
    // cacheLock_; GetVif never asks for the counter while it holds the cache.
    std::unique_lock<std::shared_mutex> counter(counterLock_);
    ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Entered GetResponseCallbackFn with Status %d", status.code());
    ZEMDA_LOG(LOG_LEVEL_INFO).put("VIF Response Count: %d", static_cast<int>(objects.size()));
    if (requestId != requestCounter_) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("21009"))
            .put("Older callback received %d, current %d.", requestId, requestCounter_);
        return;
    }
    if (status.code() != 0)
        ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("21009")).put("Error reading DaVifStateMsg");
    {
        std::unique_lock<std::shared_mutex> cache(cacheLock_);
        for (const auto& object : objects) {
            if (object.value().empty()) continue;
            ZEMDA_LOG(LOG_LEVEL_INFO)
                .put("Parse GET message type [%d:%s] with body of size(%d)",
                     static_cast<int>(object.object_type()), TypeName(object.object_type()).c_str(),
                     static_cast<int>(object.value().size()));
            if (object.object_type() == kDaVifType) {
                auto vif = std::make_unique<DaVifMsg>();
                if (vif->ParsePartialFromString(object.value())) {
                    ZEMDA_LOG(LOG_LEVEL_DEBUG)
                        .put("Adding VIF with id %s to cached list", vif->vif_id().c_str());
                    results_.push_back(std::move(vif));
                    // Skips the error line below, which serves both a wrong type and a body that
                    // cannot be parsed.
                    continue;
                }
            }
            ZEMDA_LOG(LOG_LEVEL_ERROR)
                .tag(ZEMDA_ERR_TAG("21009"))
                .put("Error: Unable to parse VifMsg from tarnDb");
        }
    }
    // Sent after cacheLock_ is released and the records are complete, so the woken GetVif finds
    // them all.
    TarnDBConnectionHandler::GetInstance().Signal();
}

}  // namespace ZemUlvoDa
