#include "platform/rpc/scheduler.h"

#include <boost/asio/steady_timer.hpp>

namespace zem::rpc {

Scheduler::Handle AsioScheduler::Schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    // The timer lives until it expires; dropping the handle only disarms it, so the
    // timer object is never touched from two threads.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    timer->async_wait([timer, alive, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (!ec && alive->load()) fn();
    });
    return Handle(alive.get(), [alive](void*) { alive->store(false); });
}

}  // namespace zem::rpc
