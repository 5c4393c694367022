// The stub map of a SmartNIC relay client as a machine: back-off per peer, the failure
// countdown over all peers, rebuilds deferred while creations are in flight, peers leaving,
// stream-downs by close reason, and the expected peer count reached, missed or exceeded.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/syslog_capture.h"
#include "vekclient/snprivate/sn_stub_map.h"

namespace zem {
namespace {

using Outcome = SNStubMap::Outcome;
const std::string kA = "11111111-1111-1111-1111-111111111111";
const std::string kB = "22222222-2222-2222-2222-222222222222";
const std::string kC = "33333333-3333-3333-3333-333333333333";

TEST(SNStubMapTest, TwoPeersConnectAtTheSecondStub) {
    SNStubMap map(2);
    SNStubMap::Update u = map.StartUpdate({kA, kB});
    EXPECT_FALSE(u.deferred);
    EXPECT_EQ(u.request, (std::vector<std::string>{kA, kB}));
    EXPECT_FALSE(map.UpdatePending());
    EXPECT_EQ(map.OnCreated(kA, true, true).outcome, Outcome::kStored);
    EXPECT_FALSE(map.AllCreated());
    EXPECT_EQ(map.OnCreated(kB, true, true).outcome, Outcome::kAllCreated);
    EXPECT_TRUE(map.AllCreated());
    EXPECT_EQ(map.InFlightCount(), 0u);
}

TEST(SNStubMapTest, ExpectedCountZeroFewerOrMore) {
    struct Case {
        uint32_t expected;
        std::set<std::string> peers;
        std::vector<Outcome> outcomes;  // of the successes, in order
    } cases[] = {
        {0, {kA}, {Outcome::kStored}},
        {2, {kA}, {Outcome::kStored}},
        {1, {kA, kB}, {Outcome::kAllCreated, Outcome::kStored}},
    };
    for (const Case& c : cases) {
        SNStubMap map(c.expected);
        SNStubMap::Update u = map.StartUpdate(c.peers);
        ASSERT_EQ(u.request.size(), c.outcomes.size());
        for (size_t i = 0; i < u.request.size(); ++i)
            EXPECT_EQ(map.OnCreated(u.request[i], true, true).outcome, c.outcomes[i])
                << "expected " << c.expected;
    }
}

TEST(SNStubMapTest, BackOffGrowsToFiveSecondsPerPeerAndResetsOnSuccess) {
    SNStubMap map(2);
    map.StartUpdate({kA, kB});
    std::vector<int64_t> delays;
    for (int i = 0; i < 5; ++i) {
        SNStubMap::Result r = map.OnCreated(kA, false, true);
        ASSERT_EQ(r.outcome, Outcome::kRetryArmed);
        delays.push_back(r.retry_delay_ms);
        // A second failure while the retry waits arms nothing more.
        EXPECT_EQ(map.OnCreated(kA, false, true).outcome, Outcome::kTimerPresent);
        ASSERT_TRUE(map.OnRetryDue(kA, true));
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{1000, 2000, 4000, 5000, 5000}));
    // The other peer's back-off is its own.
    EXPECT_EQ(map.OnCreated(kB, false, true).retry_delay_ms, 1000);
    EXPECT_EQ(map.OnCreated(kA, true, true).outcome, Outcome::kStored);
    map.OnStreamDown(kA, rpc::CLOSE_REASON_CONNECTION_LOST, true);
    EXPECT_EQ(map.OnCreated(kA, false, true).retry_delay_ms, 1000);
}

TEST(SNStubMapTest, HundredthFailureRequestsAtOnceAndUnusableFailuresDoNotCount) {
    SNStubMap map(1);
    map.StartUpdate({kA});
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(map.OnCreated(kA, false, false).outcome, Outcome::kDropped);
        map.Requested(kA);
    }
    EXPECT_EQ(map.FailureCountdown(), SNStubMap::kFailureCountdown);
    for (int i = 1; i < SNStubMap::kFailureCountdown; ++i) {
        Outcome o = map.OnCreated(kA, false, true).outcome;
        ASSERT_TRUE(o == Outcome::kRetryArmed || o == Outcome::kTimerPresent) << i;
    }
    EXPECT_EQ(map.FailureCountdown(), 1);
    EXPECT_EQ(map.OnCreated(kA, false, true).outcome, Outcome::kRequestNow);
    EXPECT_EQ(map.FailureCountdown(), SNStubMap::kFailureCountdown);
    EXPECT_TRUE(map.InFlight(kA));
}

TEST(SNStubMapTest, RetryGivenUpWhenProxyUnusableOrRebuildPending) {
    SNStubMap map(1);
    map.StartUpdate({kA});
    ASSERT_EQ(map.OnCreated(kA, false, true).outcome, Outcome::kRetryArmed);
    EXPECT_FALSE(map.OnRetryDue(kA, false));
    EXPECT_FALSE(map.InFlight(kA));
    // A result for a peer no longer in flight is dropped; a success stores nothing.
    EXPECT_EQ(map.OnCreated(kA, true, true).outcome, Outcome::kDropped);
    EXPECT_FALSE(map.HasStub(kA));
}

// Taking a peer out of the in-flight set that is not in it is one INFO line naming the relay
// client's type and the peer, and changes nothing.
TEST(SNStubMapTest, RemovingAPeerNotInFlightLogsOneLine) {
    test_support::SyslogCapture log;
    log.AtLevel(LOG_LEVEL_INFO);
    SNStubMap map(2, "SwitchingVertical");
    map.StartUpdate({kA, kB});
    ASSERT_EQ(map.OnCreated(kA, false, true).outcome, Outcome::kRetryArmed);
    EXPECT_FALSE(map.OnRetryDue(kA, false));  // in flight: taken out quietly
    EXPECT_EQ(log.Count("RemoveSNUuidFromInflightSet"), 0u) << log.All();
    EXPECT_FALSE(map.OnRetryDue(kA, false));
    EXPECT_EQ(map.OnCreated(kC, false, false).outcome, Outcome::kDropped);
    EXPECT_EQ(log.Count("[SwitchingVertical] RemoveSNUuidFromInflightSet (" + kA +
                        ") is not present in inflight set"),
              1u)
        << log.All();
    EXPECT_EQ(log.Count("[SwitchingVertical] RemoveSNUuidFromInflightSet (" + kC +
                        ") is not present in inflight set"),
              1u)
        << log.All();
    EXPECT_EQ(map.InFlightCount(), 1u);
    EXPECT_TRUE(map.InFlight(kB));
}

TEST(SNStubMapTest, UpdateWhileInFlightIsDeferredAndDropsResultsMeanwhile) {
    SNStubMap map(2);
    map.StartUpdate({kA});  // kA in flight
    SNStubMap::Update u = map.StartUpdate({kA, kB});
    EXPECT_TRUE(u.deferred);
    EXPECT_TRUE(map.UpdatePending());
    EXPECT_TRUE(map.StartUpdate({kA, kB}).already_pending);
    // kA's success arrives while the rebuild waits: dropped, and kA leaves the flight.
    EXPECT_EQ(map.OnCreated(kA, true, true).outcome, Outcome::kDropped);
    EXPECT_FALSE(map.HasStub(kA));
    u = map.Rebuild({kA, kB});  // the 500 ms re-run
    EXPECT_FALSE(u.deferred);
    EXPECT_EQ(u.request, (std::vector<std::string>{kA, kB}));
}

TEST(SNStubMapTest, PeerLeavingDropsItsStub) {
    SNStubMap map(2);
    map.StartUpdate({kA, kB});
    map.OnCreated(kA, true, true);
    map.OnCreated(kB, true, true);
    SNStubMap::Update u = map.StartUpdate({kB, kC});
    EXPECT_EQ(u.removed, (std::vector<std::string>{kA}));
    EXPECT_EQ(u.request, (std::vector<std::string>{kC}));
    EXPECT_FALSE(map.AllCreated());
    EXPECT_EQ(map.OnCreated(kC, true, true).outcome, Outcome::kAllCreated);
}

TEST(SNStubMapTest, StreamDownByReason) {
    struct Case {
        rpc::CloseReason reason;
        bool listed;
        bool usable;
        bool request;
    } cases[] = {
        {rpc::CLOSE_REASON_CONNECTION_LOST, true, true, true},
        {rpc::CLOSE_REASON_CONNECTION_LOST, true, false, false},
        {rpc::CLOSE_REASON_PEER_REMOVED, true, true, true},
        {rpc::CLOSE_REASON_PEER_REMOVED, false, true, false},
        {rpc::CLOSE_REASON_REMOTE_CLOSE, true, true, false},
        {rpc::CLOSE_REASON_SHUTDOWN, true, true, false},
    };
    for (const Case& c : cases) {
        SNStubMap map(2);
        map.StartUpdate({kA, kB});
        map.OnCreated(kA, true, true);
        ASSERT_EQ(map.OnCreated(kB, true, true).outcome, Outcome::kAllCreated);
        if (!c.listed) map.StartUpdate({kA, kB, kC});  // refresh keeps both; kC is now listed
        std::string peer = c.listed ? kA : "44444444-4444-4444-4444-444444444444";
        SNStubMap::StreamDown d = map.OnStreamDown(peer, c.reason, c.usable);
        EXPECT_EQ(d.request_now, c.request) << rpc::CloseReasonToCStr(c.reason);
        EXPECT_FALSE(d.last_stub_gone);
        EXPECT_FALSE(map.AllCreated());
        EXPECT_EQ(map.FailureCountdown(), SNStubMap::kFailureCountdown);
    }
    SNStubMap map(1);
    map.StartUpdate({kA});
    map.OnCreated(kA, true, true);
    EXPECT_TRUE(map.OnStreamDown(kA, rpc::CLOSE_REASON_CONNECTION_LOST, true).last_stub_gone);
}

TEST(SNStubMapTest, CleanUpForgetsEverythingAndLateSuccessStoresNothing) {
    SNStubMap map(2);
    map.StartUpdate({kA, kB});
    map.OnCreated(kA, true, true);
    ASSERT_EQ(map.OnCreated(kB, false, true).outcome, Outcome::kRetryArmed);
    EXPECT_EQ(map.CleanUp(), (std::vector<std::string>{kB}));
    EXPECT_EQ(map.StubCount(), 0u);
    EXPECT_EQ(map.InFlightCount(), 0u);
    EXPECT_EQ(map.OnCreated(kB, true, true).outcome, Outcome::kDropped);
    EXPECT_EQ(map.StubCount(), 0u);
}

}  // namespace
}  // namespace zem
