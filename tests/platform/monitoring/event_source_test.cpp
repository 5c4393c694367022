// The monitoring stand-in: configuration handed to a source's callback on the library's thread
// after Start and on change, polls, alarm instances and deleted entities, and the control
// socket that zem-monitor-ctl speaks to (a real Unix socket and the real script).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/monitoring/event_source.h"
#include "platform/monitoring/event_source_control.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/thread_state.h"

namespace {

using namespace zem::monitoring;
using zem::test_support::Eventually;

// The control socket opens as the process creates its first source: name it before any test.
zem::test_support::TempDir& ControlDir() {
    // Built on first use, which is the initializer below, so the directory exists before main
    // runs.
    static zem::test_support::TempDir dir("monitoring");
    return dir;
}
// The constant exists for its initializer, which sets the environment variable during static
// initialization. The last argument 1 replaces a value inherited from the shell.
const bool kControlNamed = [] {
    setenv(kMonitoringControlEnv, ControlDir().Path("monitoring.ctl").c_str(), 1);
    return true;
}();

// Filled on the library's thread and read by the test, so mu must be held for every access,
// including polls, which the callback increments directly.
struct Recorded {
    std::mutex mu;
    std::vector<EventTypeCfgSampleChg> changes;
    std::vector<std::thread::id> threads;
    int polls = 0;

    // Appends all n changes but one thread id per call, so the two vectors can differ in length.
    void Add(const EventTypeCfgSampleChg* c, int n) {
        std::lock_guard<std::mutex> guard(mu);
        changes.insert(changes.end(), c, c + n);
        threads.push_back(std::this_thread::get_id());
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(mu);
        return changes.size();
    }
};

// Just the first and last bytes are set, so Entity(1) reads ab000000-0000-0000-0000-000000000001
// as text.
EntityUuid Entity(uint8_t last) {
    EntityUuid e{};
    e[0] = 0xab;
    e[15] = last;
    return e;
}

class EventSourceTest : public ::testing::Test {
  protected:
    // The control state is reached through static functions and shared by the whole process, so it
    // is reset on both sides of a test to keep instances and settings from leaking into the next.
    void SetUp() override { EventSourceControl::Reset(); }
    void TearDown() override { EventSourceControl::Reset(); }
};

TEST_F(EventSourceTest, ConfigurationArrivesOnTheLibraryThreadAfterStartAndOnChange) {
    Recorded rec;
    EventSourceAPI source;
    ASSERT_TRUE(source.CreateEx({"IdpsHostAlarm", 33}));
    // The callback refers to rec, which is declared before source and therefore still exists while
    // source is being destroyed.
    ASSERT_TRUE(source.SetConfigCallback([&](const EventTypeCfgSampleChg* c, int n) {
        rec.Add(c, n);
        return 0;
    }));
    EventSourceControl::Configure(33, 13, true, 90);  // before Start: kept, not delivered
    // Waiting first gives the zero below its meaning; otherwise it could pass merely because a
    // delivery had not run yet.
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    EXPECT_EQ(rec.Count(), 0u);

    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    {
        std::lock_guard<std::mutex> guard(rec.mu);
        ASSERT_EQ(rec.changes.size(), 7u);  // every event type of feature 33
        // Start delivers all seven event types although one was configured, and the entry for
        // event 13 carries the values kept from before Start.
        EXPECT_EQ(rec.changes[0].eventId, 13);
        EXPECT_TRUE(rec.changes[0].disabled);
        EXPECT_EQ(rec.changes[0].threshold, 90u);
        EXPECT_NE(rec.threads[0], std::this_thread::get_id());
    }
    EventSourceControl::Configure(33, 15, false, 75);
    EventSourceControl::Configure(13, 3, true, 0);  // another feature: not this source's
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    // This guard is declared after source, so it unlocks before source is destroyed. Destruction
    // waits for a running callback, and that callback may need mu.
    std::lock_guard<std::mutex> guard(rec.mu);
    // Seven changes from Start plus one for event 15 make 8; the change for feature 13 adds
    // nothing.
    ASSERT_EQ(rec.changes.size(), 8u);
    EXPECT_EQ(rec.changes.back().eventId, 15);
    EXPECT_EQ(rec.changes.back().threshold, 75u);
}

TEST_F(EventSourceTest, InstancesAreRaisedClearedAndWithdrawnPerEntity) {
    const EventSourceHandle h = EventSource_CreateEx({"PelgiZemKorvel", 13});
    ASSERT_NE(h, 0u);
    const EntityUuid a = Entity(1), b = Entity(2);
    EXPECT_EQ(EventSource_SetEventInstanceSample(h, 3, a.data(), true, "{\"entity_id\":\"a\"}"), 0);
    EXPECT_EQ(EventSource_SetEventInstanceSample(h, 3, b.data(), true, nullptr), 0);
    // Clearing b leaves it on record as inactive. That is why one instance is active, two are
    // known and three samples were counted.
    EXPECT_EQ(EventSource_SetEventInstanceSample(h, 3, b.data(), false, nullptr), 0);
    auto active = EventSourceControl::ActiveInstances();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].entity, EntityToString(a));
    EXPECT_EQ(active[0].entity, "ab000000-0000-0000-0000-000000000001");
    EXPECT_EQ(active[0].context, "{\"entity_id\":\"a\"}");
    EXPECT_EQ(EventSourceControl::Instances().size(), 2u);
    EXPECT_EQ(EventSourceControl::SampleCount(), 3u);

    const EntityUuid both[2] = {a, b};
    EXPECT_EQ(EventSource_UpdateDeletedEntities(h, 3, both, 2), 0);
    EXPECT_TRUE(EventSourceControl::Instances().empty());
    auto deleted = EventSourceControl::Deleted();
    ASSERT_EQ(deleted.size(), 2u);
    // Each deletion record carries the size of the call it came in, so both entities of this call
    // show 2.
    EXPECT_EQ(deleted[0].batch, 2u);
    EXPECT_EQ(deleted[0].source, "PelgiZemKorvel");

    EventSource_Destroy(h);
    // After Destroy the handle is refused with a non-zero result.
    EXPECT_NE(EventSource_SetEventInstanceSample(h, 3, a.data(), true, nullptr), 0);
    EXPECT_NE(EventSource_Start(h), 0);
    EventSource_Destroy(h);  // twice: ignored
}

TEST_F(EventSourceTest, RefusedCallsAndAScriptedCreationFailure) {
    // The scripted failure applies to one creation: the next line gets handle 0, while the same
    // arguments succeed further down.
    EventSourceControl::FailNextCreate();
    EXPECT_EQ(EventSource_CreateEx({"PelgiZemKorvel", 13}), 0u);
    EXPECT_EQ(EventSource_CreateEx({"", 13}), 0u);
    const EventSourceHandle h = EventSource_CreateEx({"PelgiZemKorvel", 13});
    ASSERT_NE(h, 0u);
    EXPECT_NE(EventSource_SetConfigCallback(h, nullptr), 0);
    EXPECT_NE(EventSource_SetConfigCallback(h + 1000, [](const EventTypeCfgSampleChg*, int) { return 0; }),
              0);
    EXPECT_NE(EventSource_SetEventInstanceSample(h, 3, nullptr, true, nullptr), 0);
    EXPECT_NE(EventSource_UpdateDeletedEntities(h, 3, nullptr, 1), 0);
    EventSource_Destroy(h);
}

TEST_F(EventSourceTest, DestroyWaitsForTheSourcesRunningCallback) {
    // inside tells the test that the callback has begun, and release lets it return.
    std::atomic<bool> inside{false}, release{false};
    // Held by pointer so that another thread can destroy the source while its callback is still
    // running.
    auto source = std::make_unique<EventSourceAPI>();
    ASSERT_TRUE(source->CreateEx({"ctxteng_ids_poll", 33}));
    ASSERT_TRUE(source->SetPollCallback([&] {
        inside = true;
        while (!release) std::this_thread::yield();
    }));
    ASSERT_TRUE(EventSourceControl::Poll("ctxteng_ids_poll"));
    // The destroy must not start before the callback is inside, or there would be nothing for it
    // to wait on.
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    std::atomic<bool> destroyed{false};
    std::atomic<pid_t> destroyer{0};
    std::thread t([&] {
        // Published before the reset so the test can inspect this thread while it is blocked; 0
        // means it has not got this far.
        destroyer = zem::test_support::ThreadId();
        source.reset();
        destroyed = true;
    });
    // The destroy is blocked waiting for the callback (a destroy that did not wait ends instead).
    EXPECT_TRUE(Eventually([&] {
        // A destroy that finishes early also ends the wait, so the check below fails at once
        // instead of after a timeout. SYS_futex is the Linux call in which threads sleep on
        // mutexes and condition variables.
        return destroyed.load() || (destroyer != 0 && zem::test_support::BlockedIn(destroyer, {SYS_futex}));
    }));
    EXPECT_FALSE(destroyed.load());
    // Must come before the join: the callback spins until release is set, and the destroying
    // thread waits for the callback.
    release = true;
    t.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(EventSourceControl::Poll("ctxteng_ids_poll"));
}

TEST_F(EventSourceTest, TheControlScriptListsConfiguresPollsAndShowsInstances) {
    Recorded rec;
    EventSourceAPI source;
    ASSERT_TRUE(source.CreateEx({"PelgiZemKorvel", 13}));
    source.SetConfigCallback([&](const EventTypeCfgSampleChg* c, int n) {
        rec.Add(c, n);
        return 0;
    });
    source.SetPollCallback([&] {
        std::lock_guard<std::mutex> guard(rec.mu);
        ++rec.polls;
    });
    ASSERT_TRUE(source.Start());
    source.SetEventInstanceSample(3, Entity(7), true, "{\"entity_id\":\"x\"}");

    const std::string script = std::string(ZEM_SOURCE_DIR) + "/hostsim/run/zem-monitor-ctl";
    const std::string out = ControlDir().Path("out.txt");
    // Both output streams go to out, which each run overwrites, so output() shows the latest
    // command alone. A result of 0 means the script exited successfully.
    auto run = [&](const std::string& args) {
        return system(
            (script + " --socket " + ControlDir().Path("monitoring.ctl") + " " + args + " >" + out + " 2>&1")
                .c_str());
    };
    auto output = [&] {
        // A file that cannot be opened gives an empty text, and the read loop and the close are
        // skipped.
        FILE* f = fopen(out.c_str(), "r");
        std::string text;
        char buf[512];
        size_t n;
        while (f != nullptr && (n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        if (f != nullptr) fclose(f);
        return text;
    };
    ASSERT_EQ(run("list"), 0) << output();
    EXPECT_NE(output().find(" PelgiZemKorvel feature=13 started=1"), std::string::npos) << output();
    ASSERT_EQ(run("instances"), 0);
    EXPECT_NE(output().find("PelgiZemKorvel 3 ab000000-0000-0000-0000-000000000007 {\"entity_id\":\"x\"}"),
              std::string::npos)
        << output();
    // The arguments are feature, event, disabled and threshold, so event 3 becomes disabled with
    // threshold 5.
    ASSERT_EQ(run("configure 13 3 1 5"), 0) << output();
    ASSERT_EQ(run("poll PelgiZemKorvel"), 0) << output();
    // The script's success does not prove the callbacks have finished, so the test waits before it
    // reads rec.
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    {
        std::lock_guard<std::mutex> guard(rec.mu);
        // The first change came with Start and the second from the configure command, hence index
        // 1 below.
        ASSERT_EQ(rec.changes.size(), 2u);
        EXPECT_TRUE(rec.changes[1].disabled);
        EXPECT_EQ(rec.changes[1].threshold, 5u);
        EXPECT_EQ(rec.polls, 1);
    }
    EXPECT_NE(run("configure 13 x"), 0);
    EXPECT_NE(output().find("usage: configure"), std::string::npos);
    EXPECT_NE(run("poll nobody"), 0);
    EXPECT_NE(run("frobnicate"), 0);
    // Calls the command handler directly, without script or socket, and shows that an event number
    // of 70000 gets the usage error.
    EXPECT_EQ(EventSourceControl::Command("configure 13 70000 0 0"),
              "err usage: configure <feature> <event> <disabled 0|1> <threshold>\n");
}

}  // namespace
