// The VM-record query against the database simulator on a manual clock of its own: the answer
// of a query that timed out never wakes the query after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "app/zemda/tarndb_writers.h"
#include "hostsim/tarndb/tarndb_sim.h"
#include "platform/rpc/timer_factory_scheduler.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/thread_state.h"
#include "tests/tarndb/tarndb_test_server.h"

namespace ZemUlvoDa {
namespace {

using namespace std::chrono_literals;
using zem::test_support::Eventually;
using zem::test_support::Ready;

// The answer of a query whose callback passed its id check just before the query timed out
// signals before the next query resets the signal, never after it: the next query waits for its
// own answer. That callback is held at its signal until the next query waits for its answer (had
// it signalled after the reset) or until its own query, ending, waits for the callback's lock (it
// signals under that lock); the next query's answer waits for the simulator's clock.
TEST(VmConfigQuery, AnAnswerThatCameAsItsQueryTimedOutNeverWakesTheNextQuery) {
    zem::test_support::SyslogCapture log;
    zem::ManualTimerFactory simClock;
    zem::rpc::TimerFactoryScheduler scheduler(simClock);
    zem::hostsim::tarndb::TarnDbSimOptions options;
    options.endpoint = "tcp://127.0.0.1:0";
    options.scheduler = &scheduler;
    zem::hostsim::tarndb::TarnDbSim sim(options);
    ASSERT_TRUE(sim.Start());
    zem::tarndb::testing::ClientSide side;
    side.Make(sim.endpoint().text())->StartAsync();
    ASSERT_TRUE(side.EventuallyAdvancing(
        [&] { return side.client->state() == zem::tarndb::TarnDbClient::CONNECTED; }, 30s));
    TarnDBConnectionHandler& channel = TarnDBConnectionHandler::GetInstance();
    channel.connect(side.client);
    channel.SetTryWaitForTest(20ms);

    std::atomic<pid_t> firstQuerier{0};
    std::atomic<pid_t> nextQuerier{0};
    std::atomic<int> signals{0};
    std::atomic<bool> heldUntilItCould{false};
    channel.SetSignalHookForTest([&] {
        if (signals++ != 0) return;
        heldUntilItCould = Eventually([&] {
            // The first query, done waiting, wants the callback's lock (a thread blocked on any
            // other lock may not have begun its wait yet); or the next query waits for its
            // answer on the channel's signal.
            const pid_t first = firstQuerier.load();
            const pid_t next = nextQuerier.load();
            return (first != 0 && zem::test_support::BlockedOnLockOf(
                                      first, &VmConfigMsgHandler::CallbackMutex(), sizeof(std::mutex))) ||
                   (next != 0 && zem::test_support::BlockedOnLockOf(next, &channel, sizeof(channel)));
        });
    });
    VmConfigMsgHandler vms;
    const tarvex::zem::tarndb::VmConfigMsg every;
    std::future<bool> first = std::async(std::launch::async, [&] {
        firstQuerier = zem::test_support::ThreadId();
        return vms.Get(every);
    });
    ASSERT_TRUE(Ready(first));
    EXPECT_FALSE(first.get()) << "the first query did not time out";

    // The next query, its answer held on the simulator's clock until it waits for it.
    ASSERT_TRUE(sim.faults().Delay("Get", 1000ms));
    channel.SetTryWaitForTest(10s);
    std::future<bool> second = std::async(std::launch::async, [&] {
        nextQuerier = zem::test_support::ThreadId();
        return vms.Get(every);
    });
    EXPECT_TRUE(Eventually([&] {
        return (sim.CallCount("Get") == 2 && simClock.PendingCount() == 1) ||
               second.wait_for(0s) == std::future_status::ready;
    }));
    simClock.Advance(1000ms);
    ASSERT_TRUE(Ready(second));
    EXPECT_TRUE(second.get()) << "the next query did not wait for its own answer";
    EXPECT_TRUE(heldUntilItCould.load());
    EXPECT_EQ(log.Count("GET VmConfigMsg callback error."), 0u) << log.All();
    channel.SetSignalHookForTest(nullptr);
    channel.Reset();
}

}  // namespace
}  // namespace ZemUlvoDa
