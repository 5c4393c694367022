// The controller-list application's receive path on delivered records: close messages by cookie,
// refused types and payloads, the save of controller lists only, and a controller list handed to
// "controllerTaskThread", which writes the controller-information file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "app/zema/common/options.h"
#include "app/zema/core/controller_info.h"
#include "app/zema/core/controller_list_app.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/core/zema_util.h"
#include "framework/logger.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/host_tools.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client_registry.h"

namespace zem::Korvel {
namespace {

using test_support::Eventually;
using test_support::Outgoing;
using test_support::SyslogCapture;

void Received(Outgoing& msg) {
    msg.get()->amqpHeader = static_cast<bsonlegacy::bson*>(msg.get()->amqpHeader)->data;
}

class ControllerListAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = 5;
        ASSERT_TRUE(tools.Ok());
        ControllerInfoSettings().file = dir.Write("controller-info.xml", "<config/>\n");
        ControllerInfoSettings().appctl = tools.Path("zem-appctl");
        ControllerInfoSettings().proxySocket = dir.Path("proxy.ctl");
        ZemaHealth::CreateInstance(1);
        ZemaHealth::GetInstance()->vekConnected();
        app = ControllerListApp::GetInstance(nullptr);
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : log.Messages()) std::fprintf(stderr, "log: %s\n", line.c_str());
        zema::StopTaskThreads();
        zema::DeleteTaskThreadObjects();
        ControllerListApp::DestroyInstance();
        ZemaHealth::DeleteInstance();
        ControllerInfoSettings() = ControllerInfoPaths();
        SetTnUuidSavedInControllerInfo(false);
    }
    void Deliver(int32_t type, const std::string& typeId, const std::string& payload, int32_t cookie = -1) {
        Outgoing msg(type, typeId, payload);
        Received(msg);
        msg.get()->cookieId = cookie;
        app->ControllerListAppRxCallback(msg.get());
    }

    SyslogCapture log;
    test_support::TempDir dir{"zem-ctlapp"};
    test_support::SimulatedHostTools tools;
    ControllerListApp* app = nullptr;
};

TEST_F(ControllerListAppTest, CloseMessagesCountOnlyForTheLiveCookie) {
    Deliver(PMQ_CLIENT_CLOSE, kMpLcpMsgType, "", 7);
    EXPECT_TRUE(log.Has({"VEK41516", "Message's cookieId [7] does not match with [-1], ignored"}));
    EXPECT_TRUE(ZemaHealth::GetInstance()->isVekConnected());
    Deliver(PMQ_CLIENT_CLOSE, kMpLcpMsgType, "", -1);
    EXPECT_FALSE(ZemaHealth::GetInstance()->isVekConnected());
}

TEST_F(ControllerListAppTest, RefusedRecordsAreLoggedAndOnlyControllerListsAreSaved) {
    Deliver(PMQ_TOLM_PAYLOAD, kMpLcpMsgType, "x");
    Deliver(PMQ_CLIENT_PUBLISH, kMpLcpMsgType, "x");
    EXPECT_EQ(log.Count("VEK41520"), 2u);
    EXPECT_TRUE(log.Has({"Unrecognized PMQ messageType [PMQ_TOLM_PAYLOAD]"}));
    const size_t saves = log.Count("Error persisting configuration Messages to DB");
    Deliver(PMQ_CLIENT_PAYLOAD, kMpLcpMsgType, "");
    EXPECT_TRUE(log.Has({"VEK41519", "NULL/empty payload of length [0]"}));
    Deliver(PMQ_CLIENT_PAYLOAD, "com.tarvex.zem.switching.HostConfigMsg", "abc");
    EXPECT_TRUE(log.Has({"VEK41521", "Unsupported message type [com.tarvex.zem.switching.HostConfigMsg]"}));
    // Neither the empty payload nor another type reached the database.
    EXPECT_EQ(log.Count("Error persisting configuration Messages to DB"), saves);
    Deliver(PMQ_CLIENT_PAYLOAD, kMpLcpMsgType, std::string("\xff\xff", 2));
    EXPECT_TRUE(log.Has({"VEKERR_MSG_CONTROLLER_LIST_PARSE_FAIL", "Failed to parse ControllerList message"}));
    // The registration acknowledgement asks for the list; without a client it is dropped.
    Deliver(PMQ_CLIENT_REGISTRATION_ACK, "", "");
    EXPECT_TRUE(log.Has({"VEK41518", "Not connected to VEK, dropped message to VEK"}));
}

TEST_F(ControllerListAppTest, AControllerListIsHandledOnTheControllerThread) {
    ASSERT_EQ(zema::StartControllerTaskThread(), 0);
    tarvex::zem::config::MpLcpMsg list;
    auto* c = list.mutable_update()->add_controllers();
    c->mutable_host_address()->add_addresses()->set_ipv4(0x0a000005);
    c->set_port(1235);
    Deliver(PMQ_CLIENT_PAYLOAD, kMpLcpMsgType, list.SerializeAsString());
    ASSERT_TRUE(Eventually([&] { return log.Count("Executed cmd") == 1; }));
    std::ifstream in(ControllerInfoSettings().file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<server>10.0.0.5</server>"), std::string::npos);
}

// Close messages (the live cookie and another) arrive on one thread while two others send
// controller-list requests through a registered client whose proxy link is up: every request is
// sent or refused whole, every close is judged against the cookie the client had, and the
// health record ends disconnected. Run under ThreadSanitizer too.
TEST_F(ControllerListAppTest, CloseMessagesAgainstSendsOnOtherThreads) {
    ASSERT_EQ(zema::ParseOptions(dir.Write("zema.json", R"({"zema": {"controller-info": true}})")), 0);
    boost::property_tree::ptree config;
    config.put("provider.manual_clock", true);
    AsioZemProvider provider(config, "ctl-close-test");
    ResetVekClientRegistryForTest(3);
    ASSERT_TRUE(RegisterVekClient(provider, VekClient::MessageCallback(), kControllerListAppType, "unused", 1,
                                  9002, 30000000, 5000000, VekClient::ErrorCallback()));
    app->Start();
    ASSERT_TRUE(app->Client());
    app->Client()->HandleTnProxyConnected();
    const int32_t cookie = app->Client()->GetCookie();

    constexpr int kRounds = 200;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) app->RequestControllerList(i % 2 == 0 ? "reply-queue" : "");
        });
    }
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            ZemaHealth::GetInstance()->vekConnected();
            Deliver(PMQ_CLIENT_CLOSE, kMpLcpMsgType, "", i % 2 == 1 ? cookie : cookie + 1);
        }
    });
    go = true;
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(log.Count("sent RequestControllerList."), 2u * kRounds);
    EXPECT_EQ(log.Count("Sending message (type:com.tarvex.zem.config.MpLcpMsg"), 2u * kRounds);
    EXPECT_EQ(log.Count("Got CLIENT CLOSE Message for cookie:[" + std::to_string(cookie) + "]"),
              kRounds / 2u);
    EXPECT_EQ(log.Count("VEK41516"), kRounds / 2u);
    EXPECT_FALSE(ZemaHealth::GetInstance()->isVekConnected()) << "the last close counted was the live one";
    UnRegisterVekClient(kControllerListAppType);
    ResetVekClientRegistryForTest(3);
    ASSERT_EQ(zema::ParseOptions(dir.Write("zema.json", "{}")), 0);
}

}  // namespace
}  // namespace zem::Korvel
