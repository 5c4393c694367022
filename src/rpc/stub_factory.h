// zem::rpc::StubFactory: how every RPC client of the agent gets its generated
// <Service>::Stub. create() starts one StubCreator, which asks the transport for a
// connection and a channel to the endpoint, retries failed requests after the delays
// of a zem::RetryPolicy, stops at an optional creation time-out, and posts exactly
// one outcome to the dispatcher: the stub with STUB_CREATION_SUCCESS, or an empty
// optional with STUB_CREATION_FAILURE. The callback always runs later on a
// dispatcher thread, never inside create() and never under a creator's lock.
// create() may be called from any thread; the factory must outlive its creators.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "platform/rpc/channel_factory.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/rpc_channel.h"
#include "platform/rpc/rpc_channel_options.h"
#include "platform/rpc/transport_interface.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer_factory.h"
#include "rpc/client_context.h"
#include "rpc/stub_creation_status.h"

namespace zem {
class AsioZemProvider;
}

namespace zem::rpc {

class RpcProvider;

class StubFactory {
  public:
    template <class Stub>
    using Callback = std::function<void(const boost::optional<Stub>&, StubCreationStatus)>;

    // One channel request and no retry: the first NextDelay is negative.
    static const RetryPolicy NoRetry;

    // The four parts are not owned and must outlive the factory and its creators.
    StubFactory(TransportInterface& transport, ChannelFactory& channel_factory, Dispatcher& dispatcher,
                TimerFactory& timer_factory)
        : transport_(transport),
          channel_factory_(channel_factory),
          dispatcher_(dispatcher),
          timer_factory_(timer_factory) {}
    StubFactory(const StubFactory&) = delete;
    StubFactory& operator=(const StubFactory&) = delete;

    // The one factory of a provider's RPC facility, made on first use with the
    // provider's dispatcher and timer factory (later calls return the first one).
    static StubFactory& ForProvider(RpcProvider& rpc, Dispatcher& dispatcher, TimerFactory& timer_factory);
    // The one factory of a run-time provider: on its RPC facility (provider.rpc()), its
    // callbacks on the provider's dispatcher, its timers on the provider's timer factory.
    // Every call for the provider (or a copy of it) returns the same factory, which lives
    // as long as the provider's RPC facility. Throws as provider.rpc() does.
    static StubFactory& ForProvider(AsioZemProvider& provider);

    // One channel request, no time-out, default context and channel options.
    template <class Stub>
    void create(const std::string& requester, const std::string& endpoint, const Callback<Stub>& callback);

    // The full form; a time-out of 0 or less waits for the transport's answer.
    template <class Stub>
    void create(const std::string& requester, const std::string& endpoint, const ClientContext& context,
                const Callback<Stub>& callback, const RetryPolicy& retry_policy,
                const RpcChannelOptions& options, const std::chrono::milliseconds& timeout);

    TransportInterface& transport() const { return transport_; }
    ChannelFactory& channel_factory() const { return channel_factory_; }
    Dispatcher& dispatcher() const { return dispatcher_; }
    TimerFactory& timer_factory() const { return timer_factory_; }

    class ChannelCreator;
    template <class Stub>
    class StubCreator;

  private:
    TransportInterface& transport_;
    ChannelFactory& channel_factory_;
    Dispatcher& dispatcher_;
    TimerFactory& timer_factory_;
};

// The retry policy of the SmartNIC-proxy service clients' stub maps: 1 s doubling up
// to 5 s, without practical limit.
RetryPolicy MakeStubMapRetryPolicy();
// The retry policy of the management-service clients' stub maps: 1 s doubling up to
// 10 s, without practical limit.
RetryPolicy MakeZiraStubMapRetryPolicy();

}  // namespace zem::rpc

#include "rpc/channel_creator.h"
#include "rpc/stub_creator.h"

namespace zem::rpc {

template <class Stub>
void StubFactory::create(const std::string& requester, const std::string& endpoint,
                         const Callback<Stub>& callback) {
    create<Stub>(requester, endpoint, ClientContext(), callback, NoRetry, RpcChannelOptions(),
                 std::chrono::milliseconds(-1));
}

template <class Stub>
void StubFactory::create(const std::string& requester, const std::string& endpoint,
                         const ClientContext& context, const Callback<Stub>& callback,
                         const RetryPolicy& retry_policy, const RpcChannelOptions& options,
                         const std::chrono::milliseconds& timeout) {
    auto creator = std::make_shared<StubCreator<Stub>>(requester, endpoint, context, retry_policy, timeout,
                                                       *this, options, timer_factory_);
    creator->Create(callback);
}

}  // namespace zem::rpc
