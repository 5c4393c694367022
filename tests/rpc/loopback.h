// Loopback fixtures of the RPC tests: an RPC provider whose event loop runs on its
// own thread (one for the clients, one for the servers), a manual clock and a
// manual dispatcher for the stub factory, and a wait that drives the dispatcher
// while real socket traffic completes.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/server_builder.h"
#include "platform/runtime/manual_dispatcher.h"
#include "platform/runtime/manual_timer_factory.h"
#include "rpc/stub_factory.h"
#include "tests/fixtures/eventually.h"

namespace zem::rpc::testing {

class LoopbackProvider {
  public:
    LoopbackProvider()
        : guard_(boost::asio::make_work_guard(io_)),
          rpc_(std::make_unique<RpcProvider>(io_)),
          thread_([this] { io_.run(); }) {}
    ~LoopbackProvider() {
        rpc_->Shutdown();
        guard_.reset();
        io_.stop();
        thread_.join();
        rpc_.reset();
    }
    RpcProvider& rpc() { return *rpc_; }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::unique_ptr<RpcProvider> rpc_;
    std::thread thread_;
};

// The client side: the stub factory on a loopback provider, its timers on a manual
// clock and its callbacks on a manual dispatcher that the test thread runs.
struct ClientSide {
    LoopbackProvider provider;
    ManualTimerFactory timers;
    ManualDispatcher dispatcher;
    StubFactory factory{provider.rpc().transport(), provider.rpc().channel_factory(), dispatcher, timers};

    // Runs posted work until `done` holds; false after the bounded wait.
    bool WaitFor(const std::function<bool()>& done) {
        return test_support::Eventually([&] {
            dispatcher.RunPending();
            return done();
        });
    }
};

}  // namespace zem::rpc::testing
