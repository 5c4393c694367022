// The client against the simulated configuration database over loopback: connecting
// when the server appears, refused services, lost streams, writes that survive server
// restarts, reads and queries of what was written, virtual databases, monitors with
// their barriers, an older server's schema, and server status codes reaching the caller.
#include <google/protobuf/unknown_field_set.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "hostsim/tarndb/tarndb_sim.h"
#include "tests/fixtures/endpoints.h"
#include "tests/tarndb/tarndb_test_server.h"

namespace zem::tarndb::testing {
namespace {

using namespace std::chrono_literals;
using hostsim::tarndb::TarnDbSim;
using hostsim::tarndb::TarnDbSimOptions;

constexpr int kType = 24;  // VIF_STATE
constexpr int kOtherType = 29;
// The client's delay between stub requests, and the longest delay of any of its retries.
constexpr std::chrono::milliseconds kStubRetry(TarnDbClient::kStubRetryDelayMs);
constexpr std::chrono::milliseconds kLongestRetry = 30s;

// A record as the database stores it: field 1 the key, field 2 a number.
std::string Record(const std::string& key, uint64_t number = 42) {
    google::protobuf::UnknownFieldSet f;
    f.AddLengthDelimited(1, key);
    f.AddVarint(2, number);
    std::string out;
    f.SerializeToString(&out);
    return out;
}

std::string KeyOf(const std::string& record) {
    google::protobuf::UnknownFieldSet f;
    if (!f.ParseFromString(record)) return "<unparsable>";
    for (int i = 0; i < f.field_count(); ++i) {
        if (f.field(i).number() == 1 &&
            f.field(i).type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED)
            return f.field(i).length_delimited();
    }
    return "<no key>";
}

ModifyRequestMsg Put(int type, const std::string& key, uint64_t number = 42,
                     std::vector<uint32_t> vdbs = {}) {
    ModifyRequestMsg r;
    auto* put = r.add_modify()->mutable_put();
    put->mutable_object()->set_object_type(static_cast<ObjectType>(type));
    put->mutable_object()->set_value(Record(key, number));
    for (auto v : vdbs) put->add_vdb_ids(v);
    return r;
}

ModifyRequestMsg Delete(int type, const std::string& key) {
    ModifyRequestMsg r;
    auto* del = r.add_modify()->mutable_delete_();
    del->mutable_object()->set_object_type(static_cast<ObjectType>(type));
    del->mutable_object()->set_value(Record(key, 0));
    return r;
}

WhereMsg Where(const std::string& field, uint32_t op, const std::string& value) {
    WhereMsg w;
    w.set_field(field);
    w.set_op(op);
    w.set_value(value);
    return w;
}

std::set<std::string> Keys(const std::list<TypedObjectMsg>& objects) {
    std::set<std::string> out;
    for (const auto& o : objects) out.insert(KeyOf(o.value()));
    return out;
}

std::set<std::string> Keys(const std::vector<TypedObjectMsg>& objects) {
    return Keys(std::list<TypedObjectMsg>(objects.begin(), objects.end()));
}

std::unique_ptr<TarnDbSim> StartSim(const std::string& endpoint = "tcp://127.0.0.1:0") {
    TarnDbSimOptions options;
    options.endpoint = endpoint;
    auto sim = std::make_unique<TarnDbSim>(options);
    EXPECT_TRUE(sim->Start());
    return sim;
}

using ObjectsCallback = TarnDbClientInterface::ObjectsCallback;

// The result of one asynchronous read, filled from the client's callback.
struct ReadResult {
    std::mutex mu;
    bool done = false;
    int code = -1;
    std::list<TypedObjectMsg> objects;

    ObjectsCallback Objects() {
        return [this](const std::list<TypedObjectMsg>& o, const rpc::Status& s) {
            std::lock_guard<std::mutex> lock(mu);
            objects = o;
            code = s.code();
            done = true;
        };
    }
    bool Wait() {
        return Eventually([this] {
            std::lock_guard<std::mutex> lock(mu);
            return done;
        });
    }
};
// Reads every object of a type (or one key) of a vdb through the client.
std::set<std::string> ReadKeys(TarnDbClient& client, int type, const std::string& key = "",
                               uint16_t vdb = 0) {
    ReadResult r;
    ObjectRequestMsg o;
    o.set_object_type(static_cast<ObjectType>(type));
    if (!key.empty()) o.set_query(Record(key, 0));
    EXPECT_TRUE(client.Get({o}, r.Objects(), vdb));
    EXPECT_TRUE(r.Wait());
    EXPECT_EQ(r.code, 0);
    return Keys(r.objects);
}

// Runs Modify and waits for its acknowledgement.
bool ModifyAndWait(TarnDbClient& client, const std::list<ModifyRequestMsg>& requests) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    client.Modify(requests, [done] { *done = true; });
    return Eventually([&] { return done->load(); });
}

TEST(TarnDbSimConnection, ClientStartedBeforeTheServerConnectsWhenItAppears) {
    struct Case {
        bool check_schema;
    };
    for (const Case& c : std::vector<Case>{{false}, {true}}) {
        SCOPED_TRACE(c.check_schema);
        TdbLogCapture logs;
        std::mutex mu;
        std::vector<bool> seen;
        const test_support::UnusedEndpoint unused;
        const std::string endpoint = unused.text();
        std::unique_ptr<TarnDbSim> sim;
        ClientSide side;
        auto client = side.Make(endpoint, true, true, c.check_schema);
        client->AddChannelStatusCallback([&](bool up) {
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back(up);
        });
        client->StartAsync();
        const std::string retry = "TarnDbClient: failed to get stub to " + endpoint + ", retrying in";
        ASSERT_TRUE(Eventually([&] { return logs.Count(retry) >= 1; })) << logs.All();
        EXPECT_EQ(client->state(), TarnDbClient::CONNECTING);

        sim = StartSim(endpoint);
        ASSERT_TRUE(
            side.EventuallyStepping([&] { return client->state() == TarnDbClient::CONNECTED; }, {kStubRetry}))
            << logs.All();
        // The default session's stream is open on the server under the client's id.
        ASSERT_TRUE(sim->WaitForMonitors(1, 10s)) << sim->Describe();
        const auto id = client->monitor_id(1);
        ASSERT_TRUE(id);
        EXPECT_EQ(sim->MonitorIds(), std::vector<std::string>{boost::uuids::to_string(*id)});
        if (c.check_schema) {
            // The simulator's schema text and version are what the client understands.
            // The schema and the version answers come apart.
            ASSERT_TRUE(Eventually([&] {
                return client->server_object_count() == 250 && client->server_schema_version() == "3.3.0";
            })) << logs.All();
            EXPECT_TRUE(client->IsObjectInServerSchema(static_cast<ObjectType>(kType)));
        }
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> lock(mu);
            return seen == std::vector<bool>{false, true};
        })) << logs.All();
        // A write goes through once connected.
        ASSERT_TRUE(ModifyAndWait(*client, {Put(kType, "eth0")}));
        EXPECT_EQ(Keys(sim->Objects(1, kType)), std::set<std::string>{"eth0"});
    }
}

TEST(TarnDbSimConnection, RefusedServiceKeepsTheClientInItsStepUntilAccepted) {
    struct Case {
        const char* service;
        const char* retry_line;
        TarnDbClient::State stuck_in;
    };
    const std::vector<Case> cases = {
        {TarnDbSim::kTarnDb, "TarnDbClient: failed to get stub to ", TarnDbClient::CONNECTING},
        {TarnDbSim::kTarnDbOps, "TarnDbClient: failed to get ops stub to ", TarnDbClient::REQUEST_OPS_STUB},
        {TarnDbSim::kDaemonHealth, "TarnDbClient: failed to get daemon health stub to ",
         TarnDbClient::REQUEST_DAEMON_HEALTH_STUB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        TdbLogCapture logs;
        auto sim = StartSim();
        ASSERT_TRUE(sim->RefuseService(c.service, true));
        ClientSide side;
        auto client = side.Make(sim->endpoint().text());
        client->StartAsync();
        const std::string retry = std::string(c.retry_line) + sim->endpoint().text();
        ASSERT_TRUE(Eventually([&] { return logs.Count(retry) >= 1; })) << logs.All();
        EXPECT_EQ(client->state(), c.stuck_in);
        // Each retry is refused again while the service stays refused.
        const size_t before = logs.Count(retry);
        side.Advance(5s);
        ASSERT_TRUE(Eventually([&] { return logs.Count(retry) > before; })) << logs.All();
        EXPECT_EQ(client->state(), c.stuck_in);
        // Writes wait; they go out once the connection is complete.
        std::atomic<bool> written{false};
        client->Modify({Put(kType, "queued")}, [&] { written = true; });

        ASSERT_TRUE(sim->RefuseService(c.service, false));
        ASSERT_TRUE(
            side.EventuallyStepping([&] { return client->state() == TarnDbClient::CONNECTED; }, {kStubRetry}))
            << logs.All();
        ASSERT_TRUE(side.EventuallyStepping([&] { return written.load(); }, {kStubRetry})) << sim->Describe();
        EXPECT_EQ(Keys(sim->Objects(1, kType)), std::set<std::string>{"queued"});
        side.client.reset();
        client.reset();
    }
}

TEST(TarnDbSimConnection, LostStreamGoesDownAndComesBackWithTheSameMonitor) {
    struct Case {
        const char* name;
        std::function<void(TarnDbSim&)> lose;
    };
    const std::vector<Case> cases = {
        {"database channels dropped",
         [](TarnDbSim& sim) { ASSERT_TRUE(sim.DropService(TarnDbSim::kTarnDb)); }},
        {"database service refused and accepted",
         [](TarnDbSim& sim) {
             ASSERT_TRUE(sim.RefuseService(TarnDbSim::kTarnDb, true));
             ASSERT_TRUE(sim.RefuseService(TarnDbSim::kTarnDb, false));
         }},
        {"server restarted", [](TarnDbSim& sim) { ASSERT_TRUE(sim.Restart(true)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TdbLogCapture logs;
        std::mutex mu;
        std::vector<bool> seen;
        // Restarted on the same endpoint: a socket path of the test's own.
        const test_support::UnusedEndpoint unused;
        auto sim = StartSim(unused.text());
        ClientSide side;
        auto client = side.Make(sim->endpoint().text());
        client->AddChannelStatusCallback([&](bool up) {
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back(up);
        });
        client->Start();
        ASSERT_TRUE(sim->WaitForMonitors(1, 10s));
        const auto id = client->monitor_id(1);
        ASSERT_TRUE(id);
        const size_t monitors_opened = sim->CallCount("Monitor");

        c.lose(*sim);
        ASSERT_TRUE(Eventually([&] { return logs.Count("TarnDbClient is disconnected") == 1; }))
            << logs.All();
        ASSERT_TRUE(
            side.EventuallyStepping([&] { return client->state() == TarnDbClient::CONNECTED; }, {kStubRetry}))
            << logs.All();
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> lock(mu);
            return seen == std::vector<bool>{false, true, false, true};
        })) << logs.All();
        // The session is replayed under the id it kept.
        ASSERT_TRUE(sim->WaitForCalls("Monitor", monitors_opened + 1, 10s));
        ASSERT_TRUE(sim->WaitForMonitors(1, 10s)) << sim->Describe();
        EXPECT_EQ(client->monitor_id(1), id);
        EXPECT_EQ(sim->MonitorIds(), std::vector<std::string>{boost::uuids::to_string(*id)});
        // Every stub works again.
        std::atomic<bool> echoed{false};
        ASSERT_TRUE(client->Echo("again", [&](const std::string& text, const rpc::Status& s) {
            EXPECT_EQ(text, "again");
            EXPECT_EQ(s.code(), 0);
            echoed = true;
        }));
        ASSERT_TRUE(Eventually([&] { return echoed.load(); }));
        side.client.reset();
        client.reset();
    }
}

TEST(TarnDbSimData, AcknowledgedWritesAreVisibleThroughGetAndQuery) {
    auto sim = StartSim();
    ClientSide side;
    auto client = side.Make(sim->endpoint().text());
    client->Start();

    // Several Modify calls in a row: merged or not, each is acknowledged once.
    std::atomic<int> acked{0};
    for (int i = 0; i < 5; ++i) {
        client->Modify({Put(kType, "vif" + std::to_string(i), 100 + i)}, [&] { ++acked; });
    }
    client->Modify({Put(kOtherType, "rule1", 7)}, [&] { ++acked; });
    ASSERT_TRUE(Eventually([&] { return acked.load() == 6; })) << sim->Describe();
    EXPECT_EQ(client->pending_modification_count(), 0u);

    EXPECT_EQ(ReadKeys(*client, kType), (std::set<std::string>{"vif0", "vif1", "vif2", "vif3", "vif4"}));
    EXPECT_EQ(ReadKeys(*client, kType, "vif3"), std::set<std::string>{"vif3"});
    EXPECT_EQ(ReadKeys(*client, kType, "missing"), std::set<std::string>{});
    EXPECT_EQ(ReadKeys(*client, kOtherType), std::set<std::string>{"rule1"});

    struct QueryCase {
        const char* name;
        std::vector<WhereMsg> where;
        std::set<std::string> keys;
    };
    const std::vector<QueryCase> queries = {
        {"no clause", {}, {"vif0", "vif1", "vif2", "vif3", "vif4"}},
        {"number equal", {Where("2", 0, "102")}, {"vif2"}},
        {"number at least", {Where("2", 5, "103")}, {"vif3", "vif4"}},
        {"two clauses", {Where("2", 4, "100"), Where("2", 2, "103")}, {"vif1", "vif2"}},
        {"key prefix", {Where("1", 6, "vif")}, {"vif0", "vif1", "vif2", "vif3", "vif4"}},
        {"nothing matches", {Where("2", 0, "999")}, {}},
    };
    for (const QueryCase& q : queries) {
        SCOPED_TRACE(q.name);
        StatementMsg statement;
        statement.set_object_type(static_cast<ObjectType>(kType));
        for (const auto& w : q.where) *statement.add_where() = w;
        ReadResult r;
        ASSERT_TRUE(client->Query(statement, r.Objects(), 0));
        ASSERT_TRUE(r.Wait());
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(Keys(r.objects), q.keys);
    }

    // A delete and an overwrite in one call.
    ASSERT_TRUE(ModifyAndWait(*client, {Delete(kType, "vif0"), Put(kType, "vif1", 555)}));
    EXPECT_EQ(ReadKeys(*client, kType), (std::set<std::string>{"vif1", "vif2", "vif3", "vif4"}));
    StatementMsg overwritten;
    overwritten.set_object_type(static_cast<ObjectType>(kType));
    *overwritten.add_where() = Where("2", 0, "555");
    ReadResult r;
    ASSERT_TRUE(client->Query(overwritten, r.Objects(), 0));
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(Keys(r.objects), std::set<std::string>{"vif1"});
}

TEST(TarnDbSimData, ServerRestartsUnderSteadyWritesLoseNoAcknowledgedWrite) {
    TdbLogCapture logs;
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> acked;
    std::vector<std::string> acked_twice;
    size_t issued = 0;
    // Restarted on the same endpoint: a socket path of the test's own.
    const test_support::UnusedEndpoint unused;
    auto sim = StartSim(unused.text());
    ClientSide side;
    auto client = side.Make(sim->endpoint().text());
    client->Start();

    // The writer keeps at most 64 writes unacknowledged, so that the stream of writes
    // spans every restart and some of them wait out each reconnection.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        size_t i = 0;
        while (!stop) {
            {
                std::unique_lock<std::mutex> lock(mu);
                if (!cv.wait_for(lock, 10ms, [&] { return issued - acked.size() < 64 || stop; })) continue;
                if (stop) break;
                ++issued;
            }
            const std::string key = "w" + std::to_string(i);
            client->Modify({Put(kType, key, i)}, [&, key] {
                std::lock_guard<std::mutex> lock(mu);
                if (!acked.insert(key).second) acked_twice.push_back(key);
                cv.notify_all();
            });
            ++i;
        }
    });
    auto acked_count = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return acked.size();
    };

    for (int restart = 0; restart < 4; ++restart) {
        SCOPED_TRACE(restart);
        const size_t before = acked_count();
        // Some writes are acknowledged before each restart.
        ASSERT_TRUE(side.EventuallyAdvancing([&] { return acked_count() >= before + 20; }, kLongestRetry))
            << sim->Describe();
        ASSERT_TRUE(sim->Restart(true));
        ASSERT_TRUE(Eventually([&] {
            return logs.Count("TarnDbClient is disconnected") == static_cast<size_t>(restart) + 1;
        })) << logs.All();
        ASSERT_TRUE(side.EventuallyAdvancing([&] { return client->state() == TarnDbClient::CONNECTED; },
                                             kLongestRetry))
            << logs.All();
    }
    stop = true;
    cv.notify_all();
    writer.join();

    // Everything issued is acknowledged in the end, exactly once each.
    ASSERT_TRUE(side.EventuallyAdvancing(
        [&] {
            std::lock_guard<std::mutex> lock(mu);
            return acked.size() == issued;
        },
        kLongestRetry))
        << sim->Describe();
    EXPECT_EQ(client->pending_modification_count(), 0u);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(acked_twice.empty()) << acked_twice.size() << " callbacks ran twice";
    const std::set<std::string> stored = Keys(sim->Objects(1, kType));
    std::vector<std::string> lost;
    for (const auto& key : acked) {
        if (!stored.count(key)) lost.push_back(key);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged writes missing, first " << lost.front();
    EXPECT_EQ(stored.size(), issued);
}

TEST(TarnDbSimVdb, CreateUseAndDelete) {
    auto sim = StartSim();
    ClientSide side;
    auto client = side.Make(sim->endpoint().text());
    client->Start();

    struct CreateResult {
        std::atomic<bool> done{false};
        unsigned int id = 0;
        int code = -1;
    };
    auto create = [&](const std::string& name, CreateResult* out) {
        ASSERT_TRUE(client->CreateVDb(name, [out](unsigned int id, const rpc::Status& s) {
            out->id = id;
            out->code = s.code();
            out->done = true;
        }));
        ASSERT_TRUE(Eventually([&] { return out->done.load(); }));
    };
    auto lookup = [&](const std::string& name) {
        std::atomic<bool> done{false};
        std::list<VDbMsg> found;
        EXPECT_TRUE(client->GetVDbId(name, [&](const std::list<VDbMsg>& v, const rpc::Status& s) {
            EXPECT_EQ(s.code(), 0);
            found = v;
            done = true;
        }));
        EXPECT_TRUE(Eventually([&] { return done.load(); }));
        return found;
    };
    auto remove = [&](const std::string& name, uint16_t id) {
        std::atomic<int> code{-1};
        EXPECT_TRUE(client->DeleteVDb(
            name, [&](const rpc::Status& s) { code = s.code(); }, id));
        EXPECT_TRUE(Eventually([&] { return code.load() != -1; }));
        return code.load();
    };

    CreateResult blue;
    create("blue", &blue);
    ASSERT_EQ(blue.code, 0);
    ASSERT_GT(blue.id, 1u);
    const uint16_t vdb = static_cast<uint16_t>(blue.id);
    auto found = lookup("blue");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().vdb_id(), blue.id);
    // Creating again finds the same vdb; an empty name is refused by the server.
    CreateResult again;
    create("blue", &again);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.id, blue.id);
    CreateResult unnamed;
    create("", &unnamed);
    EXPECT_EQ(unnamed.code, rpc::AppStatus::INVALID_ARGUMENT);
    EXPECT_EQ(unnamed.id, 0u);

    // Objects written to the vdb are read there and not in the default one.
    ASSERT_TRUE(ModifyAndWait(*client, {Put(kType, "in-blue", 1, {blue.id})}));
    EXPECT_EQ(ReadKeys(*client, kType, "", vdb), std::set<std::string>{"in-blue"});
    EXPECT_EQ(ReadKeys(*client, kType), std::set<std::string>{});

    // The vdb's monitor session ends with the vdb and the client drops it.
    ASSERT_TRUE(client->AddMonitorSession(vdb));
    ASSERT_TRUE(sim->WaitForMonitors(2, 10s)) << sim->Describe();
    EXPECT_EQ(remove("blue", vdb), 0);
    ASSERT_TRUE(sim->WaitForMonitors(1, 10s)) << sim->Describe();
    ASSERT_TRUE(Eventually([&] { return !client->monitor_id(vdb); }));
    EXPECT_TRUE(client->monitor_id(1));
    EXPECT_TRUE(lookup("blue").empty());
    EXPECT_EQ(sim->Objects(vdb, kType).size(), 0u);

    // Reading the deleted vdb and deleting it again are refused with NOT_FOUND.
    ReadResult r;
    ObjectRequestMsg o;
    o.set_object_type(static_cast<ObjectType>(kType));
    ASSERT_TRUE(client->Get({o}, r.Objects(), vdb));
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.code, rpc::AppStatus::NOT_FOUND);
    EXPECT_EQ(remove("blue", vdb), rpc::AppStatus::NOT_FOUND);
    EXPECT_EQ(remove("default", 0), rpc::AppStatus::INVALID_ARGUMENT);
}

TEST(TarnDbSimVdb, DeletingAVdbTakesItOutOfTheWritesNotYetSent) {
    auto sim = StartSim();
    ClientSide side;
    auto client = side.Make(sim->endpoint().text());
    client->Start();
    std::atomic<unsigned int> red{0};
    ASSERT_TRUE(client->CreateVDb("red", [&](unsigned int id, const rpc::Status& s) {
        EXPECT_EQ(s.code(), 0);
        red = id;
    }));
    ASSERT_TRUE(Eventually([&] { return red.load() != 0; }));
    const uint16_t vdb = static_cast<uint16_t>(red.load());

    // Every write is held a second by the server, so that the next two wait unsent
    // while the first is in flight.
    ASSERT_TRUE(sim->faults().Delay("Modify", 1000ms));
    std::atomic<int> in_flight{0}, only_red{0}, both{0};
    client->Modify({Put(kType, "in-flight")}, [&] { ++in_flight; });
    client->Modify({Put(kType, "only-red", 1, {vdb})}, [&] { ++only_red; });
    client->Modify({Put(kType, "both", 1, {1, vdb})}, [&] { ++both; });
    std::atomic<int> deleted{-1};
    ASSERT_TRUE(client->DeleteVDb(
        "red", [&](const rpc::Status& s) { deleted = s.code(); }, vdb));
    ASSERT_TRUE(Eventually([&] { return deleted.load() != -1; }));
    EXPECT_EQ(deleted.load(), 0);
    // The waiting writes now name only vdbs that exist, or are gone with their
    // callbacks; a write into the deleted vdb would have ended the process.
    ASSERT_TRUE(Eventually([&] { return both.load() == 1; })) << sim->Describe();
    EXPECT_EQ(in_flight.load(), 1);
    EXPECT_EQ(only_red.load(), 0);
    EXPECT_EQ(client->pending_modification_count(), 0u);
    EXPECT_EQ(Keys(sim->Objects(1, kType)), (std::set<std::string>{"both", "in-flight"}));
    EXPECT_EQ(sim->CallCount("Modify"), 2u);
}

// A write into a vdb the server does not know is an invalid client request: the
// process ends after the error line.
void WriteToAMissingVdb() {
    Logger::SetSyslogFunction([](int, const char* line) { std::fprintf(stderr, "%s\n", line); });
    auto sim = StartSim();
    ClientSide side;
    auto client = side.Make(sim->endpoint().text());
    client->Start();
    client->Modify({Put(kType, "nowhere", 1, {77})}, [] {});
    Eventually([] { return false; });
    std::exit(0);
}

TEST(TarnDbSimDeathTest, WriteToAMissingVdbEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WriteToAMissingVdb(), ::testing::ExitedWithCode(1),
                "TDB100.*Server reported error due to invalid client request, unrecoverable on client!");
}

// What one module saw on its monitor callbacks, in order: "+key" per update with a
// new value, "-key" per update without, "|" per barrier.
struct ModuleLog {
    std::mutex mu;
    std::vector<std::string> events;

    void Register(TarnDbClient& client, uint32_t module, uint16_t vdb = 1) {
        ASSERT_TRUE(client.RegisterMonitorCallback(
            module,
            [this](const MonitorUpdateMsg& u) {
                std::lock_guard<std::mutex> lock(mu);
                events.push_back((u.has_new_value() ? "+" : "-") +
                                 KeyOf(u.has_new_value() ? u.new_value() : u.old_value()));
            },
            [this] {
                std::lock_guard<std::mutex> lock(mu);
                events.push_back("|");
            },
            vdb));
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    bool WaitFor(const std::vector<std::string>& want) {
        return Eventually([&] {
            std::lock_guard<std::mutex> lock(mu);
            return events == want;
        });
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(mu);
        std::string out;
        for (const auto& e : events) out += e + " ";
        return out;
    }
};

MonitorStatementMsg Statement(int type, std::vector<WhereMsg> where = {}) {
    MonitorStatementMsg s;
    s.mutable_object()->set_object_type(static_cast<ObjectType>(type));
    for (const auto& w : where) *s.mutable_object()->add_where() = w;
    return s;
}

TEST(TarnDbSimMonitor, UpdatesReachTheInterestedModulesThenABarrier) {
    TdbLogCapture logs;
    ModuleLog vifs, rules, idle;
    // The server's answer to a monitor change, written once the change is applied.
    const std::string applied = "Object types and ids currently monitored by TarnDB";
    auto sim = StartSim();
    ClientSide side;
    auto client = side.Make(sim->endpoint().text());
    client->Start();
    ASSERT_TRUE(sim->WaitForMonitors(1, 10s));
    // An object that exists before the monitor is configured.
    ASSERT_TRUE(sim->Modify(Put(kType, "early", 1)).ok());

    vifs.Register(*client, 1);
    rules.Register(*client, 2);
    idle.Register(*client, 3);
    ASSERT_TRUE(client->ConfigureMonitor({Statement(kType, {Where("2", 2, "100")})}, {}, 1, 1));
    ASSERT_TRUE(client->ConfigureMonitor({Statement(kOtherType)}, {}, 2, 1));
    ASSERT_TRUE(client->ConfigureMonitor({Statement(250)}, {}, 3, 1));
    ASSERT_TRUE(Eventually([&] { return logs.Count(applied) == 3; })) << logs.All();

    // One transaction from the client and one from another writer of the database;
    // the where clause keeps the large number out.
    ASSERT_TRUE(
        ModifyAndWait(*client, {Put(kType, "a", 5), Put(kType, "big", 500), Put(kOtherType, "r", 1)}));
    ASSERT_TRUE(vifs.WaitFor({"+a", "|"})) << vifs.Text();
    ASSERT_TRUE(rules.WaitFor({"+r", "|"})) << rules.Text();
    ASSERT_TRUE(sim->Modify(Delete(kType, "a")).ok());
    ASSERT_TRUE(vifs.WaitFor({"+a", "|", "-a", "|"})) << vifs.Text();
    EXPECT_EQ(rules.Take(), (std::vector<std::string>{"+r", "|"}));
    // A module that received no update gets no barrier either.
    EXPECT_TRUE(idle.Take().empty());

    // A changed where clause lets the large number through.
    vifs.Take();
    MonitorStatementUpdateMsg update;
    update.set_object_type(static_cast<ObjectType>(kType));
    *update.add_remove() = Where("2", 2, "100");
    *update.add_add() = Where("2", 4, "100");
    ASSERT_TRUE(client->UpdateMonitor({update}, 1));
    ASSERT_TRUE(Eventually([&] { return logs.Count(applied) == 4; })) << logs.All();
    ASSERT_TRUE(sim->Modify(Put(kType, "huge", 900)).ok());
    ASSERT_TRUE(vifs.WaitFor({"+huge", "|"})) << vifs.Text();

    // A module that gives its statement up hears no more.
    vifs.Take();
    StatementMsg updated;
    updated.set_object_type(static_cast<ObjectType>(kType));
    *updated.add_where() = Where("2", 4, "100");
    MonitorStatementMsg remove;
    *remove.mutable_object() = updated;
    ASSERT_TRUE(client->ConfigureMonitor({}, {remove}, 1, 1));
    ASSERT_TRUE(Eventually([&] { return logs.Count(applied) == 5; })) << logs.All();
    ASSERT_TRUE(ModifyAndWait(*client, {Put(kType, "later", 900), Put(kOtherType, "r2", 1)}));
    ASSERT_TRUE(rules.WaitFor({"+r2", "|"})) << rules.Text();
    EXPECT_TRUE(vifs.Take().empty());
}

TEST(TarnDbSimMonitor, StatementsAreReplayedOnANewStream) {
    ModuleLog vifs, rules;
    auto sim = StartSim();
    ClientSide side;
    auto client = side.Make(sim->endpoint().text());
    // Configured before the connection: the first stream carries the statement.
    vifs.Register(*client, 1);
    ASSERT_TRUE(client->ConfigureMonitor({Statement(kType)}, {}, 1, 1));
    ASSERT_TRUE(sim->Modify(Put(kType, "before", 1)).ok());
    client->Start();
    // The stream starts with what the statement matches, then a barrier.
    ASSERT_TRUE(vifs.WaitFor({"+before", "|"})) << vifs.Text();
    vifs.Take();

    // Written while the stream is down, seen in the new stream's first message.
    ASSERT_TRUE(sim->RefuseService(TarnDbSim::kTarnDb, true));
    ASSERT_TRUE(Eventually([&] { return client->state() != TarnDbClient::CONNECTED; }));
    ASSERT_TRUE(sim->Modify(Put(kType, "during", 2)).ok());
    ASSERT_TRUE(sim->Modify(Put(kOtherType, "rule", 2)).ok());
    // A module that starts monitoring while the client is down is served by the new stream.
    rules.Register(*client, 2);
    ASSERT_TRUE(client->ConfigureMonitor({Statement(kOtherType)}, {}, 2, 1));
    ASSERT_TRUE(sim->RefuseService(TarnDbSim::kTarnDb, false));
    ASSERT_TRUE(
        side.EventuallyStepping([&] { return client->state() == TarnDbClient::CONNECTED; }, {kStubRetry}));
    ASSERT_TRUE(vifs.WaitFor({"+before", "+during", "|"})) << vifs.Text();
    ASSERT_TRUE(rules.WaitFor({"+rule", "|"})) << rules.Text();
}

TEST(TarnDbSimMonitor, StreamEndCodesDecideTheSession) {
    struct Case {
        int32_t code;
        bool new_id;           // the session is reopened under a fresh id
        bool channel_flapped;  // the channel went down and up for the listeners
        bool session_kept;
    };
    const std::vector<Case> cases = {
        {2, true, false, true},
        {12, true, true, true},
        {9, false, false, false},
        {1000, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::mutex mu;
        std::vector<bool> seen;
        ModuleLog vifs;
        auto sim = StartSim();
        ASSERT_TRUE(sim->Modify(Put(kType, "x", 1)).ok());
        ClientSide side;
        auto client = side.Make(sim->endpoint().text());
        vifs.Register(*client, 1);
        ASSERT_TRUE(client->ConfigureMonitor({Statement(kType)}, {}, 1, 1));
        client->Start();
        ASSERT_TRUE(vifs.WaitFor({"+x", "|"})) << vifs.Text();
        client->AddChannelStatusCallback([&](bool up) {
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back(up);
        });
        const auto id = client->monitor_id(1);
        ASSERT_TRUE(id);
        const size_t opened = sim->CallCount("Monitor");

        ASSERT_EQ(sim->EndMonitors(1, c.code), 1u);
        if (c.new_id) {
            ASSERT_TRUE(sim->WaitForCalls("Monitor", opened + 1, 10s));
            ASSERT_TRUE(sim->WaitForMonitors(1, 10s));
            const auto fresh = client->monitor_id(1);
            ASSERT_TRUE(fresh);
            EXPECT_NE(*fresh, *id);
            EXPECT_EQ(sim->MonitorIds(), std::vector<std::string>{boost::uuids::to_string(*fresh)});
            // The new stream carries the stored statement again.
            ASSERT_TRUE(vifs.WaitFor({"+x", "|", "+x", "|"})) << vifs.Text();
        } else if (!c.session_kept) {
            ASSERT_TRUE(Eventually([&] { return !client->monitor_id(1); }));
        } else {
            // Nothing visible follows; an echo round trip lets the end be handled.
            ASSERT_TRUE(sim->WaitForMonitors(0, 10s));
            std::atomic<bool> echoed{false};
            ASSERT_TRUE(client->Echo("x", [&](const std::string&, const rpc::Status&) { echoed = true; }));
            ASSERT_TRUE(Eventually([&] { return echoed.load(); }));
            EXPECT_EQ(client->monitor_id(1), id);
        }
        // The listener runs under the client lock, so `mu` nests inside it: take a copy
        // and let go of `mu` before calling the client again.
        std::vector<bool> got;
        {
            std::lock_guard<std::mutex> lock(mu);
            got = seen;
        }
        const std::vector<bool> want =
            c.channel_flapped ? std::vector<bool>{true, false, true} : std::vector<bool>{true};
        EXPECT_EQ(got, want);
        EXPECT_EQ(client->state(), TarnDbClient::CONNECTED);
    }
}

TEST(TarnDbSimSchema, OlderServerGetsOnlyTheTypesItKnows) {
    TdbLogCapture logs;
    ModuleLog vifs;
    TarnDbSimOptions options;
    options.endpoint = "tcp://127.0.0.1:0";
    options.max_object_type = 200;
    options.schema_version = "3.1.0";
    TarnDbSim sim(options);
    ASSERT_TRUE(sim.Start());
    ClientSide side;
    auto client = side.Make(sim.endpoint().text(), true, true, /*check_schema=*/true);
    // One statement of a type the server does not serve: the server would refuse the
    // whole stream with it.
    vifs.Register(*client, 1);
    ASSERT_TRUE(client->ConfigureMonitor({Statement(kType), Statement(205)}, {}, 1, 1));
    client->Start();
    ASSERT_TRUE(Eventually([&] { return client->server_object_count() == 200; })) << logs.All();
    ASSERT_TRUE(sim.WaitForMonitors(1, 10s)) << sim.Describe() << logs.All();
    for (const auto& call : sim.Received())
        EXPECT_EQ(call.find("DATA_COLLECTION_CONFIG"), std::string::npos) << call;

    // A write of that type alone is dropped before it is sent, without its callback.
    std::atomic<int> unknown{0};
    client->Modify({Put(205, "new-type")}, [&] { ++unknown; });
    EXPECT_TRUE(Eventually([&] { return client->pending_modification_count() == 0; }));
    ASSERT_TRUE(ModifyAndWait(*client, {Put(kType, "known")}));
    EXPECT_EQ(sim.CallCount("Modify"), 1u);
    EXPECT_EQ(unknown.load(), 0);
    ASSERT_TRUE(vifs.WaitFor({"+known", "|"})) << vifs.Text();
    EXPECT_TRUE(sim.Objects(1, 205).empty());
    side.client.reset();
    client.reset();
}

TEST(TarnDbSimStatus, ChosenServerCodeReachesTheCaller) {
    struct Case {
        const char* method;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {"Get", rpc::AppStatus::APPLICATION_ERROR},
        {"Query", rpc::AppStatus::UNAVAILABLE},
        {"CreateVDb", rpc::Status::INTERNAL},
        {"DeleteVDb", rpc::AppStatus::ABORTED},
        {"GetVDbId", rpc::AppStatus::PERMISSION_DENIED},
        {"Echo", rpc::AppStatus::APPLICATION_ERROR},
        {"GetSchemaVersion", rpc::AppStatus::UNAVAILABLE},
    };
    auto sim = StartSim();
    ClientSide side;
    auto client = side.Make(sim->endpoint().text());
    client->Start();
    // One call of the method through the client; its callback's code, or -1.
    auto call = [&](const std::string& method) {
        auto code = std::make_shared<std::atomic<int>>(-2);
        auto set = [code](const rpc::Status& s) { *code = s.code(); };
        bool started = false;
        if (method == "Get") {
            ObjectRequestMsg o;
            o.set_object_type(static_cast<ObjectType>(kType));
            started = client->Get(
                {o}, [set](const std::list<TypedObjectMsg>&, const rpc::Status& s) { set(s); }, 0);
        } else if (method == "Query") {
            StatementMsg st;
            st.set_object_type(static_cast<ObjectType>(kType));
            started = client->Query(
                st, [set](const std::list<TypedObjectMsg>&, const rpc::Status& s) { set(s); }, 0);
        } else if (method == "CreateVDb") {
            started = client->CreateVDb("green", [set](unsigned int, const rpc::Status& s) { set(s); });
        } else if (method == "DeleteVDb") {
            started = client->DeleteVDb(
                "green", [set](const rpc::Status& s) { set(s); }, 0);
        } else if (method == "GetVDbId") {
            started =
                client->GetVDbId("green", [set](const std::list<VDbMsg>&, const rpc::Status& s) { set(s); });
        } else if (method == "Echo") {
            started = client->Echo("hi", [set](const std::string&, const rpc::Status& s) { set(s); });
        } else if (method == "GetSchemaVersion") {
            started =
                client->GetServerSchemaVersion([set](const std::string&, const rpc::Status& s) { set(s); });
        }
        EXPECT_TRUE(started) << method;
        if (!started) return -1;
        EXPECT_TRUE(Eventually([&] { return code->load() != -2; })) << method;
        return code->load();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        ASSERT_TRUE(sim->faults().Fail(c.method, c.code, "chosen by the test", 1));
        EXPECT_EQ(call(c.method), c.code);
        // Only the next call fails; the one after it succeeds.
        EXPECT_EQ(call(c.method), 0);
    }
}

TEST(TarnDbSimStatus, FailedWriteIsSentAgainAndAcknowledgedOnce) {
    struct Case {
        int32_t code;
        bool waits_for_trigger;
    };
    for (const Case& c : std::vector<Case>{
             {rpc::AppStatus::APPLICATION_ERROR, false}, {rpc::AppStatus::UNAVAILABLE, false}, {53, true}}) {
        SCOPED_TRACE(c.code);
        TdbLogCapture logs;
        auto sim = StartSim();
        ClientSide side;
        auto client = side.Make(sim->endpoint().text());
        client->Start();
        ASSERT_TRUE(sim->faults().Fail("Modify", c.code, "try again", 2));
        std::atomic<int> first{0}, second{0};
        client->Modify({Put(kType, "retried")}, [&] { ++first; });
        ASSERT_TRUE(sim->WaitForCalls("Modify", 1, 10s));
        if (c.waits_for_trigger) {
            // The kept entry goes out with the next write once the answer is handled;
            // writes queued while a call is in flight wait with it.
            const std::string failed = "Server returned an error status 53";
            ASSERT_TRUE(Eventually([&] { return logs.Count(failed) == 1; })) << logs.All();
            client->Modify({Put(kType, "trigger")}, [&] { ++second; });
            ASSERT_TRUE(sim->WaitForCalls("Modify", 2, 10s)) << logs.All();
            ASSERT_TRUE(Eventually([&] { return logs.Count(failed) == 2; })) << logs.All();
            EXPECT_EQ(first.load(), 0);
            EXPECT_EQ(client->pending_modification_count(), 1u);
            client->Modify({}, [] {});
            ASSERT_TRUE(Eventually([&] { return first.load() == 1; })) << sim->Describe();
            EXPECT_EQ(second.load(), 1);
        } else {
            // Sent again after the back-off: one second, then two.
            ASSERT_TRUE(side.EventuallyStepping([&] { return first.load() == 1; }, {1s, 2s}))
                << sim->Describe();
        }
        EXPECT_EQ(sim->CallCount("Modify"), 3u);
        EXPECT_EQ(first.load(), 1);
        EXPECT_EQ(client->pending_modification_count(), 0u);
        EXPECT_EQ(ReadKeys(*client, kType, "retried"), std::set<std::string>{"retried"});
        side.client.reset();
        client.reset();
    }
}

}  // namespace
}  // namespace zem::tarndb::testing
