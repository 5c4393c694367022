// Stub creation and calls over real loopback sockets against servers built with
// ServerBuilder; retry and time-out timers run on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/daemon.zem.pb.h"
#include "proto/tarndb.zem.pb.h"
#include "rpc/async_call.h"
#include "rpc/stub_factory.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/rpc/loopback.h"

namespace zem::rpc {
namespace {

using tarvex::zem::daemon::DaemonHealth;
using tarvex::zem::daemon::EchoMsg;
using tarvex::zem::tarndb::ModifyRequestMsg;
using tarvex::zem::tarndb::ModifyResponseMsg;
using tarvex::zem::tarndb::TarnDb;
using tarvex::zem::tarndb::TarnDbOps;

// Keeps no state between calls, so it needs no lock and one instance can serve a whole test.
class EchoService : public DaemonHealth::Service {
  public:
    void Echo(const ServerContext&, const EchoMsg& request, ServerCallHandle<EchoMsg> handle) override {
        handle.writer()->Last(request);
    }
};

// Answers every Modify call with one response and records the requests it got.
class ModifyService : public TarnDb::Service {
  public:
    // The requests of a call arrive together as one vector, so a client stream without any request
    // still counts as one call.
    void Modify(const ServerContext&, const std::vector<ModifyRequestMsg>& requests,
                ServerCallHandle<ModifyResponseMsg> handle) override {
        {
            // The record is complete before the answer is written, so a client that has seen its
            // final status can check it.
            std::lock_guard<std::mutex> lock(mu);
            // Keeps the number of modify entries, not the message. The batch test gives each
            // request a different number, which makes the order visible.
            for (const auto& r : requests) received.push_back(r.modify_size());
            ++calls;
        }
        handle.writer()->Last(ModifyResponseMsg());
    }
    std::mutex mu;
    std::vector<int> received;
    int calls = 0;
};

// A started server on its own provider; Stop frees the port.
class TestServer {
  public:
    // BuildStarted may leave server_ null, so tests check started() where a start could fail;
    // endpoint() and Stop() dereference it unchecked. The default port 0 takes a free port, while
    // the retry tests pass a fixed endpoint that the client already tried.
    explicit TestServer(ServiceBase* service, const std::string& endpoint = "tcp://127.0.0.1:0") {
        auto builder = provider_.rpc().NewServerBuilder();
        builder->AddListeningEndpoint(net::Endpoint(endpoint));
        builder->RegisterService(service);
        server_ = builder->BuildStarted();
    }
    bool started() const { return server_ != nullptr; }
    // Asks the server for the address it listens on, because the requested one may only say port
    // 0.
    std::string endpoint() const { return server_->listening_endpoints().at(0).text(); }
    void Stop() { server_->Stop(); }

  private:
    // Declared before server_ and therefore destroyed after it, so the server does not outlive the
    // provider that built it.
    testing::LoopbackProvider provider_;
    std::unique_ptr<Server> server_;
};

// Collects the answers and the final status of one call. Tests poll done without the lock and read
// the other fields once it is true.
template <class R>
class Recorder : public CallObserver<R> {
  public:
    void Next(const R& r) override {
        std::lock_guard<std::mutex> lock(mu);
        responses.push_back(r);
    }
    void CallStatus(const Status& s) override {
        std::lock_guard<std::mutex> lock(mu);
        final_status = s;
        // Set last: whoever sees done as true also sees the final_status and the responses written
        // before it.
        done = true;
    }
    std::mutex mu;
    std::vector<R> responses;
    Status final_status;
    std::atomic<bool> done{false};
};

// Receives the result of one stub creation. The callback holds this, so the object must stay in
// place until the creation has ended. The initial status is already a failure, so status means
// something only once calls is above zero.
template <class Stub>
struct Outcome {
    std::atomic<int> calls{0};
    boost::optional<Stub> stub;
    StubCreationStatus status = STUB_CREATION_FAILURE;
    StubFactory::Callback<Stub> Callback() {
        return [this](const boost::optional<Stub>& s, StubCreationStatus st) {
            stub = s;
            status = st;
            // Counted last, after stub and status are in place, because the tests wait on calls. A
            // count instead of a flag lets them detect a second callback.
            ++calls;
        };
    }
};

TEST(StubFactoryTest, DaemonHealthStubAnswersEchoOverTcp) {
    test_support::DebugLogCapture logs;
    EchoService service;
    TestServer server(&service);
    ASSERT_TRUE(server.started());
    testing::ClientSide client;

    Outcome<DaemonHealth::Stub> outcome;
    client.factory.create<DaemonHealth::Stub>("tarndb-client", server.endpoint(), outcome.Callback());
    // The outcome is posted to the manual dispatcher, which runs only inside WaitFor or
    // RunPending. The count is therefore still zero here, however fast the connection is.
    EXPECT_EQ(outcome.calls, 0) << "the callback never runs inside create";
    ASSERT_TRUE(client.WaitFor([&] { return outcome.calls > 0; })) << logs.All();
    ASSERT_EQ(outcome.status, STUB_CREATION_SUCCESS) << logs.All();
    ASSERT_TRUE(outcome.stub);
    EXPECT_EQ(outcome.stub->channel()->service_name(), "tarvex.zem.daemon.DaemonHealth");

    Recorder<EchoMsg> observer;
    EchoMsg request;
    request.set_text("hello");
    DaemonHealth::Stub copy = *outcome.stub;  // copies share the channel
    copy.Echo(ClientContext(), request, &observer);
    ASSERT_TRUE(client.WaitFor([&] { return observer.done.load(); }));
    EXPECT_EQ(observer.final_status.code(), Status::OK);
    ASSERT_EQ(observer.responses.size(), 1u);
    EXPECT_EQ(observer.responses[0].text(), "hello");

    // The creator's log lines carry the short service name, the endpoint and the client id,
    // whereas the channel reports the full service name.
    const std::string name = "RpcStubCreator[DaemonHealth, " + server.endpoint() + ", tarndb-client]";
    EXPECT_EQ(logs.Count(name + " Initiating stub creation"), 1u);
    EXPECT_EQ(logs.Count(name + " Stub creation timeout is infinite"), 1u);
    EXPECT_EQ(logs.Count(name + " Successfully created stub"), 1u);
    // The creation had no time-out and needed no retry, so no timer may be left on the manual
    // clock.
    EXPECT_EQ(client.timers.PendingCount(), 0u);
}

// Three different causes must look the same to the caller: one callback, a failure status and no
// stub. Only the log lines tell them apart.
TEST(StubFactoryTest, FailuresEndInOneFailureOutcome) {
    struct Case {
        const char* name;
        bool shut_down;
        std::string endpoint;
        std::vector<std::string> want_lines;
    };
    // A port held bound and never listened on: nothing answers there during the test.
    const test_support::RefusingPort refusing;
    ASSERT_TRUE(refusing.ok());
    const std::string free_ep = refusing.endpoint();
    const std::vector<Case> cases = {
        {"no retry and nothing listening",
         false,
         free_ep,
         {"Maximum number of attempts reached", "Failed to create stub in time"}},
        {"unparsable endpoint",
         false,
         "bogus",
         {"Maximum number of attempts reached", "Failed to create stub in time"}},
        {"transport shut down",
         true,
         free_ep,
         {"Transport is shutdown. Not scheduling channel request.", "Failed to create stub in time"}},
    };
    // A fresh log capture and client for each case keep the expected counts at exactly one and
    // confine the transport shutdown to its own case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::DebugLogCapture logs;
        testing::ClientSide client;
        if (c.shut_down) client.provider.rpc().Shutdown();
        Outcome<TarnDb::Stub> outcome;
        // With attempts left a shut-down transport still fails at once.
        RetryPolicy policy = c.shut_down ? RetryPolicy(10, 10, 1.0, 5) : StubFactory::NoRetry;
        client.factory.create<TarnDb::Stub>("tarndb-client", c.endpoint, ClientContext(), outcome.Callback(),
                                            policy, RpcChannelOptions(), std::chrono::milliseconds(0));
        ASSERT_TRUE(client.WaitFor([&] { return outcome.calls > 0; }));
        EXPECT_EQ(outcome.status, STUB_CREATION_FAILURE);
        EXPECT_FALSE(outcome.stub);
        // A count of one also rules out a repeated attempt, which would log the line again.
        for (const auto& line : c.want_lines) EXPECT_EQ(logs.Count(line), 1u) << line;
        EXPECT_EQ(client.timers.PendingCount(), 0u);
        // Runs whatever is still queued, so that a second callback would show up in the count
        // below.
        client.dispatcher.RunPending();
        EXPECT_EQ(outcome.calls, 1);
    }
}

// The server accepts the connection but does not offer TarnDbOps, so the failure comes from the
// request for the service. The manual clock is not advanced, so the result must arrive without
// waiting for a retry.
TEST(StubFactoryTest, ServiceMissingOnTheServerIsAFailedRequest) {
    EchoService service;  // serves DaemonHealth only
    TestServer server(&service);
    testing::ClientSide client;
    Outcome<TarnDbOps::Stub> outcome;
    client.factory.create<TarnDbOps::Stub>("tarndb-client", server.endpoint(), outcome.Callback());
    ASSERT_TRUE(client.WaitFor([&] { return outcome.calls > 0; }));
    EXPECT_EQ(outcome.status, STUB_CREATION_FAILURE);
}

TEST(StubFactoryTest, RetryAfterTheDelayReachesAServerThatCameUp) {
    test_support::DebugLogCapture logs;
    // The server comes up later on a socket path of the test's own.
    const test_support::UnusedEndpoint unused;
    const std::string ep = unused.text();
    testing::ClientSide client;
    Outcome<DaemonHealth::Stub> outcome;
    // The retry is due after 200 ms and the time-out after 5000 ms, so the retry comes first on
    // the manual clock.
    client.factory.create<DaemonHealth::Stub>("r", ep, ClientContext(), outcome.Callback(),
                                              RetryPolicy(200, 200, 1.0, 3), RpcChannelOptions(),
                                              std::chrono::milliseconds(5000));
    // The first request fails and a retry is armed beside the time-out.
    ASSERT_TRUE(client.WaitFor([&] { return client.timers.PendingCount() == 2; }));
    EXPECT_EQ(logs.Count("Scheduling channel request in 200 ms"), 1u);

    EchoService service;
    // The server must be up before the clock moves, since the step of 200 ms fires the retry at
    // once. In the other order the second attempt would also find nobody.
    TestServer server(&service, ep);
    ASSERT_TRUE(server.started());
    client.timers.Advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(client.WaitFor([&] { return outcome.calls > 0; }));
    EXPECT_EQ(outcome.status, STUB_CREATION_SUCCESS);
    // Success cancelled the time-out.
    EXPECT_EQ(client.timers.PendingCount(), 0u);
    // Moves the clock to 10200 ms, well past the 5000 ms limit. A time-out that had survived the
    // success would fire here and raise the call count.
    client.timers.Advance(std::chrono::milliseconds(10000));
    client.dispatcher.RunPending();
    EXPECT_EQ(outcome.calls, 1);
}

// The reverse of the previous timing: the retry is due at 1000 ms but the time-out at 500 ms, so
// the creation fails while its retry is still armed.
TEST(StubFactoryTest, TimeOutWhileWaitingToRetryPostsFailureAndClosesTheLateChannel) {
    test_support::DebugLogCapture logs;
    // The server comes up later on a socket path of the test's own.
    const test_support::UnusedEndpoint unused;
    const std::string ep = unused.text();
    testing::ClientSide client;
    Outcome<DaemonHealth::Stub> outcome;
    client.factory.create<DaemonHealth::Stub>("r", ep, ClientContext(), outcome.Callback(),
                                              RetryPolicy(1000, 1000, 1.0, 3), RpcChannelOptions(),
                                              std::chrono::milliseconds(500));
    ASSERT_TRUE(client.WaitFor([&] { return client.timers.PendingCount() == 2; }));
    // Reaches the time-out exactly and leaves the retry with 500 ms to go.
    client.timers.Advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(client.WaitFor([&] { return outcome.calls > 0; }));
    EXPECT_EQ(outcome.status, STUB_CREATION_FAILURE);
    EXPECT_EQ(logs.Count("Timeout reached (500 ms)"), 1u);

    // The retry still fires; its channel opens and is closed as not needed.
    EchoService service;
    TestServer server(&service, ep);
    ASSERT_TRUE(server.started());
    // The second step brings the clock to 1000 ms, when the retry is due, and the server must be
    // listening by then.
    client.timers.Advance(std::chrono::milliseconds(500));
    // The outcome was delivered long before, so only the log can tell when the late channel has
    // been opened and closed.
    ASSERT_TRUE(client.WaitFor(
        [&] { return logs.Count("Close Channel - Active handler invoked after stub timeout") == 1; }));
    EXPECT_EQ(logs.Count("Ignoring channel callback - already timed out"), 1u);
    // The late channel must not produce a second outcome, so the call count stays at one after the
    // queue has run.
    client.dispatcher.RunPending();
    EXPECT_EQ(outcome.calls, 1);
}

// Once the outcome is posted nothing holds the creator; its end cancels the time-out.
TEST(StubFactoryTest, TimeOutAfterTheOutcomeIsIgnored) {
    test_support::DebugLogCapture logs;
    testing::ClientSide client;
    const test_support::RefusingPort refusing;
    ASSERT_TRUE(refusing.ok());
    Outcome<DaemonHealth::Stub> outcome;
    client.factory.create<DaemonHealth::Stub>("r", refusing.endpoint(), ClientContext(), outcome.Callback(),
                                              StubFactory::NoRetry, RpcChannelOptions(),
                                              std::chrono::milliseconds(300));
    // The refused connection ends the creation without any step of the clock, so the 300 ms
    // time-out cannot be what caused the failure.
    ASSERT_TRUE(client.WaitFor([&] { return outcome.calls > 0; }));
    EXPECT_EQ(outcome.status, STUB_CREATION_FAILURE);
    EXPECT_EQ(client.timers.PendingCount(), 0u);
    // Moves to the moment the time-out was set for. The missing log line shows that the timer is
    // gone and not merely ignored when it fires.
    client.timers.Advance(std::chrono::milliseconds(300));
    EXPECT_EQ(logs.Count("Timeout reached"), 0u);
    client.dispatcher.RunPending();
    EXPECT_EQ(outcome.calls, 1);
}

TEST(StubFactoryTest, RetryPresets) {
    struct Case {
        RetryPolicy policy;
        std::vector<int64_t> want;
    };
    // A delay of -1 means that no attempt is left. The other two double from 1000 ms up to a cap:
    // after 4000 the first would reach 8000 and is held at 5000, while the second allows 8000 and
    // holds 16000 at 10000. The repeated last value shows that the cap stays.
    const std::vector<Case> cases = {
        {StubFactory::NoRetry, {-1}},
        {MakeStubMapRetryPolicy(), {1000, 2000, 4000, 5000, 5000}},
        {MakeZiraStubMapRetryPolicy(), {1000, 2000, 4000, 8000, 10000, 10000}},
    };
    // Copied by value because NextDelay moves the policy on to its next delay, which a const table
    // entry would not allow.
    for (auto c : cases) {
        for (int64_t want : c.want) EXPECT_EQ(c.policy.NextDelay(), want);
    }
}

// Runs once with an empty list and once with three requests, since the stream must be ended
// properly even if nothing was written to it.
TEST(AsyncBatchCallTest, WritesTheListThenEndsTheStream) {
    for (int n : {0, 3}) {
        SCOPED_TRACE(n);
        ModifyService service;
        TestServer server(&service);
        testing::ClientSide client;
        Outcome<TarnDb::Stub> outcome;
        client.factory.create<TarnDb::Stub>("tarndb-client", server.endpoint(), outcome.Callback());
        ASSERT_TRUE(client.WaitFor([&] { return outcome.calls > 0; }));
        ASSERT_TRUE(outcome.stub);

        std::list<ModifyRequestMsg> requests;
        // Request i gets i modify entries, so for n = 3 the service must record 1, 2, 3. A lost,
        // repeated or reordered request would change that list.
        for (int i = 1; i <= n; ++i) {
            ModifyRequestMsg r;
            for (int k = 0; k < i; ++k) r.add_modify()->mutable_flush()->add_vdb_ids(1);
            requests.push_back(r);
        }
        Recorder<ModifyResponseMsg> observer;
        auto handle = client::AsyncBatchCall<ModifyRequestMsg, ModifyResponseMsg>(
            outcome.stub->channel(), TarnDb::method_Modify(), ClientContext(), requests, &observer);
        ASSERT_TRUE(handle);
        handle.reset();  // the call goes on without the handle
        ASSERT_TRUE(client.WaitFor([&] { return observer.done.load(); }));
        EXPECT_EQ(observer.final_status.code(), Status::OK);
        // One answer is expected for the whole batch, also when the list is empty.
        EXPECT_EQ(observer.responses.size(), 1u);
        // The service fills these fields on the server's thread, so the test takes the same lock
        // to read them.
        std::lock_guard<std::mutex> lock(service.mu);
        EXPECT_EQ(service.calls, 1);
        std::vector<int> want;
        for (int i = 1; i <= n; ++i) want.push_back(i);
        EXPECT_EQ(service.received, want);
    }
}

// Registers the generated base class itself. The service exists on the server, so the stub is
// created normally and only the call is turned down, unlike a service that was not registered at
// all.
TEST(GeneratedServiceTest, UnimplementedMethodsAnswerNotImplemented) {
    TarnDbOps::Service service;  // nothing overridden
    TestServer server(&service);
    testing::ClientSide client;
    Outcome<TarnDbOps::Stub> outcome;
    client.factory.create<TarnDbOps::Stub>("tarndb-client", server.endpoint(), outcome.Callback());
    ASSERT_TRUE(client.WaitFor([&] { return outcome.calls > 0; }));
    ASSERT_TRUE(outcome.stub);
    Recorder<tarvex::zem::tarndb::GetSchemaResponseMsg> observer;
    outcome.stub->GetSchema(ClientContext(), tarvex::zem::tarndb::GetSchemaRequestMsg(), &observer);
    ASSERT_TRUE(client.WaitFor([&] { return observer.done.load(); }));
    EXPECT_EQ(observer.final_status.code(), Status::UNIMPLEMENTED);
    // The refusal arrives as a final status alone, without an empty answer before it.
    EXPECT_TRUE(observer.responses.empty());
}

}  // namespace
}  // namespace zem::rpc
