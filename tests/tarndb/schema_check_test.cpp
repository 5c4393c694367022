// The server schema and version check on a real loopback server, and the stream lost while
// the client still waits for its last stub.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/tarndb/tarndb_test_server.h"

namespace zem::tarndb::testing {
namespace {

using namespace std::chrono_literals;

// The channel-status reports of one client, in order.
class ChannelReports {
  public:
    void Attach(TarnDbClient& client) {
        client.AddChannelStatusCallback([this](bool up) {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(up);
        });
    }
    std::vector<bool> Seen() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

  private:
    std::mutex mu_;
    std::vector<bool> seen_;
};

// Answers the schema requests the server held back.
void AnswerHeldSchema(TestDbServer& server, const std::string& schema) {
    std::vector<rpc::ServerCallHandle<GetSchemaResponseMsg>> held;
    {
        std::lock_guard<std::mutex> lock(server.ops.mu);
        held.swap(server.ops.held_schema);
    }
    GetSchemaResponseMsg r;
    r.set_name("tarndb");
    r.set_schema(schema);
    for (auto& handle : held) handle.writer()->Last(r);
}

constexpr const char* kSchema250 = "enum ObjectType {\n  A = 1;\n  B = 250;\n}";

// The version arrives first and is in the table: the check passes on it at once (the first
// five characters are the key); the schema text that comes later is kept but not parsed.
TEST(TarnDbSchemaCheck, VersionAnsweredFirstDecides) {
    TdbLogCapture logs;
    ChannelReports reports;  // outlives the client, which reports to it
    TestDbServer server;
    server.ops.version = "3.1.2-build.7";
    server.ops.schema_silent = true;
    ClientSide side;
    auto client = side.Make(server.endpoint(), true, true, /*check_schema=*/true);
    reports.Attach(*client);
    client->Start();
    ASSERT_TRUE(Eventually([&] { return reports.Seen() == std::vector<bool>{false, true}; })) << logs.All();
    EXPECT_EQ(client->server_object_count(), 188);
    EXPECT_EQ(client->server_schema_version(), "3.1.2-build.7");
    ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == 1; })) << "the monitors wait no longer";

    AnswerHeldSchema(server, kSchema250);
    ASSERT_TRUE(Eventually([&] { return logs.Count("Got TarnDbSchema Response") == 1; })) << logs.All();
    ASSERT_TRUE(Settle(*client));
    EXPECT_EQ(client->server_object_count(), 188) << "a schema after the check is not parsed";
    EXPECT_EQ(reports.Seen(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(client->IsObjectInServerSchema(static_cast<ObjectType>(188)));
    EXPECT_FALSE(client->IsObjectInServerSchema(static_cast<ObjectType>(189)));
}

// A version that is not in the table leaves the decision to the schema text: nothing goes
// while it is missing, also after the schema request's time-out; a late schema text still
// lets the check pass, with the count of its last member.
TEST(TarnDbSchemaCheck, VersionMissingFromTheTableWaitsForTheSchema) {
    TdbLogCapture logs;
    ChannelReports reports;
    TestDbServer server;
    server.ops.version = "3.3.0";
    server.ops.schema_silent = true;
    ClientSide side;
    auto client = side.Make(server.endpoint(), true, true, /*check_schema=*/true);
    reports.Attach(*client);
    client->Start();
    ASSERT_TRUE(Eventually([&] { return logs.Count("Got TarnDb Server schema version 3.3.0") == 1; }))
        << logs.All();
    ASSERT_TRUE(Settle(*client));
    EXPECT_EQ(reports.Seen(), std::vector<bool>{false}) << "no channel-up before the check";
    EXPECT_EQ(server.db.monitor_count(), 0u);
    EXPECT_EQ(client->server_object_count(), 0);

    side.Advance(300s);
    ASSERT_TRUE(Eventually([&] { return logs.Count("Timeout on GetServerSchema request") == 1; }))
        << logs.All();
    ASSERT_TRUE(Settle(*client));
    EXPECT_EQ(reports.Seen(), std::vector<bool>{false}) << "the time-out alone does not pass the check";
    EXPECT_EQ(server.db.monitor_count(), 0u);

    AnswerHeldSchema(server, kSchema250);
    ASSERT_TRUE(Eventually([&] { return reports.Seen() == std::vector<bool>{false, true}; })) << logs.All();
    EXPECT_EQ(client->server_object_count(), 250);
    ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == 1; }));
}

// While a request of a kind is outstanding, another of the same kind is refused with its
// warning and the server sees one call.
TEST(TarnDbSchemaCheck, SecondRequestWhileOneIsOutstandingIsRefused) {
    TdbLogCapture logs;
    // Outlives the server and the client: the held calls end (and reach the callbacks) when
    // they go.
    std::atomic<int> answers{0};
    TestDbServer server;
    server.ops.schema_silent = true;
    server.ops.version_silent = true;
    ClientSide side;
    auto client = side.Make(server.endpoint());
    client->Start();
    auto onSchema = [&](const std::string&, const std::string&, const rpc::Status&) { ++answers; };
    auto onVersion = [&](const std::string&, const rpc::Status&) { ++answers; };
    ASSERT_TRUE(client->GetServerSchema(onSchema));
    EXPECT_FALSE(client->GetServerSchema(onSchema));
    EXPECT_EQ(logs.Count("Response is still pending from the previous call toGetServerSchema"), 1u);
    ASSERT_TRUE(client->GetServerSchemaVersion(onVersion));
    EXPECT_FALSE(client->GetServerSchemaVersion(onVersion));
    EXPECT_EQ(logs.Count("Response is still pending from the previous call to GetServerSchemaVersion"), 1u);
    ASSERT_TRUE(Settle(*client));
    std::lock_guard<std::mutex> lock(server.ops.mu);
    EXPECT_EQ(server.ops.schema_calls, 1);
    EXPECT_EQ(server.ops.version_calls, 1);
    EXPECT_EQ(answers.load(), 0) << "the held calls are not answered yet";
}

// The database stream goes while the client still waits for the daemon-health stub: no
// channel-down report (it never reported up), that step's retry is cancelled, and the client
// starts again from the database stub; with a complete server it connects.
TEST(TarnDbClientConnection, StreamLossWhileWaitingForTheDaemonHealthStub) {
    TdbLogCapture logs;
    ChannelReports reports;
    // The server comes back at the same address: a socket path of the test's own, never a TCP
    // port that another test may have taken in between.
    const zem::test_support::UnusedEndpoint unused;
    auto server = std::make_unique<TestDbServer>(unused.text(), true, /*with_health=*/false);
    const std::string endpoint = server->endpoint();
    ClientSide side;
    auto client = side.Make(endpoint);
    reports.Attach(*client);
    client->StartAsync();
    const std::string healthRetry = "TarnDbClient: failed to get daemon health stub to " + endpoint;
    ASSERT_TRUE(Eventually([&] { return logs.Count(healthRetry) == 1; })) << logs.All();
    EXPECT_EQ(client->state(), TarnDbClient::REQUEST_DAEMON_HEALTH_STUB);

    server->Kill();
    ASSERT_TRUE(Eventually([&] { return logs.Count("TarnDbClient::OnRpcStreamDown:") == 1; })) << logs.All();
    server.reset();
    const std::string dbRetry = "TarnDbClient: failed to get stub to " + endpoint;
    ASSERT_TRUE(Eventually([&] { return logs.Count(dbRetry) >= 1; })) << logs.All();
    EXPECT_EQ(client->state(), TarnDbClient::CONNECTING);
    EXPECT_EQ(logs.Count("TarnDbClient is disconnected"), 0u);
    EXPECT_EQ(reports.Seen(), std::vector<bool>{false});
    // The health step's retry went with its state: stepping past its delay asks for the
    // database stub again, never for the health stub.
    ASSERT_EQ(zem::test_support::StepArmed(side.clock(), 5s), 1u) << logs.All();
    ASSERT_TRUE(Eventually([&] { return logs.Count(dbRetry) >= 2; })) << logs.All();
    EXPECT_EQ(logs.Count(healthRetry), 1u);
    EXPECT_EQ(logs.Count("TarnDbClient: requesting daemon health stub to"), 1u);

    server = std::make_unique<TestDbServer>(endpoint);
    // The client retries the database stub every 5 s until the server is there.
    ASSERT_TRUE(side.EventuallyAdvancing([&] { return client->state() == TarnDbClient::CONNECTED; }, 5s))
        << logs.All();
    EXPECT_EQ(reports.Seen(), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace zem::tarndb::testing
