// A configuration-database server for the client's tests: the three services on a
// real loopback socket, recording what they receive and answering as a test
// scripts them, plus the client side (a provider on a manual clock with its RPC
// facility and stub factory) and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "proto/daemon.zem.pb.h"
#include "proto/tarndb.zem.pb.h"
#include "rpc/stub_factory.h"
#include "tarndb/log_level.h"
#include "tarndb/tarndb_client.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/rpc/loopback.h"

namespace zem::tarndb::testing {

using namespace tarvex::zem::tarndb;
using tarvex::zem::daemon::DaemonHealth;
using tarvex::zem::daemon::EchoMsg;

using test_support::Eventually;

// Two echo round trips on the client's one connection to the server. Frames travel in
// order on it and the server handles them in order, so after the first the client has
// handled every answer the server wrote before it, and after the second the server has
// seen every call the client made while handling those. False when the client holds
// no echo stub or an answer does not come within 10 s.
inline bool Settle(TarnDbClient& client) {
    for (int i = 0; i < 2; ++i) {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        if (!client.Echo("settle", [answered](const std::string&, const rpc::Status&) { *answered = true; }))
            return false;
        if (!Eventually([&] { return answered->load(); })) return false;
    }
    return true;
}

class FakeTarnDb : public TarnDb::Service {
  public:
    struct MonitorStream {
        MonitorRequestMsg request;
        rpc::ServerCallHandle<MonitorResponseMsg> handle;
    };

    void Modify(const rpc::ServerContext&, const std::vector<ModifyRequestMsg>& requests,
                rpc::ServerCallHandle<ModifyResponseMsg> handle) override {
        int32_t code = 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            modify_calls.push_back(requests);
            if (!modify_codes.empty()) {
                code = modify_codes.front();
                modify_codes.pop_front();
            }
        }
        if (code == 0) {
            handle.writer()->Last(ModifyResponseMsg());
        } else {
            handle.writer()->Error(rpc::AppStatus(code));
        }
    }
    void Get(const rpc::ServerContext&, const GetRequestMsg& request,
             rpc::ServerCallHandle<GetResponseMsg> handle) override {
        {
            std::lock_guard<std::mutex> lock(mu);
            gets.push_back(request);
        }
        // Two messages: the client must collect both.
        for (const auto& o : request.objects()) {
            GetResponseMsg r;
            auto* obj = r.add_objects();
            obj->set_object_type(o.object_type());
            obj->set_value(o.query());
            handle.writer()->Next(r);
        }
        handle.writer()->Done();
    }
    void Query(const rpc::ServerContext&, const QueryRequestMsg& request,
               rpc::ServerCallHandle<QueryResponseMsg> handle) override {
        {
            std::lock_guard<std::mutex> lock(mu);
            queries.push_back(request);
        }
        QueryResponseMsg r;
        r.add_objects()->set_object_type(request.statement().object_type());
        handle.writer()->Last(r);
    }
    void Monitor(const rpc::ServerContext&, const MonitorRequestMsg& request,
                 rpc::ServerCallHandle<MonitorResponseMsg> handle) override {
        std::lock_guard<std::mutex> lock(mu);
        monitors.push_back({request, handle});
    }
    void ConfigureMonitor(const rpc::ServerContext&, const ConfigureMonitorRequestMsg& request,
                          rpc::ServerCallHandle<ConfigureMonitorResponseMsg> handle) override {
        {
            std::lock_guard<std::mutex> lock(mu);
            configures.push_back(request);
        }
        handle.writer()->Last(ConfigureMonitorResponseMsg());
    }
    void CreateVDb(const rpc::ServerContext&, const CreateVDbRequestMsg& request,
                   rpc::ServerCallHandle<CreateVDbResponseMsg> handle) override {
        if (request.name() == "fail") {
            handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::APPLICATION_ERROR));
            return;
        }
        CreateVDbResponseMsg r;
        r.set_vdb_id(42);
        handle.writer()->Last(r);
    }
    void DeleteVDb(const rpc::ServerContext&, const DeleteVDbRequestMsg& request,
                   rpc::ServerCallHandle<DeleteVDbResponseMsg> handle) override {
        {
            std::lock_guard<std::mutex> lock(mu);
            deleted.push_back(request.name());
        }
        handle.writer()->Last(DeleteVDbResponseMsg());
    }
    void GetVDbId(const rpc::ServerContext&, const GetVDbIdRequestMsg& request,
                  rpc::ServerCallHandle<GetVDbIdResponseMsg> handle) override {
        GetVDbIdResponseMsg r;
        {
            std::lock_guard<std::mutex> lock(mu);
            vdb_lookups.push_back(request);
        }
        for (const auto& n : request.names()) {
            auto* v = r.add_vdbs();
            v->set_name(n);
            v->set_vdb_id(7);
        }
        handle.writer()->Last(r);
    }

    size_t modify_call_count() {
        std::lock_guard<std::mutex> lock(mu);
        return modify_calls.size();
    }
    size_t monitor_count() {
        std::lock_guard<std::mutex> lock(mu);
        return monitors.size();
    }
    size_t configure_count() {
        std::lock_guard<std::mutex> lock(mu);
        return configures.size();
    }

    std::mutex mu;
    std::deque<int32_t> modify_codes;
    std::vector<std::vector<ModifyRequestMsg>> modify_calls;
    std::vector<GetRequestMsg> gets;
    std::vector<QueryRequestMsg> queries;
    std::vector<MonitorStream> monitors;
    std::vector<ConfigureMonitorRequestMsg> configures;
    std::vector<std::string> deleted;
    std::vector<GetVDbIdRequestMsg> vdb_lookups;
};

// Answers the schema requests with the scripted texts; with `silent` set it never
// answers (the client's time-outs decide).
class FakeOps : public TarnDbOps::Service {
  public:
    void GetSchema(const rpc::ServerContext&, const GetSchemaRequestMsg&,
                   rpc::ServerCallHandle<GetSchemaResponseMsg> handle) override {
        std::lock_guard<std::mutex> lock(mu);
        ++schema_calls;
        if (schema_silent) {
            held_schema.push_back(handle);
            return;
        }
        GetSchemaResponseMsg r;
        r.set_name("tarndb");
        r.set_schema(schema);
        handle.writer()->Last(r);
    }
    void GetSchemaVersion(const rpc::ServerContext&, const GetSchemaVersionRequestMsg&,
                          rpc::ServerCallHandle<GetSchemaVersionResponseMsg> handle) override {
        std::lock_guard<std::mutex> lock(mu);
        ++version_calls;
        if (version_silent) {
            held_version.push_back(handle);
            return;
        }
        GetSchemaVersionResponseMsg r;
        r.set_version(version);
        handle.writer()->Last(r);
    }
    std::mutex mu;
    std::string schema = "enum ObjectType {\n  A = 1;\n  B = 250;\n}";
    std::string version = "3.1.2";
    bool schema_silent = false;
    bool version_silent = false;
    int schema_calls = 0;
    int version_calls = 0;
    std::vector<rpc::ServerCallHandle<GetSchemaResponseMsg>> held_schema;
    std::vector<rpc::ServerCallHandle<GetSchemaVersionResponseMsg>> held_version;
};

class FakeHealth : public DaemonHealth::Service {
  public:
    void Echo(const rpc::ServerContext&, const EchoMsg& request,
              rpc::ServerCallHandle<EchoMsg> handle) override {
        handle.writer()->Last(request);
    }
};

// The three services on one endpoint; `with_ops` / `with_health` false leaves the
// operations / daemon health service out (its stub is then never created).
class TestDbServer {
  public:
    explicit TestDbServer(const std::string& endpoint = "tcp://127.0.0.1:0", bool with_ops = true,
                          bool with_health = true) {
        auto builder = provider_.rpc().NewServerBuilder();
        builder->AddListeningEndpoint(net::Endpoint(endpoint));
        builder->RegisterService(&db);
        if (with_ops) builder->RegisterService(&ops);
        if (with_health) builder->RegisterService(&health);
        server_ = builder->BuildStarted();
    }
    // The held server calls end with the server and are dropped before its provider.
    ~TestDbServer() {
        Stop();
        {
            std::lock_guard<std::mutex> lock(db.mu);
            db.monitors.clear();
        }
        std::lock_guard<std::mutex> lock(ops.mu);
        ops.held_schema.clear();
        ops.held_version.clear();
    }
    std::string endpoint() const { return server_->listening_endpoints().at(0).text(); }
    void Stop() {
        if (server_) server_->Stop();
    }
    // Closes every socket of the server, as when its process dies.
    void Kill() {
        Stop();
        provider_.rpc().Shutdown();
    }

    FakeTarnDb db;
    FakeOps ops;
    FakeHealth health;

  private:
    rpc::testing::LoopbackProvider provider_;
    std::unique_ptr<rpc::Server> server_;
};

// The client's side: a provider whose timers run on a manual clock and whose
// dispatcher runs on two threads, an RPC facility on its own thread, the factory.
class ClientSide {
  public:
    ClientSide() : provider_(ManualConfig(), "tarndb-test") {
        provider_.RunAsync(2);
        rpc_ = std::make_unique<rpc::testing::LoopbackProvider>();
        factory_ = std::make_unique<rpc::StubFactory>(rpc_->rpc().transport(), rpc_->rpc().channel_factory(),
                                                      provider_.dispatcher(), provider_.timers());
    }
    // The RPC thread goes first: stub requests in flight still use the factory.
    ~ClientSide() {
        client.reset();
        rpc_.reset();
        provider_.StopAndWait();
        factory_.reset();
    }

    boost::shared_ptr<TarnDbClient> Make(const std::string& endpoint, bool default_session = true,
                                         bool session_creation = true, bool check_schema = false,
                                         boost::recursive_mutex* lock = nullptr) {
        client =
            boost::make_shared<TarnDbClient>("tarndb-test", net::Endpoint(endpoint), provider_, *factory_,
                                             lock, default_session, session_creation, check_schema);
        return client;
    }
    bool WaitState(TarnDbClient::State state) {
        return Eventually([&] { return client->state() == state; });
    }
    void Advance(std::chrono::nanoseconds by) { provider_.manual_timers()->Advance(by); }
    ManualTimerFactory& clock() { return *provider_.manual_timers(); }
    // Polls `done`; whenever the earliest timer of the client's clock is due exactly the next
    // of `delays` from now, steps the clock by that much (each delay at most once, in order).
    // False after the bounded wait: a timer armed at another delay is never stepped, so a
    // wrong delay fails here.
    bool EventuallyStepping(const std::function<bool()>& done,
                            std::vector<std::chrono::milliseconds> delays) {
        size_t stepped = 0;
        return Eventually([&] {
            if (done()) return true;
            auto next = clock().NextDue();
            if (stepped < delays.size() && next && *next - clock().Now() == delays[stepped])
                clock().Advance(delays[stepped++]);
            return false;
        });
    }
    // Polls `done`, stepping the clock to each timer the client arms that is due within
    // `longest`: for runs where retries of several delays overlap and their number depends on
    // when a restart lands.
    bool EventuallyAdvancing(const std::function<bool()>& done, std::chrono::milliseconds longest) {
        return Eventually([&] {
            if (done()) return true;
            auto next = clock().NextDue();
            if (next && *next - clock().Now() <= longest) clock().AdvanceToNext();
            return false;
        });
    }
    AsioZemProvider& provider() { return provider_; }

    boost::shared_ptr<TarnDbClient> client;

  private:
    static boost::property_tree::ptree ManualConfig() {
        boost::property_tree::ptree config;
        config.put("provider.manual_clock", true);
        return config;
    }
    AsioZemProvider provider_;
    std::unique_ptr<rpc::testing::LoopbackProvider> rpc_;
    std::unique_ptr<rpc::StubFactory> factory_;
};

// Captures the log lines with every level of the client and the process at debug.
class TdbLogCapture : public test_support::DebugLogCapture {
  public:
    TdbLogCapture() { WithLibraryLevel(library_log_level, LOG_LEVEL_DEBUG); }
};

}  // namespace zem::tarndb::testing
