// The SmartNIC proxy client against the simulated SmartNIC proxy over real sockets: the number
// of expected peers by persona, the peer list arriving (empty and malformed lists included),
// the forwarding connection with its CONNECT_SNPROXY and down callbacks, the simulated peers
// joining the gateway, and Stop. Every timer of the client runs on manual clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "hostsim/snproxy/snproxy_sim.h"
#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/manual_clock.h"
#include "vekclient/snproxy/snproxy_client_common.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using hostsim::snproxy::SnProxySim;
using hostsim::snproxy::SnProxySimOptions;
using test_support::Eventually;
namespace msg = tarvex::zem::messaging;

constexpr auto kWait = 10s;
const std::string kLocal = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string kSnA = "11111111-1111-1111-1111-111111111111";
const std::string kSnB = "22222222-2222-2222-2222-222222222222";
const std::string kSnC = "33333333-3333-3333-3333-333333333333";

// Records the events one registered relay client gets. The callbacks share the record, so a
// late callback after the test's teardown finds it alive.
class Recorder {
  public:
    Recorder(const std::string& appType, SNProxyClientCommon& proxy) : state_(std::make_shared<State>()) {
        auto state = state_;
        proxy.SetSNProxyConnectionUp(appType, [state] { state->Add("up"); });
        proxy.SetUpdateStubs(appType, [state] { state->Add("update"); });
        proxy.SetSNProxyConnectionDown(appType, [state](rpc::CloseReason) { state->Add("down"); });
    }
    size_t Count(const std::string& e) const {
        std::lock_guard<std::mutex> lock(state_->mu);
        return static_cast<size_t>(std::count(state_->events.begin(), state_->events.end(), e));
    }
    bool WaitFor(const std::string& e, size_t n) const {
        std::unique_lock<std::mutex> lock(state_->mu);
        return state_->cv.wait_for(lock, kWait, [&] {
            return static_cast<size_t>(std::count(state_->events.begin(), state_->events.end(), e)) >= n;
        });
    }

  private:
    struct State {
        void Add(const std::string& e) {
            std::lock_guard<std::mutex> lock(mu);
            events.push_back(e);
            cv.notify_all();
        }
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> events;
    };
    std::shared_ptr<State> state_;
};

class SNProxyClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
        SNUtilControl::SetSmartNICs({{kSnA, "10.0.0.1", "u1", "d1"}, {kSnB, "10.0.0.2", "u2", "d2"}});
        SnProxySimOptions o;
        o.info_endpoint = infoPath_.text();
        o.gateway_endpoint = gatewayPath_.text();
        o.local_uuid = kLocal;
        o.has_version = true;
        o.version_major = 4;
        o.version_minor = 1;
        o.peers = {kSnB, kSnA};
        sim_ = std::make_unique<SnProxySim>(o);
        ASSERT_TRUE(sim_->Start());
    }
    void TearDown() override {
        if (proxy_) proxy_->Stop();
        recorder_.reset();
        proxy_.reset();
        sim_.reset();
        SNUtilControl::Reset();
    }
    void MakeProxy() {
        SNProxyClientCommon::Options o;
        o.clientId = "korvel-test";
        o.endPoint = infoPath_.text();
        o.stubsEndPoint = gatewayPath_.text();
        o.providerConfig.put("provider.manual_clock", true);
        proxy_ = boost::make_shared<SNProxyClientCommon>(o);
        recorder_ = std::make_unique<Recorder>("SwitchingVertical", *proxy_);
    }
    msg::SNProxyInfoRspMsg List(const std::vector<std::string>& uuids) {
        msg::SNProxyInfoRspMsg r;
        for (const auto& uuid : uuids) {
            auto* e = r.add_sn_proxy_info();
            if (uuid.empty()) continue;  // no id
            uint64_t l = 0, h = 0;
            EXPECT_TRUE(hostsim::proxysim::ParseUuid(uuid, &l, &h));
            e->mutable_id()->set_left(l);
            e->mutable_id()->set_right(h);
        }
        return r;
    }

    test_support::UnusedEndpoint infoPath_{"snproxy-info.sock"};
    test_support::UnusedEndpoint gatewayPath_{"snproxy-gw.sock"};
    std::unique_ptr<SnProxySim> sim_;
    boost::shared_ptr<SNProxyClientCommon> proxy_;
    std::unique_ptr<Recorder> recorder_;
};

TEST_F(SNProxyClientTest, ExpectedPeersFollowThePersona) {
    struct Case {
        int persona;
        uint32_t expected;
    } cases[] = {{SNUtil::kPersonaHostWithSmartNICs, 2},
                 {SNUtil::kPersonaSmartNIC, 1},
                 {SNUtil::kPersonaRegularHost, 0},
                 {SNUtil::kPersonaUnknown, 0}};
    for (const Case& c : cases) {
        SNUtilControl::SetNodePersona(c.persona);
        SNProxyClientCommon::Options o;
        o.providerConfig.put("provider.manual_clock", true);
        auto client = boost::make_shared<SNProxyClientCommon>(o);
        EXPECT_EQ(client->numRemoteProxies(), c.expected) << "persona " << c.persona;
    }
}

TEST_F(SNProxyClientTest, PeerListAndForwardingReachTheClients) {
    MakeProxy();
    proxy_->Start();
    ASSERT_TRUE(recorder_->WaitFor("up", 1));
    ASSERT_TRUE(recorder_->WaitFor("update", 1));
    EXPECT_TRUE(proxy_->isConnectedForForwarding());
    EXPECT_EQ(proxy_->getSNUuidStr(), kLocal);
    auto map = proxy_->getSnUuidMap();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.count(kSnA) && map.count(kSnB));
    EXPECT_TRUE(map[kSnA] && map[kSnB]);
    EXPECT_EQ(proxy_->getMpVersion().major(), 4u);
    // The simulated peers and the agent's forwarding connection share the gateway.
    EXPECT_TRUE(sim_->WaitPeersConnected(kWait));
    EXPECT_TRUE(sim_->Peer(kSnA) && sim_->Peer(kSnB));
}

TEST_F(SNProxyClientTest, MalformedListKeepsTheLastGoodOneAndEmptyListIsComplete) {
    MakeProxy();
    proxy_->Start();
    ASSERT_TRUE(recorder_->WaitFor("update", 1));
    ASSERT_TRUE(Eventually([&] { return proxy_->getSnUuidMap().size() == 2; }, kWait));
    // The second entry lacks its id: nothing changes and nobody is told.
    ASSERT_EQ(sim_->PushRaw(List({kSnC, "", kSnA})), 1u);
    // A peer listed twice is one entry; this list is told.
    ASSERT_EQ(sim_->PushRaw(List({kSnC, kSnC})), 1u);
    ASSERT_TRUE(recorder_->WaitFor("update", 2));
    EXPECT_EQ(recorder_->Count("update"), 2u);
    auto map = proxy_->getSnUuidMap();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.count(kSnC));
    // An empty list empties the map and is told too.
    ASSERT_EQ(sim_->PushRaw(List({})), 1u);
    ASSERT_TRUE(recorder_->WaitFor("update", 3));
    EXPECT_TRUE(proxy_->getSnUuidMap().empty());
}

TEST_F(SNProxyClientTest, GatewayLossCallsDownAndReturnCallsUpAgain) {
    MakeProxy();
    proxy_->Start();
    ASSERT_TRUE(recorder_->WaitFor("up", 1));
    sim_->StopGateway();
    ASSERT_TRUE(recorder_->WaitFor("down", 1));
    EXPECT_FALSE(proxy_->isConnectedForForwarding());
    ASSERT_TRUE(sim_->StartGateway());
    // The reconnect back-off runs on the forwarding provider's manual clock.
    ManualTimerFactory& clock = *proxy_->getForwardingProvider().manual_timers();
    ASSERT_TRUE(test_support::WaitArmed(clock, 1000ms));
    clock.AdvanceToNext();
    ASSERT_TRUE(recorder_->WaitFor("up", 2));
    EXPECT_TRUE(proxy_->isConnectedForForwarding());
}

TEST_F(SNProxyClientTest, StopBeforeStartAndRemovedClientHearsNothing) {
    MakeProxy();
    proxy_->Stop();  // tears down nothing, never refuses
    proxy_->RemoveClient("SwitchingVertical");
    proxy_->Start();
    ASSERT_TRUE(Eventually([&] { return proxy_->isConnectedForForwarding(); }, kWait));
    ASSERT_TRUE(Eventually([&] { return proxy_->getSnUuidMap().size() == 2; }, kWait));
    EXPECT_EQ(recorder_->Count("up"), 0u);
    EXPECT_EQ(recorder_->Count("update"), 0u);
    proxy_->Stop();
    EXPECT_TRUE(Eventually([&] { return !proxy_->isConnectedForForwarding(); }, kWait));
}

}  // namespace
}  // namespace zem
