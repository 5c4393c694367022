/*
 * Keeps one managed gateway connection to the proxy and records its state for readers on other
 * threads. Connect hands the retry rules and two callbacks to connMgr_, which does the dialling;
 * OnConnected and OnConnectionClosed are the only places that change the recorded state, under
 * mu_.
 */
#include "app/alarmsprovider/sn_host_conn_mgr.h"

#include "app/alarmsprovider/alarms_log.h"
#include "platform/rpc/connection_params.h"
#include "platform/rpc/reconnect_policy.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/runtime/retry_policy.h"

namespace zem::Korvel {

SnHostConnMgr::SnHostConnMgr(AsioZemProvider& provider, std::string endpoint)
    : provider_(&provider),
      endpoint_(std::move(endpoint)),
      connMgr_(std::make_unique<rpc::ConnectionManager>(provider_->rpc())) {}

// The manager tears its connection down without running the callbacks.
SnHostConnMgr::~SnHostConnMgr() = default;

void SnHostConnMgr::Connect() {
    // The delay doubles from 1000 ms: 2000, 4000, then 8000 is cut to 5000. The same policy serves
    // the first dial and the reconnects.
    RetryPolicy retry(kRetryInitialMs, kRetryMaxMs, 2.0, RetryPolicy::kUnlimited);
    rpc::ConnectionParams params;
    params.retry = retry;
    params.reconnect = rpc::ReconnectPolicy(rpc::ReconnectPolicy::kAlways, retry);
    // The object must already be owned by a shared_ptr, or this is empty and both callbacks do
    // nothing. Capturing a shared_ptr instead could let the manager's own connection keep it
    // alive.
    std::weak_ptr<SnHostConnMgr> weak = weak_from_this();
    params.connect_handler = [weak](const rpc::ConnectionInfo& info) {
        if (auto self = weak.lock()) self->OnConnected(info);
    };
    params.close_handler = [weak](const net::Endpoint& ep, rpc::CloseReason reason) {
        if (auto self = weak.lock()) self->OnConnectionClosed(ep, reason);
    };
    params.connection_options.connect_timeout_ms = kConnectTimeoutMs;
    params.rpc_options = rpc::RpcConnectionOptions::Gateway(true, true);

    AP_LOG(LOG_LEVEL_INFO).put("Requesting connection to SnHostProxy %s", endpoint_.c_str());
    if (!connMgr_->RequestConnection(net::Endpoint(endpoint_), params)) {
        AP_LOG(LOG_LEVEL_INFO).put("Connection to SnHostProxy already exists.");
    } else {
        AP_LOG(LOG_LEVEL_INFO).put("Alarms provider connects to SnHostProxy.");
    }
}

void SnHostConnMgr::Disconnect() {
    // A result of 0 counts as success.
    if (connMgr_->TeardownConnection(net::Endpoint(endpoint_)) == 0) {
        AP_LOG(LOG_LEVEL_INFO).put("Alarms provider disconnets from SnHostProxy.");
    } else {
        AP_LOG(LOG_LEVEL_INFO).put("Alarms provider fails to disconnet from SnHostProxy.");
    }
}

bool SnHostConnMgr::IsConnected() const {
    std::lock_guard<std::mutex> lock(mu_);
    return up_;
}

rpc::ConnectionInfo SnHostConnMgr::connInfo() const {
    // Returns a copy made under the lock, as a reconnect may overwrite connInfo_ at any time.
    std::lock_guard<std::mutex> lock(mu_);
    return connInfo_;
}

void SnHostConnMgr::OnConnected(const rpc::ConnectionInfo& info) {
    AP_LOG(LOG_LEVEL_INFO).put("SnHostConnMgr connected with (%s)", info.endpoint.text().c_str());
    std::lock_guard<std::mutex> lock(mu_);
    connInfo_ = info;
    connInfoSet_ = true;
    up_ = true;
}

void SnHostConnMgr::OnConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason) {
    AP_LOG(LOG_LEVEL_INFO)
        .put("SnHostConnMgr connection closed with SnHostProxy, EP: %s, reason: %s", endpoint.text().c_str(),
             rpc::CloseReasonToCStr(reason));
    bool set = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // connInfo_ is left as it was, so connInfo() still describes the last connection after a
        // loss.
        up_ = false;
        set = connInfoSet_;
    }
    // A proxy announces no endpoint ids, so "never set" is kept as its own flag.
    if (!set) AP_LOG(LOG_LEVEL_INFO).put("SnHostConnMgr OnConnectionClosed: connInfo_ not set yet");
}

}  // namespace zem::Korvel
