// The simulated transport-node proxy over loopback connections: the information stream
// (snapshot, pushes, ended and dropped streams, a refused service), the gateway going down
// and up on its port, the control commands and the uuid text.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "hostsim/tnproxy/sim_commands.h"
#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/runtime/asio_zem_provider.h"
#include "proto/messaging.zem.pb.h"
#include "rpc/stub_factory.h"

namespace zem::hostsim::tnproxy {
namespace {

using namespace std::chrono_literals;
namespace msg = tarvex::zem::messaging;
using Stub = msg::ApplProxyInfoService::Stub;

constexpr auto kWait = 10s;
const std::string kUuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string kZira = "11111111-2222-3333-4444-555555555555";

// Collects the responses and the final status of one subscription.
class Collector : public rpc::CallObserver<msg::ApplProxyInfoRspMsg> {
  public:
    void Next(const msg::ApplProxyInfoRspMsg& r) override {
        std::lock_guard<std::mutex> lock(mu_);
        responses_.push_back(r);
        cv_.notify_all();
    }
    void CallStatus(const rpc::Status& s) override {
        std::lock_guard<std::mutex> lock(mu_);
        final_ = s.code();
        cv_.notify_all();
    }
    bool WaitResponses(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kWait, [&] { return responses_.size() >= n; });
    }
    bool WaitFinal() {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kWait, [&] { return final_ != -1; });
    }
    msg::ApplProxyInfoRspMsg at(size_t i) {
        std::lock_guard<std::mutex> lock(mu_);
        return responses_.at(i);
    }
    int final() {
        std::lock_guard<std::mutex> lock(mu_);
        return final_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<msg::ApplProxyInfoRspMsg> responses_;
    int final_ = -1;
};

TnProxySimOptions LoopbackOptions() {
    TnProxySimOptions o;
    o.info_endpoint = "tcp://127.0.0.1:0";
    o.gateway_endpoint = "tcp://127.0.0.1:0";
    o.tn_uuid = kUuid;
    o.has_mp_version = true;
    o.mp_major = 3;
    o.mp_minor = 1;
    o.ziras = {{kZira, true}};
    return o;
}

class TnProxySimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_ = std::make_unique<TnProxySim>(LoopbackOptions());
        ASSERT_TRUE(sim_->Start());
        provider_.RunAsync(1);
    }
    void TearDown() override {
        provider_.StopAndWait(true);
        sim_.reset();
    }

    // One stub creation against the information endpoint; `retry` gives further attempts
    // 50 ms apart (a connection that the proxy dropped may take a moment to be noticed).
    boost::optional<Stub> MakeStub(int64_t retries = 0) {
        std::promise<boost::optional<Stub>> made;
        RetryPolicy policy = retries > 0 ? RetryPolicy(50, 50, 1.0, retries) : rpc::StubFactory::NoRetry;
        rpc::StubFactory::ForProvider(provider_).create<Stub>(
            "tester", sim_->info_endpoint().text(), rpc::ClientContext(),
            [&](const boost::optional<Stub>& stub, rpc::StubCreationStatus) { made.set_value(stub); }, policy,
            rpc::RpcChannelOptions(), std::chrono::milliseconds(-1));
        auto f = made.get_future();
        if (f.wait_for(kWait) != std::future_status::ready) return boost::none;
        return f.get();
    }

    std::unique_ptr<TnProxySim> sim_;
    AsioZemProvider provider_;
};

TEST_F(TnProxySimTest, SubscriberGetsTheSnapshotThenEveryPush) {
    auto stub = MakeStub();
    ASSERT_TRUE(stub);
    Collector c;
    stub->Subscribe(rpc::ClientContext(), msg::ApplProxyInfoReqMsg(), &c);
    ASSERT_TRUE(c.WaitResponses(1));
    msg::ApplProxyInfoRspMsg first = c.at(0);
    ASSERT_EQ(first.appl_proxy_info_size(), 1);
    EXPECT_EQ(
        TnProxySim::UuidText(first.appl_proxy_info(0).id().left(), first.appl_proxy_info(0).id().right()),
        kZira);
    EXPECT_TRUE(first.appl_proxy_info(0).master());
    EXPECT_EQ(TnProxySim::UuidText(first.tn_uuid().left(), first.tn_uuid().right()), kUuid);
    EXPECT_EQ(first.mp_version().major(), 3u);
    EXPECT_EQ(first.mp_version().minor(), 1u);
    ASSERT_TRUE(sim_->WaitForStreams(1, kWait));
    EXPECT_EQ(sim_->SubscribeCount(), 1u);

    ASSERT_TRUE(sim_->SetZiras({}));
    EXPECT_EQ(sim_->Push(), 1u);
    ASSERT_TRUE(c.WaitResponses(2));
    EXPECT_EQ(c.at(1).appl_proxy_info_size(), 0);
    EXPECT_TRUE(c.at(1).has_tn_uuid());

    // A malformed entry travels as given.
    msg::ApplProxyInfoRspMsg raw;
    raw.add_appl_proxy_info()->set_master(true);
    EXPECT_EQ(sim_->PushRaw(raw), 1u);
    ASSERT_TRUE(c.WaitResponses(3));
    EXPECT_FALSE(c.at(2).appl_proxy_info(0).has_id());

    EXPECT_EQ(sim_->EndStreams(0), 1u);
    ASSERT_TRUE(c.WaitFinal());
    EXPECT_EQ(c.final(), 0);
    EXPECT_EQ(sim_->OpenStreams(), 0u);
    EXPECT_EQ(sim_->Push(), 0u);
}

TEST_F(TnProxySimTest, StoppingTheInformationSideEndsStreamsAndItReturnsOnItsPort) {
    auto stub = MakeStub();
    ASSERT_TRUE(stub);
    Collector c;
    stub->Subscribe(rpc::ClientContext(), msg::ApplProxyInfoReqMsg(), &c);
    ASSERT_TRUE(sim_->WaitForStreams(1, kWait));
    const net::Endpoint before = sim_->info_endpoint();
    sim_->StopInfo();
    EXPECT_FALSE(sim_->info_running());
    EXPECT_FALSE(sim_->info_endpoint().valid());
    ASSERT_TRUE(c.WaitFinal());
    EXPECT_NE(c.final(), 0);
    EXPECT_EQ(sim_->OpenStreams(), 0u);
    ASSERT_TRUE(sim_->StartInfo());
    EXPECT_EQ(sim_->info_endpoint().text(), before.text());
    EXPECT_FALSE(sim_->StartInfo());  // already serving
    stub.reset();
    auto again = MakeStub(20);
    EXPECT_TRUE(again);
}

TEST_F(TnProxySimTest, RefusedServiceFailsStubCreationUntilAcceptedAgain) {
    ASSERT_TRUE(sim_->RefuseInfoService(true));
    EXPECT_FALSE(MakeStub());
    ASSERT_TRUE(sim_->RefuseInfoService(false));
    EXPECT_TRUE(MakeStub());
}

TEST_F(TnProxySimTest, GatewayGoesDownAndReturnsOnItsPort) {
    const net::Endpoint before = sim_->gateway_endpoint();
    ASSERT_TRUE(before.valid());
    sim_->StopGateway();
    EXPECT_FALSE(sim_->gateway_running());
    EXPECT_TRUE(sim_->GatewayIds().empty());
    ASSERT_TRUE(sim_->StartGateway());
    EXPECT_EQ(sim_->gateway_endpoint().text(), before.text());
    EXPECT_FALSE(sim_->StartGateway());
}

TEST(TnProxySimState, ScriptedTextThatIsNotAUuidIsRefused) {
    TnProxySimOptions o = LoopbackOptions();
    o.ziras.push_back({"not-a-uuid", false});
    TnProxySim bad(o);
    EXPECT_FALSE(bad.Start());
    EXPECT_FALSE(bad.info_running());

    TnProxySim good(LoopbackOptions());
    EXPECT_FALSE(good.SetTnUuid("0a1b2c3d"));
    EXPECT_FALSE(good.SetZiras({{kZira, true}, {"x", false}}));
    // A refused change leaves the state as it was.
    EXPECT_EQ(good.Current().appl_proxy_info_size(), 1);
    EXPECT_EQ(TnProxySim::UuidText(good.Current().tn_uuid().left(), good.Current().tn_uuid().right()), kUuid);
}

TEST(TnProxySimUuid, ParsesOnlyTheHyphenatedForm) {
    struct Case {
        std::string text;
        bool ok;
        std::string canonical;
    };
    const std::vector<Case> cases = {
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", true, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
        {"00000000-0000-0000-0000-000000000000", true, "00000000-0000-0000-0000-000000000000"},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", true, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {"", false, ""},
        {"0a1b2c3d4e5f60718293a4b5c6d7e8f9", false, ""},
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", false, ""},
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f90", false, ""},
        {"0a1b2c3d-4e5f-6071-8293_a4b5c6d7e8f9", false, ""},
        {"0a1b2c3g-4e5f-6071-8293-a4b5c6d7e8f9", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t l = 7, r = 9;
        EXPECT_EQ(TnProxySim::ParseUuid(c.text, &l, &r), c.ok);
        if (c.ok)
            EXPECT_EQ(TnProxySim::UuidText(l, r), c.canonical);
        else
            EXPECT_TRUE(l == 7 && r == 9);
    }
}

TEST(TnProxySimCommands, EachCommandAnswersAndBadInputChangesNothing) {
    TnProxySim sim(LoopbackOptions());
    ASSERT_TRUE(sim.Start());
    SimCommands commands(sim);
    struct Case {
        std::string line;
        std::string reply_prefix;
    };
    const std::vector<Case> cases = {
        {"ziras 22222222-2222-2222-2222-222222222222* 33333333-3333-3333-3333-333333333333", "ok"},
        {"ziras 22222222-2222-2222-2222-22222222222",
         "error: '22222222-2222-2222-2222-22222222222' is not a uuid"},
        {"uuid 44444444-4444-4444-4444-444444444444", "ok"},
        {"uuid", "error: usage: uuid UUID"},
        {"uuid zz", "error: 'zz' is not a uuid"},
        {"version 7.3", "ok"},
        {"version 7", "error: usage"},
        {"version 7.x", "error: usage"},
        {"version -1.2", "error: usage"},
        {"push", "pushed to 0 streams"},
        {"push now", "error: usage"},
        {"end-streams", "ended 0 streams"},
        {"end-streams 14", "ended 0 streams"},
        {"end-streams x", "error: usage"},
        {"refuse maybe", "error: usage"},
        {"refuse on", "ok"},
        {"refuse off", "ok"},
        {"gateway stop", "ok"},
        {"gateway start", "ok"},
        {"gateway start", "error: cannot start gateway"},
        {"info restart", "error: usage"},
        {"frobnicate", "error: unknown command 'frobnicate'"},
        {"help", "ziras"},
        {"status", "info tcp://127.0.0.1:"},
    };
    // An empty line has an empty answer; every other line answers with its prefix.
    EXPECT_EQ(commands.Run(""), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_FALSE(c.reply_prefix.empty());
        std::string reply = commands.Run(c.line);
        EXPECT_EQ(reply.compare(0, c.reply_prefix.size(), c.reply_prefix), 0) << reply;
    }
    // Only the accepted changes took effect.
    msg::ApplProxyInfoRspMsg current = sim.Current();
    ASSERT_EQ(current.appl_proxy_info_size(), 2);
    EXPECT_TRUE(current.appl_proxy_info(0).master());
    EXPECT_FALSE(current.appl_proxy_info(1).master());
    EXPECT_EQ(TnProxySim::UuidText(current.tn_uuid().left(), current.tn_uuid().right()),
              "44444444-4444-4444-4444-444444444444");
    EXPECT_EQ(current.mp_version().major(), 7u);
    EXPECT_EQ(current.mp_version().minor(), 3u);
    std::string status = commands.Run("status");
    EXPECT_NE(status.find("zira 22222222-2222-2222-2222-222222222222 master"), std::string::npos) << status;
}

}  // namespace
}  // namespace zem::hostsim::tnproxy
