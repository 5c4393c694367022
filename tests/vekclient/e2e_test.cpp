// The management plane end to end over loopback: a feature registers through the registry
// with the real feature clients plugged in, the simulated transport-node proxy announces the
// ziras, the simulated management plane serves them behind the proxy's gateway, and traffic
// flows both ways: the feature's publishes and requests to the Master zira, the zira's calls
// of the feature's host service answered by the feature. Timers of the per-service client run
// on the forwarding provider's manual clock, the open-call ages on the feature's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "hostsim/mp/host_request.h"
#include "hostsim/mp/mp_sim.h"
#include "hostsim/mp/unified_message.h"
#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/rpc/app_status.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "proto/config.zem.pb.h"
#include "proto/config_ext.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/switching_unified.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client_factory.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/feature/vek_feature_vertical.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
namespace mp = hostsim::mp;
namespace tn = hostsim::tnproxy;
using SwitchingClient = VekClientPrivate<tarvex::zem::messaging::L2MpService::Stub>;
using CtrlMgmtClient = VekClientPrivate<tarvex::zem::config::CtrlMgmtMpService::Stub>;

constexpr auto kWait = 10s;
constexpr const char kSwitching[] = "SwitchingVertical";
constexpr const char kCtrlMgmt[] = "ControllerMgmtVertical";
constexpr const char kL2Mp[] = "tarvex.zem.messaging.L2MpService";
constexpr const char kL2Host[] = "tarvex.zem.messaging.L2HostService";
constexpr const char kCtrlMp[] = "tarvex.zem.config.CtrlMgmtMpService";
constexpr const char kCtrlHost[] = "tarvex.zem.config.CtrlMgmtHostService";
constexpr const char kHostConfig[] = "com.tarvex.zem.switching.HostConfigMsg";
constexpr const char kHostConfigAck[] = "com.tarvex.zem.switching.HostConfigAckMsg";
constexpr const char kVif[] = "com.tarvex.zem.switching.VifMsg";
constexpr const char kMpLcp[] = "com.tarvex.zem.config.MpLcpMsg";
const std::string kMaster = "a1000000-0000-4000-8000-000000000001";
const std::string kOther = "b2000000-0000-4000-8000-000000000002";

using test_support::Delivered;
using test_support::Eventually;
using test_support::FeatureApp;
using test_support::FieldOf;
using test_support::Outgoing;
using test_support::TrackingOf;

std::string SwitchingBody(const std::string& text, uint64_t generation) {
    tarvex::zem::switching::HostConfigMsg m;  // every switching message has this shape
    m.set_body(text);
    m.set_generation(generation);
    return m.SerializeAsString();
}

// A controller list with one controller per name; `tnId` (16 bytes) names the transport node.
std::string LcpList(std::initializer_list<const char*> controllers, const std::string& tnId = std::string()) {
    tarvex::zem::config::MpLcpMsg m;
    auto* update = m.mutable_update();
    for (const char* name : controllers) update->add_controllers()->mutable_host_address()->set_fqdn(name);
    if (!tnId.empty()) update->set_transport_node_id(tnId);
    return m.SerializeAsString();
}

class ManagementPlaneE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        RegisterSwitchingFeatures();

        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-e2e"));
        tnsim_ = world_.tnsim.get();
        mpsim_ = world_.mpsim.get();
        master_ = world_.master;
        other_ = world_.other;
        proxy_ = world_.proxy;
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : log_.Messages())
                if (line.find("[SwitchingVertical]") != std::string::npos ||
                    line.find("[ControllerMgmtVertical]") != std::string::npos)
                    std::fprintf(stderr, "log: %s\n", line.c_str());
            if (master_) std::fprintf(stderr, "master: %s\n", master_->Describe().c_str());
            if (other_) std::fprintf(stderr, "other: %s\n", other_->Describe().c_str());
        }
        for (const std::string& app : registered_) UnRegisterVekClient(app);
        ClearVekPrivateMakers(kSwitching);
        ClearVekPrivateMakers(kCtrlMgmt);
        master_.reset();
        other_.reset();
        proxy_.reset();
        world_.Stop();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }

    // Registers and opens the feature as the host-switch agent and the controller-list
    // application do, through the registry.
    boost::shared_ptr<VekClient> Register(const std::string& appType) {
        EXPECT_TRUE(RegisterVekClient(
            feature_provider_, [this](pmqClientMessage* m) { app_.OnMessage(m); }, appType, "unused", 1,
            kVekRpcAgentPort, 30000000, appType == kSwitching ? 1000000 : 5000000,
            [this](VekClientStatusCode code, const std::string& detail) { app_.OnError(code, detail); }));
        registered_.push_back(appType);
        boost::shared_ptr<VekClient> client = GetVekClient(appType);
        if (client) client->Open(nullptr);
        return client;
    }

    ManualTimerFactory& forwardingClock() { return *proxy_->getForwardingProvider().manual_timers(); }
    ManualTimerFactory& featureClock() { return *feature_provider_.manual_timers(); }

    // Steps the forwarding clock from one due timer to the next until `done` holds.
    bool StepUntil(const std::function<bool()>& done) {
        return Eventually([&] {
            if (done()) return true;
            forwardingClock().AdvanceToNext();
            return done();
        });
    }

    // Starts the proxy client and waits until `client` holds a stub for both ziras and the
    // handshake with the Master has acknowledged the registration (a later Master change would
    // otherwise make that first answer stale).
    template <class Client>
    void BringUp(Client& client) {
        proxy_->Start();
        ASSERT_TRUE(StepUntil([&] { return !client.IsStubCreationPending() && client.StubCount() == 2; }));
        EXPECT_EQ(client.getMasterZiraUuid(), kMaster);
        EXPECT_EQ(client.GetConnectionState(), kVekStateConnected);
        ASSERT_TRUE(app_.WaitForType(PMQ_CLIENT_REGISTRATION_ACK)) << "the registration was not acknowledged";
    }

    // One request that the Master zira answers, waited for until the answer has reached the
    // feature: what the client delivered to the feature before it has arrived by then, so a count
    // taken afterwards misses nothing still on its way.
    void RoundTrip(SwitchingClient& client) {
        const std::string corr = mp::NewCorrelationId();
        Outgoing request(PMQ_CLIENT_RPC_REQUEST, kHostConfig, SwitchingBody("round-trip", 7), corr);
        ASSERT_EQ(client.SendMsg(request.get(), corr), 0);
        ASSERT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr)) << "the round trip got no answer";
    }

    // The first message of the zira that `match` accepts.
    static std::optional<mp::ReceivedMessage> WaitReceived(
        mp::Zira& zira, const std::function<bool(const mp::ReceivedMessage&)>& match) {
        return zira.WaitForMessage(match, kWait);
    }

    test_support::SyslogCapture log_;
    // The application side; it outlives every registration of the test.
    FeatureApp app_;
    boost::property_tree::ptree provider_config_ = [] {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return c;
    }();
    AsioZemProvider feature_provider_{provider_config_, "feature"};
    test_support::SimulatedManagementPlane world_;
    tn::TnProxySim* tnsim_ = nullptr;
    mp::MpSim* mpsim_ = nullptr;
    std::shared_ptr<mp::Zira> master_;
    std::shared_ptr<mp::Zira> other_;
    boost::shared_ptr<TnProxyClientCommon> proxy_;
    std::vector<std::string> registered_;
};

// ---- Unregistration.

// The proxy goes away while a client is unregistered: the proxy client calls its clients'
// down callbacks under its own lock and they deliver their close notices through the registry,
// so the unregistration must not hold the registry while it waits for that lock. The first down
// callback here reads the registry as such a delivery does, once the client is out of it.
TEST_F(ManagementPlaneE2E, UnregisteringWhileTheProxyDownIsDeliveredDoesNotDeadlock) {
    auto client = boost::dynamic_pointer_cast<SwitchingClient>(Register(kSwitching));
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(BringUp(*client));
    std::atomic<bool> unregistered{false};
    std::atomic<bool> delivered{false};
    std::atomic<bool> started{false};
    std::thread unregister;
    proxy_->SetTnProxyConnectionDown("AaaDownProbe", [&](rpc::CloseReason) {
        if (started.exchange(true)) return;
        unregister = std::thread([&] {
            UnRegisterVekClient(kSwitching);
            unregistered = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            if (VekClientRegistryLock.try_lock_shared()) {
                const bool gone = VekClientRegistry.count(kSwitching) == 0;
                VekClientRegistryLock.unlock_shared();
                if (gone) break;
            }
            std::this_thread::yield();
        }
        GetVekClient(kSwitching);  // the registry, read as a delivery reads it
        delivered = true;
    });
    tnsim_->StopGateway();
    if (!Eventually([&] { return unregistered.load() && delivered.load(); }, kWait)) {
        ADD_FAILURE() << "the unregistration and the proxy-down delivery wait for each other";
        std::_Exit(1);  // both threads are stuck: nothing can be torn down
    }
    unregister.join();
    proxy_->RemoveClient("AaaDownProbe");
    EXPECT_FALSE(GetVekClient(kSwitching));
}

// ---- Registration and app-init.

TEST_F(ManagementPlaneE2E, RegistrationMakesStubsForEveryZiraAndTheAppInitAckReachesTheFeature) {
    auto base = Register(kSwitching);
    auto client = boost::dynamic_pointer_cast<SwitchingClient>(base);
    ASSERT_TRUE(client) << "the registry made the switching per-service client";
    ASSERT_TRUE(client->GetAppSpecific());
    EXPECT_TRUE(client->HasHostService());
    ASSERT_NO_FATAL_FAILURE(BringUp(*client));

    // The handshake goes to the Master only, naming the feature, and the answer yields exactly
    // one registration acknowledgement carrying the management-plane version.
    auto request = WaitReceived(*master_, [](const mp::ReceivedMessage& r) {
        return r.type_name == mp::kAppInitMsgType && r.method == mp::kRpcMsgHandler;
    });
    ASSERT_TRUE(request) << "no app-init request reached the Master zira";
    EXPECT_EQ(request->service, kL2Mp);
    EXPECT_EQ(request->app_init_app_type, kSwitching);
    EXPECT_EQ(request->answer_code, 0);
    auto ack = app_.WaitForType(PMQ_CLIENT_REGISTRATION_ACK);
    ASSERT_TRUE(ack) << "no registration acknowledgement reached the feature";
    EXPECT_EQ(ack->Header(kPmqHeaderAppType), kSwitching);
    EXPECT_EQ(ack->Header(kPmqHeaderAppId), "zem");
    EXPECT_EQ(ack->mpMajor, 4);
    EXPECT_EQ(ack->mpMinor, 2);
    ASSERT_NO_FATAL_FAILURE(RoundTrip(*client));
    EXPECT_EQ(app_.CountType(PMQ_CLIENT_REGISTRATION_ACK), 1u);
    for (const auto& r : other_->Received()) EXPECT_NE(r.type_name, mp::kAppInitMsgType);
}

// Unregistration takes the client off the proxy and releases it with its vertical, host service
// and server: nothing of the feature stays alive.
TEST_F(ManagementPlaneE2E, UnregistrationReleasesTheClient) {
    auto client = boost::dynamic_pointer_cast<SwitchingClient>(Register(kSwitching));
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(BringUp(*client));
    boost::weak_ptr<SwitchingClient> weakClient = client;
    boost::weak_ptr<VekClientAppSpecific> weakVertical = client->GetAppSpecific();
    client.reset();
    UnRegisterVekClient(kSwitching);
    registered_.clear();
    EXPECT_FALSE(GetVekClient(kSwitching));
    // A completion still running on an RPC thread may hold the vertical for a moment.
    EXPECT_TRUE(Eventually([&] { return weakVertical.expired(); }))
        << "the vertical outlived its unregistration";
    EXPECT_TRUE(Eventually([&] { return weakClient.expired(); })) << "the client outlived its unregistration";
}

// Unregistered while the management plane waits for an answer: the open call ends with
// UNAVAILABLE at the zira, and the client, its vertical and its host service go (the open call
// held the service, the service the vertical, the vertical the client).
TEST_F(ManagementPlaneE2E, UnregistrationWithAnOpenHostCallEndsItAndReleasesTheClient) {
    auto client = boost::dynamic_pointer_cast<SwitchingClient>(Register(kSwitching));
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(BringUp(*client));
    const std::string corr = mp::NewCorrelationId();
    mp::HostCall call;
    call.target = kSwitching;
    call.service = kL2Host;
    call.request = mp::MakeHostRequest(kL2Host, kHostConfig, SwitchingBody("unanswered", 1), corr);
    const uint64_t id = master_->CallHost(call);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_REQUEST, corr));
    ASSERT_EQ(client->GetAppSpecific()->CallHandleCount(), 1u);

    boost::weak_ptr<SwitchingClient> weakClient = client;
    boost::weak_ptr<VekClientAppSpecific> weakVertical = client->GetAppSpecific();
    boost::weak_ptr<rpc::ServiceBase> weakService = client->GetHostService();
    ASSERT_FALSE(weakService.expired());
    client.reset();
    UnRegisterVekClient(kSwitching);
    registered_.clear();

    auto ended = master_->WaitHostCall(id, kWait);
    ASSERT_TRUE(ended) << "the open call never ended";
    EXPECT_EQ(ended->code, rpc::AppStatus::UNAVAILABLE) << ended->message;
    EXPECT_TRUE(ended->replies.empty());
    EXPECT_TRUE(Eventually([&] { return weakService.expired(); })) << "the host service outlived the release";
    EXPECT_TRUE(Eventually([&] { return weakVertical.expired(); })) << "the vertical outlived the release";
    EXPECT_TRUE(Eventually([&] { return weakClient.expired(); })) << "the client outlived the release";
}

// ---- The feature's traffic to the management plane.

TEST_F(ManagementPlaneE2E, PublishAndRequestReachTheMasterAndTheAnswerIsDelivered) {
    auto client = boost::dynamic_pointer_cast<SwitchingClient>(Register(kSwitching));
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(BringUp(*client));
    const mp::UnifiedLayout l2 = mp::UnifiedLayout::Switching();

    // A one-way publish.
    tarvex::zem::switching::VifMsg vifMsg;  // a VifMsg carries numbers, not a body
    vifMsg.set_operation(0);
    vifMsg.mutable_vif_attachment()->set_vif_id("vif-up");
    const std::string vif = vifMsg.SerializeAsString();
    Outgoing publish(PMQ_CLIENT_PUBLISH, kVif, vif);
    ASSERT_EQ(client->SendMsg(publish.get()), 0);
    auto got = WaitReceived(*master_, [](const mp::ReceivedMessage& r) {
        return r.method == mp::kMsgHandler && r.type_name == kVif;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->service, kL2Mp);
    EXPECT_EQ(FieldOf(got->envelope.payload(), l2.FieldFor(kVif)), vif);
    EXPECT_EQ(got->answer_code, 0);

    // A request; the zira echoes it and the answer comes back under the request's id.
    const std::string corr = mp::NewCorrelationId();
    const std::string config = SwitchingBody("host-config", 42);
    Outgoing request(PMQ_CLIENT_RPC_REQUEST, kHostConfig, config, corr);
    ASSERT_EQ(client->SendMsg(request.get(), corr), 0);
    auto seen = WaitReceived(*master_, [](const mp::ReceivedMessage& r) {
        return r.method == mp::kRpcMsgHandler && r.type_name == kHostConfig;
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(TrackingOf(seen->envelope), corr);
    EXPECT_EQ(FieldOf(seen->envelope.payload(), l2.FieldFor(kHostConfig)), config);
    auto answer = app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr);
    ASSERT_TRUE(answer) << "the answer was not delivered";
    EXPECT_EQ(answer->Header(kPmqHeaderTypeId), kHostConfig);
    EXPECT_EQ(answer->Header(kPmqHeaderRoutingKey), kMaster);
    EXPECT_EQ(answer->payload, config);
    for (const auto& r : other_->Received()) EXPECT_NE(r.type_name, kHostConfig) << "sent to the Master only";
}

// ---- The management plane's calls of the feature's host service.

TEST_F(ManagementPlaneE2E, HostServiceRequestIsAnsweredByTheFeatureUnderItsCorrelationId) {
    auto client = boost::dynamic_pointer_cast<SwitchingClient>(Register(kSwitching));
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(BringUp(*client));

    const std::string corr = mp::NewCorrelationId();
    const std::string config = SwitchingBody("desired-state", 9);
    mp::HostCall call;
    call.target = kSwitching;
    call.service = kL2Host;
    call.request = mp::MakeHostRequest(kL2Host, kHostConfig, config, corr);
    const uint64_t id = master_->CallHost(call);
    ASSERT_NE(id, 0u);

    auto inbound = app_.WaitForCorrelation(PMQ_MP_RPC_REQUEST, corr);
    ASSERT_TRUE(inbound) << "the host service did not deliver the request";
    EXPECT_EQ(inbound->Header(kPmqHeaderTypeId), kHostConfig);
    EXPECT_EQ(inbound->Header(kPmqHeaderReplyTo), kMaster);
    EXPECT_EQ(inbound->payload, config);
    EXPECT_EQ(client->GetAppSpecific()->CallHandleCount(), 1u);

    const std::string ackBody = SwitchingBody("applied", 9);
    Outgoing answer(PMQ_CLIENT_RPC_RESPONSE, kHostConfigAck, ackBody, corr);
    ASSERT_EQ(client->SendMsg(answer.get(), corr), 0);
    auto result = master_->WaitHostCall(id, kWait);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0) << result->message;
    ASSERT_EQ(result->replies.size(), 1u);
    mp::UnifiedView view;
    ASSERT_TRUE(mp::ReadUnified(result->replies[0].payload(), &view));
    EXPECT_EQ(view.type_name, kHostConfigAck);
    EXPECT_EQ(FieldOf(result->replies[0].payload(), mp::UnifiedLayout::Switching().FieldFor(kHostConfigAck)),
              ackBody);
    EXPECT_EQ(client->GetAppSpecific()->CallHandleCount(), 0u);

    // The call is answered once: a second answer under the same id has nothing to complete.
    Outgoing again(PMQ_CLIENT_RPC_RESPONSE, kHostConfigAck, ackBody, corr);
    EXPECT_EQ(client->SendMsg(again.get(), corr), -1);
}

// Calls the feature never answers are aborted by the purge once older than five minutes of
// the feature's clock; younger ones stay open and can still be answered.
TEST_F(ManagementPlaneE2E, OpenHostCallsArePurgedOnTheManualClock) {
    auto client = boost::dynamic_pointer_cast<SwitchingClient>(Register(kSwitching));
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(BringUp(*client));

    auto callHost = [&](const std::string& corr) {
        mp::HostCall call;
        call.target = kSwitching;
        call.service = kL2Host;
        call.request = mp::MakeHostRequest(kL2Host, kHostConfig, SwitchingBody(corr, 1), corr);
        const uint64_t id = master_->CallHost(call);
        EXPECT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_REQUEST, corr).has_value());
        return id;
    };
    const std::string oldCorr = mp::NewCorrelationId();
    const std::string youngCorr = mp::NewCorrelationId();
    const uint64_t oldCall = callHost(oldCorr);
    featureClock().Advance(200s);
    const uint64_t youngCall = callHost(youngCorr);
    featureClock().Advance(101s);
    ASSERT_EQ(client->GetAppSpecific()->CallHandleCount(), 2u);

    // The switching purge runs every 30 minutes of the forwarding clock.
    forwardingClock().Advance(std::chrono::milliseconds(VekPrivatePurgePeriodMs(kSwitching)));
    auto purged = master_->WaitHostCall(oldCall, kWait);
    ASSERT_TRUE(purged) << "the stale call was not ended";
    EXPECT_EQ(purged->code, rpc::AppStatus::ABORTED) << purged->message;
    EXPECT_TRUE(purged->replies.empty());
    EXPECT_EQ(client->GetAppSpecific()->CallHandleCount(), 1u);
    EXPECT_FALSE(master_->WaitHostCall(youngCall, 0ms));

    Outgoing answer(PMQ_CLIENT_RPC_RESPONSE, kHostConfigAck, SwitchingBody("late", 1), youngCorr);
    ASSERT_EQ(client->SendMsg(answer.get(), youngCorr), 0);
    auto answered = master_->WaitHostCall(youngCall, kWait);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->code, 0) << answered->message;
    EXPECT_EQ(answered->replies.size(), 1u);
}

// ---- Master change, failure and stream loss.

TEST_F(ManagementPlaneE2E, MasterChangeMovesRequestsAndAFailedCallReachesTheErrorCallback) {
    auto client = boost::dynamic_pointer_cast<SwitchingClient>(Register(kSwitching));
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(BringUp(*client));

    ASSERT_TRUE(tnsim_->SetZiras({{kMaster, false}, {kOther, true}}));
    ASSERT_GE(tnsim_->Push(), 1u);
    ASSERT_TRUE(StepUntil([&] { return client->getMasterZiraUuid() == kOther; }));
    EXPECT_EQ(client->StubCount(), 2u) << "both ziras keep their stubs";
    EXPECT_EQ(client->GetConnectionState(), kVekStateConnected);
    // The handshake runs again with the new Master and acknowledges once more.
    EXPECT_TRUE(WaitReceived(*other_, [](const mp::ReceivedMessage& r) {
        return r.type_name == mp::kAppInitMsgType && r.app_init_app_type == kSwitching;
    }));
    EXPECT_TRUE(Eventually([&] { return app_.CountType(PMQ_CLIENT_REGISTRATION_ACK) == 2; }));

    const std::string corr = mp::NewCorrelationId();
    Outgoing request(PMQ_CLIENT_RPC_REQUEST, kHostConfig, SwitchingBody("after-change", 2), corr);
    ASSERT_EQ(client->SendMsg(request.get(), corr), 0);
    auto seen =
        WaitReceived(*other_, [&](const mp::ReceivedMessage& r) { return TrackingOf(r.envelope) == corr; });
    ASSERT_TRUE(seen) << "the request did not reach the new Master";
    ASSERT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr));
    for (const auto& r : master_->Received())
        EXPECT_NE(TrackingOf(r.envelope), corr) << "the old Master got it";

    // The new Master refuses: the failed request is reported to the error callback.
    other_->SetFailure({rpc::AppStatus::APPLICATION_ERROR, "refused by the zira", false});
    const std::string failed = mp::NewCorrelationId();
    Outgoing refused(PMQ_CLIENT_RPC_REQUEST, kHostConfig, SwitchingBody("refused", 3), failed);
    ASSERT_EQ(client->SendMsg(refused.get(), failed), 0);
    EXPECT_TRUE(app_.WaitForError(kVekCallFailed, failed));
    other_->SetFailure({});
    ASSERT_NO_FATAL_FAILURE(RoundTrip(*client));
    EXPECT_FALSE(
        app_.WaitFor([&](const Delivered& d) { return d.Header(kPmqHeaderCorrelationId) == failed; }, 0ms)
            .has_value())
        << "a failed call delivers no answer";
}

TEST_F(ManagementPlaneE2E, LostMasterStreamDeliversTheCloseNoticeAndTheNextListRestoresTheStub) {
    auto client = boost::dynamic_pointer_cast<SwitchingClient>(Register(kSwitching));
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(BringUp(*client));

    ASSERT_TRUE(master_->LoseStreams(kL2Mp));
    auto notice = app_.WaitForType(PMQ_CLIENT_CLOSE);
    ASSERT_TRUE(notice) << "no close notice reached the feature";
    EXPECT_EQ(client->GetConnectionState(), kVekStateNotConnected);
    ASSERT_TRUE(Eventually([&] { return !client->getZiraStub(kMaster).has_value(); }));
    EXPECT_TRUE(client->getZiraStub(kOther).has_value()) << "the other zira's stream is untouched";
    const std::string lost = mp::NewCorrelationId();
    Outgoing request(PMQ_CLIENT_RPC_REQUEST, kHostConfig, SwitchingBody("no-master", 4), lost);
    EXPECT_NE(client->SendMsg(request.get(), lost), 0) << "no stub for the Master";

    // The next zira list makes the Master's stub again; traffic resumes.
    ASSERT_GE(tnsim_->Push(), 1u);
    ASSERT_TRUE(StepUntil([&] { return client->getZiraStub(kMaster).has_value(); }));
    EXPECT_EQ(client->GetConnectionState(), kVekStateConnected);
    EXPECT_TRUE(Eventually([&] { return app_.CountType(PMQ_CLIENT_REGISTRATION_ACK) == 2; }))
        << "the handshake with the Master runs again";
    const std::string corr = mp::NewCorrelationId();
    Outgoing again(PMQ_CLIENT_RPC_REQUEST, kHostConfig, SwitchingBody("master-back", 5), corr);
    ASSERT_EQ(client->SendMsg(again.get(), corr), 0);
    EXPECT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr));
}

// ---- Controller management.

TEST_F(ManagementPlaneE2E, ControllerManagementRoundTrip) {
    auto base = Register(kCtrlMgmt);
    auto client = boost::dynamic_pointer_cast<CtrlMgmtClient>(base);
    ASSERT_TRUE(client) << "the registry made the controller-management per-service client";
    ASSERT_NO_FATAL_FAILURE(BringUp(*client));
    const mp::UnifiedLayout layout = mp::UnifiedLayout::ControllerMgmt();
    auto ack = app_.WaitForType(PMQ_CLIENT_REGISTRATION_ACK);
    ASSERT_TRUE(ack) << "the app-init handshake did not complete";
    EXPECT_EQ(ack->Header(kPmqHeaderAppType), kCtrlMgmt);

    // The controller-list request goes out in the MpLcpMsg field and its echo comes back.
    const std::string corr = mp::NewCorrelationId();
    const std::string ask = LcpList({});
    Outgoing request(PMQ_CLIENT_RPC_REQUEST, kMpLcp, ask, corr);
    ASSERT_EQ(client->SendMsg(request.get(), corr), 0);
    auto seen =
        WaitReceived(*master_, [&](const mp::ReceivedMessage& r) { return TrackingOf(r.envelope) == corr; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->service, kCtrlMp);
    EXPECT_EQ(seen->type_name, kMpLcp);
    EXPECT_EQ(FieldOf(seen->envelope.payload(), layout.FieldFor(kMpLcp)), ask);
    auto answer = app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Header(kPmqHeaderTypeId), kMpLcp);
    EXPECT_EQ(answer->Header(kPmqHeaderRoutingKey), kMaster);
    EXPECT_EQ(answer->payload, ask);

    // The management plane pushes a controller list; the application answers it.
    const std::string push = mp::NewCorrelationId();
    const std::string list = LcpList({"ctrl-1", "ctrl-2"});
    mp::HostCall call;
    call.target = kCtrlMgmt;
    call.service = kCtrlHost;
    call.request = mp::MakeHostRequest(kCtrlHost, kMpLcp, list, push);
    const uint64_t id = master_->CallHost(call);
    ASSERT_NE(id, 0u);
    auto inbound = app_.WaitForCorrelation(PMQ_MP_RPC_REQUEST, push);
    ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->Header(kPmqHeaderTypeId), kMpLcp);
    EXPECT_EQ(inbound->payload, list);
    const std::string done = LcpList({"ctrl-1", "ctrl-2"}, std::string(16, '\x7e'));
    Outgoing reply(PMQ_CLIENT_RPC_RESPONSE, kMpLcp, done, push);
    ASSERT_EQ(client->SendMsg(reply.get(), push), 0);
    auto result = master_->WaitHostCall(id, kWait);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0) << result->message;
    ASSERT_EQ(result->replies.size(), 1u);
    EXPECT_EQ(FieldOf(result->replies[0].payload(), layout.FieldFor(kMpLcp)), done);
}

}  // namespace
}  // namespace zem
