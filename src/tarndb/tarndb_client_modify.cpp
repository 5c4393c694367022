// The modification queue: one call in flight, everything queued meanwhile merged
// into the next call, kept until the server acknowledges it.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "framework/logger.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/rpc/app_status.h"
#include "rpc/async_call.h"
#include "tarndb/log_level.h"
#include "tarndb/modify_ops.h"
#include "tarndb/tarndb_client.h"

namespace zem::tarndb {

using tarvex::zem::tarndb::ModifyRequestMsg;
using tarvex::zem::tarndb::ModifyResponseMsg;
using tarvex::zem::tarndb::ObjectType_Name;

namespace {
// Code with which the server asks the client to wait for the next trigger.
constexpr int32_t kRetryLaterCode = 53;

bool IsInvalidClientRequest(int32_t code) {
    return code == 2 || code == 5 || code == 6 || code == rpc::AppStatus::NOT_FOUND;
}

std::string FirstRequestText(const std::list<ModifyRequestMsg>& requests) {
    return requests.empty() ? std::string() : requests.front().DebugString();
}
}  // namespace

// The answer to one modification call; holds the callbacks of the entry it sent.
// Deletes itself when the call ends.
class TarnDbClient::ModifyResponseObserver : public rpc::CallObserver<ModifyResponseMsg> {
  public:
    ModifyResponseObserver(WeakPtr client, std::list<ModifyCallback> callbacks)
        : client_(std::move(client)), callbacks_(std::move(callbacks)) {}
    void Next(const ModifyResponseMsg&) override { TDB_LOG(LOG_LEVEL_DEBUG).put("Received Modify response"); }
    void CallStatus(const rpc::Status& status) override {
        if (auto client = client_.lock()) {
            client->OnModifyAnswer(callbacks_, status);
        } else {
            TDB_LOG(LOG_LEVEL_DEBUG).put("ModifyResponseObserver: TarnDbClient is already destroyed");
        }
        delete this;
    }

  private:
    WeakPtr client_;
    std::list<ModifyCallback> callbacks_;
};

void TarnDbClient::SetPendingCount(size_t count) {
    if (count > pending_counted_) {
        *pending_request_counter_ += static_cast<unsigned long>(count - pending_counted_);
    } else if (count < pending_counted_) {
        *pending_request_counter_ -= static_cast<unsigned long>(pending_counted_ - count);
    }
    pending_counted_ = count;
}

void TarnDbClient::Modify(const std::list<ModifyRequestMsg>& requests, const ModifyCallback& callback) {
    Lock guard(*lock_);
    pending_modification_requests.emplace_back(requests, std::list<ModifyCallback>{callback}, false);
    SetPendingCount(pending_modification_requests.size());
    // While a failed entry waits for its back-off, new work joins it then.
    if (modify_retry_timer_ && !modify_retry_timer_->IsDone()) return;
    SendModifyRequest();
}

void TarnDbClient::SendModifyRequest() {
    Lock guard(*lock_);
    if (pending_modification_requests.empty() || !stub_) return;
    PendingModification& first = pending_modification_requests.front();
    if (first.get<2>()) return;
    // Until the schema check has finished the filter would drop every operation:
    // the entries wait for the end of the check, which sends them.
    if (check_server_schema_ && (!check_done_ || server_object_count_ == 0)) return;
    first.get<2>() = true;
    for (auto it = std::next(pending_modification_requests.begin());
         it != pending_modification_requests.end();) {
        first.get<0>().splice(first.get<0>().end(), it->get<0>());
        first.get<1>().splice(first.get<1>().end(), it->get<1>());
        it = pending_modification_requests.erase(it);
    }
    SetPendingCount(pending_modification_requests.size());
    if (check_server_schema_) {
        ModifyMsgVersionCheck(&first.get<0>());
        if (first.get<0>().empty()) {
            pending_modification_requests.pop_front();
            SetPendingCount(pending_modification_requests.size());
            return;
        }
    }
    if (!first.get<0>().empty()) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("Sending modification %s to TarnDb", FirstRequestText(first.get<0>()).c_str());
    }
    auto* observer = new ModifyResponseObserver(weak_from_this(), first.get<1>());
    auto handle = rpc::client::AsyncBatchCall<ModifyRequestMsg, ModifyResponseMsg>(
        stub_->channel(), tarvex::zem::tarndb::TarnDb::method_Modify(), context_, first.get<0>(), observer);
    if (!handle) {
        // No channel: nothing will answer, so the entry waits for the next trigger.
        delete observer;
        first.get<2>() = false;
    }
}

void TarnDbClient::ModifyMsgVersionCheck(std::list<ModifyRequestMsg>* requests) {
    for (auto it = requests->begin(); it != requests->end();) {
        ModifyMsgs* ops = it->mutable_modify();
        for (int i = 0; i < ops->size();) {
            const ObjectType type = ModifyObjectType(ops->Get(i));
            if (check_server_schema_ && !IsObjectInServerSchema(type)) {
                TDB_LOG(LOG_LEVEL_DEBUG)
                    .put("Removing object type %s from Modify, as as server schema does not support it",
                         ObjectType_Name(type).c_str());
                RemoveModifyMsg(i, ops);
            } else if (!CheckVersionConstraint(type)) {
                TDB_LOG(LOG_LEVEL_DEBUG)
                    .put("Removing object type %s from Modify due to version mismatch of object",
                         ObjectType_Name(type).c_str());
                RemoveModifyMsg(i, ops);
            } else {
                ++i;
            }
        }
        if (ops->empty()) {
            it = requests->erase(it);
        } else {
            ++it;
        }
    }
}

void TarnDbClient::ScheduleModifyRetry() {
    // Once the agent shuts down nothing is sent again: the calls that end now are the ones the
    // take-down ends, and the timers may already be gone with their provider.
    if (Util::IsShuttingDown()) {
        TDB_LOG(LOG_LEVEL_INFO).put("TarnDbClient: shutting down, the failed modification is not sent again");
        return;
    }
    const int64_t delay = modify_retry_policy_.NextDelay();
    TDB_LOG(LOG_LEVEL_INFO)
        .put("TarnDbClient: sending the failed modification again in %li ms", static_cast<long>(delay));
    WeakPtr self = weak_from_this();
    modify_retry_timer_ = timers_.ScheduleMs(delay, [self] {
        if (auto client = self.lock()) {
            Lock guard(*client->lock_);
            client->SendModifyRequest();
        }
    });
}

void TarnDbClient::OnModifyAnswer(const std::list<ModifyCallback>& callbacks, const rpc::Status& status) {
    boost::lock_guard<boost::recursive_mutex> observer_guard(observer_lock_);
    Lock guard(*lock_);
    const int32_t code = status.code();
    if (code == rpc::Status::OK) {
        if (!pending_modification_requests.empty()) {
            TDB_LOG(LOG_LEVEL_DEBUG)
                .put("Successfully modified %s, removing from pending_modification_requests",
                     FirstRequestText(pending_modification_requests.front().get<0>()).c_str());
            pending_modification_requests.pop_front();
            SetPendingCount(pending_modification_requests.size());
        }
        modify_retry_policy_.Reset();
        for (const auto& callback : callbacks) {
            if (callback) callback();
        }
        SendModifyRequest();
        return;
    }
    if (!pending_modification_requests.empty()) {
        PendingModification& first = pending_modification_requests.front();
        if (!first.get<0>().empty()) {
            TDB_LOG(LOG_LEVEL_INFO)
                .put("Failed to modify %s. Server returned an error status %s.Changing send status to false",
                     FirstRequestText(first.get<0>()).c_str(), status.ToString().c_str());
            first.get<2>() = false;
        } else {
            TDB_LOG(LOG_LEVEL_INFO)
                .put("Modify request is empty. Server returned an error status %s.Canceling the request.",
                     status.ToString().c_str());
            pending_modification_requests.pop_front();
            SetPendingCount(pending_modification_requests.size());
        }
    }
    if (IsInvalidClientRequest(code)) {
        TDB_LOG(LOG_LEVEL_ERROR)
            .tag("TDB100")
            .put("Server reported error due to invalid client request, unrecoverable on client!");
        std::fflush(nullptr);
        // Other threads keep running: leave without running static destructors.
        std::_Exit(1);
    }
    if (code == kRetryLaterCode) return;
    ScheduleModifyRetry();
}

}  // namespace zem::tarndb
