// The simulated configuration database over real loopback connections: each call of
// TarnDb, TarnDbOps and DaemonHealth through the generated stubs, the where-clause
// evaluator, monitor fan-out and barriers, the control interface and restarts.
#include <fcntl.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "hostsim/tarndb/monitor_registry.h"
#include "hostsim/tarndb/object_store.h"
#include "hostsim/tarndb/record.h"
#include "hostsim/tarndb/schema_text.h"
#include "hostsim/tarndb/sim_commands.h"
#include "hostsim/tarndb/sim_log.h"
#include "hostsim/tarndb/tarndb_sim.h"
#include "hostsim/tarndb/where_clause.h"
#include "platform/rpc/channel_factory.h"
#include "platform/rpc/timer_factory_scheduler.h"
#include "platform/rpc/transport.h"
#include "platform/runtime/manual_timer_factory.h"
#include "proto/daemon.zem.pb.h"
#include "proto/tarndb.zem.pb.h"
#include "rpc/client_context.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/io_threads.h"

namespace zem::hostsim::tarndb {
namespace {

using test_support::Eventually;

namespace db = tarvex::zem::tarndb;
namespace dm = tarvex::zem::daemon;
using namespace std::chrono_literals;
using rpc::AppStatus;
using rpc::Status;

// Upper limit for the waits written in this file. They return as soon as their condition holds, so
// a generous value costs time only when something fails.
constexpr auto kWait = 10s;

// A record: field 1 key, 2 a number, 3 a name, 4 {1: text, 2: number}, 5 repeated numbers.
std::string Record(const std::string& key, uint64_t number = 42, const std::string& name = "eth0") {
    // Unknown fields give protobuf wire bytes without a message type. A nested message is a
    // length-delimited field on the wire, so its serialized bytes can be added like text. Fields
    // are written in the order they are added, so equal arguments give equal bytes, and tests can
    // compare a stored value with Record(...) directly.
    google::protobuf::UnknownFieldSet nested;
    nested.AddLengthDelimited(1, "inner");
    nested.AddVarint(2, 7);
    std::string nested_bytes;
    nested.SerializeToString(&nested_bytes);
    google::protobuf::UnknownFieldSet f;
    f.AddLengthDelimited(1, key);
    f.AddVarint(2, number);
    f.AddLengthDelimited(3, name);
    f.AddLengthDelimited(4, nested_bytes);
    f.AddVarint(5, 1);
    f.AddVarint(5, 9);
    std::string out;
    f.SerializeToString(&out);
    return out;
}

// Field 1 alone is the key of a record, so this is enough to name a stored object in a get, delete
// or copy.
std::string KeyOnly(const std::string& key) {
    google::protobuf::UnknownFieldSet f;
    f.AddLengthDelimited(1, key);
    std::string out;
    f.SerializeToString(&out);
    return out;
}

db::WhereMsg Where(const std::string& field, uint32_t op, const std::string& value = "") {
    db::WhereMsg w;
    w.set_field(field);
    w.set_op(op);
    w.set_value(value);
    return w;
}

// The type is a plain int so that tests can also send values such as 0 that the server must
// refuse. With no vdb ids the put goes to the default vdb, whose id is 1.
db::ModifyMsg PutOp(int type, const std::string& value, std::vector<uint32_t> vdbs = {}) {
    db::ModifyMsg m;
    m.mutable_put()->mutable_object()->set_object_type(static_cast<db::ObjectType>(type));
    m.mutable_put()->mutable_object()->set_value(value);
    for (auto v : vdbs) m.mutable_put()->add_vdb_ids(v);
    return m;
}

// The operations of one request form one transaction: monitors get their changes in one message
// with one barrier.
db::ModifyRequestMsg Req(std::initializer_list<db::ModifyMsg> ops) {
    db::ModifyRequestMsg r;
    for (const auto& op : ops) *r.add_modify() = op;
    return r;
}

// ---------------------------------------------------------------------------------
// Where clauses and records.

struct WhereCase {
    const char* name;
    db::WhereMsg where;
    bool match;
};

TEST(TarnDbSimWhere, EvaluatesEachOperatorAgainstARecord) {
    // Besides the arguments, the record holds field 4 = {1: "inner", 2: 7} and field 5 twice, with
    // 1 and 9. The path "4.2" therefore steps into field 4 and finds 7, while "2.1" finds nothing,
    // because field 2 is a number and has no inside.
    const std::string record = Record("vm-1", 42, "eth0");
    // Numbers must compare as numbers: 42 is below 100, though as text "42" sorts after "100". The
    // two extreme rows need signed and unsigned values kept apart. 18446744073709551615 does not
    // fit a signed 64-bit integer, and -1 read as unsigned would be that same number, which would
    // turn "42 > -1" false.
    const WhereCase cases[] = {
        {"eq text", Where("3", WHERE_EQ, "eth0"), true},
        {"eq text differs", Where("3", WHERE_EQ, "eth1"), false},
        {"eq number", Where("2", WHERE_EQ, "42"), true},
        {"ne present value", Where("3", WHERE_NE, "eth0"), false},
        {"ne other value", Where("3", WHERE_NE, "eth9"), true},
        {"ne absent field", Where("9", WHERE_NE, "x"), true},
        {"eq absent field", Where("9", WHERE_EQ, ""), false},
        {"lt numeric, not byte-wise", Where("2", WHERE_LT, "100"), true},
        {"gt numeric", Where("2", WHERE_GT, "100"), false},
        {"le equal", Where("2", WHERE_LE, "42"), true},
        {"ge above", Where("2", WHERE_GE, "43"), false},
        {"gt a negative number", Where("2", WHERE_GT, "-1"), true},
        {"lt above the signed range", Where("2", WHERE_LT, "18446744073709551615"), true},
        {"lt text byte-wise", Where("3", WHERE_LT, "eth1"), true},
        {"prefix", Where("3", WHERE_PREFIX, "et"), true},
        {"prefix longer than value", Where("3", WHERE_PREFIX, "eth00"), false},
        {"contains", Where("3", WHERE_CONTAINS, "th"), true},
        {"exists", Where("4", WHERE_EXISTS), true},
        {"exists absent", Where("8", WHERE_EXISTS), false},
        {"nested path", Where("4.2", WHERE_EQ, "7"), true},
        {"nested text", Where("4.1", WHERE_EQ, "inner"), true},
        {"path through a number", Where("2.1", WHERE_EXISTS), false},
        {"repeated: any value", Where("5", WHERE_EQ, "9"), true},
        {"repeated: ne sees every value", Where("5", WHERE_NE, "1"), false},
        {"unknown operator matches nothing", Where("3", 99, "eth0"), false},
        {"bad path matches nothing", Where("x", WHERE_EXISTS), false},
    };
    // NE is the exact opposite of EQ. On field 5 with 1 and 9, EQ "9" holds because one value is
    // equal, and NE "1" fails for the same reason. On an absent field NE holds and EQ fails, even
    // against empty text, so absent and empty differ.
    for (const auto& c : cases) EXPECT_EQ(MatchWhere(c.where, record), c.match) << c.name;
}

TEST(TarnDbSimWhere, ValidatesPathsOperatorsAndTypes) {
    // A path is one or more field numbers joined by single dots. Field numbers start at 1 and end
    // at 536870911, the protobuf limit, so 0 and 536870912 are the first values outside on either
    // side. WHERE_OP_MAX is the last operator that is still accepted.
    struct Case {
        const char* field;
        uint32_t op;
        bool valid;
    } cases[] = {{"1", WHERE_EQ, true},         {"3.2.1", WHERE_GE, true}, {"", WHERE_EQ, false},
                 {"0", WHERE_EQ, false},        {"3.", WHERE_EQ, false},   {".3", WHERE_EQ, false},
                 {"1..2", WHERE_EQ, false},     {"-1", WHERE_EQ, false},   {"536870912", WHERE_EQ, false},
                 {"2", WHERE_OP_MAX + 1, false}};
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(ValidateWhere(Where(c.field, c.op), &error), c.valid) << c.field << " op " << c.op;
        // A refusal has to come with a reason, since the caller has nothing else to report.
        if (!c.valid) {
            EXPECT_FALSE(error.empty());
        }
    }
    // The second argument is the highest object type served. Type 179 passes with 250 and fails
    // with 178; a statement without a type fails whatever the limit.
    db::StatementMsg s;
    std::string error;
    EXPECT_FALSE(ValidateStatement(s, 250, &error)) << "no object type";
    s.set_object_type(db::OBJECT_TYPE_179);
    EXPECT_TRUE(ValidateStatement(s, 250, &error));
    EXPECT_FALSE(ValidateStatement(s, 178, &error)) << "type above the served range";
}

TEST(TarnDbSimWhere, StatementNeedsEveryClause) {
    db::StatementMsg s;
    s.set_object_type(db::VIF_STATE);
    *s.add_where() = Where("3", WHERE_EQ, "eth0");
    *s.add_where() = Where("2", WHERE_GT, "40");
    // 42 meets both clauses. 40 meets the name clause but not "greater than 40", which leaves out
    // the bound itself, so one failed clause is enough to reject the record.
    EXPECT_TRUE(MatchStatement(s, Record("a", 42)));
    EXPECT_FALSE(MatchStatement(s, Record("a", 40)));
    EXPECT_TRUE(MatchStatement(db::StatementMsg(), Record("a"))) << "no clauses: everything";
}

TEST(TarnDbSimRecord, KeysAndPatches) {
    EXPECT_EQ(RecordKey(Record("vm-1", 1)), RecordKey(Record("vm-1", 2))) << "the key is field 1 only";
    EXPECT_NE(RecordKey(Record("vm-1")), RecordKey(Record("vm-2")));
    // The two bytes are the start of a field tag that never ends, so they are no record. The key
    // is then "#" followed by the raw bytes, which still lets such a value be stored and found
    // again. The empty value has no field 1 and gets the bare "#".
    EXPECT_EQ(RecordKey("\xff\xff"), "#\xff\xff") << "a value that does not parse is its own key";
    EXPECT_EQ(RecordKey(""), "#");

    std::string rec = Record("vm-1", 42, "eth0");
    google::protobuf::UnknownFieldSet p;
    p.AddVarint(2, 77);
    std::string patch;
    p.SerializeToString(&patch);
    // A patch replaces the fields it carries. Appending its bytes to the record would leave field
    // 2 with both 42 and 77; the check below wants 77 alone.
    ASSERT_TRUE(ApplyPatch(patch, &rec));
    EXPECT_EQ(FieldValues(rec, {2}), std::vector<std::string>{"77"});
    EXPECT_EQ(FieldValues(rec, {3}), std::vector<std::string>{"eth0"}) << "other fields stay";
    // A patch that does not parse must return false and leave the record byte for byte as it was.
    std::string before = rec;
    EXPECT_FALSE(ApplyPatch("\xff", &rec));
    EXPECT_EQ(rec, before);
}

TEST(TarnDbSimSchema, ListsTheServedObjectTypes) {
    std::string full = SchemaText(250);
    EXPECT_NE(full.find("enum ObjectType {"), std::string::npos);
    // The closing brace right after the entry shows that 250 is the last type listed. The same
    // check with 178 shows that the limit passed in, and not a fixed list, decides where the enum
    // ends.
    EXPECT_NE(full.find("TRANSPORT_NODE_CONFIG_DELETE = 250;\n}"), std::string::npos);
    std::string old = SchemaText(178);
    EXPECT_NE(old.find("OBJECT_TYPE_178 = 178;\n}"), std::string::npos);
    EXPECT_EQ(old.find("= 179;"), std::string::npos);
}

// ---------------------------------------------------------------------------------
// The client side of the tests: a transport of its own, channels and typed calls.

using test_support::IoThreads;

// Collects what one call delivers; Wait returns once the final status is in.
template <class R>
class Observer : public rpc::CallObserver<R> {
  public:
    // Runs on a transport thread while the test waits on its own, so the response list is changed
    // under the lock and the waiters are woken after the change.
    void Next(const R& r) override {
        std::lock_guard<std::mutex> lock(mu_);
        responses.push_back(r);
        cv_.notify_all();
    }
    // The status is stored before done_ is set, both under the lock, so a Wait that returns true
    // finds the status in place.
    void CallStatus(const Status& s) override {
        std::lock_guard<std::mutex> lock(mu_);
        status = s;
        done_ = true;
        cv_.notify_all();
    }
    // Waiting on a condition, not just on the signal, also covers a call that ended before Wait
    // began and wake-ups without cause. Returns false when the time runs out first.
    bool Wait(std::chrono::milliseconds t = kWait) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, t, [&] { return done_; });
    }
    // n is the total since the call began, not the number of new responses. A monitor's snapshot
    // counts as one, so the first change after it is WaitResponses(2) and sits at index 1.
    bool WaitResponses(size_t n, std::chrono::milliseconds t = kWait) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, t, [&] { return responses.size() >= n; });
    }
    // Until a response or the final status is in.
    bool WaitAny(std::chrono::milliseconds t = kWait) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, t, [&] { return done_ || !responses.empty(); });
    }
    bool done() {
        std::lock_guard<std::mutex> lock(mu_);
        return done_;
    }
    // Returns a copy made under the lock, for streams that may still be receiving.
    std::vector<R> Responses() {
        std::lock_guard<std::mutex> lock(mu_);
        return responses;
    }
    // Tests read this and status directly once Wait has returned true, because nothing arrives
    // after the final status. While a stream is open they go through Responses().
    std::vector<R> responses;
    Status status;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

// Owns one transport and opens a channel for each stub it hands out. The stubs are built with ctx_
// and use channels of transport_, so a test replaces its stubs whenever it replaces the client.
class Client {
  public:
    Client(boost::asio::io_context& io, const net::Endpoint& ep) : transport_(io), ep_(ep) {}
    // The connect callback in Open reaches factory_ and ep_ through this. The shutdown runs in the
    // destructor body, before those members are destroyed.
    ~Client() { transport_.Shutdown(); }

    // An open channel for the service, or null with the error.
    std::shared_ptr<rpc::RpcChannel> Open(const std::string& service,
                                          boost::system::error_code* error = nullptr) {
        // Turns the two nested callbacks, connection first and channel second, into one result
        // that the test thread can wait for.
        std::promise<std::pair<boost::system::error_code, std::shared_ptr<rpc::RpcChannel>>> done;
        auto fut = done.get_future();
        // A promise can be moved but not copied, so the callbacks share it through a pointer. This
        // also keeps it alive when the wait below gives up and Open returns before a callback
        // runs. The future taken beforehand stays valid, as it refers to the shared state and not
        // to the promise object.
        auto shared = std::make_shared<decltype(done)>(std::move(done));
        transport_.GetConnection(ep_, [this, service, shared](const boost::system::error_code& ec,
                                                              const std::shared_ptr<rpc::Connection>& conn) {
            // Without a connection there is no channel to open. The promise must still be set
            // here, or the caller would wait out the full limit.
            if (ec) {
                shared->set_value({ec, nullptr});
                return;
            }
            auto ch = factory_.CreateChannel(ep_, service, conn);
            ch->Open([shared](const boost::system::error_code& e, const std::shared_ptr<rpc::RpcChannel>& c) {
                shared->set_value({e, e ? nullptr : c});
            });
        });
        // On a timeout the result is null and the caller's error is left as it was. A refusal also
        // returns null but fills the error in.
        if (fut.wait_for(kWait) != std::future_status::ready) return nullptr;
        auto [ec, ch] = fut.get();
        if (error) *error = ec;
        return ch;
    }

    // The stub is made even if Open returned null, so callers test channel() before they make
    // calls.
    db::TarnDb::Stub Db() {
        return db::TarnDb::Stub("test", ep_.text(), ctx_, Open("tarvex.zem.tarndb.TarnDb"));
    }
    db::TarnDbOps::Stub Ops() {
        return db::TarnDbOps::Stub("test", ep_.text(), ctx_, Open("tarvex.zem.tarndb.TarnDbOps"));
    }
    dm::DaemonHealth::Stub Health() {
        return dm::DaemonHealth::Stub("test", ep_.text(), ctx_, Open("tarvex.zem.daemon.DaemonHealth"));
    }
    const rpc::ClientContext& ctx() const { return ctx_; }
    rpc::Transport& transport() { return transport_; }

  private:
    rpc::Transport transport_;
    rpc::ChannelFactory factory_;
    net::Endpoint ep_;
    rpc::ClientContext ctx_;
};

// Runs one Modify call with the requests and returns its final status.
Status ModifyCall(const db::TarnDb::Stub& stub, const rpc::ClientContext& ctx,
                  const std::vector<db::ModifyRequestMsg>& requests) {
    // The observer is handed over as a plain pointer, which is why the function waits for the
    // final status before it returns.
    Observer<db::ModifyResponseMsg> obs;
    auto handle = stub.Modify(ctx, &obs);
    // Each element goes out as its own request on one call, and Done tells the server that no more
    // will follow. This lets a test put a good request before a bad one in the same call.
    for (const auto& r : requests) handle->writer()->Next(r);
    handle->writer()->Done();
    // -2 is this file's own mark for a call that got no answer in time; the tests compare with the
    // status they expect, so such a call fails the check.
    if (!obs.Wait()) return Status(-2, "no answer");
    return obs.status;
}

// Sends one raw payload on a fresh call of the method and returns the final status.
Status RawCall(const std::shared_ptr<rpc::RpcChannel>& channel, const rpc::RpcMethod& method,
               const std::string& payload) {
    // Ignores whatever the server sends and keeps just the final status. The raw consumer goes
    // around the typed stubs, which could not send bytes that are not a valid request.
    struct Final : rpc::MessageConsumer {
        Status Prepare(const rpc::BaseContext&) override { return Status::Ok(); }
        Status Next(const zem::array_view&) override { return Status::Ok(); }
        Status RemoteStatus(const Status&) override { return Status::Ok(); }
        Status CallStatus(const Status& s) override {
            done.set_value(s);
            return Status::Ok();
        }
        std::promise<Status> done;
    };
    auto consumer = std::make_shared<Final>();
    // Taken before the call starts, so a very quick answer finds the future already in place.
    auto fut = consumer->done.get_future();
    rpc::RpcCallPtr call = channel->NewCall(method);
    call->Start(rpc::ClientContext(), consumer);
    // Sends the payload and closes the sending side in one step, so the server can finish the
    // call.
    call->SendLast(zem::array_view(payload), AppStatus());
    if (fut.wait_for(kWait) != std::future_status::ready) return Status(-2, "no answer");
    return fut.get();
}

// Starts a call through the given function, waits for its final status and hands back the
// observer. Callers name R, and the compiler works out Q and F from the arguments. A failed call
// usually has no response, so tests check the status or use at(0), which throws on an empty list
// where plain indexing would be undefined.
template <class R, class Q, class F>
std::unique_ptr<Observer<R>> Unary(F start, const Q& request) {
    auto obs = std::make_unique<Observer<R>>();
    start(request, obs.get());
    EXPECT_TRUE(obs->Wait()) << "no answer";
    return obs;
}

// Gives each test its own simulator on a free loopback port, a client and a stub. io_ is declared
// first and therefore destroyed last, because the client's transport runs on its threads.
class TarnDbSimTest : public ::testing::Test {
  protected:
    void SetUp() override { StartSim({}); }

    // The streams end before their observers go.
    void TearDown() override {
        // The order matters. Shutting the transport down makes the open streams end, and the wait
        // makes sure that the last callback of each has arrived. After that the client can go; the
        // observers themselves stay alive in monitors_ until the fixture is destroyed.
        db_.reset();
        if (client_) client_->transport().Shutdown();
        for (auto& m : monitors_) EXPECT_TRUE(m->Wait()) << "a monitor stream did not end";
        client_.reset();
        sim_.reset();
    }

    // A test may call this again to go on with other options. The old client is dropped before the
    // old simulator, and the endpoint in the options is replaced with port 0 in any case.
    void StartSim(TarnDbSimOptions options) {
        client_.reset();
        sim_.reset();
        options.endpoint = "tcp://127.0.0.1:0";
        sim_ = std::make_unique<TarnDbSim>(options);
        ASSERT_TRUE(sim_->Start());
        client_ = std::make_unique<Client>(io_.io(), sim_->endpoint());
        db_ = std::make_unique<db::TarnDb::Stub>(client_->Db());
        ASSERT_TRUE(db_->channel()) << "no TarnDb channel";
    }

    Status Modify(const db::ModifyRequestMsg& r) { return ModifyCall(*db_, client_->ctx(), {r}); }

    // vdb 0 and an empty query are left out of the request. It then reads the default vdb and
    // returns all objects of the type; with a key-only record as query it returns the one object
    // with that key.
    std::unique_ptr<Observer<db::GetResponseMsg>> Get(int type, uint32_t vdb = 0,
                                                      const std::string& query = "") {
        db::GetRequestMsg r;
        auto* o = r.add_objects();
        o->set_object_type(static_cast<db::ObjectType>(type));
        if (!query.empty()) o->set_query(query);
        if (vdb) r.set_vdb_id(vdb);
        return Unary<db::GetResponseMsg>(
            [&](const db::GetRequestMsg& q, Observer<db::GetResponseMsg>* obs) {
                db_->Get(client_->ctx(), q, obs);
            },
            r);
    }

    std::unique_ptr<Observer<db::QueryResponseMsg>> Query(const db::StatementMsg& s, uint32_t vdb = 0) {
        db::QueryRequestMsg r;
        *r.mutable_statement() = s;
        // As in Get, 0 leaves the field unset, which selects the default vdb.
        if (vdb) r.set_vdb_id(vdb);
        return Unary<db::QueryResponseMsg>(
            [&](const db::QueryRequestMsg& q, Observer<db::QueryResponseMsg>* obs) {
                db_->Query(client_->ctx(), q, obs);
            },
            r);
    }

    // Returns 0 when the call gave no response. The default vdb is 1 and created ones start at 2,
    // so 0 cannot be taken for a real id.
    uint32_t CreateVDb(const std::string& name, Status* status = nullptr) {
        db::CreateVDbRequestMsg r;
        r.set_name(name);
        auto obs = Unary<db::CreateVDbResponseMsg>(
            [&](const db::CreateVDbRequestMsg& q, Observer<db::CreateVDbResponseMsg>* o) {
                db_->CreateVDb(client_->ctx(), q, o);
            },
            r);
        if (status) *status = obs->status;
        return obs->responses.empty() ? 0 : obs->responses[0].vdb_id();
    }

    Status DeleteVDb(const std::string& name) {
        db::DeleteVDbRequestMsg r;
        r.set_name(name);
        return Unary<db::DeleteVDbResponseMsg>(
                   [&](const db::DeleteVDbRequestMsg& q, Observer<db::DeleteVDbResponseMsg>* o) {
                       db_->DeleteVDb(client_->ctx(), q, o);
                   },
                   r)
            ->status;
    }

    // Opens a monitor stream; the fixture keeps the observer until the stream has ended.
    std::shared_ptr<Observer<db::MonitorResponseMsg>> OpenMonitor(const std::string& id,
                                                                  std::vector<db::StatementMsg> statements,
                                                                  uint32_t vdb = 1,
                                                                  bool fetch_values = false) {
        // The defaults watch vdb 1 and do not ask for old values. fetch_values applies to all the
        // statements of the request alike.
        db::MonitorRequestMsg r;
        r.set_monitor_request_id(id);
        r.set_vdb_id(vdb);
        for (const auto& s : statements) {
            auto* ms = r.add_statements();
            *ms->mutable_object() = s;
            ms->set_fetch_values(fetch_values);
        }
        auto obs = std::make_shared<Observer<db::MonitorResponseMsg>>();
        // The fixture takes its share of the observer before the call starts, because the stub is
        // given a plain pointer and callbacks may come at once.
        monitors_.push_back(obs);
        db_->Monitor(client_->ctx(), r, obs.get());
        // A stream the server accepts starts with its snapshot, sent once it is registered;
        // one it refuses ends at once.
        EXPECT_TRUE(obs->WaitAny()) << "monitor " << id << " got nothing";
        return obs;
    }

    static db::StatementMsg Stmt(int type, std::vector<db::WhereMsg> where = {}) {
        db::StatementMsg s;
        s.set_object_type(static_cast<db::ObjectType>(type));
        for (const auto& w : where) *s.add_where() = w;
        return s;
    }

    IoThreads io_;
    std::vector<std::shared_ptr<Observer<db::MonitorResponseMsg>>> monitors_;
    std::unique_ptr<TarnDbSim> sim_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<db::TarnDb::Stub> db_;
};

// ---------------------------------------------------------------------------------
// Each call over loopback.

TEST_F(TarnDbSimTest, EchoAndSchemaCalls) {
    auto health = client_->Health();
    dm::EchoMsg echo;
    echo.set_text("ping 1");
    auto e = Unary<dm::EchoMsg>(
        [&](const dm::EchoMsg& q, Observer<dm::EchoMsg>* o) { health.Echo(client_->ctx(), q, o); }, echo);
    ASSERT_EQ(e->status.code(), 0);
    ASSERT_EQ(e->responses.size(), 1u);
    EXPECT_EQ(e->responses[0].text(), "ping 1");
    // The request carried no version, so this value was filled in by the server and is not an
    // echo.
    EXPECT_EQ(e->responses[0].version().major(), 3u);

    auto ops = client_->Ops();
    auto v = Unary<db::GetSchemaVersionResponseMsg>(
        [&](const db::GetSchemaVersionRequestMsg& q, Observer<db::GetSchemaVersionResponseMsg>* o) {
            ops.GetSchemaVersion(client_->ctx(), q, o);
        },
        db::GetSchemaVersionRequestMsg());
    ASSERT_EQ(v->responses.size(), 1u);
    EXPECT_EQ(v->responses[0].version(), "3.3.0");
    auto s = Unary<db::GetSchemaResponseMsg>(
        [&](const db::GetSchemaRequestMsg& q, Observer<db::GetSchemaResponseMsg>* o) {
            ops.GetSchema(client_->ctx(), q, o);
        },
        db::GetSchemaRequestMsg());
    ASSERT_EQ(s->responses.size(), 1u);
    EXPECT_NE(s->responses[0].schema().find("TRANSPORT_NODE_CONFIG_DELETE = 250;"), std::string::npos);
    // Calls are counted under the bare method name, without the service.
    EXPECT_EQ(sim_->CallCount("Echo"), 1u);
    EXPECT_EQ(sim_->CallCount("GetSchema"), 1u);
}

TEST_F(TarnDbSimTest, PutGetQueryDeleteAndFlush) {
    ASSERT_EQ(Modify(Req({PutOp(db::VIF_STATE, Record("a", 10, "eth0")),
                          PutOp(db::VIF_STATE, Record("b", 20, "eth1")), PutOp(db::RULE, Record("r1"))}))
                  .code(),
              0);
    // Two and not three: the third object put above is a rule, and a get returns one type.
    EXPECT_EQ(Get(db::VIF_STATE)->responses.at(0).objects_size(), 2);
    // A put of an existing key replaces it.
    ASSERT_EQ(Modify(Req({PutOp(db::VIF_STATE, Record("a", 11, "eth0"))})).code(), 0);
    auto one = Get(db::VIF_STATE, 0, KeyOnly("a"));
    ASSERT_EQ(one->responses.at(0).objects_size(), 1);
    // Values come back byte for byte, so the whole record can be compared, and the 11 shows that
    // the second put won.
    EXPECT_EQ(one->responses[0].objects(0).value(), Record("a", 11, "eth0"));

    // By now a holds 11 and b holds 20, so "greater than 15" picks b alone.
    auto q = Query(Stmt(db::VIF_STATE, {Where("2", WHERE_GT, "15")}));
    ASSERT_EQ(q->status.code(), 0);
    ASSERT_EQ(q->responses.at(0).objects_size(), 1);
    EXPECT_EQ(q->responses[0].objects(0).value(), Record("b", 20, "eth1"));

    db::ModifyMsg del;
    // The accessor ends in an underscore because delete is a C++ keyword.
    del.mutable_delete_()->mutable_object()->set_object_type(db::VIF_STATE);
    del.mutable_delete_()->mutable_object()->set_value(KeyOnly("a"));
    ASSERT_EQ(Modify(Req({del})).code(), 0);
    EXPECT_EQ(Get(db::VIF_STATE)->responses.at(0).objects_size(), 1);

    db::ModifyMsg flush;
    // A flush names just a type. Here it removes b, the last VIF state, and leaves r1, which is
    // the one object counted below.
    flush.mutable_flush()->set_object_type(db::VIF_STATE);
    ASSERT_EQ(Modify(Req({flush})).code(), 0);
    EXPECT_EQ(Get(db::VIF_STATE)->responses.at(0).objects_size(), 0);
    EXPECT_EQ(sim_->ObjectCount(), 1u) << "the other type stays";
}

TEST_F(TarnDbSimTest, PatchAndCopyAcrossVdbs) {
    uint32_t vdb = CreateVDb("tenant-a");
    // Id 1 belongs to the default vdb, so a created one has to be 2 or more.
    ASSERT_GE(vdb, 2u);
    ASSERT_EQ(Modify(Req({PutOp(db::RULE, Record("r1", 1)), PutOp(db::RULE, Record("r2", 2))})).code(), 0);

    google::protobuf::UnknownFieldSet p;
    // Carrying the key in field 1 ties the patch to that one object. r1 goes from 1 to 99, while
    // r2 of the same type keeps its 2.
    p.AddLengthDelimited(1, "r1");
    p.AddVarint(2, 99);
    db::ModifyMsg patch;
    patch.mutable_patch()->set_object_type(db::RULE);
    p.SerializeToString(patch.mutable_patch()->mutable_patch());
    ASSERT_EQ(Modify(Req({patch})).code(), 0);
    // Read from the simulator directly, by vdb id. The checks below count on r1 coming before r2.
    auto objects = sim_->Objects(1, db::RULE);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(FieldValues(objects[0].value(), {2}), std::vector<std::string>{"99"}) << "keyed patch: r1 only";
    EXPECT_EQ(FieldValues(objects[1].value(), {2}), std::vector<std::string>{"2"});

    db::ModifyMsg copy;
    copy.mutable_copy()->mutable_object()->set_object_type(db::RULE);
    // The copy is asked for with the key alone, yet the full stored record of r2 arrives in the
    // target vdb. The source is not set and so is the default vdb.
    copy.mutable_copy()->mutable_object()->set_value(KeyOnly("r2"));
    copy.mutable_copy()->add_vdb_ids(vdb);
    ASSERT_EQ(Modify(Req({copy})).code(), 0);
    auto copied = Get(db::RULE, vdb);
    ASSERT_EQ(copied->responses.at(0).objects_size(), 1);
    EXPECT_EQ(copied->responses[0].objects(0).value(), Record("r2", 2));

    // A flush of one vdb leaves the others alone.
    db::ModifyMsg flush;
    // With a vdb id given the flush stays inside that vdb: the copy of r2 goes, and both originals
    // in the default vdb remain.
    flush.mutable_flush()->set_object_type(db::RULE);
    flush.mutable_flush()->add_vdb_ids(vdb);
    ASSERT_EQ(Modify(Req({flush})).code(), 0);
    EXPECT_EQ(Get(db::RULE, vdb)->responses.at(0).objects_size(), 0);
    EXPECT_EQ(Get(db::RULE)->responses.at(0).objects_size(), 2);
}

TEST_F(TarnDbSimTest, VirtualDatabases) {
    Status st;
    uint32_t a = CreateVDb("a", &st);
    EXPECT_EQ(st.code(), 0);
    EXPECT_EQ(CreateVDb("a"), a) << "creating again finds the same vdb";
    uint32_t b = CreateVDb("b");
    EXPECT_NE(a, b);

    // A request without names lists each vdb, the default one included.
    db::GetVDbIdRequestMsg all;
    auto listed = Unary<db::GetVDbIdResponseMsg>(
        [&](const db::GetVDbIdRequestMsg& q, Observer<db::GetVDbIdResponseMsg>* o) {
            db_->GetVDbId(client_->ctx(), q, o);
        },
        all);
    ASSERT_EQ(listed->responses.at(0).vdbs_size(), 3) << "default, a, b";
    db::GetVDbIdRequestMsg named;
    named.add_names("b");
    // A name that does not exist is left out of the answer; it does not fail the call.
    named.add_names("nope");
    auto found = Unary<db::GetVDbIdResponseMsg>(
        [&](const db::GetVDbIdRequestMsg& q, Observer<db::GetVDbIdResponseMsg>* o) {
            db_->GetVDbId(client_->ctx(), q, o);
        },
        named);
    ASSERT_EQ(found->responses.at(0).vdbs_size(), 1);
    EXPECT_EQ(found->responses[0].vdbs(0).vdb_id(), b);

    // The explicit id puts the object in vdb a and not in the default one.
    ASSERT_EQ(Modify(Req({PutOp(db::RULE, Record("x"), {a})})).code(), 0);
    EXPECT_EQ(DeleteVDb("a").code(), 0);
    // The vdb itself is unknown now, so the read fails; an existing vdb without objects would
    // answer with status 0 and an empty list.
    EXPECT_EQ(Get(db::RULE, a)->status.code(), AppStatus::NOT_FOUND) << "its objects went with it";

    // The default vdb cannot be deleted, which is a bad argument and not a missing name. "a" is
    // missing because it was deleted above, so a second delete does not pass silently.
    struct Case {
        const char* name;
        int32_t code;
    } cases[] = {{"", AppStatus::INVALID_ARGUMENT},
                 {"default", AppStatus::INVALID_ARGUMENT},
                 {"a", AppStatus::NOT_FOUND}};
    for (const auto& c : cases) EXPECT_EQ(DeleteVDb(c.name).code(), c.code) << "'" << c.name << "'";
    CreateVDb("", &st);
    EXPECT_EQ(st.code(), AppStatus::INVALID_ARGUMENT);
}

TEST_F(TarnDbSimTest, BadModificationsFailWholeAndChangeNothing) {
    db::ModifyMsg empty;
    // Holds a put and a flush at once. A modification must carry exactly one part, since nothing
    // says which of two would come first.
    db::ModifyMsg two = PutOp(db::RULE, Record("x"));
    two.mutable_flush()->set_object_type(db::RULE);
    db::ModifyMsg no_object;
    // Touching the part makes it present without an object, which is a different error from having
    // no part at all.
    no_object.mutable_put();
    db::ModifyMsg bad_patch;
    bad_patch.mutable_patch()->set_object_type(db::RULE);
    bad_patch.mutable_patch()->set_patch("\xff");
    db::ModifyMsg copy_from_nowhere;
    copy_from_nowhere.mutable_copy()->mutable_object()->set_object_type(db::RULE);
    copy_from_nowhere.mutable_copy()->set_vdb_id(77);
    // In the "unknown vdb" row vdb 1 exists and 42 does not. The put must not reach vdb 1 either,
    // so the targets have to be checked before anything is stored.
    struct Case {
        const char* name;
        db::ModifyMsg op;
        int32_t code;
    } cases[] = {
        {"no part", empty, AppStatus::INVALID_ARGUMENT},
        {"two parts", two, AppStatus::INVALID_ARGUMENT},
        {"put without object", no_object, AppStatus::INVALID_ARGUMENT},
        {"type 0", PutOp(0, Record("x")), AppStatus::INVALID_ARGUMENT},
        {"patch not a record", bad_patch, AppStatus::INVALID_ARGUMENT},
        {"unknown vdb", PutOp(db::RULE, Record("x"), {1, 42}), AppStatus::NOT_FOUND},
        {"copy source unknown", copy_from_nowhere, AppStatus::NOT_FOUND},
    };
    for (const auto& c : cases) {
        // The good first request of the call must not be applied either.
        Status st = ModifyCall(*db_, client_->ctx(), {Req({PutOp(db::RULE, Record("good"))}), Req({c.op})});
        EXPECT_EQ(st.code(), c.code) << c.name;
        // Zero objects means that neither the bad operation nor the good request sent before it
        // was applied.
        EXPECT_EQ(sim_->ObjectCount(), 0u) << c.name;
    }
    StartSim([] {
        TarnDbSimOptions o;
        // With the limit at 178, type 179 is the first one refused and 178 the last one accepted.
        // The put of 178 also shows that the restarted simulator works.
        o.max_object_type = 178;
        return o;
    }());
    EXPECT_EQ(Modify(Req({PutOp(179, Record("x"))})).code(), AppStatus::INVALID_ARGUMENT)
        << "above the schema";
    EXPECT_EQ(Modify(Req({PutOp(178, Record("x"))})).code(), 0);
}

TEST_F(TarnDbSimTest, BadReadsGetErrorStatuses) {
    EXPECT_EQ(Get(db::RULE, 9)->status.code(), AppStatus::NOT_FOUND);
    // Type 0 means that no type was given and is a bad argument, unlike the unknown vdb 9 above,
    // which is not found.
    EXPECT_EQ(Get(0)->status.code(), AppStatus::INVALID_ARGUMENT);
    EXPECT_EQ(Query(Stmt(db::RULE, {Where("x", WHERE_EQ)}))->status.code(), AppStatus::INVALID_ARGUMENT);
    EXPECT_EQ(Query(Stmt(db::RULE), 9)->status.code(), AppStatus::NOT_FOUND);
    db::QueryRequestMsg none;
    auto q = Unary<db::QueryResponseMsg>(
        [&](const db::QueryRequestMsg& r, Observer<db::QueryResponseMsg>* o) {
            db_->Query(client_->ctx(), r, o);
        },
        none);
    EXPECT_EQ(q->status.code(), AppStatus::INVALID_ARGUMENT) << "no statement";

    // A payload that is not a request fails the call; the server goes on serving.
    ASSERT_EQ(RawCall(db_->channel(), db::TarnDb::method_Get(), "\xff\xff\xff").code(),
              Status::INVALID_ARGUMENT);
    // Uses the same channel as the bad payload before it, so that payload cost its own call and
    // neither the channel nor the server.
    EXPECT_EQ(Get(db::RULE)->status.code(), 0);
}

// ---------------------------------------------------------------------------------
// Monitors.

TEST_F(TarnDbSimTest, MonitorStartsWithSnapshotAndBarrier) {
    ASSERT_EQ(
        Modify(Req({PutOp(db::VIF_STATE, Record("a", 1)), PutOp(db::VIF_STATE, Record("b", 50))})).code(), 0);
    // Opened after the puts, so what is stored already has to arrive in the snapshot. With
    // "greater than 10", b with 50 is in it and a with 1 is not.
    auto mon = OpenMonitor("m1", {Stmt(db::VIF_STATE, {Where("2", WHERE_GT, "10")})});
    auto first = mon->Responses().at(0);
    ASSERT_EQ(first.updates_size(), 1) << "only what the clause matches";
    EXPECT_EQ(first.updates(0).new_value(), Record("b", 50));
    // Snapshot entries look like ordinary puts, so a client can handle them the same way as later
    // changes. The barrier marks the snapshot as complete.
    EXPECT_EQ(first.updates(0).operation(), "put");
    EXPECT_TRUE(first.control().barrier());
    EXPECT_EQ(sim_->MonitorIds(), std::vector<std::string>{"m1"});
}

TEST_F(TarnDbSimTest, ChangesFanOutToMatchingMonitorsOneBarrierPerTransaction) {
    auto all = OpenMonitor("all", {Stmt(db::VIF_STATE), Stmt(db::RULE)});
    // The one monitor here that asks for values; the check of the old record further down depends
    // on it.
    auto eth0 = OpenMonitor("eth0", {Stmt(db::VIF_STATE, {Where("3", WHERE_EQ, "eth0")})}, 1, true);
    auto rules = OpenMonitor("rules", {Stmt(db::RULE)});
    uint32_t other = CreateVDb("other");
    // Watches the same type as "all" but in another vdb, so any message beyond its snapshot would
    // be a change that leaked across vdbs.
    auto elsewhere = OpenMonitor("elsewhere", {Stmt(db::VIF_STATE)}, other);

    // One transaction of three operations.
    ASSERT_EQ(Modify(Req({PutOp(db::VIF_STATE, Record("a", 1, "eth0")),
                          PutOp(db::VIF_STATE, Record("b", 2, "eth1")), PutOp(db::RULE, Record("r"))}))
                  .code(),
              0);
    // Index 0 of each monitor is its snapshot, so the transaction is response 2. Its three changes
    // go out as 3 updates to "all", 1 to "eth0" (a, not b) and 1 to "rules".
    ASSERT_TRUE(all->WaitResponses(2));
    ASSERT_TRUE(eth0->WaitResponses(2));
    ASSERT_TRUE(rules->WaitResponses(2));
    auto a = all->Responses()[1];
    EXPECT_EQ(a.updates_size(), 3);
    EXPECT_TRUE(a.control().barrier());
    EXPECT_EQ(a.control().barrier_id(), 2u) << "the snapshot was barrier 1";
    auto e = eth0->Responses()[1];
    ASSERT_EQ(e.updates_size(), 1);
    EXPECT_EQ(e.updates(0).new_value(), Record("a", 1, "eth0"));
    EXPECT_EQ(rules->Responses()[1].updates_size(), 1);

    // An overwrite that leaves the clause: the eth0 monitor sees it (old value matched),
    // with the old record because it asked for values.
    ASSERT_EQ(Modify(Req({PutOp(db::VIF_STATE, Record("a", 1, "eth2"))})).code(), 0);
    // The new record has eth2 and no longer matches. Matching the old value as well is what lets a
    // client learn that an object has left its view.
    ASSERT_TRUE(eth0->WaitResponses(3));
    EXPECT_EQ(eth0->Responses()[2].updates(0).old_value(), Record("a", 1, "eth0"));
    ASSERT_TRUE(all->WaitResponses(3));
    EXPECT_FALSE(all->Responses()[2].updates(0).has_old_value()) << "values only on request";

    // Two calls' requests: two transactions, two barriers.
    ASSERT_EQ(ModifyCall(*db_, client_->ctx(),
                         {Req({PutOp(db::RULE, Record("r2"))}), Req({PutOp(db::RULE, Record("r3"))})})
                  .code(),
              0);
    // For "rules" the snapshot is 1 and the first transaction 2. The overwrite of a VIF state sent
    // it nothing, so r2 is 3 and r3 is 4. Barrier numbers thus count the messages of one monitor,
    // not the transactions of the database.
    ASSERT_TRUE(rules->WaitResponses(4));
    EXPECT_EQ(rules->Responses()[3].control().barrier_id(), 4u);
    // The VIF changes in vdb 1 never reached the monitor of the other vdb.
    EXPECT_EQ(elsewhere->Responses().size(), 1u);
    EXPECT_EQ(rules->Responses().size(), 4u) << "no message without updates";
}

TEST_F(TarnDbSimTest, DeletesReachMonitorsWithTheOldRecord) {
    ASSERT_EQ(Modify(Req({PutOp(db::RULE, Record("r1"))})).code(), 0);
    auto mon = OpenMonitor("m", {Stmt(db::RULE)});
    db::ModifyMsg del;
    del.mutable_delete_()->mutable_object()->set_object_type(db::RULE);
    del.mutable_delete_()->mutable_object()->set_value(KeyOnly("r1"));
    ASSERT_EQ(Modify(Req({del})).code(), 0);
    ASSERT_TRUE(mon->WaitResponses(2));
    auto u = mon->Responses()[1].updates(0);
    EXPECT_EQ(u.operation(), "delete");
    // This monitor did not ask for values, yet the delete carries the full old record. An
    // overwrite leaves it out in that case, but a delete has no new value to show what went.
    EXPECT_EQ(u.old_value(), Record("r1"));
    EXPECT_FALSE(u.has_new_value());
}

TEST_F(TarnDbSimTest, ConfigureMonitorChangesStatements) {
    auto mon = OpenMonitor("m", {Stmt(db::VIF_STATE, {Where("3", WHERE_EQ, "eth0")})});
    auto configure = [&](const db::ConfigureMonitorRequestMsg& r) {
        return Unary<db::ConfigureMonitorResponseMsg>(
            [&](const db::ConfigureMonitorRequestMsg& q, Observer<db::ConfigureMonitorResponseMsg>* o) {
                db_->ConfigureMonitor(client_->ctx(), q, o);
            },
            r);
    };
    // One request both adds a statement for a new type and edits the clauses of a type already
    // watched. The old clause has to be removed along with adding the new one: a statement needs
    // all its clauses, and no record here has the names eth0 and eth1 at once.
    db::ConfigureMonitorRequestMsg add;
    add.set_monitor_request_id("m");
    *add.add_add()->mutable_object() = Stmt(db::RULE);
    auto* upd = add.add_update();
    upd->set_object_type(db::VIF_STATE);
    *upd->add_remove() = Where("3", WHERE_EQ, "eth0");
    *upd->add_add() = Where("3", WHERE_EQ, "eth1");
    auto r = configure(add);
    ASSERT_EQ(r->status.code(), 0);
    // Two types are watched now, VIF state and rules, and each entry lists the ids of the monitors
    // on it.
    ASSERT_EQ(r->responses.at(0).monitored_size(), 2);
    EXPECT_EQ(r->responses[0].monitored(0).monitor_request_ids(0), "m");

    ASSERT_EQ(Modify(Req({PutOp(db::VIF_STATE, Record("a", 1, "eth0")),
                          PutOp(db::VIF_STATE, Record("b", 1, "eth1")), PutOp(db::RULE, Record("r"))}))
                  .code(),
              0);
    ASSERT_TRUE(mon->WaitResponses(2));
    // Index 1 is the transaction itself: with nothing stored, the change of statements sent no
    // message of its own.
    auto msg = mon->Responses()[1];
    ASSERT_EQ(msg.updates_size(), 2) << "eth1 and the rule, no longer eth0";
    EXPECT_EQ(msg.updates(0).new_value(), Record("b", 1, "eth1"));

    struct Case {
        const char* name;
        db::ConfigureMonitorRequestMsg req;
        int32_t code;
    };
    db::ConfigureMonitorRequestMsg unknown;
    unknown.set_monitor_request_id("nope");
    db::ConfigureMonitorRequestMsg bad_type;
    bad_type.set_monitor_request_id("m");
    // The monitor has statements for VIF state and rules, so there is none for this type that
    // could be updated.
    bad_type.add_update()->set_object_type(db::HOST_CONFIG);
    // Reuses the first request without its update part and adds a clause with an empty path, which
    // validation refuses.
    db::ConfigureMonitorRequestMsg bad_clause = add;
    bad_clause.clear_update();
    *bad_clause.mutable_add(0)->mutable_object()->add_where() = Where("", WHERE_EQ);
    Case cases[] = {{"unknown monitor", unknown, AppStatus::NOT_FOUND},
                    {"update of a type not monitored", bad_type, AppStatus::INVALID_ARGUMENT},
                    {"bad clause", bad_clause, AppStatus::INVALID_ARGUMENT}};
    for (const auto& c : cases) EXPECT_EQ(configure(c.req)->status.code(), c.code) << c.name;
    // The failed requests changed nothing: the clauses set above are still in place, so a
    // record on eth1 and a rule reach the monitor, and one on eth0 does not.
    ASSERT_TRUE(sim_->MonitorIds() == std::vector<std::string>{"m"});
    ASSERT_EQ(Modify(Req({PutOp(db::VIF_STATE, Record("c", 1, "eth0")),
                          PutOp(db::VIF_STATE, Record("d", 1, "eth1")), PutOp(db::RULE, Record("r9"))}))
                  .code(),
              0);
    // The third response is this transaction, which also shows that the refused requests sent the
    // monitor nothing.
    ASSERT_TRUE(mon->WaitResponses(3));
    auto after = mon->Responses()[2];
    ASSERT_EQ(after.updates_size(), 2) << "eth1 and the rule, not eth0";
    EXPECT_EQ(after.updates(0).new_value(), Record("d", 1, "eth1"));
    EXPECT_EQ(after.updates(1).new_value(), Record("r9"));
}

TEST_F(TarnDbSimTest, BadMonitorRequestsAreRefused) {
    // Left empty on purpose: without an object type a statement cannot be matched to anything.
    db::StatementMsg no_type;
    struct Case {
        const char* name;
        std::string id;
        std::vector<db::StatementMsg> statements;
        uint32_t vdb;
        int32_t code;
    } cases[] = {
        {"no id", "", {Stmt(db::RULE)}, 1, AppStatus::INVALID_ARGUMENT},
        {"unknown vdb", "m", {Stmt(db::RULE)}, 33, AppStatus::NOT_FOUND},
        {"no object type", "m", {no_type}, 1, AppStatus::INVALID_ARGUMENT},
        {"two statements for a type", "m", {Stmt(db::RULE), Stmt(db::RULE)}, 1, AppStatus::INVALID_ARGUMENT},
        {"bad clause", "m", {Stmt(db::RULE, {Where("1", 77)})}, 1, AppStatus::INVALID_ARGUMENT},
    };
    // One monitor may have one statement per type, so the repeated rule statement is refused.
    // Operator 77 is refused too: a request is validated when it arrives, while the matcher would
    // merely find no match.
    for (const auto& c : cases) {
        auto mon = OpenMonitor(c.id, c.statements, c.vdb);
        ASSERT_TRUE(mon->Wait()) << c.name;
        EXPECT_EQ(mon->status.code(), c.code) << c.name;
    }
    // A refused request must not leave an entry behind, or its id would seem to be in use.
    EXPECT_EQ(sim_->MonitorCount(), 0u);
}

TEST_F(TarnDbSimTest, DeletingAVdbEndsItsMonitorsWithFailedPrecondition) {
    uint32_t vdb = CreateVDb("v");
    auto mon = OpenMonitor("m", {Stmt(db::RULE)}, vdb);
    // A second monitor in the default vdb, to show that deleting v ends just the streams that
    // watch v.
    auto keep = OpenMonitor("k", {Stmt(db::RULE)});
    ASSERT_EQ(DeleteVDb("v").code(), 0);
    ASSERT_TRUE(mon->Wait());
    EXPECT_EQ(mon->status.code(), Status::FAILED_PRECONDITION);
    EXPECT_FALSE(keep->done());
}

TEST_F(TarnDbSimTest, ReopenedMonitorReplacesTheOldStream) {
    auto old = OpenMonitor("m", {Stmt(db::RULE)});
    // The same id again: the newer stream takes over and the older one ends with status 0, so its
    // client does not see an error. One monitor remains registered, not two.
    auto fresh = OpenMonitor("m", {Stmt(db::RULE)});
    ASSERT_TRUE(old->Wait());
    EXPECT_EQ(old->status.code(), 0) << "ended in order";
    EXPECT_TRUE(sim_->WaitForMonitors(1, kWait));
}

TEST_F(TarnDbSimTest, ClosedStreamsLeaveTheRegistry) {
    auto mon = OpenMonitor("m", {Stmt(db::RULE)});
    // Can be checked at once, because OpenMonitor returns after the snapshot and the snapshot is
    // sent once the monitor is registered.
    ASSERT_EQ(sim_->MonitorCount(), 1u);
    // Closed from the client's side. The server learns of it a little later, so the count is
    // waited for and not read at once.
    db_->channel()->Close(rpc::CLOSE_REASON_LOCAL_CLOSE);
    EXPECT_TRUE(sim_->WaitForMonitors(0, kWait));
    // A change after the stream went is not sent anywhere, and the server stays healthy.
    EXPECT_EQ(sim_->Modify(Req({PutOp(db::RULE, Record("x"))})).code(), 0);
}

// ---------------------------------------------------------------------------------
// The control interface.

TEST_F(TarnDbSimTest, InjectedStatusesAnswerTheNextCalls) {
    struct Case {
        const char* method;
        int32_t code;
        int count;
    } cases[] = {{"Get", 53, 1}, {"Get", 2, 2}, {"Modify", AppStatus::NOT_FOUND, 1}, {"Modify", 5, 1}};
    // Each row asks for count failures and then makes one more call, which has to succeed. For
    // {"Get", 2, 2} that is two calls with code 2 and a third with 0. The extra call also proves
    // that nothing is left over for the next row.
    for (const auto& c : cases) {
        ASSERT_TRUE(sim_->faults().Fail(c.method, c.code, "because", c.count));
        auto call = [&] {
            return std::string(c.method) == "Get" ? Get(db::RULE)->status
                                                  : Modify(Req({PutOp(db::RULE, Record("x"))}));
        };
        for (int i = 0; i < c.count; ++i) {
            Status st = call();
            EXPECT_EQ(st.code(), c.code) << c.method << " " << i;
            EXPECT_EQ(st.message(), "because");
        }
        EXPECT_EQ(call().code(), 0) << c.method << " after the injected ones";
    }
    // An unknown method name is refused, so a misspelt one cannot pass unnoticed.
    EXPECT_FALSE(sim_->faults().Fail("Nope", 2, "", 1));

    // A count of -1 keeps the failure in place until Clear, so three calls in a row all get 14.
    ASSERT_TRUE(sim_->faults().Fail("Echo", 14, "", -1));
    auto health = client_->Health();
    for (int i = 0; i < 3; ++i) {
        auto e = Unary<dm::EchoMsg>(
            [&](const dm::EchoMsg& q, Observer<dm::EchoMsg>* o) { health.Echo(client_->ctx(), q, o); },
            dm::EchoMsg());
        EXPECT_EQ(e->status.code(), 14) << "until cleared";
    }
    sim_->faults().Clear();
    auto e = Unary<dm::EchoMsg>(
        [&](const dm::EchoMsg& q, Observer<dm::EchoMsg>* o) { health.Echo(client_->ctx(), q, o); },
        dm::EchoMsg());
    EXPECT_EQ(e->status.code(), 0);
}

TEST_F(TarnDbSimTest, FailedModifyAppliesNothing) {
    auto mon = OpenMonitor("m", {Stmt(db::RULE)});
    sim_->faults().Fail("Modify", 53, "", 1);
    // The injected status replaces the work of the call: the object is not stored, and the monitor
    // still has nothing but its snapshot.
    EXPECT_EQ(Modify(Req({PutOp(db::RULE, Record("x"))})).code(), 53);
    EXPECT_EQ(sim_->ObjectCount(), 0u);
    EXPECT_EQ(mon->Responses().size(), 1u) << "no update for a failed call";
}

TEST(TarnDbSimDelay, AnswersWaitForTheClock) {
    IoThreads io;
    // Time moves only when the test advances it. The clock and the scheduler are declared before
    // the simulator that uses them, so they are destroyed after it.
    ManualTimerFactory clock;
    rpc::TimerFactoryScheduler scheduler(clock);
    TarnDbSimOptions options;
    options.endpoint = "tcp://127.0.0.1:0";
    options.scheduler = &scheduler;
    TarnDbSim sim(options);
    ASSERT_TRUE(sim.Start());
    Client client(io.io(), sim.endpoint());
    auto stub = client.Db();
    ASSERT_TRUE(stub.channel());
    ASSERT_TRUE(sim.faults().Delay("CreateVDb", 2000ms));

    db::CreateVDbRequestMsg r;
    r.set_name("late");
    Observer<db::CreateVDbResponseMsg> obs;
    stub.CreateVDb(client.ctx(), r, &obs);
    // The request travels over a real connection, so the test waits until the server has set its
    // timer. Advancing the clock earlier would not count towards the delay.
    ASSERT_TRUE(Eventually([&] { return clock.PendingCount() == 1; })) << "the answer was not put off";
    // One millisecond short of the 2000. The wait below runs in real time and gives a premature
    // answer the chance to show up; the single millisecond after it then releases the answer.
    clock.Advance(1999ms);
    EXPECT_FALSE(obs.Wait(200ms)) << "answered before its time";
    clock.Advance(1ms);
    ASSERT_TRUE(obs.Wait());
    EXPECT_EQ(obs.status.code(), 0);
    // The first vdb created after the default one gets id 2.
    EXPECT_EQ(obs.responses.at(0).vdb_id(), 2u);

    // A delayed answer pending at a restart is dropped with the old connection.
    Observer<db::CreateVDbResponseMsg> dropped;
    stub.CreateVDb(client.ctx(), r, &dropped);
    // The delay was set once and applies to this second call too, so a timer is pending again when
    // the restart comes.
    ASSERT_TRUE(Eventually([&] { return clock.PendingCount() == 1; }));
    ASSERT_TRUE(sim.Restart());
    ASSERT_TRUE(dropped.Wait());
    EXPECT_NE(dropped.status.code(), 0);
    EXPECT_EQ(clock.AdvanceToNext(), 0u) << "the timer went with it";
}

TEST_F(TarnDbSimTest, RefusedServiceTurnsChannelsAway) {
    ASSERT_TRUE(sim_->RefuseService("TarnDbOps", true));
    // Refusals use the short service name, while channels are opened with the full one.
    boost::system::error_code ec;
    EXPECT_FALSE(client_->Open("tarvex.zem.tarndb.TarnDbOps", &ec));
    EXPECT_TRUE(ec);
    EXPECT_TRUE(client_->Open("tarvex.zem.daemon.DaemonHealth")) << "the others are served";
    ASSERT_TRUE(sim_->RefuseService("TarnDbOps", false));
    EXPECT_TRUE(client_->Open("tarvex.zem.tarndb.TarnDbOps", &ec)) << ec.message();
    EXPECT_FALSE(sim_->RefuseService("Nope", true));

    // A refusal outlives a restart.
    ASSERT_TRUE(sim_->RefuseService("TarnDb", true));
    ASSERT_TRUE(sim_->Restart());
    // The restart ended the old connection, so a new client tries the same endpoint.
    Client again(io_.io(), sim_->endpoint());
    EXPECT_FALSE(again.Open("tarvex.zem.tarndb.TarnDb"));
    EXPECT_FALSE(sim_->DropService("TarnDb")) << "nothing to drop";
}

TEST_F(TarnDbSimTest, DroppedServiceClosesItsStreamsWithShutdown) {
    std::promise<rpc::CloseReason> closed;
    auto fut = closed.get_future();
    // Set before the drop, so the reason cannot be missed. The callback sets a promise because it
    // runs on another thread.
    db_->SetOnStreamDown([&closed](rpc::CloseReason r) { closed.set_value(r); });
    auto ops = client_->Ops();
    // Atomic because the callback writes it on a transport thread while the test reads it. It
    // should stay false: dropping one service must not touch the channel of another.
    std::atomic<bool> ops_closed{false};
    ops.SetOnStreamDown([&](rpc::CloseReason) { ops_closed = true; });
    auto mon = OpenMonitor("m", {Stmt(db::RULE)});

    ASSERT_TRUE(sim_->DropService("TarnDb"));
    ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(fut.get(), rpc::CLOSE_REASON_SHUTDOWN);
    ASSERT_TRUE(mon->Wait());
    // Unlike a monitor replaced by a newer one, which ends with 0, this one must see an error, so
    // its client knows that the stream was lost.
    EXPECT_NE(mon->status.code(), 0);
    EXPECT_TRUE(sim_->WaitForMonitors(0, kWait));
    // The service is back at once, on the same connection.
    db_ = std::make_unique<db::TarnDb::Stub>(client_->Db());
    ASSERT_TRUE(db_->channel());
    EXPECT_EQ(Get(db::RULE)->status.code(), 0);
    EXPECT_FALSE(ops_closed) << "other services keep their channels";
}

TEST_F(TarnDbSimTest, EndMonitorsWithAChosenCode) {
    uint32_t vdb = CreateVDb("v");
    auto one = OpenMonitor("one", {Stmt(db::RULE)});
    auto two = OpenMonitor("two", {Stmt(db::RULE)}, vdb);
    // Returns how many monitors it ended. With a vdb id it ends those of that vdb, here "two", and
    // leaves "one" open.
    EXPECT_EQ(sim_->EndMonitors(vdb, 12), 1u);
    ASSERT_TRUE(two->Wait());
    EXPECT_EQ(two->status.code(), 12);
    EXPECT_FALSE(one->done());
    // vdb 0 stands for all vdbs: "one" watches vdb 1 and is ended too. A further call then finds
    // nothing and returns 0.
    EXPECT_EQ(sim_->EndMonitors(0, 2), 1u);
    ASSERT_TRUE(one->Wait());
    EXPECT_EQ(one->status.code(), 2);
    EXPECT_EQ(sim_->EndMonitors(0, 9), 0u);
}

TEST_F(TarnDbSimTest, RestartKeepsOrWipesTheContents) {
    ASSERT_EQ(Modify(Req({PutOp(db::RULE, Record("x"))})).code(), 0);
    std::promise<rpc::CloseReason> down;
    db_->SetOnStreamDown([&down](rpc::CloseReason r) { down.set_value(r); });
    auto mon = OpenMonitor("m", {Stmt(db::RULE)});
    net::Endpoint before = sim_->endpoint();

    // With no argument the contents are kept, which the get below shows by still finding one
    // object.
    ASSERT_TRUE(sim_->Restart());
    // Taking the future after the callback may have run is fine, because the promise keeps the
    // value.
    auto fut = down.get_future();
    ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(fut.get(), rpc::CLOSE_REASON_CONNECTION_LOST);
    ASSERT_TRUE(mon->Wait());
    // The options ask for port 0, so the simulator has to remember the port it was given; clients
    // could not find it again otherwise.
    EXPECT_EQ(sim_->endpoint(), before) << "the same port again";
    EXPECT_EQ(sim_->MonitorCount(), 0u);

    // The old connection is gone, so the client and then its stub are made anew. The stub comes
    // second because it opens its channel through the new client.
    client_ = std::make_unique<Client>(io_.io(), sim_->endpoint());
    db_ = std::make_unique<db::TarnDb::Stub>(client_->Db());
    ASSERT_TRUE(db_->channel());
    EXPECT_EQ(Get(db::RULE)->responses.at(0).objects_size(), 1);

    // false wipes the contents, so the same get now finds nothing.
    ASSERT_TRUE(sim_->Restart(false));
    client_ = std::make_unique<Client>(io_.io(), sim_->endpoint());
    db_ = std::make_unique<db::TarnDb::Stub>(client_->Db());
    ASSERT_TRUE(db_->channel());
    EXPECT_EQ(Get(db::RULE)->responses.at(0).objects_size(), 0);

    sim_->Stop();
    EXPECT_FALSE(sim_->running());
    // A stopped simulator has no endpoint to offer; it gets a valid one when it is started.
    EXPECT_FALSE(sim_->endpoint().valid());
    ASSERT_TRUE(sim_->Start());
    EXPECT_FALSE(sim_->Start()) << "already serving";
}

TEST(TarnDbSimStart, FailsCleanlyOnABusyOrBadEndpoint) {
    TarnDbSimOptions options;
    options.endpoint = "tcp://127.0.0.1:0";
    TarnDbSim first(options);
    ASSERT_TRUE(first.Start());
    // The text of the first simulator's endpoint holds the real port, so the second one tries to
    // bind a port that is in use.
    options.endpoint = first.endpoint().text();
    TarnDbSim second(options);
    EXPECT_FALSE(second.Start());
    EXPECT_FALSE(second.running());
    options.endpoint = "bogus://";
    TarnDbSim third(options);
    EXPECT_FALSE(third.Start());
}

TEST_F(TarnDbSimTest, ReceivedCallsAreLogged) {
    Get(db::RULE, 0);
    ASSERT_EQ(Modify(Req({PutOp(db::RULE, Record("x"))})).code(), 0);
    auto rx = sim_->Received();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[0].rfind("Get ", 0), 0u);
    EXPECT_NE(rx[0].find("object_type: RULE"), std::string::npos);
    // A Modify call can carry several requests and is logged as a list, hence the bracket that Get
    // does not have.
    EXPECT_EQ(rx[1].rfind("Modify [", 0), 0u);
    // A huge request is logged cut short.
    Get(db::RULE, 0, std::string(3 * TarnDbSim::kMaxReceivedText, 'k'));
    rx = sim_->Received();
    ASSERT_EQ(rx.size(), 3u);
    // The text is cut at the limit and three more characters follow it, so the entry is the limit
    // plus 3 long, although the query alone had three times the limit.
    EXPECT_EQ(rx[2].size(), TarnDbSim::kMaxReceivedText + 3);
}

// ---------------------------------------------------------------------------------
// The text control interface.

// "put" stores the object as a client's put would: monitors see it and reads find it; a bad
// type or value changes nothing.
TEST_F(TarnDbSimTest, PutCommandStoresAnObjectThatMonitorsSee) {
    auto mon = OpenMonitor("m", {Stmt(db::RULE)});
    SimCommands commands(*sim_);
    std::string hex;
    // Writes each byte as two hex digits, high half first; Record("r9") starts with 0a 02 72 39,
    // the tag and length of field 1 and then "r9". The bytes are read as unsigned, because a
    // negative char would give an index outside the digit table.
    for (unsigned char c : Record("r9")) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    // Dropping the first digit leaves an odd number of digits, which cannot be split into bytes. A
    // put without a value does not fit the form of the command and is answered as unknown. The
    // good row comes first, so the single stored object at the end shows that the bad rows added
    // nothing.
    const struct {
        std::string line;
        const char* reply;
    } cases[] = {
        {"put " + std::to_string(db::RULE) + " " + hex, "ok"},
        {"put " + std::to_string(db::RULE) + " " + hex.substr(1), "error: bad value"},
        {"put " + std::to_string(db::RULE) + " zz", "error: bad value"},
        {"put 0 " + hex, "error: bad object type"},
        {"put 9999 " + hex, "error: unknown object type"},
        {"put " + std::to_string(db::RULE), "error: unknown command"},
    };
    for (const auto& c : cases) {
        const std::string reply = commands.Execute(c.line);
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.line << " -> " << reply;
    }
    ASSERT_TRUE(mon->WaitResponses(2));
    const auto u = mon->Responses()[1].updates(0);
    EXPECT_EQ(u.operation(), "put");
    EXPECT_EQ(u.new_value(), Record("r9"));
    const auto stored = sim_->Objects(1, db::RULE);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value(), Record("r9"));
}

TEST(TarnDbSimCommands, ParsesAndRunsCommands) {
    TarnDbSimOptions options;
    options.endpoint = "tcp://127.0.0.1:0";
    TarnDbSim sim(options);
    ASSERT_TRUE(sim.Start());
    SimCommands commands(sim);
    // The log level is a global shared by the whole test program. It is put back below, so the
    // tests that run later keep their own level.
    int saved_level = sim_log_level;
    // The rows form one session and depend on their order: "start" succeeds after "stop" and then
    // fails while the simulator is running. "refuse Nope" and "fail Bogus" have the right form but
    // unknown names, so they get their own errors and not "unknown command".
    struct Case {
        const char* line;
        const char* reply_prefix;
    } cases[] = {
        {"status", "ok running tcp://127.0.0.1:"},
        {"refuse TarnDbOps", "ok"},
        {"status", "ok running"},
        {"accept TarnDbOps", "ok"},
        {"refuse Nope", "error: unknown service"},
        {"drop DaemonHealth", "ok"},
        {"fail Get 53 2 server busy", "ok"},
        {"fail Get x", "error: bad code"},
        {"fail Get 2 -5", "error: bad count"},
        {"fail Bogus 2", "error: unknown method"},
        {"delay Query 100", "ok"},
        {"delay Query -1", "error: bad delay"},
        {"clear", "ok"},
        {"end-monitors 2", "ok 0"},
        {"end-monitors 2 0", "error: bad vdb"},
        {"restart", "ok"},
        {"received", "ok"},
        {"log-level 9", "error: bad level"},
        {"log-level 3", "ok"},
        {"", "error: empty command"},
        {"frobnicate", "error: unknown command"},
        {"status extra", "error: unknown command"},
        {"stop", "ok"},
        {"status", "ok stopped"},
        {"start", "ok"},
        {"start", "error"},
        {"help", "commands:"},
    };
    for (const auto& c : cases) {
        std::string reply = commands.Execute(c.line);
        // Searching backwards from position 0 can match at the very start alone, so this is a test
        // for "begins with".
        EXPECT_EQ(reply.rfind(c.reply_prefix, 0), 0u) << "'" << c.line << "' -> '" << reply << "'";
    }
    // The refused level 9 left no trace, and the accepted 3 reached the global.
    EXPECT_EQ(sim_log_level, 3);
    sim_log_level = saved_level;
    commands.Execute("refuse TarnDb");
    EXPECT_NE(commands.Execute("status").find("refusing=TarnDb"), std::string::npos);
}

// ---------------------------------------------------------------------------------
// The program: a child process driven through its control socket.

class SimProcess {
  public:
    // Returns without waiting for the child to be ready. The first Command does that by trying the
    // control socket until it answers.
    explicit SimProcess(const std::string& control) : control_(control) {
        std::string binary = std::string(ZEM_BINARY_DIR) + "/hostsim/tarndb/zem-tarndb-sim";
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child gets an empty standard input, so it cannot take input meant for the test
            // run.
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::execl(binary.c_str(), binary.c_str(), "--listen", "tcp://127.0.0.1:0", "--control",
                    control.c_str(), "--log-level", "2", static_cast<char*>(nullptr));
            // Reached only if the program could not be started. _exit leaves without running the
            // exit handlers or flushing the buffers that the child copied from the test program.
            _exit(127);
        }
    }
    ~SimProcess() {
        // Covers a test that stops early: the child is killed and collected, so none is left
        // running. After Terminate pid_ is -1 and nothing is done, as the number could by then
        // belong to another process.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // One command and its reply (up to the empty line); "" when the socket is not there.
    std::string Command(const std::string& line) {
        if (fd_ < 0) {
            // Up to 1000 tries with 10 ms between them, so about 10 seconds for the child to
            // create its socket. Once connected, later commands use the same connection.
            for (int i = 0; i < 1000 && fd_ < 0; ++i) {
                // A new socket for each try, because POSIX leaves the state of a socket undefined
                // after a failed connect.
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", control_.c_str());
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                    fd_ = fd;
                    break;
                }
                ::close(fd);
                std::this_thread::sleep_for(10ms);  // the child is still starting
            }
            if (fd_ < 0) return "";
        }
        std::string out = line + "\n";
        if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "";
        std::string reply;
        char c;
        // A reply ends with an empty line, that is, two line breaks in a row. The size is tested
        // first, because size() - 2 would wrap around on a shorter text and compare would throw.
        while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\n") != 0) {
            // Reads one byte at a time so that nothing beyond the end of this reply is taken from
            // the socket. If the connection ends early, the part received so far is returned.
            if (::read(fd_, &c, 1) != 1) return reply;
            reply += c;
        }
        // Cuts off the two line breaks, so "ok\n\n" is returned as "ok".
        return reply.substr(0, reply.size() - 2);
    }

    // SIGTERM; the exit status, or -1.
    int Terminate() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Tells the destructor that the child has been collected.
        pid_ = -1;
        // A child ended by a signal gives -1 and not an exit code. The 0 expected in the test
        // below therefore means that the program caught SIGTERM and finished by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    std::string control_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

TEST(TarnDbSimProgram, ServesAndTakesCommandsOnItsControlSocket) {
    const char* tmp = std::getenv("ZEM_TEST_TMP");
    std::string dir = tmp ? tmp : "/tmp";
    ::mkdir(dir.c_str(), 0755);
    // The process id in the name keeps test runs that share the directory from using the same
    // socket.
    std::string control = dir + "/tarndb-sim-" + std::to_string(::getpid()) + ".sock";
    SimProcess proc(control);
    // Also serves as the wait for the start: once it has an answer, the socket file exists and can
    // be examined.
    std::string status = proc.Command("status");
    ASSERT_EQ(status.rfind("ok running tcp://127.0.0.1:", 0), 0u) << status;
    struct stat st {};
    ASSERT_EQ(::stat(control.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner may drive the database";
    std::string ep = status.substr(std::strlen("ok running "));
    ep = ep.substr(0, ep.find(' '));

    IoThreads io;
    Client client(io.io(), net::Endpoint(ep));
    auto health = client.Health();
    ASSERT_TRUE(health.channel());
    auto echo = [&] {
        dm::EchoMsg m;
        m.set_text("hi");
        return Unary<dm::EchoMsg>(
            [&](const dm::EchoMsg& q, Observer<dm::EchoMsg>* o) { health.Echo(client.ctx(), q, o); }, m);
    };
    EXPECT_EQ(echo()->responses.at(0).text(), "hi");
    // Asks for code 53 once, with "busy" as message. The echo before it succeeded, so the failure
    // after it comes from the command that went through the control socket.
    EXPECT_EQ(proc.Command("fail Echo 53 1 busy"), "ok");
    EXPECT_EQ(echo()->status.code(), 53);
    EXPECT_EQ(proc.Command("bogus").rfind("error:", 0), 0u);
    std::string rx = proc.Command("received");
    // Requests are logged in protobuf's text form, so the field name and the quoted value can be
    // searched for.
    EXPECT_NE(rx.find("Echo text: \"hi\""), std::string::npos) << rx;
    // Has to come before the last check, as the program removes its socket while it shuts down.
    EXPECT_EQ(proc.Terminate(), 0);
    EXPECT_NE(::access(control.c_str(), F_OK), 0) << "the socket is removed at exit";
}

}  // namespace
}  // namespace zem::hostsim::tarndb
