/*
 * Checks that a registry maps each pair of name and tags to one entry, that a value attached
 * through one key is seen through later keys, and that lookups from several threads agree. The
 * tests recognise an entry by the address of its mutex, and hold that mutex whenever they set or
 * read a key's value.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/metric_registry.h"

namespace zem::metrics {
namespace {

TEST(MetricRegistry, KeysOfOneIdShareOneEntry) {
    MetricRegistry registry;
    struct Case {
        const char* name;
        const char* tags;
        const char* otherName;
        const char* otherTags;
        bool shared;
    };
    // Tags are part of the identity: one name with app=zema and with app=ctxt makes two entries,
    // and so does a name with and without tags.
    const Case cases[] = {
        {"work_group/queue/length", "", "work_group/queue/length", "", true},
        {"pmq/connection/establish", "app=zema", "pmq/connection/establish", "app=zema", true},
        {"pmq/connection/establish", "app=zema", "pmq/connection/establish", "app=ctxt", false},
        {"pmq/connection/establish", "", "pmq/connection/establish", "app=zema", false},
        {"a/b", "", "a/c", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "{" + c.tags + "} vs " + c.otherName + "{" + c.otherTags + "}");
        MetricKey a = registry.key(c.name, c.tags);
        MetricKey b = registry.key(c.otherName, c.otherTags);
        EXPECT_EQ(&a.mutex() == &b.mutex(), c.shared);
        EXPECT_EQ(a.id() == b.id(), c.shared);
    }
}

TEST(MetricRegistry, AttachedValueIsSeenThroughEveryKeyAndVisited) {
    MetricRegistry registry;
    MetricKey first = registry.key("x/freq");
    // The new key keeps the name and gets its own tags. It is a separate entry, so the value set
    // through first below does not appear under it.
    MetricKey tagged = first.instantiate("app=zema");
    EXPECT_EQ(tagged.name(), "x/freq");
    EXPECT_EQ(tagged.tags(), "app=zema");
    EXPECT_EQ(tagged.id(), "x/freq{app=zema}");
    registry.key("no/value");
    {
        // The inner scope unlocks before second is locked further down. Both keys lead to the same
        // mutex, and locking it twice on one thread would be undefined behaviour.
        std::lock_guard<std::mutex> lock(first.mutex());
        first.set_value(new FrequencyCounter("ev"));
    }
    MetricKey second = registry.key("x/freq");
    {
        std::lock_guard<std::mutex> lock(second.mutex());
        ASSERT_NE(second.value(), nullptr);
        EXPECT_EQ(second.value()->type(), FrequencyCounter::kTypeCode);
    }
    std::vector<std::string> visited;
    registry.for_each([&](const std::string& name, const std::string& tags, MetricValue& value) {
        visited.push_back(name + "|" + tags + "|" + std::to_string(value.type()));
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"x/freq||" + std::to_string(FrequencyCounter::kTypeCode)}));
    // Three entries exist, x/freq, its tagged form and no/value, but only the one holding a value
    // was visited.
    EXPECT_EQ(registry.size(), 3u);

    // The value outlives every key: the registry keeps it.
    first.release();
    second.release();
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(first.id(), "");
    MetricKey again = registry.key("x/freq");
    std::lock_guard<std::mutex> lock(again.mutex());
    EXPECT_NE(again.value(), nullptr);
}

TEST(MetricRegistry, ConcurrentLookupsAgreeOnTheEntry) {
    MetricRegistry registry;
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes just its own element and needs no
    // lock; the joins make the writes visible here.
    std::vector<std::mutex*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) registry.key("k/" + std::to_string(n % 17));
            seen[i] = &registry.key("shared").mutex();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
    // n % 17 gives the 17 names k/0 to k/16, and shared is the eighteenth, however many threads
    // asked for them.
    EXPECT_EQ(registry.size(), 18u);
}

}  // namespace
}  // namespace zem::metrics
