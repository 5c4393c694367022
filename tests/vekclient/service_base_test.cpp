// The host-side service base over a real RPC server: an envelope arriving over TCP becomes the
// record the registered application receives, the application's answer through SendMsg
// completes the open call, and requests that cannot be delivered are answered at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_types.hpp>

#include "framework/uuid.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/server.h"
#include "platform/rpc/server_builder.h"
#include "proto/messaging_services.zem.pb.h"
#include "rpc/stub_factory.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/service/vek_client_service.h"

namespace zem {
namespace {

using tarvex::zem::VoidMsg;
using tarvex::zem::messaging::CtrlHeaderUnifiedMsg;
using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::L2HostService;
using test_support::SyslogCapture;

constexpr const char* kApp = "VekClientTest";
constexpr const char* kReqType = "tarvex.zem.messaging.CtrlHeaderUnifiedMsg";
constexpr auto kDeadline = std::chrono::seconds(10);

// A feature whose unified message is an envelope whose ctrl_headers is the one request kind.
class TestVertical : public VekClientAppSpecific {
  public:
    using VekClientAppSpecific::VekClientAppSpecific;
    google::protobuf::Message* GetMpUnifiedMsg(const std::string& t) override {
        return t == kReqType ? new GenericUnifiedMsg : nullptr;
    }
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified,
                                             const std::string& t) override {
        return t == kReqType ? static_cast<GenericUnifiedMsg*>(unified)->mutable_ctrl_headers() : nullptr;
    }
};

class TestHostService : public L2HostService::Service, public VekClientHostService {
  public:
    TestHostService(const boost::shared_ptr<VekClientAppSpecific>& owner, const std::string& appType)
        : VekClientHostService(owner, appType) {}
    void RpcMsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                       rpc::ServerCallHandle<GenericUnifiedMsg> handle) override {
        VekRpcMsgHandler(context, request, std::move(handle));
    }
    void MsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                    rpc::ServerCallHandle<VoidMsg> handle) override {
        VekMsgHandler(context, request, std::move(handle));
    }
    google::protobuf::Message* ParseUnifiedMsg(const GenericUnifiedMsg& msg, std::string& objType) override {
        auto* unified = new GenericUnifiedMsg;
        if (!unified->ParseFromString(msg.payload())) {
            delete unified;
            return nullptr;
        }
        if (unified->has_ctrl_headers() && unified->ctrl_headers().has_type_name()) {
            objType = unified->ctrl_headers().type_name();
        }
        return unified;
    }
    google::protobuf::Message* GetRequestMsg(const google::protobuf::Message* unified) override {
        auto* u = dynamic_cast<const GenericUnifiedMsg*>(unified);
        if (u == nullptr || !u->has_ctrl_headers()) return nullptr;
        return const_cast<GenericUnifiedMsg*>(u)->mutable_ctrl_headers();
    }
};

// The send path of a per-service client, reduced to what answering needs: a response (type 11)
// goes to the vertical's RespondMsg.
class AnsweringClient : public VekClient {
  public:
    using VekClient::VekClient;
    int SendMsgViaTnProxy(pmqClientMessage* msg, const std::string& correlationId,
                          const std::string&) override {
        if (msg->messageType != PMQ_CLIENT_RPC_RESPONSE || !vertical) return -1;
        return vertical->RespondMsg(msg, correlationId);
    }
    boost::shared_ptr<VekClientAppSpecific> vertical;
};

// What the application saw of one delivered record.
struct Delivered {
    int32_t type = 0;
    std::string appType;
    int32_t cookie = 0;
    std::string typeId;
    std::string correlationId;
    std::string replyTo;
    bool hasCorrelationId = false;
    std::string payload;
};

std::string HeaderString(const pmqClientMessage* msg, const char* key, bool* found) {
    const auto* bytes = static_cast<const uint8_t*>(msg->amqpHeader);
    *found = false;
    if (bytes == nullptr) return std::string();
    const uint32_t size = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t(bytes[3]) << 24);
    const char* value = nullptr;
    if (FindStringInBsonDocument(bytes, size, key, &value) != BsonLookup::kFound) return std::string();
    *found = true;
    return value;
}

template <class T>
class Awaited {
  public:
    void Set(const T& v) {
        std::lock_guard<std::mutex> lock(mu_);
        value_ = v;
        set_ = true;
        cv_.notify_all();
    }
    bool IsSet() {
        std::lock_guard<std::mutex> lock(mu_);
        return set_;
    }
    bool Wait(T* out) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, kDeadline, [&] { return set_; })) return false;
        *out = value_;
        return true;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
    T value_{};
};

template <class R>
class Observer : public rpc::CallObserver<R> {
  public:
    void Next(const R& r) override {
        std::lock_guard<std::mutex> lock(mu);
        replies.push_back(r);
    }
    void CallStatus(const rpc::Status& s) override { status.Set(s); }
    std::mutex mu;
    std::vector<R> replies;
    Awaited<rpc::Status> status;
};

class ServiceBase : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetVekClientRegistryForTest(3);
        server_side_.RunAsync(2);
        client_side_.RunAsync(1);
        client_ = boost::make_shared<AnsweringClient>(
            app_side_, [this](pmqClientMessage* m) { OnMessage(m); }, kApp, kApp, 1, kVekRpcAgentPort,
            VekClient::ErrorCallback());
        vertical_ = boost::make_shared<TestVertical>(kApp, client_);
        client_->vertical = vertical_;
        {
            boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
            VekClientRegistry[kApp] = client_;
        }
        service_ = std::make_unique<TestHostService>(vertical_, kApp);
        auto builder = server_side_.rpc().NewServerBuilder();
        builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0")).RegisterService(service_.get());
        server_ = builder->BuildStarted();
        ASSERT_TRUE(server_);
        client_side_.rpc().transport().AddLocalEndpointIds({"zira-1"});
        using Result = std::pair<boost::optional<L2HostService::Stub>, rpc::StubCreationStatus>;
        Awaited<Result> created;
        rpc::StubFactory::ForProvider(client_side_)
            .create<L2HostService::Stub>(
                "zira-1", server_->listening_endpoints().at(0).text(),
                [&](const boost::optional<L2HostService::Stub>& stub, rpc::StubCreationStatus status) {
                    created.Set({stub, status});
                });
        Result result;
        ASSERT_TRUE(created.Wait(&result));
        ASSERT_TRUE(result.first);
        stub_ = *result.first;
    }

    void TearDown() override {
        stub_.reset();
        server_.reset();
        client_side_.rpc().Shutdown();
        server_side_.rpc().Shutdown();
        client_side_.StopAndWait();
        server_side_.StopAndWait();
        service_.reset();
        client_->vertical.reset();
        vertical_->ReleaseOwner();
        ResetVekClientRegistryForTest(3);
    }

    void OnMessage(pmqClientMessage* m) {
        Delivered d;
        d.type = m->messageType;
        d.appType = m->appType != nullptr ? m->appType : "";
        d.cookie = m->cookieId;
        bool found = false;
        d.typeId = HeaderString(m, "__TypeId__", &found);
        d.correlationId = HeaderString(m, "amqp_correlationId", &d.hasCorrelationId);
        d.replyTo = HeaderString(m, "amqp_replyTo", &found);
        d.payload.assign(m->amqpPayload != nullptr ? m->amqpPayload : "", m->amqpPayloadLen);
        bool answer;
        {
            std::lock_guard<std::mutex> lock(mu_);
            delivered_.push_back(d);
            answer = answer_;
        }
        if (answer) Answer(d.correlationId, "answer to " + d.correlationId);
    }

    // The application's answer: a response record sent with the request's correlation id.
    int Answer(const std::string& correlationId, const std::string& text) {
        bsonlegacy::bson header{};
        bsonlegacy::bson_init(&header);
        bsonlegacy::bson_append_string(&header, "__TypeId__", kReqType);
        bsonlegacy::bson_finish(&header);
        CtrlHeaderUnifiedMsg reply;
        reply.set_reply_to(text);
        std::string payload = reply.SerializeAsString();
        pmqClientMessage msg{};
        msg.messageType = PMQ_CLIENT_RPC_RESPONSE;
        msg.appType = kApp;
        msg.amqpHeader = &header;
        msg.amqpPayload = payload.data();
        msg.amqpPayloadLen = payload.size();
        const int result = client_->SendMsg(&msg, correlationId);
        bsonlegacy::bson_destroy(&header);
        return result;
    }

    static GenericUnifiedMsg Request(const std::string* correlationId, const std::string& text,
                                     const std::string& typeName = kReqType) {
        GenericUnifiedMsg inner;
        inner.mutable_ctrl_headers()->set_type_name(typeName);
        inner.mutable_ctrl_headers()->set_reply_to(text);
        GenericUnifiedMsg env;
        env.set_payload(inner.SerializeAsString());
        if (correlationId != nullptr) env.mutable_ctrl_headers()->set_correlation_id(*correlationId);
        return env;
    }

    std::vector<Delivered> delivered() {
        std::lock_guard<std::mutex> lock(mu_);
        return delivered_;
    }

    AsioZemProvider app_side_{[] {
                                  boost::property_tree::ptree c;
                                  c.put("provider.manual_clock", true);
                                  return c;
                              }(),
                              "app"};
    AsioZemProvider server_side_{boost::property_tree::ptree(), "server"};
    AsioZemProvider client_side_{boost::property_tree::ptree(), "client"};
    boost::shared_ptr<AnsweringClient> client_;
    boost::shared_ptr<TestVertical> vertical_;
    std::unique_ptr<TestHostService> service_;
    std::unique_ptr<rpc::Server> server_;
    boost::optional<L2HostService::Stub> stub_;
    std::mutex mu_;
    std::vector<Delivered> delivered_;
    bool answer_ = true;
};

TEST_F(ServiceBase, RequestIsDeliveredAndTheAnswerCompletesTheCall) {
    const std::string id = "8e0b6a34-1f2c-4d5e-9a7b-0c1d2e3f4a5b";
    Observer<GenericUnifiedMsg> observer;
    stub_->RpcMsgHandler(rpc::ClientContext(), Request(&id, "hello"), &observer);
    rpc::Status status;
    ASSERT_TRUE(observer.status.Wait(&status));
    EXPECT_EQ(status.code(), rpc::Status::OK) << status.ToString();

    auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, PMQ_MP_RPC_REQUEST);
    EXPECT_EQ(got[0].appType, kApp);
    EXPECT_EQ(got[0].cookie, -1);
    EXPECT_EQ(got[0].typeId, kReqType);
    EXPECT_EQ(got[0].correlationId, id);
    EXPECT_EQ(got[0].replyTo, "zira-1") << "the caller's id, not anything in the request";
    CtrlHeaderUnifiedMsg request;
    ASSERT_TRUE(request.ParseFromString(got[0].payload));
    EXPECT_EQ(request.reply_to(), "hello");

    std::lock_guard<std::mutex> lock(observer.mu);
    ASSERT_EQ(observer.replies.size(), 1u);
    const GenericUnifiedMsg& reply = observer.replies[0];
    ASSERT_TRUE(reply.cookies().has_tracking_id());
    EXPECT_EQ(UUID(reply.cookies().tracking_id().left(), reply.cookies().tracking_id().right()).ToString(),
              id)
        << "the reply carries the request's correlation id";
    GenericUnifiedMsg inner;
    ASSERT_TRUE(inner.ParseFromString(reply.payload()));
    EXPECT_EQ(inner.ctrl_headers().reply_to(), "answer to " + id);
    EXPECT_EQ(vertical_->CallHandleCount(), 0u);
    EXPECT_EQ(Answer(id, "again"), -1) << "a call is answered at most once";
}

TEST_F(ServiceBase, RequestWithoutCtrlHeaderGetsAFreshId) {
    SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    Observer<GenericUnifiedMsg> observer;
    stub_->RpcMsgHandler(rpc::ClientContext(), Request(nullptr, "no id"), &observer);
    rpc::Status status;
    ASSERT_TRUE(observer.status.Wait(&status));
    EXPECT_EQ(status.code(), rpc::Status::OK);
    auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(IsUuidText(got[0].correlationId)) << got[0].correlationId;
    EXPECT_EQ(cap.MessagesContaining("no CtrlHeader, corelationId (" + got[0].correlationId + ")").size(),
              1u);
}

TEST_F(ServiceBase, OneWayMessagesCompleteEvenWhenUndeliverable) {
    struct Case {
        const char* name;
        GenericUnifiedMsg msg;
        bool delivered;
    };
    GenericUnifiedMsg garbage;
    garbage.set_payload("\xff\xff\xff");
    const std::vector<Case> cases = {
        {"deliverable", Request(nullptr, "publish"), true},
        {"payload does not parse", garbage, false},
        {"no request inside", Request(nullptr, "x", "com.x.Unknown"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = delivered().size();
        Observer<VoidMsg> observer;
        stub_->MsgHandler(rpc::ClientContext(), c.msg, &observer);
        rpc::Status status;
        ASSERT_TRUE(observer.status.Wait(&status));
        EXPECT_EQ(status.code(), rpc::Status::OK) << status.ToString();
        auto got = delivered();
        ASSERT_EQ(got.size(), before + (c.delivered ? 1 : 0));
        if (c.delivered) {
            EXPECT_EQ(got.back().type, PMQ_MP_PUBLISH);
            EXPECT_FALSE(got.back().hasCorrelationId) << "a publish carries __TypeId__ only";
        }
    }
}

TEST_F(ServiceBase, UndeliverableRequestsAreRefusedAtOnce) {
    GenericUnifiedMsg garbage;
    garbage.set_payload("\xff\xff\xff");
    std::string id = "11111111-2222-3333-4444-555555555555";
    garbage.mutable_ctrl_headers()->set_correlation_id(id);
    Observer<GenericUnifiedMsg> observer;
    stub_->RpcMsgHandler(rpc::ClientContext(), garbage, &observer);
    rpc::Status status;
    ASSERT_TRUE(observer.status.Wait(&status));
    EXPECT_EQ(status.code(), rpc::AppStatus::APPLICATION_ERROR);
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(vertical_->CallHandleCount(), 0u);
}

// Requests that share a correlation id while the first is open: the first stays open and
// answerable, every other one is refused with APPLICATION_ERROR and never delivered, also when
// they arrive at the same time.
TEST_F(ServiceBase, DuplicateCorrelationIdsAreRefusedEvenWhenConcurrent) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        answer_ = false;
    }
    const std::string id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    constexpr int kCalls = 16;
    std::vector<std::unique_ptr<Observer<GenericUnifiedMsg>>> observers;
    for (int i = 0; i < kCalls; ++i) observers.push_back(std::make_unique<Observer<GenericUnifiedMsg>>());
    for (int i = 0; i < kCalls; ++i) {
        stub_->RpcMsgHandler(rpc::ClientContext(), Request(&id, "dup " + std::to_string(i)),
                             observers[i].get());
    }
    // Every call but one is answered by the base; the open one waits for the application.
    auto answered = [&] {
        int n = 0;
        for (auto& o : observers) n += o->status.IsSet() ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(test_support::Eventually([&] { return answered() == kCalls - 1; }, kDeadline))
        << answered() << " of " << kCalls << " answered";
    EXPECT_EQ(vertical_->CallHandleCount(), 1u);
    ASSERT_EQ(Answer(id, "the one"), 0);
    int ok = 0;
    int refused = 0;
    for (auto& o : observers) {
        rpc::Status status;
        ASSERT_TRUE(o->status.Wait(&status));
        if (status.code() == rpc::Status::OK) ++ok;
        if (status.code() == rpc::AppStatus::APPLICATION_ERROR) ++refused;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, kCalls - 1);
    EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(ServiceBase, WholeMessageLogsOnlyAtDebug) {
    const std::string id = "8e0b6a34-1f2c-4d5e-9a7b-0c1d2e3f4a5c";
    for (int level : {LOG_LEVEL_INFO, LOG_LEVEL_DEBUG}) {
        SCOPED_TRACE(level);
        SyslogCapture cap;
        Logger::logLevel = level;
        Observer<GenericUnifiedMsg> observer;
        std::string callId = id.substr(0, 35) + std::to_string(level);
        stub_->RpcMsgHandler(rpc::ClientContext(), Request(&callId, "logged"), &observer);
        rpc::Status status;
        ASSERT_TRUE(observer.status.Wait(&status));
        const size_t dumps = cap.MessagesContaining("BuildPmqClientMessage:GenericUnifiedMsg ::").size() +
                             cap.MessagesContaining("BuildPmqClientMessage HostUnifiedMsg ::").size();
        EXPECT_EQ(dumps, level >= LOG_LEVEL_DEBUG ? 2u : 0u);
        EXPECT_EQ(cap.MessagesContaining("VekClientHostService Received: Msg type (" + std::string(kReqType))
                      .size(),
                  1u);
    }
}

TEST(HostServiceNames, LegacyObjectTypes) {
    struct Case {
        const char* appType;
        const char* objType;
        const char* converted;  // what ConvertObjTypeToOldName gives
    };
    const std::vector<Case> cases = {
        {"INVENTORY_DISCOVERY_APPLICATION", "com.tarvex.zem.oxa.OxaMessage", "com.tarvex.zem.oxa.OxaMsg"},
        {"INVENTORY_DISCOVERY_APPLICATION", "com.tarvex.zem.oxa.InventoryDiscoveryMessage.OxaMessage",
         "com.tarvex.zem.oxa.InventoryDiscoveryMessage.OxaMsg"},
        {"INVENTORY_DISCOVERY_APPLICATION", "OxaMessage", "OxaMsg"},
        {"INVENTORY_DISCOVERY_APPLICATION", "com.tarvex.zem.oxa.Other", ""},
        {"INVENTORY_DISCOVERY_APPLICATION", "com.tarvex.zem.oxa.", ""},
        {"INVENTORY_DISCOVERY_APPLICATION", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objType);
        TestHostService service(boost::shared_ptr<VekClientAppSpecific>(), c.appType);
        EXPECT_EQ(service.ConvertObjTypeToOldName(c.objType), c.converted);
    }
}

}  // namespace
}  // namespace zem
