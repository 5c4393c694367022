// Modifications through a real loopback server: queueing before the connection,
// merging, callback order, the retry codes, back-off, the fatal codes, the schema
// hold and filter.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <vector>

#include "framework/util/shutdown_pipe.h"
#include "tarndb/modify_ops.h"
#include "tests/fixtures/endpoints.h"
#include "tests/tarndb/tarndb_test_server.h"

namespace zem::tarndb::testing {
namespace {

using namespace std::chrono_literals;

ModifyRequestMsg PutOf(int type, std::vector<uint32_t> vdbs = {}) {
    ModifyRequestMsg r;
    auto* put = r.add_modify()->mutable_put();
    put->mutable_object()->set_object_type(static_cast<ObjectType>(type));
    for (auto v : vdbs) put->add_vdb_ids(v);
    return r;
}

uint64_t PendingMetric(AsioZemProvider& provider) {
    metrics::Metric<metrics::UnitCounterT<unsigned long>> m(provider.metrics(),
                                                            TarnDbClient::kPendingRequestMetric);
    return m->snapshot(true).value;
}

TEST(TarnDbModify, QueuedBeforeConnectionIsSentAndAcknowledged) {
    TdbLogCapture logs;
    ClientSide side;
    const test_support::UnusedEndpoint unused;
    const std::string endpoint = unused.text();
    auto client = side.Make(endpoint);
    std::atomic<int> done{0};
    client->Modify({PutOf(5)}, [&] { ++done; });
    EXPECT_EQ(client->pending_modification_count(), 1u);
    EXPECT_EQ(PendingMetric(side.provider()), 1u);
    client->StartAsync();
    const std::string retry = "TarnDbClient: failed to get stub to " + endpoint + ", retrying in 5000 ms...";
    ASSERT_TRUE(Eventually([&] { return logs.Count(retry) == 1; })) << logs.All();
    EXPECT_EQ(done.load(), 0) << "acknowledged before any server was there";
    TestDbServer server(endpoint);
    ASSERT_EQ(test_support::StepArmed(side.clock(), 5s), 1u);
    ASSERT_TRUE(Eventually([&] { return done.load() == 1; })) << logs.All();
    EXPECT_EQ(client->pending_modification_count(), 0u);
    EXPECT_EQ(PendingMetric(side.provider()), 0u);
    EXPECT_EQ(server.db.modify_call_count(), 1u);
}

TEST(TarnDbModify, EntriesQueuedDuringACallGoOutMergedWithCallbacksInOrder) {
    // The client's lock outlives the client side, whose shut-down still ends the client's calls.
    boost::recursive_mutex shared_lock;
    TestDbServer server;
    ClientSide side;
    auto client = side.Make(server.endpoint(), true, true, false, &shared_lock);
    client->Start();
    std::mutex mu;
    std::vector<int> order;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> lock(mu);
            order.push_back(n);
        };
    };
    {
        // The caller shares the client's lock: the first answer waits until the others are queued.
        boost::lock_guard<boost::recursive_mutex> hold(shared_lock);
        client->Modify({PutOf(1)}, record(1));
        client->Modify({PutOf(2)}, record(2));
        client->Modify({PutOf(3)}, record(3));
        client->Modify({PutOf(4)}, record(4));
    }
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(mu);
        return order.size() == 4;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    std::lock_guard<std::mutex> lock(server.db.mu);
    ASSERT_EQ(server.db.modify_calls.size(), 2u);
    std::vector<int> types;
    for (const auto& r : server.db.modify_calls[1]) types.push_back(r.modify(0).put().object().object_type());
    EXPECT_EQ(types, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(PendingMetric(side.provider()), 0u);
}

TEST(TarnDbModify, FailureIsResentAfterABackOffAnd53WaitsForTheNextTrigger) {
    struct Case {
        int32_t code;
        bool resent_after_backoff;
    };
    for (const Case& c : std::vector<Case>{{rpc::AppStatus::APPLICATION_ERROR, true}, {53, false}}) {
        SCOPED_TRACE(c.code);
        TestDbServer server;
        server.db.modify_codes = {c.code};
        ClientSide side;
        auto client = side.Make(server.endpoint());
        client->Start();
        std::atomic<int> done{0};
        client->Modify({PutOf(5)}, [&] { ++done; });
        ASSERT_TRUE(Eventually([&] { return server.db.modify_call_count() == 1; }));
        // No hot loop: once the answer is handled, nothing more reaches the server without
        // time passing (and the back-off timer is armed before the clock steps).
        ASSERT_TRUE(Settle(*client));
        EXPECT_EQ(server.db.modify_call_count(), 1u);
        EXPECT_EQ(done.load(), 0);
        EXPECT_EQ(client->pending_modification_count(), 1u);
        side.Advance(1s);
        if (c.resent_after_backoff) {
            ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
            EXPECT_EQ(server.db.modify_call_count(), 2u);
        } else {
            ASSERT_TRUE(Settle(*client));
            EXPECT_EQ(server.db.modify_call_count(), 1u);
            // The next Modify is a trigger: both go out together.
            client->Modify({PutOf(6)}, [&] { ++done; });
            ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
            std::lock_guard<std::mutex> lock(server.db.mu);
            ASSERT_EQ(server.db.modify_calls.size(), 2u);
            EXPECT_EQ(server.db.modify_calls[1].size(), 2u);
        }
    }
}

// A modification that fails while the agent shuts down is not sent again: no back-off timer is
// armed (the take-down ends the calls, and the timers go with their provider).
TEST(TarnDbModify, AFailureDuringTheShutdownArmsNoRetry) {
    TdbLogCapture logs;
    TestDbServer server;
    server.db.modify_codes = {rpc::AppStatus::APPLICATION_ERROR};
    ClientSide side;
    auto client = side.Make(server.endpoint());
    client->Start();
    ASSERT_TRUE(side.WaitState(TarnDbClient::CONNECTED));
    const size_t armed = side.clock().PendingCount();
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    Util::CloseShutdownPipe();
    client->Modify({PutOf(5)}, [] {});
    ASSERT_TRUE(Eventually([&] { return server.db.modify_call_count() == 1; }));
    ASSERT_TRUE(Settle(*client));
    EXPECT_TRUE(Eventually([&] {
        return logs.Count("TarnDbClient: shutting down, the failed modification is not sent again") == 1;
    })) << logs.All();
    EXPECT_EQ(side.clock().PendingCount(), armed) << "a retry timer was armed";
    EXPECT_EQ(logs.Count("sending the failed modification again"), 0u);
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
}

TEST(TarnDbModify, EmptyRequestListIsSentAndAcknowledged) {
    TestDbServer server;
    ClientSide side;
    auto client = side.Make(server.endpoint());
    client->Start();
    std::atomic<int> done{0};
    client->Modify({}, [&] { ++done; });
    ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
}

// An invalid client request ends the process with status 1 after its error line.
void ModifyUntilExit(int32_t code) {
    Logger::SetSyslogFunction([](int, const char* line) { std::fprintf(stderr, "%s\n", line); });
    TestDbServer server;
    server.db.modify_codes = {code};
    ClientSide side;
    auto client = side.Make(server.endpoint());
    client->Start();
    client->Modify({PutOf(5)}, [] {});
    Eventually([] { return false; });
    std::exit(0);
}

TEST(TarnDbModifyDeathTest, InvalidClientRequestCodesEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int32_t code : {2, 5, 6, static_cast<int32_t>(rpc::AppStatus::NOT_FOUND)}) {
        EXPECT_EXIT(ModifyUntilExit(code), ::testing::ExitedWithCode(1),
                    "TDB100.*Server reported error due to invalid client request, unrecoverable on client!")
            << code;
    }
}

TEST(TarnDbModify, WithTheSchemaCheckWritesWaitForItAndUnknownTypesAreFiltered) {
    TdbLogCapture logs;
    TestDbServer server;
    server.ops.version = "3.0.0";  // 178 object types
    server.ops.schema_silent = true;
    server.ops.version_silent = true;
    ClientSide side;
    auto client = side.Make(server.endpoint(), true, true, /*check_schema=*/true);
    std::atomic<int> done{0};
    std::atomic<int> dropped_done{0};
    client->Modify({PutOf(5), PutOf(179)}, [&] { ++done; });
    client->Start();
    ASSERT_TRUE(Settle(*client));
    // The check has not finished: nothing is sent and nothing is lost.
    EXPECT_EQ(server.db.modify_call_count(), 0u);
    EXPECT_EQ(client->pending_modification_count(), 1u);
    // Both requests time out: the version of "3.0.0" lets the check pass.
    side.Advance(300s);
    ASSERT_TRUE(Eventually([&] { return done.load() == 1; })) << logs.All();
    EXPECT_EQ(client->server_object_count(), 178);
    EXPECT_EQ(client->server_schema_version(), "0");
    {
        std::lock_guard<std::mutex> lock(server.db.mu);
        ASSERT_EQ(server.db.modify_calls.size(), 1u);
        ASSERT_EQ(server.db.modify_calls[0].size(), 1u);
        EXPECT_EQ(server.db.modify_calls[0][0].modify(0).put().object().object_type(), 5);
    }
    EXPECT_EQ(
        logs.Count(
            "Removing object type OBJECT_TYPE_179 from Modify, as as server schema does not support it"),
        1u);
    // An entry whose only operation is filtered out is dropped without its callback.
    client->Modify({PutOf(200)}, [&] { ++dropped_done; });
    ASSERT_TRUE(Eventually([&] { return client->pending_modification_count() == 0; }));
    EXPECT_EQ(dropped_done.load(), 0);
    EXPECT_EQ(PendingMetric(side.provider()), 0u);
}

}  // namespace
}  // namespace zem::tarndb::testing
