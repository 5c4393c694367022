// The reset handshake and source sync on a stepped clock: back-off through refused, withheld and
// stale answers, then one source sync naming every source, resent until acknowledged.
#include "app/alarmsprovider/collector_sync_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
using Clock = CollectorSyncMachine::Clock;

// The machine's surroundings: node ids, the collector link and the connected sources.
struct Port : CollectorSyncPort {
    std::string node = "11111111-2222-3333-4444-555555555555";
    std::string endpoint = "11111111-2222-3333-4444-555555555555";
    bool sendOk = true;
    std::vector<std::pair<Clock, std::string>> resets;  // (time, correlation id)
    std::vector<std::pair<std::vector<std::string>, std::string>> sourceSyncs;
    int resetSucceeded = 0;
    std::set<std::string> connected;
    Clock now{0};

    std::string NodeUuid() override { return node; }
    std::string EndpointId() override { return endpoint; }
    bool SendResetRequest(const std::string&, const std::string&, const std::string& id) override {
        if (sendOk) resets.push_back({now, id});
        return sendOk;
    }
    bool SendSourceSyncRequest(const std::vector<std::string>& ids, const std::string& id) override {
        if (sendOk) sourceSyncs.push_back({ids, id});
        return sendOk;
    }
    void OnResetSucceeded() override { ++resetSucceeded; }
    void CollectSourceIds(std::set<std::string>& ids) override {
        ids.insert(connected.begin(), connected.end());
    }
};

// Steps the clock from wakeup to wakeup until `until`, as the provider's timer does.
void RunUntil(CollectorSyncMachine& m, Port& port, Clock until) {
    for (;;) {
        auto next = m.NextWakeup();
        if (!next || *next > until) break;
        port.now = *next;
        m.Run(*next);
    }
    port.now = until;
}

TEST(CollectorSyncMachineTest, ResetBacksOffFrom625msTo60sThroughRefusedWithheldAndStaleAnswers) {
    Port port;
    CollectorSyncMachine m(&port);
    m.Start(0ns);
    EXPECT_EQ(*m.NextWakeup(), 625ms);
    RunUntil(m, port, 10min);
    // 625, 1250, 2500, ... capped at 60 s: the gaps between requests.
    std::vector<Clock> gaps;
    for (size_t i = 1; i < port.resets.size(); ++i)
        gaps.push_back(port.resets[i].first - port.resets[i - 1].first);
    ASSERT_GE(gaps.size(), 9u);
    EXPECT_EQ(port.resets[0].first, 625ms);
    EXPECT_EQ(gaps[0], 1250ms);
    EXPECT_EQ(gaps[1], 2500ms);
    EXPECT_EQ(gaps[5], 40000ms);
    EXPECT_EQ(gaps[6], 60000ms);
    EXPECT_EQ(gaps.back(), 60000ms);

    // Refused, stale and unknown answers change nothing; each retry takes a new id.
    const std::string current = port.resets.back().second;
    const std::string stale = port.resets[port.resets.size() - 2].second;
    EXPECT_NE(current, stale);
    EXPECT_FALSE(m.OnResetResponse(current, false, port.now));
    EXPECT_FALSE(m.OnResetResponse(stale, true, port.now));
    EXPECT_FALSE(m.OnResetResponse("", true, port.now));
    EXPECT_FALSE(m.resetDone());
    EXPECT_EQ(port.resetSucceeded, 0);

    // The matching success ends the retries and starts source sync with every connected source.
    port.connected = {"src-b", "src-a"};
    EXPECT_TRUE(m.OnResetResponse(current, true, port.now));
    EXPECT_TRUE(m.resetDone());
    EXPECT_EQ(port.resetSucceeded, 1);
    ASSERT_EQ(port.sourceSyncs.size(), 1u);
    EXPECT_EQ(port.sourceSyncs[0].first, (std::vector<std::string>{"src-a", "src-b"}));
    const size_t resets = port.resets.size();
    RunUntil(m, port, port.now + 10min);
    EXPECT_EQ(port.resets.size(), resets);
    // A second success (a duplicate) does nothing more.
    EXPECT_FALSE(m.OnResetResponse(current, true, port.now));
    EXPECT_EQ(port.resetSucceeded, 1);
}

TEST(CollectorSyncMachineTest, NoResetIsSentWhileAnIdIsUnknownButRetriesGoOn) {
    Port port;
    port.endpoint.clear();
    CollectorSyncMachine m(&port);
    m.Start(0ns);
    RunUntil(m, port, 5s);
    EXPECT_TRUE(port.resets.empty());
    EXPECT_EQ(m.lastResetDelay(), 5000ms);  // 625, 1250, 2500 fired; the next is armed
    port.endpoint = port.node;
    RunUntil(m, port, 10s);
    ASSERT_EQ(port.resets.size(), 1u);
    EXPECT_EQ(port.resets[0].first, 625ms + 1250ms + 2500ms + 5000ms);
}

TEST(CollectorSyncMachineTest, SourceSyncResendsInFlightIdsWithNewOnesUntilAcknowledged) {
    Port port;
    port.connected = {"a"};
    CollectorSyncMachine m(&port);
    m.Start(0ns);
    RunUntil(m, port, 625ms);
    ASSERT_EQ(port.resets.size(), 1u);
    ASSERT_TRUE(m.OnResetResponse(port.resets[0].second, true, port.now));
    ASSERT_EQ(port.sourceSyncs.size(), 1u);
    const std::string first = port.sourceSyncs[0].second;

    // Added while in flight: sent with the in-flight id at the next tick, under a new id.
    m.AddSource("b");
    RunUntil(m, port, port.now + 10s);
    ASSERT_EQ(port.sourceSyncs.size(), 2u);
    EXPECT_EQ(port.sourceSyncs[1].first, (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(port.sourceSyncs[1].second, first);

    // A late answer to the older request and a refusal keep the ids in flight.
    m.OnSourceSyncResponse(first, true);
    m.OnSourceSyncResponse(port.sourceSyncs[1].second, false);
    RunUntil(m, port, port.now + 10s);
    ASSERT_EQ(port.sourceSyncs.size(), 3u);
    EXPECT_EQ(port.sourceSyncs[2].first, (std::vector<std::string>{"a", "b"}));

    // The matching success empties the set: ticks send nothing until a source is added.
    m.OnSourceSyncResponse(port.sourceSyncs[2].second, true);
    RunUntil(m, port, port.now + 30s);
    EXPECT_EQ(port.sourceSyncs.size(), 3u);
    m.AddSource("c");
    RunUntil(m, port, port.now + 10s);
    ASSERT_EQ(port.sourceSyncs.size(), 4u);
    EXPECT_EQ(port.sourceSyncs[3].first, (std::vector<std::string>{"c"}));
}

TEST(CollectorSyncMachineTest, StopDropsBothDeadlinesAndNothingIsSentAfterwards) {
    Port port;
    CollectorSyncMachine m(&port);
    m.Start(0ns);
    m.Stop();
    EXPECT_FALSE(m.NextWakeup());
    EXPECT_EQ(m.Run(1h), 0);
    EXPECT_TRUE(port.resets.empty());
}

}  // namespace
}  // namespace zem::Korvel
