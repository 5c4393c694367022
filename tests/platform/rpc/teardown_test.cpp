// Teardown of a transport with calls still open over real loopback sockets: whichever
// way it goes (Shutdown while the loop runs, the loop stopped before the transport is
// destroyed, the peer going away), every open call gets its final status exactly
// once and the library then lets go of its consumer and of the channel; a server call
// kept by its service holds nothing of the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/runtime/event_loop.h"
#include "tests/fixtures/eventually.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

using test_support::Eventually;

std::shared_ptr<RpcChannel> OpenTestChannel(RpcProvider& p, const std::string& endpoint) {
    std::promise<std::shared_ptr<RpcChannel>> done;
    net::Endpoint ep(endpoint);
    p.transport().GetConnection(
        ep, [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
            if (ec) return done.set_value(nullptr);
            auto ch = p.channel_factory().CreateChannel(ep, "test.Echo", c);
            ch->Open([&](const boost::system::error_code& e, const std::shared_ptr<RpcChannel>& opened) {
                done.set_value(e ? nullptr : opened);
            });
        });
    auto f = done.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return nullptr;
    return f.get();
}

// Serves `service` on a loopback port of `server`.
auto ServeOnLoopback(RpcProvider& server, TestService& service) {
    auto builder = server.NewServerBuilder();
    builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0")).RegisterService(&service);
    return builder->BuildStarted();
}

TEST(RpcTeardown, EveryOpenCallEndsOnceAndReleasesItsConsumer) {
    enum class End { kShutdownWhileRunning, kLoopStoppedThenDestroyed, kPeerGoesAway };
    struct Case {
        const char* name;
        End end;
        // Whether the final statuses must be in before the teardown step returns.
        bool synchronous;
    } cases[] = {
        {"client shut down while the loop runs", End::kShutdownWhileRunning, true},
        {"loop stopped, then the transport destroyed", End::kLoopStoppedThenDestroyed, true},
        {"server goes away", End::kPeerGoesAway, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server call that the service keeps past the end of everything else, as a
        // handler may: it must hold nothing of the connection once that is gone.
        std::shared_ptr<ServerCall> kept;
        IoThreads io;
        auto server = std::make_unique<RpcProvider>(io.io());
        auto client = std::make_unique<RpcProvider>(io.io());
        TestService service;
        auto handle = ServeOnLoopback(*server, service);
        ASSERT_TRUE(handle);
        auto channel = OpenTestChannel(*client, handle->listening_endpoints().at(0).text());
        ASSERT_TRUE(channel);
        std::weak_ptr<RpcChannel> weak_channel = channel;

        // Calls in each state: answered by nobody (Hang), a stream still open (Collect),
        // and one started without a request yet.
        std::vector<std::shared_ptr<RecordingConsumer>> consumers;
        std::vector<RpcCallPtr> calls;
        for (const char* m : {"Hang", "Collect", "Echo"}) {
            consumers.push_back(std::make_shared<RecordingConsumer>());
            calls.push_back(channel->NewCall(service.method(m)));
            calls.back()->Start(TestContext(), consumers.back());
        }
        calls[0]->SendLast(array_view(std::string("x")), AppStatus());
        calls[1]->Send(array_view(std::string("a")));
        kept = service.last_hang();
        ASSERT_TRUE(kept);
        for (auto& consumer : consumers) ASSERT_TRUE(consumer->WaitFor(1));  // prepared

        switch (c.end) {
            case End::kShutdownWhileRunning:
                client->Shutdown();
                break;
            case End::kLoopStoppedThenDestroyed:
                io.Stop();
                client.reset();
                break;
            case End::kPeerGoesAway:
                handle.reset();
                server->Shutdown();
                break;
        }
        for (size_t i = 0; i < consumers.size(); ++i) {
            SCOPED_TRACE(i);
            auto& consumer = consumers[i];
            std::vector<std::string> events = c.synchronous ? consumer->events() : consumer->WaitFinal();
            EXPECT_EQ(events, (std::vector<std::string>{"prepare", "final:16"}));
            EXPECT_EQ(calls[i]->status().code(), Status::UNAVAILABLE);
            EXPECT_FALSE(consumer->misordered);
            EXPECT_TRUE(Eventually([&] { return consumer.use_count() == 1; }))
                << "the ended call still holds its consumer";
        }
        // Nothing in the library holds the channel once its calls are over: at once after a
        // local teardown, and once the I/O thread has handled the close when the peer went away.
        channel.reset();
        calls.clear();
        if (c.synchronous) {
            EXPECT_TRUE(weak_channel.expired());
        } else {
            EXPECT_TRUE(Eventually([&] { return weak_channel.expired(); }));
        }

        handle.reset();
        if (client) client->Shutdown();
        server->Shutdown();
        io.Stop();
        client.reset();
        server.reset();
        // The server's own calls ended too, each exactly once (Hang and Collect at least were
        // dispatched), and the kept one takes no more writes.
        const size_t dispatched = service.client_ids().size();
        EXPECT_GE(dispatched, 2u);
        EXPECT_EQ(service.finished().size(), dispatched);
        EXPECT_FALSE(kept->status().pending());
        EXPECT_FALSE(kept->writer()->Next(array_view(std::string("late"))));
        for (auto& consumer : consumers) EXPECT_EQ(consumer->events().size(), 2u);
    }
}

// A call started on a loop thread just before that loop is stopped for good: its start is
// still queued on the connection's strand when the loop and its queue go. The consumer
// still gets its Prepare and one final status, and is let go.
TEST(RpcTeardown, ACallWhoseStartNeverRunsStillEndsOnce) {
    auto io = std::make_unique<IoThreads>();
    auto server = std::make_unique<RpcProvider>(io->io());
    auto client = std::make_unique<RpcProvider>(io->io());
    TestService service;
    auto handle = ServeOnLoopback(*server, service);
    ASSERT_TRUE(handle);
    auto channel = OpenTestChannel(*client, handle->listening_endpoints().at(0).text());
    ASSERT_TRUE(channel);

    auto consumer = std::make_shared<RecordingConsumer>();
    RpcCallPtr call = channel->NewCall(service.method("Echo"));
    std::promise<void> posted;
    // On a loop thread: the start is queued behind this handler, and the stop comes first.
    boost::asio::post(io->io(), [&] {
        call->Start(TestContext(), consumer);
        io->io().stop();
        posted.set_value();
    });
    ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    io->Stop();
    EXPECT_TRUE(consumer->events().empty()) << "the start ran after all";

    handle.reset();
    client.reset();
    server.reset();
    io.reset();  // the queued start goes with the loop
    EXPECT_EQ(consumer->WaitFinal(), (std::vector<std::string>{"prepare", "final:16"}));
    EXPECT_FALSE(consumer->misordered);
    EXPECT_EQ(call->status().code(), Status::UNAVAILABLE);
    call.reset();
    channel.reset();
    EXPECT_TRUE(Eventually([&] { return consumer.use_count() == 1; })) << "the call still holds its consumer";
}

// The same call on an event loop of the runtime, held by nothing but its dropped start: the
// call, and through it its channel and connection, is let go before the loop's io_context is
// destroyed, even when its consumer is slow to take the final status (here it waits until the
// loop is being destroyed, or 1 s). A handler still queued goes with the io_context and looks.
TEST(RpcTeardown, ACallDroppedWithItsEventLoopIsLetGoBeforeTheLoopGoes) {
    IoThreads serverIo;
    auto server = std::make_unique<RpcProvider>(serverIo.io());
    TestService service;
    auto handle = ServeOnLoopback(*server, service);
    ASSERT_TRUE(handle);
    auto loop = std::make_unique<EventLoop>("rpc-teardown");
    ASSERT_TRUE(loop->RunAsync(1));
    auto client = std::make_unique<RpcProvider>(loop->io_context());
    auto channel = OpenTestChannel(*client, handle->listening_endpoints().at(0).text());
    ASSERT_TRUE(channel);

    std::promise<void> loopGoing;
    std::shared_future<void> loopGoes = loopGoing.get_future().share();
    struct SlowToEnd : RecordingConsumer {
        explicit SlowToEnd(std::shared_future<void> until) : until_(std::move(until)) {}
        Status CallStatus(const Status& s) override {
            until_.wait_for(std::chrono::seconds(1));
            return RecordingConsumer::CallStatus(s);
        }
        std::shared_future<void> until_;
    };
    auto consumer = std::make_shared<SlowToEnd>(loopGoes);
    RpcCallPtr call = channel->NewCall(service.method("Echo"));
    std::promise<void> posted;
    boost::asio::post(loop->io_context(), [&] {
        call->Start(TestContext(), consumer);
        loop->io_context().stop();
        posted.set_value();
    });
    ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    loop->StopAndWait();
    ASSERT_TRUE(consumer->events().empty()) << "the start ran after all";

    struct LooksAsItGoes {
        LooksAsItGoes(std::weak_ptr<RpcChannel> c, std::promise<void>* going, std::atomic<bool>* held)
            : channel(std::move(c)), loopGoing(going), stillHeld(held) {}
        ~LooksAsItGoes() {
            *stillHeld = !channel.expired();
            loopGoing->set_value();
        }
        std::weak_ptr<RpcChannel> channel;
        std::promise<void>* loopGoing;
        std::atomic<bool>* stillHeld;
    };
    std::atomic<bool> heldAsTheLoopWent{false};
    boost::asio::post(loop->io_context(),
                      [looks = std::make_shared<LooksAsItGoes>(channel, &loopGoing, &heldAsTheLoopWent)] {});
    call.reset();
    channel.reset();
    client.reset();
    loop.reset();
    EXPECT_FALSE(heldAsTheLoopWent.load()) << "the dropped call still held its channel as the loop went";
    EXPECT_EQ(consumer->WaitFinal(), (std::vector<std::string>{"prepare", "final:16"}));
    EXPECT_FALSE(consumer->misordered);
    EXPECT_TRUE(Eventually([&] { return consumer.use_count() == 1; })) << "the call still holds its consumer";
}

}  // namespace
}  // namespace zem::rpc::testing
