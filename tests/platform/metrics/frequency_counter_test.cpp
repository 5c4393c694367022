/*
 * Drives a frequency counter through concurrent increments, a closed period and an empty one, and
 * checks its count, rate, text and serialized form. In these tests snapshot(true) shows the
 * running period and snapshot(false) the last collected one. collect_impl closes the running
 * period into the collected one, while reset_impl empties the running period alone.
 */
#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <thread>
#include <vector>

#include "platform/metrics/frequency_counter.h"

namespace zem::metrics {
namespace {

class RecordingSerializer : public Serializer {
  public:
    void units(const std::string& u) override { out += "units=" + u + ";"; }
    void text(const std::string& t) override { out += "text=" + t + ";"; }
    void aggregate(const char* name, uint64_t v) override {
        out += std::string(name) + "=" + std::to_string(v) + ";";
    }
    // Writes a fixed d in place of the value, because a rate depends on elapsed time and could not
    // be compared exactly.
    void aggregate(const char* name, double) override { out += std::string(name) + "=d;"; }
    std::string out;
};

TEST(FrequencyCounter, ConcurrentEventsAreAllCounted) {
    boost::intrusive_ptr<FrequencyCounter> counter(new FrequencyCounter());
    constexpr int kThreads = 8;
    constexpr int kEvents = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // The threads share the counter without a lock, so one lost update would leave the
            // total under 8 * 20000 = 160000.
            for (int n = 0; n < kEvents; ++n) ++*counter;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter->snapshot(true).count, uint64_t{kThreads} * kEvents);
}

TEST(FrequencyCounter, CollectClosesThePeriod) {
    boost::intrusive_ptr<FrequencyCounter> counter(new FrequencyCounter("events"));
    counter->event(3);
    counter->event();
    counter->collect_impl();
    FrequencyCounter::Slot collected = counter->snapshot(false);
    EXPECT_EQ(collected.count, 4u);
    EXPECT_GT(collected.period_ns, 0u);
    EXPECT_GT(counter->rate(false), 0.0);
    EXPECT_EQ(counter->snapshot(true).count, 0u);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // varying rate open.
    EXPECT_EQ(counter->string(false).rfind("units: events, f~num: 4, f~rate: ", 0), 0u)
        << counter->string(false);

    counter->event(2);
    counter->reset_impl();
    EXPECT_EQ(counter->snapshot(true).count, 0u);
    EXPECT_EQ(counter->snapshot(false).count, 4u);

    RecordingSerializer s;
    counter->serialize_impl(s, false);
    EXPECT_EQ(s.out, "units=events;text=" + counter->string(false) + ";f~num=4;f~rate=d;");
}

TEST(FrequencyCounter, EmptyPeriodHasNoRate) {
    boost::intrusive_ptr<FrequencyCounter> counter(new FrequencyCounter());
    EXPECT_EQ(counter->rate(false), 0.0);
    EXPECT_EQ(counter->string(false), "f~num: 0, f~rate: 0");
}

}  // namespace
}  // namespace zem::metrics
