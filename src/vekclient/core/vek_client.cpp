#include "vekclient/core/vek_client.h"

#include <cctype>

#include <boost/thread/lock_types.hpp>

#include "vekclient/core/random_uuid.h"
#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

constexpr const char* kTxMetricName = "pmq/msg/tx";
constexpr const char* kRxMetricName = "pmq/msg/rx";
constexpr const char* kConnectionMetricName = "pmq/connection/establish";

void CancelTimer(boost::shared_ptr<Timer>& timer) {
    if (timer) {
        timer->Cancel();
        timer.reset();
    }
}

}  // namespace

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

VekClient::VekClient(AsioZemProvider provider, MessageCallback messageCallback, const std::string& appType,
                     const std::string& clientName, int32_t netClientFlag, uint16_t agentPort,
                     ErrorCallback errorCallback)
    : provider_(std::move(provider)),
      appType_(appType),
      clientName_(clientName),
      netClientFlag_(netClientFlag),
      messageCallback_(std::move(messageCallback)),
      errorCallback_(std::move(errorCallback)),
      agentPort_(agentPort),
      connectionEstablishedMetric_(provider_.metrics(), kConnectionMetricName),
      rxMetric_(provider_.metrics(), kRxMetricName, metrics::tags("app", appType)),
      txMetric_(provider_.metrics(), kTxMetricName, metrics::tags("app", appType)),
      appInitRetryPolicy_(10000, 30000, 2.0, 0xFFFFFFFFLL) {}

VekClient::~VekClient() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s vek client destroyed", appType_.c_str());
    CancelTimer(reconnectTimer_);
    CancelTimer(tnAppInitRetryTimer_);
    CancelTimer(appInitAnswerTimer_);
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

int VekClient::SendMsg(pmqClientMessage* msg, const std::string& ziraUuid, const std::string& correlationId) {
    if (!IsUuidText(correlationId)) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] SendMsg : correlationId (%s), not in uuid format.", appType_.c_str(),
                 correlationId.c_str());
        return -1;
    }
    if (!IsZemRpcEnabled()) return -1;
    return SendViaTnProxyCounted(msg, correlationId, ziraUuid);
}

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

void VekClient::AppInitHandshake() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClient::AppInitHandshake Begin", appType_.c_str());
    bool completed;
    {
        boost::shared_lock<boost::shared_mutex> lock(tnAppInitLock_);
        completed = appInitCompleted_;
    }
    if (completed) {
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
    boost::shared_lock<boost::shared_mutex> lock(tnAppInitLock_);
    return tnProxyConnected_;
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
    boost::shared_lock<boost::shared_mutex> lock(tnAppInitLock_);
    return appInitCompleted_;
}

unsigned long VekClient::TxCount() const {
    return txMetric_->snapshot(true).value;
}
unsigned long VekClient::RxCount() const {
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

void VekClient::DropAppInitTimersLocked() {
    CancelTimer(tnAppInitRetryTimer_);
    CancelTimer(appInitAnswerTimer_);
}

void VekClient::HandleTnProxyConnected() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleTnProxyConnected", appType_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(tnAppInitLock_);
    tnProxyConnected_ = true;
    DropAppInitTimersLocked();
}

void VekClient::HandleTnProxyDisconnected() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleTnProxyDisconnected", appType_.c_str());
    SetConnectionState(kVekStateNotConnected);
    boost::unique_lock<boost::shared_mutex> lock(tnAppInitLock_);
    tnProxyConnected_ = false;
    appInitCompleted_ = false;
    DropAppInitTimersLocked();
    CleanUpForStubs();
    GetNewAppInitSequenceNumber();
}

void VekClient::HandleClose() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleClose", appType_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(tnAppInitLock_);
    DropAppInitTimersLocked();
    appInitCompleted_ = false;
}

void VekClient::Close() {
    Disconnect();
    HandleClose();
}

void VekClient::SetConnectionState(int32_t state) {
    boost::unique_lock<boost::shared_mutex> lock(connectionLock_);
    connectionState_ = state;
}

}  // namespace zem
