// Which threads a call's work runs on, and how often it goes through each loop's queue,
// counted by the loops themselves rather than timed: a unary call started on the client's
// loop runs every step of the client side on that loop's thread and every step of the
// server side on the server's, with one write each way and no hop through another thread.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <thread>

#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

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
        std::promise<uint64_t> count;
        boost::asio::post(io_, [&] { count.set_value(handlers_.load()); });
        uint64_t n = count.get_future().get() - barriers_;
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

// Records the thread of every delivery.
class ThreadRecordingConsumer : public RecordingConsumer {
  public:
    Status Prepare(const BaseContext& c) override { return Note(RecordingConsumer::Prepare(c)); }
    Status Next(const array_view& p) override { return Note(RecordingConsumer::Next(p)); }
    Status CallStatus(const Status& s) override { return Note(RecordingConsumer::CallStatus(s)); }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }

  private:
    Status Note(Status s) {
        std::lock_guard<std::mutex> lock(mu_);
        threads_.insert(std::this_thread::get_id());
        return s;
    }
    std::mutex mu_;
    std::set<std::thread::id> threads_;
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

TEST(RpcLoopHops, AUnaryCallStartedOnTheClientLoopStaysOnEachSidesLoop) {
    CountingLoop server_loop, client_loop;
    RpcProvider server(server_loop.io()), client(client_loop.io());
    ThreadRecordingService service;
    auto builder = server.NewServerBuilder();
    builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0")).RegisterService(&service);
    auto handle = builder->BuildStarted();
    ASSERT_TRUE(handle);
    const net::Endpoint ep = handle->listening_endpoints().at(0);
    std::promise<std::shared_ptr<RpcChannel>> opened;
    client.transport().GetConnection(
        ep, [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
            if (ec) return opened.set_value(nullptr);
            client.channel_factory()
                .CreateChannel(ep, "test.Echo", c)
                ->Open([&](const boost::system::error_code& e, const std::shared_ptr<RpcChannel>& ch) {
                    opened.set_value(e ? nullptr : ch);
                });
        });
    auto f = opened.get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    auto channel = f.get();
    ASSERT_TRUE(channel);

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
    channel.reset();
    handle.reset();
    client.Shutdown();
    server.Shutdown();
}

}  // namespace
}  // namespace zem::rpc::testing
