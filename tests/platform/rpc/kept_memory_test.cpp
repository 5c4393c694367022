// What a server keeps of the memory its peers make it allocate: the large buffers every
// connection of the process keeps stay within one budget, go back once a connection is idle
// (on the manual clock) and when it closes; and a listener holds at most its bound of
// connections, closing the ones past it with a line at most every 10 s. Over real loopback
// TCP connections, each dialled on its own as separate peers would.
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

// The platform libraries' log lines that contain `what`, while it lives.
class LogLines {
  public:
    explicit LogLines(std::string what) {
        {
            // A line of the connections going may still be on its way to the sink.
            std::lock_guard<std::mutex> lock(Mutex());
            Store() = Lines{std::move(what), {}};
        }
        platform::SetLogSink(&LogLines::Sink);
    }
    ~LogLines() { platform::SetLogSink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Store().lines;
    }

  private:
    struct Lines {
        std::string what;
        std::vector<std::string> lines;
    };
    static std::mutex& Mutex() {
        static std::mutex mu;
        return mu;
    }
    static Lines& Store() {
        static Lines lines;
        return lines;
    }
    static void Sink(int, const char*, const std::string& text) {
        std::lock_guard<std::mutex> lock(Mutex());
        if (text.find(Store().what) != std::string::npos) Store().lines.push_back(text);
    }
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

TEST_F(KeptMemoryTest, AListenerPastItsBoundClosesTheNewConnectionsAndKeepsItsOwn) {
    struct Case {
        const char* name;
        uint32_t option;   // RpcConnectionOptions::max_connections
        uint32_t process;  // library_max_connections meanwhile
    } cases[] = {{"bound of the listener's options", 3, RpcConnectionOptions::kDefaultMaxConnections},
                 {"bound of the process", 0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t saved = library_max_connections.exchange(c.process);
        LogLines log("its bound");
        RpcConnectionOptions options;
        options.max_connections = c.option;
        const net::Endpoint ep = Serve(options);
        library_max_connections = saved;
        ASSERT_TRUE(ep.valid());
        std::vector<Peer> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(Connect(ep));
            ASSERT_TRUE(held.back().channel);
        }
        // Past the bound each new connection is closed as it comes, with one line for the five.
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(Connect(ep).conn);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("listener " + ep.text() + " holds 3 connections"), std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("closed the new one from 127.0.0.1:"), std::string::npos) << lines[0];
        // The connections it holds go on as before.
        for (const auto& p : held) EXPECT_TRUE(Echo(p, 100));
        // Ten seconds on, the next one has a line again, which counts those not logged.
        clock_.Advance(std::chrono::seconds(10));
        EXPECT_FALSE(Connect(ep).conn);
        lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find("(and 4 more since the last such line)"), std::string::npos) << lines[1];
        // A connection that closes frees its place.
        held.back().conn->Close(CLOSE_REASON_LOCAL_CLOSE);
        held.pop_back();
        Peer again;
        ASSERT_TRUE(Eventually([&] { return (again = Connect(ep)).channel != nullptr; }));
        EXPECT_TRUE(Echo(again, 100));
        for (auto& p : held) p.conn->Close(CLOSE_REASON_LOCAL_CLOSE);
        again.conn->Close(CLOSE_REASON_LOCAL_CLOSE);
        handles_.clear();  // the next case serves the service again
    }
}

// A peer that sends the start of a large frame and holds the rest back keeps the room made for
// it only until the frame's deadline: the connection is then closed with a protocol error. Until
// then it stays.
TEST_F(KeptMemoryTest, APeerThatHoldsBackTheRestOfALargeFrameIsClosedAtItsDeadline) {
    LogLines log("did not come within");
    const net::Endpoint ep = Serve();
    RawWirePeer peer(ep.port());
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.Send(wire::FrameType::kHello, 0, 0, wire::EncodeHello({})));
    wire::Header header;
    std::string payload;
    ASSERT_TRUE(peer.Read(&header, &payload));  // the server's HELLO
    ASSERT_EQ(header.type, wire::FrameType::kHello);
    const std::string frame = wire::EncodeFrame(wire::FrameType::kRequest, 1, 1, std::string(1u << 20, 'r'));
    ASSERT_TRUE(peer.SendBytes(frame.substr(0, 256u << 10)));

    // The clock goes on one idle check at a time (the only timer of that period here).
    const auto start = clock_.Now();
    const auto stepTo = [&](std::chrono::seconds at) {
        return Eventually([&] {
            if (clock_.Now() - start >= at) return true;
            auto next = clock_.NextDue();
            if (next && *next - clock_.Now() == impl::ConnImpl::kIdleGiveBack)
                clock_.Advance(impl::ConnImpl::kIdleGiveBack);
            return clock_.Now() - start >= at;
        });
    };
    ASSERT_TRUE(stepTo(impl::ConnImpl::kPartialFrameDeadline - std::chrono::seconds(5)))
        << "the server never looked at the connection";
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    ASSERT_TRUE(stepTo(impl::ConnImpl::kPartialFrameDeadline + std::chrono::seconds(2)));
    ASSERT_TRUE(Eventually([&] { return !log.lines().empty(); })) << "the connection was never closed";
    EXPECT_NE(log.lines().front().find("protocol error"), std::string::npos) << log.lines().front();
    EXPECT_NE(log.lines().front().find("did not come within 30 s"), std::string::npos) << log.lines().front();
    EXPECT_FALSE(peer.Read(&header, &payload)) << "the stream did not end";
}

}  // namespace
}  // namespace zem::rpc::testing
