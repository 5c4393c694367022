// zem::Korvel::SnHostConnMgr: on a host with SmartNICs, the alarms provider's gateway connection
// to the SmartNIC-host proxy ("SnHostProxy", "tcp://127.0.0.1:4999"). Over it the alarm client
// libraries on the SmartNICs reach the provider's server ("zem://AlarmsProvider"), and the
// provider makes its stubs back to them. The connection is a managed one: after a loss it is
// dialled again 1 s, 2 s, 4 s, then every 5 s apart, without limit, until Disconnect.
//
// Threads: Connect and Disconnect are called by the communicator (its Start and Stop); the
// connection callbacks run on the communicator's own provider thread, one at a time, and hold
// the manager weakly, so a callback after its destruction reaches nothing. connInfo_ is guarded
// by mu_, a leaf lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/alarmsprovider/alarms_paths.h"
#include "platform/rpc/close_reason.h"
#include "platform/rpc/connection_info.h"
#include "platform/rpc/connection_manager.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/runtime/asio_zem_provider.h"

namespace zem::Korvel {

class SnHostConnMgr : public std::enable_shared_from_this<SnHostConnMgr> {
  public:
    static constexpr int64_t kRetryInitialMs = 1000;
    static constexpr int64_t kRetryMaxMs = 5000;
    static constexpr int64_t kConnectTimeoutMs = 200;

    // `provider` is the communicator's own provider and must outlive the manager; `endpoint` is
    // the proxy's gateway (tests give their simulator's).
    explicit SnHostConnMgr(AsioZemProvider& provider, std::string endpoint = kSnHostProxyEndpoint);
    ~SnHostConnMgr();
    SnHostConnMgr(const SnHostConnMgr&) = delete;
    SnHostConnMgr& operator=(const SnHostConnMgr&) = delete;

    // Starts keeping the connection; a second call while it is kept logs so and changes nothing.
    void Connect();
    // Stops keeping it and closes it (logged either way).
    void Disconnect();

    // True while the connection is up (tests, CLI).
    bool IsConnected() const;
    // The information of the last connection up; empty before the first.
    rpc::ConnectionInfo connInfo() const;
    const std::string& endpoint() const { return endpoint_; }

  private:
    void OnConnected(const rpc::ConnectionInfo& info);
    void OnConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);

    AsioZemProvider* provider_;
    const std::string endpoint_;
    std::unique_ptr<rpc::ConnectionManager> connMgr_;

    mutable std::mutex mu_;
    rpc::ConnectionInfo connInfo_;
    bool connInfoSet_ = false;
    bool up_ = false;
};

}  // namespace zem::Korvel
