// The connection state machine against a real loopback server: start before the
// server is up, stub refusal and retry, stream loss and the return, echo.
#include <atomic>
#include <functional>
#include <future>
#include <vector>

#include "tests/fixtures/endpoints.h"
#include "tests/tarndb/tarndb_test_server.h"

namespace zem::tarndb::testing {
namespace {

using namespace std::chrono_literals;

TEST(TarnDbClientState, NamesOfStates) {
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "NONE"},
        {1, "INIT"},
        {2, "CONNECTING"},
        {3, "REQUEST_OPS_STUB"},
        {4, "REQUEST_DAEMON_HEALTH_STUB"},
        {5, "CONNECTED"},
        {6, "DISCONNECTED"},
        {7, "ERROR"},
        {8, "<INVALID>"},
        {-1, "<INVALID>"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_STREQ(to_string(static_cast<TarnDbClient::State>(value)), text) << value;
    }
}

TEST(TarnDbClientConnection, StartsBeforeTheServerAndConnectsOnRetry) {
    TdbLogCapture logs;
    // What the status callback writes outlives the client (the server goes first, and
    // the client may still report that).
    std::vector<bool> seen;
    std::mutex mu;
    ClientSide side;
    const test_support::UnusedEndpoint unused;
    const std::string endpoint = unused.text();
    auto client = side.Make(endpoint);
    client->AddChannelStatusCallback([&](bool up) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(up);
    });
    EXPECT_EQ(client->state(), TarnDbClient::INIT);
    client->StartAsync();
    client->StartAsync();
    EXPECT_EQ(logs.Count("TarnDbClient is already trying to connect (state: CONNECTING)"), 1u);
    const std::string retry = "TarnDbClient: failed to get stub to " + endpoint + ", retrying in 5000 ms...";
    ASSERT_TRUE(Eventually([&] { return logs.Count(retry) == 1; })) << logs.All();
    EXPECT_EQ(client->state(), TarnDbClient::CONNECTING);
    // A second failed attempt once the retry delay has passed.
    ASSERT_EQ(test_support::StepArmed(side.clock(), 5s), 1u);
    ASSERT_TRUE(Eventually([&] { return logs.Count(retry) == 2; })) << logs.All();
    EXPECT_EQ(client->state(), TarnDbClient::CONNECTING);

    TestDbServer server(endpoint);
    ASSERT_EQ(test_support::StepArmed(side.clock(), 5s), 1u);
    ASSERT_TRUE(side.WaitState(TarnDbClient::CONNECTED)) << logs.All();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(TarnDbClientConnection, StartBlocksUntilConnected) {
    TestDbServer server;
    ClientSide side;
    auto client = side.Make(server.endpoint());
    client->Start();
    EXPECT_EQ(client->state(), TarnDbClient::CONNECTED);
}

TEST(TarnDbClientConnection, OpsStubRefusedIsRetriedWhileTheDatabaseStubIsHeld) {
    TdbLogCapture logs;
    TestDbServer server("tcp://127.0.0.1:0", /*with_ops=*/false);
    // Written by the status callback, which the client may still call while it goes.
    std::atomic<bool> reported{false};
    ClientSide side;
    auto client = side.Make(server.endpoint());
    client->StartAsync();
    const std::string retry = "TarnDbClient: failed to get ops stub to " + server.endpoint();
    ASSERT_TRUE(Eventually([&] { return logs.Count(retry) == 1; })) << logs.All();
    EXPECT_EQ(client->state(), TarnDbClient::REQUEST_OPS_STUB);
    client->AddChannelStatusCallback([&](bool up) { reported = up; });
    EXPECT_TRUE(reported);
    ASSERT_EQ(test_support::StepArmed(side.clock(), 5s), 1u);
    ASSERT_TRUE(Eventually([&] { return logs.Count(retry) == 2; })) << logs.All();
    EXPECT_EQ(client->state(), TarnDbClient::REQUEST_OPS_STUB);
}

TEST(TarnDbClientConnection, StreamLossInConnectedReportsDownAndReturns) {
    TdbLogCapture logs;
    // The server comes back on the same endpoint: a socket path of the test's own.
    const test_support::UnusedEndpoint unused;
    auto server = std::make_unique<TestDbServer>(unused.text());
    const std::string endpoint = server->endpoint();
    // What the status callback writes outlives the client, which reports its channel's end
    // as it goes.
    std::mutex mu;
    std::vector<bool> seen;
    ClientSide side;
    auto client = side.Make(endpoint);
    client->AddChannelStatusCallback([&](bool up) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(up);
    });
    client->StartAsync();
    ASSERT_TRUE(side.WaitState(TarnDbClient::CONNECTED));
    const auto first_id = client->monitor_id(1);
    ASSERT_TRUE(first_id);

    server->Kill();
    ASSERT_TRUE(Eventually([&] { return logs.Count("TarnDbClient is disconnected") == 1; })) << logs.All();
    server.reset();
    EXPECT_NE(client->state(), TarnDbClient::CONNECTED);
    EXPECT_FALSE(client->Echo("x", [](const std::string&, const rpc::Status&) {}));

    // The reconnection fails while the server is away and is retried after the delay.
    const std::string retry = "TarnDbClient: failed to get stub to " + endpoint + ", retrying in 5000 ms...";
    ASSERT_TRUE(Eventually([&] { return logs.Count(retry) == 1; })) << logs.All();
    server = std::make_unique<TestDbServer>(endpoint);
    ASSERT_EQ(test_support::StepArmed(side.clock(), 5s), 1u);
    ASSERT_TRUE(side.WaitState(TarnDbClient::CONNECTED)) << logs.All();
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));
    }
    // The default session is replayed with the id it kept.
    ASSERT_TRUE(Eventually([&] { return server->db.monitor_count() == 1; }));
    std::lock_guard<std::mutex> lock(server->db.mu);
    EXPECT_EQ(server->db.monitors[0].request.monitor_request_id(), boost::uuids::to_string(*first_id));
}

TEST(TarnDbClientConnection, EchoNeedsTheDaemonHealthStub) {
    TestDbServer server;
    ClientSide side;
    auto client = side.Make(server.endpoint());
    bool called = false;
    EXPECT_FALSE(client->Echo("hello", [&](const std::string&, const rpc::Status&) { called = true; }));
    client->Start();
    std::atomic<bool> done{false};
    std::string text;
    int code = -1;
    ASSERT_TRUE(client->Echo("hello", [&](const std::string& t, const rpc::Status& s) {
        text = t;
        code = s.code();
        done = true;
    }));
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(called);
}

TEST(TarnDbClientConnection, LateResultAfterDestructionIsIgnored) {
    TdbLogCapture logs;
    ClientSide side;
    const test_support::UnusedEndpoint unused;
    auto client = side.Make(unused.text());
    // Both of the client's dispatcher threads are held until the client is gone: the refused
    // connect's result comes at once, and would otherwise reach a client that still lives.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool releasedOnce = false;
    const auto releaseHeld = [&] {
        if (!releasedOnce) release.set_value();
        releasedOnce = true;
    };
    struct AtEnd {
        std::function<void()> fn;
        ~AtEnd() { fn(); }
    } releaseAtEnd{releaseHeld};
    std::atomic<int> held{0};
    for (int i = 0; i < 2; ++i)
        side.provider().dispatcher().Post([&held, released] {
            ++held;
            released.wait();
        });
    ASSERT_TRUE(Eventually([&] { return held.load() == 2; }));
    client->StartAsync();
    side.client.reset();
    client.reset();
    releaseHeld();
    ASSERT_TRUE(Eventually([&] {
        return logs.Count("TarnDbClient::SetStub: ignoring callback, client is already destroyed") == 1;
    })) << logs.All();
}

// The client on its provider's own RPC facility, torn down with a monitor stream and a
// schema request still open: the stream is cancelled at the server when the client
// goes, and the request's callback gets UNAVAILABLE exactly once, whichever way the
// provider is taken down.
TEST(TarnDbClientConnection, OnTheProvidersRpcEveryOpenCallEndsAtTeardown) {
    enum class Teardown { kShutdownThenStop, kStopThenDestroy };
    struct Case {
        const char* name;
        Teardown teardown;
    } cases[] = {
        {"rpc shut down, then the loop stopped", Teardown::kShutdownThenStop},
        {"loop stopped, then the provider destroyed", Teardown::kStopThenDestroy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDbServer server;
        server.ops.schema_silent = true;
        auto provider = std::make_unique<AsioZemProvider>(boost::property_tree::ptree(), "tarndb-provider");
        provider->RunAsync(2);
        auto client = boost::make_shared<TarnDbClient>("tarndb-test", net::Endpoint(server.endpoint()),
                                                       *provider, nullptr, true, true, false);
        client->Start();
        ASSERT_EQ(client->state(), TarnDbClient::CONNECTED);
        ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == 1; }));

        std::atomic<int> schema_answers{0};
        std::atomic<int> schema_code{-1};
        ASSERT_TRUE(
            client->GetServerSchema([&](const std::string&, const std::string&, const rpc::Status& s) {
                schema_code = s.code();
                ++schema_answers;
            }));
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> lock(server.ops.mu);
            return server.ops.schema_calls == 1;
        }));

        client.reset();
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> lock(server.db.mu);
            return !server.db.monitors[0].handle.status().pending();
        }));
        {
            std::lock_guard<std::mutex> lock(server.db.mu);
            EXPECT_EQ(server.db.monitors[0].handle.status().code(), rpc::Status::CANCELLED);
        }
        EXPECT_EQ(schema_answers.load(), 0);

        if (c.teardown == Teardown::kShutdownThenStop) {
            provider->rpc().Shutdown();
            EXPECT_EQ(schema_answers.load(), 1);
            provider->StopAndWait();
        } else {
            provider->StopAndWait();
            EXPECT_EQ(schema_answers.load(), 0);
        }
        provider.reset();
        EXPECT_EQ(schema_answers.load(), 1);
        EXPECT_EQ(schema_code.load(), rpc::Status::UNAVAILABLE);
    }
}

}  // namespace
}  // namespace zem::tarndb::testing
