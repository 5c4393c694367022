/*
 * Runs a metrics collector over registries of frequency counters and reads back the JSON lines it
 * writes, then checks period parsing, an unwritable file, collection on the collector's own thread
 * and JSON escaping. The collector tests that gather data attach counters, add events, then either
 * call CollectNow or wait for the schedule, and read the closed counts with snapshot(false). The
 * collector works on a registry it is handed, so each test declares the registry first and thereby
 * destroys it last.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/json_line_serializer.h"
#include "platform/metrics/metrics_collector.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::metrics {
namespace {

// A file that cannot be opened gives an empty string, since nothing is streamed into s.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

FrequencyCounter* AddCounter(MetricRegistry& registry, const std::string& name, const std::string& tags) {
    MetricKey key = registry.key(name, tags);
    // The entry's mutex is held while the value is attached. The lock is declared after key, so it
    // is released before key is destroyed.
    std::lock_guard<std::mutex> lock(key.mutex());
    auto* counter = new FrequencyCounter();
    key.set_value(counter);
    // The caller gets a plain pointer for adding events and reading snapshots; it must not delete
    // it or use it after the registry is gone.
    return counter;
}

// A provider as the run-time layer offers it: the collector needs only metrics().
struct FakeProviderView {
    MetricRegistry& metrics() { return registry; }
    MetricRegistry& registry;
};

TEST(MetricsCollector, WritesEveryClosedPeriodAsOneJsonLine) {
    MetricRegistry registry;
    FrequencyCounter* a = AddCounter(registry, "a/freq", "");
    FrequencyCounter* b = AddCounter(registry, "b/freq", "app=x\"y");
    // An entry without a value produces no line and is not counted, so CollectNow below returns 2
    // and not 3.
    registry.key("no/value");
    a->event(5);
    b->event(2);

    test_support::TempDir tmp("metrics_collector");
    std::string file = tmp.Path("metrics.jsonl");
    boost::property_tree::ptree config;
    config.put("file", file);
    FakeProviderView provider{registry};
    MetricsCollector collector(provider, config);
    EXPECT_EQ(collector.period_ms(), MetricsCollector::kDefaultPeriodMs);

    EXPECT_EQ(collector.CollectNow(), 2u);
    std::string text = ReadFile(file);
    std::istringstream lines(text);
    std::string line1, line2, extra;
    ASSERT_TRUE(std::getline(lines, line1));
    ASSERT_TRUE(std::getline(lines, line2));
    EXPECT_FALSE(std::getline(lines, extra));
    // Only the start of the line is compared, because the rate that follows depends on how long
    // the period lasted.
    EXPECT_EQ(line1.rfind("{\"name\":\"a/freq\",\"tags\":\"\",\"type\":" +
                              std::to_string(FrequencyCounter::kTypeCode) +
                              ",\"units\":\"\",\"text\":\"f~num: 5, f~rate: ",
                          0),
              0u)
        << line1;
    EXPECT_NE(line1.find(",\"f~num\":5,\"f~rate\":"), std::string::npos) << line1;
    // The quote in the tag x"y must reach the file as x\"y, or it would end the JSON string early.
    EXPECT_NE(line2.find("\"tags\":\"app=x\\\"y\""), std::string::npos) << line2;
    EXPECT_EQ(line2.back(), '}');

    // A second period appends; the first period is no longer the collected one.
    a->event(1);
    EXPECT_EQ(collector.CollectNow(), 2u);
    EXPECT_EQ(a->snapshot(false).count, 1u);
    // b had no event in the second period, yet that period is closed too: its count becomes 0
    // instead of staying at 2.
    EXPECT_EQ(b->snapshot(false).count, 0u);
    EXPECT_NE(ReadFile(file).find("\"f~num\":1,"), std::string::npos);
}

TEST(MetricsCollector, ConfigurationOutsideItsRangeFallsBack) {
    struct Case {
        const char* period;
        long expected;
    };
    // A usable number is taken as it is (250). One that is too small, negative, followed by a
    // unit, empty or too long for 64 bits gives the default instead of an error.
    const Case cases[] = {
        {"250", 250},
        {"99", MetricsCollector::kDefaultPeriodMs},
        {"-5", MetricsCollector::kDefaultPeriodMs},
        {"10s", MetricsCollector::kDefaultPeriodMs},
        {"", MetricsCollector::kDefaultPeriodMs},
        {"99999999999999999999999", MetricsCollector::kDefaultPeriodMs},
    };
    MetricRegistry registry;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        boost::property_tree::ptree config;
        config.put("period_ms", c.period);
        MetricsCollector collector(registry, config);
        EXPECT_EQ(collector.period_ms(), c.expected);
    }
}

TEST(MetricsCollector, UnwritableFileStillClosesPeriods) {
    MetricRegistry registry;
    FrequencyCounter* a = AddCounter(registry, "a/freq", "");
    a->event(3);
    boost::property_tree::ptree config;
    test_support::TempDir tmp("metrics_collector");
    config.put("file", tmp.Path("missing/dir/metrics.jsonl"));
    MetricsCollector collector(registry, config);
    EXPECT_EQ(collector.CollectNow(), 1u);
    EXPECT_EQ(a->snapshot(false).count, 3u);
    // The result counts the values whose period was closed, not the lines written, so it stays 1
    // although the file cannot be opened.
    EXPECT_EQ(collector.CollectNow(), 1u);
}

TEST(MetricsCollector, OwnThreadCollectsOnSchedule) {
    MetricRegistry registry;
    FrequencyCounter* a = AddCounter(registry, "a/freq", "");
    a->event(4);
    boost::property_tree::ptree config;
    config.put("period_ms", 100);
    MetricsCollector collector(registry, config);
    // Waits on the collector's real thread, bounded well above one period.
    EXPECT_TRUE(test_support::Eventually([&] { return a->snapshot(false).count == 4u; }));
    EXPECT_EQ(a->snapshot(false).count, 4u);
}

TEST(JsonLineSerializer, EscapesTextsAndNonFiniteNumbers) {
    JsonLineSerializer s("n\\a\nme", "t\x01", 7);
    s.units("u\"");
    s.text("tab\there");
    // The largest 64-bit value has to keep every digit; a detour through double would round it up
    // to 18446744073709551616.
    s.aggregate("i", uint64_t{18446744073709551615ULL});
    s.aggregate("d", 0.5);
    // JSON has no notation for NaN, so null keeps the line parseable.
    s.aggregate("nan", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(s.line(),
              "{\"name\":\"n\\\\a\\nme\",\"tags\":\"t\\u0001\",\"type\":7,\"units\":\"u\\\"\","
              "\"text\":\"tab\\there\",\"i\":18446744073709551615,\"d\":0.5,\"nan\":null}");
}

}  // namespace
}  // namespace zem::metrics
