// Monitor sessions against a real loopback server: the default session, shared
// statements, fan-out and barriers, stream ends with codes 2, 9 and 12, the
// removal of a session and the all-or-nothing UpdateMonitor.
#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "tests/tarndb/tarndb_test_server.h"

namespace zem::tarndb::testing {
namespace {

using namespace std::chrono_literals;

// Each test drives a client through its monitor calls and judges the outcome from the return
// values, the captured log lines, the registered callbacks and what the server recorded. Sessions
// are keyed by vdb, and statements belong to a module within a session. Streams and configure
// messages reach the server asynchronously, so a test waits with Eventually for something to
// happen, and calls Settle before it asserts that something did not. The server's records are
// shared with its own threads and are read under server.db.mu.
MonitorStatementMsg StatementOf(int type, std::vector<std::string> fields = {}) {
    MonitorStatementMsg s;
    s.mutable_object()->set_object_type(static_cast<ObjectType>(type));
    for (auto& f : fields) s.mutable_object()->add_where()->set_field(f);
    return s;
}

// Builds a clause holding just a field name, the form that StatementOf gives its where clauses, so
// the two can match in UpdateMonitor.
WhereMsg Where(const std::string& field) {
    WhereMsg w;
    w.set_field(field);
    return w;
}

class TarnDbMonitor : public ::testing::Test {
  protected:
    // Starts the client but waits for no stream. A test must see the expected monitor_count()
    // before it indexes one with Stream().
    void Connect(bool default_session = true, bool session_creation = true) {
        client = side.Make(server.endpoint(), default_session, session_creation);
        client->Start();
    }
    // Returns a copy taken under the lock, so the caller can keep using it while the server
    // records more streams. at() throws if stream i has not arrived yet. The mutex is not
    // recursive, so don't call this while holding server.db.mu.
    FakeTarnDb::MonitorStream Stream(size_t i) {
        std::lock_guard<std::mutex> lock(server.db.mu);
        return server.db.monitors.at(i);
    }
    // Members are destroyed in reverse order: the fixture's client reference goes first, then the
    // client side, then the server, and the log capture last. Moving them changes what is still
    // alive while the client winds down.
    TdbLogCapture logs;
    TestDbServer server;
    ClientSide side;
    boost::shared_ptr<TarnDbClient> client;
};

TEST_F(TarnDbMonitor, DefaultSessionAndVdbsWithoutSession) {
    Connect();
    ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == 1; }));
    EXPECT_EQ(Stream(0).request.vdb_id(), 1u);
    EXPECT_EQ(Stream(0).request.monitor_request_id().size(), 36u);
    EXPECT_TRUE(client->RegisterMonitorCallback(
        1, [](const MonitorUpdateMsg&) {}, [] {}, 1));
    // The same module and vdb a second time is refused.
    EXPECT_FALSE(client->RegisterMonitorCallback(
        1, [](const MonitorUpdateMsg&) {}, [] {}, 1));
    // Module 1 is registered for vdb 1 only. This fails for another reason: there is no session
    // for vdb 7 yet.
    EXPECT_FALSE(client->RegisterMonitorCallback(
        1, [](const MonitorUpdateMsg&) {}, [] {}, 7));
    EXPECT_FALSE(client->ConfigureMonitor({StatementOf(5)}, {}, 1, 7));
    // One line from the registration and one from ConfigureMonitor. The duplicate registration
    // above adds none, since its session exists.
    EXPECT_EQ(logs.Count("Unable to find monitor session for vdb_id 7"), 2u);
    EXPECT_TRUE(client->AddMonitorSession(7));
    EXPECT_FALSE(client->AddMonitorSession(7));
    EXPECT_EQ(logs.Count("An existing monitor session for vdb_id 7 already exists"), 1u);
    // Added while connected: its stream opens at once.
    ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == 2; }));
    EXPECT_EQ(Stream(1).request.vdb_id(), 7u);
}

// A statement goes to the server when its first module adds it and is removed there when its last
// module drops it. Seven ConfigureMonitor calls therefore yield three messages: the first add of
// 24, the removal of 29 and the second removal of 24.
TEST_F(TarnDbMonitor, TwoModulesShareOneStatement) {
    Connect();
    ASSERT_TRUE(client->ConfigureMonitor({StatementOf(24, {"a"})}, {}, 1, 1));
    // Succeeds without a message, because the identical statement is already stored for module 1.
    ASSERT_TRUE(client->ConfigureMonitor({StatementOf(24, {"a"})}, {}, 2, 1));
    // Type 24 is already stored with clause "a", so asking for it with "b" is a conflict. It comes
    // second in the list, after 29 has been accepted.
    EXPECT_FALSE(client->ConfigureMonitor({StatementOf(29), StatementOf(24, {"b"})}, {}, 3, 1));
    EXPECT_EQ(logs.Count("TDB111"), 1u);
    // Type 29 stays stored and registered for module 3 (no rollback), though nothing was sent.
    EXPECT_TRUE(client->ConfigureMonitor({}, {StatementOf(29)}, 3, 1));
    // Module 2 still holds the statement, so this only drops module 1's interest and sends
    // nothing.
    ASSERT_TRUE(client->ConfigureMonitor({}, {StatementOf(24, {"a"})}, 1, 1));
    ASSERT_TRUE(client->ConfigureMonitor({}, {StatementOf(24, {"a"})}, 2, 1));
    // Module 2 no longer holds the statement, so removing it again fails.
    EXPECT_FALSE(client->ConfigureMonitor({}, {StatementOf(24, {"a"})}, 2, 1));
    ASSERT_TRUE(Eventually([&] { return server.db.configure_count() == 3; }));
    std::lock_guard<std::mutex> lock(server.db.mu);
    // Module 1's add, the removal of 29, then the last module's removal of 24 only.
    EXPECT_EQ(server.db.configures[0].add_size(), 1);
    EXPECT_EQ(server.db.configures[1].remove(0).object().object_type(), 29);
    EXPECT_EQ(server.db.configures[2].remove_size(), 1);
    EXPECT_EQ(server.db.configures[2].remove(0).object().object_type(), 24);
    EXPECT_EQ(server.db.configures[2].add_size(), 0);
}

TEST_F(TarnDbMonitor, UpdatesFanOutThenOneBarrierPerInterestedModule) {
    Connect();
    std::mutex mu;
    std::map<uint32_t, std::vector<std::string>> seen;
    // The callbacks run outside the test's thread, so they and the checks below share seen under
    // mu.
    for (uint32_t module : {1u, 2u, 3u}) {
        ASSERT_TRUE(client->RegisterMonitorCallback(
            module,
            [&, module](const MonitorUpdateMsg& u) {
                std::lock_guard<std::mutex> lock(mu);
                seen[module].push_back("update:" + u.new_value());
            },
            [&, module] {
                std::lock_guard<std::mutex> lock(mu);
                seen[module].push_back("barrier");
            },
            1));
    }
    ASSERT_TRUE(client->ConfigureMonitor({StatementOf(24)}, {}, 1, 1));
    ASSERT_TRUE(client->ConfigureMonitor({StatementOf(24)}, {}, 2, 1));
    ASSERT_TRUE(client->ConfigureMonitor({StatementOf(29)}, {}, 3, 1));
    // The response is written straight into stream 0, so that stream has to exist first.
    ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == 1; }));
    // A single response carries three updates and the barrier. The barrier must reach a module
    // after all the updates of its message.
    MonitorResponseMsg m;
    for (const char* v : {"a", "b", "c"}) {
        auto* u = m.add_updates();
        u->set_object_type(static_cast<ObjectType>(24));
        u->set_new_value(v);
    }
    m.mutable_control()->set_barrier(true);
    Stream(0).handle.writer()->Next(m);
    const std::vector<std::string> expected = {"update:a", "update:b", "update:c", "barrier"};
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(mu);
        // Four entries are three updates plus one barrier.
        return seen[1].size() == 4 && seen[2].size() == 4;
    }));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen[1], expected);
    EXPECT_EQ(seen[2], expected);
    // Module 3 watches type 29 only, so it gets neither the updates nor the barrier. This is
    // checked once modules 1 and 2 have everything.
    EXPECT_TRUE(seen[3].empty());
}

TEST_F(TarnDbMonitor, StreamEndCodes) {
    // What follows when the server ends a stream with the code: whether a second stream opens,
    // whether the session still has an id, and which channel states are reported, in order. Code
    // 12 alone reports the channel down and then up.
    struct Case {
        int32_t code;
        bool new_stream;
        bool session_kept;
        std::vector<bool> channel;
    };
    const std::vector<Case> cases = {
        {2, true, true, {}},
        {12, true, true, {false, true}},
        {9, false, false, {}},
        {rpc::AppStatus::APPLICATION_ERROR, false, true, {}},
    };
    // Without the default session, the streams counted here come only from the sessions added in
    // the loop.
    Connect(/*default_session=*/false);
    // Shared with the status callback: the client (the fixture's) may still call it as it goes,
    // after this body has returned.
    struct ChannelLog {
        std::mutex mu;
        std::vector<bool> seen;
    };
    const auto channel = std::make_shared<ChannelLog>();
    client->AddChannelStatusCallback([channel](bool up) {
        std::lock_guard<std::mutex> lock(channel->mu);
        channel->seen.push_back(up);
    });
    // Each case takes a fresh vdb, 10 to 13. Sessions of earlier cases may be kept, and adding a
    // vdb that already has one is refused.
    uint16_t vdb = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Counted before the session opens its stream, which may reach the server at once.
        const size_t before = server.db.monitor_count();
        ASSERT_TRUE(client->AddMonitorSession(vdb));
        ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == before + 1; }));
        const auto stream = Stream(before);
        {
            std::lock_guard<std::mutex> lock(channel->mu);
            // Drops whatever was reported while connecting, so that only changes caused by the
            // error below are compared.
            channel->seen.clear();
        }
        // Read before the error is sent, since a replacement stream gets a new id.
        const auto old_id = client->monitor_id(vdb);
        stream.handle.writer()->Error(rpc::AppStatus(c.code));
        if (c.new_stream) {
            ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == before + 2; }));
            EXPECT_NE(Stream(before + 1).request.monitor_request_id(), stream.request.monitor_request_id());
            EXPECT_NE(client->monitor_id(vdb), old_id);
        } else {
            // The count proves that no stream was opened only once the client has handled the
            // error.
            ASSERT_TRUE(Settle(*client));
            EXPECT_EQ(server.db.monitor_count(), before + 1);
        }
        EXPECT_EQ(client->monitor_id(vdb).has_value(), c.session_kept);
        std::lock_guard<std::mutex> lock(channel->mu);
        EXPECT_EQ(channel->seen, c.channel);
        ++vdb;
    }
}

TEST_F(TarnDbMonitor, RemovedSessionCancelsItsStreamAndStaysRemoved) {
    Connect(/*default_session=*/false);
    ASSERT_TRUE(client->AddMonitorSession(5));
    ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == 1; }));
    // Taken before the removal, so the test can still watch the handle and write to it after the
    // session is gone.
    const auto stream = Stream(0);
    ASSERT_TRUE(client->RemoveMonitorSession(5));
    EXPECT_FALSE(client->RemoveMonitorSession(5));
    // The server sees the stream end.
    ASSERT_TRUE(Eventually([&] { return stream.handle.status().code() == rpc::Status::CANCELLED; }))
        << stream.handle.status().code();
    // A late end with code 2 does not bring the session back.
    stream.handle.writer()->Error(rpc::AppStatus(2));
    // Lets the client deal with the late end first. Otherwise the two checks below could pass too
    // early.
    ASSERT_TRUE(Settle(*client));
    EXPECT_FALSE(client->monitor_id(5));
    EXPECT_EQ(server.db.monitor_count(), 1u);
}

// The updates are checked as a whole before any is applied. One bad entry refuses the list, even
// when a good one comes before it.
TEST_F(TarnDbMonitor, UpdateMonitorIsAllOrNothing) {
    Connect();
    ASSERT_TRUE(
        client->ConfigureMonitor({StatementOf(24, {"a", "b", "c"}), StatementOf(29, {"x"})}, {}, 1, 1));
    MonitorStatementUpdateMsg good;
    good.set_object_type(static_cast<ObjectType>(24));
    *good.add_remove() = Where("a");
    MonitorStatementUpdateMsg bad;
    // Type 29 is stored with clause "x" only, so removing "nope" matches nothing.
    bad.set_object_type(static_cast<ObjectType>(29));
    *bad.add_remove() = Where("nope");
    EXPECT_FALSE(client->UpdateMonitor({good, bad}, 1));
    EXPECT_EQ(logs.Count("TDB113"), 1u);
    // The stored statement is unchanged: removing "a" for module 1 still matches it.
    EXPECT_TRUE(client->UpdateMonitor({good}, 1));
    MonitorStatementUpdateMsg dup;
    dup.set_object_type(static_cast<ObjectType>(24));
    *dup.add_add() = Where("b");
    // Clause "b" is still stored for type 24, and adding it a second time is refused.
    EXPECT_FALSE(client->UpdateMonitor({dup}, 1));
    EXPECT_EQ(logs.Count("TDB114"), 1u);
    // First of three removed: the clauses are now c, b.
    EXPECT_TRUE(client->ConfigureMonitor({}, {StatementOf(24, {"c", "b"})}, 1, 1));
    MonitorStatementUpdateMsg missing;
    missing.set_object_type(static_cast<ObjectType>(30));
    // No statement of type 30 was ever configured, which is a different error from a clause that
    // does not match.
    EXPECT_FALSE(client->UpdateMonitor({missing}, 1));
    EXPECT_EQ(logs.Count("TDB112"), 1u);
}

TEST_F(TarnDbMonitor, ConfigureWhileDisconnectedIsCarriedByTheNextStream) {
    const std::string endpoint = server.endpoint();
    // Connect() is not used here, because it would start the client before the statement is
    // configured.
    client = side.Make(endpoint);
    ASSERT_TRUE(client->ConfigureMonitor({StatementOf(24)}, {}, 1, 1));
    client->Start();
    ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == 1; }));
    EXPECT_EQ(Stream(0).request.statements_size(), 1);
    // The statement travelled in the stream's opening request, so it must not be sent again as a
    // configure message.
    EXPECT_EQ(server.db.configure_count(), 0u);
}

TEST(TarnDbMonitorSwitch, SessionCreationNeedsTheStubs) {
    TestDbServer server;
    ClientSide side;
    auto client = side.Make(server.endpoint(), true, /*session_creation=*/false);
    // Before Start the call fails and leaves the switch off, so it has to be repeated once the
    // client is connected.
    EXPECT_FALSE(client->EnableMonitorSessionCreation());
    EXPECT_FALSE(client->session_creation_enabled());
    client->Start();
    ASSERT_TRUE(Settle(*client));
    // The default session was asked for, yet it opens no stream while the switch is off. Turning
    // it on below is enough to open it.
    EXPECT_EQ(server.db.monitor_count(), 0u);
    EXPECT_TRUE(client->EnableMonitorSessionCreation());
    ASSERT_TRUE(Eventually([&] { return server.db.monitor_count() == 1; }));
}

}  // namespace
}  // namespace zem::tarndb::testing
