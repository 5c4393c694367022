// zem::VekClientAppSpecific: the base of every feature client (vertical). It sends an
// application's record to the management plane through its owning zem::VekClient (converted
// into a GenericUnifiedMsg), keeps the calls the management plane made to the application
// that still wait for an answer (by correlation id), answers each at most once, aborts the
// ones that wait too long, and delivers notices (data, close, errors) to the application.
//
// Ownership: held by boost::shared_ptr; keeps a strong reference to its owner and the owner
// to it, until the owner releases it (ReleaseAppSpecificInstance).
//
// Threads: application threads (send, respond), RPC server threads (adding calls, deliveries),
// RPC completion threads (the verticals' observers), the purge timer's thread and the
// threads that report a lost stream. Every public member may be called from any thread.
//
// App-init: the handshake is the owner's (zem::VekClient); this class builds and sends its
// requests, keeps the call of each under its sequence number, hands the call's outcome to the
// owner (FinishInitHandshake) and builds the registration acknowledgement.
//
// Lock order: response_mutex_ before the owner's app-init lock, and both before
// seq_map_mutex_; response_mutex_ before call_handle_mutex_; call_handle_mutex_ is a leaf,
// held for single map operations only (the one outward call under it is the abort of a stale
// call). seq_map_mutex_ is held across the stub call of a request (by the owner's
// RpcMsgHandler), so the RPC layer must never complete an observer inside that call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "platform/rpc/server_call_handle.h"
#include "platform/runtime/timer_factory.h"
#include "proto/appinit.pb.h"
#include "proto/common.pb.h"
#include "proto/messaging.pb.h"
#include "rpc/call_handle.h"
#include "rpc/call_observer.h"
#include "vekclient/appbase/app_init_messages.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/message/unified_msg_factory.h"

namespace zem {

// The handle of one inbound call that waits for the application's answer.
using VekCallHandle = rpc::ServerCallHandle<tarvex::zem::messaging::GenericUnifiedMsg>;
// The handle of one app-init request this client made.
using VekAppInitCallHandle = rpc::CallHandlePtr<tarvex::zem::messaging::GenericUnifiedMsg>;

// How long an inbound call stays answerable before a purge aborts it: older than this (not
// equal) is stale.
inline constexpr std::chrono::nanoseconds kVekStaleCallAge = std::chrono::seconds(300);

class VekClientAppSpecific : public VekClientMessageFactory {
  public:
    // Stores both; logs "[%s] VekClientAppSpecific Ctor" at debug. The call maps' clock is the
    // owner's timer factory (a manual clock in tests), or the steady clock without an owner.
    VekClientAppSpecific(const std::string& appType, const boost::shared_ptr<VekClient>& owner);
    // Logs "[%s] VekClientAppSpecific Dtor" at debug; open calls are dropped unanswered.
    ~VekClientAppSpecific() override;

    VekClientAppSpecific(const VekClientAppSpecific&) = delete;
    VekClientAppSpecific& operator=(const VekClientAppSpecific&) = delete;

    // ---- Send and respond: 0 success, -1 a failure of this layer, else the owner's result.

    // A message to a zira (empty: the Master zira, or the routing key where the vertical takes
    // the zira from it): publish for types 4 and 12, RPC request otherwise. `correlationId` is
    // updated when the conversion makes a new one.
    int SendMsg(pmqClientMessage* msg, std::string& correlationId, const std::string& ziraUuid);
    // Answers the inbound call named by the header's "amqp_correlationId" (else by
    // `correlationId`) with the message as its last reply; the call leaves the map in one
    // exclusive step, so it is answered at most once. An unknown id is relayed as a publish to
    // the routing key's zira for "SwitchingVertical"; else -1.
    int RespondMsg(pmqClientMessage* msg, const std::string& correlationId);
    // As above with the header's correlation id only.
    int RespondMsg(pmqClientMessage* msg);
    // A request towards a SmartNIC (publish for types 4 and 13), without a correlation id.
    int SendRequestToSN(pmqClientMessage* msg, const std::string& snUuid);
    // A request towards a zira under a new random correlation id.
    int SendRequestToZira(pmqClientMessage* msg, const std::string& ziraUuid);
    // Answers a call that came from the SmartNIC side; no relay.
    int RespondMsgToSN(pmqClientMessage* msg);
    // The common send: converts, builds the observer and hands both to the owner. A non-zero
    // owner result destroys the observer here.
    int SendRequest(pmqClientMessage* msg, bool publish, std::string& ziraUuid, std::string& correlationId,
                    bool setCtrlCorrelationId);
    int SendRequestForSN(pmqClientMessage* msg, bool publish, const std::string& snUuid,
                         const std::string& correlationId);

    // ---- Feature operations; the base logs "... :Not Implemented!" at info and returns null.
    google::protobuf::Message* GetHostUnifiedMsg(const std::string& typeName) override;
    virtual bool KeepCorrelationIdOnRelay() { return true; }
    virtual bool IsZiraUuidFromRoutingKey(const pmqClientMessage* msg);
    google::protobuf::Message* GetMpUnifiedMsg(const std::string& typeName) override;
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified,
                                             const std::string& typeName) override;
    // Observers belong to the call they are handed to (they delete themselves at the end).
    virtual rpc::CallObserver<tarvex::zem::messaging::GenericUnifiedMsg>* GetRpcCallObserver(
        const pmqClientMessage* request, const std::string& correlationId, uint32_t seq);
    virtual rpc::CallObserver<tarvex::zem::VoidMsg>* GetVoidCallObserver(const std::string& correlationId);
    virtual void SetZiraUuidInRpcCallObserver(
        rpc::CallObserver<tarvex::zem::messaging::GenericUnifiedMsg>* observer, const std::string& ziraUuid);
    virtual void SetZiraUuidInVoidCallObserver(rpc::CallObserver<tarvex::zem::VoidMsg>* observer,
                                               const std::string& ziraUuid);
    virtual bool IsAppInitRequired() { return false; }

    // ---- Open inbound calls. Each logs its own name at debug.
    bool IsCorelationIdInCallHandleMap(const std::string& correlationId);
    // Stores the call under `correlationId` with the current time. Returns false, with a
    // warning and nothing changed, when the id is already present (the first call stays) or
    // the handle is empty: the caller must then answer that call itself.
    bool AddToCallHandleMap(const std::string& correlationId, const VekCallHandle& handle);
    // The stored call, or an empty handle.
    VekCallHandle GetFromCallHandleMap(const std::string& correlationId);
    void RemoveFromCallHandleMap(const std::string& correlationId);
    // Drops every stored call unanswered (stub clean-up).
    void PurgeCallHandleMap();
    // Aborts (AppStatus ABORTED) and drops every call stored longer than kVekStaleCallAge.
    void PurgeStaleCallHandles();
    // The owner's release: ends every stored inbound call with AppStatus UNAVAILABLE and drops
    // it, and drops the calls of app-init requests. A stored call holds the host service,
    // which holds this object: without this the object, its owner and the service would keep
    // each other alive for good. Returns how many inbound calls it ended.
    size_t EndOpenCalls();
    // Number of stored calls (both maps hold the same ids).
    size_t CallHandleCount();

    // ---- Delivery to the application.
    // Hands the message to the owner's dispatcher, which runs the application's callback on
    // this thread; holds no lock of this object.
    void SendMsgToVertical(pmqClientMessage* msg, bool forSN);
    // The close notice (type 5, cookie -1) when the Master zira's stream goes down.
    void SendCloseToVertical(bool forSN);
    // Passes the code and correlation id to the application's error callback (not with forSN).
    void SendErrorToVertical(VekClientStatusCode code, const std::string& correlationId, bool forSN);
    // The registration acknowledgement: type 2, cookie -1, the management-plane version when
    // known (a SmartNIC relay's 0.0 becomes 9.0), header "msg_type" 2, "app_type", "app_id"
    // "zem" in that order. Delivered like SendMsgToVertical; the header is destroyed after.
    void SendRegistrationAckToVertical(bool forSN);

    // ---- App-init requests (the handshake itself is the owner's).

    // Builds app-init request `seq` (never 0) with a fresh tracking id and hands it to the
    // owner for the Master zira; the owner keeps the call under `seq`. True when the request
    // reached the Master's stub; false, nothing sent, when it could not be built, no random
    // tracking id could be drawn or the Master has no valid stub.
    bool SendAppInitRequest(uint32_t seq);
    // The request's envelope: the feature's unified message for kAppInitMsgType with the app
    // type filled in, serialised into `out`'s payload. False (logged) when the feature has no
    // such message or it does not serialise.
    bool GetAppInitUnifiedMsg(tarvex::zem::messaging::GenericUnifiedMsg& out);
    void BuildAppInitMsg(tarvex::zem::messaging::appinit::AppInitMsg& msg);
    // success, and "AppInit Handshake failed!" as the text when not.
    void BuildAppInitCfgAckMsg(tarvex::zem::messaging::appinit::AppInitConfigAckMsg& msg, bool success);
    // The final status of app-init call `seq` as the observer saw it, for the owner's
    // handshake. True only when this completed the handshake; the owner has then delivered
    // the registration acknowledgement. False for stale numbers, after completion, and
    // without an owner.
    bool FinishInitHandshake(uint32_t seq, bool success);

    // The calls of app-init requests by sequence number. AddToSeqToCallHandleMap expects the
    // caller to hold SeqMapMutex() (held across the stub call, so that a lookup never misses a
    // call that was started); a number present already keeps its first handle (warning).
    boost::mutex& SeqMapMutex() { return seq_map_mutex_; }
    void AddToSeqToCallHandleMap(uint32_t seq, const VekAppInitCallHandle& handle);
    // A copy of the handle, or none (logged).
    boost::optional<VekAppInitCallHandle> GetFromSeqToCallHandleMap(uint32_t seq);
    void DeleteFromSeqToCallHandleMap(uint32_t seq);

    const std::string& GetAppType() const { return app_type_; }
    const boost::shared_ptr<VekClient>& GetOwner() const { return owner_; }
    // Drops the reference to the owner (the owner's release step breaks the cycle with it).
    void ReleaseOwner();
    // Replaces the clock of the call maps (tests); must not race with the maps' users.
    void SetCallHandleClock(TimerFactory* clock) { clock_ = clock; }

  protected:
    std::chrono::nanoseconds Now() const;

    std::unordered_map<std::string, VekCallHandle> call_handle_map_;
    std::unordered_map<std::string, std::chrono::nanoseconds> call_handle_time_map_;
    // Guards both maps, always together.
    boost::shared_mutex call_handle_mutex_;
    std::unordered_map<uint32_t, VekAppInitCallHandle> seq_to_call_handle_map_;
    boost::mutex seq_map_mutex_;
    std::string app_type_;
    boost::shared_ptr<VekClient> owner_;
    int32_t call_status_code_ = 0;
    std::string call_status_message_;
    boost::mutex response_mutex_;

  private:
    // Fills the header-only notice `type` (cookie -1, header "msg_type", "app_type", "app_id"
    // "zem") around the versions already in `msg` and delivers it; `sender` names the caller in
    // the log lines.
    void DeliverNoticeToVertical(int32_t type, pmqClientMessage& msg, const char* sender, bool forSN);

    // Takes the call of `correlationId` out of both maps in one exclusive step.
    VekCallHandle TakeCallHandle(const std::string& correlationId, bool* found);
    TimerFactory* clock_ = nullptr;
};

}  // namespace zem
