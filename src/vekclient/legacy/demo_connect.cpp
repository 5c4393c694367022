// The sample client's copy of the legacy connect routines and of the receive dispatcher: the
// connection is opened explicitly on the client's own agent port, no acknowledgement wait is
// armed, and requests and publishes of the client's own kinds (types 10 and 12) are not delivered
// (the admission steps are shared with the agent's dispatcher, see AdmitPmqMessage).
#include <cstdint>
#include <cstring>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include "platform/runtime/thread_name.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/legacy/legacy_timer.h"
#include "vekclient/legacy/pmq_client.h"
#include "vekclient/message/status_code.h"
#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

const char* Text(const char* s) {
    return s != nullptr ? s : "";
}

}  // namespace

void VekClient::OpenPmqConnection() {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Starting VEK client thread...\n", appType_.c_str());
    DemoConnectVekStateTrans();
}

void VekClient::DemoScheduleTimer(uint64_t microseconds) {
    legacy::DropTimer(reconnectTimer_);
    reconnectTimer_ = provider_.timers().Schedule(
        legacy::MicrosecondsToNanoseconds(microseconds),
        legacy::BindToRegisteredClient(this, appType_, &VekClient::DemoOnReconnectTimer));
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] ScheduleTimer after %lu microseconds\n", appType_.c_str(),
             static_cast<unsigned long>(microseconds));
}

void VekClient::DemoOnReconnectTimer() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s Vek reconnect timeout", appType_.c_str());
    DemoConnectVekStateTrans();
}

void VekClient::DemoConnectVekStateTrans() {
    const char* app = appType_.c_str();
    const legacy::LegacyDelays delays = legacy::ReadLegacyDelays(appType_);
    boost::lock_guard<boost::mutex> step(connectMutex_);
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("Start internal ConnectVekStateTrans\n");
    boost::unique_lock<boost::shared_mutex> lock(connectionLock_);
    legacy::DropTimer(reconnectTimer_);
    if (connectionState_ == kVekStateConnected && registrationAcked_) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] Already connected to vek, cookie:[%d], no retry required..\n", app, cookie_);
        return;
    }
    if (connectionState_ == kVekStateConnected && cookie_ >= 0) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put(
                "[%s] Already conncted to [%d] but didn't receive PMQ_CLIENT_REGISTRATION_ACK, closing "
                "connection.. \n",
                app, cookie_);
        connectionState_ = kVekStateNotConnected;
        const int32_t stale = cookie_;
        boost::shared_ptr<PmqClient> closer = pmqClient_;
        lock.unlock();
        if (closer) closer->CloseClient(stale);
        lock.lock();
        cookie_ = -1;
    }
    boost::shared_ptr<PmqClient> client = pmqClient_;
    registrationAcked_ = false;
    lock.unlock();
    if (!client) return;
    netClientInitSettings_t settings;
    std::memset(&settings, 0, sizeof(settings));
    settings.port = agentPort_;
    const int result = client->InitNETClient_Custom(clientName_.c_str(), app, netClientFlag_, nullptr,
                                                    &VekClient::DemoOnPmqReceive, &settings);
    lock.lock();
    cookie_ = result;
    if (result < 0) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] connecting to vek return [%s], retrying connection..\n", clientName_.c_str(),
                 VekClientStatusCodeName(result));
        DemoScheduleTimer(delays.reconnectUs);
        return;
    }
    connectionState_ = kVekStateConnected;
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] Connected to vek, cookie:[%d], need to retry connection for ACK\n", app, result);
}

void VekClient::DemoOnPmqReceive(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    const std::string appType = Text(msg->appType);
    boost::shared_ptr<VekClient> client;
    {
        boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
        auto it = VekClientRegistry.find(appType);
        if (it != VekClientRegistry.end()) client = it->second;
    }
    if (!client) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00106")
            .put("No callback function for app type %s", appType.c_str());
        legacy::FreeRxBuffer(msg);
        return;
    }
    client->DemoOnPmqMessage(msg);
}

void VekClient::DemoOnPmqMessage(pmqClientMessage* msg) {
    if (msg == nullptr || !AdmitPmqMessage(msg, true)) return;

    {
        boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
        const std::string target = Text(msg->appType);
        auto it = VekClientRegistry.find(target);
        if (it == VekClientRegistry.end() || !it->second->messageCallback_) {
            VEK_MSG_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:VEK00106")
                .put("No callback function for app type %s", target.c_str());
        } else {
            it->second->messageCallback_(msg);
        }
    }
    legacy::FreeRxBuffer(msg);
}

}  // namespace zem
