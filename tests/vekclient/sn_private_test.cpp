// A SmartNIC relay client end to end on a host with two simulated SmartNICs: the proxy client
// lists both, the relay client makes one stub per SmartNIC through the simulated gateway,
// reports itself connected only at the second stub, and a request to each SmartNIC reaches
// that SmartNIC and its answer comes back; a SmartNIC vanishing and returning.
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "hostsim/snproxy/snproxy_sim.h"
#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/rpc/status.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/context_ids.pb.h"
#include "proto/context_ids.zem.pb.h"
#include "proto/healthcheck.pb.h"
#include "proto/healthcheck.zem.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/switching_unified.pb.h"
#include "tests/fixtures/dispatcher_hold.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/fixtures/stub_wait.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/stream_down.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/snprivate/sn_registration.h"
#include "vekclient/snprivate/vek_client_sn_private.h"
#include "vekclient/snproxy/snproxy_client_common.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using hostsim::snproxy::SnProxySim;
using hostsim::snproxy::SnProxySimOptions;
using test_support::Eventually;
namespace msg = tarvex::zem::messaging;
using Relay = VekClientSNPrivate<msg::L2HostService::Stub>;

constexpr auto kWait = 10s;
const std::string kLocal = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string kSnA = "11111111-1111-1111-1111-111111111111";
const std::string kSnB = "22222222-2222-2222-2222-222222222222";
const std::string kSnC = "33333333-3333-3333-3333-333333333333";

// One answer of a request with reply; shared with the RPC library, which may finish late.
struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    int replies = 0;
};

class AnswerObserver : public rpc::CallObserver<msg::GenericUnifiedMsg> {
  public:
    explicit AnswerObserver(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
    void Next(const msg::GenericUnifiedMsg&) override {
        std::lock_guard<std::mutex> lock(answer_->mu);
        ++answer_->replies;
    }
    void CallStatus(const rpc::Status& status) override {
        {
            std::lock_guard<std::mutex> lock(answer_->mu);
            answer_->done = true;
            answer_->ok = status.ok();
        }
        answer_->cv.notify_all();
        delete this;
    }

  private:
    std::shared_ptr<Answer> answer_;
};

// A SmartNIC's call of its host's health-check MP service carrying a report.
hostsim::mp::HostCall HealthCheckReportCall(const std::string& correlationId) {
    hostsim::mp::HostCall call;
    call.target = "HealthCheck";
    call.service = "tarvex.zem.healthcheck.HealthCheckMpService";
    tarvex::zem::healthcheck::HealthCheckMpUnifiedMsg report;
    report.mutable_health_check_report_msg();
    report.set_type_name("com.tarvex.zem.healthcheck.HealthCheckReportMsg");
    call.request.set_payload(report.SerializeAsString());
    call.request.mutable_ctrl_headers()->set_correlation_id(correlationId);
    return call;
}

bool WaitAnswer(Answer& a) {
    std::unique_lock<std::mutex> lock(a.mu);
    return a.cv.wait_for(lock, kWait, [&] { return a.done; });
}

class SNRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
        SNUtilControl::SetSmartNICs({{kSnA, "10.0.0.1", "u1", "d1"}, {kSnB, "10.0.0.2", "u2", "d2"}});
        SnProxySimOptions o;
        o.info_endpoint = infoPath_.text();
        o.gateway_endpoint = gatewayPath_.text();
        o.local_uuid = kLocal;
        o.peers = {kSnA, kSnB};
        sim_ = std::make_unique<SnProxySim>(o);
        ASSERT_TRUE(sim_->Start());
        ASSERT_TRUE(sim_->WaitPeersConnected(kWait));
        proxy_ = boost::make_shared<SNProxyClientCommon>(ProxyOptions());
        relay_ = boost::make_shared<Relay>(
            proxy_->getForwardingProvider(), proxy_, [this](pmqClientMessage* m) { RunHook(m); },
            "SwitchingVertical", "korvel-test", 0, 0);
        relay_->RegisterWithSNProxyClient();
    }
    void TearDown() override {
        std::optional<AsioZemProvider> subscription;
        std::optional<AsioZemProvider> forwarding;
        if (proxy_) {
            proxy_->RemoveClient("SwitchingVertical");
            proxy_->Stop();
            subscription = proxy_->getSubscriptionProvider();
            forwarding = proxy_->getForwardingProvider();
        }
        relay_.reset();
        proxy_.reset();
        // The client's last reference may go on one of its own loop threads; the client then
        // stops its loops from a thread of its own that nobody joins. Wait here until both loops
        // have ended, so that nothing of theirs runs on into the next test or the process's exit.
        if (subscription && forwarding) {
            EXPECT_TRUE(
                Eventually([&] { return !subscription->IsRunning() && !forwarding->IsRunning(); }, kWait))
                << "the proxy client's loops still ran after its release";
        }
        sim_.reset();
        SNUtilControl::Reset();
    }

    // The SmartNIC proxy client's settings towards the simulator, on a manual clock.
    SNProxyClientCommon::Options ProxyOptions() const {
        SNProxyClientCommon::Options p;
        p.clientId = "korvel-test";
        p.endPoint = infoPath_.text();
        p.stubsEndPoint = gatewayPath_.text();
        p.providerConfig.put("provider.manual_clock", true);
        return p;
    }

    std::shared_ptr<Answer> Ask(const std::string& peer) {
        auto answer = std::make_shared<Answer>();
        msg::GenericUnifiedMsg request;
        std::string target = peer;
        auto* observer = new AnswerObserver(answer);
        if (relay_->RpcMsgHandler(request, target, observer, 0) != 0) {
            delete observer;
            return nullptr;
        }
        return answer;
    }

    // Steps the forwarding provider's clock to each pending retry or deferred rebuild (no
    // purge: nothing further than 5 s) until `done` holds.
    bool StepRetriesUntil(const std::function<bool()>& done) {
        ManualTimerFactory& clock = *proxy_->getForwardingProvider().manual_timers();
        return Eventually(
            [&] {
                if (done()) return true;
                const auto next = clock.NextDue();
                if (next && *next - clock.Now() <= 5s) clock.AdvanceToNext();
                return false;
            },
            kWait);
    }

    void SetHook(std::function<void(pmqClientMessage*)> hook) {
        std::lock_guard<std::mutex> lock(hookMutex_);
        hook_ = std::move(hook);
    }
    void RunHook(pmqClientMessage* m) {
        std::function<void(pmqClientMessage*)> hook;
        {
            std::lock_guard<std::mutex> lock(hookMutex_);
            hook = hook_;
        }
        if (hook) hook(m);
    }

    // Runs first on every delivery to a relay client's feature, on the delivering thread.
    std::mutex hookMutex_;
    std::function<void(pmqClientMessage*)> hook_;
    test_support::UnusedEndpoint infoPath_{"snproxy-info.sock"};
    test_support::UnusedEndpoint gatewayPath_{"snproxy-gw.sock"};
    std::unique_ptr<SnProxySim> sim_;
    boost::shared_ptr<SNProxyClientCommon> proxy_;
    boost::shared_ptr<Relay> relay_;
};

TEST_F(SNRelayTest, ConnectsAtTheSecondStubAndTalksToEachSmartNIC) {
    EXPECT_EQ(relay_->GetConnectionState(), 1);
    EXPECT_TRUE(relay_->IsStubCreationPending());
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return relay_->GetConnectionState() == 2; }, kWait));
    EXPECT_FALSE(relay_->IsStubCreationPending());
    EXPECT_TRUE(relay_->IsSNProxyConnected());
    // Acknowledged at once: a relay client sends no app-init request.
    EXPECT_TRUE(Eventually([&] { return relay_->IsAppInitCompleted(); }, kWait));
    EXPECT_EQ(relay_->InspectStubMap([](const SNStubMap& m) { return m.StubCount(); }), 2u);
    for (const std::string& peer : {kSnA, kSnB}) {
        auto answer = Ask(peer);
        ASSERT_TRUE(answer) << peer;
        ASSERT_TRUE(WaitAnswer(*answer)) << peer;
        EXPECT_TRUE(answer->ok) << peer;
        EXPECT_EQ(answer->replies, 1) << peer;
        auto received = sim_->Peer(peer)->Received();
        ASSERT_EQ(received.size(), 1u) << peer;
        EXPECT_EQ(received[0].service, "tarvex.zem.messaging.L2HostService");
    }
    // No stub for a peer that is not listed.
    EXPECT_EQ(Ask(kSnC), nullptr);
    // The gateway lost: every stub is dropped, the client is no longer connected.
    sim_->StopGateway();
    ASSERT_TRUE(Eventually([&] { return relay_->GetConnectionState() == 1; }, kWait));
    EXPECT_FALSE(relay_->IsAppInitCompleted());
    EXPECT_TRUE(Eventually([&] { return !relay_->IsSNProxyConnected(); }, kWait));
    EXPECT_EQ(relay_->InspectStubMap([](const SNStubMap& m) { return m.StubCount(); }), 0u);
}

// The stub look-up and the local uuid say what they do at debug: a listed SmartNIC's stub
// exists, an unlisted one's does not; every call names this node by its local uuid.
TEST_F(SNRelayTest, TheStubLookUpAndTheLocalUuidLogTheirLines) {
    test_support::SyslogCapture log;
    log.AtLevel(LOG_LEVEL_DEBUG);
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return relay_->GetConnectionState() == 2; }, kWait));
    log.Clear();
    auto answer = Ask(kSnA);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(WaitAnswer(*answer));
    EXPECT_EQ(Ask(kSnC), nullptr);
    EXPECT_EQ(log.Count("getSNStub SN: (" + kSnA + ")"), 1u) << log.All();
    EXPECT_EQ(log.Count("getSNStub End, SN: (" + kSnA + "), exist (true)"), 1u) << log.All();
    EXPECT_EQ(log.Count("getSNStub End, SN: (" + kSnC + "), exist (false)"), 1u) << log.All();
    EXPECT_EQ(log.Count("VekClientSNPrivate getLocalUuidStr"), 1u) << log.All();
}

// Once every relay client of the node is connected, the one that connected last starts the
// transport-node proxy client (here the only one; none is registered, so none waits).
TEST_F(SNRelayTest, TheLastRelayClientToConnectStartsTheTransportNodeProxyClient) {
    hostsim::tnproxy::TnProxySimOptions o;
    o.info_endpoint = "tcp://127.0.0.1:0";
    o.gateway_endpoint = "tcp://127.0.0.1:0";
    hostsim::tnproxy::TnProxySim tn(o);
    ASSERT_TRUE(tn.Start());
    TnProxyClientCommon::Init("korvel-test", tn.info_endpoint().text(), tn.gateway_endpoint().text());
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return relay_->GetConnectionState() == 2; }, kWait));
    EXPECT_TRUE(tn.WaitForSubscribes(1, kWait)) << tn.Describe();
    TnProxyClientCommon::ResetInstanceForTest();
}

// A send towards a SmartNIC needs the RPC transport and a uuid; a relay client without its
// feature's vertical refuses it. Each refusal is logged and leaves the message the caller's.
TEST_F(SNRelayTest, SendsTowardsASmartNicAreRefusedWithTheirReason) {
    test_support::SyslogCapture log;
    pmqClientMessage message{};
    auto legacy = boost::make_shared<Relay>(
        proxy_->getForwardingProvider(), proxy_, [](pmqClientMessage*) {}, "HealthCheck", "korvel-test", 0,
        kVekLegacyAgentPort);
    EXPECT_EQ(legacy->SendMsgToSN(&message, kSnA.c_str()), -1);
    EXPECT_TRUE(
        log.Has({"[SendMsgToSN] HealthCheck failed to send message to SN " + kSnA, "ZEM RPC not enabled"}))
        << log.All();
    EXPECT_EQ(relay_->SendMsgToSNHost(&message, nullptr), -1);
    EXPECT_TRUE(log.Has({"[SendMsgToSNHost] SwitchingVertical failed to send message to SN"})) << log.All();
    EXPECT_EQ(relay_->SendMsgToSN(&message, kSnB.c_str()), -1);
    EXPECT_TRUE(log.Has({"[SendMsgToSN] SwitchingVertical failed to send message to SN " + kSnB}))
        << log.All();
}

TEST_F(SNRelayTest, SmartNICVanishingDisconnectsTheLastAndReturns) {
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return relay_->GetConnectionState() == 2; }, kWait));
    sim_->Peer(kSnA)->Vanish();
    ASSERT_TRUE(Eventually([&] { return relay_->IsStubCreationPending(); }, kWait));
    // One SmartNIC left: the client stays reported as it was until no stub is left.
    EXPECT_EQ(relay_->InspectStubMap([](const SNStubMap& m) { return m.HasStub(kSnB); }), true);
    // The re-request after the stream went down failed: its retry waits 1 s on the forwarding
    // provider's clock.
    ManualTimerFactory& clock = *proxy_->getForwardingProvider().manual_timers();
    ASSERT_TRUE(test_support::WaitArmed(clock, 1000ms));
    ASSERT_TRUE(sim_->Peer(kSnA)->Start());
    ASSERT_TRUE(sim_->Peer(kSnA)->WaitConnected(kWait));
    // A try that raced the returning peer's announcement fails and arms the next retry: step
    // the clock to each retry until the stub is made.
    ASSERT_TRUE(StepRetriesUntil([&] { return !relay_->IsStubCreationPending(); }));
    auto answer = Ask(kSnA);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(WaitAnswer(*answer));
    EXPECT_TRUE(answer->ok);
}

// A SmartNIC that joins the list in place of another undoes the completed start without
// changing the connection state; once its stub is made the client starts again (the relay
// handshake: no request, its own lines) and is acknowledged anew.
TEST_F(SNRelayTest, ANewSmartNicInTheListUndoesTheCompletedStart) {
    test_support::SyslogCapture log;
    Logger::logLevel = LOG_LEVEL_DEBUG;  // the capture puts the level back
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return relay_->IsAppInitCompleted(); }, kWait));
    EXPECT_EQ(log.Count("[SwitchingVertical] VekClientSNPrivate AppInitHandshake - Begin"), 1u) << log.All();
    EXPECT_EQ(log.Count("VekClientPrivate AppInitHandshake"), 0u) << log.All();
    const std::string snC = "33333333-3333-3333-3333-333333333333";
    ASSERT_TRUE(sim_->SetPeers({kSnA, snC}));
    ASSERT_TRUE(sim_->WaitPeersConnected(kWait));
    sim_->Push();
    ASSERT_TRUE(StepRetriesUntil([&] {
        return relay_->InspectStubMap([&](const SNStubMap& m) { return m.HasStub(snC) && !m.HasStub(kSnB); });
    }));
    EXPECT_TRUE(Eventually([&] { return relay_->IsAppInitCompleted(); }, kWait));
    EXPECT_EQ(relay_->GetConnectionState(), 2);
    EXPECT_EQ(log.Count("VekClientSNPrivate AppInitHandshake - Begin"), 2u) << log.All();
    EXPECT_EQ(log.Count("Reinitialization while in initialized state"), 0u) << log.All();
}

// A relay client opened after forwarding came up and after the last list was pushed hears
// the current state when it registers: it is connected to the proxy and makes its stubs.
TEST_F(SNRelayTest, AClientOpenedAfterTheLastListConnectsAndMakesItsStubs) {
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return relay_->GetConnectionState() == 2; }, kWait));
    auto late =
        boost::make_shared<VekClientSNPrivate<tarvex::zem::healthcheck::HealthCheckHostService::Stub>>(
            proxy_->getForwardingProvider(), proxy_, [](pmqClientMessage*) {}, "HealthCheck", "korvel-test",
            0, 0);
    late->RegisterWithSNProxyClient();
    EXPECT_TRUE(
        Eventually([&] { return late->IsSNProxyConnected() && late->GetConnectionState() == 2; }, kWait));
    EXPECT_EQ(late->InspectStubMap([](const SNStubMap& m) { return m.StubCount(); }), 2u);
    proxy_->RemoveClient("HealthCheck");
}

// The stream-down registration of a stored stub: a channel that closed before its callback
// was set never calls it, so the registration hands the stream-down back to the caller; the
// callback runs once however it is reached.
TEST_F(SNRelayTest, AStreamClosedBeforeItsCallbackWasSetIsStillReportedOnce) {
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return relay_->GetConnectionState() == 2; }, kWait));
    auto make = [&](const std::string& peer) {
        auto made = std::make_shared<std::promise<boost::optional<msg::L2HostService::Stub>>>();
        rpc::StubFactory::ForProvider(proxy_->getForwardingProvider())
            .create<msg::L2HostService::Stub>(
                proxy_->getSNUuidStr(), "zem://" + peer, rpc::ClientContext(),
                [made](const boost::optional<msg::L2HostService::Stub>& stub, rpc::StubCreationStatus) {
                    made->set_value(stub);
                },
                rpc::StubFactory::NoRetry, rpc::RpcChannelOptions(), std::chrono::milliseconds(-1));
        return made->get_future().get();
    };
    std::atomic<int> downs{0};
    std::atomic<int> reason{-1};
    auto onDown = [&](rpc::CloseReason r) {
        reason = r;
        ++downs;
    };
    // Open when registered: nothing handed back; the close reports its own reason.
    boost::optional<msg::L2HostService::Stub> open = make(kSnA);
    ASSERT_TRUE(open);
    EXPECT_FALSE(SetStreamDownOnce(*open, onDown));
    open->channel()->Close(rpc::CLOSE_REASON_LOCAL_CLOSE);
    ASSERT_TRUE(Eventually([&] { return downs.load() == 1; }, kWait));
    EXPECT_EQ(reason.load(), rpc::CLOSE_REASON_LOCAL_CLOSE);
    // Closed before the registration: handed back, and reported once however often it runs.
    boost::optional<msg::L2HostService::Stub> closed = make(kSnB);
    ASSERT_TRUE(closed);
    closed->channel()->Close(rpc::CLOSE_REASON_LOCAL_CLOSE);
    ASSERT_TRUE(Eventually([&] { return !closed->channel()->IsOpen(); }, kWait));
    std::function<void()> late = SetStreamDownOnce(*closed, onDown);
    ASSERT_TRUE(late);
    late();
    late();
    EXPECT_EQ(downs.load(), 2);
}

// The relay client handed a stub whose channel closed before the client kept it (the close came
// between the creation's result and the stream-down registration, which the channel never
// reports afterwards): the stub is not kept and the SmartNIC is asked again until a working stub
// comes. The re-request after a SmartNIC vanished
// and came back is held in flight (the forwarding provider's one thread is held) while the
// result with the closed channel is handed over.
TEST_F(SNRelayTest, AStubWhoseChannelClosedBeforeItWasKeptIsReplaced) {
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return relay_->GetConnectionState() == 2; }, kWait));
    boost::optional<msg::L2HostService::Stub> closed =
        test_support::CreateStubAndWait<msg::L2HostService::Stub>(
            proxy_->getForwardingProvider(), proxy_->getSNUuidStr(), "zem://" + kSnA, kWait);
    ASSERT_TRUE(closed && closed->channel());
    closed->channel()->Close(rpc::CLOSE_REASON_LOCAL_CLOSE);
    ASSERT_TRUE(Eventually([&] { return !closed->channel()->IsOpen(); }, kWait));

    sim_->Peer(kSnA)->Vanish();
    ManualTimerFactory& clock = *proxy_->getForwardingProvider().manual_timers();
    ASSERT_TRUE(test_support::WaitArmed(clock, 1000ms));
    ASSERT_TRUE(sim_->Peer(kSnA)->Start());
    ASSERT_TRUE(sim_->Peer(kSnA)->WaitConnected(kWait));

    test_support::HeldDispatcher forwarding(proxy_->getForwardingProvider());
    ASSERT_TRUE(forwarding.held()) << "the forwarding provider's thread was not held";
    clock.AdvanceToNext();  // the retry: the SmartNIC is asked again, its answer held
    ASSERT_TRUE(relay_->IsStubCreationPending());

    relay_->StubCreatedForTest(kSnA, closed, rpc::STUB_CREATION_SUCCESS);
    EXPECT_FALSE(relay_->getSNStub(kSnA)) << "a stub with a closed channel was kept";
    EXPECT_TRUE(relay_->IsStubCreationPending()) << "the SmartNIC is not asked for a new stub";
    forwarding.Release();
    ASSERT_TRUE(StepRetriesUntil([&] { return !relay_->IsStubCreationPending(); }));
    boost::optional<msg::L2HostService::Stub> kept = relay_->getSNStub(kSnA);
    ASSERT_TRUE(kept && kept->channel());
    EXPECT_TRUE(kept->channel()->IsOpen());
    auto answer = Ask(kSnA);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(WaitAnswer(*answer));
    EXPECT_TRUE(answer->ok);
}

// A type registered again replaces its client: the earlier one is released (its MP service
// gives up the name, its vertical lets go of it), so a SmartNIC's call reaches the new client
// and the feature's answer through it completes that call.
TEST_F(SNRelayTest, RegisteringATypeAgainReleasesTheEarlierClient) {
    ResetVekClientRegistryForTest(SNUtil::kPersonaHostWithSmartNICs);
    SNProxyClientCommon::ResetInstanceForTest();
    SNProxyClientCommon::Init(ProxyOptions());
    boost::shared_ptr<SNProxyClientCommon> proxy = SNProxyClientCommon::getInstance();
    test_support::FeatureApp first;
    test_support::FeatureApp second;
    auto registerFor = [&](test_support::FeatureApp& app) {
        RegisterSNHostVekClient(
            proxy->getForwardingProvider(), [&app](pmqClientMessage* m) { app.OnMessage(m); }, "HealthCheck",
            "HealthCheck", 1, 9002, 30000000, 5000000);
        OpenSNVekClient("HealthCheck");
    };
    registerFor(first);
    boost::weak_ptr<VekClient> earlier = GetSNVekClient("HealthCheck");
    registerFor(second);
    EXPECT_TRUE(earlier.expired());
    boost::shared_ptr<VekClient> client = GetSNVekClient("HealthCheck");
    ASSERT_TRUE(client);
    proxy->Start();
    ASSERT_TRUE(Eventually([&] { return client->GetConnectionState() == 2; }, kWait));
    const uint64_t id = sim_->Peer(kSnB)->CallHost(HealthCheckReportCall("hc-again-1"));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(second.WaitForCorrelation(10, "hc-again-1"));
    test_support::Outgoing reply(PMQ_CLIENT_RPC_RESPONSE, "tarvex.zem.healthcheck.HealthCheckRequestMsg", "",
                                 "hc-again-1");
    EXPECT_EQ(client->SendMsgToSN(reply.get(), kSnB.c_str()), 0);
    auto result = sim_->Peer(kSnB)->WaitHostCall(id, kWait);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0) << result->message;
    EXPECT_EQ(first.CountType(10), 0u);
    client.reset();
    UnRegisterSNHostVekClient("HealthCheck");
    SNProxyClientCommon::ResetInstanceForTest();
    ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
}

// One feature on a host with two SmartNICs: its relay client (of the host-side `Stub`) with the
// SmartNIC-host vertical and MP service, registered in the relay registry with the feature's
// callback; each SmartNIC answers every request with `answer`.
template <class Stub>
class SNHostFeatureFixture : public SNRelayTest {
  protected:
    using FeatureRelay = VekClientSNPrivate<Stub>;

    void StartFeature(const std::string& appType, const std::string& answer) {
        ResetVekClientRegistryForTest(SNUtil::kPersonaHostWithSmartNICs);
        appType_ = appType;
        feature_ = boost::make_shared<FeatureRelay>(
            proxy_->getForwardingProvider(), proxy_,
            [this](pmqClientMessage* m) {
                RunHook(m);
                app_.OnMessage(m);
            },
            appType, appType, 1, 9002);
        {
            boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
            SNHostVekClientRegistry[appType] = feature_;
        }
        feature_->CreateSNHostAppSpecificInstance(feature_);
        feature_->RegisterWithSNProxyClient();
        for (const std::string& peer : {kSnA, kSnB}) sim_->Peer(peer)->SetReply("", answer);
        proxy_->Start();
    }
    void TearDown() override {
        if (feature_) {
            proxy_->RemoveClient(appType_);
            feature_->ReleaseAppSpecificInstance();
        }
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        feature_.reset();
        SNRelayTest::TearDown();
    }

    // `peer` calls the host's `service` (RpcMsgHandler, or MsgHandler when `oneWay`) for this
    // feature with `payload` and correlation id `corr`; the call's id (0: not made).
    uint64_t CallFromSmartNic(const std::string& peer, const std::string& service, const std::string& payload,
                              const std::string& corr, bool oneWay = false) {
        hostsim::mp::HostCall call;
        call.target = appType_;
        call.service = service;
        call.one_way = oneWay;
        call.request.set_payload(payload);
        call.request.mutable_ctrl_headers()->set_correlation_id(corr);
        return sim_->Peer(peer)->CallHost(call);
    }

    // The feature answers the SmartNIC's call `corr` (type 11) and the call completes with one
    // reply.
    void AnswerCall(const std::string& peer, uint64_t id, const char* typeName, const std::string& corr) {
        test_support::Outgoing reply(PMQ_CLIENT_RPC_RESPONSE, typeName, "", corr);
        EXPECT_EQ(feature_->SendMsgToSN(reply.get(), peer.c_str()), 0);
        auto result = sim_->Peer(peer)->WaitHostCall(id, kWait);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, 0) << result->message;
        EXPECT_EQ(result->replies.size(), 1u);
    }

    test_support::FeatureApp app_;
    boost::shared_ptr<FeatureRelay> feature_;
    std::string appType_;
};

// The health-check feature.
class SNHostFeatureTest
    : public SNHostFeatureFixture<tarvex::zem::healthcheck::HealthCheckHostService::Stub> {
  protected:
    static constexpr const char* kReport = "com.tarvex.zem.healthcheck.HealthCheckReportMsg";
    static constexpr const char* kRequest = "tarvex.zem.healthcheck.HealthCheckRequestMsg";

    void SetUp() override {
        SNRelayTest::SetUp();
        tarvex::zem::healthcheck::HealthCheckMpUnifiedMsg answer;
        answer.mutable_health_check_report_msg();
        answer.set_type_name(kReport);
        StartFeature("HealthCheck", answer.SerializeAsString());
    }
};

TEST_F(SNHostFeatureTest, SendsByMessageTypeAndAnswersComeBackThroughTheRelayRegistry) {
    ASSERT_TRUE(Eventually([&] { return feature_->GetConnectionState() == 2; }, kWait));
    EXPECT_TRUE(feature_->HasHostService());
    EXPECT_TRUE(feature_->HasPurgeTimer());
    // Acknowledged at once, through the relay registry.
    ASSERT_TRUE(app_.WaitForType(PMQ_CLIENT_REGISTRATION_ACK));
    struct Case {
        int32_t type;
        int result;
        const char* method;  // what the SmartNIC receives; null: nothing sent
    } cases[] = {
        {4, 0, hostsim::mp::kMsgHandler},
        {8, 0, hostsim::mp::kRpcMsgHandler},
        {10, 0, hostsim::mp::kRpcMsgHandler},
        {12, 0, hostsim::mp::kRpcMsgHandler},
        {2, -1, nullptr},
        {13, -1, nullptr},
    };
    for (const std::string& peer : {kSnA, kSnB}) {
        for (const Case& c : cases) {
            sim_->Peer(peer)->ClearReceived();
            test_support::Outgoing out(c.type, kRequest, "", "hc-" + peer + "-" + std::to_string(c.type));
            EXPECT_EQ(feature_->SendMsgToSN(out.get(), peer.c_str()), c.result) << peer << " type " << c.type;
            if (c.method == nullptr) continue;
            ASSERT_TRUE(sim_->Peer(peer)->WaitForReceived(1, kWait)) << c.type;
            auto got = sim_->Peer(peer)->Received();
            EXPECT_EQ(got[0].service, "tarvex.zem.healthcheck.HealthCheckHostService") << c.type;
            EXPECT_EQ(got[0].method, c.method) << c.type;
        }
    }
    // Each answer to the six requests (8, 10 and 12 to each SmartNIC) reaches the feature's
    // callback with its request's correlation id and the report's type name.
    for (const std::string& peer : {kSnA, kSnB}) {
        for (int type : {8, 10, 12}) {
            const std::string id = "hc-" + peer + "-" + std::to_string(type);
            EXPECT_TRUE(app_.WaitFor([&](const test_support::Delivered& d) {
                return d.Header(kPmqHeaderCorrelationId) == id && d.Header(kPmqHeaderTypeId) == kReport;
            })) << id;
        }
    }
}

// The SmartNIC proxy goes away: its client calls each relay client's down callback under its
// own lock, and a relay client's close notice then reaches the feature through the registry. A
// relay client unregistered meanwhile must not hold the registry while it waits for the proxy
// client's lock, or the delivery and the unregistration wait for each other for ever. The
// first down callback here reads the registry as that delivery does, once the unregistration
// has begun.
TEST_F(SNHostFeatureTest, UnregisteringWhileTheProxyDownIsDeliveredDoesNotDeadlock) {
    ASSERT_TRUE(Eventually([&] { return feature_->GetConnectionState() == 2; }, kWait));
    std::atomic<bool> unregistered{false};
    std::atomic<bool> delivered{false};
    std::atomic<bool> started{false};
    std::thread unregister;
    proxy_->SetSNProxyConnectionDown("AaaDownProbe", [&](rpc::CloseReason) {
        if (started.exchange(true)) return;
        unregister = std::thread([&] {
            UnRegisterSNHostVekClient("HealthCheck");
            unregistered = true;
        });
        // Until the client is out of the registry (the unregistration holds the registry only
        // for that), or two seconds.
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            if (VekClientRegistryLock.try_lock_shared()) {
                const bool gone = SNHostVekClientRegistry.count("HealthCheck") == 0;
                VekClientRegistryLock.unlock_shared();
                if (gone) break;
            }
            std::this_thread::yield();
        }
        GetVekClientAllSNAppsConnected();  // the registry, read as a delivery reads it
        delivered = true;
    });
    sim_->StopGateway();
    const bool done = Eventually([&] { return unregistered.load() && delivered.load(); }, kWait);
    if (!done) {
        ADD_FAILURE() << "the unregistration and the proxy-down delivery wait for each other";
        std::_Exit(1);  // both threads are stuck: nothing can be torn down
    }
    unregister.join();
    proxy_->RemoveClient("AaaDownProbe");
    EXPECT_FALSE(GetSNVekClient("HealthCheck"));
    EXPECT_TRUE(Eventually([&] { return feature_->GetConnectionState() == 1; }, kWait));
}

// The SmartNIC-host observers write no "Rpc response" line (their Next writes its begin and end
// lines); a failed call's line is a warning for health check.
TEST_F(SNHostFeatureTest, SmartNicHostObserversWriteTheirOwnLines) {
    test_support::SyslogCapture log;
    Logger::logLevel = LOG_LEVEL_DEBUG;  // the capture puts the level back
    ASSERT_TRUE(Eventually([&] { return feature_->GetConnectionState() == 2; }, kWait));
    test_support::Outgoing ok(PMQ_MP_RPC_REQUEST, kRequest, "", "hc-ok");
    EXPECT_EQ(feature_->SendMsgToSN(ok.get(), kSnA.c_str()), 0);
    ASSERT_TRUE(app_.WaitFor(
        [&](const test_support::Delivered& d) { return d.Header(kPmqHeaderCorrelationId) == "hc-ok"; }));
    EXPECT_EQ(log.Count("Rpc response with correlationId"), 0u) << log.All();
    EXPECT_EQ(log.Count("HealthCheckMPServiceObserver::Next End"), 1u) << log.All();
    hostsim::mp::ZiraFailure failure;
    failure.code = 13;
    failure.text = "refused";
    sim_->Peer(kSnA)->SetFailure(failure);
    test_support::Outgoing bad(PMQ_MP_RPC_REQUEST, kRequest, "", "hc-bad");
    EXPECT_EQ(feature_->SendMsgToSN(bad.get(), kSnA.c_str()), 0);
    EXPECT_TRUE(Eventually(
        [&] {
            for (const auto& r : log.Records())
                if (r.message.find("HealthCheckMPServiceObserver::CallStatus (") != std::string::npos)
                    return (r.priority & 7) == LOG_WARNING;
            return false;
        },
        kWait))
        << log.All();
}

// A SmartNIC calls its host's MP service: the request reaches the feature through the relay
// registry, and the feature's answer (type 11) completes the SmartNIC's call.
TEST_F(SNHostFeatureTest, ASmartNicCallsTheMpServiceAndGetsTheFeaturesAnswer) {
    ASSERT_TRUE(Eventually([&] { return feature_->GetConnectionState() == 2; }, kWait));
    tarvex::zem::healthcheck::HealthCheckMpUnifiedMsg report;
    report.mutable_health_check_report_msg();
    report.set_type_name(kReport);
    const uint64_t id = CallFromSmartNic(kSnB, "tarvex.zem.healthcheck.HealthCheckMpService",
                                         report.SerializeAsString(), "hc-corr-1");
    ASSERT_NE(id, 0u);
    auto request = app_.WaitForCorrelation(10, "hc-corr-1");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Header("__TypeId__"), kReport);
    ASSERT_NO_FATAL_FAILURE(AnswerCall(kSnB, id, kRequest, "hc-corr-1"));
    // The same answer again finds no open call.
    test_support::Outgoing again(PMQ_CLIENT_RPC_RESPONSE, kRequest, "", "hc-corr-1");
    EXPECT_EQ(feature_->SendMsgToSN(again.get(), kSnB.c_str()), -1);
}

// A peer behind the gateway that the proxy client does not list may not call the MP service:
// the call fails and nothing reaches the feature.
TEST_F(SNHostFeatureTest, AnUnlistedCallerIsRefused) {
    ASSERT_TRUE(Eventually([&] { return feature_->GetConnectionState() == 2; }, kWait));
    const std::string stranger = "33333333-3333-3333-3333-333333333333";
    ASSERT_TRUE(sim_->SetPeers({kSnA, kSnB, stranger}));  // started, never pushed to the client
    ASSERT_TRUE(sim_->WaitPeersConnected(kWait));
    hostsim::mp::HostCall call;
    call.target = "HealthCheck";
    call.service = "tarvex.zem.healthcheck.HealthCheckMpService";
    call.request.mutable_ctrl_headers()->set_correlation_id("hc-stranger");
    const uint64_t id = sim_->Peer(stranger)->CallHost(call);
    ASSERT_NE(id, 0u);
    auto result = sim_->Peer(stranger)->WaitHostCall(id, kWait);
    ASSERT_TRUE(result);
    EXPECT_NE(result->code, 0);
    EXPECT_EQ(app_.CountType(10), 0u);  // refused before delivery, on the call's own thread
}

// The switching feature: a SmartNIC's AppInit configuration is acknowledged by the host's switching
// MP service itself, with a message holding only the acknowledgement's type name; nothing reaches
// the feature.
class SNHostSwitchingTest : public SNHostFeatureFixture<msg::L2HostService::Stub> {
  protected:
    void SetUp() override {
        SNRelayTest::SetUp();
        StartFeature("SwitchingVertical", msg::SwitchingMpUnifiedMsg().SerializeAsString());
    }
};

TEST_F(SNHostSwitchingTest, ASmartNicsAppInitConfigurationIsAcknowledgedByTheServiceItself) {
    ASSERT_TRUE(Eventually([&] { return feature_->GetConnectionState() == 2; }, kWait));
    test_support::SyslogCapture log;
    msg::SwitchingMpUnifiedMsg config;
    config.mutable_app_init_config_msg()->set_sender("sn-knic1");
    config.set_type_name("com.tarvex.zem.messaging.appinit.AppInitConfigMsg");
    const uint64_t id =
        CallFromSmartNic(kSnA, "tarvex.zem.messaging.L2MpService", config.SerializeAsString(), "sw-init-1");
    ASSERT_NE(id, 0u);
    auto result = sim_->Peer(kSnA)->WaitHostCall(id, kWait);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0) << result->message;
    ASSERT_EQ(result->replies.size(), 1u);
    msg::SwitchingHostUnifiedMsg ack;
    ASSERT_TRUE(ack.ParseFromString(result->replies[0].payload()));
    EXPECT_EQ(ack.type_name(), "com.tarvex.zem.messaging.appinit.AppInitConfigAckMsg");
    EXPECT_FALSE(ack.has_app_init_config_ack_msg());
    EXPECT_FALSE(ack.has_app_init_config_msg());
    EXPECT_EQ(log.Count("AppInitCfg from: sn-knic1"), 1u);
    // Answered within the call: had it gone to the feature, the delivery would have come first.
    EXPECT_EQ(app_.CountType(10), 0u);
}

// The IDS features on a host with SmartNICs only receive: the feature client sends nothing towards
// a SmartNIC (nothing there serves the host-side service), and a SmartNIC's event or capture
// information sent to either IDS service reaches the feature.
constexpr const char* kEventInfo = "com.tarvex.zem.context.ids.EventInfoMsg";
constexpr const char* kPcapInfo = "com.tarvex.zem.context.ids.PcapInfoMsg";

template <class Stub>
class SNHostIdsFixture : public SNHostFeatureFixture<Stub> {
  protected:
    // `peer` sends `unified` one-way to `service`; the feature's delivery of type name `typeName`.
    std::optional<test_support::Delivered> SendFromSmartNic(const std::string& peer,
                                                            const std::string& service,
                                                            const google::protobuf::Message& unified,
                                                            const std::string& typeName,
                                                            const std::string& corr) {
        const uint64_t id = this->CallFromSmartNic(peer, service, unified.SerializeAsString(), corr, true);
        EXPECT_NE(id, 0u);
        std::optional<test_support::Delivered> got = this->app_.WaitFor(
            [&](const test_support::Delivered& d) { return d.Header(kPmqHeaderTypeId) == typeName; });
        EXPECT_TRUE(got) << corr;
        auto result = this->sim_->Peer(peer)->WaitHostCall(id, kWait);
        EXPECT_TRUE(result && result->code == 0) << (result ? result->message : "no end");
        return got;
    }
};

class SNHostIdsTest : public SNHostIdsFixture<tarvex::zem::context::ids::IdsHostService::Stub> {
  protected:
    void SetUp() override {
        SNRelayTest::SetUp();
        StartFeature("ZEM-IntrusionServices",
                     tarvex::zem::context::ids::IdsMpUnifiedMsg().SerializeAsString());
    }
};

TEST_F(SNHostIdsTest, TheFeatureClientOnlyReceivesTheSmartNicsEventInformation) {
    ASSERT_TRUE(Eventually([&] { return feature_->GetConnectionState() == 2; }, kWait));
    test_support::Outgoing out(8, kEventInfo, "", "ids-req-1");
    EXPECT_EQ(feature_->SendMsgToSN(out.get(), kSnA.c_str()), -1);

    tarvex::zem::context::ids::IdsMpUnifiedMsg event;
    event.mutable_event_info_msg()->set_version(3);
    event.set_type_name(kEventInfo);
    auto got = SendFromSmartNic(kSnB, "tarvex.zem.context.ids.IdsMpService", event, kEventInfo, "ids-corr-1");
    ASSERT_TRUE(got);
    tarvex::zem::context::ids::EventInfoMsg info;
    ASSERT_TRUE(info.ParseFromString(got->payload));
    EXPECT_EQ(info.version(), 3);
    // The refused request went nowhere (the delivery above came later).
    EXPECT_TRUE(sim_->Peer(kSnA)->Received().empty());
}

class SNHostIdsPcapTest
    : public SNHostIdsFixture<tarvex::zem::context::ids::IdsPcapSecurityDataService::Stub> {
  protected:
    void SetUp() override {
        SNRelayTest::SetUp();
        StartFeature("ZEM-IdsPcapService",
                     tarvex::zem::context::ids::IdsPcapMpUnifiedMsg().SerializeAsString());
    }
};

TEST_F(SNHostIdsPcapTest, ASmartNicsCaptureInformationReachesTheFeature) {
    ASSERT_TRUE(Eventually([&] { return feature_->GetConnectionState() == 2; }, kWait));
    tarvex::zem::context::ids::IdsPcapMpUnifiedMsg pcap;
    pcap.mutable_pcap_info_msg()->set_version(4);
    pcap.set_type_name(kPcapInfo);
    auto got = SendFromSmartNic(kSnA, "tarvex.zem.context.ids.IdsPcapSecurityDataService", pcap, kPcapInfo,
                                "pcap-corr-1");
    ASSERT_TRUE(got);
    tarvex::zem::context::ids::PcapInfoMsg info;
    ASSERT_TRUE(info.ParseFromString(got->payload));
    EXPECT_EQ(info.version(), 4);
}

// On a SmartNIC the health-check feature registers in the relay registry only: the answer to
// its request to the host comes back to that callback (the main registry has no client for it).
TEST(SNSmartNicFeatureTest, AnswersFromTheHostReachTheRelayRegistryCallback) {
    SNUtilControl::Reset();
    SNUtilControl::SetNodePersona(SNUtil::kPersonaSmartNIC);
    ResetVekClientRegistryForTest(SNUtil::kPersonaSmartNIC);
    const std::string host = "44444444-4444-4444-4444-444444444444";
    test_support::UnusedEndpoint info{"snproxy-info.sock"};
    test_support::UnusedEndpoint gateway{"snproxy-gw.sock"};
    SnProxySimOptions o;
    o.info_endpoint = info.text();
    o.gateway_endpoint = gateway.text();
    o.local_uuid = kLocal;
    o.peers = {host};
    o.side = hostsim::snproxy::PeerSide::kHost;
    SnProxySim sim(o);
    ASSERT_TRUE(sim.Start());
    ASSERT_TRUE(sim.WaitPeersConnected(kWait));
    tarvex::zem::healthcheck::HealthCheckHostUnifiedMsg answer;
    answer.mutable_health_check_request_msg();
    answer.set_type_name("com.tarvex.zem.healthcheck.HealthCheckRequestMsg");
    sim.Peer(host)->SetReply("", answer.SerializeAsString());
    SNProxyClientCommon::Options p;
    p.clientId = "korvel-test";
    p.endPoint = info.text();
    p.stubsEndPoint = gateway.text();
    p.providerConfig.put("provider.manual_clock", true);
    auto proxy = boost::make_shared<SNProxyClientCommon>(p);
    test_support::FeatureApp app;
    auto relay = boost::make_shared<VekClientSNPrivate<tarvex::zem::healthcheck::HealthCheckMpService::Stub>>(
        proxy->getForwardingProvider(), proxy, [&app](pmqClientMessage* m) { app.OnMessage(m); },
        "HealthCheck", "HealthCheck", 1, 9002);
    {
        boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
        SNVekClientRegistry["HealthCheck"] = relay;
    }
    relay->CreateAppSpecificInstance(relay);
    EXPECT_TRUE(relay->HasHostService());
    relay->RegisterWithSNProxyClient();
    proxy->Start();
    ASSERT_TRUE(Eventually([&] { return relay->GetConnectionState() == 2; }, kWait));
    test_support::Outgoing out(PMQ_MP_RPC_REQUEST, "com.tarvex.zem.healthcheck.HealthCheckReportMsg", "",
                               "sn-corr-1");
    EXPECT_EQ(relay->SendMsgToSNHost(out.get(), host.c_str()), 0);
    ASSERT_TRUE(sim.Peer(host)->WaitForReceived(1, kWait));
    EXPECT_EQ(sim.Peer(host)->Received()[0].service, "tarvex.zem.healthcheck.HealthCheckMpService");
    EXPECT_TRUE(app.WaitFor([](const test_support::Delivered& d) {
        return d.Header(kPmqHeaderCorrelationId) == "sn-corr-1" &&
               d.Header(kPmqHeaderTypeId) == "com.tarvex.zem.healthcheck.HealthCheckRequestMsg";
    }));
    proxy->RemoveClient("HealthCheck");
    relay->ReleaseAppSpecificInstance();
    proxy->Stop();
    ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    SNUtilControl::Reset();
}

}  // namespace
}  // namespace zem
