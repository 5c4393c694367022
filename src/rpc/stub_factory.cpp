/*
 * Supplies the shared factory of a provider and the preset retry policies. Both ForProvider forms
 * end in the same attached object.
 */
#include "rpc/stub_factory.h"

#include <cstdint>

#include "platform/rpc/rpc_provider.h"
#include "platform/runtime/asio_zem_provider.h"

namespace zem::rpc {

const RetryPolicy StubFactory::NoRetry(1, 1, 1.0, 0);

StubFactory& StubFactory::ForProvider(RpcProvider& rpc, Dispatcher& dispatcher, TimerFactory& timer_factory) {
    // The lambda runs only when no factory is attached yet; later calls ignore their dispatcher
    // and timer factory.
    return rpc.Attached<StubFactory>([&] {
        return std::make_shared<StubFactory>(rpc.transport(), rpc.channel_factory(), dispatcher,
                                             timer_factory);
    });
}

StubFactory& StubFactory::ForProvider(AsioZemProvider& provider) {
    return ForProvider(provider.rpc(), provider.dispatcher(), provider.timers());
}

RetryPolicy MakeStubMapRetryPolicy() {
    // Delays run 1000, 2000, 4000, then 5000 ms from there on.
    return RetryPolicy(1000, 5000, 2.0, UINT32_MAX);
}

RetryPolicy MakeZiraStubMapRetryPolicy() {
    // Delays run 1000, 2000, 4000, 8000, then 10000 ms from there on.
    return RetryPolicy(1000, 10000, 2.0, UINT32_MAX);
}

}  // namespace zem::rpc
