// zem::rpc::RpcProvider: the RPC facility of a run-time provider: its transport,
// channel factory and server builders, on the provider's io_context. Extensions built
// on top (the stub factory) are attached here so that every user of the provider
// shares one. Thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "platform/rpc/channel_factory.h"
#include "platform/rpc/scheduler.h"
#include "platform/rpc/server_builder.h"
#include "platform/rpc/transport.h"

namespace zem::rpc {

class RpcProvider {
  public:
    // scheduler: the provider's timers (not owned); null gives timers on the io_context.
    explicit RpcProvider(boost::asio::io_context& io, Scheduler* scheduler = nullptr);
    ~RpcProvider();

    Transport& transport() { return transport_; }
    ChannelFactory& channel_factory() { return channel_factory_; }
    std::unique_ptr<ServerBuilder> NewServerBuilder() { return std::make_unique<ServerBuilder>(transport_); }
    Scheduler& scheduler() { return transport_.scheduler(); }
    boost::asio::io_context& io_context() { return io_; }
    // Shuts the transport down (see Transport::Shutdown).
    void Shutdown() { transport_.Shutdown(); }

    // The one T attached to this provider, made by make() on first use.
    template <class T>
    T& Attached(const std::function<std::shared_ptr<T>()>& make) {
        std::lock_guard<std::mutex> lock(mu_);
        auto& slot = attached_[std::type_index(typeid(T))];
        if (!slot) slot = make();
        return *static_cast<T*>(slot.get());
    }

  private:
    boost::asio::io_context& io_;
    Transport transport_;
    ChannelFactory channel_factory_;
    std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> attached_;
};

}  // namespace zem::rpc
