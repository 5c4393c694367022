// The client registry: registration through the application-type factory, refusal of a second
// registration, the agent port's low 16 bits, lookups, lists, Open and unregistration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "proto/messaging_services.zem.pb.h"
#include "proto/packetcapture.zem.pb.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client_factory.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem {
namespace {

using test_support::SyslogCapture;

class Registry : public ::testing::Test {
  protected:
    void SetUp() override { ResetVekClientRegistryForTest(3); }
    void TearDown() override { ResetVekClientRegistryForTest(3); }

    bool Register(const std::string& appType, int32_t port = kVekRpcAgentPort, int64_t ackWait = 30000000,
                  int64_t reconnect = 5000000, VekClient::MessageCallback cb = VekClient::MessageCallback()) {
        return RegisterVekClient(provider_, std::move(cb), appType, appType, 1, port, ackWait, reconnect,
                                 VekClient::ErrorCallback());
    }

    AsioZemProvider provider_{boost::property_tree::ptree(), "vek-registry-test"};
};

TEST_F(Registry, FactoryRowsAndUnknownTypes) {
    struct Case {
        const char* appType;
        bool warns;
    };
    for (const Case& c :
         std::vector<Case>{{"VekClientTest", false}, {"vekclienttest", true}, {"NoSuchApp", true}}) {
        SCOPED_TRACE(c.appType);
        SyslogCapture cap;
        Logger::logLevel = LOG_LEVEL_INFO;
        ASSERT_TRUE(Register(c.appType));
        auto client = GetVekClient(c.appType);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->GetAppType(), c.appType);
        EXPECT_EQ(cap.MessagesContaining(std::string("Unknown app type ") + c.appType).size(),
                  c.warns ? 1u : 0u);
        EXPECT_EQ(cap.MessagesContaining(std::string(c.appType) + " Register vek client").size(), 1u);
    }
}

// The per-service application types get their per-service client, built on the factory's
// transport-node proxy client; without one a plain client stands in and the gap is logged.
TEST_F(Registry, PerServiceAppTypesGetTheirPrivateClient) {
    // Never started: no connection is made, and one would be refused.
    const test_support::RefusingPort refusing;
    TnProxyClientCommon::Options po;
    po.clientId = "registry-test";
    po.endPoint = refusing.endpoint();
    po.stubsEndPoint = refusing.endpoint();
    po.providerConfig.put("provider.manual_clock", true);
    auto proxy = boost::make_shared<TnProxyClientCommon>(po);
    struct SourceGuard {
        ~SourceGuard() { SetVekClientFactoryTnProxySource(nullptr); }
    } guard;

    using SwitchingClient = VekClientPrivate<tarvex::zem::messaging::L2MpService::Stub>;
    using CaptureClient = VekClientPrivate<tarvex::zem::packetcapture::PckCapMpService::Stub>;
    struct Case {
        const char* appType;
        bool withProxy;
        bool switching;
        bool capture;
        const char* log;
    };
    const Case cases[] = {
        {"SwitchingVertical", true, true, false, nullptr},
        {"PacketCapture", true, false, true, nullptr},
        {"switchingvertical", true, false, false, "Unknown app type switchingvertical"},
        {"VekClientTest", true, false, false, nullptr},
        {"SwitchingVertical", false, false, false, "[SwitchingVertical] per-service client not made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.appType) + (c.withProxy ? " with proxy" : " without proxy"));
        SetVekClientFactoryTnProxySource(
            [&c, proxy] { return c.withProxy ? proxy : boost::shared_ptr<TnProxyClientCommon>(); });
        SyslogCapture cap;
        Logger::logLevel = LOG_LEVEL_INFO;
        ASSERT_TRUE(Register(c.appType));
        auto client = GetVekClient(c.appType);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->GetAppType(), c.appType);
        EXPECT_EQ(dynamic_cast<SwitchingClient*>(client.get()) != nullptr, c.switching);
        EXPECT_EQ(dynamic_cast<CaptureClient*>(client.get()) != nullptr, c.capture);
        if (c.switching || c.capture) {
            EXPECT_EQ(client->GetTnProxyClient(), proxy);
            EXPECT_TRUE(client->IsStubCreationPending());
        }
        if (c.log != nullptr) {
            EXPECT_EQ(cap.MessagesContaining(c.log).size(), 1u);
        }
        if (c.switching || c.capture || c.log == nullptr) {
            EXPECT_TRUE(cap.MessagesContaining("Unknown app type").empty());
            EXPECT_TRUE(cap.MessagesContaining("per-service client not made").empty());
        }
        boost::weak_ptr<VekClient> weak = client;
        client.reset();
        UnRegisterVekClient(c.appType);
        EXPECT_TRUE(weak.expired()) << "the registry held the only reference";
    }
}

// A second registration would leak the first client's transport and vertical: it is refused
// and the first client stays registered, untouched.
TEST_F(Registry, SecondRegistrationIsRefused) {
    ASSERT_TRUE(Register("VekClientTest", kVekRpcAgentPort, 1, 2));
    auto first = GetVekClient("VekClientTest");
    SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_ERROR;
    EXPECT_FALSE(Register("VekClientTest", kVekLegacyAgentPort, 3, 4));
    EXPECT_FALSE(cap.MessagesContaining("already registered").empty());
    EXPECT_EQ(GetVekClient("VekClientTest"), first);
    EXPECT_TRUE(first->IsZemRpcEnabled());
    EXPECT_EQ(AckWaitByAppType["VekClientTest"], 1);
    EXPECT_EQ(ReconnectDelayByAppType["VekClientTest"], 2);
    EXPECT_FALSE(Register(""));

    UnRegisterVekClient("VekClientTest");
    EXPECT_TRUE(Register("VekClientTest", kVekLegacyAgentPort, 3, 4)) << "after unregistration it is allowed";
    EXPECT_NE(GetVekClient("VekClientTest"), first);
}

TEST_F(Registry, AgentPortKeepsItsLow16Bits) {
    struct Case {
        int32_t port;
        uint16_t stored;
        bool rpc;
    };
    for (const Case& c : std::vector<Case>{
             {65536 + 6666, 6666, false}, {6666, 6666, false}, {9002, 9002, true}, {65536, 0, true}}) {
        SCOPED_TRACE(c.port);
        ASSERT_TRUE(Register("VekClientTest", c.port));
        auto client = GetVekClient("VekClientTest");
        EXPECT_EQ(client->GetAgentPort(), c.stored);
        EXPECT_EQ(client->IsZemRpcEnabled(), c.rpc);
        UnRegisterVekClient("VekClientTest");
    }
}

TEST_F(Registry, ListsInAppTypeOrderAndUnregisterKeepsDelays) {
    std::vector<VekClientListEntry> list;
    GetVekClientList(list);
    EXPECT_TRUE(list.empty());

    ASSERT_TRUE(Register("PacketCapture", kVekRpcAgentPort, 11, 12));
    ASSERT_TRUE(Register("AlarmsProvider", kVekRpcAgentPort, 21, 22));
    GetVekClient("PacketCapture")->SetConnectionState(kVekStateConnected);
    list.push_back({"existing", 0, 0});
    GetVekClientList(list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].appType, "existing") << "appends";
    EXPECT_EQ(list[1].appType, "AlarmsProvider");
    EXPECT_EQ(list[1].connectionState, kVekStateNotConnected);
    EXPECT_EQ(list[1].cookie, -1);
    EXPECT_EQ(list[2].appType, "PacketCapture");
    EXPECT_EQ(list[2].connectionState, kVekStateConnected);

    UnRegisterVekClient("PacketCapture");
    UnRegisterVekClient("PacketCapture");
    UnRegisterVekClient("NeverRegistered");
    EXPECT_FALSE(GetVekClient("PacketCapture"));
    EXPECT_EQ(AckWaitByAppType["PacketCapture"], 11);
    EXPECT_EQ(ReconnectDelayByAppType["PacketCapture"], 12);
    list.clear();
    GetVekClientList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].appType, "AlarmsProvider");
}

TEST_F(Registry, OpenRegistersWithTheProxyOnlyWhileRegistered) {
    struct Case {
        const char* name;
        int32_t persona;
        bool unregisterFirst;
        size_t registerLines;
    };
    for (const Case& c : std::vector<Case>{{"registered host", 3, false, 1},
                                           {"unregistered", 3, true, 0},
                                           {"on a SmartNIC", 2, false, 0}}) {
        SCOPED_TRACE(c.name);
        ResetVekClientRegistryForTest(c.persona);
        ASSERT_TRUE(Register("VekClientTest"));
        auto client = GetVekClient("VekClientTest");
        if (c.unregisterFirst) UnRegisterVekClient("VekClientTest");
        SyslogCapture cap;
        Logger::logLevel = LOG_LEVEL_DEBUG;
        client->Open([](const std::string&) {});
        EXPECT_EQ(cap.MessagesContaining("RegisterWithTnProxyClient: Not Implemented!").size(),
                  c.registerLines);
        EXPECT_EQ(cap.MessagesContaining("Running on SN. Nothing to do").size(), c.persona == 2 ? 1u : 0u);
        if (!c.unregisterFirst) UnRegisterVekClient("VekClientTest");
    }
}

TEST_F(Registry, UnregisterReleasesTheClient) {
    ASSERT_TRUE(Register("VekClientTest"));
    boost::weak_ptr<VekClient> weak = GetVekClient("VekClientTest");
    EXPECT_FALSE(weak.expired());
    SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_DEBUG;
    UnRegisterVekClient("VekClientTest");
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(cap.MessagesContaining("VekClientTest vek client destroyed").size(), 1u);
}

}  // namespace
}  // namespace zem
