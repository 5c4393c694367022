// The messaging client core: send entry points and their correlation ids, transport choice by
// agent port, random-source failures, connection events, error reports, the known-vertical
// list and the payload dump's level gate.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/random_uuid.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"

namespace zem {
namespace {

using test_support::SyslogCapture;

// A client whose transport records what the send entry points hand it.
class RecordingClient : public VekClient {
  public:
    using VekClient::VekClient;
    struct Sent {
        std::string correlationId;
        std::string ziraUuid;
    };
    int SendMsgViaTnProxy(pmqClientMessage*, const std::string& correlationId,
                          const std::string& ziraUuid) override {
        sent.push_back({correlationId, ziraUuid});
        return result;
    }
    void CleanUpForStubs() override { ++cleanups; }
    // The app-init handshake's transport: requests are counted and go out when sendOk.
    bool AppInitRequired() override { return true; }
    bool SendAppInitRequest(uint32_t) override {
        ++requests;
        return sendOk;
    }
    void DeliverRegistrationAck() override { ++acks; }
    // One handshake attempt, as the Master zira's stub would start it.
    void Attempt() { AppInitMasterStubReady(); }
    uint32_t LastIssued() const { return static_cast<uint32_t>(GetCurrentAppInitSequenceNumber()) - 1; }

    std::vector<Sent> sent;
    int result = 0;
    int cleanups = 0;
    bool sendOk = true;
    std::atomic<int> requests{0};
    std::atomic<int> acks{0};
};

AsioZemProvider ManualProvider() {
    boost::property_tree::ptree config;
    config.put("provider.manual_clock", true);
    return AsioZemProvider(config, "vek-core-test");
}

boost::shared_ptr<RecordingClient> MakeClient(AsioZemProvider& provider, uint16_t port,
                                              const std::string& appType = "VekClientTest") {
    return boost::make_shared<RecordingClient>(provider, VekClient::MessageCallback(), appType, appType, 1,
                                               port, VekClient::ErrorCallback());
}

int FailingRandom(unsigned char*, int) {
    return 0;
}
// Draws made through SecondDrawFails since the last RandomSourceGuard was set up.
std::atomic<int> gDraws{0};
int SecondDrawFails(unsigned char* buffer, int length) {
    if (gDraws.fetch_add(1) % 2 == 1) return 0;
    for (int i = 0; i < length; ++i) buffer[i] = 0xAB;
    return 1;
}

// Installs a random source, counting draws from zero, and puts the real one back.
struct RandomSourceGuard {
    explicit RandomSourceGuard(VekRandomBytesFn fn) {
        gDraws = 0;
        SetVekRandomBytesSource(fn);
    }
    ~RandomSourceGuard() { SetVekRandomBytesSource(nullptr); }
};

TEST(VekClientSend, CorrelationIdMustBeUuidText) {
    AsioZemProvider provider = ManualProvider();
    struct Case {
        const char* name;
        std::string id;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"not a uuid", "not-a-uuid", false},
        {"lower case", "0123abcd-4567-89ef-0123-456789abcdef", true},
        {"upper case", "0123ABCD-4567-89EF-0123-456789ABCDEF", true},
        {"trailing text", "0123abcd-4567-89ef-0123-456789abcdef ", false},
        {"leading text", "x0123abcd-4567-89ef-0123-456789abcdef", false},
        {"hyphen misplaced", "0123abc-d4567-89ef-0123-456789abcdef", false},
        {"no hyphens", "0123abcd456789ef0123456789abcdef", false},
        {"non-hex digit", "0123abcg-4567-89ef-0123-456789abcdef", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = MakeClient(provider, kVekRpcAgentPort);
        // Clients of one app type on one provider share their counters.
        const unsigned long before = client->TxCount();
        SyslogCapture cap;
        Logger::logLevel = LOG_LEVEL_INFO;
        pmqClientMessage msg{};
        EXPECT_EQ(client->SendMsg(&msg, c.id), c.accepted ? 0 : -1);
        EXPECT_EQ(client->SendMsg(&msg, "zira-1", c.id), c.accepted ? 0 : -1);
        if (c.accepted) {
            ASSERT_EQ(client->sent.size(), 2u);
            EXPECT_EQ(client->sent[0].correlationId, c.id) << "passed through unchanged";
            EXPECT_EQ(client->sent[0].ziraUuid, "");
            EXPECT_EQ(client->sent[1].ziraUuid, "zira-1");
            EXPECT_EQ(client->TxCount() - before, 2u);
        } else {
            EXPECT_TRUE(client->sent.empty());
            EXPECT_EQ(client->TxCount(), before);
            EXPECT_EQ(
                cap.MessagesContaining("SendMsg : correlationId (" + c.id + "), not in uuid format.").size(),
                2u);
        }
    }
}

TEST(VekClientSend, FreshIdsAreNewUuidsForEveryCall) {
    AsioZemProvider provider = ManualProvider();
    auto client = MakeClient(provider, kVekRpcAgentPort);
    pmqClientMessage msg{};
    ASSERT_EQ(client->SendMsg(&msg), 0);
    ASSERT_EQ(client->SendMsg(&msg), 0);
    ASSERT_EQ(client->SendMsgWithNewCorrelationId(&msg, "zira-2"), 0);
    ASSERT_EQ(client->sent.size(), 3u);
    for (const auto& s : client->sent) EXPECT_TRUE(IsUuidText(s.correlationId)) << s.correlationId;
    EXPECT_NE(client->sent[0].correlationId, client->sent[1].correlationId);
    EXPECT_NE(client->sent[1].correlationId, client->sent[2].correlationId);
    EXPECT_EQ(client->sent[2].ziraUuid, "zira-2");
    EXPECT_EQ(client->TxCount(), 3u);
}

TEST(VekClientSend, TransportResultIsPassedOnAndOnlySuccessCounts) {
    AsioZemProvider provider = ManualProvider();
    auto client = MakeClient(provider, kVekRpcAgentPort);
    client->result = -2005;
    pmqClientMessage msg{};
    EXPECT_EQ(client->SendMsg(&msg), -2005);
    EXPECT_EQ(client->TxCount(), 0u);
}

TEST(VekClientSend, AgentPortChoosesTheTransport) {
    AsioZemProvider provider = ManualProvider();
    const std::string id = "0123abcd-4567-89ef-0123-456789abcdef";
    struct Case {
        uint16_t port;
        bool rpc;
    };
    for (const Case& c : std::vector<Case>{{0, true}, {9002, true}, {6666, false}, {6667, true}}) {
        SCOPED_TRACE(c.port);
        auto client = MakeClient(provider, c.port);
        EXPECT_EQ(client->IsZemRpcEnabled(), c.rpc);
        pmqClientMessage msg{};
        // The legacy transport without a message-queue client refuses every send.
        EXPECT_EQ(client->SendMsg(&msg), c.rpc ? 0 : -1);
        EXPECT_EQ(client->SendMsg(&msg, id), c.rpc ? 0 : -1);
        EXPECT_EQ(client->SendMsg(&msg, "zira", id), c.rpc ? 0 : -1);
        EXPECT_EQ(client->SendMsgWithNewCorrelationId(&msg, "zira"), c.rpc ? 0 : -1);
        EXPECT_EQ(client->sent.size(), c.rpc ? 4u : 0u);
    }
}

TEST(VekClientSend, PlainClientCannotSendOverRpc) {
    AsioZemProvider provider = ManualProvider();
    auto client = boost::make_shared<VekClient>(provider, VekClient::MessageCallback(), "VekClientTest", "c",
                                                1, kVekRpcAgentPort, VekClient::ErrorCallback());
    SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    pmqClientMessage msg{};
    EXPECT_EQ(client->SendMsg(&msg), -1);
    EXPECT_EQ(cap.MessagesContaining("[VekClientTest] SendMsgViaTnProxy: (").size(), 1u);
    EXPECT_EQ(client->TxCount(), 0u);
}

// A failed random draw must never produce a predictable correlation id.
TEST(VekClientSend, FailedRandomDrawRefusesTheSend) {
    AsioZemProvider provider = ManualProvider();
    for (VekRandomBytesFn fn : {&FailingRandom, &SecondDrawFails}) {
        RandomSourceGuard guard(fn);
        auto client = MakeClient(provider, kVekRpcAgentPort);
        SyslogCapture cap;
        Logger::logLevel = LOG_LEVEL_ERROR;
        pmqClientMessage msg{};
        EXPECT_EQ(client->SendMsg(&msg), -1);
        EXPECT_EQ(client->SendMsgWithNewCorrelationId(&msg, "zira"), -1);
        EXPECT_TRUE(client->sent.empty());
        EXPECT_FALSE(cap.MessagesContaining("VEK00103").empty());
        UUID out(1, 2);
        EXPECT_FALSE(NewRandomUuid(&out));
        EXPECT_EQ(out, UUID(1, 2)) << "untouched on failure";
        EXPECT_EQ(NewCorrelationId(), "");
    }
    EXPECT_TRUE(IsUuidText(NewCorrelationId())) << "the real generator is back";
}

// The client's proxy and close events reach its app-init handshake; without a proxy client both
// of the handshake's timers run on the client's own (manual) provider.
TEST(VekClientEvents, DisconnectResetsStateAndAdvancesTheSequence) {
    AsioZemProvider provider = ManualProvider();
    ManualTimerFactory& clock = *provider.manual_timers();
    auto client = MakeClient(provider, kVekRpcAgentPort);
    client->SetConnectionState(kVekStateConnected);
    client->HandleTnProxyConnected();
    EXPECT_TRUE(client->IsTnProxyConnected());
    client->Attempt();  // sent: the answer wait
    client->sendOk = false;
    client->Attempt();  // not sent: the retry pause
    EXPECT_EQ(clock.PendingCount(), 2u);
    EXPECT_EQ(client->GetAppInitState(), AppInitState::kWaitingToRetry);
    const int seq = client->GetCurrentAppInitSequenceNumber();

    client->OnTnProxyDisconnected(rpc::CLOSE_REASON_CONNECTION_LOST);
    client->HandleTnProxyDisconnected();
    EXPECT_EQ(client->GetConnectionState(), kVekStateNotConnected);
    EXPECT_FALSE(client->IsTnProxyConnected());
    EXPECT_FALSE(client->IsAppInitCompleted());
    EXPECT_EQ(clock.PendingCount(), 0u);
    EXPECT_EQ(client->cleanups, 2);
    EXPECT_EQ(client->GetCurrentAppInitSequenceNumber(), seq + 2);
    const int requests = client->requests.load();
    clock.Advance(std::chrono::seconds(60));
    EXPECT_EQ(client->requests.load(), requests) << "dropped timers never fire";
}

TEST(VekClientEvents, ConnectKeepsAppInitCloseClearsIt) {
    AsioZemProvider provider = ManualProvider();
    ManualTimerFactory& clock = *provider.manual_timers();
    auto client = MakeClient(provider, kVekRpcAgentPort);
    client->HandleTnProxyConnected();
    client->Attempt();
    EXPECT_TRUE(client->CompleteAppInitHanshake(client->LastIssued(), true));
    EXPECT_EQ(client->acks.load(), 1);
    client->Attempt();  // a new request while completed: its answer wait is armed
    EXPECT_EQ(clock.PendingCount(), 1u);
    client->HandleTnProxyConnected();
    EXPECT_TRUE(client->IsAppInitCompleted());
    EXPECT_EQ(clock.PendingCount(), 0u);

    client->Close();
    EXPECT_FALSE(client->IsAppInitCompleted());
    EXPECT_TRUE(client->IsTnProxyConnected()) << "close leaves the proxy flag";
    client->Attempt();
    const uint32_t beforeClose = client->LastIssued();
    client->Close();
    EXPECT_EQ(clock.PendingCount(), 0u);
    EXPECT_FALSE(client->CompleteAppInitHanshake(beforeClose, true)) << "a late answer after Close";
    EXPECT_FALSE(client->CompleteAppInitHanshake(0, true)) << "0 is no app-init call";
    EXPECT_EQ(client->acks.load(), 1);
    const int requests = client->requests.load();
    clock.Advance(std::chrono::seconds(60));
    EXPECT_EQ(client->requests.load(), requests);
}

TEST(VekClientErrors, ErrorReachesTheRegisteredCallbackButNeverForSN) {
    AsioZemProvider provider = ManualProvider();
    for (int persona : {1, 2, 3}) {
        SCOPED_TRACE(persona);
        ResetVekClientRegistryForTest(persona);
        std::vector<std::pair<VekClientStatusCode, std::string>> got;
        ASSERT_TRUE(RegisterVekClient(
            provider, VekClient::MessageCallback(), "VekClientTest", "c", 1, kVekRpcAgentPort, 30000000,
            5000000,
            [&](VekClientStatusCode code, const std::string& detail) { got.emplace_back(code, detail); }));
        VekClient::SendErrorToApp(1, "corr-1", "VekClientTest", true);
        EXPECT_TRUE(got.empty()) << "forSN";
        VekClient::SendErrorToApp(1, "corr-2", "Unregistered", false);
        VekClient::SendErrorToApp(0, "corr-3", "VekClientTest", false);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, 0);
        EXPECT_EQ(got[0].second, "corr-3");
        UnRegisterVekClient("VekClientTest");
    }
    ResetVekClientRegistryForTest(3);
}

TEST(KnownVerticals, WholeCaseSensitiveNames) {
    struct Case {
        const char* name;
        bool known;
    };
    for (const Case& c : std::vector<Case>{{"", false},
                                           {"SwitchingVertical", true},
                                           {"switchingvertical", false},
                                           {"L3UD", true},
                                           {"L3U", false},
                                           {"HealthCheck", true},
                                           {"HealthCheck ", false},
                                           {"PacketCapture", false}}) {
        EXPECT_EQ(IsKnownVertical(c.name), c.known) << c.name;
    }
}

TEST(PayloadDump, RowsOnlyAtTraceLevel) {
    SyslogCapture cap;
    const std::string bytes17 = "abcdefghijklmnop\x01";
    Logger::logLevel = LOG_LEVEL_DEBUG;
    HexDumpToLog("Payload", reinterpret_cast<const unsigned char*>(bytes17.data()), 17);
    EXPECT_TRUE(cap.MessagesContaining("Payload: ").empty()) << "no dump below trace";

    Logger::logLevel = LOG_LEVEL_TRACE;
    HexDumpToLog("Payload", reinterpret_cast<const unsigned char*>("abc"), 3);
    HexDumpToLog("Payload", reinterpret_cast<const unsigned char*>("abc"), 0);
    auto rows = cap.MessagesContaining("Payload: ");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("Payload: 61 62 63 " + std::string(39, ' ') + " abc" + std::string(13, ' ')),
              std::string::npos)
        << rows[0];
    cap.Clear();
    HexDumpToLog("Payload", reinterpret_cast<const unsigned char*>(bytes17.data()), 17);
    rows = cap.MessagesContaining("Payload: ");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[1].find("Payload: 01 "), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find(" ." + std::string(15, ' ')), std::string::npos) << rows[1];
}

}  // namespace
}  // namespace zem
