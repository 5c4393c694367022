// ResyncThread: the script's output grammar as a table, a pass that runs the real script
// (hostsim/zemalumo/resync.py) and carries its entries out through the handler flows, the
// fast doubling after a manager reconnect on the test clock, and a wake-up while the thread ends.
#include "app/zema/ulvo/resync_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/zema/common/util.h"
#include "app/zema/core/zem_manager.h"
#include "framework/util/shutdown_pipe.h"
#include "tests/fixtures/thread_state.h"
#include "tests/fixtures/ulvo_link.h"

namespace zem::zema {
namespace {

using test_support::Eventually;

// The script is taken from the build tree through ZEM_BINARY_DIR, so the tests do not depend on
// the directory they are started from.
const std::string kScript = std::string(ZEM_BINARY_DIR) + "/hostsim/zemalumo/resync.py";

// Flattens the parsed lists into one comparable string, detachments first and attachments after,
// each group in its own order. An expected text therefore checks the order within a group, but
// cannot tell how the two kinds were mixed in the script's output.
std::string Describe(const ResyncItems& items) {
    std::string out;
    for (const auto& d : items.detach) out += "D" + d.ToString() + ";";
    for (const auto& a : items.attach) out += "A" + a.ToString() + ";";
    return out;
}

// Only the exact text "ok" gives kOk; even "ok" with a newline counts as a list, one without
// usable entries. An attach entry is vif, ls, pendo and an optional lp, while a detach entry is
// vif, lp, ls and pendo, all four needed. A malformed entry is dropped on its own and the outcome
// stays kItems, so kItems does not promise that there is anything to do.
TEST(ResyncGrammarTest, OutputsBecomeEntriesOrOutcomes) {
    struct Case {
        const char* output;
        ResyncOutcome outcome;
        const char* entries;
    } cases[] = {
        {"ok", ResyncOutcome::kOk, ""},
        {"", ResyncOutcome::kError, ""},
        {"error: no vc", ResyncOutcome::kError, ""},
        {"ok\n", ResyncOutcome::kItems, ""},
        {"attach|v1|ls1|/vm/a", ResyncOutcome::kItems, "Avif:[v1] ls:[ls1] pendo:[/vm/a] lp:[];"},
        {"attach|v1|ls1|/vm/a|lp1|", ResyncOutcome::kItems, "Avif:[v1] ls:[ls1] pendo:[/vm/a] lp:[lp1];"},
        {"attach|v1|ls1||lp1", ResyncOutcome::kItems, "Avif:[v1] ls:[ls1] pendo:[] lp:[lp1];"},
        {"attach|v1|ls1", ResyncOutcome::kItems, ""},
        {"attach|v1|ls1|p|lp|x", ResyncOutcome::kItems, ""},
        {"detach|v1|lp1|ls1|/vm/a", ResyncOutcome::kItems, "Dvif:[v1] lp:[lp1] ls:[ls1] pendo:[/vm/a];"},
        {"detach|v1|lp1|ls1", ResyncOutcome::kItems, ""},
        {"move|v1|lp1|ls1", ResyncOutcome::kItems, ""},
        {"a|b", ResyncOutcome::kItems, ""},
        {",,attach|v1|ls1|p,,detach|v2|lp2|ls2|q,", ResyncOutcome::kItems,
         "Dvif:[v2] lp:[lp2] ls:[ls2] pendo:[q];Avif:[v1] ls:[ls1] pendo:[p] lp:[];"},
    };
    // The last row shows the separation by kind: the output names v1's attach before v2's detach
    // and has empty entries between commas, yet the description starts with the detachment and the
    // empty entries leave no trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ResyncItems items;
        // Both callbacks are null here: the parser then neither aborts nor skips.
        EXPECT_EQ(ParseResyncOutput(c.output, nullptr, nullptr, items), c.outcome);
        EXPECT_EQ(Describe(items), c.entries);
    }
}

TEST(ResyncGrammarTest, RecordedVifsAreSkippedAndAnAbortDropsThePass) {
    ResyncItems items;
    // The key is ls, a dash, then vif, and it is the same for both kinds although their fields are
    // ordered differently. "attach|v1|ls1|p" and "detach|v1|lp|ls1|p" both give "ls1-v1" and are
    // left out, while v2 gives "ls1-v2" and stays.
    const auto skip = [](const std::string& key, const std::string&) { return key == "ls1-v1"; };
    EXPECT_EQ(ParseResyncOutput("attach|v1|ls1|p,detach|v1|lp|ls1|p,attach|v2|ls1|p", nullptr, skip, items),
              ResyncOutcome::kItems);
    EXPECT_EQ(Describe(items), "Avif:[v2] ls:[ls1] pendo:[p] lp:[];");
    // The abort callback says yes at its second call, when the first entry is already in the list.
    // kAborted does not empty the list, so a caller has to go by the outcome and not by whether
    // entries are there.
    int asked = 0;
    ResyncItems none;
    EXPECT_EQ(ParseResyncOutput(
                  "attach|v1|ls1|p,attach|v2|ls1|p", [&] { return ++asked == 2; }, nullptr, none),
              ResyncOutcome::kAborted);
    EXPECT_EQ(none.attach.size(), 1u);
}

// Adds to the link fixture a handler whose options name the real script, with the script's output
// and log redirected into the test's directory. The script runs as a child process and gets both
// paths through the environment, so they are set before any pass and taken away again afterwards,
// or they would leak into other tests of the same process.
class ResyncPassTest : public UlvoLinkTest {
  protected:
    void SetUp() override {
        UlvoLinkTest::SetUp();
        SetHostId("host-1");
        output_ = dir_.Path("resync-output.txt");
        ::setenv("ZEM_RESYNC_OUTPUT", output_.c_str(), 1);
        ::setenv("ZEM_RESYNC_LOG", dir_.Path("resync.log").c_str(), 1);
        TrevdHandlerOptions o = Options();
        // The script path goes into the options before the handler is built from them.
        o.resyncScript = kScript;
        handler_ = std::make_unique<TrevdHandler>(o);
    }
    void TearDown() override {
        ::unsetenv("ZEM_RESYNC_OUTPUT");
        ::unsetenv("ZEM_RESYNC_LOG");
        UnsetHostId();
        UlvoLinkTest::TearDown();
    }
    std::string output_;
};

TEST_F(ResyncPassTest, PassCarriesOutDetachmentsThenAttachmentsThroughTheHandlerFlows) {
    FillWorkingPeers();
    // A pass carries entries out only while the manager connection is reported up;
    // ManagerDownAbandonsThePass leaves this slot alone and gets no calls.
    Slots().isVekConnected = [] { return true; };
    dir_.Write("resync-output.txt",
               "attach|vif-2|ls-2|/vm/b|lp-2,detach|vif-1|lp-1|ls-1|/vm/a,attach|vif-3|ls-3|");
    {
        // The record is shared by the whole process and guarded by resyncLock. An entry whose key
        // is already in it is skipped, so vif-3, valid as its output line is, must not show up in
        // any call.
        ZEMA_SYNCHRONIZE(ResyncShared().resyncLock);
        ResyncShared().resyncRecord["ls-3-vif-3"] = "attach";
    }
    ResyncThread resync(*handler_, "/usr/bin/python3");
    resync.Resync(3600, false);
    const auto calls = calls_.Calls();
    ASSERT_FALSE(calls.empty());
    // The detachment is second in the output but first among the calls.
    EXPECT_EQ(calls.front(), "detach vif-1 ls-1");
    EXPECT_TRUE(calls_.Has("attach vif-2 ls-2 lp-2 /vm/b wait"));
    EXPECT_TRUE(calls_.Has("create lp-vif-2 vif-2 /vm/b block=1"));
    for (const auto& c : calls) EXPECT_EQ(c.find("vif-3"), std::string::npos) << c;
    std::ifstream log(dir_.Path("resync.log"));
    std::string line;
    std::getline(log, line);
    // The script was given the interval and the flag from Resync(3600, false), the flag written as
    // 0.
    EXPECT_EQ(line, "resync 3600 0");
    ZEMA_SYNCHRONIZE(ResyncShared().resyncLock);
    // The record outlives the fixture, so the key is removed here to keep it from hiding an entry
    // in a later test.
    ResyncShared().resyncRecord.clear();
}

// A script that never ends (and ignores SIGTERM) is killed, with its shell, at the stop request
// or at the agent's shutdown; the pass then ends without carrying anything out.
TEST_F(ResyncPassTest, StalledScriptEndsAtTheStopRequestOrShutdown) {
    FillWorkingPeers();
    Slots().isVekConnected = [] { return true; };
    ::setenv("ZEM_RESYNC_STALL", "ignore-term", 1);
    // Each round opens its own shutdown pipe, because the shutdown round ends by closing it.
    for (const bool byShutdown : {false, true}) {
        SCOPED_TRACE(byShutdown ? "agent shutdown" : "stop request");
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        ResyncThread resync(*handler_, "/usr/bin/python3");
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (byShutdown) {
                Util::CloseShutdownPipe();
            } else {
                // Only the flag is set, without a wake-up, so the pass has to look at it while it
                // waits for the script.
                resync.stopRequested.store(true);
            }
        });
        const auto begin = std::chrono::steady_clock::now();
        resync.Resync(3600, false);
        stopper.join();
        // The stop comes after 300 ms; the rest of the four seconds is room for killing a script
        // that ignores SIGTERM.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
        EXPECT_TRUE(calls_.Calls().empty());
    }
    ::unsetenv("ZEM_RESYNC_STALL");
    // The last round closed the pipe; later tests in this process find it open again.
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
}

// A stop during a pass whose first entry waits for a manager that never answers: that wait
// ends at once and no further entry is carried out.
TEST_F(ResyncPassTest, StopDuringAPassEndsTheManagerWaitAndLeavesTheRestOut) {
    Korvel::ZemManager::CreateInstance();
    // The message counts as sent but no answer ever follows, so the relay below blocks until its
    // waiter is told to stop.
    Korvel::ManagerSlots().sendHostConfigMsgToSN = [](const tarvex::zem::switching::HostConfigMsg&,
                                                      const std::string&, std::string&) { return true; };
    std::atomic<int> attaches{0};
    Slots().isVekConnected = [] { return true; };
    // Each attachment sends a message through the manager on behalf of the waiting thread, and the
    // relay's error becomes the reply's error, as for an attachment that needs the manager's
    // answer.
    Slots().mpAddVnicAttachment = [&](const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&, Thread& waiter, bool,
                                      PortAttached& reply) {
        ++attaches;
        tarvex::zem::switching::HostConfigMsg msg;
        Korvel::ZemManager::GetInstance()->SN_RelayHostConfigMsg(&waiter, msg, "sn-1");
        reply.error = msg.error_message();
    };
    std::string output;
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        output += (i > 1 ? "," : "") + std::string("attach|vif-") + n + "|ls-1|/vm/" + n + "|lp-" + n;
    }
    dir_.Write("resync-output.txt", output);
    ResyncThread resync(*handler_, "/usr/bin/python3");
    std::thread stopper([&] {
        // Stopping only once a request is pending makes sure that the stop meets the first entry's
        // wait and not the script's run.
        ASSERT_TRUE(Eventually([] { return Korvel::ZemManager::GetInstance()->PendingCount() == 1; }));
        resync.RequestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    resync.Resync(3600, false);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, test_support::kBoundedWait);
    // Five entries were listed and one was begun: after the interrupted wait the pass looks at the
    // stop before it takes the next entry.
    EXPECT_EQ(attaches.load(), 1);
    // The interrupted wait takes its own request out of the manager's pending list.
    EXPECT_EQ(Korvel::ZemManager::GetInstance()->PendingCount(), 0u);
    Korvel::ManagerSlots() = Korvel::ZemManagerSlots();
    Korvel::ZemManager::DeleteInstance();
}

// The entry is well formed and the peers work, but no slot reports the connection as up, so
// nothing is attached.
TEST_F(ResyncPassTest, ManagerDownAbandonsThePass) {
    FillWorkingPeers();
    dir_.Write("resync-output.txt", "attach|vif-2|ls-2|/vm/b|lp-2");
    ResyncThread resync(*handler_, "/usr/bin/python3");
    resync.Resync(3600, false);
    EXPECT_TRUE(calls_.Calls().empty());
}

TEST_F(ResyncPassTest, ReconnectWakesThePassAndTheWaitsDoubleBackToTheInterval) {
    dir_.Write("resync-output.txt", "ok");
    ResyncThread resync(*handler_, "/usr/bin/python3");
    resync.Start();
    // Two recorded waits show that the thread is in its ordinary rhythm before the reconnect is
    // announced.
    ASSERT_TRUE(Eventually([&] { return clock_.Waits().size() >= 2; }));
    ASSERT_TRUE(WakeResyncThread('r'));
    // 2, 4, ... 2048 seconds, then 4096 reaches the interval: back to 3600.
    std::vector<int> expected;
    for (int s = 2; s < 3600; s *= 2) expected.push_back(s);
    expected.push_back(3600);
    std::vector<int> waits;
    // The predicate refills waits at each try, so the checks below work on the snapshot that
    // satisfied it. Expected holds twelve values: eleven doublings from 2 to 2048, then 3600.
    ASSERT_TRUE(Eventually(
        [&] {
            waits = clock_.Waits();
            auto first = std::find(waits.begin(), waits.end(), 2);
            return first != waits.end() && static_cast<size_t>(waits.end() - first) >= expected.size();
        },
        std::chrono::seconds(30)));
    auto first = std::find(waits.begin(), waits.end(), 2);
    EXPECT_EQ(std::vector<int>(first, first + static_cast<long>(expected.size())), expected);
    // How many ordinary waits came before the wake-up depends on timing, so only their value is
    // checked.
    EXPECT_TRUE(std::all_of(waits.begin(), first, [](int s) { return s == 3600; }));
    resync.stopRequested = true;
    resync.Stop();
    resync.Join();
    // After the join the pipe is closed and a wake-up reports that it reached nobody.
    EXPECT_FALSE(WakeResyncThread('r'));
}

// A wake-up that comes while the resync thread ends never writes into the pipe's number once the
// pipe is closed, when another file may have that number: the wake-up looks at the write end and
// writes under the pipe's lock, which the thread's close waits for. The wake-up is held between
// its look and its write while the thread is cancelled; had the close gone through meanwhile,
// the number would be a file of the test's by the time of the write.
TEST_F(ResyncPassTest, AWakeUpWhileTheThreadEndsNeverWritesIntoAReusedNumber) {
    dir_.Write("resync-output.txt", "ok");
    ResyncThread resync(*handler_, "/usr/bin/python3");
    resync.Start();
    ASSERT_TRUE(Eventually([&] { return clock_.Waits().size() >= 2; }));
    const pid_t resyncTid = test_support::ThreadNamed("zema:Resync");
    ASSERT_NE(resyncTid, 0);
    const std::string other = dir_.Path("other-file");
    const int file = ::open(other.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ResyncState& state = ResyncShared();
    bool closeSeen = false;
    int reused = -1;
    // The hook runs on the waking thread, here the test's own, so its local results need no lock.
    state.wakeWriteHookForTest = [&](int fd) {
        resync.stopRequested = true;
        resync.Stop();
        // Either event ends the wait: the ending thread is blocked on pipeLock, which is the rule
        // kept, or the number is already closed, which is the rule broken.
        closeSeen = Eventually([&] {
            return test_support::BlockedOnLockOf(resyncTid, &state.pipeLock, sizeof(state.pipeLock)) ||
                   ::fcntl(fd, F_GETFD) == -1;
        });
        // If the number is free, the test's file is put at exactly that number, so that a late
        // write would land in the file and be seen below.
        if (::fcntl(fd, F_GETFD) == -1 && ::dup2(file, fd) == fd) reused = fd;
    };
    WakeResyncThread('r');
    // The hook refers to locals of this test and is removed before they go.
    state.wakeWriteHookForTest = nullptr;
    resync.Join();
    if (reused >= 0) ::close(reused);
    ::close(file);
    EXPECT_TRUE(closeSeen) << "the thread's end was neither waiting for the pipe's lock nor done";
    std::ifstream in(other);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "")
        << "the wake-up went into another file";
    EXPECT_EQ(state.pipeWrite.load(), -1);
}

}  // namespace
}  // namespace zem::zema
