// Reads, queries and virtual databases against a real loopback server, and the
// removal of a deleted vdb from the modifications still waiting.
#include <atomic>
#include <vector>

#include "tarndb/modify_ops.h"
#include "tests/fixtures/endpoints.h"
#include "tests/tarndb/tarndb_test_server.h"

namespace zem::tarndb::testing {
namespace {

// Builds modifications of each kind, runs the vdb clean-up on them directly, then exercises reads
// and vdb calls through a client and a loopback server. Op and Ids are a pair: one fills the vdb
// list of the chosen kind, the other reads it back for comparison. The last test joins both halves
// by deleting vdbs while a refused modification is still queued.
ModifyMsg Op(const char* kind, std::vector<uint32_t> vdbs, int copy_vdb = -1) {
    ModifyMsg m;
    // Stays null for a kind not handled below, so a caller that passes vdbs must name one of the
    // five kinds.
    google::protobuf::RepeatedField<uint32_t>* ids = nullptr;
    const std::string k = kind;
    if (k == "put") ids = m.mutable_put()->mutable_vdb_ids();
    if (k == "delete") ids = m.mutable_delete_()->mutable_vdb_ids();
    if (k == "flush") ids = m.mutable_flush()->mutable_vdb_ids();
    if (k == "patch") ids = m.mutable_patch()->mutable_vdb_ids();
    if (k == "copy") {
        ids = m.mutable_copy()->mutable_vdb_ids();
        // A negative copy_vdb leaves the field unset, which the cases below tell apart from an
        // explicit vdb.
        if (copy_vdb >= 0) m.mutable_copy()->set_vdb_id(copy_vdb);
    }
    for (auto v : vdbs) ids->Add(v);
    return m;
}

// An operation with an empty list and one with no kind both give an empty vector.
std::vector<uint32_t> Ids(const ModifyMsg& m) {
    const google::protobuf::RepeatedField<uint32_t>* ids = nullptr;
    if (m.has_put()) ids = &m.put().vdb_ids();
    if (m.has_delete_()) ids = &m.delete_().vdb_ids();
    if (m.has_flush()) ids = &m.flush().vdb_ids();
    if (m.has_patch()) ids = &m.patch().vdb_ids();
    if (m.has_copy()) ids = &m.copy().vdb_ids();
    return ids ? std::vector<uint32_t>(ids->begin(), ids->end()) : std::vector<uint32_t>{};
}

// An operation goes when no vdb is left for it, and a request goes when no operation is left. An
// empty list stands for vdb 1, so deleting vdb 1 removes such an operation while deleting vdb 2
// does not touch it. Taking an id out moves the last one into its place: 2,3,4 without 2 becomes
// 4,3.
TEST(TarnDbScrub, DeletedVdbLeavesTheOperations) {
    struct Case {
        const char* name;
        std::vector<ModifyMsg> ops;
        uint16_t vdb;
        // {} means that no operation is left, while {{}} means one operation whose list is empty.
        std::vector<std::vector<uint32_t>> left;  // vdb lists of the operations left
        bool request_left;
    };
    const std::vector<Case> cases = {
        {"put {5} gone, delete {5,7} keeps 7", {Op("put", {5}), Op("delete", {5, 7})}, 5, {{7}}, true},
        {"empty list means vdb 1", {Op("put", {})}, 1, {}, false},
        {"empty list untouched by vdb 2", {Op("put", {})}, 2, {{}}, true},
        {"copy without own vdb is vdb 1", {Op("copy", {3})}, 1, {}, false},
        {"copy of vdb 4 keeps", {Op("copy", {3, 1}, 4)}, 1, {{3}}, true},
        {"2 out of 2,3,4 leaves 4,3", {Op("flush", {2, 3, 4})}, 2, {{4, 3}}, true},
        {"patch unrelated", {Op("patch", {6})}, 5, {{6}}, true},
        {"no kind is kept", {ModifyMsg()}, 1, {{}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::list<ModifyRequestMsg> requests(1);
        for (const auto& op : c.ops) *requests.front().add_modify() = op;
        ScrubVDb(c.vdb, &requests);
        ASSERT_EQ(!requests.empty(), c.request_left);
        // Nothing is left to compare, and front() on an empty list would be undefined.
        if (requests.empty()) continue;
        std::vector<std::vector<uint32_t>> left;
        for (const auto& op : requests.front().modify()) left.push_back(Ids(op));
        EXPECT_EQ(left, c.left);
    }
}

// Unlike the vdb ids, the operations keep their order: 1,2,3 without the first is 2,3.
TEST(TarnDbScrub, RemoveModifyMsgKeepsTheOrder) {
    ModifyRequestMsg r;
    for (int t : {1, 2, 3}) r.add_modify()->mutable_flush()->set_object_type(static_cast<ObjectType>(t));
    RemoveModifyMsg(0, r.mutable_modify());
    ASSERT_EQ(r.modify_size(), 2);
    EXPECT_EQ(r.modify(0).flush().object_type(), 2);
    EXPECT_EQ(r.modify(1).flush().object_type(), 3);
    // An index past the end, 5 with two entries left, changes nothing.
    RemoveModifyMsg(5, r.mutable_modify());
    EXPECT_EQ(r.modify_size(), 2);
}

// The client is never started. Reads and vdb calls return false at once in that state, whereas
// Modify queues its entry.
TEST(TarnDbReads, RefusedWhileDisconnected) {
    ClientSide side;
    const test_support::UnusedEndpoint unused;
    auto client = side.Make(unused.text());
    bool called = false;
    EXPECT_FALSE(client->Get(
        {}, [&](const std::list<TypedObjectMsg>&, const rpc::Status&) { called = true; }, 0));
    EXPECT_FALSE(client->Query(
        StatementMsg(), [&](const std::list<TypedObjectMsg>&, const rpc::Status&) {}, 0));
    EXPECT_FALSE(client->CreateVDb("a", [&](unsigned, const rpc::Status&) { called = true; }));
    EXPECT_FALSE(client->DeleteVDb(
        "a", [&](const rpc::Status&) { called = true; }, 1));
    EXPECT_FALSE(client->GetVDbId("a", [&](const std::list<VDbMsg>&, const rpc::Status&) { called = true; }));
    EXPECT_FALSE(called);
}

TEST(TarnDbReads, CallsAnswerOnceWithWhatTheServerSent) {
    TestDbServer server;
    ClientSide side;
    auto client = side.Make(server.endpoint());
    client->Start();
    std::atomic<int> calls{0};
    // A plain list is enough: the callback fills it before raising the atomic calls, and the test
    // reads it only after seeing calls reach 1.
    std::list<TypedObjectMsg> got;
    ObjectRequestMsg a;
    a.set_object_type(static_cast<ObjectType>(5));
    a.set_query("first");
    ObjectRequestMsg b = a;
    b.set_query("second");
    ASSERT_TRUE(client->Get(
        {a, b},
        [&](const std::list<TypedObjectMsg>& o, const rpc::Status& s) {
            EXPECT_TRUE(s.ok());
            got = o;
            ++calls;
        },
        3));
    ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.front().value(), "first");
    EXPECT_EQ(got.back().value(), "second");
    // An empty request list is still answered, with an empty result. This call and the next three
    // are issued without waiting in between, so their callbacks bring calls from 1 to 5.
    ASSERT_TRUE(client->Get(
        {},
        [&](const std::list<TypedObjectMsg>& o, const rpc::Status&) {
            EXPECT_TRUE(o.empty());
            ++calls;
        },
        0));
    StatementMsg st;
    st.set_object_type(static_cast<ObjectType>(24));
    ASSERT_TRUE(client->Query(
        st,
        [&](const std::list<TypedObjectMsg>& o, const rpc::Status&) {
            EXPECT_EQ(o.size(), 1u);
            ++calls;
        },
        0));
    // Start values that the callback must overwrite: a failed creation reports id 0 along with the
    // server's code.
    unsigned created = 99;
    int create_code = -1;
    ASSERT_TRUE(client->CreateVDb("fail", [&](unsigned id, const rpc::Status& s) {
        created = id;
        create_code = s.code();
        ++calls;
    }));
    ASSERT_TRUE(client->GetVDbId("", [&](const std::list<VDbMsg>& v, const rpc::Status&) {
        EXPECT_TRUE(v.empty());
        ++calls;
    }));
    ASSERT_TRUE(Eventually([&] { return calls.load() == 5; }));
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(create_code, rpc::AppStatus::APPLICATION_ERROR);
    std::lock_guard<std::mutex> lock(server.db.mu);
    ASSERT_EQ(server.db.gets.size(), 2u);
    EXPECT_EQ(server.db.gets[0].vdb_id(), 3u);
    // A vdb argument of 0 leaves the field out of the request, while the 3 of the first Get is
    // sent as given.
    EXPECT_FALSE(server.db.gets[1].has_vdb_id());
    EXPECT_FALSE(server.db.queries[0].has_vdb_id());
    EXPECT_EQ(server.db.vdb_lookups[0].names_size(), 0);
}

TEST(TarnDbReads, DeleteVDbDropsUnsentEntriesOfThatVdb) {
    TestDbServer server;
    // Code 53 keeps the entry queued without a retry timer, so it stays put while the vdbs are
    // deleted.
    server.db.modify_codes = {53};
    ClientSide side;
    auto client = side.Make(server.endpoint());
    client->Start();
    std::atomic<int> done{0};
    ModifyRequestMsg r;
    *r.add_modify() = Op("put", {});
    client->Modify({r}, [&] { ++done; });
    // Answered with 53: the entry waits unsent.
    ASSERT_TRUE(Eventually([&] { return server.db.modify_call_count() == 1; }));
    // The server counts the call before the client has handled the answer. Settling makes sure the
    // entry is back to waiting.
    ASSERT_TRUE(Settle(*client));
    ASSERT_EQ(client->pending_modification_count(), 1u);
    std::atomic<int> deleted{0};
    ASSERT_TRUE(client->DeleteVDb(
        "v2", [&](const rpc::Status&) { ++deleted; }, 2));
    // The entry's put has an empty list and so belongs to vdb 1. Deleting vdb 2 leaves it alone.
    EXPECT_EQ(client->pending_modification_count(), 1u);
    ASSERT_TRUE(client->DeleteVDb(
        "v1", [&](const rpc::Status&) { ++deleted; }, 1));
    // Checked without waiting: the entry is gone by the time DeleteVDb returns.
    EXPECT_EQ(client->pending_modification_count(), 0u);
    ASSERT_TRUE(Eventually([&] { return deleted.load() == 2; }));
    // A dropped entry was never acknowledged, so its callback must not run.
    EXPECT_EQ(done.load(), 0);
}

}  // namespace
}  // namespace zem::tarndb::testing
