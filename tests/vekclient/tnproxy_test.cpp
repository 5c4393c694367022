// The transport-node proxy client against the simulated proxy over loopback sockets: the zira
// list arriving, changing, going empty or arriving malformed; the forwarding connection
// dropping and returning; loss of the subscription connection and resubscription with
// back-off; the stub-creation retry and the pause after a run of failures; registration.
// Every timer of the client runs on manual clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/rpc/close_reason.h"
#include "platform/rpc/connection_manager.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "proto/messaging.zem.pb.h"
#include "rpc/stub_factory.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/proxycore/weak_callback.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using hostsim::tnproxy::TnProxySim;
using hostsim::tnproxy::TnProxySimOptions;
using hostsim::tnproxy::Zira;
namespace msg = tarvex::zem::messaging;

constexpr auto kWait = 10s;
const std::string kTnUuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string kZiraA = "11111111-1111-1111-1111-111111111111";
const std::string kZiraB = "22222222-2222-2222-2222-222222222222";
const std::string kZiraC = "33333333-3333-3333-3333-333333333333";

using test_support::Eventually;
using test_support::WaitArmed;

// Plays a registered messaging client: it records every event it gets and keeps the
// connection state a messaging client keeps (1 not connected, 2 connected once a list with a
// master zira was read on UPDATE_STUB).
class RecordingClient {
  public:
    RecordingClient(std::string appType, boost::shared_ptr<TnProxyClientCommon> proxy)
        : appType_(std::move(appType)), proxy_(std::move(proxy)) {}

    void Register() {
        proxy_->SetTnProxyConnectionUp(appType_, [this] { Record("up"); });
        proxy_->SetUpdateStubs(appType_, [this] {
            // What a per-service client reads on UPDATE_STUB.
            auto map = proxy_->getZiraUuidMasterMap();
            bool master = std::any_of(map.begin(), map.end(), [](const auto& e) { return e.second; });
            std::lock_guard<std::mutex> lock(mu_);
            lastMap_ = map;
            lastTnUuid_ = proxy_->getTnUuidStr();
            if (master) state_ = 2;
            RecordLocked("update");
        });
        proxy_->SetTnProxyConnectionDown(appType_, [this](rpc::CloseReason reason) {
            std::lock_guard<std::mutex> lock(mu_);
            state_ = 1;
            RecordLocked(std::string("down:") + rpc::CloseReasonToCStr(reason));
        });
    }

    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    size_t Count(const std::string& event) const {
        auto e = Events();
        return static_cast<size_t>(std::count(e.begin(), e.end(), event));
    }
    bool WaitFor(const std::string& event, size_t n) const {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kWait, [&] {
            return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= n;
        });
    }
    int state() const {
        std::lock_guard<std::mutex> lock(mu_);
        return state_;
    }
    TnProxyClientCommon::ZiraMap lastMap() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lastMap_;
    }
    std::string lastTnUuid() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lastTnUuid_;
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        events_.clear();
    }

  private:
    void Record(const std::string& e) {
        std::lock_guard<std::mutex> lock(mu_);
        RecordLocked(e);
    }
    void RecordLocked(const std::string& e) {
        events_.push_back(e);
        threads_.insert(std::this_thread::get_id());
        cv_.notify_all();
    }

    const std::string appType_;
    boost::shared_ptr<TnProxyClientCommon> proxy_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> events_;
    std::set<std::thread::id> threads_;
    TnProxyClientCommon::ZiraMap lastMap_;
    std::string lastTnUuid_;
    int state_ = 1;
};

msg::ApplProxyInfoRspMsg Response(const std::vector<std::pair<std::string, int>>& entries) {
    // flag -1: the entry has no master field; an empty uuid: no id field.
    msg::ApplProxyInfoRspMsg r;
    for (const auto& [uuid, flag] : entries) {
        auto* e = r.add_appl_proxy_info();
        if (!uuid.empty()) {
            uint64_t l = 0, h = 0;
            EXPECT_TRUE(TnProxySim::ParseUuid(uuid, &l, &h)) << uuid;
            e->mutable_id()->set_left(l);
            e->mutable_id()->set_right(h);
        }
        if (flag >= 0) e->set_master(flag == 1);
    }
    return r;
}

class TnProxyClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        TnProxySimOptions o;
        // Both sides come back on the same endpoints after a stop: socket paths of the test's
        // own, which no other test can take meanwhile.
        o.info_endpoint = infoPath_.text();
        o.gateway_endpoint = gatewayPath_.text();
        o.tn_uuid = kTnUuid;
        o.has_mp_version = true;
        o.mp_major = 4;
        o.mp_minor = 2;
        o.ziras = {{kZiraB, false}, {kZiraA, true}};
        sim_ = std::make_unique<TnProxySim>(o);
        ASSERT_TRUE(sim_->Start());
        info_ = sim_->info_endpoint().text();
        gateway_ = sim_->gateway_endpoint().text();
    }

    void TearDown() override {
        if (proxy_) proxy_->Stop();
        clients_.clear();
        proxy_.reset();
        sim_.reset();
    }

    // A client on manual clocks, with `n` recording messaging clients registered.
    void MakeProxy(int n = 2) {
        TnProxyClientCommon::Options o;
        o.clientId = "korvel-test";
        o.endPoint = info_;
        o.stubsEndPoint = gateway_;
        o.providerConfig.put("provider.manual_clock", true);
        proxy_ = boost::make_shared<TnProxyClientCommon>(o);
        for (int i = 0; i < n; ++i) {
            clients_.push_back(std::make_unique<RecordingClient>("App" + std::to_string(i), proxy_));
            clients_.back()->Register();
        }
    }

    ManualTimerFactory& infoClock() { return *proxy_->getSubscriptionProvider().manual_timers(); }
    ManualTimerFactory& forwardingClock() { return *proxy_->getForwardingProvider().manual_timers(); }

    bool AllGot(const std::string& event, size_t n) {
        for (auto& c : clients_)
            if (!c->WaitFor(event, n)) return false;
        return true;
    }
    size_t LogCount(const std::string& text) { return log_.MessagesContaining(text).size(); }
    bool WaitLog(const std::string& text, size_t n) {
        return Eventually([&] { return LogCount(text) >= n; });
    }

    const test_support::UnusedEndpoint infoPath_{"info.sock"};
    const test_support::UnusedEndpoint gatewayPath_{"gateway.sock"};
    test_support::SyslogCapture log_;
    std::unique_ptr<TnProxySim> sim_;
    std::string info_, gateway_;
    boost::shared_ptr<TnProxyClientCommon> proxy_;
    std::vector<std::unique_ptr<RecordingClient>> clients_;
};

// ---- The zira list ----

TEST_F(TnProxyClientTest, ListArrivesChangesAndAnEmptyListKeepsTheLastOne) {
    MakeProxy();
    proxy_->Start();
    ASSERT_TRUE(AllGot("update", 1));
    const TnProxyClientCommon::ZiraMap first{{kZiraA, true}, {kZiraB, false}};
    for (auto& c : clients_) {
        EXPECT_EQ(c->Events().front(), "up");  // CONNECT_TNPROXY always comes first
        EXPECT_EQ(c->lastMap(), first);
        EXPECT_EQ(c->lastTnUuid(), kTnUuid);
        EXPECT_EQ(c->state(), 2);
        // Every callback runs on the forwarding provider's one thread.
        EXPECT_EQ(c->threads().size(), 1u);
        EXPECT_EQ(c->threads().count(std::this_thread::get_id()), 0u);
    }
    EXPECT_EQ(proxy_->getTnUuidStr(), kTnUuid);
    auto version = proxy_->getMpVersion();
    EXPECT_EQ(version.major(), 4u);
    EXPECT_EQ(version.minor(), 2u);
    EXPECT_TRUE(proxy_->isConnectedForForwarding());
    EXPECT_TRUE(proxy_->isStubCreationEnabled());

    // A changed list replaces the old one and is announced again.
    ASSERT_TRUE(sim_->SetZiras({{kZiraC, true}}));
    ASSERT_EQ(sim_->Push(), 1u);
    ASSERT_TRUE(AllGot("update", 2));
    for (auto& c : clients_) EXPECT_EQ(c->lastMap(), (TnProxyClientCommon::ZiraMap{{kZiraC, true}}));

    // An empty list changes neither the map nor the clients, but its uuid and version count.
    const std::string otherUuid = "99999999-8888-7777-6666-555555555555";
    ASSERT_TRUE(sim_->SetZiras({}));
    ASSERT_TRUE(sim_->SetTnUuid(otherUuid));
    sim_->SetMpVersion(5, 0);
    ASSERT_EQ(sim_->Push(), 1u);
    ASSERT_TRUE(WaitLog("ApplProxyInfoObserver: Empty Response.", 1));
    EXPECT_EQ(proxy_->getTnUuidStr(), otherUuid);
    EXPECT_EQ(proxy_->getMpVersion().major(), 5u);
    EXPECT_EQ(proxy_->getZiraUuidMasterMap(), (TnProxyClientCommon::ZiraMap{{kZiraC, true}}));
    EXPECT_TRUE(proxy_->isStubCreationEnabled());
    for (auto& c : clients_) EXPECT_EQ(c->Count("update"), 2u);
}

TEST_F(TnProxyClientTest, EveryCompleteResponseIsAppliedAndAnnounced) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> entries;
        TnProxyClientCommon::ZiraMap expected;
    };
    const std::vector<Case> cases = {
        {"one master", {{kZiraA, 1}}, {{kZiraA, true}}},
        {"the same list again", {{kZiraA, 1}}, {{kZiraA, true}}},
        {"a uuid twice keeps its last flag", {{kZiraB, 1}, {kZiraB, 0}}, {{kZiraB, false}}},
        {"two masters both read true",
         {{kZiraA, 1}, {kZiraC, 1}, {kZiraB, 0}},
         {{kZiraA, true}, {kZiraB, false}, {kZiraC, true}}},
    };
    MakeProxy();
    proxy_->Start();
    ASSERT_TRUE(AllGot("update", 1));
    size_t updates = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sim_->PushRaw(Response(c.entries)), 1u);
        ++updates;
        ASSERT_TRUE(AllGot("update", updates));
        for (auto& client : clients_) EXPECT_EQ(client->lastMap(), c.expected);
    }
}

TEST_F(TnProxyClientTest, MalformedResponseIsDroppedWholeAndKeepsTheLastGoodList) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> entries;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"second of three lacks master",
         {{kZiraA, 1}, {kZiraB, -1}, {kZiraC, 0}},
         "applProxyInfoMsg does not have master field"},
        {"first lacks id", {{"", 1}, {kZiraB, 0}}, "applProxyInfoMsg does not have id field"},
        {"last lacks id", {{kZiraC, 1}, {"", 0}}, "applProxyInfoMsg does not have id field"},
    };
    MakeProxy();
    proxy_->Start();
    ASSERT_TRUE(AllGot("update", 1));
    const auto good = proxy_->getZiraUuidMasterMap();
    ASSERT_EQ(good.size(), 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        ASSERT_EQ(sim_->PushRaw(Response(c.entries)), 1u);
        ASSERT_TRUE(WaitLog("errorCode=\"VEK00104\"", 1));
        EXPECT_EQ(log_.MessagesContaining(c.error).size(), 1u);
        EXPECT_EQ(proxy_->getZiraUuidMasterMap(), good);
    }
    // A good response after the bad ones still goes through, and only it was announced.
    ASSERT_EQ(sim_->Push(), 1u);
    ASSERT_TRUE(AllGot("update", 2));
    for (auto& client : clients_) EXPECT_EQ(client->Count("update"), 2u);
}

// ---- The forwarding connection ----

TEST_F(TnProxyClientTest, ForwardingDropTellsEveryClientAndItsReturnBringsThemBack) {
    MakeProxy(3);
    proxy_->Start();
    ASSERT_TRUE(AllGot("update", 1));
    for (auto& c : clients_) ASSERT_EQ(c->state(), 2);

    sim_->StopGateway();
    ASSERT_TRUE(AllGot("down:CONNECTION_LOST", 1));
    EXPECT_FALSE(proxy_->isConnectedForForwarding());
    for (auto& c : clients_) {
        EXPECT_EQ(c->state(), 1);
        c->Clear();
    }
    // The list stays readable while forwarding is down.
    EXPECT_EQ(proxy_->getZiraUuidMasterMap().size(), 2u);

    // Back-off on the forwarding clock: a refused attempt after 1 s (the gateway is still
    // down), then the gateway returns and the attempt 2 s later succeeds.
    ASSERT_TRUE(WaitArmed(forwardingClock(), 1000ms));
    forwardingClock().AdvanceToNext();
    ASSERT_TRUE(WaitLog("connection to " + gateway_ + " failed", 1));
    ASSERT_TRUE(WaitArmed(forwardingClock(), 2000ms));
    for (auto& c : clients_) EXPECT_TRUE(c->Events().empty());
    ASSERT_TRUE(sim_->StartGateway());
    forwardingClock().AdvanceToNext();
    ASSERT_TRUE(AllGot("update", 1));
    for (auto& c : clients_) {
        EXPECT_EQ(c->Events(), (std::vector<std::string>{"up", "update"}));
        EXPECT_EQ(c->state(), 2);
    }
    EXPECT_TRUE(proxy_->isConnectedForForwarding());
}

TEST_F(TnProxyClientTest, ListWhileForwardingIsDownIsAnnouncedAfterConnectOnceItComesUp) {
    sim_->StopGateway();
    MakeProxy();
    proxy_->Start();
    ASSERT_TRUE(sim_->WaitForStreams(1, kWait));
    ASSERT_TRUE(Eventually([&] { return proxy_->isStubCreationEnabled(); }));
    EXPECT_EQ(proxy_->getZiraUuidMasterMap().size(), 2u);
    for (auto& c : clients_) EXPECT_TRUE(c->Events().empty());

    ASSERT_TRUE(sim_->StartGateway());
    ASSERT_TRUE(WaitArmed(forwardingClock(), 1000ms));
    forwardingClock().AdvanceToNext();
    ASSERT_TRUE(AllGot("update", 1));
    for (auto& c : clients_) EXPECT_EQ(c->Events(), (std::vector<std::string>{"up", "update"}));
}

TEST_F(TnProxyClientTest, AfterSubscriptionLossForwardingUpBringsOnlyConnect) {
    MakeProxy();
    proxy_->Start();
    ASSERT_TRUE(AllGot("update", 1));

    sim_->StopInfo();
    ASSERT_TRUE(Eventually([&] { return !proxy_->isStubCreationEnabled(); }));
    sim_->StopGateway();
    ASSERT_TRUE(AllGot("down:CONNECTION_LOST", 1));
    for (auto& c : clients_) c->Clear();
    ASSERT_TRUE(sim_->StartGateway());
    ASSERT_TRUE(WaitArmed(forwardingClock(), 1000ms));
    forwardingClock().AdvanceToNext();
    ASSERT_TRUE(AllGot("up", 1));
    // Posted UPDATE_STUB work would run right after CONNECT_TNPROXY on the same thread.
    std::promise<void> drained;
    proxy_->getForwardingProvider().dispatcher().Post([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(kWait), std::future_status::ready);
    for (auto& c : clients_) EXPECT_EQ(c->Events(), (std::vector<std::string>{"up"}));
    EXPECT_EQ(proxy_->getZiraUuidMasterMap().size(), 2u);  // the old list is still readable
}

// ---- The subscription connection ----

TEST_F(TnProxyClientTest, SubscriptionLossResubscribesWithBackOff) {
    MakeProxy();
    proxy_->Start();
    ASSERT_TRUE(AllGot("update", 1));
    ASSERT_EQ(sim_->SubscribeCount(), 1u);

    sim_->StopInfo();
    ASSERT_TRUE(WaitLog("Connection closed with TnProxy, reason: CONNECTION_LOST", 1));
    EXPECT_FALSE(proxy_->isStubCreationEnabled());
    EXPECT_EQ(proxy_->getZiraUuidMasterMap().size(), 2u);
    EXPECT_EQ(proxy_->getTnUuidStr(), kTnUuid);
    for (auto& c : clients_) EXPECT_EQ(c->Count("down:CONNECTION_LOST"), 0u);  // nobody is told

    // The first attempt 1 s after the loss, then attempts 2 s, 4 s and 5 s apart; the proxy
    // is back before the last.
    ASSERT_TRUE(WaitArmed(infoClock(), 1000ms));
    size_t failures = 0;
    for (auto delay : {2000ms, 4000ms, 5000ms}) {
        infoClock().AdvanceToNext();
        ASSERT_TRUE(WaitLog("connection to " + info_ + " failed", ++failures));
        ASSERT_TRUE(WaitArmed(infoClock(), delay));
    }
    EXPECT_EQ(sim_->SubscribeCount(), 1u);
    ASSERT_TRUE(sim_->StartInfo());
    infoClock().AdvanceToNext();
    ASSERT_TRUE(sim_->WaitForSubscribes(2, kWait));
    ASSERT_TRUE(AllGot("update", 2));  // the snapshot after resubscribing
    EXPECT_TRUE(proxy_->isStubCreationEnabled());
}

TEST_F(TnProxyClientTest, StreamEndedByTheProxyIsNotResubscribedUntilReconnection) {
    MakeProxy(1);
    proxy_->Start();
    ASSERT_TRUE(AllGot("update", 1));
    ASSERT_EQ(sim_->EndStreams(0), 1u);
    ASSERT_TRUE(WaitLog("TnProxyClientCommon received status", 1));
    infoClock().Advance(30s);
    EXPECT_EQ(sim_->SubscribeCount(), 1u);

    sim_->StopInfo();
    ASSERT_TRUE(sim_->StartInfo());
    ASSERT_TRUE(WaitArmed(infoClock(), 1000ms));
    infoClock().AdvanceToNext();
    ASSERT_TRUE(sim_->WaitForSubscribes(2, kWait));
}

TEST_F(TnProxyClientTest, RefusedServiceIsRetriedEverySecondThenReconnectedAfterAPause) {
    const std::string retry = "TnProxyClientCommon::StubCreateDone_: Starting timer for retry.";
    const std::string requested = "Request for a connection with TnProxy.";
    ASSERT_TRUE(sim_->RefuseInfoService(true));
    MakeProxy(1);
    proxy_->Start();
    ASSERT_TRUE(AllGot("up", 1));
    // The first attempt and 98 retries fail, each followed by a 1 s timer. The line is
    // written before the timer is armed: step the clock only once it is.
    for (size_t n = 1; n <= 99; ++n) {
        ASSERT_TRUE(WaitLog(retry, n)) << n;
        ASSERT_TRUE(WaitArmed(infoClock(), 1s)) << n;
        infoClock().Advance(1s);
    }
    // The 100th failure tears the connection down and pauses; no 100th retry timer.
    ASSERT_TRUE(WaitLog("TeardownConnection status:0", 1));
    ASSERT_TRUE(WaitArmed(infoClock(), 5s));
    EXPECT_EQ(infoClock().PendingCount(), 1u);
    EXPECT_EQ(LogCount(retry), 99u);
    EXPECT_EQ(LogCount(requested), 1u);

    // The pause holds no lock: the getters and registrations answer meanwhile.
    auto quick = std::async(std::launch::async, [&] {
        proxy_->SetUpdateStubs("Late", [] {});
        proxy_->RemoveClient("Late");
        return proxy_->isConnectedForForwarding();
    });
    ASSERT_EQ(quick.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(quick.get());

    ASSERT_TRUE(sim_->RefuseInfoService(false));
    infoClock().Advance(4999ms);
    EXPECT_EQ(LogCount(requested), 1u);
    infoClock().Advance(1ms);
    ASSERT_TRUE(WaitLog(requested, 2));
    ASSERT_TRUE(sim_->WaitForSubscribes(1, kWait));
    ASSERT_TRUE(AllGot("update", 1));
}

TEST_F(TnProxyClientTest, NoRetryIsScheduledAfterStop) {
    ASSERT_TRUE(sim_->RefuseInfoService(true));
    MakeProxy(1);
    proxy_->Start();
    ASSERT_TRUE(WaitLog("Starting timer for retry.", 1));
    proxy_->Stop();
    infoClock().Advance(10s);
    EXPECT_EQ(LogCount("Starting timer for retry."), 1u);
    EXPECT_EQ(LogCount("TnProxyClientCommon GetStub : Stub creation scheduled"), 1u);
    EXPECT_FALSE(proxy_->isConnectedForForwarding());
}

// The relay clients start this client from their own threads, also while the take-down stops
// it: a Start that lands inside a Stop must neither leave a provider running nor keep the Stop
// waiting for its thread. Each round ends stopped, whichever call came first.
TEST_F(TnProxyClientTest, StartRacingStopNeverLeavesTheStopWaiting) {
    MakeProxy(1);
    for (int round = 0; round < 40; ++round) {
        proxy_->Start();
        std::atomic<bool> go{false};
        std::thread starter([&] {
            while (!go.load()) {
            }
            proxy_->Start();
        });
        std::future<void> stopped = std::async(std::launch::async, [&] {
            go.store(true);
            proxy_->Stop();
        });
        ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "round " << round;
        starter.join();
        // A Start that came after the Stop has run the providers again: one more Stop ends them.
        proxy_->Stop();
        EXPECT_FALSE(proxy_->getSubscriptionProvider().IsRunning()) << "round " << round;
        EXPECT_FALSE(proxy_->getForwardingProvider().IsRunning()) << "round " << round;
    }
}

// The uuid and the version are read whole while the observer keeps replacing them.
TEST_F(TnProxyClientTest, UuidAndVersionAreReadWholeWhileUpdated) {
    MakeProxy(0);
    proxy_->Start();
    ASSERT_TRUE(sim_->WaitForStreams(1, kWait));
    ASSERT_TRUE(Eventually([&] { return proxy_->getTnUuidStr() == kTnUuid; }));
    const std::vector<std::string> uuids = {kTnUuid, kZiraA, kZiraB, kZiraC};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done) {
            std::string u = proxy_->getTnUuidStr();
            if (std::find(uuids.begin(), uuids.end(), u) == uuids.end()) ++bad;
            auto v = proxy_->getMpVersion();
            if (v.major() != v.minor() && !(v.major() == 4 && v.minor() == 2)) ++bad;
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(sim_->SetTnUuid(uuids[i % uuids.size()]));
        sim_->SetMpVersion(i, i);
        sim_->Push();
    }
    ASSERT_TRUE(Eventually([&] { return proxy_->getMpVersion().major() == 199u; }));
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// Stubs made on the forwarding provider reach a zira through the gateway.
TEST_F(TnProxyClientTest, StubOnTheForwardingProviderReachesAZiraThroughTheGateway) {
    class Zira : public msg::ApplProxyInfoService::Service {
      public:
        void Subscribe(const rpc::ServerContext& context, const msg::ApplProxyInfoReqMsg&,
                       rpc::ServerCallHandle<msg::ApplProxyInfoRspMsg> handle) override {
            caller = context.client_id;
            handle.writer()->Last(msg::ApplProxyInfoRspMsg());
        }
        std::string caller;
    };
    // The zira side: its own provider, announced under its uuid on the gateway.
    AsioZemProvider ziraProvider;
    ziraProvider.RunAsync(1);
    Zira zira;
    auto builder = ziraProvider.rpc().NewServerBuilder();
    builder->AddLocalEndpointId(kZiraA).RegisterService(&zira);
    auto server = builder->BuildStarted();
    ASSERT_TRUE(server);
    std::promise<void> ziraUp;
    rpc::ConnectionParams params;
    params.rpc_options = rpc::RpcConnectionOptions::Gateway(true, true);
    params.connect_handler = [&](const rpc::ConnectionInfo&) { ziraUp.set_value(); };
    auto ziraConnections = std::make_unique<rpc::ConnectionManager>(ziraProvider.rpc());
    ASSERT_TRUE(ziraConnections->RequestConnection(net::Endpoint(gateway_), params));
    ASSERT_EQ(ziraUp.get_future().wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(sim_->WaitGatewayIds({kZiraA}, kWait));

    MakeProxy(1);
    proxy_->getForwardingProvider().rpc().transport().AddLocalEndpointIds({"App0"});
    proxy_->Start();
    ASSERT_TRUE(AllGot("update", 1));

    struct Observer : rpc::CallObserver<msg::ApplProxyInfoRspMsg> {
        void Next(const msg::ApplProxyInfoRspMsg&) override {}
        void CallStatus(const rpc::Status& s) override { done.set_value(s.code()); }
        std::promise<int> done;
    } observer;
    std::promise<boost::optional<TnProxyClientCommon::InfoStub>> made;
    rpc::StubFactory::ForProvider(proxy_->getForwardingProvider())
        .create<TnProxyClientCommon::InfoStub>("App0", "zem://" + kZiraA,
                                               [&](const boost::optional<TnProxyClientCommon::InfoStub>& stub,
                                                   rpc::StubCreationStatus) { made.set_value(stub); });
    auto madeFuture = made.get_future();
    ASSERT_EQ(madeFuture.wait_for(kWait), std::future_status::ready);
    auto stub = madeFuture.get();
    ASSERT_TRUE(stub);
    stub->Subscribe(rpc::ClientContext(), msg::ApplProxyInfoReqMsg(), &observer);
    auto status = observer.done.get_future();
    ASSERT_EQ(status.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    EXPECT_EQ(zira.caller, "App0");  // stamped by the gateway from the agent's announcement
    stub.reset();

    proxy_->Stop();
    ziraConnections.reset();
    server->Stop();
    ziraProvider.StopAndWait(true);
}

// ---- Registration, start and stop ----

TEST_F(TnProxyClientTest, RegistrationReplacesAndRemoveClientSilences) {
    MakeProxy(0);
    RecordingClient first("App", proxy_), second("App", proxy_), gone("Gone", proxy_);
    first.Register();
    second.Register();  // replaces the first under the same type
    gone.Register();
    proxy_->RemoveClient("Gone");
    proxy_->RemoveClient("NeverRegistered");
    proxy_->Start();
    ASSERT_TRUE(second.WaitFor("update", 1));
    sim_->StopGateway();
    ASSERT_TRUE(second.WaitFor("down:CONNECTION_LOST", 1));
    EXPECT_TRUE(first.Events().empty());
    EXPECT_TRUE(gone.Events().empty());
    proxy_->Stop();
}

TEST_F(TnProxyClientTest, StartAndStopTwiceOnlyLog) {
    MakeProxy(0);
    proxy_->Stop();
    EXPECT_EQ(LogCount("TnProxyClientCommon Stop, Already stopped"), 1u);
    proxy_->Start();
    proxy_->Start();
    EXPECT_EQ(LogCount("TnProxyClientCommon Start, Already started"), 1u);
    ASSERT_TRUE(sim_->WaitForStreams(1, kWait));
    proxy_->Stop();
    proxy_->Stop();
    EXPECT_EQ(LogCount("TnProxyClientCommon Stop, Already stopped"), 2u);
    EXPECT_EQ(LogCount("TnProxyClientCommon Stop, End"), 1u);
    // Started again after a stop, it subscribes anew.
    proxy_->Start();
    ASSERT_TRUE(sim_->WaitForSubscribes(2, kWait));
}

TEST(TnProxyClientInit, SecondInitKeepsTheFirstInstance) {
    // The instance lives as long as the process: each run starts and ends without one, so an
    // earlier test or a repeated run leaves nothing behind.
    struct InstanceGuard {
        InstanceGuard() { TnProxyClientCommon::ResetInstanceForTest(); }
        ~InstanceGuard() { TnProxyClientCommon::ResetInstanceForTest(); }
    } guard;
    test_support::SyslogCapture log;
    Logger::logLevel = LOG_LEVEL_INFO;
    EXPECT_EQ(std::string(TnProxyClientCommon::kEndPoint), "tcp://127.0.0.1:9004");
    EXPECT_EQ(std::string(TnProxyClientCommon::kStubsEndPoint), "tcp://127.0.0.1:4096");
    ASSERT_FALSE(TnProxyClientCommon::getInstance());
    // The endpoints are only recorded: the instance is never started here.
    TnProxyClientCommon::Init("first", "tcp://127.0.0.1:1", "tcp://127.0.0.1:2");
    auto instance = TnProxyClientCommon::getInstance();
    ASSERT_TRUE(instance);
    TnProxyClientCommon::Init("second", "tcp://127.0.0.1:3", "tcp://127.0.0.1:4");
    EXPECT_EQ(TnProxyClientCommon::getInstance(), instance);
    EXPECT_EQ(
        log.MessagesContaining("TnProxyClientCommon endpoints tcp://127.0.0.1:1 tcp://127.0.0.1:2").size(),
        1u);
    EXPECT_TRUE(log.MessagesContaining("TnProxyClientCommon endpoints tcp://127.0.0.1:3").empty());
}

// ---- Weak callbacks ----

struct Owner {
    explicit Owner(int* out) : out(out) {}
    int* out;
    void Zero() { *out += 1; }
    void One(int a) { *out += 10 * a; }
    void Two(int a, const std::string& b) { *out += 100 * (a + static_cast<int>(b.size())); }
};

TEST(WeakCallback, CallsTheOwnerOnlyWhileItLives) {
    struct Case {
        const char* name;
        bool keepOwner;
        int expected;
    };
    for (const Case& c : {Case{"owner alive", true, 1 + 20 + 700}, Case{"owner gone", false, 0}}) {
        SCOPED_TRACE(c.name);
        int total = 0;
        auto owner = boost::make_shared<Owner>(&total);
        std::function<void()> f0 = WeakCallback0<Owner>(owner, &Owner::Zero);
        std::function<void(int)> f1 = WeakCallback1<Owner, int>(owner, &Owner::One);
        std::function<void(int, const std::string&)> f2 =
            WeakCallback2<Owner, int, const std::string&>(owner, &Owner::Two);
        if (!c.keepOwner) owner.reset();
        f0();
        f1(2);
        f2(3, "abcd");
        EXPECT_EQ(total, c.expected);
    }
}

}  // namespace
}  // namespace zem
