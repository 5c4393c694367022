/*
 * Drives the counters, the registry handles that share them, the stopwatch that feeds them and the
 * spin lock, and compares the figures they report. A counter keeps two sets of figures:
 * snapshot(true) and string(true) read the period still being filled, and the same calls with
 * false read the one closed by the last collect_impl(). The counter tests therefore update first,
 * then collect or reset, then read both sets. Handles are tested on a registry local to the test,
 * so names do not meet across tests. The threaded tests join their workers before they compare
 * totals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/logger.h"
#include "framework/metrics/latency_counter.h"
#include "framework/metrics/latency_stopwatch.h"
#include "framework/metrics/metric.h"
#include "framework/metrics/spin_lock.h"
#include "framework/metrics/unit_counter.h"
#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/metric_registry.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/thread_state.h"

namespace zem::metrics {
namespace {

// Joins the calls it receives into one string in the order they come, so a test can compare order
// and values at once.
class RecordingSerializer : public Serializer {
  public:
    void units(const std::string& u) override { out += "units[" + u + "] "; }
    void text(const std::string& t) override { out += "text[" + t + "] "; }
    void aggregate(const char* name, uint64_t v) override {
        out += std::string(name) + "=" + std::to_string(v) + " ";
    }
    // The trailing d marks the overload taken: a double 4 is written as 4d and an integer 4 as 4,
    // so an aggregate that changes its type shows up in the text.
    void aggregate(const char* name, double v) override {
        std::ostringstream s;
        s << name << "=" << v << "d ";
        out += s.str();
    }
    std::string out;
};

struct UnitExpect {
    uint64_t value, count, min, max;
};

// The min and max of a snapshot describe the value after each update, not the size of the steps.
void ExpectUnit(const unit_aggregators& s, const UnitExpect& e) {
    EXPECT_EQ(s.value, e.value);
    EXPECT_EQ(s.count, e.count);
    EXPECT_EQ(s.min, e.min);
    EXPECT_EQ(s.max, e.max);
}

TEST(UnitCounter, UpdatesAggregateTheValuesPassedThrough) {
    enum Op { kInc, kDec, kSub3, kAdd2 };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        UnitExpect expect;
        // Null where the snapshot alone is compared.
        const char* text;
    };
    // Unsigned arithmetic wraps modulo 2^64, so 0 - 1 gives this value, and so does 2 - 3.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const Case cases[] = {
        {"one increment", {kInc}, {1, 1, 1, 1}, "v~last: 1, s~num: 1, s~min: 1, s~max: 1"},
        {"two increments", {kInc, kInc}, {2, 2, 1, 2}, "v~last: 2, s~num: 2, s~min: 1, s~max: 2"},
        {"up two, down one", {kInc, kInc, kDec}, {1, 3, 1, 2}, "v~last: 1, s~num: 3, s~min: 1, s~max: 2"},
        {"five updates from 1 to 4", {kInc, kAdd2, kInc, kDec, kDec}, {2, 5, 1, 4}, nullptr},
        {"value 3 after five updates",
         {kInc, kInc, kInc, kInc, kDec},
         {3, 5, 1, 4},
         "v~last: 3, s~num: 5, s~min: 1, s~max: 4"},
        {"wraps below zero", {kDec}, {kMax, 1, kMax, kMax}, nullptr},
        {"subtracting more than the value wraps", {kAdd2, kSub3}, {kMax, 2, 2, kMax}, nullptr},
        {"no update", {}, {0, 0, 0, 0}, "v~last: 0, s~num: 0, s~min: 0, s~max: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<UnitCounter> counter(new UnitCounter());
        // Steps of +1, +2, +1, -1, -1 take the value through 1, 3, 4, 3, 2: last value 2, 5
        // updates, min 1, max 4. Adding 2 counts as one update, not two.
        for (Op op : c.ops) {
            switch (op) {
                case kInc:
                    ++*counter;
                    break;
                case kDec:
                    --*counter;
                    break;
                case kSub3:
                    *counter -= 3;
                    break;
                case kAdd2:
                    *counter += 2;
                    break;
            }
        }
        ExpectUnit(counter->snapshot(true), c.expect);
        if (c.text != nullptr) {
            EXPECT_EQ(counter->string(true), c.text);
        }
        // WrongValueTypeIsLoggedAndThrown expects the same number in decimal, 6442450944, in its
        // message.
        EXPECT_EQ(counter->type(), 0x180000000ULL);
    }
}

TEST(UnitCounter, CollectCarriesTheValueAndResetKeepsIt) {
    boost::intrusive_ptr<UnitCounter> counter(new UnitCounter());
    ++*counter;
    ++*counter;
    ++*counter;
    *counter -= 1;
    // The updates gave 1, 2, 3 and 2, so the closed period holds value 2, count 4, min 1 and max
    // 3. The new period starts from that 2 but without updates, and then min and max read 0.
    counter->collect_impl();
    ExpectUnit(counter->snapshot(false), {2, 4, 1, 3});
    ExpectUnit(counter->snapshot(true), {2, 0, 0, 0});

    ++*counter;
    // The first update of a period sets both min and max, here to 3. If the 0 shown for an empty
    // period were taken as a real minimum, min would stay 0.
    ExpectUnit(counter->snapshot(true), {3, 1, 3, 3});
    counter->collect_impl();
    ExpectUnit(counter->snapshot(false), {3, 1, 3, 3});
    ExpectUnit(counter->snapshot(true), {3, 0, 0, 0});

    *counter -= 2;
    // Clears count, min and max of the open period but leaves the value, 3 - 2 = 1. The closed
    // period is not touched.
    counter->reset_impl();
    ExpectUnit(counter->snapshot(true), {1, 0, 0, 0});
    ExpectUnit(counter->snapshot(false), {3, 1, 3, 3});
    EXPECT_LT(counter->since_reset(), std::chrono::seconds(10));
}

TEST(UnitCounter, SerializesUnitsTextThenAggregates) {
    boost::intrusive_ptr<UnitCounter> plain(new UnitCounter());
    ++*plain;
    RecordingSerializer s;
    // As in snapshot(), true picks the open period; the update has not been collected, so the
    // closed one would miss it.
    plain->serialize_impl(s, true);
    EXPECT_EQ(s.out,
              "units[] text[v~last: 1, s~num: 1, s~min: 1, s~max: 1] v~last=1 s~num=1 s~min=1 s~max=1 ");

    boost::intrusive_ptr<UnitCounter> withUnits(new UnitCounter("items"));
    EXPECT_EQ(withUnits->string(true), "units: items, v~last: 0, s~num: 0, s~min: 0, s~max: 0");
}

TEST(LatencyCounter, SamplesAndPeriods) {
    struct Case {
        const char* name;
        std::vector<uint64_t> samples;
        const char* text;
    };
    // Here last is the newest sample and not a running total. For 5, 1, 9 the sum is 15 and the
    // average 15 / 3 = 5. Without samples the average reads 0, although there is no count to
    // divide by.
    const Case cases[] = {
        {"no sample", {}, "s~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0"},
        {"one sample", {7}, "s~last: 7, s~num: 1, s~min: 7, s~max: 7, s~sum: 7, s~avg: 7"},
        {"three samples", {5, 1, 9}, "s~last: 9, s~num: 3, s~min: 1, s~max: 9, s~sum: 15, s~avg: 5"},
        {"fractional average", {1, 2}, "s~last: 2, s~num: 2, s~min: 1, s~max: 2, s~sum: 3, s~avg: 1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<LatencyCounter> counter(new LatencyCounter());
        EXPECT_EQ(counter->type(), 0xd80000000ULL);
        for (uint64_t s : c.samples) counter->add_sample(s);
        EXPECT_EQ(counter->string(true), c.text);
        counter->collect_impl();
        // The closed period reads the same; the next period starts from zero.
        EXPECT_EQ(counter->string(false), c.text);
        EXPECT_EQ(counter->string(true), "s~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0");
        // Closes a period without samples. The closed figures are replaced by each collect, so
        // they turn to zero as well.
        counter->collect_impl();
        EXPECT_EQ(counter->snapshot(false).count, 0u);
        EXPECT_EQ(counter->snapshot(false).average, 0.0);
    }
}

TEST(LatencyCounter, ResetZeroesTheCurrentSlotAndSerializes) {
    boost::intrusive_ptr<LatencyCounter> counter(new LatencyCounter());
    counter->add_sample(4);
    counter->collect_impl();
    counter->add_sample(10);
    // Drops the sample 10 from the open period; the sample 4 stays in the closed one, which is
    // serialized below. Unlike the value of a UnitCounter, last does not survive.
    counter->reset_impl();
    EXPECT_EQ(counter->snapshot(true).count, 0u);
    EXPECT_EQ(counter->snapshot(true).last, 0u);
    EXPECT_EQ(counter->snapshot(false).count, 1u);

    RecordingSerializer s;
    counter->serialize_impl(s, false);
    EXPECT_EQ(s.out,
              "units[] text[s~last: 4, s~num: 1, s~min: 4, s~max: 4, s~sum: 4, s~avg: 4] "
              "s~last=4 s~num=1 s~min=4 s~max=4 s~sum=4d s~avg=4d ");
}

TEST(Counters, ConcurrentUpdatesLoseNothing) {
    boost::intrusive_ptr<UnitCounter> unit(new UnitCounter());
    boost::intrusive_ptr<LatencyCounter> latency(new LatencyCounter());
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A round makes three updates and raises the value by 1. Over 8 * 20000 = 160000
            // rounds the value must reach 160000 and the count 480000, so a lost update shows in
            // the totals.
            for (int i = 0; i < kRounds; ++i) {
                ++*unit;
                ++*unit;
                *unit -= 1;
                latency->add_sample(static_cast<uint64_t>(t + 1));
                // Reads while other threads write, 20 times per thread. The text is dropped
                // because it differs from run to run.
                if (i % 1000 == 0) (void)unit->string(true);
            }
        });
    }
    for (auto& th : threads) th.join();
    const uint64_t n = uint64_t{kThreads} * kRounds;
    unit_aggregators u = unit->snapshot(true);
    EXPECT_EQ(u.value, n);
    EXPECT_EQ(u.count, 3 * n);
    EXPECT_LE(u.max, n + 1);
    EXPECT_GE(u.max, n);
    latency_aggregators l = latency->snapshot(true);
    EXPECT_EQ(l.count, n);
    EXPECT_EQ(l.min, 1u);
    EXPECT_EQ(l.max, uint64_t{kThreads});
    // Thread t adds t + 1 in each round, which makes 20000 * (1 + ... + 8) = 20000 * 36 = 720000.
    // Whole numbers of this size are exact in a double, so the order of the additions does not
    // matter.
    EXPECT_EQ(l.sum, static_cast<double>(kRounds) * kThreads * (kThreads + 1) / 2);
}

TEST(Counters, CollectWhileUpdatingKeepsEveryUpdateInOnePeriod) {
    boost::intrusive_ptr<LatencyCounter> latency(new LatencyCounter());
    constexpr int kSamples = 200000;
    std::atomic<bool> done{false};
    uint64_t collected = 0;
    // While samples arrive, this thread alone closes periods, so the period it has just closed
    // stays in place until its count is read. A second collector could replace it before that.
    std::thread collector([&] {
        while (!done.load()) {
            latency->collect_impl();
            collected += latency->snapshot(false).count;
        }
    });
    for (int i = 0; i < kSamples; ++i) latency->add_sample(1);
    done.store(true);
    // The join must come before the main thread touches collected, which is a plain integer. The
    // collect after it picks up the samples added since the collector's last round.
    collector.join();
    latency->collect_impl();
    collected += latency->snapshot(false).count;
    EXPECT_EQ(collected, uint64_t{kSamples});
}

TEST(Metric, HandlesOfOneNameShareOneValue) {
    MetricRegistry registry;
    Metric<UnitCounter> a(registry, "work_group/queue/length");
    // The registry can be given by reference or by pointer. Both handles find the entry by its
    // name, so the two increments land on one counter.
    Metric<UnitCounter> b(&registry, "work_group/queue/length");
    ++*a;
    ++*b;
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->snapshot(true).value, 2u);

    Metric<UnitCounter> tagged(registry, "pmq/connection/establish", tags("app", "zema"));
    // Tags are part of the key: the same name with another tag value, or without tags, is a
    // separate counter.
    Metric<UnitCounter> otherTag(registry, "pmq/connection/establish", tags("app", "ctxt"));
    Metric<UnitCounter> untagged(registry, "pmq/connection/establish");
    EXPECT_NE(tagged.get(), otherTag.get());
    EXPECT_NE(tagged.get(), untagged.get());
    EXPECT_EQ(tagged.key().tags(), "app=zema");

    // Moving an untagged handle to its tagged form binds it to the tagged value.
    untagged.instantiate(tags("app", "zema"));
    EXPECT_EQ(untagged.get(), tagged.get());
    EXPECT_EQ(tags("app", "zema").add("k", "v").to_string(), "app=zema,k=v");
    EXPECT_EQ(tags().to_string(), "");
}

TEST(Metric, ValueOutlivesItsHandles) {
    MetricRegistry registry;
    {
        Metric<LatencyCounter> first(registry, "x/latency");
        first->add_sample(3);
    }
    // The first handle is gone by now, so a count of 1 means that the registry keeps the counter
    // alive without any handle.
    Metric<LatencyCounter> second(registry, "x/latency");
    EXPECT_EQ(second->snapshot(true).count, 1u);
}

TEST(Metric, WrongValueTypeIsLoggedAndThrown) {
    struct Case {
        const char* name;
        int libraryLevel;
        bool logged;
    };
    // The library level decides whether the error is logged, not whether it is thrown. At FATAL an
    // ERROR record falls below the threshold and is dropped.
    const Case cases[] = {{"library level error", LOG_LEVEL_ERROR, true},
                          {"library level info", LOG_LEVEL_INFO, true},
                          {"library level fatal", LOG_LEVEL_FATAL, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SyslogCapture capture;
        capture.AtLevel(LOG_LEVEL_INFO).WithLibraryLevel(library_log_level, c.libraryLevel);
        MetricRegistry registry;
        Metric<UnitCounter> unit(registry, "work_group/queue/length");
        // The first number is the type code of the registered counter, the second that of the type
        // asked for.
        const std::string want =
            "Metric: wrong value type (6442450944 != " + std::to_string(FrequencyCounter::kTypeCode) + ")";
        try {
            Metric<FrequencyCounter> freq(registry, "work_group/queue/length");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), want);
        }
        // A second mismatch on the same name throws again and accounts for the second of the two
        // records expected below.
        EXPECT_THROW(Metric<LatencyCounter>(registry, "work_group/queue/length"), std::runtime_error);
        // The value is untouched and still usable through the first handle.
        ++*unit;
        EXPECT_EQ(unit->snapshot(true).value, 1u);

        std::vector<std::string> lines = capture.Messages();
        if (!c.logged) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("errorCode=\"MXLIB200\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("s2comp=\"zem-metrics\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("level=\"ERROR\""), std::string::npos) << lines[0];
    }
}

// A clock the test steps by hand.
struct StepClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<StepClock>;
    // Time moves when a test adds to ticks. The ticks are never set back between cases, which
    // works because a stopwatch depends on the difference between two readings.
    static time_point now() { return time_point(duration(ticks)); }
    static inline int64_t ticks = 0;
};

TEST(LatencyStopwatch, RecordsWholeMicroseconds) {
    struct Case {
        int64_t elapsedNs;
        uint64_t sample;
    };
    const Case cases[] = {{0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {2000, 2}, {2500000, 2500}};
    boost::intrusive_ptr<LatencyCounter> counter(new LatencyCounter());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsedNs);
        {
            // The sample is recorded when the stopwatch leaves this scope, so the clock is stepped
            // inside it. Nanoseconds are cut, not rounded: 1999 gives 1 and 999 gives 0.
            LatencyStopwatchT<LatencyCounter, StepClock> watch(counter.get());
            StepClock::ticks += c.elapsedNs;
        }
        EXPECT_EQ(counter->snapshot(true).last, c.sample);
    }
    // A time cut down to 0 is still a sample, so all six runs are counted.
    EXPECT_EQ(counter->snapshot(true).count, std::size(cases));
}

TEST(LatencyStopwatch, MeasuresOnTheSteadyClockThroughAHandle) {
    MetricRegistry registry;
    Metric<LatencyCounter> latency(registry, "x/processing_time");
    {
        LatencyStopwatch watch(latency);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    latency_aggregators s = latency->snapshot(true);
    EXPECT_EQ(s.count, 1u);
    // A sleep of 2 ms may last much longer than 2000 microseconds, so there is no upper bound.
    EXPECT_GE(s.last, 2000u);
    { LatencyStopwatch nothing(static_cast<LatencyCounter*>(nullptr)); }
    // A stopwatch on a null counter records nothing, so the count is still 1.
    EXPECT_EQ(latency->snapshot(true).count, 1u);
}

TEST(SpinLock, ExcludesOtherThreads) {
    SpinLock lock;
    uint64_t guarded = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<SpinLock> g(lock);
                // This is a plain integer: two threads inside the lock at once could lose an
                // increment and leave the total below 8 * 50000 = 400000.
                ++guarded;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(guarded, uint64_t{kThreads} * kRounds);

    ASSERT_TRUE(lock.try_lock());
    // The lock is not recursive: try_lock() fails even for the thread that holds it.
    EXPECT_FALSE(lock.try_lock());
    std::atomic<bool> acquired{false};
    std::atomic<pid_t> waiterTid{0};
    std::thread waiter([&] {
        // Set before lock(), because the thread cannot report its id once it waits there.
        waiterTid = test_support::ThreadId();
        lock.lock();
        acquired.store(true);
        lock.unlock();
    });
    // The waiter is in its contended loop, sleeping between tries.
    ASSERT_TRUE(test_support::Eventually([&] {
        // If the waiter got in despite the held lock, acquired ends the wait at once and the next
        // check fails. Otherwise it must be seen asleep in one of the two system calls.
        return acquired || test_support::BlockedIn(waiterTid, {SYS_nanosleep, SYS_clock_nanosleep});
    }));
    EXPECT_FALSE(acquired.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

}  // namespace
}  // namespace zem::metrics
