// Peers leaving the gateway, over real loopback sockets through the hostsim router: every
// channel routed to the peer that left closes on the other side with PEER_REMOVED, its
// open calls end UNAVAILABLE, its stream-down callback runs once; the id is refused until
// a peer announces it again. Each peer has its own loop thread, so a test can stop one
// peer's loop the way a process on its way out does.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "hostsim/router/router.h"
#include "platform/rpc/connection_manager.h"
#include "platform/rpc/stub_base.h"
#include "tests/fixtures/eventually.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

using boost::system::error_code;
constexpr auto kWait = std::chrono::seconds(10);
const std::string kZira = "5b0e3a52-0c6f-4d7e-9a41-2f61d8c0b7aa";
const std::string kOtherZira = "8d2c4f10-77e1-4b0a-b3c5-9e6a1d04f2bb";
const std::string kAgent = "agent-1";

// Polls state that no callback reports (the router's table) until it holds; false after 10 s.
using test_support::Eventually;

bool RouterKnows(const hostsim::Router& router, const std::string& id) {
    return Eventually([&] {
        auto ids = router.AnnouncedIds();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    });
}

// The stream-down callbacks of one stub, in order.
class StreamDowns {
  public:
    std::function<void(CloseReason)> Handler() {
        return [this](CloseReason r) {
            std::lock_guard<std::mutex> lock(mu_);
            reasons_.push_back(r);
            cv_.notify_all();
        };
    }
    // Waits for the first callback (up to 10 s); false when none came.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kWait, [&] { return !reasons_.empty(); });
    }
    std::vector<CloseReason> reasons() {
        std::lock_guard<std::mutex> lock(mu_);
        return reasons_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<CloseReason> reasons_;
};

// One process on the gateway: its own loop thread, an RPC provider serving test.Echo
// under an endpoint id, and a managed gateway connection to the router (no reconnection).
class GatewayPeer {
  public:
    GatewayPeer(const std::string& id, const net::Endpoint& router)
        : guard_(io_.get_executor()), rpc_(io_), thread_([this] { io_.run(); }) {
        auto builder = rpc_.NewServerBuilder();
        builder->AddLocalEndpointId(id).RegisterService(&service);
        server_ = builder->BuildStarted();
        auto up = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        ConnectionParams params;
        params.reconnect = ReconnectPolicy(ReconnectPolicy::kNever, {});
        params.rpc_options = RpcConnectionOptions::Gateway(true, true);
        params.connect_handler = [up, once](const ConnectionInfo&) {
            std::call_once(*once, [&] { up->set_value(); });
        };
        connections_ = std::make_unique<ConnectionManager>(rpc_);
        ok = server_ && connections_->RequestConnection(router, params) &&
             up->get_future().wait_for(kWait) == std::future_status::ready;
    }
    ~GatewayPeer() {
        connections_.reset();
        server_.reset();
        rpc_.Shutdown();
        StopLoop();
    }

    // Leaves as a process on its way out does: drops its connection and stops its loop at
    // once, without waiting for anything the loop had still to run.
    void CloseAndStopLoop() {
        connections_.reset();
        StopLoop();
    }
    // Leaves by shutting its RPC transport down.
    void Shutdown() { rpc_.Shutdown(); }

    // Opens a test.Echo channel to "zem://<id>" through the gateway; null with *err set
    // when that fails.
    std::shared_ptr<RpcChannel> Open(const std::string& id, error_code* err) {
        auto done = std::make_shared<std::promise<std::pair<error_code, std::shared_ptr<RpcChannel>>>>();
        net::Endpoint ep("zem://" + id);
        auto& factory = rpc_.channel_factory();
        rpc_.transport().GetConnection(
            ep, [done, ep, &factory](const error_code& ec, const std::shared_ptr<Connection>& c) {
                if (ec) return done->set_value({ec, nullptr});
                factory.CreateChannel(ep, "test.Echo", c)
                    ->Open([done](const error_code& e, const std::shared_ptr<RpcChannel>& ch) {
                        done->set_value({e, ch});
                    });
            });
        auto f = done->get_future();
        if (f.wait_for(kWait) != std::future_status::ready) {
            *err = boost::asio::error::timed_out;
            return nullptr;
        }
        auto r = f.get();
        *err = r.first;
        return r.second;
    }

    bool ok = false;
    TestService service;

  private:
    void StopLoop() {
        guard_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    RpcProvider rpc_;
    std::thread thread_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<ConnectionManager> connections_;
};

// Starts a call of `method` on the channel; the consumer records what it delivers.
std::shared_ptr<RecordingConsumer> Start(const std::shared_ptr<RpcChannel>& ch, const RpcMethod& method,
                                         const std::string& request) {
    auto consumer = std::make_shared<RecordingConsumer>();
    RpcCallPtr call = ch->NewCall(method);
    call->Start(TestContext(), consumer);
    call->SendLast(array_view(request), AppStatus());
    return consumer;
}

std::string Final(int code) {
    return "final:" + std::to_string(code);
}

// The router on its own loop threads.
struct Gateway {
    Gateway() { ok = router.Listen(net::Endpoint("tcp://127.0.0.1:0"), &endpoint); }
    ~Gateway() {
        router.Stop();
        io.Stop();
    }
    // A peer announcing `id`, once the router has learnt the id.
    std::unique_ptr<GatewayPeer> Join(const std::string& id) {
        auto peer = std::make_unique<GatewayPeer>(id, endpoint);
        EXPECT_TRUE(peer->ok) << id;
        EXPECT_TRUE(RouterKnows(router, id)) << id;
        return peer;
    }
    bool Forgot(const std::string& id) {
        return Eventually([&] {
            auto ids = router.AnnouncedIds();
            return std::find(ids.begin(), ids.end(), id) == ids.end();
        });
    }

    IoThreads io;
    hostsim::Router router{io.io()};
    net::Endpoint endpoint;
    bool ok = false;
};

TEST(GatewayPeerLoss, ZiraLeavingClosesEveryChannelRoutedToItAndItsIdIsRefusedUntilAnnouncedAgain) {
    enum class Leave { kCloseAndStopLoop, kShutdown, kDestroyed };
    const struct {
        const char* name;
        Leave leave;
    } cases[] = {
        {"connection dropped, loop stopped at once", Leave::kCloseAndStopLoop},
        {"transport shut down", Leave::kShutdown},
        {"peer destroyed", Leave::kDestroyed},
    };
    Gateway gw;
    ASSERT_TRUE(gw.ok);
    auto agent = gw.Join(kAgent);
    auto other = gw.Join(kOtherZira);
    ASSERT_TRUE(agent->ok && other->ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto zira = gw.Join(kZira);
        ASSERT_TRUE(zira->ok);
        const RpcMethod hang = zira->service.method("Hang");
        const RpcMethod echo = zira->service.method("Echo");  // a copy: the zira goes

        // Two channels to the zira, each with an open call, and one to another zira.
        error_code ec;
        std::shared_ptr<RpcChannel> channels[2];
        StreamDowns downs[2];
        std::shared_ptr<RecordingConsumer> hanging[2];
        for (int i = 0; i < 2; ++i) {
            channels[i] = agent->Open(kZira, &ec);
            ASSERT_TRUE(channels[i]) << ec.message();
            StubBase(kAgent, "zem://" + kZira, channels[i]).SetOnStreamDown(downs[i].Handler());
            hanging[i] = Start(channels[i], hang, "x");
            ASSERT_TRUE(zira->service.last_hang());
        }
        auto kept = agent->Open(kOtherZira, &ec);
        ASSERT_TRUE(kept) << ec.message();
        StreamDowns kept_downs;
        StubBase(kAgent, "zem://" + kOtherZira, kept).SetOnStreamDown(kept_downs.Handler());
        // And the zira's own channel to the agent, with a call the agent serves.
        auto back = zira->Open(kAgent, &ec);
        ASSERT_TRUE(back) << ec.message();
        Start(back, hang, "z");
        ASSERT_TRUE(agent->service.last_hang());
        back.reset();  // the zira's call holds the channel
        const size_t served = agent->service.finished().size();
        EXPECT_EQ(gw.router.RoutedChannels(), 4u);

        switch (c.leave) {
            case Leave::kCloseAndStopLoop:
                zira->CloseAndStopLoop();
                break;
            case Leave::kShutdown:
                zira->Shutdown();
                break;
            case Leave::kDestroyed:
                zira.reset();
                break;
        }

        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(downs[i].Wait()) << "channel " << i;
            EXPECT_EQ(hanging[i]->WaitFinal().back(), Final(Status::UNAVAILABLE));
            EXPECT_FALSE(hanging[i]->misordered);
            EXPECT_FALSE(channels[i]->IsOpen());
            // A call started on the closed channel ends at once, the same way.
            EXPECT_EQ(Start(channels[i], echo, "late")->WaitFinal(),
                      (std::vector<std::string>{"prepare", Final(Status::UNAVAILABLE)}));
        }
        // The call the agent served for the zira ended too.
        ASSERT_TRUE(agent->service.WaitFinished(served + 1));
        EXPECT_EQ(agent->service.finished().back(), std::to_string(Status::UNAVAILABLE));
        // The router dropped the routes before it sent the closes.
        EXPECT_EQ(gw.router.RoutedChannels(), 1u);

        // The other zira's channel is untouched.
        EXPECT_EQ(Start(kept, echo, "still")->WaitFinal(),
                  (std::vector<std::string>{"prepare", "next:still", Final(0)}));
        EXPECT_TRUE(kept_downs.reasons().empty());

        // Nobody serves the id now: opening fails cleanly.
        EXPECT_FALSE(agent->Open(kZira, &ec));
        EXPECT_EQ(ec, boost::asio::error::connection_refused);

        // Closing the dead channels here runs no second callback.
        for (auto& ch : channels) ch->Close(CLOSE_REASON_LOCAL_CLOSE);
        zira.reset();
        auto again = gw.Join(kZira);
        ASSERT_TRUE(again->ok);
        auto fresh = agent->Open(kZira, &ec);
        ASSERT_TRUE(fresh) << ec.message();
        EXPECT_EQ(Start(fresh, echo, "back")->WaitFinal(),
                  (std::vector<std::string>{"prepare", "next:back", Final(0)}));
        EXPECT_EQ(again->service.client_ids(), (std::vector<std::string>{kAgent}));
        for (auto& d : downs) EXPECT_EQ(d.reasons(), (std::vector<CloseReason>{CLOSE_REASON_PEER_REMOVED}));

        fresh.reset();
        kept.reset();
        again.reset();
        ASSERT_TRUE(gw.Forgot(kZira));
        ASSERT_TRUE(Eventually([&] { return gw.router.RoutedChannels() == 0; }));
    }
}

TEST(GatewayPeerLoss, AgentLeavingClosesTheChannelsZirasHoldToIt) {
    Gateway gw;
    ASSERT_TRUE(gw.ok);
    auto agent = gw.Join(kAgent);
    auto zira = gw.Join(kZira);
    ASSERT_TRUE(agent->ok && zira->ok);
    error_code ec;
    auto ch = zira->Open(kAgent, &ec);
    ASSERT_TRUE(ch) << ec.message();
    StreamDowns downs;
    StubBase(kZira, "zem://" + kAgent, ch).SetOnStreamDown(downs.Handler());
    auto hanging = Start(ch, agent->service.method("Hang"), "x");
    ASSERT_TRUE(agent->service.last_hang());
    EXPECT_EQ(agent->service.client_ids(), (std::vector<std::string>{kZira}));

    agent->CloseAndStopLoop();
    ASSERT_TRUE(downs.Wait());
    EXPECT_EQ(hanging->WaitFinal().back(), Final(Status::UNAVAILABLE));
    EXPECT_FALSE(zira->Open(kAgent, &ec));
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
    agent.reset();
    EXPECT_EQ(downs.reasons(), (std::vector<CloseReason>{CLOSE_REASON_PEER_REMOVED}));
}

// Whatever goes first (the router, the agent, the zira), each open call ends exactly once,
// each stream-down callback runs at most once, and channels held past everything are
// harmless.
TEST(GatewayPeerLoss, TeardownInAnyOrderEndsEachCallAndEachStreamOnce) {
    enum class Step { kRouter, kAgent, kZira, kZiraLoop };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"router, agent, zira", {Step::kRouter, Step::kAgent, Step::kZira}},
        {"agent, router, zira", {Step::kAgent, Step::kRouter, Step::kZira}},
        {"zira's loop, agent, zira, router", {Step::kZiraLoop, Step::kAgent, Step::kZira, Step::kRouter}},
        {"zira, agent, router", {Step::kZira, Step::kAgent, Step::kRouter}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gw = std::make_unique<Gateway>();
        ASSERT_TRUE(gw->ok);
        auto agent = gw->Join(kAgent);
        auto zira = gw->Join(kZira);
        ASSERT_TRUE(agent->ok && zira->ok);
        error_code ec;
        // One channel each way, each with an open call.
        auto to_zira = agent->Open(kZira, &ec);
        ASSERT_TRUE(to_zira) << ec.message();
        auto to_agent = zira->Open(kAgent, &ec);
        ASSERT_TRUE(to_agent) << ec.message();
        StreamDowns downs[2];
        StubBase("", "", to_zira).SetOnStreamDown(downs[0].Handler());
        StubBase("", "", to_agent).SetOnStreamDown(downs[1].Handler());
        const std::vector<std::shared_ptr<RecordingConsumer>> calls = {
            Start(to_zira, zira->service.method("Hang"), "a"),
            Start(to_agent, agent->service.method("Hang"), "z")};
        ASSERT_TRUE(zira->service.last_hang());
        ASSERT_TRUE(agent->service.last_hang());

        for (Step step : c.steps) {
            switch (step) {
                case Step::kRouter:
                    gw.reset();
                    break;
                case Step::kAgent:
                    agent.reset();
                    break;
                case Step::kZira:
                    zira.reset();
                    break;
                case Step::kZiraLoop:
                    zira->CloseAndStopLoop();
                    break;
            }
        }
        for (const auto& call : calls) {
            auto events = call->WaitFinal();
            EXPECT_EQ(events.back(), Final(Status::UNAVAILABLE));
            EXPECT_FALSE(call->misordered);
        }
        for (auto& d : downs) EXPECT_EQ(d.reasons().size(), 1u);
        EXPECT_FALSE(to_zira->IsOpen());
        EXPECT_FALSE(to_agent->IsOpen());
    }
}

}  // namespace
}  // namespace zem::rpc::testing
