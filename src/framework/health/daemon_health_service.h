// The daemon-health RPC service that every daemon of the host serves, and the agent's server of it.
// Header-only: it is built into the code that starts the server, next to the generated classes.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/agent_version.h"
#include "framework/logger.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/rpc_service_options.h"
#include "platform/rpc/server.h"
#include "platform/rpc/server_builder.h"
#include "proto/common.pb.h"
#include "proto/daemon.zem.pb.h"

namespace zem {

// Answers DaemonHealth.Echo with the request's text unchanged and the version it was built with.
// Handlers run on the RPC server's threads; the object itself is immutable after construction.
class DaemonHealthService : public tarvex::zem::daemon::DaemonHealth::Service {
  public:
    explicit DaemonHealthService(const tarvex::zem::ProductVersionMsg& version) : version_(version) {}

    void Echo(const rpc::ServerContext& context, const tarvex::zem::daemon::EchoMsg& request,
              rpc::ServerCallHandle<tarvex::zem::daemon::EchoMsg> handle) override {
        tarvex::zem::daemon::EchoMsg reply;
        reply.set_text(request.text());
        *reply.mutable_version() = version_;
        handle.writer()->Last(reply);
    }

    const tarvex::zem::ProductVersionMsg& version() const { return version_; }

  private:
    const tarvex::zem::ProductVersionMsg version_;
};

// The agent's daemon-health server: the version message (the agent's, 2.3), the service and
// the started server, kept together for as long as the agent runs. Started and stopped from one thread.
class DaemonHealthServer {
  public:
    static constexpr const char* kEndpoint = "tcp://127.0.0.1:4098";
    static constexpr const char* kLocalEndpointId = "zem-korvel";

    DaemonHealthServer() {
        version_.set_major(kAgentVersionMajor);
        version_.set_minor(kAgentVersionMinor);
        service_ = std::make_shared<DaemonHealthService>(version_);
    }
    ~DaemonHealthServer() { Stop(); }

    DaemonHealthServer(const DaemonHealthServer&) = delete;
    DaemonHealthServer& operator=(const DaemonHealthServer&) = delete;

    // Listens on `endpoint` (the agent's own by default; tests pass their own) under the local
    // id "zem-korvel" and serves DaemonHealth. True when serving; false (logged) when the
    // endpoint is not valid or cannot be listened on, or when already started.
    bool Start(rpc::ServerBuilder& builder, const std::string& endpoint = kEndpoint) {
        if (server_) return false;
        net::Endpoint where(endpoint);
        if (!where.valid()) {
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .tag(Logger::ErrorCodeTag("OPS00008").c_str())
                .put("DaemonHealth server: invalid endpoint %s", endpoint.c_str());
            return false;
        }
        rpc::RpcServiceOptions options;
        options.priority = 1;
        options.max_concurrent_calls = 0;
        builder.AddListeningEndpoint(where, net::ConnectionOptions(), rpc::RpcConnectionOptions());
        builder.AddLocalEndpointId(kLocalEndpointId);
        builder.RegisterService(service_, options);
        server_ = builder.BuildStarted();
        if (!server_) {
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .tag(Logger::ErrorCodeTag("OPS00008").c_str())
                .put("DaemonHealth server could not start on %s", endpoint.c_str());
            return false;
        }
        ZEM_LOG(LOG_LEVEL_INFO, "framework").put("DaemonHealth server started on %s", endpoint.c_str());
        return true;
    }

    // Stops serving; the port is free afterwards. Harmless when not started.
    void Stop() {
        if (!server_) return;
        server_->Stop();
        server_.reset();
    }

    // Where the server listens (the bound port for a port of 0); empty when not started.
    std::vector<net::Endpoint> ListeningEndpoints() const {
        return server_ ? server_->listening_endpoints() : std::vector<net::Endpoint>();
    }

    const DaemonHealthService& service() const { return *service_; }

  private:
    tarvex::zem::ProductVersionMsg version_;
    std::shared_ptr<DaemonHealthService> service_;
    std::unique_ptr<rpc::Server> server_;
};

}  // namespace zem
