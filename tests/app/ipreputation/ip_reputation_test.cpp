// The IP-reputation relay against the database simulator (object 222 written as the database
// holds it) and the simulated management plane (transport-node proxy and ziras over loopback):
// counts reach the master each period, a count of 0 and other object types send nothing, the
// request goes without a transport-node id before one is known and with the node's once it is,
// Stop right after Start does not
// wait out the period, the default period on a manual clock, reports racing Stop never use the
// channel after it (TSan), and a database update after the relay is gone reaches nothing.
#include "app/ipreputation/ip_reputation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "framework/util/uuid_msg.h"
#include "hostsim/mp/unified_message.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "proto/firewall.pb.h"
#include "proto/tarndb.pb.h"
#include "proto/tarndb_ipreputation.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/zemda_support.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem::Korvel {
namespace {

using test_support::Eventually;
namespace db = tarvex::zem::tarndb;
namespace mp = hostsim::mp;

const std::string kMaster = "c1000000-0000-4000-8000-000000000001";
const std::string kOther = "d2000000-0000-4000-8000-000000000002";
constexpr const char* kTypeName = "tarvex.zem.firewall.IpReputationService.IpReputationEventRequestMsg";

db::ModifyRequestMsg PutRecord(uint32_t count, int type = 222, bool remove = false) {
    db::IpReputationRecordEventMsg record;
    record.set_record_count(count);
    db::ModifyRequestMsg request;
    db::TypedObjectMsg* object = remove ? request.add_modify()->mutable_delete_()->mutable_object()
                                        : request.add_modify()->mutable_put()->mutable_object();
    object->set_object_type(static_cast<db::ObjectType>(type));
    object->set_value(record.SerializeAsString());
    return request;
}

class IpReputationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.AtLevel(LOG_LEVEL_DEBUG);
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        RegisterFeatureVerticals();
        ASSERT_TRUE(database_.Start());
    }
    void TearDown() override {
        if (relay_) relay_->Stop();
        relay_.reset();
        world_.Stop();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }
    // `period` zero: the relay's own; `clock` null: the steady clock.
    void Up(std::chrono::milliseconds period, TimerFactory* clock = nullptr) {
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-ipreputation"));
        relay_ = std::make_unique<IpReputationCommMgr>(&provider_, database_.client());
        if (period.count() != 0) relay_->SetPeriod(period);
        relay_->SetClock(clock);
        relay_->Start();
        world_.proxy->Start();  // the relay's client exists when the proxy announces the ziras
        ASSERT_TRUE(Eventually([&] { return database_.sim->Received().size() > 0; }));
    }
    // Writes the record until the relay has its count (a write that reaches the database before
    // the relay's monitor is in place is not seen).
    void WriteCount(uint32_t count) {
        ASSERT_TRUE(Eventually([&] {
            database_.sim->Modify(PutRecord(count, 222, true));
            database_.sim->Modify(PutRecord(count));
            return Eventually([&] { return relay_->Handler()->RecordCount() == count; },
                              std::chrono::milliseconds(300));
        })) << log_.All();
    }
    // Steps the proxy's forwarding clock (it announces the ziras on it) until the master got
    // `n` requests.
    bool MasterGets(size_t n) {
        return Eventually(
            [&] {
                world_.forwardingClock().AdvanceToNext();
                return Requests().size() >= n;
            },
            std::chrono::seconds(20));
    }
    // The requests the master got so far.
    std::vector<tarvex::zem::firewall::IpReputationEventRequestMsg> Requests() {
        std::vector<tarvex::zem::firewall::IpReputationEventRequestMsg> out;
        for (const mp::ReceivedMessage& r : world_.master->Received()) {
            if (r.type_name != kTypeName) continue;
            tarvex::zem::firewall::IpReputationMpUnifiedMsg unified;
            if (unified.ParseFromString(r.envelope.payload()))
                out.push_back(unified.ip_reputation_event_request_msg());
        }
        return out;
    }

    test_support::SyslogCapture log_;
    boost::property_tree::ptree config_ = [] {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return c;
    }();
    AsioZemProvider provider_{config_, "ipreputation"};
    test_support::ConnectedDatabase database_;
    test_support::SimulatedManagementPlane world_;
    ManualTimerFactory clock_;  // a relay's clock when the test gives it one
    std::unique_ptr<IpReputationCommMgr> relay_;
};

TEST_F(IpReputationTest, ACountReachesTheManagementPlaneEachPeriod) {
    ASSERT_NO_FATAL_FAILURE(Up(std::chrono::milliseconds(200)));
    ASSERT_NO_FATAL_FAILURE(WriteCount(7));
    ASSERT_TRUE(MasterGets(2)) << world_.master->Describe() << log_.All();
    const auto requests = Requests();
    EXPECT_EQ(requests[0].record_count(), 7);
    EXPECT_EQ(requests[1].record_count(), 7);
    // No process-wide transport-node proxy here: the nil transport-node id.
    EXPECT_EQ(Util::UuidMsgToString(requests[0].tn_id()), "00000000-0000-0000-0000-000000000000");

    // Another object type changes nothing; a count of 0 ends the reports.
    ASSERT_TRUE(database_.sim->Modify(PutRecord(9, 195)).ok());
    ASSERT_NO_FATAL_FAILURE(WriteCount(0));
    // The handler takes the count before it logs it.
    EXPECT_TRUE(Eventually([&] { return log_.Has({"Received tarndb update: records 0"}); }));
    // Two periods and a send's time after the last report: nothing more.
    const size_t before = Requests().size();
    const size_t cycles = log_.Count("currRecordCount 0");
    ASSERT_TRUE(Eventually([&] { return log_.Count("currRecordCount 0") >= cycles + 3; }));
    EXPECT_LE(Requests().size(), before + 1);  // one may have been on its way
    for (const auto& r : Requests()) EXPECT_NE(r.record_count(), 9);
}

// With the process-wide transport-node proxy client connected, each request names the node by
// the uuid the proxy announced.
TEST_F(IpReputationTest, RequestsNameTheTransportNodeOnceItsUuidIsKnown) {
    ASSERT_NO_FATAL_FAILURE(Up(std::chrono::milliseconds(200)));
    TnProxyClientCommon::Init("korvel-ipreputation-tn", world_.tnsim->info_endpoint().text(),
                              world_.tnsim->gateway_endpoint().text());
    boost::shared_ptr<TnProxyClientCommon> node = TnProxyClientCommon::getInstance();
    ASSERT_TRUE(node);
    node->Start();
    ASSERT_TRUE(
        Eventually([&] { return node->getTnUuidStr() == test_support::SimulatedManagementPlane::kTnUuid; },
                   std::chrono::seconds(20)));
    ASSERT_NO_FATAL_FAILURE(WriteCount(3));
    ASSERT_TRUE(Eventually(
        [&] {
            world_.forwardingClock().AdvanceToNext();
            for (const auto& r : Requests()) {
                if (Util::UuidMsgToString(r.tn_id()) == test_support::SimulatedManagementPlane::kTnUuid)
                    return true;
            }
            return false;
        },
        std::chrono::seconds(20)))
        << world_.master->Describe() << log_.All();
    for (const auto& r : Requests()) EXPECT_EQ(r.record_count(), 3);
    relay_->Stop();
    TnProxyClientCommon::ResetInstanceForTest();
}

TEST_F(IpReputationTest, StopRightAfterStartDoesNotWaitOutThePeriod) {
    ASSERT_NO_FATAL_FAILURE(Up(std::chrono::seconds(120)));
    ASSERT_NO_FATAL_FAILURE(WriteCount(3));
    const auto before = std::chrono::steady_clock::now();
    relay_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_TRUE(log_.Has({"exit event received in process IP reputation message, exiting"}));
    EXPECT_TRUE(log_.Has({"IpReputationMsgHandler::Stop completed"}));
    EXPECT_FALSE(GetVekClient(IpReputationCommMgr::kAppType));
    relay_.reset();
}

// The relay's own period, on a manual clock: after the first pass the next comes 120 s later,
// not at 119 s; a Stop while a period is armed ends the wait at once.
TEST_F(IpReputationTest, TheDefaultPeriodIsTwoMinutes) {
    ASSERT_NO_FATAL_FAILURE(Up(std::chrono::milliseconds(0), &clock_));
    ASSERT_TRUE(test_support::WaitArmed(clock_, std::chrono::seconds(120)));
    // One report per period: the relay's client has the master's stub before it goes.
    ASSERT_TRUE(Eventually(
        [&] {
            world_.forwardingClock().AdvanceToNext();
            boost::shared_ptr<VekClient> client = GetVekClient(IpReputationCommMgr::kAppType);
            return client && !client->IsStubCreationPending();
        },
        std::chrono::seconds(20)))
        << log_.All();
    ASSERT_NO_FATAL_FAILURE(WriteCount(7));
    const size_t passes = log_.Count("Sending to MP Data received");
    EXPECT_EQ(clock_.Advance(std::chrono::seconds(119)), 0u);
    // No timer fired, so the processing thread is still in its wait: nothing was sent.
    EXPECT_EQ(log_.Count("Sending to MP Data received"), passes);
    EXPECT_EQ(clock_.Advance(std::chrono::seconds(1)), 1u);
    ASSERT_TRUE(MasterGets(1)) << world_.master->Describe() << log_.All();
    EXPECT_EQ(Requests()[0].record_count(), 7);
    EXPECT_EQ(log_.Count("Sending to MP Data received"), passes + 1);
    ASSERT_TRUE(test_support::WaitArmed(clock_, std::chrono::seconds(120)));
    const auto before = std::chrono::steady_clock::now();
    relay_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_TRUE(log_.Has({"exit event received in process IP reputation message, exiting"}));
    EXPECT_EQ(clock_.PendingCount(), 0u) << "the wait's timer is disarmed";
    relay_.reset();
}

TEST_F(IpReputationTest, ReportsRacingStopAndAVanishedMasterAreLostQuietly) {
    ASSERT_NO_FATAL_FAILURE(Up(std::chrono::milliseconds(1)));
    ASSERT_NO_FATAL_FAILURE(WriteCount(5));
    ASSERT_TRUE(Eventually([&] { return log_.Count("Sending IpRep event Message to MP") >= 5; }));
    ASSERT_TRUE(world_.mpsim->RemoveZira(kMaster));  // the master vanishes: sends may fail
    ASSERT_TRUE(Eventually([&] { return log_.Count("Sending IpRep event Message to MP") >= 20; }));
    relay_->Stop();
    relay_.reset();
}

// The database client outlives the relay (the bring-up destroys the applications first) and has
// no unregister: a monitor update after the handler is gone reaches nothing. A second module
// watching the same record shows when the client has dispatched each update: it handles them in
// order, so once the second one is seen the relay's module has had the first.
TEST_F(IpReputationTest, AMonitorUpdateAfterTheRelayIsGoneReachesNothing) {
    ASSERT_NO_FATAL_FAILURE(Up(std::chrono::seconds(120)));
    ASSERT_NO_FATAL_FAILURE(WriteCount(3));
    relay_->Stop();
    relay_.reset();

    constexpr uint32_t kWitnessModule = 97;
    auto seen = std::make_shared<std::atomic<uint32_t>>(0);
    ASSERT_TRUE(database_.client()->RegisterMonitorCallback(
        kWitnessModule,
        [seen](const db::MonitorUpdateMsg& update) {
            db::IpReputationRecordEventMsg record;
            if (update.has_new_value() && record.ParseFromString(update.new_value()))
                *seen = record.record_count();
        },
        [] {}, 1));
    db::MonitorStatementMsg statement;
    statement.mutable_object()->set_object_type(static_cast<db::ObjectType>(222));
    statement.set_fetch_values(true);
    ASSERT_TRUE(database_.client()->ConfigureMonitor({statement}, {}, kWitnessModule, 1));
    ASSERT_TRUE(Eventually([&] {
        database_.sim->Modify(PutRecord(41, 222, true));
        database_.sim->Modify(PutRecord(41));
        database_.sim->Modify(PutRecord(42, 222, true));
        database_.sim->Modify(PutRecord(42));
        return Eventually([&] { return seen->load() == 42; }, std::chrono::milliseconds(300));
    }));
    EXPECT_FALSE(log_.Has({"Received tarndb update: records 41"})) << log_.All();
}

TEST_F(IpReputationTest, BadUpdatesKeepTheCount) {
    IpReputationMsgHandler handler("ZEM-IpReputationEventService", "ZEM-IpReputationEventService", nullptr,
                                   nullptr);
    db::MonitorUpdateMsg update;
    handler.TarnDbMonitorCallback(update);
    EXPECT_TRUE(log_.Has({"Empty message found in tarndb callback"}));
    update.set_object_type(static_cast<db::ObjectType>(222));
    db::IpReputationRecordEventMsg record;
    record.set_record_count(4);
    update.set_new_value(record.SerializeAsString());
    handler.TarnDbMonitorCallback(update);
    EXPECT_EQ(handler.RecordCount(), 4u);
    update.set_new_value("\xff\xff\xff");
    handler.TarnDbMonitorCallback(update);
    EXPECT_EQ(handler.RecordCount(), 4u);
    EXPECT_TRUE(log_.Has({"Error while processing tarndb message callback"}));
}

}  // namespace
}  // namespace zem::Korvel
