// The switching and controller-management feature clients: outgoing type maps, answers turned
// into delivered messages (payload choice, header order, failures reported to the error
// callback), one-way outcomes, the host services' request extraction, and the AppInit
// configuration answered over a real RPC server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/server.h"
#include "platform/rpc/server_builder.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/config_ext.pb.h"
#include "proto/switching_unified.pb.h"
#include "rpc/stub_factory.h"
#include "tests/fixtures/stub_wait.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/feature/l2_host_service.h"
#include "vekclient/feature/switching_message_map.h"
#include "vekclient/feature/vek_client_controller_mgmt.h"
#include "vekclient/feature/vek_client_switching.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/unified_msg.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace zem {
namespace {

using tarvex::zem::config::CtrlMgmtHostUnifiedMsg;
using tarvex::zem::config::CtrlMgmtMpUnifiedMsg;
using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::L2HostService;
using tarvex::zem::messaging::SwitchingHostUnifiedMsg;
using tarvex::zem::messaging::SwitchingMpUnifiedMsg;

constexpr const char* kSwitchingApp = "SwitchingFeatureTest";
constexpr const char* kCtrlApp = "CtrlMgmtFeatureTest";
constexpr const char* kCorr = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr auto kDeadline = std::chrono::seconds(10);

// What the application's callbacks saw, copied inside the callbacks.
struct Delivered {
    int32_t type = 0;
    std::vector<std::pair<std::string, std::string>> header;
    std::string payload;
};

struct AppSide {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Delivered> messages;
    std::vector<std::pair<VekClientStatusCode, std::string>> errors;

    void OnMessage(pmqClientMessage* msg) {
        Delivered d;
        d.type = msg->messageType;
        if (msg->amqpHeader != nullptr) {
            bsonlegacy::bson_iterator it;
            bsonlegacy::bson_iterator_from_buffer(&it, static_cast<const char*>(msg->amqpHeader));
            while (bsonlegacy::bson_iterator_next(&it) != bsonlegacy::BSON_EOO) {
                const char* value = bsonlegacy::bson_iterator_string(&it);
                d.header.emplace_back(bsonlegacy::bson_iterator_key(&it), value != nullptr ? value : "");
            }
        }
        if (msg->amqpPayload != nullptr) d.payload.assign(msg->amqpPayload, msg->amqpPayloadLen);
        std::lock_guard<std::mutex> lock(mu);
        messages.push_back(std::move(d));
        cv.notify_all();
    }
    bool WaitMessages(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kDeadline, [&] { return messages.size() >= n; });
    }
};

// An application's outgoing record: a finished legacy header and a payload.
class OutgoingMsg {
  public:
    OutgoingMsg(int32_t type, const std::string& typeId, const std::string& payload, bool withCorr = true)
        : payload_(payload) {
        bsonlegacy::bson_init(&header_);
        if (!typeId.empty()) bsonlegacy::bson_append_string(&header_, kPmqHeaderTypeId, typeId.c_str());
        if (withCorr) bsonlegacy::bson_append_string(&header_, kPmqHeaderCorrelationId, kCorr);
        bsonlegacy::bson_finish(&header_);
        msg_.messageType = type;
        msg_.appType = kSwitchingApp;
        msg_.cookieId = 7;
        msg_.amqpHeader = &header_;
        msg_.amqpPayload = payload_.data();
        msg_.amqpPayloadLen = payload_.size();
    }
    ~OutgoingMsg() { bsonlegacy::bson_destroy(&header_); }
    pmqClientMessage* get() { return &msg_; }

  private:
    std::string payload_;
    bsonlegacy::bson header_{};
    pmqClientMessage msg_{};
};

// Registers test clients for both features (plain clients, manual clock) and builds the
// verticals on them.
class FeatureTest : public ::testing::Test {
  protected:
    void SetUp() override { Start(SNUtil::kPersonaRegularHost); }
    void TearDown() override { Stop(); }

    void Start(int persona) {
        ResetVekClientRegistryForTest(persona);
        for (const char* app : {kSwitchingApp, kCtrlApp}) {
            ASSERT_TRUE(RegisterVekClient(
                provider_, [this](pmqClientMessage* m) { app_.OnMessage(m); }, app, app, 1, kVekRpcAgentPort,
                30000000, 5000000,
                [this](VekClientStatusCode code, const std::string& detail) {
                    std::lock_guard<std::mutex> lock(app_.mu);
                    app_.errors.emplace_back(code, detail);
                }));
        }
        switching_ = boost::make_shared<VekClientSwitching>(kSwitchingApp, GetVekClient(kSwitchingApp));
        ctrl_ = boost::make_shared<VekClientControllerMgmt>(kCtrlApp, GetVekClient(kCtrlApp));
    }
    void Stop() {
        switching_.reset();
        ctrl_.reset();
        UnRegisterVekClient(kSwitchingApp);
        UnRegisterVekClient(kCtrlApp);
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }

    // Runs one answer through a fresh service observer of `vertical` for a type-10 request.
    void Answer(VekFeatureVertical& vertical, const std::string& payload, const rpc::Status& status,
                int32_t requestType = PMQ_CLIENT_RPC_REQUEST) {
        OutgoingMsg request(requestType, "com.tarvex.zem.switching.VifMsg", "");
        auto* observer = vertical.GetRpcCallObserver(request.get(), kCorr, 0);
        ASSERT_NE(observer, nullptr);
        vertical.SetZiraUuidInRpcCallObserver(observer, "zira-1");
        GenericUnifiedMsg reply;
        reply.set_payload(payload);
        observer->Next(reply);
        observer->CallStatus(status);
    }

    AsioZemProvider provider_{[] {
                                  boost::property_tree::ptree c;
                                  c.put("provider.manual_clock", true);
                                  return c;
                              }(),
                              "feature"};
    AppSide app_;
    boost::shared_ptr<VekClientSwitching> switching_;
    boost::shared_ptr<VekClientControllerMgmt> ctrl_;
};

tarvex::zem::switching::HostConfigMsg Body(const std::string& text) {
    tarvex::zem::switching::HostConfigMsg m;
    m.set_body(text);
    m.set_generation(42);
    return m;
}

// `bytes` as a message of `prototype`'s type writes them: fields of another shape (the VifMsg
// carries numbers where the others carry a body) go after the known ones.
std::string Reparsed(const google::protobuf::Message& prototype, const std::string& bytes) {
    std::unique_ptr<google::protobuf::Message> m(prototype.New());
    m->ParseFromString(bytes);
    return m->SerializeAsString();
}

// Sets field `fieldName` of `unified` to a message whose body is `text`.
void SetField(google::protobuf::Message& unified, const std::string& fieldName, const std::string& text) {
    const auto* field = unified.GetDescriptor()->FindFieldByName(fieldName);
    ASSERT_NE(field, nullptr) << fieldName;
    unified.GetReflection()->MutableMessage(&unified, field)->ParseFromString(Body(text).SerializeAsString());
}

TEST_F(FeatureTest, SwitchingOutgoingTypesLandInTheirOwnField) {
    size_t count = 0;
    const SwitchingMessageRow* rows = SwitchingMessageRows(&count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(rows[i].typeName);
        // The AppInit request has a shape of its own: it goes out empty here.
        const bool appInit = std::string(rows[i].typeName) == kAppInitMsgType;
        const std::string body = appInit ? std::string() : Body(rows[i].fieldName).SerializeAsString();
        OutgoingMsg msg(PMQ_CLIENT_RPC_REQUEST, rows[i].typeName, body);
        GenericUnifiedMsg env;
        std::string corr = kCorr;
        std::string type;
        const bool ok = GetGenericUnifiedMsg(kSwitchingApp, *switching_, env, *msg.get(), corr, type, false);
        ASSERT_EQ(ok, rows[i].outgoing);
        if (!ok) continue;
        SwitchingMpUnifiedMsg mp;
        ASSERT_TRUE(mp.ParseFromString(env.payload()));
        EXPECT_EQ(mp.type_name(), rows[i].typeName);
        std::vector<const google::protobuf::FieldDescriptor*> present;
        mp.GetReflection()->ListFields(mp, &present);
        ASSERT_EQ(present.size(), 2u) << "the carried message and the type name";
        const auto* field = mp.GetDescriptor()->FindFieldByName(rows[i].fieldName);
        const google::protobuf::Message& carried = mp.GetReflection()->GetMessage(mp, field);
        EXPECT_EQ(carried.SerializeAsString(), Reparsed(carried, body));
    }
}

TEST_F(FeatureTest, OutgoingUnknownTypesAndBadPayloadsAreRefused) {
    struct Case {
        const char* typeId;
        std::string payload;
    };
    for (const Case& c :
         std::vector<Case>{{"com.tarvex.zem.config.MpLcpMsg", ""},
                           {"com.tarvex.zem.switching.", ""},
                           {"com.tarvex.zem.switching.vifmsg", ""},
                           {"", ""},
                           {"com.tarvex.zem.switching.VifMsg", std::string("\xff\xff\xff", 3)}}) {
        SCOPED_TRACE(c.typeId);
        OutgoingMsg msg(PMQ_CLIENT_RPC_REQUEST, c.typeId, c.payload);
        GenericUnifiedMsg env;
        std::string corr = kCorr;
        std::string type;
        EXPECT_FALSE(GetGenericUnifiedMsg(kSwitchingApp, *switching_, env, *msg.get(), corr, type, false));
    }
    SwitchingHostUnifiedMsg foreign;
    EXPECT_EQ(switching_->GetRequestMsg(&foreign, "com.tarvex.zem.switching.VifMsg"), nullptr);
}

TEST_F(FeatureTest, ControllerMgmtOutgoingUsesMpLcpUnlessAppInit) {
    struct Case {
        const char* typeId;
        bool appInit;
    };
    for (const Case& c : std::vector<Case>{
             {"com.tarvex.zem.config.MpLcpMsg", false}, {"anything.Else", false}, {kAppInitMsgType, true}}) {
        SCOPED_TRACE(c.typeId);
        std::unique_ptr<google::protobuf::Message> unified(ctrl_->GetMpUnifiedMsg(c.typeId));
        ASSERT_NE(ctrl_->GetRequestMsg(unified.get(), c.typeId), nullptr);
        const auto& mp = static_cast<const CtrlMgmtMpUnifiedMsg&>(*unified);
        EXPECT_EQ(mp.type_name(), c.typeId);
        EXPECT_EQ(mp.has_app_init_msg(), c.appInit);
        EXPECT_EQ(mp.has_mp_lcp_msg(), !c.appInit);
    }
}

TEST_F(FeatureTest, SwitchingAnswersDeliverTheFirstReplyListMessage) {
    struct Case {
        std::vector<std::string> fields;
        const char* delivered;  // null: nothing delivered
    };
    std::vector<Case> cases;
    size_t count = 0;
    const SwitchingMessageRow* rows = SwitchingMessageRows(&count);
    for (size_t i = 3; i < count; ++i) {
        cases.push_back({{rows[i].fieldName}, rows[i].replyOrder ? rows[i].fieldName : nullptr});
    }
    cases.push_back({{"vif_msg", "host_config_ack_msg"}, "host_config_ack_msg"});
    cases.push_back({{"transport_node_job_msg", "transport_node_host_switches_migration_msg"},
                     "transport_node_host_switches_migration_msg"});
    cases.push_back({{}, nullptr});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields.empty() ? "empty" : c.fields[0]);
        app_.messages.clear();
        SwitchingHostUnifiedMsg host;
        host.set_type_name("com.tarvex.zem.switching.Answer");
        for (const auto& f : c.fields) SetField(host, f, f);
        Answer(*switching_, host.SerializeAsString(), rpc::Status::Ok());
        if (c.delivered == nullptr) {
            EXPECT_TRUE(app_.messages.empty());
            continue;
        }
        ASSERT_EQ(app_.messages.size(), 1u);
        const Delivered& d = app_.messages[0];
        EXPECT_EQ(d.type, PMQ_MP_RPC_RESPONSE);
        EXPECT_EQ(d.payload, Reparsed(host.GetReflection()->GetMessage(
                                          host, host.GetDescriptor()->FindFieldByName(c.delivered)),
                                      Body(c.delivered).SerializeAsString()));
        const std::vector<std::pair<std::string, std::string>> header{
            {kPmqHeaderCorrelationId, kCorr},
            {kPmqHeaderTypeId, "com.tarvex.zem.switching.Answer"},
            {kPmqHeaderRoutingKey, "zira-1"}};
        EXPECT_EQ(d.header, header);
    }
    EXPECT_TRUE(app_.errors.empty());
}

TEST_F(FeatureTest, ControllerMgmtAnswerAlwaysDeliversMpLcp) {
    for (bool withLcp : {true, false}) {
        SCOPED_TRACE(withLcp);
        app_.messages.clear();
        CtrlMgmtHostUnifiedMsg host;
        host.set_type_name("com.tarvex.zem.config.MpLcpMsg");
        if (withLcp)
            host.mutable_mp_lcp_msg()->mutable_update()->add_controllers()->mutable_host_address()->set_fqdn(
                "ctrl-1.example");
        Answer(*ctrl_, host.SerializeAsString(), rpc::Status::Ok());
        ASSERT_EQ(app_.messages.size(), 1u);
        EXPECT_EQ(app_.messages[0].payload, host.mp_lcp_msg().SerializeAsString());
        ASSERT_EQ(app_.messages[0].header.size(), 3u);
        EXPECT_EQ(app_.messages[0].header[1].second, "com.tarvex.zem.config.MpLcpMsg");
    }
}

// Failed calls, answers that cannot be read, and calls whose reply skeleton could not be made
// all reach the error callback with 1 and nothing is delivered.
TEST_F(FeatureTest, UndeliverableAnswersAreReportedAsFailures) {
    SwitchingHostUnifiedMsg good;
    SetField(good, "vif_msg", "v");
    struct Case {
        const char* name;
        std::string payload;
        rpc::Status status;
        int32_t requestType;
    };
    const std::vector<Case> cases{
        {"failed call", good.SerializeAsString(), rpc::Status(rpc::Status::UNAVAILABLE),
         PMQ_CLIENT_RPC_REQUEST},
        {"malformed payload", std::string("\x0a\xff\x01", 3), rpc::Status::Ok(), PMQ_CLIENT_RPC_REQUEST},
        {"no skeleton", good.SerializeAsString(), rpc::Status::Ok(), PMQ_CLIENT_PAYLOAD},
    };
    for (VekFeatureVertical* vertical : {static_cast<VekFeatureVertical*>(switching_.get()),
                                         static_cast<VekFeatureVertical*>(ctrl_.get())}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(vertical->GetAppType()) + ": " + c.name);
            app_.messages.clear();
            app_.errors.clear();
            Answer(*vertical, c.payload, c.status, c.requestType);
            EXPECT_TRUE(app_.messages.empty());
            ASSERT_EQ(app_.errors.size(), 1u);
            EXPECT_EQ(app_.errors[0], std::make_pair(kVekCallFailed, std::string(kCorr)));
        }
    }
}

TEST_F(FeatureTest, OneWayOutcomesAndSmartNicPersona) {
    struct Case {
        int persona;
        rpc::Status status;
        std::vector<std::pair<VekClientStatusCode, std::string>> expected;
    };
    const std::vector<Case> cases{
        {SNUtil::kPersonaRegularHost, rpc::Status::Ok(), {{0, kCorr}}},
        {SNUtil::kPersonaRegularHost, rpc::Status(rpc::Status::UNAVAILABLE), {{1, kCorr}}},
        // On a SmartNIC a success is only logged, a failure still reaches the application.
        {SNUtil::kPersonaSmartNIC, rpc::Status::Ok(), {}},
        {SNUtil::kPersonaSmartNIC, rpc::Status(rpc::Status::UNAVAILABLE), {{1, kCorr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.persona);
        Stop();
        Start(c.persona);
        SNUtilControl::SetNodePersona(c.persona);
        auto* observer = switching_->GetVoidCallObserver(kCorr);
        observer->Next(tarvex::zem::VoidMsg());
        observer->CallStatus(c.status);
        EXPECT_EQ(app_.errors, c.expected);
        app_.errors.clear();
    }
    SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
}

TEST_F(FeatureTest, ObserversOutliveTheirVertical) {
    OutgoingMsg request(PMQ_CLIENT_RPC_REQUEST, "com.tarvex.zem.switching.VifMsg", "");
    auto* rpcObserver = switching_->GetRpcCallObserver(request.get(), kCorr, 0);
    auto* voidObserver = switching_->GetVoidCallObserver(kCorr);
    switching_->SetZiraUuidInRpcCallObserver(nullptr, "z");
    // Another vertical's observer is left alone.
    ctrl_->SetZiraUuidInRpcCallObserver(rpcObserver, "zira-other");
    EXPECT_EQ(static_cast<VekServiceObserver*>(rpcObserver)->zira_uuid(), "");
    switching_.reset();
    SwitchingHostUnifiedMsg host;
    SetField(host, "vif_msg", "v");
    GenericUnifiedMsg reply;
    reply.set_payload(host.SerializeAsString());
    rpcObserver->Next(reply);
    rpcObserver->CallStatus(rpc::Status::Ok());
    voidObserver->CallStatus(rpc::Status::Ok());
    EXPECT_TRUE(app_.messages.empty());
    EXPECT_TRUE(app_.errors.empty());
}

// AppInit calls (non-zero sequence number) end in the owning client's handshake: a stale answer
// only logs, a failed call arms the retry, an answer for the current number completes it; none
// of them reaches the receive or the error callback (the owner here is a plain client, which
// has no vertical to deliver an acknowledgement through).
TEST_F(FeatureTest, AppInitAnswers) {
    auto owner = GetVekClient(kSwitchingApp);
    for (int i = 0; i < 3; ++i) owner->GetNewAppInitSequenceNumber();
    const uint32_t current = static_cast<uint32_t>(owner->GetCurrentAppInitSequenceNumber()) - 1;
    struct Case {
        const char* name;
        uint32_t seq;
        bool ok;
        const char* expectedLine;
        const char* absentLine;
        bool completed;
    };
    const std::vector<Case> cases{
        {"stale", current - 1, true, "moved ahead seq (1), current (3)", "HandleAppInitSuccess", false},
        {"failed", current, false, "FinishInitHandshake Seq (2) (Failed)", "HandleAppInitSuccess", false},
        {"current", current, true, "HandleAppInitSuccess", "moved ahead", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SyslogCapture capture;
        Logger::logLevel = LOG_LEVEL_DEBUG;
        SwitchingHostUnifiedMsg host;
        host.mutable_app_init_config_msg()->set_sender("mp-1");
        GenericUnifiedMsg reply;
        reply.set_payload(host.SerializeAsString());
        auto* observer = switching_->GetRpcCallObserver(nullptr, "", c.seq);
        observer->Next(reply);
        observer->CallStatus(c.ok ? rpc::Status::Ok() : rpc::Status(rpc::Status::UNAVAILABLE));
        EXPECT_FALSE(capture.MessagesContaining(c.expectedLine).empty());
        EXPECT_TRUE(capture.MessagesContaining(c.absentLine).empty());
        EXPECT_EQ(owner->IsAppInitCompleted(), c.completed);
        EXPECT_TRUE(app_.messages.empty());
        EXPECT_TRUE(app_.errors.empty());
    }
}

// An AppInit call that ends without the AppInit configuration, or with an answer that cannot
// be read, counts as failed: the owner waits to retry instead of sitting out the 30 s wait.
TEST_F(FeatureTest, AppInitCallWithoutTheConfigurationFails) {
    auto owner = GetVekClient(kSwitchingApp);
    owner->GetNewAppInitSequenceNumber();
    owner->GetNewAppInitSequenceNumber();
    const uint32_t current = static_cast<uint32_t>(owner->GetCurrentAppInitSequenceNumber()) - 1;
    SwitchingHostUnifiedMsg other;
    SetField(other, "vif_msg", "v");
    struct Case {
        const char* name;
        std::string payload;
    };
    for (const Case& c : std::vector<Case>{{"another message", other.SerializeAsString()},
                                           {"unreadable", std::string("\x0a\xff\x01", 3)}}) {
        SCOPED_TRACE(c.name);
        test_support::SyslogCapture capture;
        Logger::logLevel = LOG_LEVEL_DEBUG;
        GenericUnifiedMsg reply;
        reply.set_payload(c.payload);
        auto* observer = switching_->GetRpcCallObserver(nullptr, "", current);
        observer->Next(reply);
        observer->CallStatus(rpc::Status::Ok());
        EXPECT_FALSE(capture.MessagesContaining("FinishInitHandshake Seq (1) (Failed)").empty());
        EXPECT_EQ(owner->GetAppInitState(), AppInitState::kWaitingToRetry);
        EXPECT_TRUE(app_.messages.empty());
        EXPECT_TRUE(app_.errors.empty());
    }
}

TEST_F(FeatureTest, RegistrationBuildsBothFeatures) {
    RegisterSwitchingFeatures();
    struct Case {
        const char* appType;
        bool switching;
    };
    for (const Case& c : std::vector<Case>{{"SwitchingVertical", true}, {"ControllerMgmtVertical", false}}) {
        SCOPED_TRACE(c.appType);
        VekPrivateAppParts parts = BuildVekPrivateAppParts(c.appType, GetVekClient(kSwitchingApp), provider_);
        ASSERT_TRUE(parts.vertical);
        EXPECT_EQ(parts.vertical->GetAppType(), c.appType);
        EXPECT_EQ(dynamic_cast<VekClientSwitching*>(parts.vertical.get()) != nullptr, c.switching);
        EXPECT_EQ(dynamic_cast<VekClientControllerMgmt*>(parts.vertical.get()) != nullptr, !c.switching);
        EXPECT_EQ(dynamic_cast<l2HostService*>(parts.hostService.get()) != nullptr, c.switching);
        EXPECT_EQ(dynamic_cast<CtrlMgmtHostService*>(parts.hostService.get()) != nullptr, !c.switching);
        parts.server.reset();
    }
    ClearVekPrivateMakers("SwitchingVertical");
    ClearVekPrivateMakers("ControllerMgmtVertical");
}

TEST(FeatureHostService, RequestExtraction) {
    l2HostService l2(boost::shared_ptr<VekClientAppSpecific>(), kSwitchingApp);
    CtrlMgmtHostService ctrl(boost::shared_ptr<VekClientAppSpecific>(), kCtrlApp);
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        const char* expected;  // field returned, null for none
    };
    for (const Case& c : std::vector<Case>{
             {"config first", {"vif_msg", "host_config_msg"}, "host_config_msg"},
             {"appinit config first", {"vtep_ip_sync_msg", "app_init_config_msg"}, "app_init_config_msg"},
             {"job", {"transport_node_job_msg"}, "transport_node_job_msg"},
             {"outgoing only", {"app_init_msg"}, nullptr},
             {"empty", {}, nullptr}}) {
        SCOPED_TRACE(c.name);
        SwitchingHostUnifiedMsg host;
        host.set_type_name("t.Name");
        for (const auto& f : c.fields) SetField(host, f, f);
        GenericUnifiedMsg env;
        env.set_payload(host.SerializeAsString());
        std::string type = "unchanged";
        std::unique_ptr<google::protobuf::Message> parsed(l2.ParseUnifiedMsg(env, type));
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(type, "t.Name");
        google::protobuf::Message* request = l2.GetRequestMsg(parsed.get());
        if (c.expected == nullptr) {
            EXPECT_EQ(request, nullptr);
        } else {
            ASSERT_NE(request, nullptr);
            EXPECT_EQ(request->SerializeAsString(), Body(c.expected).SerializeAsString());
        }
        // The other service refuses a message of this type.
        EXPECT_EQ(ctrl.GetRequestMsg(parsed.get()), nullptr);
    }
    GenericUnifiedMsg bad;
    bad.set_payload(std::string("\x0a\xff\x01", 3));
    std::string type = "unchanged";
    EXPECT_EQ(l2.ParseUnifiedMsg(bad, type), nullptr);
    EXPECT_EQ(ctrl.ParseUnifiedMsg(bad, type), nullptr);
    EXPECT_EQ(type, "unchanged");
    GenericUnifiedMsg none;
    std::unique_ptr<google::protobuf::Message> empty(ctrl.ParseUnifiedMsg(none, type));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ctrl.GetRequestMsg(empty.get()), nullptr);
    static_cast<CtrlMgmtHostUnifiedMsg&>(*empty).mutable_mp_lcp_msg()->mutable_update()->add_controllers();
    EXPECT_NE(ctrl.GetRequestMsg(empty.get()), nullptr);
    EXPECT_EQ(l2.GetRequestMsg(nullptr), nullptr);
}

// A real RPC server with the switching host service: the AppInit configuration is answered by
// the service itself; a switching request reaches the application, whose answer through the
// vertical completes the call.
class FeatureRpc : public FeatureTest {
  protected:
    void SetUp() override {
        FeatureTest::SetUp();
        server_side_.RunAsync(2);
        client_side_.RunAsync(1);
        service_ = std::make_shared<l2HostService>(switching_, kSwitchingApp);
        auto builder = server_side_.rpc().NewServerBuilder();
        builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0")).RegisterService(service_.get());
        server_ = builder->BuildStarted();
        ASSERT_TRUE(server_);
        stub_ = test_support::CreateStubAndWait<L2HostService::Stub>(
            client_side_, "zira-1", server_->listening_endpoints().at(0).text(), kDeadline);
        ASSERT_TRUE(stub_);
    }
    void TearDown() override {
        stub_.reset();
        server_.reset();
        client_side_.rpc().Shutdown();
        server_side_.rpc().Shutdown();
        client_side_.StopAndWait();
        server_side_.StopAndWait();
        service_.reset();
        FeatureTest::TearDown();
    }

    // The single answer of one call, or an error status.
    struct Result {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        rpc::Status status;
        std::vector<GenericUnifiedMsg> answers;
    };
    class Observer : public rpc::CallObserver<GenericUnifiedMsg> {
      public:
        explicit Observer(Result& r) : r_(r) {}
        void Next(const GenericUnifiedMsg& m) override {
            std::lock_guard<std::mutex> lock(r_.mu);
            r_.answers.push_back(m);
        }
        void CallStatus(const rpc::Status& s) override {
            std::lock_guard<std::mutex> lock(r_.mu);
            r_.status = s;
            r_.done = true;
            r_.cv.notify_all();
        }

      private:
        Result& r_;
    };
    bool Wait(Result& r) {
        std::unique_lock<std::mutex> lock(r.mu);
        return r.cv.wait_for(lock, kDeadline, [&] { return r.done; });
    }

    AsioZemProvider server_side_{boost::property_tree::ptree(), "server"};
    AsioZemProvider client_side_{boost::property_tree::ptree(), "client"};
    std::shared_ptr<l2HostService> service_;
    std::unique_ptr<rpc::Server> server_;
    boost::optional<L2HostService::Stub> stub_;
};

TEST_F(FeatureRpc, AppInitConfigIsAcknowledgedByTheService) {
    SwitchingHostUnifiedMsg host;
    host.set_type_name(kAppInitConfigMsgType);
    host.mutable_app_init_config_msg()->set_sender("mp-node-1");
    GenericUnifiedMsg request;
    request.set_payload(host.SerializeAsString());
    Result result;
    Observer observer(result);
    stub_->RpcMsgHandler(rpc::ClientContext(), request, &observer);
    ASSERT_TRUE(Wait(result));
    ASSERT_TRUE(result.status.ok()) << result.status.ToString();
    ASSERT_EQ(result.answers.size(), 1u);
    SwitchingMpUnifiedMsg ack;
    ASSERT_TRUE(ack.ParseFromString(result.answers[0].payload()));
    EXPECT_EQ(ack.type_name(), kAppInitConfigAckMsgType);
    EXPECT_TRUE(ack.app_init_config_ack_msg().success());
    EXPECT_TRUE(app_.messages.empty()) << "the application is not told";
}

TEST_F(FeatureRpc, SwitchingRequestRoundTrip) {
    SwitchingHostUnifiedMsg host;
    host.set_type_name("com.tarvex.zem.switching.HostConfigMsg");
    *host.mutable_host_config_msg() = Body("config");
    GenericUnifiedMsg request;
    request.set_payload(host.SerializeAsString());
    request.mutable_ctrl_headers()->set_correlation_id(kCorr);
    Result result;
    Observer observer(result);
    stub_->RpcMsgHandler(rpc::ClientContext(), request, &observer);
    ASSERT_TRUE(app_.WaitMessages(1));
    {
        std::lock_guard<std::mutex> lock(app_.mu);
        EXPECT_EQ(app_.messages[0].payload, Body("config").SerializeAsString());
    }
    EXPECT_EQ(switching_->CallHandleCount(), 1u);

    // The application answers with a HostConfigAckMsg under the request's correlation id.
    OutgoingMsg answer(PMQ_CLIENT_RPC_RESPONSE, "com.tarvex.zem.switching.HostConfigAckMsg",
                       Body("ack").SerializeAsString());
    ASSERT_EQ(switching_->RespondMsg(answer.get(), kCorr), 0);
    ASSERT_TRUE(Wait(result));
    ASSERT_TRUE(result.status.ok()) << result.status.ToString();
    ASSERT_EQ(result.answers.size(), 1u);
    SwitchingMpUnifiedMsg mp;
    ASSERT_TRUE(mp.ParseFromString(result.answers[0].payload()));
    EXPECT_EQ(mp.type_name(), "com.tarvex.zem.switching.HostConfigAckMsg");
    EXPECT_EQ(mp.host_config_ack_msg().SerializeAsString(), Body("ack").SerializeAsString());
    EXPECT_EQ(switching_->CallHandleCount(), 0u);
}

}  // namespace
}  // namespace zem
