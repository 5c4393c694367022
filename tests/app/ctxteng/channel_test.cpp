// The context applications' channel: each app type's messages through the messaging client to
// the simulated management plane (transport-node proxy and ziras over loopback) and the answers
// back on the receiving thread; the checks on inbound messages; the bounded queue; shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/vek_channel.h"
#include "hostsim/mp/unified_message.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/context.pb.h"
#include "proto/context_idfw.pb.h"
#include "proto/context_ids.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/private/vek_private_app_parts.h"
#include "vekclient/snprivate/sn_registration.h"

namespace {

using namespace Ctxt;
using zem::test_support::Eventually;
namespace mp = zem::hostsim::mp;

const std::string kMaster = "c1000000-0000-4000-8000-000000000001";
const std::string kOther = "d2000000-0000-4000-8000-000000000002";
const char* const kAppTypes[] = {"Context-Health", "IDFW-Vertical", "ZEM-IntrusionServices",
                                 "ZEM-IdsPcapService"};

// What the apps' receive functions got, on the receiving thread.
struct Inbox {
    std::mutex mutex;
    std::vector<std::shared_ptr<CtxtMsg>> got;
    std::vector<std::thread::id> threads;
    void Add(std::shared_ptr<CtxtMsg> m) {
        std::lock_guard<std::mutex> guard(mutex);
        got.push_back(std::move(m));
        threads.push_back(std::this_thread::get_id());
    }
    size_t Size() {
        std::lock_guard<std::mutex> guard(mutex);
        return got.size();
    }
    std::shared_ptr<CtxtMsg> At(size_t i) {
        std::lock_guard<std::mutex> guard(mutex);
        return got.at(i);
    }
};
Inbox* g_inbox = nullptr;

CtxtChannel::Receive ToInbox() {
    return [](std::shared_ptr<CtxtMsg> m) {
        if (g_inbox != nullptr) g_inbox->Add(std::move(m));
    };
}

bool IsV4Uuid(const std::string& t) {
    if (t.size() != 36 || t[14] != '4') return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !(isdigit(static_cast<unsigned char>(t[i])) || (t[i] >= 'a' && t[i] <= 'f')))
            return false;
    }
    return (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

// An IDS event message carrying one event whose signature is `signature` (field 1 of the
// message, field 2 of the event), built from its wire form.
std::shared_ptr<tarvex::zem::context::ids::EventInfoMsg> IdsEvent(const std::string& signature) {
    tarvex::zem::context::ids::EventInfo e;
    e.set_signature_id(7);
    e.set_signature(signature);
    const std::string inner = e.SerializeAsString();
    std::string wire(1, '\x0a');
    for (size_t n = inner.size();; n >>= 7) {
        if (n < 0x80) {
            wire.push_back(static_cast<char>(n));
            break;
        }
        wire.push_back(static_cast<char>((n & 0x7f) | 0x80));
    }
    wire += inner;
    auto m = std::make_shared<tarvex::zem::context::ids::EventInfoMsg>();
    m->ParseFromString(wire);
    return m;
}

std::shared_ptr<CtxtMsg> Outgoing(const std::string& appId, const std::string& appType,
                                  const std::string& type, std::shared_ptr<google::protobuf::Message> payload,
                                  const std::string& corr = "") {
    const uint64_t len = payload->ByteSizeLong();
    return std::make_shared<CtxtMsg>(type == kIdsPcapInfoMsgType ? kCtxtPcapMsgFamily : kCtxtMsgFamily, appId,
                                     appType, type, std::move(payload), len, corr, "");
}

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.AtLevel(zem::LOG_LEVEL_DEBUG);
        g_inbox = &inbox_;
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        zem::RegisterFeatureVerticals();
    }
    void TearDown() override {
        CtxtChannel::GetInstance().Shutdown();
        for (const char* t : kAppTypes) zem::ClearVekPrivateMakers(t);
        world_.Stop();
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        SNUtilControl::Reset();
        g_inbox = nullptr;
    }

    void StartWorld() {
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-ctxteng"));
        CtxtChannel::GetInstance().Initialize(&provider_);
    }

    // The app's client has its Master stub.
    void WaitStubs(const std::string& appType) {
        auto client = zem::GetVekClient(appType);
        ASSERT_TRUE(client) << appType;
        if (!proxyStarted_) world_.proxy->Start();
        proxyStarted_ = true;
        ASSERT_TRUE(Eventually([&] {
            if (!client->IsStubCreationPending()) return true;
            world_.forwardingClock().AdvanceToNext();
            return false;
        })) << appType
            << " has no stub";
    }

    zem::test_support::SyslogCapture log_;
    Inbox inbox_;
    boost::property_tree::ptree config_ = [] {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return c;
    }();
    zem::AsioZemProvider provider_{config_, "ctxteng"};
    zem::test_support::SimulatedManagementPlane world_;
    bool proxyStarted_ = false;
};

// One row per context application: what it sends, how the management plane gets it, and the
// answer that comes back.
struct AppCase {
    const char* appId;
    const char* appType;
    const char* payloadType;
    std::function<std::shared_ptr<google::protobuf::Message>()> payload;
    bool request;
    const char* ackType;           // null: one way, no answer
    std::string ackPayload;        // the unified host message the master answers with
    const char* appCorrelationId;  // the app's own id, kept (else a fresh v4 UUID)
};

TEST_F(ChannelTest, EachAppReachesTheManagementPlaneAndGetsItsAnswer) {
    ASSERT_NO_FATAL_FAILURE(StartWorld());
    tarvex::zem::context::idfw::LoginLogoffEventAckMsg idfwAck;
    idfwAck.set_status_code(0);
    const std::vector<AppCase> cases = {
        {"7777", "Context-Health", kHealthStatusMsgType,
         [] { return std::make_shared<tarvex::zem::context::HealthStatusMsg>(); }, true,
         kHealthStatusAckMsgType, mp::WriteUnified(3, kHealthStatusAckMsgType, 1, ""), nullptr},
        {"8888", "IDFW-Vertical", kLoginLogoffEventMsgType,
         [] { return std::make_shared<tarvex::zem::context::idfw::LoginLogoffEventMsg>(); }, true,
         kLoginLogoffEventAckMsgType,
         mp::WriteUnified(3, kLoginLogoffEventAckMsgType, 1, idfwAck.SerializeAsString()), "17"},
        {"1801", "ZEM-IntrusionServices", kIdsEventInfoMsgType, [] { return IdsEvent("ET test"); }, true,
         nullptr, "", nullptr},
        {"1802", "ZEM-IdsPcapService", kIdsPcapInfoMsgType,
         [] { return std::make_shared<tarvex::zem::context::ids::PcapInfoMsg>(); }, false, nullptr, "",
         nullptr},
    };
    for (const AppCase& c : cases) CtxtChannel::GetInstance().RegisterClient(c.appId, c.appType, ToInbox());
    for (const AppCase& c : cases) ASSERT_NO_FATAL_FAILURE(WaitStubs(c.appType));
    for (const AppCase& c : cases) {
        SCOPED_TRACE(c.appType);
        if (c.ackType != nullptr) world_.master->SetReply(c.payloadType, c.ackPayload);
        const size_t before = inbox_.Size();
        world_.master->ClearReceived();
        ASSERT_EQ(CtxtChannel::GetInstance().SendMsg(Outgoing(c.appId, c.appType, c.payloadType, c.payload(),
                                                              c.appCorrelationId ? c.appCorrelationId : ""),
                                                     c.request),
                  0)
            << log_.All();
        auto got = world_.master->WaitForMessage(
            [&](const mp::ReceivedMessage& r) { return r.type_name == c.payloadType; },
            std::chrono::seconds(10));
        ASSERT_TRUE(got) << world_.master->Describe() << log_.All();
        if (c.ackType == nullptr) {
            // A publish: nothing comes back; the header named the IDS family's kind.
            EXPECT_TRUE(
                log_.Has({"VekChannel: Sending PMQ_CLIENT_PUBLISH message with appType [", c.appType}));
            continue;
        }
        EXPECT_TRUE(
            log_.Has({"VekChannel: Sending PMQ_CLIENT_RPC_REQUEST message with appType [", c.appType}));
        ASSERT_TRUE(Eventually([&] { return inbox_.Size() == before + 1; })) << log_.All();
        auto answer = inbox_.At(before);
        EXPECT_EQ(answer->GetAppId(), c.appId);
        EXPECT_EQ(answer->GetAppType(), c.appType);
        EXPECT_EQ(answer->GetMsgType(), kCtxtMsgFamily);
        EXPECT_EQ(answer->GetPayloadType(), c.ackType);
        if (c.appCorrelationId != nullptr) {
            EXPECT_EQ(answer->GetCorrelationId(), c.appCorrelationId);
        } else {
            EXPECT_TRUE(IsV4Uuid(answer->GetCorrelationId())) << answer->GetCorrelationId();
        }
    }
    EXPECT_EQ(log_.Count("CTX251"), 0u) << log_.All();
}

TEST_F(ChannelTest, TheKindFollowsTheAppTypeAndTheFlag) {
    // Recorded through the transport seam: which kind each app type's message would take.
    struct Row {
        const char* appId;
        const char* appType;
        bool request;
        const char* kind;
    };
    const Row rows[] = {
        {"7777", "Context-Health", true, "PMQ_CLIENT_RPC_REQUEST"},
        {"7777", "Context-Health", false, "PMQ_CLIENT_RPC_RESPONSE"},
        {"8888", "IDFW-Vertical", true, "PMQ_CLIENT_RPC_REQUEST"},
        {"1801", "ZEM-IntrusionServices", true, "PMQ_CLIENT_PUBLISH"},
        {"1802", "ZEM-IdsPcapService", false, "PMQ_CLIENT_PUBLISH"},
    };
    CtxtChannel::GetInstance().Initialize(static_cast<zem::AsioZemProvider*>(nullptr));
    for (const char* id : {"7777", "8888", "1801", "1802"}) {
        const char* type = id[0] == '7'   ? "Context-Health"
                           : id[0] == '8' ? "IDFW-Vertical"
                           : id[3] == '1' ? "ZEM-IntrusionServices"
                                          : "ZEM-IdsPcapService";
        CtxtChannel::GetInstance().RegisterClient(id, type, ToInbox());
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.appType) + (r.request ? " request" : " response"));
        log_.Clear();
        auto msg = Outgoing(r.appId, r.appType, kIdsEventInfoMsgType,
                            std::make_shared<tarvex::zem::context::ids::EventInfoMsg>());
        // No messaging client is kept without a provider: the send fails after the kind is chosen.
        EXPECT_LT(CtxtChannel::GetInstance().SendMsg(msg, r.request), 0);
        EXPECT_TRUE(log_.Has({"VekChannel: Sending ", r.kind, r.appType})) << log_.All();
    }
}

TEST_F(ChannelTest, NodeAndRegistrationDecideWhetherAnythingIsSent) {
    struct Row {
        int persona;
        const char* appId;
        bool sent;
    };
    const Row rows[] = {
        {SNUtil::kPersonaRegularHost, "8888", true},       {SNUtil::kPersonaHostWithSmartNICs, "8888", false},
        {SNUtil::kPersonaSmartNIC, "8888", false},         {SNUtil::kPersonaSmartNIC, "7777", false},
        {SNUtil::kPersonaHostWithSmartNICs, "1801", true}, {SNUtil::kPersonaRegularHost, "9999", false},
    };
    int sent = 0;
    auto previous = CtxtChannel::GetInstance().SetTransport([&](const CtxtMsg&, bool) {
        ++sent;
        return 0;
    });
    CtxtChannel::GetInstance().Initialize(static_cast<zem::AsioZemProvider*>(nullptr));
    CtxtChannel::GetInstance().RegisterClient("7777", "Context-Health", ToInbox());
    CtxtChannel::GetInstance().RegisterClient("8888", "IDFW-Vertical", ToInbox());
    CtxtChannel::GetInstance().RegisterClient("1801", "ZEM-IntrusionServices", ToInbox());
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.appId) + " on persona " + std::to_string(r.persona));
        SNUtilControl::SetNodePersona(r.persona);
        const int before = sent;
        EXPECT_EQ(CtxtChannel::GetInstance().SendMsg(
                      Outgoing(r.appId, "x", kLoginLogoffEventMsgType,
                               std::make_shared<tarvex::zem::context::idfw::LoginLogoffEventMsg>()),
                      true),
                  0);
        EXPECT_EQ(sent - before, r.sent ? 1 : 0);
    }
    CtxtChannel::GetInstance().SetTransport(previous);
}

TEST_F(ChannelTest, OnAHostWithSmartNICsTheAppIsRegisteredTwice) {
    SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
    zem::ResetVekClientRegistryForTest(SNUtil::kPersonaHostWithSmartNICs);
    zem::RegisterFeatureVerticals();
    ASSERT_NO_FATAL_FAILURE(StartWorld());
    CtxtChannel::GetInstance().RegisterClient("1801", "ZEM-IntrusionServices", ToInbox());
    EXPECT_EQ(log_.Count("SnicHost Registration for appId 1801"), 1u) << log_.All();
    EXPECT_EQ(log_.Count("Host Registration for appId 1801"), 2u) << "the host one and the SmartNIC-host one";
    // Without a SmartNIC proxy no relay client is built; the host client carries the app.
    EXPECT_FALSE(zem::GetSNVekClient("ZEM-IntrusionServices"));
    EXPECT_TRUE(zem::GetVekClient("ZEM-IntrusionServices"));
    EXPECT_TRUE(log_.Has({"VekChannel: Connected to VEK, appID: 1801"}));
    CtxtChannel::GetInstance().Shutdown();
    EXPECT_FALSE(zem::GetVekClient("ZEM-IntrusionServices"));
}

TEST_F(ChannelTest, OnASmartNICTheAppIsRegisteredWithTheSmartNICClientOnly) {
    SNUtilControl::SetNodePersona(SNUtil::kPersonaSmartNIC);
    zem::ResetVekClientRegistryForTest(SNUtil::kPersonaSmartNIC);
    zem::RegisterFeatureVerticals();
    ASSERT_NO_FATAL_FAILURE(StartWorld());
    CtxtChannel::GetInstance().RegisterClient("1801", "ZEM-IntrusionServices", ToInbox());
    EXPECT_EQ(log_.Count("SNIC Registration for appId 1801, appType ZEM-IntrusionServices"), 1u)
        << log_.All();
    EXPECT_EQ(log_.Count("Host Registration for appId 1801"), 0u);
    // Without a SmartNIC proxy no relay client is built, and no host client either.
    EXPECT_FALSE(zem::GetVekClient("ZEM-IntrusionServices"));
    EXPECT_TRUE(log_.Has({"VekChannel: Connected to VEK, appID: 1801"}));
    EXPECT_TRUE(CtxtChannel::GetInstance().IsClientRegistered("1801"));
    CtxtChannel::GetInstance().Shutdown();
    EXPECT_FALSE(CtxtChannel::GetInstance().IsClientRegistered("1801"));
}

TEST_F(ChannelTest, AnAppRegistersOnceAndAgainAfterShutdown) {
    CtxtChannel& channel = CtxtChannel::GetInstance();
    channel.Initialize(static_cast<zem::AsioZemProvider*>(nullptr));
    channel.RegisterClient("7777", "Context-Health", ToInbox());
    try {
        channel.RegisterClient("7777", "Context-Health", ToInbox());
        FAIL() << "a second registration must throw";
    } catch (const CtxtChannelError& e) {
        EXPECT_NE(std::string(e.what()).find("PMQ client already registered"), std::string::npos);
    }
    EXPECT_EQ(channel.ClientCount(), 1u);
    channel.Shutdown();
    EXPECT_EQ(channel.ClientCount(), 0u);
    channel.Initialize(static_cast<zem::AsioZemProvider*>(nullptr));
    EXPECT_NO_THROW(channel.RegisterClient("7777", "Context-Health", ToInbox()));
}

TEST_F(ChannelTest, ConcurrentRegistrationsOfOneAppReachTheMessagingClientOnce) {
    ASSERT_NO_FATAL_FAILURE(StartWorld());
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            try {
                CtxtChannel::GetInstance().RegisterClient("8888", "IDFW-Vertical", ToInbox());
                ++ok;
            } catch (const CtxtChannelError&) {
                ++refused;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 3);
    // The messaging client refuses a second registration of an app type with VEK00104.
    EXPECT_EQ(log_.Count("VEK00104"), 0u) << log_.All();
    EXPECT_EQ(log_.Count("Host Registration for appId 8888"), 1u);
}

// An inbound message as the messaging client hands it over.
struct Inbound {
    int32_t type;
    const char* appType;
    std::vector<std::pair<std::string, std::string>> header;
    std::string payload;
    const char* longKey = nullptr;  // an integer element under this key, ahead of the strings
};

void Feed(const Inbound& in) {
    zem::bsonlegacy::bson header{};
    zem::bsonlegacy::bson_init(&header);
    if (in.longKey != nullptr) zem::bsonlegacy::bson_append_long(&header, in.longKey, 7);
    for (const auto& [k, v] : in.header) zem::bsonlegacy::bson_append_string(&header, k.c_str(), v.c_str());
    zem::bsonlegacy::bson_finish(&header);
    std::string payload = in.payload;
    pmqClientMessage m{};
    m.messageType = in.type;
    m.appType = in.appType;
    m.amqpHeader = const_cast<char*>(zem::bsonlegacy::bson_data(&header));
    m.amqpPayload = payload.data();
    m.amqpPayloadLen = payload.size();
    VekChannel::GetInstance().OnPmqMessage(&m);
    zem::bsonlegacy::bson_destroy(&header);
}

TEST_F(ChannelTest, InboundMessagesAreCheckedBeforeTheyAreQueued) {
    log_.AtLevel(zem::LOG_LEVEL_TRACE);
    CtxtChannel& channel = CtxtChannel::GetInstance();
    channel.Initialize(static_cast<zem::AsioZemProvider*>(nullptr));
    channel.RegisterClient("7777", "Context-Health", ToInbox());
    channel.RegisterClient("1801", "ZEM-IntrusionServices", ToInbox());
    const std::string ev = IdsEvent("ET inbound")->SerializeAsString();
    const std::string t = "__TypeId__", c = "amqp_correlationId", r = "amqp_replyTo";
    struct Row {
        Inbound in;
        const char* dropTag;  // null: delivered
    };
    const std::vector<Row> rows = {
        {{PMQ_CLIENT_PUBLISH, "ZEM-IntrusionServices", {{t, kIdsEventInfoMsgType}}, ev}, nullptr},
        {{PMQ_CLIENT_PUBLISH, "Context-Health", {{t, kHealthStatusAckMsgType}}, ""}, "CTX261"},
        {{PMQ_MP_RPC_RESPONSE, "Context-Health", {{t, kHealthStatusAckMsgType}, {c, "abc"}}, ""}, nullptr},
        {{PMQ_MP_RPC_REQUEST, "Context-Health", {{t, kHealthStatusAckMsgType}, {c, "abc"}, {r, "q"}}, ""},
         nullptr},
        {{PMQ_CLIENT_RPC_REQUEST, "Context-Health", {{t, kHealthStatusAckMsgType}, {c, "abc"}}, ""},
         "CTX262"},
        {{PMQ_CLIENT_RPC_REQUEST, "Context-Health", {{t, kHealthStatusAckMsgType}, {c, "abc"}, {r, "q"}}, ""},
         "CTX264"},
        {{PMQ_CLIENT_PAYLOAD, "Context-Health", {{t, kHealthStatusAckMsgType}, {c, "abc"}}, ""}, "CTX264"},
        {{PMQ_MP_RPC_RESPONSE, "Context-Health", {{c, "abc"}}, ""}, "CTX153"},
        // A type id that is no string element counts as missing.
        {{PMQ_MP_RPC_RESPONSE, "Context-Health", {{c, "abc"}}, "", "__TypeId__"}, "CTX153"},
        {{PMQ_CLIENT_RPC_RESPONSE, "Context-Health", {{t, kHealthStatusAckMsgType}, {c, "abc"}}, ""},
         "Not processing message type: 11"},
        {{PMQ_MP_RPC_RESPONSE, "Unregistered-App", {{t, kHealthStatusAckMsgType}, {c, "abc"}}, ""},
         "No registration for app type Unregistered-App"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(zem::PmqClientMessageTypeName(row.in.type)) + " for " + row.in.appType +
                     (row.dropTag ? std::string(" dropped ") + row.dropTag : " delivered"));
        log_.Clear();
        const size_t before = inbox_.Size();
        Feed(row.in);
        if (row.dropTag == nullptr) {
            ASSERT_TRUE(Eventually([&] { return inbox_.Size() == before + 1; })) << log_.All();
            EXPECT_EQ(inbox_.At(before)->GetAppType(), row.in.appType);
        } else {
            EXPECT_TRUE(Eventually([&] { return log_.Count(row.dropTag) == 1; })) << log_.All();
            EXPECT_EQ(inbox_.Size(), before);
        }
    }
    // The IDS event arrived parsed; its correlation id was not needed.
    auto first = inbox_.At(0);
    EXPECT_EQ(first->GetPayloadType(), kIdsEventInfoMsgType);
    EXPECT_EQ(first->GetPayloadBytes(), ev);
    // The receive functions run on the one receiving thread.
    for (auto id : inbox_.threads) EXPECT_EQ(id, inbox_.threads.front());
    EXPECT_NE(inbox_.threads.front(), std::this_thread::get_id());
}

TEST_F(ChannelTest, APayloadThatDoesNotParseReachesTheAppWithoutAnObject) {
    CtxtChannel& channel = CtxtChannel::GetInstance();
    channel.Initialize(static_cast<zem::AsioZemProvider*>(nullptr));
    std::shared_ptr<google::protobuf::Message> seen =
        std::make_shared<tarvex::zem::context::HealthStatusAckMsg>();
    std::atomic<bool> got{false};
    channel.RegisterClient("1801", "ZEM-IntrusionServices", [&](std::shared_ptr<CtxtMsg> m) {
        seen = m->GetPayload();
        got = true;
    });
    Feed({PMQ_CLIENT_PUBLISH,
          "ZEM-IntrusionServices",
          {{"__TypeId__", kIdsEventInfoMsgType}},
          "\xff\xff\xff"});
    ASSERT_TRUE(Eventually([&] { return got.load(); }));
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(log_.Count("CtxtMsg: Error in deserializing to IdsEventInfoMsg"), 1u);
}

TEST_F(ChannelTest, AThrowingReceiveFunctionLosesOnlyItsMessage) {
    CtxtChannel& channel = CtxtChannel::GetInstance();
    channel.Initialize(static_cast<zem::AsioZemProvider*>(nullptr));
    std::atomic<int> calls{0};
    channel.RegisterClient("1801", "ZEM-IntrusionServices", [&](std::shared_ptr<CtxtMsg>) {
        if (++calls == 1) throw std::runtime_error("boom");
    });
    const Inbound in{PMQ_CLIENT_PUBLISH, "ZEM-IntrusionServices", {{"__TypeId__", kIdsEventInfoMsgType}}, ""};
    Feed(in);
    Feed(in);
    ASSERT_TRUE(Eventually([&] { return calls.load() == 2; })) << log_.All();
    EXPECT_EQ(log_.Count("boom"), 1u);
}

TEST_F(ChannelTest, TheQueueRefusesTheRecordBeyondItsBound) {
    log_.AtLevel(zem::LOG_LEVEL_ERROR);
    CtxtChannel& channel = CtxtChannel::GetInstance();
    channel.Initialize(static_cast<zem::AsioZemProvider*>(nullptr));
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> holding{false};
    std::atomic<size_t> delivered{0};
    channel.RegisterClient("1801", "ZEM-IntrusionServices", [&](std::shared_ptr<CtxtMsg>) {
        if (!holding.exchange(true)) {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return release; });
        }
        ++delivered;
    });
    const Inbound in{PMQ_CLIENT_PUBLISH, "ZEM-IntrusionServices", {{"__TypeId__", kIdsEventInfoMsgType}}, ""};
    Feed(in);
    ASSERT_TRUE(Eventually([&] { return holding.load(); }));
    for (size_t i = 0; i < MsgQueue<int>::kCapacity; ++i) Feed(in);
    EXPECT_EQ(VekChannel::GetInstance().QueueSize(), MsgQueue<int>::kCapacity);
    EXPECT_EQ(log_.Count("OPS00002"), 0u);
    Feed(in);
    EXPECT_EQ(log_.Count("Message queue is full, not adding new message."), 1u);
    EXPECT_EQ(VekChannel::GetInstance().QueueSize(), MsgQueue<int>::kCapacity);
    {
        std::lock_guard<std::mutex> guard(mutex);
        release = true;
    }
    cv.notify_all();
    // Shutdown while the queue is full still ends the receiving thread.
    const auto start = std::chrono::steady_clock::now();
    channel.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, zem::test_support::kBoundedWait);
    EXPECT_FALSE(VekChannel::GetInstance().IsReceiving());
}

TEST_F(ChannelTest, ShutdownReturnsWhateverIsConnected) {
    for (int apps = 0; apps <= 2; ++apps) {
        SCOPED_TRACE(std::to_string(apps) + " connected apps");
        CtxtChannel& channel = CtxtChannel::GetInstance();
        channel.Initialize(static_cast<zem::AsioZemProvider*>(nullptr));
        ASSERT_TRUE(Eventually([] { return VekChannel::GetInstance().IsReceiving(); }));
        if (apps >= 1) channel.RegisterClient("7777", "Context-Health", ToInbox());
        if (apps >= 2) channel.RegisterClient("8888", "IDFW-Vertical", ToInbox());
        log_.Clear();
        const auto start = std::chrono::steady_clock::now();
        channel.Shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - start, zem::test_support::kBoundedWait);
        EXPECT_FALSE(VekChannel::GetInstance().IsReceiving());
        EXPECT_EQ(log_.Count("VekChannel: Received close message to stop message receiving thread."),
                  static_cast<size_t>(apps));
        EXPECT_EQ(log_.Count("VekChannel: Ending PMQ msg handling thread."), 1u);
    }
}

TEST_F(ChannelTest, AManagementPlaneThatGoesAwayFailsTheSendAndShutdownStillEnds) {
    ASSERT_NO_FATAL_FAILURE(StartWorld());
    CtxtChannel::GetInstance().RegisterClient("1801", "ZEM-IntrusionServices", ToInbox());
    ASSERT_NO_FATAL_FAILURE(WaitStubs("ZEM-IntrusionServices"));
    world_.master->Vanish();
    world_.other->Vanish();
    // Sends go on without an answer or a hang; none reaches a zira.
    for (int i = 0; i < 3; ++i) {
        CtxtChannel::GetInstance().SendMsg(
            Outgoing("1801", "ZEM-IntrusionServices", kIdsEventInfoMsgType,
                     std::make_shared<tarvex::zem::context::ids::EventInfoMsg>()),
            true);
    }
    const auto start = std::chrono::steady_clock::now();
    CtxtChannel::GetInstance().Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, zem::test_support::kBoundedWait);
}

TEST(CtxtMsgTest, OnlyTheKnownPayloadTypesTravel) {
    zem::test_support::SyslogCapture log;
    CtxtMsg msg;
    msg.SetPayload(std::make_shared<tarvex::zem::context::ids::PcapInfoMsg>());
    std::string bytes;
    msg.SetPayloadType("com.tarvex.zem.context.ids.PcapInfoMsg");  // the capture type has no "com."
    EXPECT_FALSE(msg.SerializePayload(&bytes));
    EXPECT_EQ(log.Count("Unsupported protobuf message for serialization."), 1u) << log.All();
    EXPECT_EQ(msg.DeserializePayload("com.tarvex.zem.context.ids.PcapInfoMsg"), nullptr);
    EXPECT_EQ(log.Count("CtxtMsg: Not able to deserialize bytes."), 1u);
    msg.SetPayloadType(kIdsPcapInfoMsgType);
    EXPECT_TRUE(msg.SerializePayload(&bytes));
    // A sent-only type is not parsed on the way in.
    EXPECT_EQ(msg.DeserializePayload(kHealthStatusMsgType), nullptr);
}

}  // namespace
