// The distributed-router port helpers over the router-library stand-in (platform/kavob): which
// switches are plumbed, unplumbed or reported as changing their MAC, the deletion wait on the test
// clock, DPU-offloaded switches and the revert marker.
#include "app/zema/ulvo/kavo_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <future>

#include "app/zema/common/task_thread.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/kavob/kavob_control.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::zema {
namespace {

class KavoPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KavobControl::Reset();
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(3);
        Slots() = UlvoSlots();
        // Points the marker into the test's own directory, where no such file exists until a test
        // writes it. A marker on the machine running the tests therefore cannot hold plumbing
        // back.
        SetKavoRevertMarkerPath(dir_.Path("revert"));
    }
    void TearDown() override {
        KavobControl::Reset();
        SNUtilControl::Reset();
        Slots() = UlvoSlots();
    }
    test_support::TempDir dir_{"kavo"};
};

// Keys the entries by their own dvsId; if an id is given twice, the later entry replaces the
// earlier one.
KavoPortMap Ports(std::initializer_list<KavoPortInfo> infos) {
    KavoPortMap m;
    for (const auto& i : infos) m[i.dvsId] = i;
    return m;
}

// dvs-a is the same in both maps and gets no call. dvs-b has a new uplink list and dvs-d is new,
// so they are plumbed first. dvs-c is unchanged but listed in macChanging, so it follows in a
// second pass. dvs-b is in both groups and is still plumbed only once.
TEST_F(KavoPortTest, ConnectPlumbsNewAndChangedSwitchesThenMacOnlyChanges) {
    const KavoPortMap oldMap = Ports({{"dvs-a", "u1", 1, 0}, {"dvs-b", "u2", 2, 0}, {"dvs-c", "u3", 0, 1}});
    const KavoPortMap newMap = Ports(
        {{"dvs-a", "u1", 1, 0}, {"dvs-b", "u2,u9", 2, 0}, {"dvs-c", "u3", 0, 1}, {"dvs-d", "u4", 4, 2}});
    std::vector<std::string> macChanging = {"dvs-b", "dvs-c"};
    std::vector<std::string> errors;
    const std::map<std::string, std::string> macs = {{"dvs-c", "02:00:00:00:00:0c"}, {"dvs-d", ""}};
    ASSERT_EQ(ConnectKavoPorts(oldMap, newMap, macs, macChanging, errors, false), 0);
    // The list is both input and output: it comes back empty once the switches in it have been
    // plumbed.
    EXPECT_TRUE(macChanging.empty());
    EXPECT_TRUE(errors.empty());
    // dvs-b has no entry in macs and gets the default router MAC, while dvs-c gets its own. The
    // third field of the port selects the teaming text: 2 gives lacpV2, 4 gives srcPort, and 0
    // gives no text, hence the two spaces in the dvs-c line.
    EXPECT_EQ(KavobControl::Calls(), (std::vector<std::string>{
                                         "Plumb dvs-b 02:4b:7d:19:e3:a6 lacpV2 u2,u9 0",
                                         "Plumb dvs-d 02:4b:7d:19:e3:a6 srcPort u4 2",
                                         "Plumb dvs-c 02:00:00:00:00:0c  u3 1",
                                     }));
    ASSERT_TRUE(KavobControl::Plumbed("dvs-d"));
    EXPECT_EQ(KavobControl::Plumbed("dvs-d")->portName, "kavoPort");
}

TEST_F(KavoPortTest, ConnectStopsAtTheFirstFailure) {
    KavobControl::FailPlumb("dvs-b", true);
    std::vector<std::string> none;
    std::vector<std::string> errors;
    const KavoPortMap newMap = Ports({{"dvs-a", "u", 0, 0}, {"dvs-b", "u", 0, 0}, {"dvs-c", "u", 0, 0}});
    // dvs-b fails, so the result is -1 with one error, and dvs-c, next in order, is not tried.
    EXPECT_EQ(ConnectKavoPorts({}, newMap, {}, none, errors, true), -1);
    EXPECT_EQ(errors, (std::vector<std::string>{"Failed to create connection for kavoPort of dvs [dvs-b]"}));
    EXPECT_FALSE(KavobControl::Plumbed("dvs-c"));
}

TEST_F(KavoPortTest, RootOwnedRevertMarkerHoldsPlumbingBackAnyOtherIsIgnored) {
    const KavoPortMap ports = Ports({{"dvs-a", "u", 0, 0}});
    std::vector<std::string> none;
    std::vector<std::string> errors;
    const std::string marker = dir_.Write("revert", "");
    // Only root can give a file away, so the owner check is exercised in full only when the tests
    // run as root. Otherwise the file belongs to the user running the test, which is already the
    // case to be ignored.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(marker.c_str(), 0, 0), 0);
        // Holding back counts as success: the result is 0 although nothing was plumbed, so a
        // caller cannot tell the two apart by the code. The reconnection path obeys the same
        // marker.
        EXPECT_EQ(ConnectKavoPorts({}, ports, {}, none, errors, true), 0);
        KavoPortReconnection(ports);
        EXPECT_TRUE(KavobControl::Calls().empty());
        // The same file owned by another user does not count.
        ASSERT_EQ(::chown(marker.c_str(), 1, 1), 0);
    } else {
        EXPECT_FALSE(KavoRevertMarkerPresent(marker));
    }
    // The marker file is still there on both branches, but its owner is not root, so plumbing goes
    // ahead.
    EXPECT_EQ(ConnectKavoPorts({}, ports, {}, none, errors, true), 0);
    EXPECT_TRUE(KavobControl::Plumbed("dvs-a"));
}

TEST_F(KavoPortTest, DisconnectUnplumbsSwitchesThatLeftAndDropsTheirEcmpEntry) {
    std::vector<std::string> dropped;
    Slots().deleteHostSwitchAttribute = [&](const std::string& id) { dropped.push_back(id); };
    KavobControl::FailUnplumb("dvs-c", 5);
    const KavoPortMap oldMap =
        Ports({{"dvs-a", "u", 0, 0}, {"dvs-b", "u", 0, 0}, {"dvs-c", "u", 0, 0}, {"dvs-d", "u", 0, 0}});
    const KavoPortMap newMap = Ports({{"dvs-a", "u", 0, 0}});
    std::vector<std::string> errors;
    // dvs-b, dvs-c and dvs-d have left the map. The failure at dvs-c ends the loop, so dvs-d is
    // neither unplumbed nor dropped. dvs-c is in the dropped list although its unplumb failed:
    // removing the attribute does not depend on the router library's success.
    EXPECT_EQ(DisconnectKavoPorts(oldMap, newMap, errors), -1);
    EXPECT_EQ(dropped, (std::vector<std::string>{"dvs-b", "dvs-c"}));
    EXPECT_EQ(errors, (std::vector<std::string>{"kavo port disconnect for host switch [dvs-c] failed"}));
    EXPECT_EQ(KavobControl::Calls(), (std::vector<std::string>{"UnPlumb dvs-b", "UnPlumb dvs-c"}));
}

TEST_F(KavoPortTest, OffloadedSwitchesAreLeftToTheDpu) {
    SNUtilControl::SetNodePersona(1);
    Slots().isSwitchOffloadedToDpu = [](const std::string& id) { return id == "dvs-b"; };
    std::vector<std::string> dropped;
    Slots().deleteHostSwitchAttribute = [&](const std::string& id) { dropped.push_back(id); };
    std::vector<std::string> none;
    std::vector<std::string> errors;
    const KavoPortMap two = Ports({{"dvs-a", "u", 0, 0}, {"dvs-b", "u", 0, 0}});
    ASSERT_EQ(ConnectKavoPorts({}, two, {}, none, errors, true), 0);
    ASSERT_EQ(DisconnectKavoPorts(two, {}, errors), 0);
    std::vector<std::string> changing;
    EXPECT_FALSE(GetDvsIdsChangingKavoMac(two, {{"dvs-a", ""}, {"dvs-b", ""}}, two, changing, errors));
    // The offloaded dvs-b still loses its host switch attribute; what is skipped for it is the
    // call to the router library.
    EXPECT_EQ(dropped, (std::vector<std::string>{"dvs-a", "dvs-b"}));
    // The call list has grown over the connect, the disconnect and the MAC check, so this one loop
    // covers all three.
    for (const auto& call : KavobControl::Calls()) EXPECT_EQ(call.find("dvs-b"), std::string::npos) << call;
}

TEST_F(KavoPortTest, MacChangesAreFoundCaseBlindAndAReadErrorStopsTheCheck) {
    KavobControl::SetRouterMac("dvs-a", "02:4b:7d:19:e3:a6");
    KavobControl::SetRouterMac("dvs-b", "02:aa:00:00:00:01");
    KavobControl::SetRouterMac("dvs-d", "02:aa:00:00:00:02");
    KavobControl::FailGetVmac("dvs-e", EIO);
    const KavoPortMap all = Ports({{"dvs-a", "", 0, 0},
                                   {"dvs-b", "", 0, 0},
                                   {"dvs-c", "", 0, 0},
                                   {"dvs-d", "", 0, 0},
                                   {"dvs-e", "", 0, 0},
                                   {"dvs-f", "", 0, 0}});
    const std::map<std::string, std::string> wanted = {{"dvs-a", ""},
                                                       {"dvs-b", "02:AA:00:00:00:01"},
                                                       {"dvs-c", "02:aa:00:00:00:03"},
                                                       {"dvs-d", "02:aa:00:00:00:09"},
                                                       {"dvs-e", ""},
                                                       {"dvs-f", "02:aa:00:00:00:0f"}};
    std::vector<std::string> changing;
    std::vector<std::string> errors;
    EXPECT_TRUE(GetDvsIdsChangingKavoMac(all, wanted, all, changing, errors));
    EXPECT_EQ(changing, (std::vector<std::string>{"dvs-d"}));
    ASSERT_EQ(errors.size(), 1u);
    // Only the start of the message is compared, since the text after the code describes the error
    // and is not fixed here. The 5 is EIO.
    EXPECT_EQ(errors[0].rfind("KAVOBRAK_GetVMAC(dvs-e) failed with code: 5 : ", 0), 0u);
    // dvs-f was never read: the check stopped at dvs-e.
    for (const auto& call : KavobControl::Calls()) EXPECT_NE(call, "GetVMAC dvs-f");
}

// A timeout of 30 gives 15 retries and so 16 checks; 0 and 1 still give one retry, so 2 checks.
// With 3 pending, three checks find work left and the fourth ends the wait. A failure code ends it
// at the first check without a retry.
TEST_F(KavoPortTest, UnloadWaitAsksRetriesPlusOneTimesTwoSecondsApart) {
    struct Case {
        int timeout;
        int pending;
        int failure;
        const char* result;
        size_t checks;
    } cases[] = {
        {30, 0, 0, "", 1},
        {30, 3, 0, "", 4},
        {0, 5, 0, "WaitTillKavoUnloadDone timed out after 0 seconds", 2},
        {1, 5, 0, "WaitTillKavoUnloadDone timed out after 1 seconds", 2},
        {30, 100, 0, "WaitTillKavoUnloadDone timed out after 30 seconds", 16},
        {30, 0, 7, "WaitTillKavoUnloadDone failed with code 7", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        KavobControl::Reset();
        KavobControl::SetPendingDeletions(c.pending, c.failure);
        test_support::UlvoTestClock clock;
        EXPECT_EQ(WaitTillKavoUnloadDone(c.timeout, &clock), c.result);
        EXPECT_EQ(KavobControl::Calls().size(), c.checks);
        // Sleeps are in microseconds: one of 1 s, then 2 s for each further check. The 16 checks
        // thus take 1 + 15 * 2 = 31 s, which pass on the test clock only.
        std::vector<uint64_t> expected = {1000000};
        for (size_t i = 1; i < c.checks; ++i) expected.push_back(2000000);
        EXPECT_EQ(clock.Sleeps(), expected);
    }
}

// Router connections that never go: the wait ends at the stop of its caller instead of running
// out its time, at the agent's shutdown and when the task thread running it is asked to stop.
TEST_F(KavoPortTest, UnloadWaitEndsAtTheStop) {
    const std::string stopped = "WaitTillKavoUnloadDone stopped: the agent is stopping";
    for (const bool byShutdown : {false, true}) {
        SCOPED_TRACE(byShutdown ? "the agent's shutdown" : "the task thread's stop");
        KavobControl::Reset();
        // 100 pending is far more than the 16 checks a 30 s wait makes, so without the stop the
        // result would be the timeout text.
        KavobControl::SetPendingDeletions(100, 0);
        test_support::UlvoTestClock clock;
        std::promise<std::string> result;
        if (byShutdown) {
            ASSERT_EQ(Util::OpenShutdownPipe(), 0);
            // The pipe is closed before the wait begins, so the stop is already visible to it and
            // the outcome does not depend on timing. It is opened again afterwards because the
            // pipe is shared by the process.
            Util::CloseShutdownPipe();
            result.set_value(WaitTillKavoUnloadDone(30, &clock));
            ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        } else {
            TaskThread thread("kavoWaitTestThread");
            thread.Start();
            test_support::TaskJournal journal;
            thread.AddTask(new test_support::RecordingTask(journal, "wait", [&] {
                // The task asks its own thread to stop and then waits on that same thread, which
                // fixes the order of the two without any synchronisation.
                thread.Stop();
                result.set_value(WaitTillKavoUnloadDone(30, &clock));
            }));
            // The task uses journal, clock and result by reference, so the thread has to be
            // finished before they go out of scope.
            thread.Join();
        }
        EXPECT_EQ(result.get_future().get(), stopped);
        // One check may be made before the stop is noticed, but not a second.
        EXPECT_LE(KavobControl::Calls().size(), 1u);
    }
}

TEST_F(KavoPortTest, ReconnectionPlumbsEverySwitchWithTheHealthRecordsMacsAndGoesOnAfterAFailure) {
    Slots().getDvsNameKavoMacs = [] {
        return std::map<std::string, std::string>{{"dvs-b", "02:00:00:00:00:0b"}};
    };
    KavobControl::FailPlumb("dvs-a", true);
    // Unlike ConnectKavoPorts, a failure at dvs-a does not keep dvs-b from being plumbed. dvs-a is
    // missing from the slot's map and gets the default MAC; dvs-b gets the one the slot gives.
    KavoPortReconnection(Ports({{"dvs-a", "u", 3, 0}, {"dvs-b", "u", 5, 1}}));
    EXPECT_EQ(KavobControl::Calls(), (std::vector<std::string>{"Plumb dvs-a 02:4b:7d:19:e3:a6 srcMac u 0",
                                                               "Plumb dvs-b 02:00:00:00:00:0b  u 1"}));
}

TEST(KavoPortHelpersTest, MapDifferencesAndMacText) {
    const KavoPortMap oldMap = Ports({{"a", "u", 0, 0}, {"b", "u", 0, 0}});
    KavoPortMap newMap = Ports({{"b", "u", 0, 0}, {"c", "u", 0, 0}});
    // The key stays "b" while the dvsId inside changes. Neither helper reports the switch, so they
    // match entries by map key and a differing dvsId does not count as a change.
    newMap["b"].dvsId = "renamed";
    std::vector<std::string> gone;
    GetDvsIdsNotInMap(oldMap, newMap, gone);
    EXPECT_EQ(gone, (std::vector<std::string>{"a"}));
    std::vector<std::string> changed;
    GetDvsIdsNewOrChanged(oldMap, newMap, changed);
    EXPECT_EQ(changed, (std::vector<std::string>{"c"}));
    const uint8_t mac[6] = {0x02, 0x4b, 0x7d, 0x19, 0xe3, 0xa6};
    std::string text = "mac=";
    // The text is appended, not assigned, so the "mac=" already in the string stays. Each byte
    // becomes two lowercase hex digits, 0x02 giving "02".
    MacBytesToString(mac, text);
    EXPECT_EQ(text, "mac=02:4b:7d:19:e3:a6");
}

}  // namespace
}  // namespace zem::zema
