// zem::rpc::RpcMethod: the descriptor of one method of a service: its short name, the
// service's full name and its kind. Generated code keeps one static instance per
// method; the library keeps copies. Immutable after construction.
#pragma once

#include <string>

namespace zem::rpc {

enum class RpcMethodKind {
    kUnary,         // one request, one response
    kClientStream,  // many requests, one response
    kServerStream,  // one request, many responses
    kBidiStream,    // many of each
};

class RpcMethod {
  public:
    RpcMethod() = default;
    RpcMethod(std::string service_full_name, std::string name, RpcMethodKind kind)
        : service_(std::move(service_full_name)),
          name_(std::move(name)),
          full_name_(service_ + "/" + name_),
          kind_(kind) {}

    // The short name, as it travels on the wire ("Get").
    const std::string& name() const { return name_; }
    // "tarvex.zem.tarndb.TarnDb".
    const std::string& service() const { return service_; }
    // "tarvex.zem.tarndb.TarnDb/Get".
    const std::string& full_name() const { return full_name_; }
    RpcMethodKind kind() const { return kind_; }
    bool client_streams() const {
        return kind_ == RpcMethodKind::kClientStream || kind_ == RpcMethodKind::kBidiStream;
    }
    bool server_streams() const {
        return kind_ == RpcMethodKind::kServerStream || kind_ == RpcMethodKind::kBidiStream;
    }

  private:
    std::string service_;
    std::string name_;
    std::string full_name_;
    RpcMethodKind kind_ = RpcMethodKind::kUnary;
};

}  // namespace zem::rpc
