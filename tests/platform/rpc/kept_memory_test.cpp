// What a server keeps of the memory its peers make it allocate: the large buffers every
// connection of the process keeps stay within one budget, go back once a connection is idle
// (on the manual clock) and when it closes. Over real loopback TCP connections, each dialled on
// its own as separate peers would.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/impl/core.h"
#include "platform/rpc/timer_factory_scheduler.h"
#include "platform/rpc/wire/out_frame.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/runtime/platform_log.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

using test_support::Eventually;
using test_support::Ready;
using wire::KeptMemory;

// The size of the one response of a call and its final status.
class SizeConsumer : public MessageConsumer {
  public:
    Status Prepare(const BaseContext&) override { return Status::Ok(); }
    Status Next(const array_view& payload) override {
        bytes_ = payload.size();
        return Status::Ok();
    }
    Status RemoteStatus(const Status&) override { return Status::Ok(); }
    Status CallStatus(const Status& s) override {
        done_.set_value(s.code());
        return Status::Ok();
    }
    // The final status code once it came (-2 after 10 s), and the response's size.
    int Wait() {
        auto f = done_.get_future();
        return Ready(f) ? f.get() : -2;
    }
    size_t bytes() const { return bytes_; }

  private:
    std::promise<int> done_;
    size_t bytes_ = 0;
};

// A server and a client transport of this process, both on the manual clock.
class KeptMemoryTest : public ::testing::Test {
  protected:
    void TearDown() override {
        handles_.clear();
        client_.Shutdown();
        server_.Shutdown();
        io_.Stop();
    }

    // Serves "test.Echo" on a loopback port of its own with these options.
    net::Endpoint Serve(const RpcConnectionOptions& options = {}) {
        auto builder = server_.NewServerBuilder();
        builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0"), {}, options)
            .RegisterService(&service_);
        handles_.push_back(builder->BuildStarted());
        if (!handles_.back()) return net::Endpoint("");
        return handles_.back()->listening_endpoints().at(0);
    }

    struct Peer {
        std::shared_ptr<Connection> conn;
        std::shared_ptr<RpcChannel> channel;
    };
    // A connection of its own to ep and an open channel on it; an empty channel when the
    // connection or the channel failed (within 10 s).
    Peer Connect(const net::Endpoint& ep) {
        std::promise<Peer> done;
        client_.transport().Dial(
            ep, {}, {}, [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
                if (ec) return done.set_value(Peer{});
                client_.channel_factory()
                    .CreateChannel(ep, "test.Echo", c)
                    ->Open([&, c](const boost::system::error_code&, const std::shared_ptr<RpcChannel>& ch) {
                        done.set_value(Peer{c, ch});
                    });
            });
        auto f = done.get_future();
        return Ready(f) ? f.get() : Peer{};
    }

    // One Echo call of `bytes` bytes, waited for: true when its answer came back whole.
    bool Echo(const Peer& peer, size_t bytes) {
        auto consumer = std::make_shared<SizeConsumer>();
        auto call = peer.channel->NewCall(service_.method("Echo"));
        call->Start(TestContext(), consumer);
        call->SendLast(array_view(std::string(bytes, 'e')), AppStatus());
        return consumer->Wait() == 0 && consumer->bytes() == bytes;
    }

    ManualTimerFactory clock_;
    TimerFactoryScheduler scheduler_{clock_};
    IoThreads io_;
    RpcProvider server_{io_.io(), &scheduler_};
    RpcProvider client_{io_.io(), &scheduler_};
    TestService service_;
    std::vector<std::unique_ptr<Server>> handles_;
};

TEST_F(KeptMemoryTest, TwentyConnectionsOfOneLargeCallKeepWithinTheBudgetAndGiveItBackIdle) {
    // 15 MiB frames are kept in the pools only; 1 MiB ones also as receive room.
    struct Case {
        const char* name;
        size_t bytes;
    } cases[] = {{"15 MiB calls", 15u << 20}, {"1 MiB calls", 1u << 20}};
    const net::Endpoint ep = Serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Peer> peers;
        for (int i = 0; i < 20; ++i) {
            peers.push_back(Connect(ep));
            ASSERT_TRUE(peers.back().channel);
        }
        for (const auto& p : peers) {
            ASSERT_TRUE(Echo(p, c.bytes));
            EXPECT_LE(KeptMemory::bytes(), KeptMemory::kBudget);
        }
        EXPECT_GT(KeptMemory::bytes(), 0u);  // the first connections keep theirs for their next call
        // Idle: every connection that has had a large buffer looks again after the idle time
        // and gives back what it keeps, both the server's and the client's.
        EXPECT_TRUE(test_support::StepEachArmedUntil(clock_, impl::ConnImpl::kIdleGiveBack,
                                                     [] { return KeptMemory::bytes() == 0; }))
            << KeptMemory::bytes() << " bytes kept";
        // Each connection reads and writes on after that, a large call too.
        for (const auto& p : peers) EXPECT_TRUE(Echo(p, 100));
        EXPECT_TRUE(Echo(peers.front(), c.bytes));
        for (auto& p : peers) p.conn->Close(CLOSE_REASON_LOCAL_CLOSE);
        // Closed, they keep nothing, though this test still holds them.
        EXPECT_TRUE(Eventually([] { return KeptMemory::bytes() == 0; }))
            << KeptMemory::bytes() << " bytes kept";
    }
}

TEST_F(KeptMemoryTest, AClosedConnectionGivesBackWhatItKeptWhileItIsStillHeld) {
    const net::Endpoint ep = Serve();
    Peer peer = Connect(ep);
    ASSERT_TRUE(peer.channel);
    ASSERT_TRUE(Echo(peer, 1u << 20));
    ASSERT_GT(KeptMemory::bytes(), 0u);
    // The client's side is held here, as a connection manager holds its connection.
    peer.conn->Close(CLOSE_REASON_LOCAL_CLOSE);
    EXPECT_TRUE(Eventually([] { return KeptMemory::bytes() == 0; })) << KeptMemory::bytes() << " bytes kept";
    EXPECT_FALSE(peer.conn->IsOpen());
}

}  // namespace
}  // namespace zem::rpc::testing
