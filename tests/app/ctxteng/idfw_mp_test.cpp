// The identity firewall's batches and the engine's health reports through the messaging client
// to the simulated management plane (transport-node proxy and ziras over loopback), which
// acknowledges the batches as scripted.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_health.h"
#include "app/ctxteng/login_logoff_router.h"
#include "app/ctxteng/vek_channel.h"
#include "hostsim/mp/unified_message.h"
#include "platform/ovsec/ovsec_model.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "proto/context.pb.h"
#include "proto/context.zem.pb.h"
#include "proto/context_idfw.pb.h"
#include "proto/context_idfw.zem.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mux_health_report.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace {

using namespace Ctxt;
using zem::test_support::Eventually;
namespace mp = zem::hostsim::mp;
namespace idfwpb = tarvex::zem::context::idfw;

const std::string kMaster = "c1000000-0000-4000-8000-000000000001";
const std::string kOther = "d2000000-0000-4000-8000-000000000002";
constexpr const char* kEventType = "com.tarvex.zem.context.idfw.LoginLogoffEventMsg";
constexpr const char* kAckType = "com.tarvex.zem.context.idfw.LoginLogoffEventAckMsg";

class IdfwMpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.AtLevel(zem::LOG_LEVEL_DEBUG);
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        zem::RegisterFeatureVerticals();
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-ctxteng-idfw"));
        previous_ = CtxtChannel::GetInstance().SetTransport(nullptr);
        CtxtChannel::GetInstance().Initialize(&provider_);
    }
    void TearDown() override {
        router_.reset();
        CtxtChannel::GetInstance().Shutdown();
        CtxtChannel::GetInstance().SetTransport(previous_);
        zem::ClearVekPrivateMakers("IDFW-Vertical");
        world_.Stop();
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }

    // The acknowledgement the master answers every batch with.
    void Ack(int32_t status) {
        idfwpb::LoginLogoffEventAckMsg ack;
        ack.set_status_code(status);
        world_.master->SetReply(kEventType, mp::WriteUnified(3, kAckType, 1, ack.SerializeAsString()));
    }

    void Up() {
        CtxtClientParamBlock p;
        p.CacheLimit = 4;
        p.CacheThreshold = 10;
        p.TimerInterval = 3600;
        p.AckTimeout = 5;
        router_ = std::make_unique<LoginLogoffInfoRouter>(p);
        auto client = zem::GetVekClient("IDFW-Vertical");
        ASSERT_TRUE(client);
        world_.proxy->Start();
        using Private = zem::VekClientPrivate<idfwpb::IdfwMpService::Stub>;
        ASSERT_TRUE(Eventually([&] {
            if (dynamic_cast<Private&>(*client).StubCount() == 2) return true;
            world_.forwardingClock().AdvanceToNext();
            return false;
        })) << "the IDFW client has no stubs";
        router_->Start();
    }

    void Logon() {
        auto r = std::make_unique<LoginLogoffInfo>();
        r->sessionId = 3;
        r->userName = "alice";
        r->kqUuid = "4210cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d";
        router_->GetListener()->OnLoginLogoffEvent(std::move(r));
    }

    zem::test_support::SyslogCapture log_;
    boost::property_tree::ptree config_ = [] {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return c;
    }();
    zem::AsioZemProvider provider_{config_, "ctxteng"};
    zem::test_support::SimulatedManagementPlane world_;
    std::unique_ptr<LoginLogoffInfoRouter> router_;
    CtxtChannel::Transport previous_;
};

TEST_F(IdfwMpTest, TheManagementPlaneAcknowledgesABatch) {
    Ack(0);
    ASSERT_NO_FATAL_FAILURE(Up());
    Logon();
    auto got = world_.master->WaitForMessage(
        [](const mp::ReceivedMessage& r) { return r.type_name == kEventType; }, std::chrono::seconds(10));
    ASSERT_TRUE(got) << world_.master->Describe();
    EXPECT_TRUE(Eventually([&] {
        return log_.Count("Sent login/logoff message to ZEM Manager successfully") == 1;
    })) << log_.All();
    EXPECT_FALSE(router_->Messenger().HasPending());
}

TEST_F(IdfwMpTest, AnAcknowledgementWithAnErrorKeepsTheBatch) {
    Ack(3);
    ASSERT_NO_FATAL_FAILURE(Up());
    Logon();
    EXPECT_TRUE(Eventually([&] { return log_.Count("CTX572") == 1; })) << log_.All();
    EXPECT_TRUE(Eventually([&] { return router_->BackoffCounter() == 2; }));
}

TEST_F(IdfwMpTest, TheMultiplexersHealthReportReachesTheManagementPlane) {
    CtxtHealth::GetInstance().Initialize(std::chrono::hours(1));
    auto client = zem::GetVekClient("Context-Health");
    ASSERT_TRUE(client);
    world_.proxy->Start();  // as in Up: the client exists when the proxy starts
    using Private = zem::VekClientPrivate<tarvex::zem::context::PelgiMpService::Stub>;
    ASSERT_TRUE(Eventually([&] {
        if (dynamic_cast<Private&>(*client).StubCount() == 2) return true;
        world_.forwardingClock().AdvanceToNext();
        return false;
    })) << "the health client has "
        << dynamic_cast<Private&>(*client).StubCount() << " stubs";

    ovsec::Model::Instance().SetHealthReport(zem::test_support::kMuxHealthReport);
    CtxtHealth::GetInstance().SendMuxHealth();
    CtxtHealth::GetInstance().SendMuxDisconnected();
    for (int code : {0, 12}) {
        auto got = world_.master->WaitForMessage(
            [&](const mp::ReceivedMessage& r) {
                if (r.type_name != "com.tarvex.zem.context.HealthStatusMsg") return false;
                tarvex::zem::context::PelgiMpUnifiedMsg unified;
                if (!unified.ParseFromString(r.envelope.payload())) return false;
                const auto& health = unified.health_status_msg();
                return health.status_code() == code && (code != 0 || health.health_status_size() == 5);
            },
            std::chrono::seconds(10));
        EXPECT_TRUE(got) << code << " " << world_.master->Describe();
    }
    CtxtHealth::GetInstance().StopStatsThread();
}

// A report made before the proxy has announced any zira (as the engine's start-up reports its
// configuration results before the transport-node proxy client starts) is held, not failed, and
// reaches the Master once the client's handshake has completed.
TEST_F(IdfwMpTest, AHealthReportBeforeTheRouteExistsIsHeldUntilTheClientIsRegistered) {
    CtxtHealth::GetInstance().Initialize(std::chrono::hours(1));
    auto client = zem::GetVekClient("Context-Health");
    ASSERT_TRUE(client);
    EXPECT_EQ(CtxtHealth::GetInstance().SendHealthStatus(200, "configured before the route"), 0);
    EXPECT_EQ(VekChannel::GetInstance().HeldCount("Context-Health"), 1u);
    EXPECT_EQ(log_.Count("CTX251"), 0) << log_.All();

    world_.proxy->Start();
    const auto delivered = [&](const mp::ReceivedMessage& r) {
        if (r.type_name != "com.tarvex.zem.context.HealthStatusMsg") return false;
        tarvex::zem::context::PelgiMpUnifiedMsg unified;
        return unified.ParseFromString(r.envelope.payload()) &&
               unified.health_status_msg().status_code() == 200;
    };
    EXPECT_TRUE(Eventually([&] {
        if (world_.master->WaitForMessage(delivered, std::chrono::milliseconds(0))) return true;
        world_.forwardingClock().AdvanceToNext();
        return false;
    })) << world_.master->Describe()
        << log_.All();
    EXPECT_EQ(VekChannel::GetInstance().HeldCount("Context-Health"), 0u);
    EXPECT_EQ(log_.Count("CTX251"), 0) << log_.All();
    CtxtHealth::GetInstance().StopStatsThread();
}

}  // namespace
