// One-shot reads, queries and virtual-database operations: one unary call each,
// answered through the caller's callback exactly once, without any client lock.
#include <utility>

#include "framework/logger.h"
#include "tarndb/log_level.h"
#include "tarndb/modify_ops.h"
#include "tarndb/tarndb_client.h"

namespace zem::tarndb {

using namespace tarvex::zem::tarndb;

namespace {
// Collects the objects of every response of one Get or Query call and hands them to the
// callback with the call's status; `call` names the call in the log.
template <class Response>
class ObjectsResponseObserver : public rpc::CallObserver<Response> {
  public:
    // call is stored as a pointer and not copied, so it has to outlive the observer; Get and Query
    // pass string literals.
    ObjectsResponseObserver(TarnDbClientInterface::ObjectsCallback callback, const char* call)
        : callback_(std::move(callback)), call_(call) {}
    void Next(const Response& response) override {
        TDB_LOG(LOG_LEVEL_DEBUG).put("Received %s response", call_);
        objects_.insert(objects_.end(), response.objects().begin(), response.objects().end());
    }
    void CallStatus(const rpc::Status& status) override {
        // The callback receives a reference to objects_, which dies with the observer on the next
        // line, so a receiver that wants the objects later has to copy them. An empty callback is
        // allowed and drops the result.
        if (callback_) callback_(objects_, status);
        delete this;
    }

  private:
    std::list<TypedObjectMsg> objects_;
    TarnDbClientInterface::ObjectsCallback callback_;
    const char* call_;
};
}  // namespace

// Keeps the new database's id until the call's status arrives and then reports both. If the call
// ends without a response the id is still 0, so the receiver has to look at the status first.
class TarnDbClient::CreateVDbResponseObserver : public rpc::CallObserver<CreateVDbResponseMsg> {
  public:
    explicit CreateVDbResponseObserver(CreateVDbCallback callback) : callback_(std::move(callback)) {}
    void Next(const CreateVDbResponseMsg& response) override {
        TDB_LOG(LOG_LEVEL_DEBUG).put("Received CreateVDb response");
        vdb_id_ = response.vdb_id();
    }
    void CallStatus(const rpc::Status& status) override {
        if (callback_) callback_(vdb_id_, status);
        delete this;
    }

  private:
    uint32_t vdb_id_ = 0;
    CreateVDbCallback callback_;
};

class TarnDbClient::DeleteVDbResponseObserver : public rpc::CallObserver<DeleteVDbResponseMsg> {
  public:
    explicit DeleteVDbResponseObserver(DeleteVDbCallback callback) : callback_(std::move(callback)) {}
    void Next(const DeleteVDbResponseMsg&) override {
        TDB_LOG(LOG_LEVEL_DEBUG).put("Received DeleteVDb response");
    }
    void CallStatus(const rpc::Status& status) override {
        if (callback_) callback_(status);
        delete this;
    }

  private:
    DeleteVDbCallback callback_;
};

class TarnDbClient::GetVDbIdResponseObserver : public rpc::CallObserver<GetVDbIdResponseMsg> {
  public:
    explicit GetVDbIdResponseObserver(VDbIdCallback callback) : callback_(std::move(callback)) {}
    void Next(const GetVDbIdResponseMsg& response) override {
        TDB_LOG(LOG_LEVEL_DEBUG).put("Received GetVDb response");
        // Appends, so the databases of several responses would add up in one list; with no
        // response the callback gets an empty list.
        vdbs_.insert(vdbs_.end(), response.vdbs().begin(), response.vdbs().end());
    }
    void CallStatus(const rpc::Status& status) override {
        if (callback_) callback_(vdbs_, status);
        delete this;
    }

  private:
    std::list<VDbMsg> vdbs_;
    VDbIdCallback callback_;
};

namespace {
// Starts the call; when the stub has no channel nothing will ever answer, so the
// observer is freed and the operation reports that it was not started.
template <class Handle, class Observer>
bool Started(const Handle& handle, Observer* observer) {
    // From here on the observer may already have deleted itself in CallStatus, so neither this
    // function nor its callers may touch it after a true result.
    if (handle) return true;
    delete observer;
    return false;
}
}  // namespace

// True means the call was started and its outcome goes to the callback through the observer; false
// means it was not started and the callback is not called.
bool TarnDbClient::Get(const std::list<ObjectRequestMsg>& objects, const ObjectsCallback& callback,
                       uint16_t vdb_id) {
    Lock guard(*lock_);
    if (!stub_) return false;
    GetRequestMsg request;
    for (const auto& o : objects) *request.add_objects() = o;
    // 0 stands for no particular database: the field is then left unset rather than sent as 0.
    if (vdb_id != 0) request.set_vdb_id(vdb_id);
    auto* observer = new ObjectsResponseObserver<GetResponseMsg>(callback, "Get");
    return Started(stub_->Get(context_, request, observer), observer);
}

bool TarnDbClient::Query(const StatementMsg& statement, const ObjectsCallback& callback, uint16_t vdb_id) {
    Lock guard(*lock_);
    if (!stub_) return false;
    QueryRequestMsg request;
    *request.mutable_statement() = statement;
    if (vdb_id != 0) request.set_vdb_id(vdb_id);
    auto* observer = new ObjectsResponseObserver<QueryResponseMsg>(callback, "Query");
    return Started(stub_->Query(context_, request, observer), observer);
}

bool TarnDbClient::CreateVDb(const std::string& name, const CreateVDbCallback& callback) {
    Lock guard(*lock_);
    if (!stub_) return false;
    CreateVDbRequestMsg request;
    request.set_name(name);
    auto* observer = new CreateVDbResponseObserver(callback);
    return Started(stub_->CreateVDb(context_, request, observer), observer);
}

// Before asking the server, scrubs the database's requests from the pending modifications when
// vdb_id is given. vdb_id serves that local step alone: the request identifies the database by
// name.
bool TarnDbClient::DeleteVDb(const std::string& name, const DeleteVDbCallback& callback, uint16_t vdb_id) {
    Lock guard(*lock_);
    if (!stub_) return false;
    if (vdb_id != 0) {
        for (auto it = pending_modification_requests.begin(); it != pending_modification_requests.end();) {
            // Entries whose third element is set are passed over, with their requests untouched.
            if (it->get<2>()) {
                ++it;
                continue;
            }
            // Remembered before the scrub so that an entry is erased just when the scrub emptied
            // it. For example, with entry A flagged, B emptied by the scrub and C empty from the
            // start, the list goes from A, B, C to A, C and the count below becomes 2.
            const bool had_requests = !it->get<0>().empty();
            ScrubVDb(vdb_id, &it->get<0>());
            if (had_requests && it->get<0>().empty()) {
                it = pending_modification_requests.erase(it);
            } else {
                ++it;
            }
        }
        SetPendingCount(pending_modification_requests.size());
    }
    DeleteVDbRequestMsg request;
    request.set_name(name);
    auto* observer = new DeleteVDbResponseObserver(callback);
    return Started(stub_->DeleteVDb(context_, request, observer), observer);
}

bool TarnDbClient::GetVDbId(const std::string& name, const VDbIdCallback& callback) {
    Lock guard(*lock_);
    if (!stub_) return false;
    GetVDbIdRequestMsg request;
    // An empty name is not sent as a name: the request then lists none.
    if (!name.empty()) request.add_names(name);
    auto* observer = new GetVDbIdResponseObserver(callback);
    return Started(stub_->GetVDbId(context_, request, observer), observer);
}

}  // namespace zem::tarndb
