/*
 * Drives the per-pair alert limiter with a hand-stepped clock, so window edges are tested without
 * sleeping. Alerts are built with fixed defaults and usually go through Purge and then Check on
 * one limiter; the tests read the result as 0 for pass, 1 for limited and -1 for a failed clock.
 * Counts belong to a pair of signature key and picked address, so CountOf lookups must spell both
 * exactly as the limiter derives them. The last test covers the one-line event summary instead.
 */
#include "app/ctxteng/ids/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace IdsEvtEng {
namespace {

// A clock the test steps by hand; `ok` false makes the next reads fail.
struct ManualTime {
    time_t now = 1'700'000'000;
    bool ok = true;
    // The returned callable holds a pointer to this object, so each test declares its ManualTime
    // before the limiter, and later changes to `now` and `ok` take effect on the next read.
    RateLimiter::Clock Clock() {
        return [this](time_t* t) {
            *t = now;
            return ok;
        };
    }
};

IdsEvent Alert(const std::string& src = "10.0.0.1", const std::string& dest = "10.0.0.2", int32_t sig = 7) {
    IdsEvent e;
    e.type = 1;
    e.srcIp = src;
    e.destIp = dest;
    e.signatureId = sig;
    e.vmUuid = "vm-1";
    return e;
}

// Purge then check, as the engine does before queueing.
int32_t Next(RateLimiter& limiter, const IdsEvent& e) {
    limiter.Purge();
    return limiter.Check(e);
}

TEST(RateLimiterTest, MaximumZeroPassesEverythingAndStoresNothing) {
    ManualTime t;
    RateLimiter limiter(0, 10, t.Clock());
    // With a maximum of 0, limiting is off: alert 100 still returns 0 and no entry is created.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Next(limiter, Alert()), 0);
    EXPECT_EQ(limiter.EntryCount(), 0u);
}

TEST(RateLimiterTest, ThirdAlertInOneSecondIsLimitedAndQuietWindowRestarts) {
    ManualTime t;
    RateLimiter limiter(2, 10, t.Clock());
    EXPECT_EQ(Next(limiter, Alert()), 0);
    EXPECT_EQ(Next(limiter, Alert()), 0);
    EXPECT_EQ(Next(limiter, Alert()), 1);
    // The limited alert is counted too: 3 against a maximum of 2.
    EXPECT_EQ(limiter.CountOf("7:vm-1", "10.0.0.1"), 3);
    // The window includes both ends, so 10 seconds later the old alerts would still count; 11 is
    // the first step that drops them.
    t.now += 11;
    EXPECT_EQ(Next(limiter, Alert()), 0);
    EXPECT_EQ(limiter.CountOf("7:vm-1", "10.0.0.1"), 1);
}

TEST(RateLimiterTest, WindowCoversWindowPlusOneSeconds) {
    ManualTime t;
    RateLimiter limiter(2, 10, t.Clock());
    std::vector<int32_t> got;
    for (int i = 0; i < 30; ++i, ++t.now) got.push_back(Next(limiter, Alert()));
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0);
    for (int i = 2; i < 30; ++i) EXPECT_EQ(got[i], 1) << "alert " << i;
    // One alert per second over [now-10, now] makes 11 counted seconds. Because limited alerts
    // count as well, a steady stream above the maximum stays limited.
    EXPECT_EQ(limiter.CountOf("7:vm-1", "10.0.0.1"), 11);
}

TEST(RateLimiterTest, SustainedStormRecoversAsSecondsLeaveTheWindow) {
    ManualTime t;
    RateLimiter limiter(3, 2, t.Clock());
    for (int i = 0; i < 5; ++i) Next(limiter, Alert());  // 5 at second 0: limited
    t.now += 2;
    // 5 + 1 = 6 counted, above the maximum of 3.
    EXPECT_EQ(Next(limiter, Alert()), 1);  // second 0 still inside [now-2, now]
    t.now += 1;
    EXPECT_EQ(Next(limiter, Alert()), 0);  // second 0 left: 1 + 1 counted
    EXPECT_EQ(limiter.CountOf("7:vm-1", "10.0.0.1"), 2);
}

TEST(RateLimiterTest, AddressPicking) {
    struct Case {
        const char* name;
        int32_t flip;
        int32_t direction;
        const char* target;
        const char* want;
    };
    // One rule fits every row: flip 2 picks the destination, flip 1 the source, and flip 0 leaves
    // it to direction, where 1 means destination. A non-empty target that differs from the pick
    // then switches to the other endpoint, even if it matches neither.
    const Case cases[] = {
        {"source by default", 0, 0, "", "10.0.0.1"},
        {"to_server keeps the source", 0, 2, "", "10.0.0.1"},
        {"to_client picks the destination", 0, 1, "", "10.0.0.2"},
        {"flip true picks the destination", 2, 0, "", "10.0.0.2"},
        {"flip false ignores direction", 1, 1, "", "10.0.0.1"},
        {"target equal to pick keeps it", 0, 0, "10.0.0.1", "10.0.0.1"},
        {"target equal to destination wins", 0, 0, "10.0.0.2", "10.0.0.2"},
        {"target destination wins over flip", 2, 1, "10.0.0.2", "10.0.0.2"},
        {"target at source wins over to_client", 0, 1, "10.0.0.1", "10.0.0.1"},
        {"unknown target takes the other", 0, 0, "10.9.9.9", "10.0.0.2"},
    };
    for (const Case& c : cases) {
        IdsEvent e = Alert();
        e.flipEndpoints = c.flip;
        e.direction = c.direction;
        e.targetIp = c.target;
        EXPECT_EQ(RateLimiter::PickAddress(e), c.want) << c.name;
    }
}

TEST(RateLimiterTest, PairsAreCountedApart) {
    ManualTime t;
    RateLimiter limiter(1, 10, t.Clock());
    EXPECT_EQ(Next(limiter, Alert("10.0.0.1")), 0);
    EXPECT_EQ(Next(limiter, Alert("10.0.0.3")), 0);                 // other address
    EXPECT_EQ(Next(limiter, Alert("10.0.0.1", "10.0.0.2", 8)), 0);  // other signature
    IdsEvent otherVm = Alert();
    otherVm.vmUuid = "vm-2";
    EXPECT_EQ(Next(limiter, otherVm), 0);
    // Second alert of the first pair: 2 exceeds the maximum of 1, while the other three pairs have
    // not used up its allowance.
    EXPECT_EQ(Next(limiter, Alert("10.0.0.1")), 1);
    EXPECT_EQ(limiter.EntryCount(), 4u);

    IdsEvent noSig = Alert();
    noSig.signatureId = -1;
    EXPECT_EQ(RateLimiter::SignatureKey(noSig), "-1:vm-1");
    noSig.vmUuid.clear();
    // The colon stays when the VM id is empty.
    EXPECT_EQ(RateLimiter::SignatureKey(noSig), "-1:");
}

TEST(RateLimiterTest, ClockFailureReturnsMinusOneUncounted) {
    ManualTime t;
    RateLimiter limiter(1, 10, t.Clock());
    EXPECT_EQ(Next(limiter, Alert()), 0);
    t.ok = false;
    EXPECT_EQ(Next(limiter, Alert()), -1);
    // The failed call neither added to the count nor purged the entry, so the next good read makes
    // it 2 and is limited.
    EXPECT_EQ(limiter.CountOf("7:vm-1", "10.0.0.1"), 1);
    t.ok = true;
    EXPECT_EQ(Next(limiter, Alert()), 1);
}

TEST(RateLimiterTest, PurgeDropsPairsOutsideTheWindow) {
    ManualTime t;
    RateLimiter limiter(5, 10, t.Clock());
    Next(limiter, Alert("10.0.0.1"));
    t.now += 5;
    Next(limiter, Alert("10.0.0.3"));
    t.now += 6;  // first pair last seen 11 s ago, second 6 s ago
    limiter.Purge();
    EXPECT_EQ(limiter.EntryCount(), 1u);
    EXPECT_EQ(limiter.CountOf("7:vm-1", "10.0.0.1"), 0);
    EXPECT_EQ(limiter.CountOf("7:vm-1", "10.0.0.3"), 1);
}

// Addresses chosen by the sender cannot grow the table past its bound; the pair that makes
// room is the one seen longest ago, so a pair under a storm keeps its count.
TEST(RateLimiterTest, TableIsBoundedAndEvictsTheLeastRecentlySeenPair) {
    ManualTime t;
    // The clock stands still here, so Purge removes nothing and only the bound of 4 evicts.
    // Timestamps are all equal, so recency has to come from the order of arrival.
    RateLimiter limiter(2, 600, t.Clock(), 4);
    for (int i = 0; i < 3; ++i) Next(limiter, Alert("10.0.0.1"));
    for (int i = 0; i < 1000; ++i) {
        Next(limiter, Alert("10.1." + std::to_string(i)));
        if (i % 2 == 0) {
            // At most two new pairs arrive between these calls, too few to push this one out of
            // four places. Had it been evicted, its count would restart at 1 and return 0.
            EXPECT_EQ(Next(limiter, Alert("10.0.0.1")), 1) << i;
        }
    }
    EXPECT_EQ(limiter.EntryCount(), 4u);
    // 1,001 distinct pairs less the 4 kept leaves 997 evictions.
    EXPECT_GE(limiter.EvictedCount(), 997u);
}

// Signature key and address are joined so that no choice of texts makes two pairs one.
TEST(RateLimiterTest, KeyTextsCannotCollide) {
    ManualTime t;
    RateLimiter limiter(1, 10, t.Clock());
    // Plain concatenation would give "7:a" + "b1" and "7:ab" + "1", both "7:ab1"; the second alert
    // would then be limited.
    IdsEvent a = Alert("b1", "x");
    a.vmUuid = "a";
    IdsEvent b = Alert("1", "x");
    b.vmUuid = "ab";
    EXPECT_EQ(Next(limiter, a), 0);
    EXPECT_EQ(Next(limiter, b), 0);
    EXPECT_EQ(limiter.EntryCount(), 2u);
}

TEST(EventSummaryTest, PrintsAbsentNumbersAsMinusOne) {
    IdsEvent e;
    // An unset address prints as empty text but keeps its colon, hence "src::-1".
    EXPECT_EQ(EventSummary(e), "src::-1,dest::-1,prot:,sig:-1,sev:-1,vmId:,");
    e = Alert();
    e.srcPort = 53;
    e.destPort = 80;
    e.proto = "TCP";
    e.severity = 2;
    EXPECT_EQ(EventSummary(e), "src:10.0.0.1:53,dest:10.0.0.2:80,prot:TCP,sig:7,sev:2,vmId:vm-1,");
}

}  // namespace
}  // namespace IdsEvtEng
