// The simulated management plane against the real gateway router over loopback: an agent
// side (its own transport, announcing the app type as endpoint id) reaches ziras by
// "zem://<uuid>", and ziras call the agent's host services.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/mp/host_request.h"
#include "hostsim/mp/mp_sim.h"
#include "hostsim/mp/sim_commands.h"
#include "hostsim/mp/unified_message.h"
#include "hostsim/router/router.h"
#include "platform/rpc/channel_factory.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/rpc/server_builder.h"
#include "platform/rpc/transport.h"
#include "proto/config.zem.pb.h"
#include "proto/config_ext.pb.h"
#include "proto/context.zem.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/switching_unified.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/io_threads.h"

namespace zem::hostsim::mp {
namespace {

namespace msg = tarvex::zem::messaging;
using namespace std::chrono_literals;

constexpr const char kZiraA[] = "6f1c2a9e-0000-4000-8000-00000000000a";
constexpr const char kZiraB[] = "6f1c2a9e-0000-4000-8000-00000000000b";
// The endpoint id the agent side announces. Ziras call the agent by it, and it comes back as the
// caller of the agent's requests.
constexpr const char kAgentId[] = "SwitchingVertical";
constexpr const char kL2Mp[] = "tarvex.zem.messaging.L2MpService";
constexpr const char kL2Host[] = "tarvex.zem.messaging.L2HostService";
constexpr const char kHostConfig[] = "com.tarvex.zem.switching.HostConfigMsg";

using test_support::Eventually;
using test_support::IoThreads;

// The results of one client call.
template <class R>
class Observer : public rpc::CallObserver<R> {
  public:
    // Replies arrive on a transport thread while the test thread may be reading them, hence the
    // lock.
    void Next(const R& r) override {
        std::lock_guard<std::mutex> l(mu_);
        replies_.push_back(r);
    }
    // The status and the flag change under one lock, so a waiter that sees done_ also sees the
    // final status and cannot miss the wake-up.
    void CallStatus(const rpc::Status& s) override {
        std::lock_guard<std::mutex> l(mu_);
        status_ = s;
        done_ = true;
        cv_.notify_all();
    }
    // The final status; PENDING after 10 s.
    rpc::Status Wait() {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, 10s, [&] { return done_; });
        return status_;
    }
    // Returns false when the call is still open after `within`, which lets a test check that an
    // answer is being held back.
    bool Finished(std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, within, [&] { return done_; });
    }
    // Returns a copy, so the caller may walk it while more replies arrive. After Wait() has seen
    // the final status, the list is complete.
    std::vector<R> replies() {
        std::lock_guard<std::mutex> l(mu_);
        return replies_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    rpc::Status status_;
    std::vector<R> replies_;
};

// The agent's switching host service: records each request and answers as told.
class HostService : public msg::L2HostService::Service {
  public:
    // One call as the service saw it. The caller is the id from the server context, not something
    // read from the message.
    struct Seen {
        std::string method;
        std::string caller;
        msg::GenericUnifiedMsg request;
    };
    void RpcMsgHandler(const rpc::ServerContext& context, const msg::GenericUnifiedMsg& request,
                       rpc::ServerCallHandle<msg::GenericUnifiedMsg> handle) override {
        // Recorded before the answer is written, so once a caller has its answer the request is
        // sure to be in seen(), and refused calls are there too.
        Record("RpcMsgHandler", context, request);
        if (fail_code != 0) {
            handle.writer()->Error(rpc::AppStatus(fail_code, "host refused"));
            return;
        }
        // Starts from the request so that its headers and cookies go back with the answer; the
        // payload alone is replaced by "ack" in field 5.
        msg::GenericUnifiedMsg reply = request;
        reply.set_payload(WriteUnified(0, "", 5, "ack"));
        handle.writer()->Last(reply);
    }
    void MsgHandler(const rpc::ServerContext& context, const msg::GenericUnifiedMsg& request,
                    rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) override {
        Record("MsgHandler", context, request);
        // A one-way call ends with an empty message, which the caller needs to see its call
        // finished. fail_code has no effect here.
        handle.writer()->Last(tarvex::zem::VoidMsg());
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    // 0 answers normally, and another value is sent back as the application error. It is not
    // covered by mu_, so change it while no call is under way, as the tests do between calls.
    int32_t fail_code = 0;

  private:
    void Record(const char* method, const rpc::ServerContext& context,
                const msg::GenericUnifiedMsg& request) {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back({method, context.client_id, request});
    }
    std::mutex mu_;
    std::vector<Seen> seen_;
};

// The router, the management plane and an agent side on its own transport.
class MpSimTest : public ::testing::Test {
  protected:
    // The order matters. The router listens first, because port 0 lets the system choose and the
    // sim needs the real address from router_ep_. The zira comes next, and then the agent side,
    // whose id and service are in place before it dials.
    void SetUp() override {
        router_ = std::make_unique<Router>(io_.io());
        ASSERT_TRUE(router_->Listen(net::Endpoint("tcp://127.0.0.1:0"), &router_ep_));
        MpSimOptions options;
        options.gateway_endpoint = router_ep_.text();
        sim_ = std::make_unique<MpSim>(options);
        zira_ = sim_->AddZira(kZiraA);
        ASSERT_TRUE(zira_);
        ASSERT_TRUE(zira_->WaitConnected(10s));
        // WaitConnected tells that the zira's link is up; this tells that the router knows its id.
        // An agent that asks for the zira before then could be turned away.
        ASSERT_TRUE(Announced(kZiraA));

        agent_ = std::make_unique<rpc::Transport>(agent_io_.io());
        // Set before dialling, so the id is there to be announced when the connection comes up.
        agent_->AddLocalEndpointIds({kAgentId});
        rpc::ServerBuilder builder(*agent_);
        builder.RegisterService(&host_);
        host_server_ = builder.BuildStarted();
        ASSERT_TRUE(host_server_);
        DialAgent();
    }
    // Connects the agent side to the router.
    void DialAgent() {
        std::promise<bool> up;
        // The callback runs on an agent I/O thread and hands its result over through the promise.
        // An ASSERT here leaves DialAgent alone, not the test that called it.
        agent_->Dial(router_ep_, net::ConnectionOptions(), rpc::RpcConnectionOptions::Gateway(true, true),
                     [&](const boost::system::error_code& ec, const std::shared_ptr<rpc::Connection>&) {
                         up.set_value(!ec);
                     });
        auto dialled = up.get_future();
        ASSERT_TRUE(test_support::Ready(dialled)) << "the gateway did not answer";
        ASSERT_TRUE(dialled.get());
        ASSERT_TRUE(Announced(kAgentId));
    }
    void TearDown() override {
        // Taken down from the users to what they use: the agent's server before its transport, and
        // both ends before the router. GoogleTest runs TearDown even when an ASSERT in SetUp
        // failed, so members that may not exist yet are tested first.
        host_server_.reset();
        if (agent_) agent_->Shutdown();
        sim_.reset();
        if (router_) router_->Stop();
    }

    bool Announced(const std::string& id) {
        return Eventually([&] {
            auto ids = router_->AnnouncedIds();
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        });
    }
    bool Withdrawn(const std::string& id) {
        // Not the same as !Announced(id): that would wait out the full polling time before
        // reporting an absent id, while this returns as soon as the id is gone.
        return Eventually([&] {
            auto ids = router_->AnnouncedIds();
            return std::find(ids.begin(), ids.end(), id) == ids.end();
        });
    }

    // Opens the agent's channel to a service of a zira; the error when it is refused.
    std::shared_ptr<rpc::RpcChannel> Open(const std::string& uuid, const std::string& service,
                                          boost::system::error_code* err = nullptr) {
        // Opening takes two asynchronous steps, the connection and then the channel on it. Either
        // step can end the attempt, and the promise is set once on each path: by a failed
        // connection or by the result of the channel's Open.
        std::promise<std::pair<boost::system::error_code, std::shared_ptr<rpc::RpcChannel>>> done;
        net::Endpoint ep("zem://" + uuid);
        agent_->GetConnection(ep, [&](const boost::system::error_code& ec,
                                      const std::shared_ptr<rpc::Connection>& c) {
            // Returns at once, since a failed connection leaves nothing to open a channel on.
            if (ec) return done.set_value({ec, nullptr});
            rpc::ChannelFactory()
                .CreateChannel(ep, service, c)
                ->Open([&](const boost::system::error_code& e, const std::shared_ptr<rpc::RpcChannel>& ch) {
                    done.set_value({e, ch});
                });
        });
        auto answer = done.get_future();
        // No answer in time is reported as timed_out with a null channel, so a caller handles it
        // like a refusal.
        if (!test_support::Ready(answer)) {
            if (err) *err = boost::asio::error::timed_out;
            return nullptr;
        }
        auto r = answer.get();
        if (err) *err = r.first;
        return r.second;
    }

    // One request of the agent to a zira's service over the given stub.
    template <class Stub>
    rpc::Status Request(const Stub& stub, const msg::GenericUnifiedMsg& request,
                        std::vector<msg::GenericUnifiedMsg>* replies) {
        Observer<msg::GenericUnifiedMsg> obs;
        rpc::ClientContext context;
        context.set_name("tn-node");
        stub.RpcMsgHandler(context, request, &obs);
        // The replies are read after the final status, when no more can come. `obs` lives on this
        // stack frame and the stub holds its address, so the wait also keeps it alive for the
        // call.
        rpc::Status st = obs.Wait();
        if (replies) *replies = obs.replies();
        return st;
    }

    msg::L2MpService::Stub L2Stub(const std::string& uuid = kZiraA) {
        // Each call opens a new channel, so a test can use it after a zira came back or lost its
        // streams. The EXPECT records a failed open without stopping the test.
        auto ch = Open(uuid, kL2Mp);
        EXPECT_TRUE(ch);
        return msg::L2MpService::Stub(kAgentId, "zem://" + uuid, rpc::ClientContext(), ch);
    }

    static msg::GenericUnifiedMsg MpRequest(const UnifiedLayout& layout, const std::string& type,
                                            const std::string& inner) {
        // Each request gets a new correlation id, by which its answer can be told apart from
        // others.
        return MakeHostRequest(layout, type, inner, NewCorrelationId());
    }

    // Members are destroyed in reverse order, so the I/O threads declared first outlive the
    // router, sim and transport that run on them. In the same way host_ outlives host_server_,
    // which calls it. Keep new members that use the threads below these two.
    IoThreads io_;
    IoThreads agent_io_;
    std::unique_ptr<Router> router_;
    net::Endpoint router_ep_;
    std::unique_ptr<MpSim> sim_;
    std::shared_ptr<Zira> zira_;
    HostService host_;
    std::unique_ptr<rpc::Transport> agent_;
    std::unique_ptr<rpc::Server> host_server_;
};

TEST_F(MpSimTest, AppInitIsAnsweredWithAConfigurationNamingTheZira) {
    // For the Pelgi service the layout is built by hand: the type name in field 3 and the AppInit
    // message in field 2.
    UnifiedLayout generic = UnifiedLayout::Generic();
    generic.type_name_field = 3;
    generic.fields[kAppInitMsgType] = 2;
    struct Case {
        const char* service;
        UnifiedLayout layout;
    };
    const Case cases[] = {
        {kL2Mp, UnifiedLayout::Switching()},
        {"tarvex.zem.config.CtrlMgmtMpService", UnifiedLayout::ControllerMgmt()},
        {"tarvex.zem.context.PelgiMpService", generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        // Starts the record afresh, so "exactly one request" below holds for every case and not
        // just for the first.
        zira_->ClearReceived();
        auto ch = Open(kZiraA, c.service);
        ASSERT_TRUE(ch);
        // Every management-plane service has the same two methods; one stub class serves all.
        msg::L2MpService::Stub stub(kAgentId, std::string("zem://") + kZiraA, rpc::ClientContext(), ch);
        const std::string app_init = WriteUnified(0, "", 1, kAgentId);  // AppInitMsg: the app type
        msg::GenericUnifiedMsg request = MpRequest(c.layout, kAppInitMsgType, app_init);
        std::vector<msg::GenericUnifiedMsg> replies;
        ASSERT_TRUE(Request(stub, request, &replies).ok());
        ASSERT_EQ(replies.size(), 1u);
        // The answer has to carry the ids of its own request, or the agent could not match the
        // two.
        EXPECT_EQ(replies[0].ctrl_headers().correlation_id(), request.ctrl_headers().correlation_id());
        EXPECT_EQ(replies[0].cookies().tracking_id().left(), request.cookies().tracking_id().left());

        UnifiedView view;
        ASSERT_TRUE(ReadUnified(replies[0].payload(), &view));
        EXPECT_EQ(view.type_name, kAppInitConfigMsgType);
        // The answer keeps the type name in the field of the service's own layout and puts the
        // configuration in that layout's AppInit field. The first string inside the configuration
        // is the uuid of the zira that answered.
        EXPECT_EQ(view.type_name_field, c.layout.type_name_field);
        ASSERT_EQ(view.embedded.size(), 1u);
        EXPECT_EQ(view.embedded[0].number, c.layout.app_init_config_field);
        EXPECT_EQ(FirstStringField(view.embedded[0].bytes), kZiraA);

        auto got = zira_->Received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].service, c.service);
        EXPECT_EQ(got[0].method, kRpcMsgHandler);
        EXPECT_EQ(got[0].caller, kAgentId);  // stamped by the router, not taken from the request
        EXPECT_EQ(got[0].type_name, kAppInitMsgType);
        EXPECT_EQ(got[0].app_init_app_type, kAgentId);
        EXPECT_EQ(got[0].answer_code, 0);
    }
}

// With no script a request comes back with its own payload. SetReply then fixes the answer for one
// type name, and a one-way message of another type is recorded without a reply.
TEST_F(MpSimTest, RequestsAreEchoedOrAnsweredAsScriptedAndOneWayMessagesRecorded) {
    auto stub = L2Stub();
    const UnifiedLayout l2 = UnifiedLayout::Switching();
    const msg::GenericUnifiedMsg vif = MpRequest(l2, "com.tarvex.zem.switching.VifMsg", "vif-bytes");

    std::vector<msg::GenericUnifiedMsg> replies;
    ASSERT_TRUE(Request(stub, vif, &replies).ok());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload(), vif.payload());

    const std::string scripted = WriteUnified(l2.type_name_field, kHostConfig, 4, "config");
    zira_->SetReply("com.tarvex.zem.switching.VifMsg", scripted);
    ASSERT_TRUE(Request(stub, vif, &replies).ok());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload(), scripted);

    Observer<tarvex::zem::VoidMsg> one_way;
    stub.MsgHandler(rpc::ClientContext(), MpRequest(l2, kHostConfig, "event"), &one_way);
    EXPECT_TRUE(one_way.Wait().ok());

    // The record holds all three in order of arrival, one-way messages included, with sequence
    // numbers that rise.
    auto got = zira_->Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].method, kMsgHandler);
    EXPECT_EQ(got[2].type_name, kHostConfig);
    EXPECT_EQ(got[2].answer_code, 0);
    EXPECT_LT(got[0].seq, got[1].seq);
}

TEST_F(MpSimTest, PayloadThatIsNoUnifiedMessageIsRefusedAndRecorded) {
    auto stub = L2Stub();
    msg::GenericUnifiedMsg bad;
    bad.set_payload(std::string("\xff\xff\xff", 3));  // a truncated varint tag
    EXPECT_EQ(Request(stub, bad, nullptr).code(), rpc::AppStatus::INVALID_ARGUMENT);
    Observer<tarvex::zem::VoidMsg> one_way;
    // The one-way method refuses the same payload with the same code, so an unreadable message is
    // not dropped in silence on either path.
    stub.MsgHandler(rpc::ClientContext(), bad, &one_way);
    EXPECT_EQ(one_way.Wait().code(), rpc::AppStatus::INVALID_ARGUMENT);
    auto got = zira_->Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].unified_ok);
    EXPECT_EQ(got[0].answer_code, rpc::AppStatus::INVALID_ARGUMENT);
    // The zira goes on serving.
    EXPECT_TRUE(Request(stub, MpRequest(UnifiedLayout::Switching(), kHostConfig, "x"), nullptr).ok());
}

TEST_F(MpSimTest, FailureAnswersWithTheErrorStatus) {
    auto stub = L2Stub();
    const UnifiedLayout l2 = UnifiedLayout::Switching();
    const auto app_init = MpRequest(l2, kAppInitMsgType, WriteUnified(0, "", 1, kAgentId));
    const auto ordinary = MpRequest(l2, kHostConfig, "cfg");
    struct Case {
        ZiraFailure failure;
        int32_t app_init_code;
        int32_t ordinary_code;
    };
    // Each row replaces the failure before it: first every request fails with 1004, then AppInit
    // alone fails with 1000 while ordinary requests get 0, and code 0 at last clears it.
    const Case cases[] = {
        {{1004, "down for maintenance", false}, 1004, 1004},
        {{1000, "app-init refused", true}, 1000, 0},
        {{0, "", false}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.code);
        zira_->SetFailure(c.failure);
        rpc::Status st = Request(stub, app_init, nullptr);
        EXPECT_EQ(st.code(), c.app_init_code);
        if (c.app_init_code != 0) {
            EXPECT_EQ(st.message(), c.failure.text);
        }
        EXPECT_EQ(Request(stub, ordinary, nullptr).code(), c.ordinary_code);
    }
    // The oldest record is the AppInit of the first row, so it shows that the refusal code is
    // recorded with the request.
    EXPECT_EQ(zira_->Received().front().answer_code, 1004);
}

TEST_F(MpSimTest, HeldRequestsStayOpenUntilReleased) {
    auto stub = L2Stub();
    zira_->SetHold(true);
    Observer<msg::GenericUnifiedMsg> obs;
    stub.RpcMsgHandler(
        rpc::ClientContext(),
        MpRequest(UnifiedLayout::Switching(), kAppInitMsgType, WriteUnified(0, "", 1, kAgentId)), &obs);
    // A held request is recorded on arrival. Waiting for that first means the 50 ms check below
    // looks at a request being held and not at one still on its way.
    ASSERT_TRUE(zira_->WaitForReceived(1, 10s));
    EXPECT_FALSE(obs.Finished(50ms));
    // -1 marks a request that has no answer yet; it turns into 0 once the request is answered.
    EXPECT_EQ(zira_->Received()[0].answer_code, -1);
    zira_->SetHold(false);
    // Turning the hold off does not answer what is already held. ReleaseHeld does that and returns
    // how many it answered: 1 here, and 0 when asked again.
    EXPECT_EQ(zira_->ReleaseHeld(), 1u);
    EXPECT_TRUE(obs.Wait().ok());
    ASSERT_EQ(obs.replies().size(), 1u);
    EXPECT_EQ(zira_->Received()[0].answer_code, 0);
    EXPECT_EQ(zira_->ReleaseHeld(), 0u);
}

TEST_F(MpSimTest, VanishRemovesThePeerAndAppearServesAgain) {
    auto ch = Open(kZiraA, kL2Mp);
    ASSERT_TRUE(ch);
    msg::L2MpService::Stub stub(kAgentId, std::string("zem://") + kZiraA, rpc::ClientContext(), ch);
    std::promise<rpc::CloseReason> down;
    stub.SetOnStreamDown([&](rpc::CloseReason r) { down.set_value(r); });
    // Held so that a call is still open when the zira goes; otherwise it could be answered first
    // and there would be nothing to break off.
    zira_->SetHold(true);
    Observer<msg::GenericUnifiedMsg> open_call;
    stub.RpcMsgHandler(rpc::ClientContext(), MpRequest(UnifiedLayout::Switching(), kHostConfig, "x"),
                       &open_call);
    ASSERT_TRUE(zira_->WaitForReceived(1, 10s));

    zira_->Vanish();
    EXPECT_FALSE(zira_->connected());
    auto f = down.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // The agent learns that the peer itself is gone, which is a different reason from the one it
    // gets when a stream alone is lost. The open call ends as UNAVAILABLE instead of hanging.
    EXPECT_EQ(static_cast<int>(f.get()), static_cast<int>(rpc::CLOSE_REASON_PEER_REMOVED));
    EXPECT_EQ(open_call.Wait().code(), rpc::Status::UNAVAILABLE);
    // The router learns of the loss a little later, so the refused Open below waits until the id
    // has been withdrawn.
    ASSERT_TRUE(Withdrawn(kZiraA));
    boost::system::error_code ec;
    EXPECT_FALSE(Open(kZiraA, kL2Mp, &ec));
    EXPECT_TRUE(ec);

    ASSERT_TRUE(zira_->Start());
    EXPECT_FALSE(zira_->Start());  // running already
    ASSERT_TRUE(zira_->WaitConnected(10s));
    ASSERT_TRUE(Announced(kZiraA));
    // Lifts the hold set above, so the request that follows is answered at once.
    zira_->SetHold(false);
    EXPECT_TRUE(Request(L2Stub(), MpRequest(UnifiedLayout::Switching(), kHostConfig, "y"), nullptr).ok());
}

// A restarted proxy (its router gone, then listening again on the same port): the zira dials
// again by itself and serves the agent as before.
TEST_F(MpSimTest, ZiraComesBackWhenTheRestartedGatewayListensAgain) {
    ASSERT_TRUE(zira_->connected());
    // A copy, because router_ep_ is written again by Listen. The new router must take the same
    // port, the one address the zira knows to dial.
    const net::Endpoint port = router_ep_;
    router_->Stop();
    router_.reset();
    EXPECT_TRUE(Eventually([&] { return !zira_->connected(); }));
    // running() stays true while connected() is false: the zira has lost its link but still means
    // to serve, and so it dials again.
    EXPECT_TRUE(zira_->running());
    router_ = std::make_unique<Router>(io_.io());
    ASSERT_TRUE(router_->Listen(port, &router_ep_));
    ASSERT_TRUE(zira_->WaitConnected(10s));
    ASSERT_TRUE(Announced(kZiraA));
    // The new router starts without the agent's id, so the agent side connects again here and
    // waits until it is announced.
    DialAgent();
    EXPECT_TRUE(Request(L2Stub(), MpRequest(UnifiedLayout::Switching(), kHostConfig, "z"), nullptr).ok());

    // A vanished zira stays away when the gateway restarts.
    zira_->Vanish();
    ASSERT_TRUE(Withdrawn(kZiraA));
    router_->Stop();
    router_ = std::make_unique<Router>(io_.io());
    ASSERT_TRUE(router_->Listen(port, &router_ep_));
    // Two redial intervals and a margin: long enough for a zira that still dialled to have come
    // back. This wait is expected to run to its end.
    EXPECT_FALSE(zira_->WaitConnected(2 * Zira::kRedialInterval + 500ms));
    const auto ids = router_->AnnouncedIds();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), kZiraA), ids.end());
}

TEST_F(MpSimTest, LostStreamClosesTheAgentsChannelsButTheZiraStaysReachable) {
    auto l2 = Open(kZiraA, kL2Mp);
    auto ctrl = Open(kZiraA, "tarvex.zem.config.CtrlMgmtMpService");
    ASSERT_TRUE(l2 && ctrl);
    std::promise<rpc::CloseReason> l2_down;
    l2->SetOnClose([&](rpc::CloseReason r) { l2_down.set_value(r); });

    // A service the zira does not have gives false and leaves the open channels alone.
    EXPECT_FALSE(zira_->LoseStreams("tarvex.zem.nosuch.Service"));
    ASSERT_TRUE(zira_->LoseStreams(kL2Mp));
    auto f = l2_down.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // Losing a stream closes the channel with SHUTDOWN, not PEER_REMOVED as after Vanish, because
    // the zira is still announced. That is why a new channel to the same service works straight
    // away.
    EXPECT_EQ(static_cast<int>(f.get()), static_cast<int>(rpc::CLOSE_REASON_SHUTDOWN));
    EXPECT_TRUE(ctrl->IsOpen());  // only the named service lost its stream
    EXPECT_TRUE(zira_->connected());
    EXPECT_TRUE(Request(L2Stub(), MpRequest(UnifiedLayout::Switching(), kHostConfig, "again"), nullptr).ok());

    // Without a name the streams of all services go, so the channel that survived the first loss
    // now closes too.
    ASSERT_TRUE(zira_->LoseStreams());
    EXPECT_TRUE(Eventually([&] { return !ctrl->IsOpen(); }));
}

TEST_F(MpSimTest, ZiraCallsTheAgentsHostServiceAndRecordsTheAnswer) {
    const std::string inner = "host-config-bytes";
    struct Case {
        const char* name;
        std::string target;
        bool one_way;
        int32_t host_fail;
        int32_t code;
        size_t replies;
    };
    // A one-way call succeeds with no reply, a refusal passes the host's code through with no
    // reply, and a target that nobody has announced ends as UNAVAILABLE without reaching the host.
    const Case cases[] = {
        {"request", kAgentId, false, 0, 0, 1},
        {"one-way", kAgentId, true, 0, 0, 0},
        {"refused by the host", kAgentId, false, 1002, 1002, 0},
        {"nobody announces the target", "LldpVertical", false, 0, rpc::Status::UNAVAILABLE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.fail_code = c.host_fail;
        HostCall call;
        call.target = c.target;
        call.service = kL2Host;
        call.one_way = c.one_way;
        call.request = MakeHostRequest(kL2Host, kHostConfig, inner);
        uint64_t id = zira_->CallHost(call);
        // 0 means that the call was not made; any other id is the handle for waiting on its
        // result.
        ASSERT_NE(id, 0u);
        auto result = zira_->WaitHostCall(id, 10s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, c.code) << result->message;
        ASSERT_EQ(result->replies.size(), c.replies);
        if (c.replies) {
            UnifiedView answer;
            ASSERT_TRUE(ReadUnified(result->replies[0].payload(), &answer));
            ASSERT_EQ(answer.embedded.size(), 1u);
            EXPECT_EQ(answer.embedded[0].bytes, "ack");
        }
    }
    host_.fail_code = 0;

    auto seen = host_.seen();
    // Three of the four cases reached the host: the refused one is recorded as well, the one
    // without a target is not.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "RpcMsgHandler");
    EXPECT_EQ(seen[1].method, "MsgHandler");
    EXPECT_EQ(seen[0].caller, kZiraA);  // the router stamps the zira's id as the source
    UnifiedView view;
    ASSERT_TRUE(ReadUnified(seen[0].request.payload(), &view));
    const UnifiedLayout l2 = UnifiedLayout::Switching();
    EXPECT_EQ(view.type_name, kHostConfig);
    EXPECT_EQ(view.type_name_field, l2.type_name_field);
    ASSERT_EQ(view.embedded.size(), 1u);
    // The inner bytes have to sit in the field the layout gives this type name, unchanged by their
    // way through the router.
    EXPECT_EQ(view.embedded[0].number, l2.FieldFor(kHostConfig));
    EXPECT_EQ(view.embedded[0].bytes, inner);
    EXPECT_TRUE(MpSim::IsUuidText(seen[0].request.ctrl_headers().correlation_id()));

    // A vanished zira calls nobody.
    zira_->Vanish();
    HostCall call;
    call.target = kAgentId;
    call.service = kL2Host;
    EXPECT_EQ(zira_->CallHost(call), 0u);
}

TEST_F(MpSimTest, TwoZirasAreReachedSeparately) {
    auto b = sim_->AddZira(kZiraB);
    ASSERT_TRUE(b);
    // A uuid already in use and text that is no uuid both give null, and neither disturbs the zira
    // that is there.
    EXPECT_FALSE(sim_->AddZira(kZiraB));
    EXPECT_FALSE(sim_->AddZira("not-a-uuid"));
    ASSERT_TRUE(b->WaitConnected(10s));
    ASSERT_TRUE(Announced(kZiraB));
    EXPECT_TRUE(
        Request(L2Stub(kZiraB), MpRequest(UnifiedLayout::Switching(), kHostConfig, "b"), nullptr).ok());
    // Counts on both sides, so a request that the router sent to the wrong zira would show up.
    EXPECT_EQ(b->ReceivedCount(), 1u);
    EXPECT_EQ(zira_->ReceivedCount(), 0u);
    EXPECT_TRUE(sim_->RemoveZira(kZiraB));
    // The second removal finds nothing and returns false.
    EXPECT_FALSE(sim_->RemoveZira(kZiraB));
    EXPECT_TRUE(Withdrawn(kZiraB));
}

// The presets agree with the features' own unified messages: every kind sits in the field of
// the message of that name, in both directions, and the type name in the type-name field.
TEST(UnifiedLayoutTest, PresetsMatchTheFeatureUnifiedMessages) {
    namespace pb = google::protobuf;
    struct Case {
        const char* name;
        UnifiedLayout layout;
        const pb::Descriptor* unified;
        // Tells whether the test may insist on an entry for every kind or has to accept the
        // default field as an answer.
        bool every_kind_named;  // false: kinds without a field of their own go to the default
    };
    const Case cases[] = {
        {"switching to the manager", UnifiedLayout::Switching(),
         tarvex::zem::messaging::SwitchingMpUnifiedMsg::descriptor(), true},
        {"switching to the host", UnifiedLayout::Switching(),
         tarvex::zem::messaging::SwitchingHostUnifiedMsg::descriptor(), true},
        {"controller management to the manager", UnifiedLayout::ControllerMgmt(),
         tarvex::zem::config::CtrlMgmtMpUnifiedMsg::descriptor(), false},
        {"controller management to the host", UnifiedLayout::ControllerMgmt(),
         tarvex::zem::config::CtrlMgmtHostUnifiedMsg::descriptor(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pb::FieldDescriptor* type_name = c.unified->FindFieldByName("type_name");
        ASSERT_NE(type_name, nullptr);
        EXPECT_EQ(c.layout.type_name_field, type_name->number());
        for (int i = 0; i < c.unified->field_count(); ++i) {
            const pb::FieldDescriptor* f = c.unified->field(i);
            if (f->type() != pb::FieldDescriptor::TYPE_MESSAGE) continue;
            // The expected type name is "com." and the message's full name. AppInit messages
            // differ: AppInitMsg becomes "com.tarvex.zem.messaging.appinit.AppInitMsg", whatever
            // package it is declared in.
            const pb::Descriptor* kind = f->message_type();
            // The AppInit messages travel under their own type names.
            const std::string name = kind->name().rfind("AppInit", 0) == 0
                                         ? "com.tarvex.zem.messaging.appinit." + kind->name()
                                         : "com." + kind->full_name();
            SCOPED_TRACE(name);
            EXPECT_EQ(c.layout.FieldFor(name), f->number());
            if (c.every_kind_named) {
                // FieldFor falls back to the default field for an unknown name, so the check above
                // would pass for a missing entry whose field happens to be the default. Looking
                // for the name itself closes that gap.
                EXPECT_EQ(c.layout.fields.count(name), 1u);
            }
            if (kind->name() == "AppInitConfigMsg") {
                EXPECT_EQ(c.layout.app_init_config_field, f->number());
            }
        }
    }
}

TEST_F(MpSimTest, ControlCommands) {
    SimCommands commands(*sim_);
    struct Case {
        std::string line;
        std::string reply_prefix;
    };
    const std::string a = kZiraA;
    // The rows run in order against one sim, so they build on each other. The failure set with
    // 1004 is cleared by "fail ... 0" further down, and the call refused for its bad hex takes no
    // number, which is why the next one is "call 1".
    const Case cases[] = {
        {"frobnicate " + a, "error: unknown command"},
        {"fail", "error: 'fail' needs a zira uuid"},
        {"fail 6f1c2a9e-0000-4000-8000-0000000000ff 1000", "error: no zira"},
        {"fail " + a + " many", "error: fail UUID CODE"},
        {"fail " + a + " 1004 appinit busy now", "ok"},
        {"list", a + " connected"},
        {"fail " + a + " 0", "ok"},
        {"hold " + a + " maybe", "error: hold UUID on|off"},
        {"reply " + a + " - 0g", "error: reply UUID TYPE HEX"},
        {"reply " + a + " - 0a00", "ok"},
        {"call " + a + " " + kAgentId + " " + kL2Host + " rpc " + kHostConfig + " zz",
         "error: 'zz' is not hexadecimal"},
        {"call " + a + " " + kAgentId + " " + kL2Host + " rpc " + kHostConfig + " 0102",
         "call 1 correlation "},
        {"received " + a, "nothing received"},
        {"lose-stream " + a + " tarvex.zem.nosuch.Service", "error: no such service"},
        {"add not-a-uuid", "error: no zira made"},
        {"calls " + a + " soon", "error: calls UUID [wait]"},
    };
    // An empty line has an empty answer; every other line answers with its prefix.
    EXPECT_EQ(commands.Run(""), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Compares the start alone, since some replies end in text that changes from run to run,
        // such as the correlation id after "call 1 correlation ".
        const std::string reply = commands.Run(c.line);
        EXPECT_EQ(reply.rfind(c.reply_prefix, 0), 0u) << reply;
    }
    // "calls UUID wait" answers once the call has ended, with its status, never "open".
    const std::string ended = commands.Run("calls " + a + " wait");
    EXPECT_EQ(ended.rfind("call 1 SwitchingVertical " + std::string(kL2Host) + " status 0", 0), 0u) << ended;
    // The sim and the command interpreter share the call numbers, so call 1 made by text can be
    // looked up through the zira, and its result is still there after "calls ... wait" has
    // reported it.
    auto result = zira_->WaitHostCall(1, 10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(commands.Run("calls " + a).rfind("call 1 SwitchingVertical", 0), 0u);
}

}  // namespace
}  // namespace zem::hostsim::mp
