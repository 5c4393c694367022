// The per-service client over real loopback sockets: a simulated transport-node proxy announces
// the ziras, each zira is a real RPC server reached through the proxy's gateway, and the
// client's timers run on the forwarding provider's manual clock. The app-init handshake runs
// against the simulated management plane's ziras with the real switching feature client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "hostsim/mp/mp_sim.h"
#include "hostsim/mp/unified_message.h"
#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/rpc/app_status.h"
#include "platform/rpc/connection_manager.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "proto/lldp.zem.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/support_bundle.zem.pb.h"
#include "tests/fixtures/dispatcher_hold.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/stub_wait.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client_factory.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/private/vek_client_private_instances.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using hostsim::tnproxy::TnProxySim;
using hostsim::tnproxy::TnProxySimOptions;
using hostsim::tnproxy::Zira;
using tarvex::zem::VoidMsg;
using tarvex::zem::lldp::LldpMpService;
using tarvex::zem::messaging::GenericUnifiedMsg;
using LldpClient = VekClientPrivate<LldpMpService::Stub>;

constexpr auto kWait = 10s;
const std::string kTnUuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string kZiraA = "11111111-1111-1111-1111-111111111111";
const std::string kZiraB = "22222222-2222-2222-2222-222222222222";
const std::string kZiraC = "33333333-3333-3333-3333-333333333333";
const std::string kClientName = "lldp-client";

using test_support::Eventually;

// Set while a test thread is inside a stub call; an observer that sees it set was completed
// inside the call. Per thread: an observer completed on another thread while the caller is
// still inside the call is no fault.
thread_local bool g_inStubCall = false;

struct CallResult {
    std::promise<void> done;
    std::atomic<int> nexts{0};
    std::atomic<int> code{-1};
    std::atomic<bool> completedInsideCall{false};
    std::string payload;
};

template <class R>
class RecordingObserver : public rpc::CallObserver<R> {
  public:
    explicit RecordingObserver(std::shared_ptr<CallResult> result) : result_(std::move(result)) {}
    void Next(const R& response) override {
        if (g_inStubCall) result_->completedInsideCall = true;
        if constexpr (std::is_same_v<R, GenericUnifiedMsg>) result_->payload = response.payload();
        ++result_->nexts;
    }
    void CallStatus(const rpc::Status& status) override {
        if (g_inStubCall) result_->completedInsideCall = true;
        result_->code = status.code();
        result_->done.set_value();
        delete this;
    }

  private:
    std::shared_ptr<CallResult> result_;
};

// One zira: an LLDP management-plane service announced under the zira's uuid on the gateway.
class ZiraPeer {
  public:
    class Service : public LldpMpService::Service {
      public:
        explicit Service(std::string uuid) : uuid_(std::move(uuid)) {}
        void RpcMsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                           rpc::ServerCallHandle<GenericUnifiedMsg> handle) override {
            Record(context.client_id);
            GenericUnifiedMsg reply;
            reply.set_payload(uuid_ + ":" + request.payload());
            handle.writer()->Last(reply);
        }
        void MsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg&,
                        rpc::ServerCallHandle<VoidMsg> handle) override {
            Record(context.client_id);
            handle.writer()->Last(VoidMsg());
        }
        int Calls() {
            std::lock_guard<std::mutex> lock(mu_);
            return static_cast<int>(callers_.size());
        }
        std::vector<std::string> Callers() {
            std::lock_guard<std::mutex> lock(mu_);
            return callers_;
        }

      private:
        void Record(const std::string& caller) {
            std::lock_guard<std::mutex> lock(mu_);
            callers_.push_back(caller);
        }
        std::string uuid_;
        std::mutex mu_;
        std::vector<std::string> callers_;
    };

    ZiraPeer(const std::string& uuid, const std::string& gateway) : service(uuid) {
        provider_.RunAsync(1);
        auto builder = provider_.rpc().NewServerBuilder();
        builder->AddLocalEndpointId(uuid).RegisterService(&service);
        server_ = builder->BuildStarted();
        std::promise<void> up;
        rpc::ConnectionParams params;
        params.rpc_options = rpc::RpcConnectionOptions::Gateway(true, true);
        params.connect_handler = [&up,
                                  fired = std::make_shared<std::once_flag>()](const rpc::ConnectionInfo&) {
            std::call_once(*fired, [&] { up.set_value(); });
        };
        connections_ = std::make_unique<rpc::ConnectionManager>(provider_.rpc());
        ok = server_ && connections_->RequestConnection(net::Endpoint(gateway), params) &&
             up.get_future().wait_for(kWait) == std::future_status::ready;
    }
    ~ZiraPeer() { Drop(); }

    // Takes the zira off the gateway: its connection and server go.
    void Drop() {
        connections_.reset();
        if (server_) server_->Stop();
        server_.reset();
        provider_.StopAndWait(true);
    }

    bool ok = false;
    Service service;

  private:
    AsioZemProvider provider_;
    std::unique_ptr<rpc::Server> server_;
    std::unique_ptr<rpc::ConnectionManager> connections_;
};

// A vertical that makes real observers for the send path.
class TestVertical : public VekClientAppSpecific {
  public:
    using VekClientAppSpecific::VekClientAppSpecific;
    void SetZiraUuidInRpcCallObserver(rpc::CallObserver<GenericUnifiedMsg>*,
                                      const std::string& zira) override {
        std::lock_guard<std::mutex> lock(mu_);
        lastZira_ = zira;
    }
    void SetZiraUuidInVoidCallObserver(rpc::CallObserver<VoidMsg>*, const std::string& zira) override {
        std::lock_guard<std::mutex> lock(mu_);
        lastZira_ = zira;
    }
    std::string LastZira() {
        std::lock_guard<std::mutex> lock(mu_);
        return lastZira_;
    }

  private:
    std::mutex mu_;
    std::string lastZira_;
};

class VekClientPrivateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        SetVekPrivateMakers(
            "LldpVertical",
            [](const std::string& appType, const boost::shared_ptr<VekClient>& owner) {
                return boost::make_shared<TestVertical>(appType, owner);
            },
            nullptr);
        TnProxySimOptions o;
        o.info_endpoint = "tcp://127.0.0.1:0";
        o.gateway_endpoint = "tcp://127.0.0.1:0";
        o.tn_uuid = kTnUuid;
        o.ziras = {{kZiraA, true}, {kZiraB, false}};
        sim_ = std::make_unique<TnProxySim>(o);
        ASSERT_TRUE(sim_->Start());
        TnProxyClientCommon::Options po;
        po.clientId = "korvel-test";
        po.endPoint = sim_->info_endpoint().text();
        po.stubsEndPoint = sim_->gateway_endpoint().text();
        po.providerConfig.put("provider.manual_clock", true);
        proxy_ = boost::make_shared<TnProxyClientCommon>(po);
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : log_.Messages())
                if (line.find("vek-client") != std::string::npos ||
                    line.find("LldpVertical") != std::string::npos)
                    std::fprintf(stderr, "log: %s\n", line.c_str());
        }
        if (client_) {
            proxy_->RemoveClient(client_->GetAppType());
            client_->ReleaseAppSpecificInstance();
        }
        proxy_->Stop();
        client_.reset();
        peers_.clear();
        proxy_.reset();
        sim_.reset();
        ClearVekPrivateMakers("LldpVertical");
    }

    void AddPeer(const std::string& uuid) {
        peers_.push_back(std::make_unique<ZiraPeer>(uuid, sim_->gateway_endpoint().text()));
        ASSERT_TRUE(peers_.back()->ok);
    }

    void MakeClient() {
        client_ =
            boost::make_shared<LldpClient>(AsioZemProvider(), &proxy_->getForwardingProvider(), nullptr,
                                           "LldpVertical", kClientName, 0, kVekRpcAgentPort, nullptr, proxy_);
        client_->CreateAppSpecificInstance(client_);
        client_->RegisterWithTnProxyClient();
    }

    ManualTimerFactory& clock() { return *proxy_->getForwardingProvider().manual_timers(); }

    // Steps the clock over each scheduled creation until `done` holds.
    bool StepUntil(const std::function<bool()>& done) {
        return Eventually([&] {
            if (done()) return true;
            clock().AdvanceToNext();
            return done();
        });
    }

    // Starts everything and waits until the creation of each zira's stub is scheduled.
    void StartUntilCreationsScheduled() {
        AddPeer(kZiraA);
        AddPeer(kZiraB);
        MakeClient();
        proxy_->Start();
        ASSERT_TRUE(Eventually(
            [&] { return client_->HasCreationTimer(kZiraA) && client_->HasCreationTimer(kZiraB); }));
    }

    // Starts everything and waits until both ziras have stubs.
    void BringUp() {
        ASSERT_NO_FATAL_FAILURE(StartUntilCreationsScheduled());
        ASSERT_TRUE(StepUntil([&] { return client_->StubCount() == 2; }));
    }

    size_t LogCount(const std::string& text) { return log_.MessagesContaining(text).size(); }

    test_support::SyslogCapture log_;
    std::unique_ptr<TnProxySim> sim_;
    boost::shared_ptr<TnProxyClientCommon> proxy_;
    std::vector<std::unique_ptr<ZiraPeer>> peers_;
    boost::shared_ptr<LldpClient> client_;
};

// ---- Stubs, master and sends ----

TEST_F(VekClientPrivateTest, StubPerZiraAfterTheShortSpreadDelayAndSendsReachTheMaster) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    const int64_t shortDelay = VekSpreadDelayMs(kTnUuid, kClientName, kVekShortSpreadRange);
    EXPECT_GE(LogCount("scheduling Stub creation for ZIRA (" + kZiraA + ") with delay (" +
                       std::to_string(shortDelay) + ")"),
              1u);
    EXPECT_FALSE(client_->IsStubCreationPending());
    EXPECT_EQ(client_->GetConnectionState(), kVekStateConnected);
    EXPECT_EQ(client_->getMasterZiraUuid(), kZiraA);

    // A request to the default destination goes to the Master; the answer reaches the
    // observer after the call has returned, never inside it.
    auto result = std::make_shared<CallResult>();
    std::string zira;
    GenericUnifiedMsg request;
    request.set_payload("ping");
    g_inStubCall = true;
    int rc = client_->RpcMsgHandler(request, zira, new RecordingObserver<GenericUnifiedMsg>(result), 0);
    g_inStubCall = false;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(zira, kZiraA);
    ASSERT_EQ(result->done.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(result->code.load(), 0);
    EXPECT_EQ(result->payload, kZiraA + ":ping");
    EXPECT_FALSE(result->completedInsideCall.load());
    EXPECT_EQ(peers_[0]->service.Calls(), 1);
    auto vertical = boost::dynamic_pointer_cast<TestVertical>(client_->GetAppSpecific());
    ASSERT_TRUE(vertical);
    EXPECT_EQ(vertical->LastZira(), kZiraA);

    // A one-way message to a named zira.
    auto oneWay = std::make_shared<CallResult>();
    std::string named = kZiraB;
    ASSERT_EQ(client_->MsgHandler(request, named, new RecordingObserver<VoidMsg>(oneWay)), 0);
    ASSERT_EQ(oneWay->done.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(peers_[1]->service.Calls(), 1);
    EXPECT_EQ(peers_[0]->service.Calls(), 1);
}

TEST_F(VekClientPrivateTest, SendsWithoutStubOrObserverFailAndSendNothing) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    GenericUnifiedMsg request;
    struct Case {
        const char* name;
        std::string zira;
        bool withObserver;
        const char* line;
    };
    const Case cases[] = {
        {"unknown zira", kZiraC, true, "has invalid stub"},
        {"null observer", kZiraA, false, "no call observer, request not sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = std::make_shared<CallResult>();
        auto* observer = c.withObserver ? new RecordingObserver<GenericUnifiedMsg>(result) : nullptr;
        std::string zira = c.zira;
        EXPECT_EQ(client_->RpcMsgHandler(request, zira, observer, 0), -1);
        EXPECT_GE(LogCount(c.line), 1u);
        delete observer;  // still the caller's
    }
    std::string zira = kZiraA;
    EXPECT_EQ(client_->MsgHandler(request, zira, nullptr), -1);
    EXPECT_EQ(peers_[0]->service.Calls(), 0);
}

TEST_F(VekClientPrivateTest, MasterMovesAndAVanishedZiraLosesItsStub) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    const int seqBefore = client_->GetCurrentAppInitSequenceNumber();
    ASSERT_TRUE(sim_->SetZiras({{kZiraA, false}, {kZiraB, true}}));
    sim_->Push();
    ASSERT_TRUE(Eventually([&] { return client_->getMasterZiraUuid() == kZiraB; }));
    ASSERT_TRUE(
        Eventually([&] { return LogCount("performUpdateStubMap: New Master ZIRA (" + kZiraB + ")") == 1; }));
    EXPECT_GT(client_->GetCurrentAppInitSequenceNumber(), seqBefore);
    EXPECT_EQ(client_->GetConnectionState(), kVekStateConnected);
    EXPECT_EQ(client_->StubCount(), 2u);

    ASSERT_TRUE(sim_->SetZiras({{kZiraB, true}}));
    sim_->Push();
    ASSERT_TRUE(Eventually([&] { return client_->StubCount() == 1; }));
    EXPECT_FALSE(client_->getZiraStub(kZiraA));
    EXPECT_TRUE(client_->getZiraStub(kZiraB));
    EXPECT_EQ(LogCount("performUpdateStubMap: Removing stub for ZIRA (" + kZiraA + ")"), 1u);
    std::string zira;
    auto result = std::make_shared<CallResult>();
    ASSERT_EQ(client_->RpcMsgHandler(GenericUnifiedMsg(), zira,
                                     new RecordingObserver<GenericUnifiedMsg>(result), 0),
              0);
    EXPECT_EQ(zira, kZiraB);
    ASSERT_EQ(result->done.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(peers_[1]->service.Calls(), 1);
}

// The handshake takes the app-init lock itself; the client starts it with none of its locks
// held, both when the Master's stub is stored and when the Master moves, and the feature (no
// app-init here) is acknowledged each time. Were a lock held around it, the forwarding thread
// would hang there for good: the deadline turns that into a failure and ends the process, as
// nothing could stop that thread any more.
TEST_F(VekClientPrivateTest, AppInitHandshakeNeverRunsUnderTheAppInitLock) {
    const auto withinDeadline = [](const char* what, const std::function<bool()>& step) {
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> result = done->get_future();
        std::thread([done, step] { done->set_value(step()); }).detach();
        if (result.wait_for(kWait) != std::future_status::ready) {
            std::fprintf(stderr, "deadlock: %s did not finish within the deadline\n", what);
            std::fflush(stderr);
            std::_Exit(1);
        }
        return result.get();
    };
    const std::string handshakeEnd = "[LldpVertical] HandleAppInitSuccess";
    ASSERT_NO_FATAL_FAILURE(BringUp());
    EXPECT_TRUE(withinDeadline("the handshake after the Master stub", [&] {
        return Eventually([&] { return LogCount(handshakeEnd) >= 1; }, 100ms * 40);
    }));
    EXPECT_TRUE(withinDeadline("a lock probe", [&] {
        client_->IsTnProxyConnected();
        return client_->IsAppInitCompleted();
    }));

    const size_t before = LogCount(handshakeEnd);
    ASSERT_TRUE(sim_->SetZiras({{kZiraA, false}, {kZiraB, true}}));
    sim_->Push();
    EXPECT_TRUE(withinDeadline("the handshake after the Master moved", [&] {
        return Eventually([&] { return LogCount(handshakeEnd) > before; }, 100ms * 40);
    }));
    EXPECT_TRUE(withinDeadline("a lock probe after the move", [&] {
        client_->IsTnProxyConnected();
        return client_->GetConnectionState() == kVekStateConnected;
    }));
}

// Requests, app-init requests (non-zero sequence number) and one-way messages: the RPC layer
// completes the observer after the stub call has returned, never inside it (the call is made
// with the vertical's sequence lock held, which the observers of app-init calls take), and an
// app-init call is kept in the vertical before RpcMsgHandler returns.
TEST_F(VekClientPrivateTest, ObserversAreNeverCompletedInsideTheStubCall) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    auto vertical = client_->GetAppSpecific();
    ASSERT_TRUE(vertical);
    struct Case {
        const char* name;
        bool oneWay;
        uint32_t seq;
    };
    const Case cases[] = {{"request", false, 0}, {"app-init request", false, 7}, {"one-way", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = std::make_shared<CallResult>();
        std::string zira;
        GenericUnifiedMsg request;
        request.set_payload(c.name);
        int rc;
        g_inStubCall = true;
        if (c.oneWay) {
            rc = client_->MsgHandler(request, zira, new RecordingObserver<VoidMsg>(result));
        } else {
            rc = client_->RpcMsgHandler(request, zira, new RecordingObserver<GenericUnifiedMsg>(result),
                                        c.seq);
        }
        g_inStubCall = false;
        ASSERT_EQ(rc, 0);
        if (c.seq != 0) {
            EXPECT_TRUE(vertical->GetFromSeqToCallHandleMap(c.seq).has_value());
        }
        ASSERT_EQ(result->done.get_future().wait_for(kWait), std::future_status::ready);
        EXPECT_EQ(result->code.load(), 0);
        EXPECT_FALSE(result->completedInsideCall.load());
    }
    EXPECT_FALSE(vertical->GetFromSeqToCallHandleMap(8).has_value());
}

// The Master zira leaves the gateway: its routed channel closes, the client drops its stub,
// tells the application (close notice) and is no longer connected; the other zira's stub stays.
TEST_F(VekClientPrivateTest, MasterStreamDownDropsTheStubAndClosesTheClient) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    peers_[0]->Drop();
    ASSERT_TRUE(Eventually([&] { return LogCount("OnStreamDown for ZIRA (" + kZiraA + "), reason") >= 1; }));
    ASSERT_TRUE(Eventually([&] { return !client_->getZiraStub(kZiraA); }));
    EXPECT_TRUE(client_->IsStubCreationPending());
    EXPECT_EQ(client_->GetConnectionState(), kVekStateNotConnected);
    EXPECT_TRUE(client_->getZiraStub(kZiraB));
    EXPECT_EQ(client_->StubFailureCountdown(), kVekStubFailureCountdown);
    EXPECT_EQ(LogCount("[LldpVertical] Send Close Msg to Vertical"), 1u);
    EXPECT_FALSE(client_->IsAppInitCompleted());
}

// ---- Creation failures and retry ----

TEST_F(VekClientPrivateTest, FailedCreationRetriesByTheZiraBackOff) {
    ASSERT_TRUE(sim_->SetZiras({{kZiraC, true}}));  // nobody serves it on the gateway
    MakeClient();
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return client_->HasCreationTimer(kZiraC); }));
    const struct { int64_t delayMs; } steps[] = {{1000}, {2000}, {4000}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.delayMs);
        clock().AdvanceToNext();
        const std::string line =
            "ScheduleStubCreationWithLock : delay (" + std::to_string(step.delayMs) + ")";
        ASSERT_TRUE(Eventually([&] { return LogCount(line) >= 1; }));
        EXPECT_TRUE(client_->HasCreationTimer(kZiraC));
        EXPECT_TRUE(client_->IsCreationInFlight(kZiraC));
    }
    EXPECT_EQ(client_->StubFailureCountdown(), kVekStubFailureCountdown - 3);
    EXPECT_TRUE(client_->IsStubCreationPending());
}

TEST_F(VekClientPrivateTest, ProxyDownCleansUpStubsAndTimers) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    sim_->StopGateway();
    ASSERT_TRUE(Eventually([&] { return client_->StubCount() == 0 && client_->IsStubCreationPending(); }));
    EXPECT_TRUE(Eventually([&] { return LogCount("[LldpVertical] CleanUpForStubs Done") >= 1; }));
    EXPECT_EQ(client_->GetConnectionState(), kVekStateNotConnected);
}

// The support-bundle client never holds a stub: the management plane reaches it through its
// host service over the proxy's forwarding connection. "get/vekclient" shows it connected while
// that connection is up (not DOWN while bundles are asked for and uploaded), and not connected
// once it is gone.
TEST_F(VekClientPrivateTest, TheSupportBundleClientIsConnectedWhileTheProxyForwardsToIt) {
    using BundleClient = VekClientPrivate<tarvex::zem::support_bundle::BundleMpService::Stub>;
    ASSERT_NO_FATAL_FAILURE(BringUp());
    EXPECT_EQ(client_->GetConnectionState(), kVekStateConnected);
    auto bundle = boost::make_shared<BundleClient>(AsioZemProvider(), &proxy_->getForwardingProvider(),
                                                   nullptr, "SupportBundle", "SupportBundle", 0,
                                                   kVekRpcAgentPort, nullptr, proxy_);
    EXPECT_EQ(bundle->GetConnectionState(), kVekStateNotConnected);
    // Registered while the forwarding connection is up: the late notice reaches it.
    bundle->RegisterWithTnProxyClient();
    EXPECT_TRUE(Eventually([&] { return bundle->GetConnectionState() == kVekStateConnected; }));
    EXPECT_EQ(bundle->StubCount(), 0u);
    sim_->StopGateway();
    EXPECT_TRUE(Eventually([&] { return bundle->GetConnectionState() == kVekStateNotConnected; }));
    EXPECT_TRUE(Eventually([&] { return client_->GetConnectionState() == kVekStateNotConnected; }));
    proxy_->RemoveClient("SupportBundle");
}

// ---- Stub-map refresh while creations are in flight, and the hundredth failure ----

// A refresh that finds creations in flight waits for them on a 500 ms timer; a second refresh
// meanwhile is dropped ("Already Pending"); the creations that finish meanwhile keep nothing;
// the re-run after 500 ms schedules every zira again and the stubs come.
TEST_F(VekClientPrivateTest, RefreshWaitsForCreationsInFlightAndRunsAgainAfter500Ms) {
    ASSERT_NO_FATAL_FAILURE(StartUntilCreationsScheduled());

    // The forwarding provider's one thread is held, so the creations started now stay in flight.
    test_support::HeldDispatcher forwarding(proxy_->getForwardingProvider());
    ASSERT_TRUE(forwarding.held()) << "the forwarding provider's thread was not held";
    clock().AdvanceToNext();
    ASSERT_TRUE(client_->IsCreationInFlight(kZiraA));
    ASSERT_TRUE(client_->IsCreationInFlight(kZiraB));

    client_->updateStubMap();
    EXPECT_EQ(LogCount("[LldpVertical] performUpdateStubMap: Re-scheduling self on provider thread"), 1u);
    client_->updateStubMap();
    EXPECT_EQ(LogCount("[LldpVertical] updateStubMap: Already Pending"), 1u);

    forwarding.Release();
    ASSERT_TRUE(Eventually(
        [&] { return !client_->IsCreationInFlight(kZiraA) && !client_->IsCreationInFlight(kZiraB); }));
    EXPECT_EQ(client_->StubCount(), 0u) << "a stub made while the refresh waited is dropped";
    EXPECT_GE(LogCount("update stub is pending."), 2u);
    EXPECT_FALSE(client_->HasCreationTimer(kZiraA));

    clock().Advance(std::chrono::milliseconds(kVekUpdateRescheduleMs));
    EXPECT_EQ(LogCount("[LldpVertical] In performUpdateStubMapCb()"), 1u);
    EXPECT_TRUE(client_->HasCreationTimer(kZiraA));
    EXPECT_TRUE(client_->HasCreationTimer(kZiraB));
    ASSERT_TRUE(StepUntil([&] { return client_->StubCount() == 2; }));
    EXPECT_FALSE(client_->IsStubCreationPending());
}

// Every hundredth failed creation of the client is retried after the host's long spread delay
// instead of the zira's back-off, and the countdown starts again at 100.
TEST_F(VekClientPrivateTest, HundredthFailedCreationTakesTheLongSpreadDelay) {
    ASSERT_TRUE(sim_->SetZiras({{kZiraC, true}}));  // nobody serves it on the gateway
    MakeClient();
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return client_->HasCreationTimer(kZiraC); }));
    const int64_t longDelay = VekSpreadDelayMs(kTnUuid, kClientName, kVekLongSpreadRange);
    const std::string line =
        "[LldpVertical] ScheduleStubCreation : delay (" + std::to_string(longDelay) + ")";
    // Each step runs the next due timer: the zira's retry (or the purge, every 300 s). A hundred
    // real round trips through the gateway: more time than one wait is given.
    const auto failedDown = [&] {
        return client_->StubFailureCountdown() == 1 && client_->HasCreationTimer(kZiraC);
    };
    ASSERT_TRUE(Eventually(
        [&] {
            if (failedDown()) return true;
            clock().AdvanceToNext();
            return failedDown();
        },
        60s));
    EXPECT_EQ(LogCount(line), 0u) << "the first 99 failures take the zira's back-off";
    EXPECT_EQ(LogCount("[LldpVertical] VekClientPrivate::StubCreateDone_: Starting timer for retry. ZIRA (" +
                       kZiraC + ")"),
              static_cast<size_t>(kVekStubFailureCountdown - 1));
    // One more step runs the hundredth attempt. The clock moves only while the countdown still
    // stands at 1: a step after its failure would run the long delay's own attempt at once.
    ASSERT_TRUE(Eventually(
        [&] {
            if (LogCount(line) == 1) return true;
            if (failedDown()) clock().AdvanceToNext();
            return LogCount(line) == 1;
        },
        60s))
        << "not retried after the long spread delay";
    EXPECT_EQ(client_->StubFailureCountdown(), kVekStubFailureCountdown);
    EXPECT_TRUE(client_->HasCreationTimer(kZiraC));
}

// Open replaces the feature's transport-node uuid callback while the forwarding thread's refresh
// calls it (a data race before the callback had a lock of its own; ThreadSanitizer sees it).
TEST_F(VekClientPrivateTest, OpenWhileTheStubMapRefreshes) {
    MakeClient();
    std::atomic<int> calls{0};
    std::thread refresher([&] {
        for (int i = 0; i < 200; ++i) client_->updateStubMap();
    });
    for (int i = 0; i < 200; ++i) client_->Open([&calls](const std::string&) { ++calls; });
    refresher.join();
    client_->updateStubMap();
    EXPECT_GE(calls.load(), 1);
}

// A client opened after forwarding came up and after the zira list arrived hears the current
// state when it registers: it is connected to the proxy and makes a stub per zira.
TEST_F(VekClientPrivateTest, AClientOpenedAfterTheListArrivedMakesItsStubs) {
    AddPeer(kZiraA);
    AddPeer(kZiraB);
    proxy_->Start();
    ASSERT_TRUE(
        Eventually([&] { return proxy_->isConnectedForForwarding() && proxy_->isStubCreationEnabled(); }));
    MakeClient();
    ASSERT_TRUE(Eventually([&] {
        return client_->IsTnProxyConnected() && client_->HasCreationTimer(kZiraA) &&
               client_->HasCreationTimer(kZiraB);
    }));
    ASSERT_TRUE(StepUntil([&] { return client_->StubCount() == 2; }));
    EXPECT_EQ(client_->GetConnectionState(), kVekStateConnected);
}

// A stub whose channel closed before the client kept it (the close came between the creation's
// result and the stream-down registration, which the channel never reports afterwards) is not
// kept: the zira is asked for a new stub, which comes and works. The creations are held in flight
// (the forwarding provider's one thread is held) while the result with the closed channel is
// handed to the client.
TEST_F(VekClientPrivateTest, AStubWhoseChannelClosedBeforeItWasKeptIsReplaced) {
    ASSERT_NO_FATAL_FAILURE(StartUntilCreationsScheduled());
    boost::optional<LldpMpService::Stub> closed = test_support::CreateStubAndWait<LldpMpService::Stub>(
        proxy_->getForwardingProvider(), kTnUuid, "zem://" + kZiraB, kWait);
    ASSERT_TRUE(closed && closed->channel());
    closed->channel()->Close(rpc::CLOSE_REASON_LOCAL_CLOSE);
    ASSERT_TRUE(Eventually([&] { return !closed->channel()->IsOpen(); }));

    test_support::HeldDispatcher forwarding(proxy_->getForwardingProvider());
    ASSERT_TRUE(forwarding.held()) << "the forwarding provider's thread was not held";
    ASSERT_TRUE(Eventually([&] {
        if (!client_->IsCreationInFlight(kZiraB)) clock().AdvanceToNext();
        return client_->IsCreationInFlight(kZiraB);
    }));

    client_->StubCreateDone_(kZiraB, closed, rpc::STUB_CREATION_SUCCESS);
    EXPECT_FALSE(client_->getZiraStub(kZiraB)) << "a stub with a closed channel was kept";
    EXPECT_TRUE(client_->HasCreationTimer(kZiraB)) << "the zira is not asked for a new stub";
    forwarding.Release();
    ASSERT_TRUE(StepUntil([&] { return client_->StubCount() == 2; }));
    boost::optional<LldpMpService::Stub> kept = client_->getZiraStub(kZiraB);
    ASSERT_TRUE(kept && kept->channel());
    EXPECT_TRUE(kept->channel()->IsOpen());
    auto oneWay = std::make_shared<CallResult>();
    std::string named = kZiraB;
    GenericUnifiedMsg request;
    request.set_payload("ping");
    ASSERT_EQ(client_->MsgHandler(request, named, new RecordingObserver<VoidMsg>(oneWay)), 0);
    ASSERT_EQ(oneWay->done.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(peers_[1]->service.Calls(), 1) << "the new stub does not reach the zira";
}

// ---- Lifetime ----

TEST_F(VekClientPrivateTest, ProxyCallbacksOfADestroyedClientOnlyWarn) {
    MakeClient();
    client_->ReleaseAppSpecificInstance();
    client_.reset();  // the proxy still holds its callbacks
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return LogCount("VekClientPrivate has been destroyed already") >= 1; }));
}

// ---- Application-specific instance and purge ----

class VekClientPrivateAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        TnProxyClientCommon::Options po;
        po.clientId = "korvel-test";
        // Never started: no connection is made, and one would be refused.
        po.endPoint = refusing_.endpoint();
        po.stubsEndPoint = refusing_.endpoint();
        po.providerConfig.put("provider.manual_clock", true);
        proxy_ = boost::make_shared<TnProxyClientCommon>(po);
    }
    ManualTimerFactory& clock() { return *proxy_->getForwardingProvider().manual_timers(); }
    boost::shared_ptr<VekClient> Make(const std::string& appType) {
        return boost::make_shared<VekClientPrivate<tarvex::zem::messaging::L2MpService::Stub>>(
            AsioZemProvider(), &proxy_->getForwardingProvider(), nullptr, appType, "c", 0, kVekRpcAgentPort,
            nullptr, proxy_);
    }
    size_t LogCount(const std::string& text) { return log_.MessagesContaining(text).size(); }

    const test_support::RefusingPort refusing_;
    test_support::SyslogCapture log_;
    boost::shared_ptr<TnProxyClientCommon> proxy_;
};

class HostService : public tarvex::zem::messaging::L2HostService::Service {};

TEST_F(VekClientPrivateAppTest, AppTypeDecidesVerticalServiceAndPurgePeriod) {
    SetVekPrivateMakers("SwitchingVertical", nullptr,
                        [](const boost::shared_ptr<VekClientAppSpecific>&, const std::string&) {
                            return boost::shared_ptr<rpc::ServiceBase>(boost::make_shared<HostService>());
                        });
    struct Case {
        std::string appType;
        bool vertical;
        bool service;
        int64_t periodMs;
    };
    const Case cases[] = {
        {"SwitchingVertical", true, true, 1800000},
        {"ZEM-IntrusionServices", true, false, 300000},
        {"switchingvertical", false, false, 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appType);
        log_.Clear();
        boost::shared_ptr<VekClient> base = Make(c.appType);
        auto* client = static_cast<VekClientPrivate<tarvex::zem::messaging::L2MpService::Stub>*>(base.get());
        base->CreateAppSpecificInstance(base);
        EXPECT_EQ(static_cast<bool>(client->GetAppSpecific()), c.vertical);
        EXPECT_EQ(client->HasHostService(), c.service);
        EXPECT_EQ(static_cast<bool>(client->GetRpcServer()), c.service);
        EXPECT_EQ(LogCount("CreateAppSpecificInstance End (VEK_CLIENT_PURGE_TIMER: " +
                           std::to_string(c.periodMs) + ")"),
                  1u);
        clock().Advance(std::chrono::milliseconds(c.periodMs));
        EXPECT_EQ(LogCount("[" + c.appType + "] PurgeStaleCallHandles End"), 1u);
        base->ReleaseAppSpecificInstance();
        EXPECT_FALSE(client->HasHostService());
        EXPECT_FALSE(client->GetAppSpecific());
        EXPECT_FALSE(client->HasPurgeTimer());
        clock().Advance(std::chrono::milliseconds(c.periodMs));
        EXPECT_EQ(LogCount("[" + c.appType + "] PurgeStaleCallHandles End"), 1u);  // no tick after release
        base->ReleaseAppSpecificInstance();                                        // nothing left: only logs
    }
    ClearVekPrivateMakers("SwitchingVertical");
}

TEST_F(VekClientPrivateAppTest, PurgeTickAfterTheClientIsGoneOnlyWarns) {
    boost::shared_ptr<VekClient> base = Make("LldpVertical");
    boost::weak_ptr<VekClientPrivate<tarvex::zem::messaging::L2MpService::Stub>> weak =
        boost::static_pointer_cast<VekClientPrivate<tarvex::zem::messaging::L2MpService::Stub>>(base);
    base.reset();
    VekClientPrivate<tarvex::zem::messaging::L2MpService::Stub>::PurgeStaleCallHandles(weak);
    EXPECT_EQ(LogCount("VekClientPrivate has been destroyed already"), 1u);
}

TEST_F(VekClientPrivateAppTest, SendMsgViaTnProxyRoutesByMessageType) {
    boost::shared_ptr<VekClient> base = Make("SwitchingVertical");
    base->CreateAppSpecificInstance(base);
    for (int type = 1; type <= 13; ++type) {
        SCOPED_TRACE(type);
        log_.Clear();
        pmqClientMessage msg{};
        msg.messageType = type;
        const bool routed = type == 4 || type == 10 || type == 11 || type == 12;
        EXPECT_EQ(base->SendMsgViaTnProxy(&msg, "6f1c2a9e-0000-4000-8000-000000000001", ""), -1);
        EXPECT_EQ(LogCount("Unsupported message (" + std::to_string(type) + ")"), routed ? 0u : 1u);
    }
    EXPECT_EQ(base->SendMsgViaTnProxy(nullptr, "", ""), -1);
    base->ReleaseAppSpecificInstance();
    pmqClientMessage msg{};
    msg.messageType = 10;
    EXPECT_EQ(base->SendMsgViaTnProxy(&msg, "", ""), -1);  // after release: no vertical
}

TEST(VekClientPrivateInstances, EveryManagementPlaneAppTypeHasAClient) {
    TnProxyClientCommon::Options po;
    po.providerConfig.put("provider.manual_clock", true);
    auto proxy = boost::make_shared<TnProxyClientCommon>(po);
    const char* types[] = {"PacketCapture",
                           "Velquist",
                           "LldpVertical",
                           "SupportBundle",
                           "INVENTORY_DISCOVERY_APPLICATION",
                           "ControllerMgmtVertical",
                           "SwitchingVertical",
                           "AlarmsProvider",
                           "glimra",
                           "ZEM-IpReputationEventService",
                           "IDFW-Vertical",
                           "Context-Health",
                           "ZEM-IntrusionServices",
                           "ZEM-IdsPcapService",
                           "HealthCheck"};
    AsioZemProvider provider;
    for (const char* type : types) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(IsVekClientPrivateAppType(type));
        auto client = MakeVekClientPrivate(provider, nullptr, type, "c", 0, kVekRpcAgentPort, nullptr, proxy);
        ASSERT_TRUE(client);
        EXPECT_TRUE(client->IsStubCreationPending());
    }
    EXPECT_FALSE(
        MakeVekClientPrivate(provider, nullptr, "healthcheck", "c", 0, kVekRpcAgentPort, nullptr, proxy));
    EXPECT_FALSE(
        MakeVekClientPrivate(provider, nullptr, "HealthCheck", "c", 0, kVekRpcAgentPort, nullptr, nullptr));
}

TEST(VekSpreadDelay, FixedPerHostAndWithinRange) {
    const int64_t longDelay = VekSpreadDelayMs(kTnUuid, kClientName, kVekLongSpreadRange);
    const uint64_t h = std::hash<std::string>{}(kTnUuid + kClientName);
    EXPECT_EQ(longDelay, static_cast<int64_t>(h % 10000) + 1000);
    EXPECT_EQ(VekSpreadDelayMs(kTnUuid, kClientName, kVekShortSpreadRange),
              static_cast<int64_t>(h % 4000) + 1000);
    EXPECT_EQ(longDelay, VekSpreadDelayMs(kTnUuid, kClientName, kVekLongSpreadRange));
}

// ---- App-init against the simulated management plane ----

namespace mp = hostsim::mp;
using SwitchingClient = VekClientPrivate<tarvex::zem::messaging::L2MpService::Stub>;
constexpr const char kSwitching[] = "SwitchingVertical";
constexpr const char kL2Mp[] = "tarvex.zem.messaging.L2MpService";

// One notice the feature's message callback received, copied inside the callback.
struct Notice {
    int32_t type = 0;
    int32_t cookie = 0;
    int32_t mpMajor = 0;
    int32_t mpMinor = 0;
    std::vector<std::string> keys;  // header keys in order
    int64_t msgType = -1;
    std::string appType;
    std::string appId;
};

// The feature's side: its message callback.
class FeatureInbox {
  public:
    void OnMessage(pmqClientMessage* msg) {
        Notice n;
        n.type = msg->messageType;
        n.cookie = msg->cookieId;
        n.mpMajor = msg->mp_major_version;
        n.mpMinor = msg->mp_minor_version;
        if (msg->amqpHeader != nullptr) {
            bsonlegacy::bson_iterator it;
            bsonlegacy::bson_iterator_from_buffer(&it, static_cast<const char*>(msg->amqpHeader));
            while (bsonlegacy::bson_iterator_next(&it) != bsonlegacy::BSON_EOO) {
                const std::string key = bsonlegacy::bson_iterator_key(&it);
                n.keys.push_back(key);
                if (key == kPmqHeaderMsgType) n.msgType = bsonlegacy::bson_iterator_long(&it);
                if (key == kPmqHeaderAppType) n.appType = bsonlegacy::bson_iterator_string(&it);
                if (key == kPmqHeaderAppId) n.appId = bsonlegacy::bson_iterator_string(&it);
            }
        }
        std::lock_guard<std::mutex> lock(mu_);
        notices_.push_back(std::move(n));
    }
    size_t Count(int32_t type) {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const Notice& notice : notices_) n += notice.type == type;
        return n;
    }
    std::vector<Notice> Of(int32_t type) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Notice> out;
        for (const Notice& notice : notices_)
            if (notice.type == type) out.push_back(notice);
        return out;
    }
    bool WaitCount(int32_t type, size_t n) {
        return Eventually([&] { return Count(type) >= n; });
    }

  private:
    std::mutex mu_;
    std::vector<Notice> notices_;
};

// The switching feature registered through the registry with its real feature client; the
// simulated transport-node proxy announces two ziras of the simulated management plane, A the
// Master. The per-service client's timers (stub creations, the app-init retry pause) run on
// the forwarding provider's manual clock, the app-init answer wait on the feature's.
class VekClientPrivateAppInitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        RegisterSwitchingFeatures();
        ASSERT_NO_FATAL_FAILURE(world_.Start(kZiraA, kZiraB, "korvel-test"));
        sim_ = world_.tnsim.get();
        mpsim_ = world_.mpsim.get();
        a_ = world_.master;
        b_ = world_.other;
        proxy_ = world_.proxy;
        ASSERT_TRUE(RegisterVekClient(
            feature_provider_, [this](pmqClientMessage* m) { inbox_.OnMessage(m); }, kSwitching, kClientName,
            1, kVekRpcAgentPort, 30000000, 1000000, nullptr));
        client_ = boost::dynamic_pointer_cast<SwitchingClient>(GetVekClient(kSwitching));
        ASSERT_TRUE(client_);
        client_->Open(nullptr);
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : log_.Messages())
                if (line.find("[SwitchingVertical]") != std::string::npos)
                    std::fprintf(stderr, "log: %s\n", line.c_str());
        }
        client_.reset();
        UnRegisterVekClient(kSwitching);
        ClearVekPrivateMakers(kSwitching);
        ClearVekPrivateMakers("ControllerMgmtVertical");
        a_.reset();
        b_.reset();
        proxy_.reset();
        world_.Stop();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }

    ManualTimerFactory& forwardingClock() { return *proxy_->getForwardingProvider().manual_timers(); }
    ManualTimerFactory& featureClock() { return *feature_provider_.manual_timers(); }

    // Starts the proxy client and makes both stubs: one step of the forwarding clock runs both
    // creation timers (they share the spread delay); nothing else is stepped, so the app-init
    // retry pause stays where the test puts the clock.
    void BringUp() {
        proxy_->Start();
        ASSERT_TRUE(Eventually(
            [&] { return client_->HasCreationTimer(kZiraA) && client_->HasCreationTimer(kZiraB); }));
        forwardingClock().AdvanceToNext();
        ASSERT_TRUE(
            Eventually([&] { return client_->StubCount() == 2 && !client_->IsStubCreationPending(); }));
        EXPECT_EQ(client_->GetConnectionState(), kVekStateConnected);
    }

    static size_t AppInitRequests(mp::Zira& zira) {
        size_t n = 0;
        for (const mp::ReceivedMessage& r : zira.Received())
            n += r.type_name == mp::kAppInitMsgType && r.method == mp::kRpcMsgHandler;
        return n;
    }
    static bool WaitAppInitRequests(mp::Zira& zira, size_t n) {
        return Eventually([&] { return AppInitRequests(zira) >= n; });
    }
    // The number of the last app-init request issued.
    uint32_t LastSeq() { return static_cast<uint32_t>(client_->GetCurrentAppInitSequenceNumber()) - 1; }
    size_t LogCount(const std::string& text) { return log_.MessagesContaining(text).size(); }

    test_support::SyslogCapture log_;
    boost::property_tree::ptree provider_config_ = [] {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return c;
    }();
    AsioZemProvider feature_provider_{provider_config_, "feature"};
    test_support::SimulatedManagementPlane world_;
    TnProxySim* sim_ = nullptr;
    mp::MpSim* mpsim_ = nullptr;
    std::shared_ptr<mp::Zira> a_;
    std::shared_ptr<mp::Zira> b_;
    boost::shared_ptr<TnProxyClientCommon> proxy_;
    boost::shared_ptr<SwitchingClient> client_;
    FeatureInbox inbox_;
};

TEST_F(VekClientPrivateAppInitTest, RegistrationAckReachesTheFeatureOnlyAfterTheMastersAnswer) {
    a_->SetHold(true);
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_TRUE(WaitAppInitRequests(*a_, 1));
    const mp::ReceivedMessage request = a_->Received().back();
    EXPECT_EQ(request.service, kL2Mp);
    EXPECT_EQ(request.app_init_app_type, kSwitching);
    EXPECT_NE(LastSeq(), 0u) << "0 never names an app-init request";
    EXPECT_EQ(client_->GetAppInitState(), AppInitState::kWaitingForAnswer);
    EXPECT_FALSE(client_->IsAppInitCompleted());
    EXPECT_EQ(inbox_.Count(PMQ_CLIENT_REGISTRATION_ACK), 0u) << "acknowledged before the answer";

    a_->ReleaseHeld();
    ASSERT_TRUE(inbox_.WaitCount(PMQ_CLIENT_REGISTRATION_ACK, 1));
    const Notice ack = inbox_.Of(PMQ_CLIENT_REGISTRATION_ACK).front();
    EXPECT_EQ(ack.keys, (std::vector<std::string>{"msg_type", "app_type", "app_id"}));
    EXPECT_EQ(ack.msgType, 2);
    EXPECT_EQ(ack.appType, kSwitching);
    EXPECT_EQ(ack.appId, "zem");
    EXPECT_EQ(ack.cookie, -1);
    EXPECT_EQ(ack.mpMajor, 4);
    EXPECT_EQ(ack.mpMinor, 2);
    EXPECT_TRUE(client_->IsAppInitCompleted());
    EXPECT_EQ(client_->GetConnectionState(), kVekStateConnected);
    EXPECT_EQ(AppInitRequests(*b_), 0u) << "only the Master is asked";
    EXPECT_EQ(inbox_.Count(PMQ_CLIENT_REGISTRATION_ACK), 1u);
}

// A refused app-init call waits 10 s, 20 s, then 30 s (the cap) on the forwarding clock before
// the next attempt; the answer to the attempt after that completes the handshake.
TEST_F(VekClientPrivateAppInitTest, FailedAppInitIsRetriedWithTheBackOff) {
    a_->SetFailure({rpc::AppStatus::APPLICATION_ERROR, "app-init refused", true});
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_TRUE(WaitAppInitRequests(*a_, 1));
    ASSERT_TRUE(Eventually([&] { return client_->GetAppInitState() == AppInitState::kWaitingToRetry; }));
    const int64_t delaysMs[] = {10000, 20000, 30000};
    size_t sent = 1;
    for (int64_t delayMs : delaysMs) {
        SCOPED_TRACE(delayMs);
        const bool last = delayMs == delaysMs[2];
        forwardingClock().Advance(std::chrono::milliseconds(delayMs - 1));
        EXPECT_EQ(client_->GetAppInitState(), AppInitState::kWaitingToRetry) << "retried too early";
        EXPECT_EQ(AppInitRequests(*a_), sent);
        if (last) a_->SetFailure({});
        forwardingClock().Advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(WaitAppInitRequests(*a_, ++sent));
        if (!last) {
            ASSERT_TRUE(
                Eventually([&] { return client_->GetAppInitState() == AppInitState::kWaitingToRetry; }));
            EXPECT_EQ(inbox_.Count(PMQ_CLIENT_REGISTRATION_ACK), 0u);
        }
    }
    ASSERT_TRUE(inbox_.WaitCount(PMQ_CLIENT_REGISTRATION_ACK, 1));
    EXPECT_TRUE(client_->IsAppInitCompleted());
    EXPECT_EQ(AppInitRequests(*b_), 0u);
}

// No answer within 30 s on the feature's clock: the next attempt goes out at once and the
// call that never answered is cancelled; its late answer is ignored, one acknowledgement.
TEST_F(VekClientPrivateAppInitTest, UnansweredAppInitStartsANewAttemptAfterThirtySeconds) {
    a_->SetHold(true);
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_TRUE(WaitAppInitRequests(*a_, 1));
    const uint32_t first = LastSeq();
    featureClock().Advance(std::chrono::milliseconds(29999));
    EXPECT_EQ(LastSeq(), first);
    featureClock().Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitAppInitRequests(*a_, 2));
    EXPECT_EQ(LastSeq(), first + 1);
    EXPECT_EQ(
        LogCount("[SwitchingVertical] Cancelling last RPC call handle for seq " + std::to_string(first)), 1u);

    a_->SetHold(false);
    a_->ReleaseHeld();
    ASSERT_TRUE(inbox_.WaitCount(PMQ_CLIENT_REGISTRATION_ACK, 1));
    // The cancelled call ends too (cancelled, or answered and stale): still one acknowledgement.
    ASSERT_TRUE(
        Eventually([&] { return LogCount("FinishInitHandshake Seq (" + std::to_string(first) + ")") == 1; }));
    EXPECT_EQ(inbox_.Count(PMQ_CLIENT_REGISTRATION_ACK), 1u);
    EXPECT_TRUE(client_->IsAppInitCompleted());
}

// The mastership moves to B, which has a stub: the handshake starts again against B and the
// feature is acknowledged again; A is not asked again.
TEST_F(VekClientPrivateAppInitTest, MasterMovingToAnotherZiraRestartsTheHandshakeThere) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_TRUE(inbox_.WaitCount(PMQ_CLIENT_REGISTRATION_ACK, 1));
    const uint32_t before = LastSeq();
    ASSERT_TRUE(sim_->SetZiras({{kZiraA, false}, {kZiraB, true}}));
    ASSERT_GE(sim_->Push(), 1u);
    ASSERT_TRUE(WaitAppInitRequests(*b_, 1));
    EXPECT_EQ(client_->getMasterZiraUuid(), kZiraB);
    EXPECT_EQ(b_->Received().back().app_init_app_type, kSwitching);
    EXPECT_GT(LastSeq(), before);
    ASSERT_TRUE(inbox_.WaitCount(PMQ_CLIENT_REGISTRATION_ACK, 2));
    EXPECT_TRUE(client_->IsAppInitCompleted());
    EXPECT_EQ(AppInitRequests(*a_), 1u);
    EXPECT_EQ(LogCount("performUpdateStubMap: New Master ZIRA (" + kZiraB + ")"), 1u);
}

// The Master's stream goes down: the feature gets the close notice (type 5) and is no longer
// registered; the next zira list makes the Master's stub again and the handshake runs again.
TEST_F(VekClientPrivateAppInitTest, MasterStreamLostGivesTheCloseNotice) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_TRUE(inbox_.WaitCount(PMQ_CLIENT_REGISTRATION_ACK, 1));
    ASSERT_TRUE(a_->LoseStreams(kL2Mp));
    ASSERT_TRUE(inbox_.WaitCount(PMQ_CLIENT_CLOSE, 1));
    const Notice close = inbox_.Of(PMQ_CLIENT_CLOSE).front();
    EXPECT_EQ(close.keys, (std::vector<std::string>{"msg_type", "app_type", "app_id"}));
    EXPECT_EQ(close.msgType, 5);
    EXPECT_EQ(close.appType, kSwitching);
    EXPECT_EQ(close.appId, "zem");
    EXPECT_EQ(close.cookie, -1);
    EXPECT_EQ(close.mpMajor, 4);
    EXPECT_EQ(client_->GetConnectionState(), kVekStateNotConnected);
    EXPECT_FALSE(client_->IsAppInitCompleted());
    ASSERT_TRUE(Eventually([&] { return !client_->getZiraStub(kZiraA).has_value(); }));
    EXPECT_TRUE(client_->getZiraStub(kZiraB).has_value());
    EXPECT_EQ(inbox_.Count(PMQ_CLIENT_CLOSE), 1u);

    ASSERT_GE(sim_->Push(), 1u);
    ASSERT_TRUE(Eventually([&] { return client_->HasCreationTimer(kZiraA); }));
    forwardingClock().AdvanceToNext();
    ASSERT_TRUE(inbox_.WaitCount(PMQ_CLIENT_REGISTRATION_ACK, 2));
    EXPECT_EQ(AppInitRequests(*a_), 2u);
    EXPECT_EQ(client_->GetConnectionState(), kVekStateConnected);
    EXPECT_TRUE(client_->IsAppInitCompleted());
}

}  // namespace
}  // namespace zem
