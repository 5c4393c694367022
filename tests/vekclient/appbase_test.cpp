// The application-specific base's open-call maps over real RPC calls: one handle per
// correlation id, answer at most once, the purge of stale calls on the manual clock, and the
// purge of every call at stub clean-up; the app-init calls kept by sequence number, the
// app-init messages and the registration acknowledgement.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/server.h"
#include "platform/rpc/server_builder.h"
#include "platform/runtime/manual_timer_factory.h"
#include "proto/messaging_services.zem.pb.h"
#include "rpc/stub_factory.h"
#include "tests/fixtures/stub_wait.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/appbase/vek_client_app_specific.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/legacy_bson.h"

namespace zem {
namespace {

using tarvex::zem::VoidMsg;
using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::L2HostService;

constexpr auto kDeadline = std::chrono::seconds(10);

// Keeps every incoming request open in the vertical under its ctrl_headers id, and notes
// what AddToCallHandleMap answered for each; a request the vertical did not take is ended here.
class HoldingService : public L2HostService::Service {
  public:
    explicit HoldingService(VekClientAppSpecific& vertical) : vertical_(vertical) {}
    void RpcMsgHandler(const rpc::ServerContext&, const GenericUnifiedMsg& request,
                       rpc::ServerCallHandle<GenericUnifiedMsg> handle) override {
        // The vertical is asked before the lock below is taken and the arrival is counted last, so
        // a test that WaitArrived lets through finds the handle already stored or refused.
        const bool taken = vertical_.AddToCallHandleMap(request.ctrl_headers().correlation_id(), handle);
        // Without this a refused call would get no final status, and its StatusObserver would wait
        // out the whole deadline.
        if (!taken) handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::APPLICATION_ERROR));
        std::lock_guard<std::mutex> lock(mu);
        // Count and answer change under one lock, so once WaitArrived(2) has returned true,
        // Added() holds at least two entries.
        ++arrived;
        added.push_back(taken);
        cv.notify_all();
    }
    // AddToCallHandleMap's answers, in arrival order.
    std::vector<bool> Added() {
        std::lock_guard<std::mutex> lock(mu);
        return added;
    }
    bool WaitArrived(int n) {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate is checked before waiting, so requests that came in earlier count as well.
        // The result is false when fewer than `n` arrived within kDeadline.
        return cv.wait_for(lock, kDeadline, [&] { return arrived >= n; });
    }

  private:
    // Held by reference, so the vertical has to outlive every handler. The fixture creates it
    // before the service and drops it after the server threads have stopped.
    VekClientAppSpecific& vertical_;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<bool> added;
};

// The client's end of a call. The RPC side delivers the final status through CallStatus while the
// test blocks in Code, so `done` and `status` are shared under `mu`.
class StatusObserver : public rpc::CallObserver<GenericUnifiedMsg> {
  public:
    // Replies carry nothing these tests look at; they judge a call by its final status alone.
    void Next(const GenericUnifiedMsg&) override {}
    void CallStatus(const rpc::Status& s) override {
        std::lock_guard<std::mutex> lock(mu);
        status = s;
        done = true;
        cv.notify_all();
    }
    // The final status code, or -1 when none came within `wait`.
    int32_t Code(std::chrono::milliseconds wait = kDeadline) {
        std::unique_lock<std::mutex> lock(mu);
        // Waiting on `done` tells a call that is still open, which gives -1, from one that ended
        // with any status. A test that expects an open call passes a short wait, because that case
        // always uses up the full time.
        if (!cv.wait_for(lock, wait, [&] { return done; })) return -1;
        return status.code();
    }

  private:
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    rpc::Status status;
};

class AppBase : public ::testing::Test {
  protected:
    void SetUp() override {
        // The client and server providers are set running before anything is built on them.
        // app_side_ is never run: the tests move its manual clock themselves.
        server_side_.RunAsync(2);
        client_side_.RunAsync(1);
        owner_ = boost::make_shared<VekClient>(app_side_, VekClient::MessageCallback(), "HealthCheck",
                                               "HealthCheck", 1, 9002, VekClient::ErrorCallback());
        vertical_ = boost::make_shared<VekClientAppSpecific>("HealthCheck", owner_);
        // The service takes a reference to the vertical, so the vertical must exist first.
        service_ = std::make_unique<HoldingService>(*vertical_);
        auto builder = server_side_.rpc().NewServerBuilder();
        // Port 0 lets the system choose a free port, so the real address is read back from the
        // started server when the stub is made.
        builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0")).RegisterService(service_.get());
        server_ = builder->BuildStarted();
        // A fatal failure leaves SetUp here, before server_ is dereferenced below. TearDown still
        // runs then, and its resets accept an empty stub_ and server_.
        ASSERT_TRUE(server_);
        stub_ = test_support::CreateStubAndWait<L2HostService::Stub>(
            client_side_, "zira-1", server_->listening_endpoints().at(0).text(), kDeadline);
        ASSERT_TRUE(stub_);
    }
    void TearDown() override {
        // The order matters: first the stub and the server go, then both RPC sides shut down and
        // their threads are waited for. Only then is the vertical released, since a handler on a
        // server thread may still be using it until that point.
        stub_.reset();
        server_.reset();
        client_side_.rpc().Shutdown();
        server_side_.rpc().Shutdown();
        client_side_.StopAndWait();
        server_side_.StopAndWait();
        vertical_.reset();
    }

    // Starts a call that the service keeps open under `id`.
    StatusObserver* Call(const std::string& id) {
        // The observer is owned through a unique_ptr, so the raw pointer handed out stays valid
        // when a later Call makes the vector grow.
        observers_.push_back(std::make_unique<StatusObserver>());
        GenericUnifiedMsg request;
        request.mutable_ctrl_headers()->set_correlation_id(id);
        // Returns without waiting for the service. A test has to go through WaitArrived before it
        // looks at the vertical's map.
        stub_->RpcMsgHandler(rpc::ClientContext(), request, observers_.back().get());
        return observers_.back().get();
    }

    // Moves the time of app_side_ alone, by which the vertical ages its calls. The waits in
    // StatusObserver and HoldingService run on real time.
    ManualTimerFactory& clock() { return *app_side_.manual_timers(); }

    // The lambda builds the settings in place because a member initializer takes a single
    // expression. The manual clock is switched on for this provider only.
    AsioZemProvider app_side_{[] {
                                  boost::property_tree::ptree c;
                                  c.put("provider.manual_clock", true);
                                  return c;
                              }(),
                              "app"};
    AsioZemProvider server_side_{boost::property_tree::ptree(), "server"};
    AsioZemProvider client_side_{boost::property_tree::ptree(), "client"};
    boost::shared_ptr<VekClient> owner_;
    boost::shared_ptr<VekClientAppSpecific> vertical_;
    // Declared before server_, which was given a raw pointer to it, so the service is destroyed
    // after the server.
    std::unique_ptr<HoldingService> service_;
    std::unique_ptr<rpc::Server> server_;
    boost::optional<L2HostService::Stub> stub_;
    std::vector<std::unique_ptr<StatusObserver>> observers_;
};

TEST_F(AppBase, OneHandlePerCorrelationIdFirstStays) {
    StatusObserver* first = Call("id-1");
    StatusObserver* second = Call("id-1");
    // Call does not wait, so both answers must be in before they are compared.
    ASSERT_TRUE(service_->WaitArrived(2));
    EXPECT_EQ(service_->Added(), (std::vector<bool>{true, false})) << "the second handle of id-1 is refused";
    // Any code but -1 will do: the refused call has to end, while the first one stays open until
    // it is answered below.
    EXPECT_NE(second->Code(), -1);
    EXPECT_TRUE(vertical_->IsCorelationIdInCallHandleMap("id-1"));
    EXPECT_EQ(vertical_->CallHandleCount(), 1u);
    EXPECT_FALSE(vertical_->AddToCallHandleMap("id-2", VekCallHandle())) << "an empty handle is never stored";

    VekCallHandle held = vertical_->GetFromCallHandleMap("id-1");
    ASSERT_TRUE(held);
    // Answers the held call through the stored handle, which reaches the first caller as OK. The
    // entry is then removed by an explicit call.
    held.writer()->Last(GenericUnifiedMsg());
    EXPECT_EQ(first->Code(), rpc::Status::OK);
    vertical_->RemoveFromCallHandleMap("id-1");
    // Removing an id that is not there must do no harm.
    vertical_->RemoveFromCallHandleMap("absent");
    EXPECT_FALSE(vertical_->IsCorelationIdInCallHandleMap("id-1"));
    // Looking up a missing id gives an empty handle, which tests false.
    EXPECT_FALSE(vertical_->GetFromCallHandleMap("id-1"));
}

TEST_F(AppBase, StaleCallsAreAbortedAfterThreeHundredSeconds) {
    StatusObserver* old = Call("old");
    // The call has to be stored before the clock moves. Stored after the advance, it would count
    // as 200 s younger and the ages below would be wrong.
    ASSERT_TRUE(service_->WaitArrived(1));
    clock().Advance(std::chrono::seconds(200));
    StatusObserver* young = Call("young");
    ASSERT_TRUE(service_->WaitArrived(2));

    clock().Advance(std::chrono::seconds(100));  // "old" is exactly 300 s old
    // A call is stale only when older than 300 s. At exactly 300 s "old" stays, and "young" is 100
    // s old.
    vertical_->PurgeStaleCallHandles();
    EXPECT_EQ(vertical_->CallHandleCount(), 2u);
    EXPECT_EQ(old->Code(std::chrono::milliseconds(50)), -1) << "still open";

    // One nanosecond over the limit is enough for "old", while "young" is at 100 s and 1 ns.
    clock().Advance(std::chrono::nanoseconds(1));
    vertical_->PurgeStaleCallHandles();
    EXPECT_EQ(old->Code(), rpc::AppStatus::ABORTED);
    EXPECT_FALSE(vertical_->IsCorelationIdInCallHandleMap("old"));
    EXPECT_TRUE(vertical_->IsCorelationIdInCallHandleMap("young"));

    // Brings "young" to 301 s and 1 ns, past the same limit.
    clock().Advance(std::chrono::seconds(201));
    vertical_->PurgeStaleCallHandles();
    EXPECT_EQ(young->Code(), rpc::AppStatus::ABORTED);
    EXPECT_EQ(vertical_->CallHandleCount(), 0u);
}

TEST_F(AppBase, PurgeAllDropsCallsAndRespondFindsNothing) {
    Call("a");
    Call("b");
    ASSERT_TRUE(service_->WaitArrived(2));
    EXPECT_EQ(vertical_->CallHandleCount(), 2u);
    vertical_->PurgeCallHandleMap();
    // The second purge meets an empty map and must be harmless.
    vertical_->PurgeCallHandleMap();
    EXPECT_EQ(vertical_->CallHandleCount(), 0u);

    test_support::SyslogCapture cap;
    // The level is a static shared by the whole process, so it is set here and not left to
    // whatever an earlier test chose.
    Logger::logLevel = LOG_LEVEL_INFO;
    struct Case {
        const char* name;
        std::string id;
        const char* line;
    };
    // Id "a" was purged above, so there is no call to answer and no routing key to fall back on.
    // An empty id is caught by a check with its own log line. The expected text must match the log
    // letter for letter.
    for (const auto& c :
         std::vector<Case>{{"unknown id", "a", "Invalid corealtionId (a) and empty amqpRoutingKey"},
                           {"empty id", "", "RespondMsg empty corelationId"}}) {
        SCOPED_TRACE(c.name);
        // Zero-initialised, so the routing key is empty, as the first case needs.
        pmqClientMessage msg{};
        msg.messageType = PMQ_CLIENT_RPC_RESPONSE;
        EXPECT_EQ(vertical_->RespondMsg(&msg, c.id), -1);
        EXPECT_EQ(cap.MessagesContaining(c.line).size(), 1u);
    }
}

TEST_F(AppBase, AppInitCallsBySequenceNumberFirstStays) {
    test_support::SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    VekAppInitCallHandle handles[2];
    for (int i = 0; i < 2; ++i) {
        observers_.push_back(std::make_unique<StatusObserver>());
        GenericUnifiedMsg request;
        // The ids differ so that the service keeps both calls open; with one id the second would
        // be refused and ended.
        request.mutable_ctrl_headers()->set_correlation_id("seq-" + std::to_string(i));
        handles[i] = stub_->RpcMsgHandler(rpc::ClientContext(), request, observers_.back().get());
    }
    VekAppInitCallHandle one = handles[0];
    VekAppInitCallHandle two = handles[1];
    ASSERT_TRUE(one && two);
    {
        // The adds are made with the map's mutex held by the caller. The block ends before the
        // lookups, which are called without it.
        boost::lock_guard<boost::mutex> lock(vertical_->SeqMapMutex());
        vertical_->AddToSeqToCallHandleMap(3, one);
        vertical_->AddToSeqToCallHandleMap(3, two);
    }
    EXPECT_EQ(cap.MessagesContaining("AddToSeqCallHandleMap Handle with seq (3) already present").size(), 1u);
    auto kept = vertical_->GetFromSeqToCallHandleMap(3);
    ASSERT_TRUE(kept.has_value());
    // Comparing the underlying pointers shows that the second add did not replace the first
    // handle.
    EXPECT_EQ(kept->get(), one.get());
    vertical_->DeleteFromSeqToCallHandleMap(3);
    EXPECT_FALSE(vertical_->GetFromSeqToCallHandleMap(3).has_value());
    EXPECT_EQ(cap.MessagesContaining("call_handle corresponding to seq 3 not found").size(), 1u);
    // Both calls must have arrived before the purge, or a late one would be stored after it and
    // stay open.
    ASSERT_TRUE(service_->WaitArrived(2));
    vertical_->PurgeCallHandleMap();
}

// What the base builds for the handshake: no request without the feature's unified messages,
// the configuration acknowledgement, and the registration acknowledgement as the application
// receives it (header keys in order; no management-plane version known: 0.0).
TEST(AppBaseAppInit, MessagesAndTheRegistrationAcknowledgement) {
    test_support::SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    // The registry outlives a single test, so it is reset before and after this one.
    ResetVekClientRegistryForTest(3);
    // The version numbers and msgType start at -1, so the values expected below can only come from
    // a delivered message.
    struct Seen {
        int32_t type = 0;
        int32_t cookie = 0;
        int32_t major = -1;
        int32_t minor = -1;
        std::vector<std::string> keys;
        int64_t msgType = -1;
        std::string appId;
    };
    std::vector<Seen> seen;
    AsioZemProvider provider;
    ASSERT_TRUE(RegisterVekClient(
        provider,
        [&seen](pmqClientMessage* msg) {
            // Fields are copied inside the callback, so nothing is read through `msg` after it
            // returns.
            Seen s;
            s.type = msg->messageType;
            s.cookie = msg->cookieId;
            s.major = msg->mp_major_version;
            s.minor = msg->mp_minor_version;
            bsonlegacy::bson_iterator it;
            bsonlegacy::bson_iterator_from_buffer(&it, static_cast<const char*>(msg->amqpHeader));
            // Walks the header up to the BSON end marker. Keys are collected in the order met, and
            // the type to read is chosen by the key just stored.
            while (bsonlegacy::bson_iterator_next(&it) != bsonlegacy::BSON_EOO) {
                s.keys.push_back(bsonlegacy::bson_iterator_key(&it));
                if (s.keys.back() == kPmqHeaderMsgType) s.msgType = bsonlegacy::bson_iterator_long(&it);
                if (s.keys.back() == kPmqHeaderAppId) s.appId = bsonlegacy::bson_iterator_string(&it);
            }
            seen.push_back(s);
        },
        "VekClientTest", "VekClientTest", 1, 9002, 30000000, 1000000, VekClient::ErrorCallback()));
    auto vertical = boost::make_shared<VekClientAppSpecific>("VekClientTest", GetVekClient("VekClientTest"));

    EXPECT_FALSE(vertical->SendAppInitRequest(1));
    EXPECT_EQ(cap.MessagesContaining("GetAppInitUnifiedMsg Unable to get MpUnifiedMsg").size(), 1u);

    struct AckCase {
        bool success;
        const char* error;
    };
    for (const AckCase& c : {AckCase{true, ""}, AckCase{false, "AppInit Handshake failed!"}}) {
        tarvex::zem::messaging::appinit::AppInitConfigAckMsg ack;
        vertical->BuildAppInitCfgAckMsg(ack, c.success);
        EXPECT_EQ(ack.success(), c.success);
        EXPECT_EQ(ack.error(), c.error);
        // Presence is checked apart from the text, since an unset string field also reads as "".
        EXPECT_EQ(ack.has_error(), !c.success);
    }

    vertical->SendRegistrationAckToVertical(false);
    // Checked straight after the send with no wait: the acknowledgement reaches the callback
    // before SendRegistrationAckToVertical returns.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, PMQ_CLIENT_REGISTRATION_ACK);
    EXPECT_EQ(seen[0].cookie, -1);
    EXPECT_EQ(seen[0].major, 0);
    EXPECT_EQ(seen[0].minor, 0);
    EXPECT_EQ(seen[0].keys, (std::vector<std::string>{"msg_type", "app_type", "app_id"}));
    EXPECT_EQ(seen[0].msgType, 2);
    EXPECT_EQ(seen[0].appId, "zem");
    EXPECT_EQ(cap.MessagesContaining("SendRegistrationAckToVertical major and minor version numbers not yet")
                  .size(),
              1u);
    // The vertical was given the registered client, so it is dropped before that client is
    // unregistered.
    vertical.reset();
    UnRegisterVekClient("VekClientTest");
    ResetVekClientRegistryForTest(3);
}

}  // namespace
}  // namespace zem
