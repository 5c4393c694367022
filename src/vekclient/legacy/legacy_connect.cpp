// The legacy message-queue transport of zem::VekClient: the message-queue client object, the
// connect step with its reconnect and acknowledgement-wait timers, the teardown, the send hand-off
// and the library's receive callback.
#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/legacy/legacy_event_loop.h"
#include "vekclient/legacy/legacy_timer.h"
#include "vekclient/legacy/legacy_transport.h"
#include "vekclient/legacy/pmq_client.h"
#include "vekclient/message/status_code.h"
#include "vekclient/message/vek_log.h"

namespace zem {

namespace legacy {

void DropTimer(boost::shared_ptr<Timer>& timer) {
    if (timer) {
        timer->Cancel();
        timer.reset();
    }
}

int64_t MicrosecondsToNanoseconds(uint64_t microseconds) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
    return microseconds > kMax ? std::numeric_limits<int64_t>::max()
                               : static_cast<int64_t>(microseconds * 1000);
}

LegacyDelays ReadLegacyDelays(const std::string& appType) {
    LegacyDelays delays;
    boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
    auto reconnect = ReconnectDelayByAppType.find(appType);
    if (reconnect != ReconnectDelayByAppType.end() && reconnect->second > 0) {
        delays.reconnectUs = static_cast<uint64_t>(reconnect->second);
    }
    auto ackWait = AckWaitByAppType.find(appType);
    if (ackWait != AckWaitByAppType.end() && ackWait->second > 0) {
        delays.ackWaitUs = static_cast<uint64_t>(ackWait->second);
    }
    return delays;
}

TimerFactory::Callback BindToRegisteredClient(VekClient* client, const std::string& appType,
                                              void (VekClient::*method)()) {
    return [client, appType, method] {
        boost::shared_ptr<VekClient> self;
        {
            boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
            auto it = VekClientRegistry.find(appType);
            if (it != VekClientRegistry.end() && it->second.get() == client) self = it->second;
        }
        if (!self) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING).put("[%s] VekClient has been destroyed already", appType.c_str());
            return;
        }
        ((*self).*method)();
    };
}

}  // namespace legacy

void VekClient::CreatePmqClient() {
    boost::shared_ptr<PmqClient> fresh = MakePmqClient();
    boost::unique_lock<boost::shared_mutex> lock(connectionLock_);
    pmqClient_ = fresh;
}

void VekClient::ReleasePmqClient() {
    boost::shared_ptr<PmqClient> old;
    {
        boost::unique_lock<boost::shared_mutex> lock(connectionLock_);
        old.swap(pmqClient_);
    }
}

int VekClient::SendViaPmqClient(pmqClientMessage* msg) {
    boost::shared_ptr<PmqClient> client;
    {
        boost::shared_lock<boost::shared_mutex> lock(connectionLock_);
        client = pmqClient_;
    }
    if (!client) return -1;
    return client->SendToTOLM(msg);
}

void VekClient::Disconnect() {
    // Waits for a connect step in flight, so that its new connection is the one closed here.
    boost::lock_guard<boost::mutex> step(connectMutex_);
    boost::unique_lock<boost::shared_mutex> lock(connectionLock_);
    // A pending reconnect would open the connection again after the feature closed it.
    legacy::DropTimer(reconnectTimer_);
    // The library may hand out any cookie >= 0: 0 names a connection too.
    if (cookie_ < 0) return;
    registrationAcked_ = false;
    connectionState_ = kVekStateNotConnected;
    if (pmqClient_) pmqClient_->CloseClient(cookie_);
    cookie_ = -1;
}

void VekClient::ScheduleTimer(uint64_t microseconds) {
    legacy::DropTimer(reconnectTimer_);
    if (IsZemRpcEnabled()) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("%s zem-rpc enabled. vek client won't re-connect with pmqClient.", appType_.c_str());
        return;
    }
    reconnectTimer_ = provider_.timers().Schedule(
        legacy::MicrosecondsToNanoseconds(microseconds),
        legacy::BindToRegisteredClient(this, appType_, &VekClient::OnReconnectTimer));
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] ScheduleTimer after %lu microseconds\n", appType_.c_str(),
             static_cast<unsigned long>(microseconds));
}

void VekClient::OnReconnectTimer() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s Vek reconnect timeout", appType_.c_str());
    ConnectVekStateTrans();
}

void VekClient::ConnectVekStateTrans() {
    const char* app = appType_.c_str();
    // Read before any lock of this client: registration writes the delays under the registry
    // lock, which comes before connectionLock_.
    const legacy::LegacyDelays delays = legacy::ReadLegacyDelays(appType_);
    boost::lock_guard<boost::mutex> step(connectMutex_);
    if (IsZemRpcEnabled()) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] zem rpc enabled\n", app);
        boost::unique_lock<boost::shared_mutex> lock(connectionLock_);
        cookie_ = -1;
        return;
    }
    boost::unique_lock<boost::shared_mutex> lock(connectionLock_);
    legacy::DropTimer(reconnectTimer_);
    if (connectionState_ == kVekStateConnected && registrationAcked_) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Already connected to vek, cookie:[%d]\n", app, cookie_);
        return;
    }
    if (connectionState_ == kVekStateConnected && cookie_ >= 0) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] Already conncted to [%d] but didn't receive PMQ_CLIENT_REGISTRATION_ACK. \n", app,
                 cookie_);
        connectionState_ = kVekStateNotConnected;
        const int32_t stale = cookie_;
        boost::shared_ptr<PmqClient> closer = pmqClient_;
        lock.unlock();
        if (closer) closer->CloseClient(stale);
        lock.lock();
        cookie_ = -1;
    }
    boost::shared_ptr<PmqClient> client = pmqClient_;
    // Cleared before the connect: the acknowledgement of the new connection may be dispatched on
    // the event-loop thread before this step takes the lock again, and must not be lost.
    registrationAcked_ = false;
    lock.unlock();
    if (!client) return;
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] Connecting to vek...\n", app);
    LegacyEventLoop::Instance().EnsureRunning();
    const int result =
        client->InitNETClient(clientName_.c_str(), app, netClientFlag_, &VekClient::OnPmqReceive);
    lock.lock();
    cookie_ = result;
    if (result < 0) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] connecting to vek return cookie [%s]\n", app, VekClientStatusCodeName(result));
        ScheduleTimer(delays.reconnectUs);
        return;
    }
    connectionState_ = kVekStateConnected;
    ++(*connectionEstablishedMetric_);
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Connected to vek, cookie:[%d]\n", app, result);
    if (IsKnownVertical(appType_)) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] need to retry connection since ACK not received ..", app);
        ScheduleTimer(delays.ackWaitUs);
    }
}

void VekClient::OnPmqReceive(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    const std::string appType = msg->appType != nullptr ? msg->appType : "";
    boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
    auto it = VekClientRegistry.find(appType);
    if (it == VekClientRegistry.end()) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00106")
            .put("No callback function for app type %s", appType.c_str());
        legacy::FreeRxBuffer(msg);
        return;
    }
    it->second->OnPmqMessage(msg, false, true);
}

bool OpenLegacyConnection(const boost::shared_ptr<VekClient>& client) {
    if (!client || client->IsZemRpcEnabled()) return false;
    LegacyEventLoop::Instance().EnsureRunning();
    client->ConnectVekStateTrans();
    return client->GetCookie() >= 0;
}

void StopLegacyEventLoop() {
    LegacyEventLoop::Instance().Stop();
}

}  // namespace zem
