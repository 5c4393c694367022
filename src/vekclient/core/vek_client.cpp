/*
 * Implements the messaging client: it chooses a transport for each send and feeds connection
 * events into the app-init handshake. A send goes through the transport-node proxy when ZEM RPC is
 * enabled; otherwise it uses the legacy client or fails. The AppInitMachine runs the handshake,
 * calls back through AppInitLink to send, cancel and notify, and gets its timers from
 * AppInitTimerDriver. Stub, stream and proxy events reach the machine through small forwarding
 * methods. Many operations here are base behaviours that log and report that nothing was done.
 * connectionLock_ guards the connection state and the cookie, snAppInitLock_ the SmartNIC proxy
 * flag.
 */
#include "vekclient/core/vek_client.h"

#include <cctype>

#include <boost/thread/lock_types.hpp>

#include "vekclient/core/random_uuid.h"
#include "vekclient/message/vek_log.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem {

namespace {

constexpr const char* kTxMetricName = "pmq/msg/tx";
constexpr const char* kRxMetricName = "pmq/msg/rx";
constexpr const char* kConnectionMetricName = "pmq/connection/establish";

// Takes the pointer by reference so that reset clears the owner's member; an empty pointer is
// accepted.
void CancelTimer(boost::shared_ptr<Timer>& timer) {
    if (timer) {
        timer->Cancel();
        timer.reset();
    }
}

// The app-init handshake's back-off: 10 s doubling up to 30 s, no limit on attempts.
constexpr int64_t kAppInitRetryInitialMs = 10000;
constexpr int64_t kAppInitRetryMaxMs = 30000;
constexpr double kAppInitRetryMultiplier = 2.0;
constexpr int64_t kAppInitRetryAttempts = 0xFFFFFFFFLL;

}  // namespace

// The handshake's I/O, routed to the client's own hooks.
class VekClient::AppInitLink final : public AppInitPort {
  public:
    // Keeps a plain pointer to the client that owns this link through appInitLink_, so the link
    // does not extend the client's life.
    explicit AppInitLink(VekClient* client) : client_(client) {}
    bool IsAppInitRequired() override { return client_->AppInitRequired(); }
    bool SendAppInitRequest(uint32_t seq) override { return client_->SendAppInitRequest(seq); }
    void CancelAppInitCall(uint32_t seq) override { client_->CancelAppInitCallOf(seq); }
    void SendRegistrationAck() override { client_->DeliverRegistrationAck(); }
    void SendCloseNotice() override { client_->DeliverCloseNotice(); }

  private:
    VekClient* client_;
};

// Checks the 8-4-4-4-12 layout, with hyphens at 8, 13, 18 and 23 and hex digits of either case
// elsewhere. Version and variant bits are not looked at, which lets the purely random ids from
// NewCorrelationId pass. A 32-digit id without hyphens fails on its length.
bool IsUuidText(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen) {
            if (text[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

AppInitOptions VekClientAppInitOptions(const std::string& appType, bool relay) {
    AppInitOptions options;
    options.appType = appType;
    options.relay = relay;
    options.retryPolicy = RetryPolicy(kAppInitRetryInitialMs, kAppInitRetryMaxMs, kAppInitRetryMultiplier,
                                      kAppInitRetryAttempts);
    return options;
}

// The metrics are built from provider_ because the parameter has been moved from by then. That
// needs provider_ to be declared ahead of them in the class, since members are initialized in
// declaration order.
VekClient::VekClient(AsioZemProvider provider, MessageCallback messageCallback, const std::string& appType,
                     const std::string& clientName, int32_t netClientFlag, uint16_t agentPort,
                     ErrorCallback errorCallback, bool relay)
    : provider_(std::move(provider)),
      appType_(appType),
      clientName_(clientName),
      netClientFlag_(netClientFlag),
      messageCallback_(std::move(messageCallback)),
      errorCallback_(std::move(errorCallback)),
      agentPort_(agentPort),
      connectionEstablishedMetric_(provider_.metrics(), kConnectionMetricName),
      rxMetric_(provider_.metrics(), kRxMetricName, metrics::tags("app", appType)),
      txMetric_(provider_.metrics(), kTxMetricName, metrics::tags("app", appType)) {
    // Order matters: the machine is given raw pointers to the link and the timer driver, so both
    // exist before it, and Attach needs the finished machine. Both timer kinds start on the
    // client's own provider until SetTnProxyClient moves the retry pauses.
    appInitLink_ = std::make_unique<AppInitLink>(this);
    appInitTimers_ = std::make_unique<AppInitTimerDriver>(&provider_.timers(), &provider_.timers());
    appInit_ = std::make_unique<AppInitMachine>(appInitLink_.get(), VekClientAppInitOptions(appType_, relay),
                                                &app_init_seq_num_, appInitTimers_.get());
    appInitTimers_->Attach(appInit_.get());
}

VekClient::~VekClient() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s vek client destroyed", appType_.c_str());
    CancelTimer(reconnectTimer_);
    // Detaching waits for a timer callback in progress, so the machine is not destroyed under it.
    // The machine then goes before the driver, because it was given a plain pointer to the driver.
    StopAppInit();
    appInit_.reset();
    appInitTimers_.reset();
}

void VekClient::SetTnProxyClient(const boost::shared_ptr<TnProxyClientCommon>& client) {
    tnProxyClient_ = client;
    // Retry pauses follow the proxy client's forwarding provider; with a null client they return
    // to this client's own timers.
    appInitTimers_->SetRetryTimers(client ? &client->getForwardingProvider().timers() : &provider_.timers());
}

// ---- Send entry points.

int VekClient::SendViaTnProxyCounted(pmqClientMessage* msg, const std::string& correlationId,
                                     const std::string& ziraUuid) {
    const int result = SendMsgViaTnProxy(msg, correlationId, ziraUuid);
    if (result == 0) ++(*txMetric_);
    return result;
}

int VekClient::SendViaLegacy(pmqClientMessage* msg) {
    {
        boost::shared_lock<boost::shared_mutex> lock(connectionLock_);
        // Without a legacy client the send fails quietly: -1, with no error line and no count.
        if (!pmqClient_) return -1;
    }
    const int result = SendViaPmqClient(msg);
    if (result != 0) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00103")
            .put("%s failed to send message to VEK", appType_.c_str());
        return result;
    }
    ++(*txMetric_);
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s sent message to VEK", appType_.c_str());
    return 0;
}

// The id is made for the RPC path alone, because SendViaLegacy takes none. A failed random draw
// stops the send, so an empty id is not passed on.
int VekClient::SendMsg(pmqClientMessage* msg) {
    if (IsZemRpcEnabled()) {
        const std::string correlationId = NewCorrelationId();
        if (correlationId.empty()) {
            VEK_MSG_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:VEK00103")
                .put("[%s] SendMsg : could not make a correlationId, message not sent", appType_.c_str());
            return -1;
        }
        return SendViaTnProxyCounted(msg, correlationId, std::string());
    }
    return SendViaLegacy(msg);
}

int VekClient::SendMsg(pmqClientMessage* msg, const std::string& correlationId) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] SendMsg : send message to VEK, corelationId (%s)", appType_.c_str(),
             correlationId.c_str());
    // The format is checked ahead of the transport choice, so a malformed id fails on the legacy
    // transport too, even though SendViaLegacy is not given the id.
    if (!IsUuidText(correlationId)) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] SendMsg : correlationId (%s), not in uuid format.", appType_.c_str(),
                 correlationId.c_str());
        return -1;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] SendMsg : send message to VEK, corelationId (%s)", appType_.c_str(),
             correlationId.c_str());
    if (IsZemRpcEnabled()) return SendViaTnProxyCounted(msg, correlationId, std::string());
    return SendViaLegacy(msg);
}

// Here ziraUuid comes before correlationId. Both are strings, so swapped arguments compile, and
// the format check covers correlationId alone.
int VekClient::SendMsg(pmqClientMessage* msg, const std::string& ziraUuid, const std::string& correlationId) {
    if (!IsUuidText(correlationId)) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] SendMsg : correlationId (%s), not in uuid format.", appType_.c_str(),
                 correlationId.c_str());
        return -1;
    }
    // The legacy path has no parameter for a zira, so a send addressed to one fails instead of
    // falling back.
    if (!IsZemRpcEnabled()) return -1;
    return SendViaTnProxyCounted(msg, correlationId, ziraUuid);
}

// Shares the RPC-only rule of the three-argument SendMsg. The id is drawn before the transport
// test, so a failed draw logs an error even when -1 would be returned anyway.
int VekClient::SendMsgWithNewCorrelationId(pmqClientMessage* msg, const std::string& ziraUuid) {
    const std::string correlationId = NewCorrelationId();
    if (!IsZemRpcEnabled()) return -1;
    if (correlationId.empty()) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00103")
            .put("[%s] SendMsgWithNewCorrelationId : could not make a correlationId, message not sent",
                 appType_.c_str());
        return -1;
    }
    return SendViaTnProxyCounted(msg, correlationId, ziraUuid);
}

// ---- Base behaviours of the transport operations.

bool VekClient::IsStubCreationPending() {
    return false;
}

void VekClient::updateStubMap() {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] RPC Service Not Implemented.", appType_.c_str());
}

// The base version logs and changes no handshake state; the machine is driven by the event methods
// further down.
void VekClient::AppInitHandshake() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClient::AppInitHandshake Begin", appType_.c_str());
    if (IsAppInitCompleted()) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] VekClient::Reinitialization while in initialized state", appType_.c_str());
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClient::AppInitHandshake End", appType_.c_str());
}

void VekClient::CreateAppSpecificInstance(const boost::shared_ptr<VekClient>&) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] CreateAppSpecificInstance : Not Implemented.", appType_.c_str());
}

void VekClient::ReleaseAppSpecificInstance() {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] ReleaseAppSpecificInstance : Not Implemented.", appType_.c_str());
}

// boost::none means that no call is known for seq, and CancelAppInitCallOf then cancels nothing.
boost::optional<rpc::CallHandlePtr<tarvex::zem::messaging::GenericUnifiedMsg>>
VekClient::GetFromAppSpecificSeqToCallHandleMap(int seq) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] GetFromAppSpecificSeqToCallHandleMap seq(%d): Not Implemented.", appType_.c_str(), seq);
    return boost::none;
}

void VekClient::RegisterWithTnProxyClient() {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] RegisterWithTnProxyClient: Not Implemented!", appType_.c_str());
}

int VekClient::SendMsgViaTnProxy(pmqClientMessage*, const std::string& correlationId,
                                 const std::string& ziraUuid) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] SendMsgViaTnProxy: (%s), (%s) Not Implemented!", appType_.c_str(), correlationId.c_str(),
             ziraUuid.c_str());
    // A nonzero result keeps SendViaTnProxyCounted from counting a message that was not sent.
    return -1;
}

void VekClient::RegisterWithSNProxyClient() {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("%s VekClient::RegisterWithSNProxyClient not implemented", appType_.c_str());
}

void VekClient::CreateSNHostAppSpecificInstance(const boost::shared_ptr<VekClient>&) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] CreateSNHostAppSpecificInstance : Not Implemented.", appType_.c_str());
}

namespace {

// Common body of SendMsgToSN and SendMsgToSNHost; what is the caller's name for the log. peer
// turns a null uuid into empty text, so that it can be logged.
int SendTowardsSN(VekClient& client, pmqClientMessage* msg, const char* uuid, const char* what) {
    const std::string appType = client.GetAppType();
    const std::string peer = uuid != nullptr ? uuid : "";
    if (!client.IsZemRpcEnabled()) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag(Logger::ErrorCodeTag("VEK00103").c_str())
            .put("[%s] %s failed to send message to SN %s, ZEM RPC not enabled", what, appType.c_str(),
                 peer.c_str());
        return -1;
    }
    // A null uuid gives -1 without calling SendMsgViaSNProxy, and then gets the same error line as
    // a failed send.
    const int rc = uuid == nullptr ? -1 : client.SendMsgViaSNProxy(msg, peer);
    if (rc != 0) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag(Logger::ErrorCodeTag("VEK00103").c_str())
            .put("[%s] %s failed to send message to SN %s", what, appType.c_str(), peer.c_str());
    }
    return rc;
}

}  // namespace

int VekClient::SendMsgToSN(pmqClientMessage* msg, const char* snUuid) {
    return SendTowardsSN(*this, msg, snUuid, "SendMsgToSN");
}

int VekClient::SendMsgToSNHost(pmqClientMessage* msg, const char* hostUuid) {
    return SendTowardsSN(*this, msg, hostUuid, "SendMsgToSNHost");
}

bool VekClient::IsSNProxyConnected() const {
    boost::shared_lock<boost::shared_mutex> lock(snAppInitLock_);
    return snProxyConnected_;
}

void VekClient::HandleSNProxyConnected() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleSNProxyConnected", appType_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(snAppInitLock_);
    snProxyConnected_ = true;
}

void VekClient::HandleSNProxyDisconnected() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleSNProxyDisconnected", appType_.c_str());
    // Done before snAppInitLock_ is taken, so connectionLock_ is not acquired inside it. The value
    // 1 is the state that the CLI lists as "DOWN".
    SetConnectionState(1);
    boost::unique_lock<boost::shared_mutex> lock(snAppInitLock_);
    snProxyConnected_ = false;
    // This call and CleanUpForStubs run with snAppInitLock_ held exclusively. Code they reach must
    // not call IsSNProxyConnected or otherwise take that lock, since boost::shared_mutex is not
    // recursive.
    AppInitMasterStreamLost();
    CleanUpForStubs();
}

int VekClient::SendMsgViaSNProxy(pmqClientMessage*, const std::string& snUuid) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] SendMsgViaSNProxy: (%s) Not Implemented!", appType_.c_str(), snUuid.c_str());
    return -1;
}

bool VekClient::GetMpVersionSNVekClient(unsigned*, unsigned*) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] GetMpVersionSNVekClient: Not Implemented!", appType_.c_str());
    return false;
}

int VekClient::MsgHandler(const tarvex::zem::messaging::GenericUnifiedMsg&, std::string&,
                          rpc::CallObserver<tarvex::zem::VoidMsg>*) {
    return 0;
}

int VekClient::RpcMsgHandler(const tarvex::zem::messaging::GenericUnifiedMsg&, std::string& ziraUuid,
                             rpc::CallObserver<tarvex::zem::messaging::GenericUnifiedMsg>*, uint32_t) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] UNUSED RpcMsgHandler for ZIRA (%s) entry.", appType_.c_str(), ziraUuid.c_str());
    return 0;
}

void VekClient::CleanUpForStubs() {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] CleanUpForStubs: Not Implemented!", appType_.c_str());
}

// ---- Queries.

std::string VekClient::GetAppType() const {
    boost::shared_lock<boost::shared_mutex> lock(connectionLock_);
    return appType_;
}

bool VekClient::IsTnProxyConnected() const {
    return appInit_->tnProxyConnected();
}

std::map<std::string, bool> VekClient::getZiraMasterMap() const {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClient::getZiraMasterMap", appType_.c_str());
    if (!tnProxyClient_) return {};
    return tnProxyClient_->getZiraUuidMasterMap();
}

int32_t VekClient::GetConnectionState() const {
    boost::shared_lock<boost::shared_mutex> lock(connectionLock_);
    return connectionState_;
}

int32_t VekClient::GetCookie() const {
    boost::shared_lock<boost::shared_mutex> lock(connectionLock_);
    return cookie_;
}

bool VekClient::IsAppInitCompleted() const {
    return appInit_->completed();
}

AppInitState VekClient::GetAppInitState() const {
    return appInit_->state();
}

int VekClient::GetNewAppInitSequenceNumber() {
    return static_cast<int>(appInit_->GetNewAppInitSequenceNumber());
}

bool VekClient::IsCurrentAppInitSeq(uint32_t seq) const {
    return appInit_->IsCurrentAppInitSeq(seq);
}

// ---- App-init.

bool VekClient::AppInitRequired() {
    return false;
}

bool VekClient::SendAppInitRequest(uint32_t seq) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] SendAppInitRequest seq(%u): Not Implemented.", appType_.c_str(), seq);
    return false;
}

void VekClient::DeliverRegistrationAck() {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] No application-specific instance: registration ack not delivered", appType_.c_str());
}

void VekClient::DeliverCloseNotice() {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] No application-specific instance: close notice not delivered", appType_.c_str());
}

void VekClient::AppInitMasterStubReady() {
    // AppInitNow reads the same clock whose time the timer callbacks pass to FireTimer, so the
    // machine gets times on one axis from both sides.
    appInit_->OnMasterStubReady(AppInitNow());
}

void VekClient::AppInitNewMaster() {
    appInit_->OnNewMaster();
}

void VekClient::AppInitMasterStreamLost() {
    appInit_->OnMasterStreamLost();
}

// Cuts the machine off from its timers without cancelling them or changing its state. It must not
// be called from within a timer callback: the target's mutex is held there, and Detach would wait
// for it forever. The null test covers a driver that is already gone.
void VekClient::StopAppInit() {
    if (appInitTimers_) appInitTimers_->Detach();
}

std::chrono::nanoseconds VekClient::AppInitNow() const {
    return appInitTimers_->Now();
}

// Passes an answer to the machine with its arrival time and returns the machine's verdict. seq
// must be the number that SendAppInitRequest was given for this call, since it ties the answer to
// a request.
bool VekClient::CompleteAppInitHanshake(uint32_t seq, bool success) {
    if (seq == 0) {
        // 0 marks a call that is no app-init call: its answer never completes the handshake.
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] CompleteAppInitHanshake : Seq (0) is not an AppInit call, ignored", appType_.c_str());
        return false;
    }
    return appInit_->OnAnswer(seq, success, AppInitNow());
}

void VekClient::CancelAppInitCall(
    const rpc::CallHandlePtr<tarvex::zem::messaging::GenericUnifiedMsg>& handle) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] CancelAppInitCall", appType_.c_str());
    if (handle) handle->Cancel();
}

void VekClient::CancelAppInitCallOf(uint32_t seq) {
    boost::optional<rpc::CallHandlePtr<tarvex::zem::messaging::GenericUnifiedMsg>> handle =
        GetFromAppSpecificSeqToCallHandleMap(static_cast<int>(seq));
    // Two cases end here: no entry for seq, and an entry whose handle is null.
    if (!handle || !*handle) return;
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Cancelling last RPC call handle for seq %u", appType_.c_str(), seq);
    CancelAppInitCall(*handle);
}

unsigned long VekClient::TxCount() const {
    // The count covers sends that returned 0 on either transport; failed ones are left out.
    return txMetric_->snapshot(true).value;
}
unsigned long VekClient::RxCount() const {
    // AdmitPmqMessage adds to this count before its checks, so refused messages are included.
    return rxMetric_->snapshot(true).value;
}

// ---- Connection events.

void VekClient::OnTnProxyConnected() {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] TnProxy Connected.", appType_.c_str());
    HandleTnProxyConnected();
}

void VekClient::OnTnProxyDisconnected(const rpc::CloseReason& reason) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] TnProxy Disconnected (%s)", appType_.c_str(), rpc::CloseReasonToCStr(reason));
    HandleTnProxyDisconnected();
}

void VekClient::HandleTnProxyConnected() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleTnProxyConnected", appType_.c_str());
    appInit_->OnTnProxyUp();
}

void VekClient::HandleTnProxyDisconnected() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleTnProxyDisconnected", appType_.c_str());
    // The state goes down first, then the machine is told, and the stubs are cleaned up last, so
    // the clean-up starts after the client was marked as not connected.
    SetConnectionState(kVekStateNotConnected);
    appInit_->OnTnProxyDown();
    // Outside the app-init lock: the clean-up takes the stub lock and the vertical's locks.
    CleanUpForStubs();
}

void VekClient::HandleClose() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleClose", appType_.c_str());
    appInit_->OnClose();
}

void VekClient::Close() {
    Disconnect();
    HandleClose();
}

void VekClient::SetConnectionState(int32_t state) {
    // Exclusive, so a caller must not hold connectionLock_ in either mode; AdmitPmqMessage, which
    // holds it, writes connectionState_ directly.
    boost::unique_lock<boost::shared_mutex> lock(connectionLock_);
    connectionState_ = state;
}

}  // namespace zem
