// The single-message feature clients and host services without a network: each feature's map
// of outgoing type names, its answers turned into delivered messages (precedence, empty and
// missing messages, stale AppInit answers, failures), its one-way outcomes on a host and on a
// SmartNIC, and the host services' request extraction. The observers are driven as the RPC
// library drives them; the clients' owners are plain messaging clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "hostsim/mp/unified_message.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/context.pb.h"
#include "proto/context_ids.pb.h"
#include "proto/glimra.pb.h"
#include "proto/monitoring.pb.h"
#include "proto/oxa.pb.h"
#include "proto/support_bundle.pb.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/vek_feature_verticals.h"

namespace zem {
namespace {

namespace tz = tarvex::zem;
using test_support::FeatureApp;
using test_support::Outgoing;
using tz::messaging::GenericUnifiedMsg;

constexpr const char* kApp = "SingleMessageFeatureTest";
constexpr const char* kCorr = "0f8fad5b-d9cb-469f-a165-70867728950e";

const VekVerticalTable* const kAllTables[] = {
    &kContextHealthTable, &kIdfwTable,          &kIdsTable,       &kIdsPcapTable,  &kIpReputationTable,
    &kOxaTable,           &kLldpTable,          &kGlimraTable,    &kVelquistTable, &kPktcapTable,
    &kHealthCheckTable,   &kSupportBundleTable, &kCollectorTable,
};

// A field number that no feature message defines, so the bytes stay opaque (unknown fields
// are kept through a parse) whatever contents the features give their messages.
constexpr int kOpaqueField = 1000;
std::string Body(const std::string& text) {
    return hostsim::mp::WriteUnified(0, "", kOpaqueField, text);
}

// A feature message of `text` in field `field` of a new `Unified`.
template <class Unified>
std::string UnifiedWith(std::initializer_list<std::pair<const char*, std::string>> fields,
                        const std::string& typeName) {
    Unified u;
    for (const auto& [name, text] : fields) {
        const auto* f = u.GetDescriptor()->FindFieldByName(name);
        EXPECT_NE(f, nullptr) << name;
        if (f != nullptr) u.GetReflection()->MutableMessage(&u, f)->ParseFromString(Body(text));
    }
    u.set_type_name(typeName);
    return u.SerializeAsString();
}

// One plain messaging client registered under kApp; the verticals deliver through it.
class SingleMessageFeatureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        Start(SNUtil::kPersonaRegularHost);
    }
    void TearDown() override {
        UnRegisterVekClient(kApp);
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }

    void Start(int persona) {
        ResetVekClientRegistryForTest(persona);
        SNUtilControl::SetNodePersona(persona);
        ASSERT_TRUE(RegisterVekClient(
            provider_, [this](pmqClientMessage* m) { app_.OnMessage(m); }, kApp, kApp, 1, kVekRpcAgentPort,
            30000000, 5000000,
            [this](VekClientStatusCode code, const std::string& detail) { app_.OnError(code, detail); }));
    }

    boost::shared_ptr<VekSingleMessageVertical> Make(const VekVerticalTable& table) {
        return boost::make_shared<VekSingleMessageVertical>(table, kApp, GetVekClient(kApp));
    }

    // Runs one answer (`payload` as the envelope's payload, unless absent) through a fresh
    // service observer of `vertical` for a type-10 request.
    void Answer(VekSingleMessageVertical& vertical, const std::string* payload, const rpc::Status& status,
                uint32_t seq = 0) {
        Outgoing request(PMQ_CLIENT_RPC_REQUEST, "any", "", kCorr);
        auto* observer = vertical.GetRpcCallObserver(request.get(), kCorr, seq);
        ASSERT_NE(observer, nullptr);
        vertical.SetZiraUuidInRpcCallObserver(observer, "zira-1");
        GenericUnifiedMsg reply;
        if (payload != nullptr) reply.set_payload(*payload);
        observer->Next(reply);
        observer->CallStatus(status);
    }
    void Answer(VekSingleMessageVertical& vertical, const std::string& payload) {
        Answer(vertical, &payload, rpc::Status::Ok());
    }

    size_t LogCount(const std::string& text) { return log_.MessagesContaining(text).size(); }

    test_support::SyslogCapture log_;
    AsioZemProvider provider_{[] {
                                  boost::property_tree::ptree c;
                                  c.put("provider.manual_clock", true);
                                  return c;
                              }(),
                              "feature"};
    FeatureApp app_;
};

TEST_F(SingleMessageFeatureTest, OutgoingTypeNamesSelectTheirField) {
    struct Case {
        const VekVerticalTable* table;
        std::string type;
        const char* field;  // null: refused
    };
    const std::string appInit = kAppInitMsgType;
    const Case cases[] = {
        {&kContextHealthTable, appInit, "app_init_msg"},
        {&kContextHealthTable, "com.tarvex.zem.context.HealthStatusMsg", "health_status_msg"},
        {&kIdfwTable, appInit, "login_logoff_event_msg"},
        {&kIdsTable, appInit, "event_info_msg"},
        {&kIdsPcapTable, appInit, "pcap_info_msg"},
        {&kIpReputationTable, appInit, "app_init_msg"},
        {&kIpReputationTable, "anything", "ip_reputation_event_request_msg"},
        {&kOxaTable, appInit, "app_init_msg"},
        {&kOxaTable, "com.tarvex.zem.oxa.OxaMsg", "oxa_msg"},
        {&kLldpTable, appInit, "lldp_interfaces_msg"},
        {&kGlimraTable, "com.tarvex.zem.glimra.Glimra.GlimraBarrierMsg", "glimra_barrier_msg"},
        {&kGlimraTable, appInit, "app_init_msg"},
        {&kGlimraTable, "com.tarvex.zem.messaging.appinit.AppInitConfigMsg", nullptr},
        {&kGlimraTable, "com.tarvex.zem.glimra.glimra.GlimraBarrierMsg", nullptr},  // case counts
        {&kVelquistTable, "com.tarvex.zem.velquist.Velquist.VelquistPacketOutRequestStatusMsg",
         "velquist_packet_out_request_status_msg"},
        {&kVelquistTable, "com.tarvex.zem.velquist.Velquist.VelquistPacketOutRequestMsg", nullptr},
        {&kHealthCheckTable, "", "health_check_report_msg"},
        {&kHealthCheckTable, appInit, "app_init_msg"},
        {&kPktcapTable, appInit, "pkt_cap_host_to_manager_msg"},
        {&kSupportBundleTable, "", "bundle_status_response_msg"},
        {&kCollectorTable, "x", "msg1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table->className) + " " + c.type);
        auto vertical = Make(*c.table);
        std::unique_ptr<google::protobuf::Message> unified(vertical->GetMpUnifiedMsg(c.type));
        ASSERT_TRUE(unified);
        google::protobuf::Message* field = vertical->GetRequestMsg(unified.get(), c.type);
        if (c.field == nullptr) {
            EXPECT_EQ(field, nullptr);
            EXPECT_EQ(LogCount(std::string(c.table->className) + "::GetRequestMsg Unknown message type (" +
                               c.type + ")"),
                      1u);
            continue;
        }
        const auto* f = unified->GetDescriptor()->FindFieldByName(c.field);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(unified->GetReflection()->HasField(*unified, f)) << "marked present";
        EXPECT_EQ(field, &unified->GetReflection()->GetMessage(*unified, f));
        EXPECT_EQ(vertical->GetRequestMsg(unified.get(), c.type), field) << "the same message again";
        EXPECT_EQ(unified->GetReflection()->GetString(*unified,
                                                      unified->GetDescriptor()->FindFieldByName("type_name")),
                  c.type);
        // Another feature's unified message is refused.
        tz::monitoring::CollectorHostUnifiedMsg foreign;
        EXPECT_EQ(vertical->GetRequestMsg(&foreign, c.type), nullptr);
    }
}

TEST_F(SingleMessageFeatureTest, SupportBundleAnswersDeliverTheFirstPresentRequest) {
    using tz::support_bundle::BundleHostUnifiedMsg;
    auto vertical = Make(kSupportBundleTable);
    const std::string type = "com.tarvex.zem.support_bundle.BundleGenerationRequestMsg";
    Answer(*vertical,
           UnifiedWith<BundleHostUnifiedMsg>({{"bundle_generation_cancellation_request_msg", "cancel"},
                                              {"bundle_generation_request_msg", "generate"}},
                                             type));
    auto first = app_.WaitForType(PMQ_MP_RPC_RESPONSE);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, Body("generate"));
    ASSERT_EQ(first->header.size(), 3u);
    EXPECT_EQ(first->header[0], std::make_pair(std::string(kPmqHeaderCorrelationId), std::string(kCorr)));
    EXPECT_EQ(first->header[1], std::make_pair(std::string(kPmqHeaderTypeId), type));
    EXPECT_EQ(first->header[2], std::make_pair(std::string(kPmqHeaderRoutingKey), std::string("zira-1")));

    const std::string cancel = "com.tarvex.zem.support_bundle.BundleGenerationCancellationRequestMsg";
    Answer(*vertical,
           UnifiedWith<BundleHostUnifiedMsg>({{"bundle_generation_cancellation_request_msg", "c"}}, cancel));
    EXPECT_TRUE(app_.WaitFor([&](const test_support::Delivered& d) {
        return d.Header(kPmqHeaderTypeId) == cancel && d.payload == Body("c");
    }));

    // None of the three: nothing delivered, and no warning.
    const size_t warnings = log_.MessagesContaining("level=\"WARNING\"").size();
    Answer(*vertical, UnifiedWith<BundleHostUnifiedMsg>({}, type));
    EXPECT_EQ(app_.CountType(PMQ_MP_RPC_RESPONSE), 2u);
    EXPECT_EQ(log_.MessagesContaining("level=\"WARNING\"").size(), warnings);
}

TEST_F(SingleMessageFeatureTest, CollectorAnswersNeedTheirPayloadFieldAndMessage) {
    auto vertical = Make(kCollectorTable);
    Answer(*vertical, nullptr, rpc::Status::Ok());  // an empty field would parse
    EXPECT_EQ(LogCount("Could not convert from GenericUnifiedMsg to CollectorHostUnifiedMsg"), 1u);
    Answer(*vertical, UnifiedWith<tz::monitoring::CollectorHostUnifiedMsg>({}, "t"));
    EXPECT_EQ(LogCount("CollectorHostUnifiedMsg has no msg1 set"), 1u);
    EXPECT_EQ(app_.CountType(PMQ_MP_RPC_RESPONSE), 0u);
    Answer(*vertical, UnifiedWith<tz::monitoring::CollectorHostUnifiedMsg>({{"msg1", "alarm"}}, "t"));
    auto delivered = app_.WaitForType(PMQ_MP_RPC_RESPONSE);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->payload, Body("alarm"));
}

// An IDS answer is read as the unified message that was sent; without its event it delivers an
// empty one under the answer's type name.
TEST_F(SingleMessageFeatureTest, IdsAnswerWithoutItsEventDeliversAnEmptyOne) {
    auto vertical = Make(kIdsTable);
    Answer(*vertical,
           UnifiedWith<tz::context::ids::IdsMpUnifiedMsg>({}, "com.tarvex.zem.context.ids.EventInfoMsg"));
    auto delivered = app_.WaitForType(PMQ_MP_RPC_RESPONSE);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->Header(kPmqHeaderTypeId), "com.tarvex.zem.context.ids.EventInfoMsg");
    EXPECT_TRUE(delivered->payload.empty());
    EXPECT_EQ(LogCount("[SingleMessageFeatureTest] Received EventInfoMsg in GenericUnifiedMsg"), 1u);
    EXPECT_EQ(LogCount("IdsServiceObserver::CallStatus ("), 1u) << "IDS observers log every status";
}

// An AppInit answer whose sequence number is not the current one acknowledges nothing.
TEST_F(SingleMessageFeatureTest, StaleAppInitAnswersAreOnlyLogged) {
    struct Case {
        const VekVerticalTable* table;
        std::string line;
    };
    const Case cases[] = {
        {&kGlimraTable, "[SingleMessageFeatureTest] Stale AppInitCfg from: mp-1, Seq (5)"},
        {&kVelquistTable, "[SingleMessageFeatureTest] AppInitCfg from: mp-1, Seq (5)"},
        {&kContextHealthTable, "[SingleMessageFeatureTest] AppInitCfg from: mp-1, Seq (5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table->className);
        auto vertical = Make(*c.table);
        std::unique_ptr<google::protobuf::Message> host(c.table->answerUnified().New());
        auto* config =
            static_cast<tz::messaging::appinit::AppInitConfigMsg*>(host->GetReflection()->MutableMessage(
                host.get(), host->GetDescriptor()->FindFieldByName(c.table->appInitConfigField)));
        config->set_sender("mp-1");
        const std::string payload = host->SerializeAsString();
        const size_t before = LogCount(c.line);
        Answer(*vertical, &payload, rpc::Status::Ok(), 5);
        EXPECT_EQ(LogCount(c.line), before + 1);
    }
    EXPECT_EQ(app_.CountType(PMQ_CLIENT_REGISTRATION_ACK), 0u);
    EXPECT_EQ(app_.CountType(PMQ_MP_RPC_RESPONSE), 0u);
    EXPECT_EQ(app_.CountErrors(kVekCallFailed), 0u);
}

// Every failed request reaches the error callback with 1, also where the feature would stay
// silent (IDS captures) or is marked for a SmartNIC; a failed AppInit call does not.
TEST_F(SingleMessageFeatureTest, FailedRequestsReachTheErrorCallback) {
    for (const VekVerticalTable* table : kAllTables) {
        if (table->serviceObserverName == nullptr) continue;
        SCOPED_TRACE(table->className);
        auto vertical = Make(*table);
        const size_t before = app_.CountErrors(kVekCallFailed);
        Answer(*vertical, nullptr, rpc::Status(rpc::Status::UNAVAILABLE));
        EXPECT_EQ(app_.CountErrors(kVekCallFailed), before + 1);
        if (table->keepsSeq) {
            Answer(*vertical, nullptr, rpc::Status(rpc::Status::UNAVAILABLE), 3);
            EXPECT_EQ(app_.CountErrors(kVekCallFailed), before + 1)
                << "an AppInit failure reached the application";
        }
    }
    EXPECT_EQ(app_.CountType(PMQ_MP_RPC_RESPONSE), 0u);
}

TEST_F(SingleMessageFeatureTest, OneWayOutcomesOnAHostAndOnASmartNic) {
    struct Case {
        const VekVerticalTable* table;
        bool reportedOnSmartNic;
    };
    const Case cases[] = {
        {&kContextHealthTable, true}, {&kIpReputationTable, true}, {&kIdsTable, false},
        {&kIdsPcapTable, false},      {&kVelquistTable, false},    {&kHealthCheckTable, false},
        {&kGlimraTable, true},        {&kCollectorTable, true},
    };
    for (int persona : {SNUtil::kPersonaRegularHost, SNUtil::kPersonaSmartNIC}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.table->className) + " persona " + std::to_string(persona));
            UnRegisterVekClient(kApp);
            Start(persona);
            auto vertical = Make(*c.table);
            const size_t before = app_.CountErrors(kVekCallSucceeded);
            auto* observer = vertical->GetVoidCallObserver(kCorr);
            observer->Next(tz::VoidMsg());
            observer->CallStatus(rpc::Status::Ok());
            const bool reported = persona != SNUtil::kPersonaSmartNIC || c.reportedOnSmartNic;
            EXPECT_EQ(app_.CountErrors(kVekCallSucceeded), before + (reported ? 1 : 0));
        }
    }
}

TEST_F(SingleMessageFeatureTest, ObserversOfAnotherVerticalAreLeftAlone) {
    auto oxa = Make(kOxaTable);
    auto other = Make(kOxaTable);
    Outgoing request(PMQ_CLIENT_RPC_REQUEST, "com.tarvex.zem.oxa.OxaMsg", "", kCorr);
    auto* observer = dynamic_cast<VekServiceObserver*>(other->GetRpcCallObserver(request.get(), kCorr, 0));
    ASSERT_NE(observer, nullptr);
    oxa->SetZiraUuidInRpcCallObserver(observer, "zira-x");
    EXPECT_TRUE(observer->zira_uuid().empty());
    oxa->HandleMpResponse(rpc::Status::Ok(), GenericUnifiedMsg(), observer);
    EXPECT_EQ(LogCount("[SingleMessageFeatureTest] HandleMpResponse Null observer"), 1u);
    observer->CallStatus(rpc::Status(rpc::Status::CANCELLED));  // deletes it

    // The one-way feature has no service observer: its requests have none.
    auto ipRep = Make(kIpReputationTable);
    EXPECT_EQ(ipRep->GetRpcCallObserver(request.get(), kCorr, 0), nullptr);
    EXPECT_EQ(LogCount("VekClientAppSpecific GetRpcCallObserver :Not Implemented!"), 1u);
}

TEST_F(SingleMessageFeatureTest, HostServicesReturnTheirRequest) {
    auto vertical = Make(kSupportBundleTable);
    SupportBundleHostService service(vertical, kApp);
    using tz::support_bundle::BundleHostUnifiedMsg;
    tz::messaging::GenericUnifiedMsg env;
    env.set_payload(UnifiedWith<BundleHostUnifiedMsg>({{"bundle_status_request_msg", "s"}}, "t"));
    std::string type = "before";
    std::unique_ptr<google::protobuf::Message> unified(service.ParseUnifiedMsg(env, type));
    ASSERT_TRUE(unified);
    EXPECT_EQ(type, "t");
    auto* request = service.GetRequestMsg(unified.get());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetDescriptor()->name(), "BundleStatusRequestMsg");

    BundleHostUnifiedMsg empty;
    EXPECT_EQ(service.GetRequestMsg(&empty), nullptr);
    EXPECT_EQ(LogCount(std::string("SupportBundleHostService::GetRequestMsg: ") + RuntimeTypeName(empty) +
                       " has empty message"),
              1u);
    tz::oxa::OxaHostUnifiedMsg foreign;
    EXPECT_EQ(service.GetRequestMsg(&foreign), nullptr);
    EXPECT_EQ(LogCount("SupportBundleHostService::GetRequestMsg: " + std::string(RuntimeTypeName(foreign)) +
                       " invalid type"),
              1u);
    EXPECT_EQ(service.GetRequestMsg(nullptr), nullptr);
    env.set_payload("\xff\xff");
    type = "kept";
    EXPECT_EQ(service.ParseUnifiedMsg(env, type), nullptr);
    EXPECT_EQ(type, "kept");
}

}  // namespace
}  // namespace zem
