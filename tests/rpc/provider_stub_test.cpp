// Stubs made through a run-time provider's own StubFactory against servers built with
// ServerBuilder on another provider: over a direct TCP connection and over a gateway
// route through the hostsim router to a local endpoint id.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hostsim/router/router.h"
#include "platform/rpc/connection_manager.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/runtime/asio_zem_provider.h"
#include "proto/daemon.zem.pb.h"
#include "rpc/stub_factory.h"
#include "tests/fixtures/eventually.h"

namespace zem::rpc {
namespace {

using tarvex::zem::daemon::DaemonHealth;
using tarvex::zem::daemon::EchoMsg;

// Bounds each Awaited wait, so that a callback that does not come ends in a failed assertion
// instead of a test that hangs.
constexpr auto kDeadline = std::chrono::seconds(10);

// Sends each request back as its own answer and notes which client id the server saw, in the order
// the calls arrived.
class EchoService : public DaemonHealth::Service {
  public:
    void Echo(const ServerContext& context, const EchoMsg& request,
              ServerCallHandle<EchoMsg> handle) override {
        {
            // The id is stored before the answer goes out, so a client that holds the final status
            // finds its id in ids(). The block ends the lock before the reply is written.
            std::lock_guard<std::mutex> lock(mu);
            client_ids.push_back(context.client_id);
        }
        handle.writer()->Last(request);
    }
    std::vector<std::string> ids() {
        // Returns a copy made under the lock, which the caller can compare while the service keeps
        // running.
        std::lock_guard<std::mutex> lock(mu);
        return client_ids;
    }

  private:
    std::mutex mu;
    std::vector<std::string> client_ids;
};

// A value that one thread sets and the test thread waits for.
template <class T>
class Awaited {
  public:
    void Set(const T& v) {
        std::lock_guard<std::mutex> lock(mu_);
        value_ = v;
        set_ = true;
        cv_.notify_all();
    }
    bool Wait(T* out) {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate makes a Set that came before the wait count, and it filters spurious
        // wake-ups. On time-out *out keeps its old value. set_ is not cleared, so a later Wait
        // returns at once with the latest value.
        if (!cv_.wait_for(lock, kDeadline, [&] { return set_; })) return false;
        *out = value_;
        return true;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
    T value_{};
};

class EchoObserver : public CallObserver<EchoMsg> {
  public:
    void Next(const EchoMsg& r) override {
        std::lock_guard<std::mutex> lock(mu);
        texts.push_back(r.text());
    }
    // Awaited has its own mutex, so the status is handed over without taking mu.
    void CallStatus(const Status& s) override { final_status.Set(s); }
    std::mutex mu;
    std::vector<std::string> texts;
    Awaited<Status> final_status;
};

// Polls a condition that no callback reports (the router learning announced ids).
using test_support::Eventually;

// Connection-up events of a managed connection.
struct Ups {
    Awaited<bool> up;
    ConnectionParams Params() {
        ConnectionParams p;
        p.rpc_options = RpcConnectionOptions::Gateway(true, true);
        // The handler holds this, so the Ups object must outlive the connection it was passed to;
        // the test declares both before the connection managers.
        p.connect_handler = [this](const ConnectionInfo&) { up.Set(true); };
        return p;
    }
};

TEST(ProviderStubFactory, DaemonHealthStubAnswersEchoDirectAndThroughTheGateway) {
    AsioZemProvider router_side(boost::property_tree::ptree(), "router");
    AsioZemProvider server_side(boost::property_tree::ptree(), "server");
    AsioZemProvider client_side(boost::property_tree::ptree(), "client");
    router_side.RunAsync(1);
    server_side.RunAsync(2);
    client_side.RunAsync(2);

    hostsim::Router router(router_side.io_context());
    net::Endpoint router_ep;
    // Port 0 lets the system pick a free port. Listen reports the address through router_ep, which
    // both connection managers then dial.
    ASSERT_TRUE(router.Listen(net::Endpoint("tcp://127.0.0.1:0"), &router_ep));

    EchoService service;
    // One server is reachable in two ways: through its own TCP listener and through the endpoint
    // id daemon-b, which the gateway case addresses.
    auto builder = server_side.rpc().NewServerBuilder();
    builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0"))
        .AddLocalEndpointId("daemon-b")
        .RegisterService(&service);
    std::unique_ptr<Server> server = builder->BuildStarted();
    ASSERT_TRUE(server);
    const std::string tcp_endpoint = server->listening_endpoints().at(0).text();

    // The id is registered before the connection to the router is requested. It is the same id
    // that both cases pass to create and expect the service to record.
    client_side.rpc().transport().AddLocalEndpointIds({"client-a"});
    Ups server_up, client_up;
    auto server_cm = std::make_unique<ConnectionManager>(server_side.rpc());
    auto client_cm = std::make_unique<ConnectionManager>(client_side.rpc());
    ASSERT_TRUE(server_cm->RequestConnection(router_ep, server_up.Params()));
    ASSERT_TRUE(client_cm->RequestConnection(router_ep, client_up.Params()));
    bool up = false;
    ASSERT_TRUE(server_up.up.Wait(&up));
    ASSERT_TRUE(client_up.up.Wait(&up));
    // A connection that is up does not yet prove that the router knows the ids behind it. Without
    // this poll the gateway case could start before its route exists.
    ASSERT_TRUE(Eventually([&] {
        auto ids = router.AnnouncedIds();
        return std::find(ids.begin(), ids.end(), "daemon-b") != ids.end();
    }));

    StubFactory& factory = StubFactory::ForProvider(client_side);
    EXPECT_EQ(&StubFactory::ForProvider(client_side), &factory) << "one factory per provider";
    EXPECT_EQ(&factory.dispatcher(), &client_side.dispatcher());

    struct Case {
        const char* name;
        std::string endpoint;
        std::string client_id;  // as the server sees it
    };
    const std::vector<Case> cases = {
        {"direct tcp", tcp_endpoint, "client-a"},
        {"gateway route", "zem://daemon-b", "client-a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        using Result = std::pair<boost::optional<DaemonHealth::Stub>, StubCreationStatus>;
        Awaited<Result> created;
        // The callback runs on another thread, so the stub and its status travel as one pair and
        // the test thread cannot see one without the other.
        factory.create<DaemonHealth::Stub>(
            "client-a", c.endpoint,
            [&](const boost::optional<DaemonHealth::Stub>& stub, StubCreationStatus status) {
                created.Set({stub, status});
            });
        Result result;
        ASSERT_TRUE(created.Wait(&result));
        ASSERT_EQ(result.second, STUB_CREATION_SUCCESS);
        ASSERT_TRUE(result.first);

        EchoObserver observer;
        EchoMsg request;
        request.set_text(std::string("hello over ") + c.name);
        result.first->Echo(ClientContext(), request, &observer);
        Status final_status;
        ASSERT_TRUE(observer.final_status.Wait(&final_status));
        EXPECT_EQ(final_status.code(), Status::OK) << final_status.ToString();
        std::lock_guard<std::mutex> lock(observer.mu);
        // Comparing with a one-element list checks the number of answers as well as the text.
        EXPECT_EQ(observer.texts, std::vector<std::string>{request.text()});
    }
    // Each case waits for its final status before the next begins, so the service's ids must
    // follow the table order, here client-a twice.
    std::vector<std::string> want_ids;
    for (const auto& c : cases) want_ids.push_back(c.client_id);
    EXPECT_EQ(service.ids(), want_ids);

    // Connections and the server go first, then the RPC facilities, then the router. The event
    // loops are stopped last, so their threads are still there while the rest is taken down.
    client_cm.reset();
    server_cm.reset();
    server.reset();
    client_side.rpc().Shutdown();
    server_side.rpc().Shutdown();
    router.Stop();
    client_side.StopAndWait();
    server_side.StopAndWait();
    router_side.StopAndWait();
}

}  // namespace
}  // namespace zem::rpc
