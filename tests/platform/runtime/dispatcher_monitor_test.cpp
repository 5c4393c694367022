// The dispatcher watchdog on the manual clock: a dispatcher that runs its work is never
// reported; one that stops is reported once per stall, with how long it has been blocked.
#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/dispatcher_monitor.h"
#include "platform/runtime/manual_dispatcher.h"
#include "platform/runtime/manual_timer_factory.h"

namespace zem {
namespace {

using std::chrono::seconds;

struct Report {
    Dispatcher* dispatcher;
    long seconds;
};

TEST(DispatcherMonitor, ReportsAStuckDispatcherOncePerStall) {
    ManualTimerFactory clock;
    ManualDispatcher healthy, stuck;
    std::vector<Report> reports;
    auto monitor = DispatcherMonitorFactory::Create(
        {&healthy, &stuck},
        [&](Dispatcher* d, long secs) {
            reports.push_back({d, secs});
        },
        DispatcherMonitorOptions(900, 60), clock);

    // The healthy one runs its queue every simulated minute; the stuck one never does.
    for (int minute = 0; minute < 20; ++minute) {
        clock.Advance(seconds(60));
        healthy.RunPending();
    }
    // First probe at 60 s; blocked for 900 s at 960 s, reported at that check.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].dispatcher, &stuck);
    EXPECT_EQ(reports[0].seconds, 900);

    // Runs again: the next stall is a new one and is reported again.
    stuck.RunPending();
    for (int minute = 0; minute < 16; ++minute) {
        clock.Advance(seconds(60));
        healthy.RunPending();
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].dispatcher, &stuck);
    EXPECT_GE(reports[1].seconds, 900);
}

TEST(DispatcherMonitor, DroppingTheHandleStopsChecks) {
    ManualTimerFactory clock;
    ManualDispatcher stuck;
    int reports = 0;
    auto monitor = DispatcherMonitorFactory::Create(
        {&stuck}, [&](Dispatcher*, long) { ++reports; }, DispatcherMonitorOptions(120, 60), clock);
    clock.Advance(seconds(60));
    EXPECT_EQ(stuck.PendingCount(), 1u);  // the probe
    monitor.reset();
    clock.Advance(seconds(3600));
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(clock.PendingCount(), 0u);
    EXPECT_EQ(stuck.RunPending(), 1u);  // a late probe after the monitor is gone is harmless
}

}  // namespace
}  // namespace zem
