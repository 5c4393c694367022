#include "platform/rpc/provider_rpc.h"

#include "platform/rpc/timer_factory_scheduler.h"

namespace zem::rpc {

namespace {

// The scheduler is declared first so that it outlives the RpcProvider that uses it.
struct ProviderRpc {
    ProviderRpc(boost::asio::io_context& io, TimerFactory& timers) : scheduler(timers), rpc(io, &scheduler) {}
    TimerFactoryScheduler scheduler;
    RpcProvider rpc;
};

struct Registrar {
    Registrar() { AsioZemProvider::SetRpcFactory(&MakeProviderRpc); }
};
const Registrar registrar;

}  // namespace

std::shared_ptr<RpcProvider> MakeProviderRpc(AsioZemProvider& provider) {
    auto holder = std::make_shared<ProviderRpc>(provider.io_context(), provider.timers());
    return std::shared_ptr<RpcProvider>(holder, &holder->rpc);
}

}  // namespace zem::rpc

// Named by the library's link options (-u) so that the linker always keeps this object,
// and with it the registration above.
extern "C" void zem_platform_rpc_provider_anchor();
extern "C" void zem_platform_rpc_provider_anchor() {}
