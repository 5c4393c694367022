#include "app/zemda/tarndb_writers.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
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

// Guards every VmConfigMsgHandler's pending flag, counter and results.
std::mutex& VmCallbackMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::list<ModifyRequestMsg> OneRequest(int type, const std::string& data, bool remove) {
    ModifyRequestMsg request;
    auto* modify = request.add_modify();
    auto* object =
        remove ? modify->mutable_delete_()->mutable_object() : modify->mutable_put()->mutable_object();
    object->set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(type));
    object->set_value(data);
    return {request};
}

std::string TypeName(int type) {
    if (!tarvex::zem::tarndb::ObjectType_IsValid(type)) return std::to_string(type);
    return tarvex::zem::tarndb::ObjectType_Name(static_cast<tarvex::zem::tarndb::ObjectType>(type));
}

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
    static auto* instance = new TarnDBConnectionHandler();
    return *instance;
}

void TarnDBConnectionHandler::connect(const boost::shared_ptr<zem::tarndb::TarnDbClientInterface>& client) {
    const uint64_t generation = ++generation_;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client_ = client;
    }
    channelUp_ = false;
    if (!client) return;
    client->AddChannelStatusCallback([this, generation](bool up) {
        if (generation != generation_.load()) return;
        OnChannelStatus(up);
    });
}

void TarnDBConnectionHandler::Reset() {
    ++generation_;
    std::lock_guard<std::mutex> lock(clientMutex_);
    client_.reset();
    channelUp_ = false;
}

void TarnDBConnectionHandler::OnChannelStatus(bool up) {
    channelUp_ = up;
    if (up) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("TarnDB Channel connected.");
    } else {
        ZEMDA_LOG(LOG_LEVEL_WARNING).put("TarnDB Channel disconnected.");
    }
}

void TarnDBConnectionHandler::modify(const std::list<ModifyRequestMsg>& requests) {
    boost::shared_ptr<zem::tarndb::TarnDbClientInterface> client;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client = client_;
    }
    if (!client) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20025"))
            .put("modify() invoked without calling connect(). Aborting call.");
        return;
    }
    client->Modify(requests, zem::tarndb::TarnDbClientInterface::ModifyCallback());
}

bool TarnDBConnectionHandler::get(const std::list<ObjectRequestMsg>& objects,
                                  const ResultCallback& callback) {
    boost::shared_ptr<zem::tarndb::TarnDbClientInterface> client;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client = client_;
    }
    if (!client) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20026"))
            .put("get() invoked without calling connect(). Aborting call.");
        return false;
    }
    // A query to a database that is down would only wait for its time-out.
    if (!channelUp_.load()) return false;
    return client->Get(objects, callback, 0);
}

void TarnDBConnectionHandler::Signal() {
    std::lock_guard<std::mutex> lock(signalMutex_);
    ++signalCount_;
    signalCv_.notify_one();
}

void TarnDBConnectionHandler::ResetSignal() {
    std::lock_guard<std::mutex> lock(signalMutex_);
    signalCount_ = 0;
}

bool TarnDBConnectionHandler::WaitForCallback() {
    std::unique_lock<std::mutex> lock(signalMutex_);
    for (int i = 0; i < kTries; ++i) {
        if (signalCount_ == 0) signalCv_.wait_for(lock, tryWait_);
        if (signalCount_ > 0) {
            --signalCount_;
            return true;
        }
    }
    return false;
}

// ---- VM records.

namespace {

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

void VmConfigMsgHandler::Modify(VmConfigMsg& record) {
    record.set_discovered(1);
    WriteVmConfig(record, false);
}

void VmConfigMsgHandler::Delete(const VmConfigMsg& record) {
    WriteVmConfig(record, true);
}

bool VmConfigMsgHandler::Get(const VmConfigMsg& query) {
    auto& channel = TarnDBConnectionHandler::GetInstance();
    std::lock_guard<std::mutex> queryLock(channel.GetMutex());
    ObjectRequestMsg request;
    request.set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(kVmConfigType));
    if (query.has_id()) request.set_query(query.SerializePartialAsString());
    int requestId = 0;
    {
        std::lock_guard<std::mutex> lock(VmCallbackMutex());
        results_.clear();
        pending_ = 1;
        requestCounter_ = (requestCounter_ + 1) % 10000;
        requestId = requestCounter_;
    }
    channel.ResetSignal();
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Get vmconfig msg from TarnDB %s", query.id().c_str());
    if (!channel.get({request}, [this, requestId](const std::list<TypedObjectMsg>& objects,
                                                  const zem::rpc::Status& status) {
            GetResponseCallbackFn(objects, status, requestId);
        })) {
        ZEMDA_LOG(LOG_LEVEL_WARNING).put("GET VmConfigMsg request failed.");
        std::lock_guard<std::mutex> lock(VmCallbackMutex());
        requestCounter_ = (requestCounter_ + 1) % 10000;
        return false;
    }
    const bool answered = channel.WaitForCallback();
    std::lock_guard<std::mutex> lock(VmCallbackMutex());
    requestCounter_ = (requestCounter_ + 1) % 10000;
    if (!answered) {
        ZEMDA_LOG(LOG_LEVEL_WARNING).put("GET VmConfigMsg timed out.");
        return false;
    }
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
        std::lock_guard<std::mutex> lock(VmCallbackMutex());
        if (requestId != requestCounter_) {
            ZEMDA_LOG(LOG_LEVEL_ERROR)
                .tag(ZEMDA_ERR_TAG("24001"))
                .put("Older callback received: %d, current: %d.", requestId, requestCounter_);
            return;
        }
        pending_ = status.code();
        if (pending_ != 0)
            ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("24001")).put("Error reading VmConfigMsg");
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
    }
    TarnDBConnectionHandler::GetInstance().Signal();
}

bool VmConfigMsgHandler::FillVmConfigIds(const tarvex::zem::oxa::VirtualMachineMsg& vm, VmConfigMsg& out) {
    if (!vm.has_identifier()) return false;
    const auto& ids = vm.identifier();
    std::string id, externalId, biosUuid, instanceUuid;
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
    if (!externalId.empty()) out.set_external_id(externalId);
    if (!biosUuid.empty()) SetUuid(biosUuid, out.mutable_bios_uuid());
    if (!instanceUuid.empty()) SetUuid(instanceUuid, out.mutable_instance_uuid());
    return true;
}

void VmConfigMsgHandler::SyncVmConfigs(const tarvex::zem::oxa::OxaMsg& msg) {
    if (msg.message_type() == tarvex::zem::oxa::FULL_SYNC) {
        if (!Get(VmConfigMsg())) {
            ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("24002")).put("Error in fetching VMs from TarnDB");
            results_.clear();
        }
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("%d VMs found in TarnDB", static_cast<int>(results_.size()));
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
            if (writes.count(stored.id()) == 0) deletes[stored.id()] = stored;
        }
        ZEMDA_LOG(LOG_LEVEL_DEBUG)
            .put("Delete %d vms as part of full sync", static_cast<int>(deletes.size()));
        for (auto& [id, record] : deletes) Delete(record);
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Modify %d vms as part of full sync", static_cast<int>(writes.size()));
        for (auto& [id, record] : writes) Modify(record);
        return;
    }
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
        if (!Get(record)) {
            ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("24002")).put("Error in fetching VM from TarnDB");
            continue;
        }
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

bool VifMsgHandler::GetVif(DaVifMsg* record) {
    {
        std::unique_lock<std::shared_mutex> lock(cacheLock_);
        results_.clear();
    }
    if (record == nullptr) {
        ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("21009")).put("Reference to DaVifMsg passed is NULL");
        return false;
    }
    auto& channel = TarnDBConnectionHandler::GetInstance();
    std::lock_guard<std::mutex> queryLock(channel.GetMutex());
    if (!record->has_vif_id()) return false;
    ObjectRequestMsg request;
    request.set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(kDaVifType));
    request.set_query(record->SerializePartialAsString());
    int requestId = 0;
    {
        std::unique_lock<std::shared_mutex> lock(counterLock_);
        requestCounter_ = (requestCounter_ + 1) % 10000;
        requestId = requestCounter_;
    }
    channel.ResetSignal();
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Get vif msg from TarnDB %s", record->vif_id().c_str());
    if (!channel.get({request}, [this, requestId](const std::list<TypedObjectMsg>& objects,
                                                  const zem::rpc::Status& status) {
            GetResponseCallbackFn(objects, status, requestId);
        })) {
        ZEMDA_LOG(LOG_LEVEL_WARNING).put("GET DaVifStateMsg request failed.");
        std::unique_lock<std::shared_mutex> lock(counterLock_);
        requestCounter_ = (requestCounter_ + 1) % 10000;
        return false;
    }
    const bool answered = channel.WaitForCallback();
    {
        std::unique_lock<std::shared_mutex> lock(counterLock_);
        requestCounter_ = (requestCounter_ + 1) % 10000;
    }
    if (!answered) {
        ZEMDA_LOG(LOG_LEVEL_WARNING).put("Get DaVifStateMsg from TarnDB timed out");
        return false;
    }
    std::unique_lock<std::shared_mutex> lock(cacheLock_);
    if (results_.empty()) return false;
    if (results_.size() > 1) {
        ZEMDA_LOG(LOG_LEVEL_WARNING)
            .put("More than 1 Vif was returned from tarnDb with VIF ID:%s.", record->vif_id().c_str());
    }
    bool copied = false;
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
                    continue;
                }
            }
            ZEMDA_LOG(LOG_LEVEL_ERROR)
                .tag(ZEMDA_ERR_TAG("21009"))
                .put("Error: Unable to parse VifMsg from tarnDb");
        }
    }
    TarnDBConnectionHandler::GetInstance().Signal();
}

}  // namespace ZemUlvoDa
