// Routed calls through the hostsim router, and reconnection with back-off on the
// manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "hostsim/router/router.h"
#include "platform/rpc/connection_manager.h"
#include "platform/rpc/stub_base.h"
#include "platform/rpc/timer_factory_scheduler.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

// Waits for a managed connection's handlers.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    int ups = 0;
    std::vector<CloseReason> downs;
    ConnectionParams Params(const RpcConnectionOptions& rpc) {
        ConnectionParams p;
        p.retry = BackoffPolicy::Exponential{1000, 4000, 2.0, 0};
        p.reconnect =
            ReconnectPolicy(ReconnectPolicy::kAlways, BackoffPolicy::Exponential{1000, 4000, 2.0, 0});
        p.rpc_options = rpc;
        p.connect_handler = [this](const ConnectionInfo&) {
            std::lock_guard<std::mutex> l(mu);
            ++ups;
            cv.notify_all();
        };
        p.close_handler = [this](const net::Endpoint&, CloseReason r) {
            std::lock_guard<std::mutex> l(mu);
            downs.push_back(r);
            cv.notify_all();
        };
        return p;
    }
    bool WaitUps(int n) {
        std::unique_lock<std::mutex> l(mu);
        return test_support::WaitOn(cv, l, [&] { return ups >= n; });
    }
    bool WaitDowns(size_t n) {
        std::unique_lock<std::mutex> l(mu);
        return test_support::WaitOn(cv, l, [&] { return downs.size() >= n; });
    }
};

// Polls a state that no callback reports (the router's table, the manual clock's queue)
// until it holds; false after 10 s.
using test_support::Eventually;

std::shared_ptr<RpcChannel> OpenRouted(RpcProvider& p, const std::string& endpoint,
                                       boost::system::error_code* err) {
    std::promise<std::pair<boost::system::error_code, std::shared_ptr<RpcChannel>>> done;
    net::Endpoint ep(endpoint);
    p.transport().GetConnection(
        ep, [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
            if (ec) return done.set_value({ec, nullptr});
            p.channel_factory()
                .CreateChannel(ep, "test.Echo", c)
                ->Open([&](const boost::system::error_code& e, const std::shared_ptr<RpcChannel>& ch) {
                    done.set_value({e, ch});
                });
        });
    auto answer = done.get_future();
    if (!test_support::Ready(answer)) {
        *err = boost::asio::error::timed_out;
        return nullptr;
    }
    auto r = answer.get();
    *err = r.first;
    return r.second;
}

TEST(RpcGateway, RoutedCallReachesTheLocalEndpointIdAndPeerLossIsReported) {
    IoThreads io;
    hostsim::Router router(io.io());
    net::Endpoint router_ep;
    ASSERT_TRUE(router.Listen(net::Endpoint("tcp://127.0.0.1:0"), &router_ep));

    RpcProvider serving(io.io()), calling(io.io());
    TestService service;
    auto builder = serving.NewServerBuilder();
    builder->AddLocalEndpointId("svc-b").RegisterService(&service);
    auto server = builder->BuildStarted();
    ASSERT_TRUE(server);
    calling.transport().AddLocalEndpointIds({"client-a"});

    Events serving_events, calling_events;
    ConnectionManager serving_cm(serving), calling_cm(calling);
    ASSERT_TRUE(serving_cm.RequestConnection(
        router_ep, serving_events.Params(RpcConnectionOptions::Gateway(true, true))));
    EXPECT_FALSE(serving_cm.RequestConnection(router_ep, serving_events.Params({})));  // already kept
    ASSERT_TRUE(calling_cm.RequestConnection(
        router_ep, calling_events.Params(RpcConnectionOptions::Gateway(true, true))));
    ASSERT_TRUE(serving_events.WaitUps(1));
    ASSERT_TRUE(calling_events.WaitUps(1));

    boost::system::error_code ec;
    EXPECT_FALSE(OpenRouted(calling, "zem://nobody-here", &ec));
    EXPECT_EQ(ec, boost::asio::error::connection_refused);

    // The router learns the ids from the announcements; wait until svc-b is known.
    ASSERT_TRUE(Eventually([&] {
        auto ids = router.AnnouncedIds();
        return std::find(ids.begin(), ids.end(), "svc-b") != ids.end();
    }));
    std::shared_ptr<RpcChannel> ch = OpenRouted(calling, "zem://svc-b", &ec);
    ASSERT_TRUE(ch) << ec.message();
    auto consumer = std::make_shared<RecordingConsumer>();
    RpcCallPtr call = ch->NewCall(service.method("Echo"));
    call->Start(TestContext(), consumer);
    call->SendLast(array_view(std::string("routed")), AppStatus());
    EXPECT_EQ(consumer->WaitFinal(), (std::vector<std::string>{"prepare", "next:routed", "final:0"}));
    EXPECT_EQ(service.client_ids(), (std::vector<std::string>{"client-a"}));  // stamped by the router

    StubBase stub("client-a", "zem://svc-b", ch);
    std::promise<CloseReason> down;
    stub.SetOnStreamDown([&](CloseReason r) { down.set_value(r); });
    auto hanging = std::make_shared<RecordingConsumer>();
    RpcCallPtr hang = ch->NewCall(service.method("Hang"));
    hang->Start(TestContext(), hanging);
    hang->SendLast(array_view(std::string("x")), AppStatus());
    ASSERT_TRUE(service.last_hang());
    EXPECT_EQ(serving_cm.TeardownConnection(router_ep), 0);
    EXPECT_EQ(serving_cm.TeardownConnection(router_ep), -1);
    auto f = down.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), CLOSE_REASON_PEER_REMOVED);
    EXPECT_EQ(hanging->WaitFinal().back(), "final:" + std::to_string(Status::UNAVAILABLE));
    ASSERT_TRUE(serving_events.WaitDowns(1));
    {
        std::lock_guard<std::mutex> l(serving_events.mu);
        EXPECT_EQ(serving_events.downs[0], CLOSE_REASON_LOCAL_CLOSE);
    }

    ch.reset();
    stub = StubBase("", "", nullptr);
    server.reset();
    calling.Shutdown();
    serving.Shutdown();
    router.Stop();
    io.Stop();
}

TEST(RpcReconnect, BacksOffOnTheManualClockAndComesBack) {
    IoThreads io;
    ManualTimerFactory clock;
    TimerFactoryScheduler scheduler(clock);
    RpcProvider client(io.io(), &scheduler);
    auto server = std::make_unique<RpcProvider>(io.io());
    TestService service;
    // The server comes back on the same endpoint: a socket path of the test's own, which no
    // other test can take while it is away.
    const test_support::UnusedEndpoint unused;
    auto b = server->NewServerBuilder();
    b->AddListeningEndpoint(net::Endpoint(unused.text())).RegisterService(&service);
    auto handle = b->BuildStarted();
    ASSERT_TRUE(handle);
    net::Endpoint ep = handle->listening_endpoints().at(0);

    Events ev;
    ConnectionManager cm(client);
    ASSERT_TRUE(cm.RequestConnection(ep, ev.Params({})));
    ASSERT_TRUE(ev.WaitUps(1));

    handle.reset();
    server->Shutdown();
    server.reset();
    ASSERT_TRUE(ev.WaitDowns(1));
    {
        std::lock_guard<std::mutex> l(ev.mu);
        EXPECT_EQ(ev.downs[0], CLOSE_REASON_CONNECTION_LOST);
    }

    // Nothing is dialled before the first back-off delay; each failed attempt waits
    // longer (1 s, then 2 s) until the server is back.
    ASSERT_TRUE(test_support::WaitArmed(clock, std::chrono::milliseconds(1000)));
    EXPECT_EQ(clock.Advance(std::chrono::milliseconds(999)), 0u);
    {
        std::lock_guard<std::mutex> l(ev.mu);
        EXPECT_EQ(ev.ups, 1);
    }
    EXPECT_EQ(clock.Advance(std::chrono::milliseconds(1)), 1u);  // attempt 1: refused (nobody listens)
    ASSERT_TRUE(test_support::WaitArmed(clock, std::chrono::milliseconds(2000)));
    EXPECT_EQ(clock.Advance(std::chrono::milliseconds(1999)), 0u);

    RpcProvider again(io.io());
    auto b2 = again.NewServerBuilder();
    b2->AddListeningEndpoint(ep).RegisterService(&service);
    auto handle2 = b2->BuildStarted();
    ASSERT_TRUE(handle2);
    EXPECT_EQ(clock.Advance(std::chrono::milliseconds(1)), 1u);  // attempt 2 at 2 s
    ASSERT_TRUE(ev.WaitUps(2));

    handle2.reset();
    client.Shutdown();
    again.Shutdown();
    io.Stop();
}

}  // namespace
}  // namespace zem::rpc::testing
