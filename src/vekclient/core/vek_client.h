// zem::VekClient: one application type's handle on the management plane. A feature registers
// it (vek_client_registry.h), sends with the SendMsg entry points and receives every inbound
// message through the message callback it gave at registration. Transport work is done by
// virtual operations that the per-service client and the SmartNIC relay client override; a
// plain VekClient has only the base behaviours (most log "Not Implemented" and return a
// neutral value).
//
// Ownership: always held by boost::shared_ptr (the registry keeps one); not copyable.
//
// Threads: the send entry points and Close come from the features' threads; the proxy
// connect/disconnect handlers from the transport-node proxy client's forwarding provider;
// timers from the run-times' timer threads; inbound deliveries from RPC server threads. Every
// public member may be called from any thread.
//
// App-init: the one handshake of the client is its AppInitMachine (vekclient/appinit/). It owns
// the handshake's state (completion, the proxy-link flag, the answer wait and the retry pause,
// the back-off); the client keeps the sequence counter app_init_seq_num_, which the machine
// shares. The machine's lock is the client's app-init lock.
//
// Lock order (outermost first): VekClientRegistryLock (registry), then the app-init lock, then
// the vertical's seq_map_mutex_; connectionLock_ is taken after the registry lock and is never
// held together with the app-init lock. connectMutex_ is held across one legacy connect step
// and is taken before connectionLock_. None of these locks is recursive. No lock of the client
// is held while the registration acknowledgement or the close notice is delivered.
//
// Where members are defined: everything here is defined in vekclient/core/, except the
// legacy message-queue transport (CreatePmqClient, ReleasePmqClient, SendViaPmqClient,
// Disconnect, ScheduleTimer, ConnectVekStateTrans, OnReconnectTimer, OnPmqReceive,
// OpenPmqConnection and the Demo* routines), which is defined in vekclient/legacy/. The
// delivery dispatcher OnPmqMessage, HexDumpToLog and SetConnectionState are core.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "framework/metrics/metric.h"
#include "framework/metrics/unit_counter.h"
#include "platform/rpc/close_reason.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer.h"
#include "proto/common.pb.h"
#include "proto/messaging.pb.h"
#include "rpc/call_handle.h"
#include "rpc/call_observer.h"
#include "vekclient/appinit/app_init_machine.h"
#include "vekclient/appinit/app_init_timer_driver.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/message/status_code.h"

namespace zem {

class PmqClient;
class TnProxyClientCommon;
class SNProxyClientCommon;

// Agent ports given at registration: kVekLegacyAgentPort selects the legacy message-queue
// transport, every other port (features pass kVekRpcAgentPort) the RPC transport.
inline constexpr uint16_t kVekLegacyAgentPort = 6666;
inline constexpr uint16_t kVekRpcAgentPort = 9002;

// Connection states reported by the client lists.
inline constexpr int32_t kVekStateNotConnected = 1;
inline constexpr int32_t kVekStateConnected = 2;

// The app-init settings of a client of `appType`: the 10 s doubling to 30 s retry back-off,
// and the relay handshake for a SmartNIC relay client.
AppInitOptions VekClientAppInitOptions(const std::string& appType, bool relay);

class VekClient {
  public:
    using MessageCallback = std::function<void(pmqClientMessage*)>;
    using ErrorCallback = std::function<void(VekClientStatusCode, const std::string&)>;
    using TnUuidCallback = std::function<void(const std::string&)>;
    using Counter = metrics::Metric<metrics::UnitCounterT<unsigned long>>;

    // Stores the arguments; connection state 1, cookie -1, no timer, no log. The app-init
    // handshake's answer wait runs on `provider`'s timers, its retry pause on the forwarding
    // provider of the transport-node proxy client once one is set (until then on `provider`'s).
    // Built only by VekClientFactory (make-shared) and by the derived clients' constructors.
    // `relay`: a SmartNIC relay client, whose handshake sends no request and acknowledges at
    // once (VekClientAppInitOptions).
    VekClient(AsioZemProvider provider, MessageCallback messageCallback, const std::string& appType,
              const std::string& clientName, int32_t netClientFlag, uint16_t agentPort,
              ErrorCallback errorCallback, bool relay = false);
    // Logs "%s vek client destroyed" at debug; stops the app-init timers.
    virtual ~VekClient();

    VekClient(const VekClient&) = delete;
    VekClient& operator=(const VekClient&) = delete;

    // ---- Send entry points. 0 on success; -1 for a failure found here; else the transport's
    // own result. The message stays the caller's. Only a successful send counts "pmq/msg/tx".

    // Sends with a fresh correlation id and no zira uuid. -1 when no random correlation id
    // could be made (logged with "errorCode:VEK00103"; nothing is sent).
    virtual int SendMsg(pmqClientMessage* msg);
    // Sends with the caller's correlation id, which must be UUID text (either case); any other
    // text gives -1 with "[%s] SendMsg : correlationId (%s), not in uuid format.".
    virtual int SendMsg(pmqClientMessage* msg, const std::string& correlationId);
    // Sends towards one zira with the caller's correlation id; RPC transport only (-1 else).
    int SendMsg(pmqClientMessage* msg, const std::string& ziraUuid, const std::string& correlationId);
    // Sends towards one zira with a fresh correlation id; RPC transport only (-1 else, and -1
    // when no random id could be made).
    int SendMsgWithNewCorrelationId(pmqClientMessage* msg, const std::string& ziraUuid);

    // ---- The SmartNIC relay (personas 1 and 2). SendMsgToSN sends towards one SmartNIC (on
    // its host), SendMsgToSNHost towards the host (on a SmartNIC), through SendMsgViaSNProxy:
    // 0 on success; -1 without the RPC transport or a uuid; otherwise the relay's result (each
    // failure logged with VEK00103). The message stays the caller's.
    int SendMsgToSN(pmqClientMessage* msg, const char* snUuid);
    int SendMsgToSNHost(pmqClientMessage* msg, const char* hostUuid);
    // Registers this relay client with the SmartNIC proxy client when its type is in the
    // persona's relay registry (defined beside the registries, in vekclient/snprivate/).
    void OpenSN();
    // Whether the SmartNIC proxy client's forwarding link is up as this client last heard.
    // Takes snAppInitLock_ shared.
    bool IsSNProxyConnected() const;
    // The relay client's proxy callbacks: up marks the link; down sets the connection state to
    // 1, ends the app-init exchange and drops every SmartNIC stub (CleanUpForStubs), under
    // snAppInitLock_. Neither may be called with snAppInitLock_ or a stub lock held.
    void HandleSNProxyConnected();
    void HandleSNProxyDisconnected();

    // ---- Transport operations of the derived clients; the base behaviours log and return a
    // neutral value (false, 0, -1 for sends).
    virtual bool IsStubCreationPending();
    virtual void updateStubMap();
    // One attempt of the app-init handshake. Base: logs only ("[%s] VekClient::AppInitHandshake
    // Begin" ... "End"); the per-service client runs its handshake. Takes the app-init lock
    // itself, so it must be called with no lock of the client held.
    virtual void AppInitHandshake();
    virtual void CreateAppSpecificInstance(const boost::shared_ptr<VekClient>& self);
    virtual void ReleaseAppSpecificInstance();
    // The call handle of app-init request `seq`. Base: logs "... Not Implemented." and gives
    // none; the per-service client asks its vertical.
    virtual boost::optional<rpc::CallHandlePtr<tarvex::zem::messaging::GenericUnifiedMsg>>
    GetFromAppSpecificSeqToCallHandleMap(int seq);
    virtual void RegisterWithTnProxyClient();
    virtual int SendMsgViaTnProxy(pmqClientMessage* msg, const std::string& correlationId,
                                  const std::string& ziraUuid);
    virtual void RegisterWithSNProxyClient();
    virtual void CreateSNHostAppSpecificInstance(const boost::shared_ptr<VekClient>& self);
    virtual int SendMsgViaSNProxy(pmqClientMessage* msg, const std::string& snUuid);
    virtual bool GetMpVersionSNVekClient(unsigned* major, unsigned* minor);
    // Hands a one-way request to the stub of `ziraUuid` (empty: the Master zira, whose uuid
    // the override writes back). 0 when the observer was handed on; otherwise the caller
    // still owns the observer. Base: 0, no log.
    virtual int MsgHandler(const tarvex::zem::messaging::GenericUnifiedMsg& request, std::string& ziraUuid,
                           rpc::CallObserver<tarvex::zem::VoidMsg>* observer);
    // As MsgHandler for a request with reply; `seq` is the app-init sequence number of an
    // app-init call, 0 otherwise. Base: logs "[%s] UNUSED RpcMsgHandler for ZIRA (%s) entry."
    // and returns 0.
    virtual int RpcMsgHandler(const tarvex::zem::messaging::GenericUnifiedMsg& request, std::string& ziraUuid,
                              rpc::CallObserver<tarvex::zem::messaging::GenericUnifiedMsg>* observer,
                              uint32_t seq);
    // Legacy transport (defined in vekclient/legacy/): makes / drops the message-queue client
    // under connectionLock_.
    virtual void CreatePmqClient();
    virtual void ReleasePmqClient();
    virtual void CleanUpForStubs();

    // ---- Queries and setters.
    bool IsZemRpcEnabled() const { return agentPort_ != kVekLegacyAgentPort; }
    // Copy of the app type, read under connectionLock_ (shared).
    std::string GetAppType() const;
    // The transport-node proxy link as the app-init handshake last heard of it.
    bool IsTnProxyConnected() const;
    // The app-init sequence counter: the next number to be issued.
    int GetCurrentAppInitSequenceNumber() const { return app_init_seq_num_.load(); }
    // Advances the app-init sequence counter and returns its previous value (logged at debug);
    // every older number becomes stale. Lock-free; safe under any lock.
    int GetNewAppInitSequenceNumber();
    // True when `seq` is the last number issued; logs at info otherwise.
    bool IsCurrentAppInitSeq(uint32_t seq) const;
    // The management plane's version as the transport-node proxy client last received it.
    // False (outputs unchanged) without a proxy client or unless both numbers are known.
    bool GetMpVersion(unsigned* major, unsigned* minor) const;
    // Replace the proxy clients; unlocked, called only from the derived constructors.
    // Setting the transport-node proxy client also moves the app-init retry pause to its
    // forwarding provider's timers.
    void SetTnProxyClient(const boost::shared_ptr<TnProxyClientCommon>& client);
    void SetSNProxyClient(const boost::shared_ptr<SNProxyClientCommon>& client) { snProxyClient_ = client; }
    const boost::shared_ptr<TnProxyClientCommon>& GetTnProxyClient() const { return tnProxyClient_; }
    const boost::shared_ptr<SNProxyClientCommon>& GetSNProxyClient() const { return snProxyClient_; }
    AsioZemProvider& GetProvider() { return provider_; }
    const std::string& GetClientName() const { return clientName_; }
    uint16_t GetAgentPort() const { return agentPort_; }
    // A copy of the zira list the transport-node proxy client last learned: zira uuid text to
    // its master flag, ordered by uuid. Empty without a proxy client or before its first answer.
    std::map<std::string, bool> getZiraMasterMap() const;
    // Connection state (1 or 2) and legacy cookie, each read under connectionLock_ (shared).
    int32_t GetConnectionState() const;
    int32_t GetCookie() const;
    // True once the app-init handshake completed for the present Master zira and proxy link.
    bool IsAppInitCompleted() const;
    AppInitState GetAppInitState() const;
    // The "pmq/msg/tx" and "pmq/msg/rx" counts of this client.
    unsigned long TxCount() const;
    unsigned long RxCount() const;

    // ---- Registration steps (bodies in vek_client_registry.cpp).
    // The feature's second step after registration: stores `callback` and, when this client's
    // app type is registered, calls RegisterWithTnProxyClient under the registry lock. A client
    // on the legacy transport that is the registered one of its app type then opens its legacy
    // connection (OpenLegacyConnection) after the lock is released; a failed connect is logged
    // and retried on the reconnect timer. On a SmartNIC only logs. Must not be called with the
    // registry lock or any lock of this client held, nor on the legacy event loop's thread.
    void Open(const TnUuidCallback& callback);

    // ---- App-init answers.

    // The final status of app-init call `seq` as the vertical saw it: `success` when its reply
    // carried the answer. True only when this call completed the handshake; the registration
    // acknowledgement has then been delivered to the application before it returns. A failure
    // for the current number arms the retry pause; stale numbers, answers after completion or
    // after Close change nothing and give false.
    bool CompleteAppInitHanshake(uint32_t seq, bool success);
    // Cancels an app-init call whose answer never came (logs "[%s] CancelAppInitCall").
    void CancelAppInitCall(const rpc::CallHandlePtr<tarvex::zem::messaging::GenericUnifiedMsg>& handle);

    // ---- Connection events and shutdown.
    void OnTnProxyConnected();
    void OnTnProxyDisconnected(const rpc::CloseReason& reason);
    // The proxy link is up: both app-init timers dropped; completion stays.
    void HandleTnProxyConnected();
    // State 1; the handshake resets (link down, completion undone, timers dropped, the number
    // moves on); then CleanUpForStubs.
    void HandleTnProxyDisconnected();
    // Drops both app-init timers, undoes completion and makes earlier requests stale.
    void HandleClose();
    // The feature's stop call: Disconnect, then HandleClose.
    void Close();

    // Reports an error to the application registered under `appType`; its error callback runs
    // on this thread under the registry lock (shared), so it must not register or unregister.
    // With forSN no callback is called.
    static void SendErrorToApp(VekClientStatusCode code, const std::string& detail,
                               const std::string& appType, bool forSN);

    // ---- Delivery (core) and legacy transport (vekclient/legacy/).
    // Stores the connection state under connectionLock_.
    void SetConnectionState(int32_t state);
    // The one dispatcher of inbound messages: keeps the state, cookie and registration flag in
    // step with acknowledgements and close messages, counts "pmq/msg/rx", logs the envelope
    // (debug) and the payload (trace, only when that level is on), and calls the message
    // callback of the client registered for the message's app type (with forSN in the relay
    // registry of the node persona) synchronously on this thread. Releases `rxBuffer` on every
    // path. Takes VekClientRegistryLock shared for the lookup unless the caller already holds it
    // (`registryLockHeld`, the legacy receive callback) and connectionLock_ for state changes,
    // never both at once here.
    void OnPmqMessage(pmqClientMessage* msg, bool forSN, bool registryLockHeld = false);
    // Legacy: -1 when no message-queue client exists, else the library's SendToTOLM result.
    int SendViaPmqClient(pmqClientMessage* msg);
    void Disconnect();
    void ScheduleTimer(uint64_t microseconds);
    void ConnectVekStateTrans();
    void OnReconnectTimer();
    static void OnPmqReceive(pmqClientMessage* msg);
    void OpenPmqConnection();
    void DemoScheduleTimer(uint64_t microseconds);
    void DemoConnectVekStateTrans();
    void DemoOnReconnectTimer();
    static void DemoOnPmqReceive(pmqClientMessage* msg);
    void DemoOnPmqMessage(pmqClientMessage* msg);

  protected:
    // ---- What the app-init handshake asks of the transport. Called by the handshake: the
    // first two with the app-init lock held (they must not wait for another thread that
    // reports to the handshake), the deliveries with no lock of the client held. Base: no
    // app-init needed, nothing sent, nothing delivered (logged).
    virtual bool AppInitRequired();
    // Sends app-init request `seq` to the Master zira, keeping its call under `seq`; true when
    // it was handed to the stub.
    virtual bool SendAppInitRequest(uint32_t seq);
    // Delivers the registration acknowledgement (type 2) to the application.
    virtual void DeliverRegistrationAck();
    // Delivers the close notice (type 5) to the application.
    virtual void DeliverCloseNotice();

    // ---- Events the derived clients report to the handshake (no lock of the client held).
    // The Master zira's stub exists: one attempt (AppInitHandshake of the per-service client).
    void AppInitMasterStubReady();
    // The stub-map update saw a new Master zira: the number moves on, completion is undone.
    void AppInitNewMaster();
    // The Master zira's stream went down: the number moves on, completion is undone, the retry
    // pause is dropped and the application gets the close notice.
    void AppInitMasterStreamLost();
    // Stops the handshake's timers, waiting for one that runs on another thread. The derived
    // destructors call it first, so that no timer reaches a half-destroyed client.
    void StopAppInit();
    // The handshake's time axis (the answer timers' clock).
    std::chrono::nanoseconds AppInitNow() const;

    // The legacy transport's and the derived clients' state; see the lock comments.
    boost::shared_ptr<PmqClient> pmqClient_;
    AsioZemProvider provider_;
    std::string appType_;
    std::string clientName_;
    int32_t netClientFlag_;
    // The feature's transport-node uuid callback: written by Open, read by the stub-map refresh
    // on the forwarding provider's thread; both go through the accessors below (a leaf lock).
    TnUuidCallback tnUuidCallback_;
    mutable boost::mutex tnUuidCallbackMutex_;
    void SetTnUuidCallback(const TnUuidCallback& callback);
    TnUuidCallback GetTnUuidCallback() const;
    bool registrationAcked_ = false;
    boost::shared_ptr<TnProxyClientCommon> tnProxyClient_;
    boost::shared_ptr<SNProxyClientCommon> snProxyClient_;
    // Guards snProxyConnected_ on the SmartNIC side.
    mutable boost::shared_mutex snAppInitLock_;
    int32_t connectionState_ = kVekStateNotConnected;
    // Guards connectionState_, cookie_, pmqClient_, registrationAcked_, reconnectTimer_.
    mutable boost::shared_mutex connectionLock_;
    MessageCallback messageCallback_;
    ErrorCallback errorCallback_;
    uint16_t agentPort_;
    int32_t cookie_ = -1;
    boost::shared_ptr<Timer> reconnectTimer_;
    Counter connectionEstablishedMetric_;
    Counter rxMetric_;
    Counter txMetric_;
    bool snProxyConnected_ = false;
    // The app-init sequence counter, shared with the handshake.
    std::atomic<int32_t> app_init_seq_num_{0};
    boost::mutex connectMutex_;

  private:
    class AppInitLink;

    // The handshake and its I/O: built by the constructor, torn down (timers first) by the
    // destructor; never null while the client lives.
    std::unique_ptr<AppInitLink> appInitLink_;
    std::unique_ptr<AppInitTimerDriver> appInitTimers_;
    std::unique_ptr<AppInitMachine> appInit_;

    // Both dispatchers' common first steps: counts the message, handles a close message (cookie
    // check, state, reconnect: the sample client's timer when `demo`, else the legacy timer on
    // the legacy transport only), logs the envelope, notes an acknowledgement, and refuses a type
    // the dispatcher does not deliver (`demo`: without the client's own requests and publishes).
    // False when the message was dropped; its rxBuffer is then released.
    bool AdmitPmqMessage(pmqClientMessage* msg, bool demo);
    // Logs the envelope (debug) and the payload (trace), and on a registration acknowledgement
    // marks the connection up (takes connectionLock_).
    void LogEnvelopeAndNoteAck(const char* app, const pmqClientMessage* msg);
    // The shared tail of the RPC send entry points: SendMsgViaTnProxy and the tx count.
    int SendViaTnProxyCounted(pmqClientMessage* msg, const std::string& correlationId,
                              const std::string& ziraUuid);
    // The legacy send of the entry points: -1 without a message-queue client; logs a failure.
    int SendViaLegacy(pmqClientMessage* msg);
    // Cancels the call of app-init request `seq` when the vertical still keeps it.
    void CancelAppInitCallOf(uint32_t seq);
};

// True when `text` is UUID text: 32 hexadecimal digits of either case in groups 8-4-4-4-12
// separated by hyphens, nothing before or after. Never throws.
bool IsUuidText(const std::string& text);

// True exactly when `name` is one of the verticals that wait for a registration
// acknowledgement on the legacy transport (compared whole and case-sensitively).
bool IsKnownVertical(const std::string& name);

// Writes `length` bytes as rows of 16 (hex field, printable text) at trace level, each row
// "%s: %s %s" with `label`. Does nothing unless the trace level is on, or for length 0.
void HexDumpToLog(const char* label, const unsigned char* bytes, uint32_t length);

}  // namespace zem
