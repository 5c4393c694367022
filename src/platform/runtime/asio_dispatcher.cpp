/*
 * Runs posted functions on an io_context: one that belongs to the caller, or one owned through an
 * EventLoop, to which the start, stop and poll calls are forwarded.
 */
#include "platform/runtime/asio_dispatcher.h"

#include <boost/asio/post.hpp>

namespace zem {

void IoContextDispatcher::Post(std::function<void()> fn) {
    // An empty function is dropped here; queued, it would throw bad_function_call on a thread that
    // runs the context.
    if (fn) boost::asio::post(ioc_, std::move(fn));
}

AsioDispatcher::AsioDispatcher(std::string name) : loop_(std::move(name)) {}

AsioDispatcher::~AsioDispatcher() {
    // Immediate, so work still queued is not waited for.
    loop_.StopAndWait(true);
}

void AsioDispatcher::Post(std::function<void()> fn) {
    if (fn) boost::asio::post(loop_.io_context(), std::move(fn));
}

bool AsioDispatcher::Run(int threads) {
    return loop_.Run(threads);
}
bool AsioDispatcher::RunAsync(int threads) {
    return loop_.RunAsync(threads);
}
void AsioDispatcher::Stop(bool immediate) noexcept {
    loop_.Stop(immediate);
}
void AsioDispatcher::StopAndWait(bool immediate) {
    loop_.StopAndWait(immediate);
}
size_t AsioDispatcher::Poll() {
    return loop_.Poll();
}
bool AsioDispatcher::IsRunning() const {
    return loop_.IsRunning();
}
bool AsioDispatcher::RunningInThisThread() const {
    return loop_.RunningInThisThread();
}
boost::asio::io_context& AsioDispatcher::io_context() {
    return loop_.io_context();
}

}  // namespace zem
