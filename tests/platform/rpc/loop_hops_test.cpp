// Which threads a call's work runs on, and how often it goes through each loop's queue,
// counted by the loops themselves rather than timed: a unary call started on the client's
// loop runs every step of the client side on that loop's thread and every step of the
// server side on the server's, with one write each way and no hop through another thread.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "platform/runtime/manual_dispatcher.h"
#include "tests/fixtures/eventually.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

// An event loop on one thread (as each process of the agent runs its provider) that counts
// the handlers it runs: each is one pass of work through the loop's queue.
class CountingLoop {
  public:
    CountingLoop()
        : guard_(io_.get_executor()), thread_([this] {
              while (io_.run_one()) handlers_.fetch_add(1);
          }) {}
    ~CountingLoop() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }
    std::thread::id thread_id() const { return thread_.get_id(); }
    // The handlers run so far, once everything queued before this call has run (the
    // barriers this posts are not counted).
    uint64_t Settled() {
        auto count = std::make_shared<std::promise<uint64_t>>();
        std::future<uint64_t> settled = count->get_future();
        boost::asio::post(io_, [this, count] { count->set_value(handlers_.load()); });
        if (!test_support::Ready(settled)) {
            ADD_FAILURE() << "the loop did not settle within the bounded wait";
            return UINT64_MAX;
        }
        uint64_t n = settled.get() - barriers_;
        ++barriers_;
        return n;
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::atomic<uint64_t> handlers_{0};
    uint64_t barriers_ = 0;
    std::thread thread_;
};

class ThreadRecordingService : public TestService {
  public:
    void Dispatch(size_t index, const std::shared_ptr<ServerCall>& call, const array_view& request) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            threads_.insert(std::this_thread::get_id());
        }
        TestService::Dispatch(index, call, request);
    }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }

  private:
    std::mutex mu_;
    std::set<std::thread::id> threads_;
};

// A server and a client, each on its own counting loop, and an open channel to test.Echo.
struct TwoLoops {
    explicit TwoLoops(TestService& service) {
        auto builder = server.NewServerBuilder();
        builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0")).RegisterService(&service);
        handle = builder->BuildStarted();
        if (!handle) return;
        channel = OpenEcho(client, handle->listening_endpoints().at(0));
    }
    ~TwoLoops() {
        channel.reset();
        handle.reset();
        client.Shutdown();
        server.Shutdown();
    }

    CountingLoop server_loop, client_loop;
    RpcProvider server{server_loop.io()}, client{client_loop.io()};
    std::unique_ptr<Server> handle;
    std::shared_ptr<RpcChannel> channel;
};

TEST(RpcLoopHops, AUnaryCallStartedOnTheClientLoopStaysOnEachSidesLoop) {
    ThreadRecordingService service;
    TwoLoops rig(service);
    ASSERT_TRUE(rig.channel);
    auto& channel = rig.channel;
    auto& client_loop = rig.client_loop;
    auto& server_loop = rig.server_loop;

    for (const std::string& request : {std::string("hop"), std::string(64u << 10, 'h')}) {
        SCOPED_TRACE(request.size());
        const uint64_t client_before = client_loop.Settled();
        const uint64_t server_before = server_loop.Settled();
        auto consumer = std::make_shared<ThreadRecordingConsumer>();
        // The starting handler is the client's first pass.
        boost::asio::post(client_loop.io(), [&] {
            auto call = channel->NewCall(service.method("Echo"));
            inside_call_operation = true;
            call->Start(TestContext(), consumer);
            call->SendLast(array_view(request), AppStatus());
            inside_call_operation = false;
        });
        EXPECT_EQ(consumer->WaitFinal(), (std::vector<std::string>{"prepare", "next:" + request, "final:0"}));
        EXPECT_FALSE(consumer->misordered);
        EXPECT_EQ(consumer->threads(), std::set<std::thread::id>{client_loop.thread_id()});
        EXPECT_EQ(service.threads(), std::set<std::thread::id>{server_loop.thread_id()});
        const uint64_t client_passes = client_loop.Settled() - client_before;
        const uint64_t server_passes = server_loop.Settled() - server_before;
        // Client: the starting handler, one turn of its strand that writes the three frames,
        // the read(s) of the answer. Server: the read(s) of the call, at whose end the
        // handler's answer leaves. A larger payload may take a few more reads.
        const uint64_t extra_reads = request.size() > 1000 ? 6 : 0;
        EXPECT_LE(client_passes, 3u + extra_reads);
        EXPECT_LE(server_passes, 1u + extra_reads);
        EXPECT_GE(client_passes, 3u);
        EXPECT_GE(server_passes, 1u);
    }
}

// A call given a dispatcher of its own delivers everything through it, in order, each
// response with its own bytes (the receive buffer has been reused by the time it runs), and
// nothing on the connection's loop.
TEST(RpcLoopHops, ACallWithADispatcherOfItsOwnDeliversEverythingThroughItInOrder) {
    TestService service;
    TwoLoops rig(service);
    ASSERT_TRUE(rig.channel);

    struct Case {
        std::string method, request;
        std::vector<std::string> expected;
    };
    std::vector<std::string> counted = {"prepare"};
    for (int i = 0; i < 300; ++i) counted.push_back("next:" + std::to_string(i));
    counted.push_back("final:0");
    const std::string large(200u << 10, 'd');
    const std::vector<Case> cases = {
        {"Count", "300", counted},
        {"Echo", large, {"prepare", "next:" + large, "final:0"}},
        {"Fail", "x", {}},  // only the final status, whatever it is, after prepare
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        ManualDispatcher dispatcher;
        auto consumer = std::make_shared<ThreadRecordingConsumer>();
        auto call = rig.channel->NewCall(service.method(c.method));
        call->SetDispatcher(&dispatcher);
        call->Start(TestContext(), consumer);
        call->SendLast(array_view(c.request), AppStatus());
        ASSERT_TRUE(test_support::Eventually([&] { return !call->status().pending(); }));
        // The call has ended on the loop; its deliveries all wait for the dispatcher.
        EXPECT_TRUE(consumer->events().empty());
        dispatcher.RunPending();
        auto events = consumer->events();
        if (c.expected.empty()) {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events.front(), "prepare");
            EXPECT_EQ(events.back(), "final:" + std::to_string(call->status().code()));
        } else {
            EXPECT_EQ(events, c.expected);
        }
        EXPECT_FALSE(consumer->misordered);
        EXPECT_EQ(consumer->threads(), std::set<std::thread::id>{std::this_thread::get_id()});
        EXPECT_EQ(dispatcher.PendingCount(), 0u);
    }
}

}  // namespace
}  // namespace zem::rpc::testing
