// The health check end to end on one host: the simulated management plane (two ziras behind the
// transport-node proxy) calls HealthCheckHostService, the round's status comes back as the
// call's reply, the VLAN/MTU check is deployed on the switch library stand-in (the real shared
// object, whose model runs the check from a scripted result table), and the per-uplink report
// reaches the master zira as a publish. The app's timers run on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "app/healthcheck/healthcheck.h"
#include "app/zema/ulvo/switch_state_mutex.h"
#include "framework/logger.h"
#include "hostsim/mp/host_request.h"
#include "hostsim/mp/mp_sim.h"
#include "hostsim/snproxy/snproxy_sim.h"
#include "platform/lorx/lorx_control.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/smartnic_demux/sn_demux_util.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/healthcheck.zem.pb.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/sn_relay_world.h"
#include "tests/fixtures/sn_side_world.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/appbase/vek_client_app_specific.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/private/vek_private_app_parts.h"
#include "vekclient/snprivate/vek_client_sn_private.h"
#include "vekclient/snproxy/snproxy_client_common.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
namespace mp = hostsim::mp;
namespace hc = tarvex::zem::healthcheck;
using test_support::Eventually;
using test_support::FieldOf;

constexpr auto kWait = 10s;
const std::string kMaster = "c1000000-0000-4000-8000-000000000001";
const std::string kOther = "d2000000-0000-4000-8000-000000000002";
const char* const kRequestType = "com.tarvex.zem.healthcheck.HealthCheckRequestMsg";
const std::string kSwitch = "5011223344556677-8899aabbccddeeff";
const std::string kAlias = "dvs-a";
constexpr int kReportField = 1;  // health_check_report_msg in both unified messages

boost::property_tree::ptree Config(bool manual) {
    boost::property_tree::ptree c;
    c.put("provider.manual_clock", manual);
    return c;
}

hc::HealthCheckRequestMsg Request(uint64_t round, int32_t duration, bool vlanMtu = true,
                                  const std::string& alias = kAlias) {
    hc::HealthCheckRequestMsg r;
    r.mutable_round_id()->set_left(round);
    r.mutable_round_id()->set_right(0x8000000000000000ULL | round);
    r.set_duration(duration);
    if (vlanMtu) r.mutable_vlan_mtu_check()->set_switch_alias(alias);
    return r;
}

void AddRange(hc::HealthCheckRequestMsg& r, uint32_t first, uint32_t last) {
    auto* range = r.mutable_vlan_mtu_check()->add_vlan_ranges();
    range->set_first(first);
    range->set_last(last);
}

class HealthCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        RegisterFeatureVerticals();
        ASSERT_TRUE(lorx_.ok()) << lorx_.error();
        ASSERT_TRUE(lorx_.Reset());
        ASSERT_TRUE(lorx_.AddSwitch(kSwitch, kAlias));
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-healthcheck"));
    }

    void TearDown() override {
        if (app_) app_->Stop();
        app_.reset();
        ClearVekPrivateMakers("HealthCheck");
        world_.Stop();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        lorx_.Reset();
        SNUtilControl::Reset();
    }

    // Starts the app and waits until its client has both ziras' stubs and is acknowledged.
    // `make` false: the test made app_ itself.
    void BringUp(const std::string& library = kLorxLibraryName,
                 boost::shared_ptr<smartnic::demux::SNDemuxUtil> demux = nullptr, bool make = true) {
        if (make) app_ = new HealthCheck(demux, &app_provider_, library);
        app_->Start();
        world_.proxy->Start();
        ASSERT_TRUE(Eventually([&] {
            auto* client = dynamic_cast<VekClientPrivate<hc::HealthCheckMpService::Stub>*>(
                GetVekClient("HealthCheck").get());
            if (client != nullptr && client->StubCount() == 2 && client->IsAppInitCompleted()) return true;
            world_.forwardingClock().AdvanceToNext();
            return false;
        })) << "no stubs for both ziras, or no registration acknowledgement";
    }

    uint64_t Call(const hc::HealthCheckRequestMsg& request) {
        mp::HostCall call;
        call.target = "HealthCheck";
        call.service = hc::HealthCheckHostService::service_full_name();
        call.request = mp::MakeHostRequest(call.service, kRequestType, request.SerializeAsString(),
                                           mp::NewCorrelationId());
        return world_.master->CallHost(call);
    }

    // The status that answers a call.
    std::optional<int> StatusOf(uint64_t id) {
        auto result = world_.master->WaitHostCall(id, kWait);
        if (!result || result->code != 0 || result->replies.size() != 1) return std::nullopt;
        hc::HealthCheckReportMsg report;
        if (!report.ParseFromString(FieldOf(result->replies[0].payload(), kReportField))) return std::nullopt;
        return report.request_status().status();
    }
    int CallStatus(const hc::HealthCheckRequestMsg& request) { return StatusOf(Call(request)).value_or(-1); }

    // The reports the master zira received as publishes.
    std::vector<hc::HealthCheckReportMsg> Reports() {
        std::vector<hc::HealthCheckReportMsg> out;
        for (const auto& r : world_.master->Received()) {
            if (r.method != mp::kMsgHandler && r.field != kReportField) continue;
            hc::HealthCheckReportMsg m;
            if (r.field == kReportField && m.ParseFromString(FieldOf(r.envelope.payload(), r.field)))
                out.push_back(m);
        }
        return out;
    }
    std::optional<hc::HealthCheckReportMsg> WaitReport(uint64_t round, size_t n = 1) {
        std::optional<hc::HealthCheckReportMsg> found;
        Eventually([&] {
            size_t seen = 0;
            for (const auto& r : Reports()) {
                if (r.round_id().left() != round) continue;
                found = r;
                ++seen;
            }
            return seen >= n;
        });
        return found;
    }

    bool HasLog(const std::string& text) { return log_.Has({text}); }
    bool WaitLog(const std::string& text) {
        return Eventually([&] { return HasLog(text); });
    }

    ManualTimerFactory& clock() { return *app_provider_.manual_timers(); }
    bool CheckDeployed() {
        return lorx_.GlobalProp(kSwitch, "com.tarvex.vswitch.vlanmtucheck.deploy").has_value();
    }
    bool ParamSet() { return lorx_.GlobalProp(kSwitch, "com.tarvex.vswitch.vlanmtucheck.param").has_value(); }

    test_support::SyslogCapture log_;
    lorx::Control lorx_;
    AsioZemProvider app_provider_{Config(true), "healthcheck"};
    test_support::SimulatedManagementPlane world_;
    boost::intrusive_ptr<HealthCheck> app_;
};

TEST_F(HealthCheckTest, VlanMtuRoundOnTwoUplinksIsReportedAndLeavesNoProperty) {
    ASSERT_TRUE(lorx_.Ok("check-uplinks " + kSwitch + " up-1=pnic0 up-2=pnic1"));
    ASSERT_TRUE(lorx_.Ok("check-result " + kSwitch + " up-1 1500:9000,1:1400;2:3 5:6;10:12,20:30"));
    ASSERT_TRUE(lorx_.Ok("check-result " + kSwitch + " up-2 100:200; ;7:7"));
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_TRUE(app_->HasChecker());

    hc::HealthCheckRequestMsg request = Request(7, 3);
    AddRange(request, 10, 12);
    AddRange(request, 20, 10);      // reversed: nothing
    AddRange(request, 4000, 5000);  // cut at 4095
    EXPECT_EQ(CallStatus(request), 2);
    EXPECT_EQ(app_->PendingRounds(), 1u);

    clock().Advance(300ms);  // the dispatch pass deploys the check
    EXPECT_EQ(app_->PendingRounds(), 0u);
    std::string bitmap(512, '\0');
    bitmap[1] = 0x1c;                                                        // VLANs 10, 11, 12
    for (size_t i = 500; i < 512; ++i) bitmap[i] = static_cast<char>(0xff);  // 4000-4095
    EXPECT_EQ(lorx_.GlobalProp(kSwitch, "com.tarvex.vswitch.vlanmtucheck.param"), bitmap);
    EXPECT_EQ(lorx_.GlobalProp(kSwitch, "com.tarvex.vswitch.vlanmtucheck.deploy"),
              std::string("\1\0\0\0\0", 5));

    // Duration 3 s: not read at 4 s after the request (age 3.7 s), read at 5 s (d + 1 to d + 2).
    clock().Advance(3700ms);
    EXPECT_TRUE(CheckDeployed()) << "read before the duration was over";
    clock().Advance(1s);
    EXPECT_FALSE(CheckDeployed());
    EXPECT_FALSE(ParamSet());
    auto report = WaitReport(7);
    ASSERT_TRUE(report) << "no report";
    ASSERT_EQ(report->vlan_mtu_check_report().entries_size(), 2);
    const auto& e0 = report->vlan_mtu_check_report().entries(0);
    EXPECT_EQ(e0.uplink_name(), "pnic0");
    EXPECT_EQ(e0.status(), 2);
    ASSERT_EQ(e0.mtu_ranges_size(), 2);  // the MTU result's first list
    EXPECT_EQ(e0.mtu_ranges(0).first(), 1500u);
    EXPECT_EQ(e0.mtu_ranges(1).last(), 1400u);
    ASSERT_EQ(e0.vlan_ranges_size(), 2);  // the VLAN result's second list
    EXPECT_EQ(e0.vlan_ranges(0).first(), 10u);
    EXPECT_EQ(e0.vlan_ranges(1).last(), 30u);
    const auto& e1 = report->vlan_mtu_check_report().entries(1);
    EXPECT_EQ(e1.uplink_name(), "pnic1");
    EXPECT_EQ(e1.status(), 2);
    ASSERT_EQ(e1.vlan_ranges_size(), 1);
    EXPECT_EQ(e1.vlan_ranges(0).first(), 7u);
}

TEST_F(HealthCheckTest, TheTableRefusesDuplicatesAndA33rdRoundAndAnswersUnsupportedRounds) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    for (uint64_t round = 1; round <= 32; ++round)
        ASSERT_EQ(CallStatus(Request(round, 1, round != 1)), 2) << round;
    EXPECT_EQ(CallStatus(Request(33, 1)), 6);
    EXPECT_EQ(CallStatus(Request(2, 1)), 5);
    EXPECT_EQ(app_->PendingRounds(), 32u);
    // Round 1 has no VLAN/MTU part: status 4 at the next pass; the rest go to the checker.
    clock().Advance(300ms);
    EXPECT_EQ(app_->PendingRounds(), 0u);
    auto unsupported = WaitReport(1);
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(unsupported->request_status().status(), 4);
}

TEST_F(HealthCheckTest, WithoutTheSwitchLibraryEveryRoundIsAcceptedThenUnsupported) {
    ASSERT_NO_FATAL_FAILURE(BringUp("liblorxMissing.so"));
    EXPECT_FALSE(app_->HasChecker());
    EXPECT_TRUE(WaitLog("Error in opening liblorxPublic.so"));
    EXPECT_EQ(CallStatus(Request(4, 1)), 2);
    clock().Advance(300ms);
    auto report = WaitReport(4);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->request_status().status(), 4);
}

// What the switch gives back, case by case: each ends with the check's properties removed.
TEST_F(HealthCheckTest, ReadFailuresAreReportedPerUplinkAndTheCheckIsAlwaysRemoved) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    struct Case {
        const char* name;
        std::vector<std::string> setup;  // control commands; "%S" is the switch id
        bool report;                     // a report is published
        int status;                      // the status of the one entry, or the round's status
        const char* entryName;
    };
    const Case cases[] = {
        {"alias unreadable", {"check-uplinks %S up-9", "check-result %S up-9 1:2; 1:2;3:4"}, true, 3, "up-9"},
        {"MTU result of a wrong length",
         {"check-uplinks %S up-1=pnic0", "check-result %S up-1 0100000001 ;1:2"},
         true,
         3,
         "pnic0"},
        {"VLAN result missing",
         {"check-uplinks %S up-1=pnic0", "check-result %S up-1 1:2; -"},
         true,
         3,
         "pnic0"},
        {"uplink list of a wrong length",
         {"set-host-prop %S com.tarvex.common.host.uplinkPorts 0200000000"},
         false,
         0,
         nullptr},
        {"deploy refused",
         {"check-uplinks %S up-1=pnic0", "fail DVSBRAK_GlobalPropSet 2 0xbad0001"},
         true,
         8,
         nullptr},
    };
    uint64_t round = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        ASSERT_TRUE(lorx_.Reset());
        ASSERT_TRUE(lorx_.AddSwitch(kSwitch, kAlias));
        for (std::string line : c.setup) {
            if (const size_t at = line.find("%S"); at != std::string::npos) line.replace(at, 2, kSwitch);
            ASSERT_TRUE(lorx_.Ok(line)) << line;
        }
        ASSERT_EQ(CallStatus(Request(round, 0)), 2);
        clock().Advance(300ms);
        clock().Advance(1s);
        clock().Advance(1s);
        EXPECT_FALSE(CheckDeployed());
        EXPECT_FALSE(ParamSet());
        if (!c.report) {
            EXPECT_TRUE(WaitLog("Got incorrect uplink ports for LORX"));
            for (const auto& r : Reports())
                EXPECT_NE(r.round_id().left(), round) << "a report without an uplink list";
            continue;
        }
        auto report = WaitReport(round);
        ASSERT_TRUE(report);
        if (c.entryName == nullptr) {
            EXPECT_EQ(report->request_status().status(), c.status);
            continue;
        }
        ASSERT_EQ(report->vlan_mtu_check_report().entries_size(), 1);
        EXPECT_EQ(report->vlan_mtu_check_report().entries(0).uplink_name(), c.entryName);
        EXPECT_EQ(report->vlan_mtu_check_report().entries(0).status(), c.status);
    }
}

TEST_F(HealthCheckTest, ASecondRequestForTheSwitchReplacesTheRunningRound) {
    ASSERT_TRUE(lorx_.Ok("check-uplinks " + kSwitch + " up-1=pnic0"));
    ASSERT_TRUE(lorx_.Ok("check-result " + kSwitch + " up-1 1:2; ;3:4"));
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_EQ(CallStatus(Request(11, 5)), 2);
    clock().Advance(300ms);
    ASSERT_EQ(CallStatus(Request(12, 1)), 2);
    clock().Advance(300ms);
    for (int i = 0; i < 8; ++i) clock().Advance(1s);
    ASSERT_TRUE(WaitReport(12));
    EXPECT_FALSE(CheckDeployed());
    for (const auto& r : Reports()) EXPECT_NE(r.round_id().left(), 11u) << "the replaced round was reported";
}

// A checker that supports every round and is never ready for one: the round stays in the table.
class NeverReadyChecker : public RefCounted<NeverReadyChecker, HealthChecker> {
  public:
    bool IsRequestSupported(const hc::HealthCheckRequestMsg* request) override { return request != nullptr; }
    bool IsReadyForRequest(const hc::HealthCheckRequestMsg*) override { return false; }
    void HandleRequest(std::unique_ptr<HealthCheckResponse>) override { ++handled; }
    bool Init() override { return true; }
    void Stop() override {}
    std::string GetSwitchIdByAlias(const std::string& alias) override { return alias; }
    std::atomic<int> handled{0};
};

// A round no checker takes is kept 1800 s and evicted with status 3 at the next 2-s pass after.
TEST_F(HealthCheckTest, ARoundTheCheckerNeverTakesIsEvictedWithStatus3After1800s) {
    boost::intrusive_ptr<NeverReadyChecker> checker(new NeverReadyChecker);
    app_ = new HealthCheck(nullptr, &app_provider_, kLorxLibraryName);
    app_->UseChecker(checker);
    ASSERT_NO_FATAL_FAILURE(BringUp(kLorxLibraryName, nullptr, false));
    ASSERT_EQ(clock().Now() % 2s, 0ns) << "the round would not start on an eviction pass";
    EXPECT_EQ(CallStatus(Request(61, 1)), 2);
    clock().Advance(1800s);  // age 1800 s: kept
    EXPECT_EQ(app_->PendingRounds(), 1u);
    EXPECT_FALSE(HasLog("is evicted"));
    clock().Advance(2s);  // age 1802 s at the next pass
    EXPECT_EQ(app_->PendingRounds(), 0u);
    auto report = WaitReport(61);
    ASSERT_TRUE(report) << "no eviction report";
    EXPECT_EQ(report->request_status().status(), 3);
    EXPECT_TRUE(HasLog("is evicted"));
    EXPECT_EQ(checker->handled, 0);
}

// A checker that, when the app initialises it, notes whether anything that reads the app's
// checker runs already: the app's messaging client (its deliveries relay or take rounds) and the
// passes (timers on the app's clock).
class WatchingChecker : public NeverReadyChecker {
  public:
    bool Init() override {
        if (onInit) onInit();
        return true;
    }
    std::function<void()> onInit;
};

// The checker is in place before the app's client is registered and before its passes are
// scheduled, so that no delivery or pass finds the app without its checker.
TEST_F(HealthCheckTest, TheCheckerIsInPlaceBeforeTheClientAndThePassesStart) {
    boost::intrusive_ptr<WatchingChecker> checker(new WatchingChecker);
    bool clientRegistered = true;
    size_t timersArmed = 1;
    checker->onInit = [&] {
        clientRegistered = GetVekClient(HealthCheck::kAppType) != nullptr;
        timersArmed = clock().PendingCount();
    };
    ASSERT_EQ(clock().PendingCount(), 0u);
    app_ = new HealthCheck(nullptr, &app_provider_, kLorxLibraryName);
    app_->UseChecker(checker);
    ASSERT_NO_FATAL_FAILURE(BringUp(kLorxLibraryName, nullptr, false));
    EXPECT_FALSE(clientRegistered) << "the client could deliver before the checker was in place";
    EXPECT_EQ(timersArmed, 0u) << "the passes were scheduled before the checker was in place";
    EXPECT_TRUE(app_->HasChecker());
    EXPECT_GE(clock().PendingCount(), 2u) << "the passes are scheduled after the checker";
}

// A duration outside 0 to 1800 s is refused with status 4 and nothing is deployed.
TEST_F(HealthCheckTest, ANegativeOrHugeDurationIsRefused) {
    ASSERT_TRUE(lorx_.Ok("check-uplinks " + kSwitch + " up-1=pnic0"));
    ASSERT_NO_FATAL_FAILURE(BringUp());
    uint64_t round = 51;
    for (int32_t duration :
         {-1, 1801, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(duration);
        ASSERT_EQ(CallStatus(Request(round, duration)), 2);
        clock().Advance(300ms);
        auto report = WaitReport(round);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->request_status().status(), 4);
        EXPECT_FALSE(CheckDeployed());
        EXPECT_EQ(app_->PendingRounds(), 0u);
        ++round;
    }
    // The bounds themselves are taken.
    ASSERT_EQ(CallStatus(Request(round, 1800)), 2);
    clock().Advance(300ms);
    EXPECT_TRUE(CheckDeployed());
}

// A host with two SmartNICs (persona 1): a request for a switch they serve goes to each of them
// through the simulated SmartNIC proxy with the management plane's ids; the first SmartNIC's
// reply answers the call, a publish is carried on unchanged.
class HealthCheckRelayTest : public HealthCheckTest {
  protected:
    using World = test_support::SmartNicRelayWorld<hc::HealthCheckHostService::Stub>;
    static constexpr const char* kSnA = World::kSnA;
    static constexpr const char* kSnB = World::kSnB;
    static constexpr const char* kInvalid = World::kInvalid;
    static constexpr int kSmartNicStatus = 7;

    void SetUp() override {
        HealthCheckTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            sn_.SetUp("HealthCheck", "korvel-healthcheck", hc::HealthCheckHostService::service_full_name(),
                      World::AnswerWith<hc::HealthCheckHostUnifiedMsg>([](const auto& in) {
                          hc::HealthCheckMpUnifiedMsg out;
                          auto* report = out.mutable_health_check_report_msg();
                          *report->mutable_round_id() = in.health_check_request_msg().round_id();
                          // A status the host never gives itself: its reply answers the call.
                          report->mutable_request_status()->set_status(kSmartNicStatus);
                          out.set_type_name(HealthCheck::kReportTypeId);
                          return out;
                      }),
                      World::DeliverTo(app_)));
    }

    void TearDown() override {
        sn_.TearDownAfter(app_);
        HealthCheckTest::TearDown();
    }

    void BringUpHost() {
        ASSERT_NO_FATAL_FAILURE(BringUp(kLorxLibraryName, sn_.demux));
        sn_.proxy->Start();
        ASSERT_TRUE(Eventually([&] { return sn_.relay->GetConnectionState() == 2; }, kWait));
    }

    std::vector<mp::ReceivedMessage> RelayedTo(const char* sn) {
        return sn_.ReceivedBy(sn, hc::HealthCheckHostService::service_full_name());
    }

    World sn_;
};

TEST_F(HealthCheckRelayTest, ARequestForASwitchOnSmartNicsIsAnsweredByTheFirstReply) {
    ASSERT_NO_FATAL_FAILURE(BringUpHost());
    sn_.demux->SetActiveSmartNICs(smartnic::demux::SN_ENTITY_SWITCH, kSwitch, {kSnA, kInvalid, kSnB});
    EXPECT_EQ(CallStatus(Request(31, 1)), kSmartNicStatus);
    EXPECT_EQ(app_->PendingRounds(), 0u) << "a relayed round was kept on the host";
    ASSERT_TRUE(Eventually([&] { return RelayedTo(kSnA).size() == 1 && RelayedTo(kSnB).size() == 1; }));
    EXPECT_EQ(RelayedTo(kSnA)[0].envelope.ctrl_headers().correlation_id(),
              RelayedTo(kSnB)[0].envelope.ctrl_headers().correlation_id());
    EXPECT_TRUE(HasLog("Invalid SN " + std::string(kInvalid) + ", skip it"));
    // The second reply finds the call answered.
    EXPECT_TRUE(WaitLog("Failed to punt response to MP"));

    // A SmartNIC's publish reaches the master zira as it came.
    hc::HealthCheckReportMsg report;
    report.mutable_round_id()->set_left(32);
    report.mutable_round_id()->set_right(1);
    report.mutable_request_status()->set_status(8);
    const std::string payload = report.SerializeAsString();
    bsonlegacy::bson header{};
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_string(&header, kPmqHeaderTypeId, HealthCheck::kReportTypeId);
    bsonlegacy::bson_finish(&header);
    pmqClientMessage publish{};
    publish.messageType = PMQ_CLIENT_PUBLISH;
    publish.amqpHeader = const_cast<char*>(bsonlegacy::bson_data(&header));
    publish.amqpPayload = const_cast<char*>(payload.data());
    publish.amqpPayloadLen = payload.size();
    app_->OnVekMessage(&publish);
    bsonlegacy::bson_destroy(&header);
    auto forwarded = WaitReport(32);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->request_status().status(), 8);

    // No SmartNIC for the switch: the host keeps the round itself.
    sn_.demux->SetActiveSmartNICs(smartnic::demux::SN_ENTITY_SWITCH, kSwitch, {});
    EXPECT_EQ(CallStatus(Request(33, 1)), 2);
    EXPECT_EQ(app_->PendingRounds(), 1u);
}

// A request for a switch on SmartNICs that reaches none of them fails on the host: each relay
// fails (a SmartNIC the relay client has no stub for), or the list names only invalid ids. The
// host keeps no round and answers nothing: the management plane gets no answer for the round
// from this host, and its call ends only when the stale-call purge aborts it.
TEST_F(HealthCheckRelayTest, ARequestThatReachesNoSmartNicFailsAndIsNotAnswered) {
    ASSERT_NO_FATAL_FAILURE(BringUpHost());
    // The open calls' ages are read on the forwarding clock, whose purge ends the stale ones.
    auto* client =
        dynamic_cast<VekClientPrivate<hc::HealthCheckMpService::Stub>*>(GetVekClient("HealthCheck").get());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->GetAppSpecific());
    client->GetAppSpecific()->SetCallHandleClock(&world_.forwardingClock());
    const std::string unknown = "33333333-3333-4333-8333-333333333333";
    struct Case {
        const char* name;
        std::vector<std::string> smartNics;
        std::string line;
    };
    const Case cases[] = {
        {"every relay failing", {unknown}, "The request reached none of the 1 SNs of switch " + kSwitch},
        {"only invalid ids",
         {kInvalid, kInvalid},
         "No valid SN for switch " + kSwitch + ", the request was not relayed"},
    };
    std::vector<uint64_t> calls;
    uint64_t round = 41;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t failures = log_.Count("Failed to prepare RPC response");
        sn_.demux->SetActiveSmartNICs(smartnic::demux::SN_ENTITY_SWITCH, kSwitch, c.smartNics);
        const uint64_t id = Call(Request(round++, 1));
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(WaitLog(c.line));
        EXPECT_TRUE(Eventually([&] { return log_.Count("Failed to prepare RPC response") > failures; }));
        EXPECT_EQ(app_->PendingRounds(), 0u) << "the host kept the round";
        calls.push_back(id);
    }
    EXPECT_TRUE(RelayedTo(kSnA).empty());
    EXPECT_TRUE(RelayedTo(kSnB).empty());
    // Past the stale-call age the purge ends each open call: neither had an answer.
    world_.forwardingClock().Advance(
        std::chrono::duration_cast<std::chrono::nanoseconds>(2 * kVekStaleCallAge));
    for (const uint64_t id : calls) {
        auto result = world_.master->WaitHostCall(id, kWait);
        ASSERT_TRUE(result) << "the call was never ended";
        EXPECT_NE(result->code, 0) << "the call was answered";
        EXPECT_TRUE(result->replies.empty()) << "the host sent a status";
    }
}

// The passes on the provider's own timer threads, requests from two delivering threads, a port
// operation holding the switch-state lock, and Stop while all of it runs (for ThreadSanitizer).
TEST_F(HealthCheckTest, PassesRequestsAndPortOperationsRunTogetherAndStopWaitsForThem) {
    ASSERT_TRUE(lorx_.Ok("check-uplinks " + kSwitch + " up-1=pnic0"));
    ASSERT_TRUE(lorx_.Ok("check-result " + kSwitch + " up-1 1:2; ;3:4"));
    AsioZemProvider live(Config(false), "healthcheck-live");
    live.RunAsync(2);
    app_ = new HealthCheck(nullptr, &live);
    app_->Start();
    world_.proxy->Start();
    std::atomic<bool> done{false};
    std::atomic<bool> requesting{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t round = 1; requesting; ++round) {
                const std::string payload = Request(round * 2 + t, 0).SerializeAsString();
                bsonlegacy::bson header{};
                bsonlegacy::bson_init(&header);
                bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId,
                                               mp::NewCorrelationId().c_str());
                bsonlegacy::bson_finish(&header);
                pmqClientMessage msg{};
                msg.messageType = PMQ_MP_RPC_REQUEST;
                msg.amqpHeader = const_cast<char*>(bsonlegacy::bson_data(&header));
                msg.amqpPayload = const_cast<char*>(payload.data());
                msg.amqpPayloadLen = payload.size();
                app_->OnVekMessage(&msg);
                bsonlegacy::bson_destroy(&header);
                std::this_thread::yield();
            }
        });
    }
    threads.emplace_back([&] {
        while (!done) {
            std::lock_guard<std::mutex> lock(zema::SwitchStateMutex);
            std::this_thread::yield();
        }
    });
    // Each new round for the switch replaces the running one; once the requests end, the last
    // (duration 0) completes at the checker's next polls.
    EXPECT_TRUE(Eventually([&] { return CheckDeployed(); }, 10s));
    requesting = false;
    for (size_t i = 0; i < 2; ++i) threads[i].join();
    EXPECT_TRUE(Eventually([&] { return log_.Has({"Cleaned up VLAN/MTU LORX properties"}); }, 10s));
    app_->Stop();
    done = true;
    threads[2].join();
    app_.reset();
    live.StopAndWait();
}

// The health check on a SmartNIC (persona 2): the host relays a round through the simulated
// SmartNIC proxy; the SmartNIC answers the host's call with its own status, runs the check on
// its switch and sends the report to the host it serves, not to a management-plane zira.
class HealthCheckOnSmartNicTest : public HealthCheckTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HealthCheckTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(sn_.SetUp("korvel-healthcheck-sn", kWait));
    }

    void TearDown() override {
        if (app_) app_->Stop();
        app_.reset();
        sn_.TearDown();
        HealthCheckTest::TearDown();
    }

    void BringUpOnSmartNic() {
        app_ = new HealthCheck(nullptr, &app_provider_, kLorxLibraryName);
        app_->Start();
        ASSERT_NO_FATAL_FAILURE(sn_.StartProxy("HealthCheck"));
    }

    std::vector<hc::HealthCheckReportMsg> HostReports() {
        std::vector<hc::HealthCheckReportMsg> out;
        for (const auto& r : sn_.ReceivedOn(hc::HealthCheckMpService::service_full_name())) {
            hc::HealthCheckReportMsg m;
            if (r.field == kReportField && m.ParseFromString(FieldOf(r.envelope.payload(), r.field)))
                out.push_back(m);
        }
        return out;
    }

    test_support::SmartNicSideWorld sn_;
};

TEST_F(HealthCheckOnSmartNicTest, TheHostsRoundIsAnsweredRunAndReportedToTheHost) {
    ASSERT_TRUE(lorx_.Ok("check-uplinks " + kSwitch + " up-1=pnic0"));
    ASSERT_TRUE(lorx_.Ok("check-result " + kSwitch + " up-1 1500:9000; ;10:12"));
    ASSERT_NO_FATAL_FAILURE(BringUpOnSmartNic());
    ASSERT_TRUE(app_->HasChecker());

    hc::HealthCheckRequestMsg request = Request(51, 1);
    AddRange(request, 10, 12);
    mp::HostCall call;
    call.target = "HealthCheck";
    call.service = hc::HealthCheckHostService::service_full_name();
    call.request =
        mp::MakeHostRequest(call.service, kRequestType, request.SerializeAsString(), mp::NewCorrelationId());
    const uint64_t id = sn_.Host().CallHost(call);
    ASSERT_NE(id, 0u);
    auto result = sn_.Host().WaitHostCall(id, kWait);
    ASSERT_TRUE(result) << "the host's relayed round got no answer";
    ASSERT_EQ(result->code, 0) << result->message;
    ASSERT_EQ(result->replies.size(), 1u);
    hc::HealthCheckReportMsg status;
    ASSERT_TRUE(status.ParseFromString(FieldOf(result->replies[0].payload(), kReportField)));
    EXPECT_EQ(status.request_status().status(), 2);  // accepted
    EXPECT_EQ(app_->PendingRounds(), 1u);

    clock().Advance(300ms);  // deployed by the dispatch pass
    EXPECT_TRUE(CheckDeployed());
    clock().Advance(1700ms);  // read between one and two seconds past its duration
    EXPECT_TRUE(CheckDeployed()) << "read before the duration was over";
    clock().Advance(1s);
    EXPECT_FALSE(CheckDeployed());
    std::optional<hc::HealthCheckReportMsg> report;
    ASSERT_TRUE(Eventually([&] {
        for (const auto& r : HostReports())
            if (r.round_id().left() == 51 && r.has_vlan_mtu_check_report()) report = r;
        return report.has_value();
    })) << "the host got no report of the round";
    ASSERT_EQ(report->vlan_mtu_check_report().entries_size(), 1);
    EXPECT_EQ(report->vlan_mtu_check_report().entries(0).uplink_name(), "pnic0");
    EXPECT_EQ(report->vlan_mtu_check_report().entries(0).vlan_ranges(0).first(), 10u);
    EXPECT_TRUE(Reports().empty()) << "a SmartNIC's report went to a management-plane zira";
}

}  // namespace
}  // namespace zem::Korvel
