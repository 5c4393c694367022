// The health record against the switch-library stand-in: a table of event sequences with the host
// properties each leaves on the switches (bytes and flags exactly as the library stored them), a
// write that fails on one switch, the switch-status flag, the resync wake-up (never blocking),
// and events from many threads at once.
#include "app/zema/core/zema_health.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "app/zema/common/options.h"
#include "app/zema/ulvo/resync_thread.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel {
namespace {

using Event = void (ZemaHealth::*)();

// The overlay record as the switch must hold it: u32 status, then the text zero-filled to 256.
std::string OverlayBytes(uint32_t status, const std::string& text) {
    std::string out(reinterpret_cast<const char*>(&status), 4);
    out += text;
    out.resize(260, '\0');
    return out;
}

const std::string kUp("up\0", 3);
const std::string kDown("down\0", 5);

class ZemaHealthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(lorx.openResult(), 0);
        for (const char* dvs : {"dvs-a", "dvs-b"}) ASSERT_TRUE(lorx.control().AddSwitch(dvs));
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        zema::SetLorxStatusDecoupledFromHealth(false);
    }
    void TearDown() override {
        SNUtilControl::Reset();
        zema::SetLorxStatusDecoupledFromHealth(false);
    }
    // Every flag that an "up" needs, one event each.
    static std::vector<Event> AllUp() {
        return {&ZemaHealth::vekConnected, &ZemaHealth::setZemaLumoReady, &ZemaHealth::opaqueSocketConnected};
    }
    size_t Writes() { return lorx.control().CallsOf("DVSBRAK_HostPropSet").size(); }

    test_support::SyslogCapture log;
    test_support::LorxBinding lorx;
};

struct Expected {
    // Empty: the property is absent.
    std::string component;
    uint32_t componentFlags = 0;
    std::string overlay;
    uint32_t overlayFlags = 0;
};

TEST_F(ZemaHealthTest, EventSequencesLeaveTheirPropertiesOnEverySwitch) {
    const Expected none;
    const Expected up{kUp, 0x10, OverlayBytes(0, "zema up"), 0x20};
    const Expected down{kDown, 0x10, OverlayBytes(2, "zema down"), 0x20};
    struct Case {
        const char* name;
        int persona;
        bool decoupled;
        std::vector<Event> events;
        Expected expected;
        bool publishedUp;
    };
    std::vector<Event> allUp = AllUp();
    auto then = [&](std::vector<Event> more) {
        std::vector<Event> out = allUp;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    const std::vector<Case> cases = {
        {"down events before any up publish nothing",
         3,
         false,
         {&ZemaHealth::vekDisconnected, &ZemaHealth::enterTnMmode, &ZemaHealth::setZemaStatusDown},
         none,
         false},
        {"every flag but the daemon socket is down",
         3,
         false,
         {&ZemaHealth::vekConnected, &ZemaHealth::setZemaLumoReady},
         down,
         false},
        {"all conditions hold", 3, false, allUp, up, true},
        {"the daemon socket goes", 3, false, then({&ZemaHealth::opaqueSocketDisconnected}), down, false},
        {"leaving maintenance mode without the manager", 3, false,
         then({&ZemaHealth::vekDisconnected, &ZemaHealth::exitTnMmode}), down, false},
        {"maintenance mode and back", 3, false, then({&ZemaHealth::enterTnMmode, &ZemaHealth::exitTnMmode}),
         up, true},
        {"declared down, then up", 3, false,
         then({&ZemaHealth::setZemaStatusDown, &ZemaHealth::setZemaStatusUp}), up, true},
        {"no event brings it back after the shutdown", 3, false,
         then(
             {&ZemaHealth::setZemaShuttingDown, &ZemaHealth::setZemaLumoReady, &ZemaHealth::setZemaStatusUp}),
         down, false},
        {"helper restarts", 3, false, then({&ZemaHealth::setZemaLumoNotReady}), down, false},
        {"host with SmartNICs", 1, false, allUp, {kUp, 0x50, OverlayBytes(0, "zema up"), 0x60}, true},
        {"switch status kept apart", 3, true, allUp, {kUp, 0x10, "", 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* dvs : {"dvs-a", "dvs-b"}) {
            lorx.control().Ok(std::string("remove-switch ") + dvs);
            lorx.control().AddSwitch(dvs);
            // A stale overlay status, which the decoupled case must clear.
            lorx.control().SetHostProp(dvs, kOverlayStatusProperty, "stale");
        }
        SNUtilControl::SetNodePersona(c.persona);
        zema::SetLorxStatusDecoupledFromHealth(c.decoupled);
        ZemaHealth health(3);
        EXPECT_EQ(health.setDvsNameKavoMacs({{"dvs-a", "02:00:00:00:00:0a"}, {"dvs-b", "02:00:00:00:00:0b"}},
                                            false),
                  0);
        for (Event e : c.events) (health.*e)();
        EXPECT_EQ(health.isHealthPublishedUp(), c.publishedUp);
        for (const char* dvs : {"dvs-a", "dvs-b"}) {
            SCOPED_TRACE(dvs);
            const auto props = lorx.control().HostProps(dvs);
            auto component = props.find(kZemaHealthProperty);
            if (c.expected.component.empty()) {
                EXPECT_EQ(component, props.end());
            } else {
                ASSERT_NE(component, props.end());
                EXPECT_EQ(component->second.bytes, c.expected.component);
                EXPECT_EQ(component->second.flags, c.expected.componentFlags);
            }
            auto overlay = props.find(kOverlayStatusProperty);
            if (c.decoupled) {
                EXPECT_EQ(overlay, props.end()) << "cleared on every publication";
            } else if (c.expected.overlay.empty()) {
                ASSERT_NE(overlay, props.end());
                EXPECT_EQ(overlay->second.bytes, "stale");
            } else {
                ASSERT_NE(overlay, props.end());
                EXPECT_EQ(overlay->second.bytes, c.expected.overlay);
                EXPECT_EQ(overlay->second.flags, c.expected.overlayFlags);
            }
        }
    }
}

// Every "up" event publishes even when nothing changes; a "down" event publishes only while "up"
// is what the switches show.
TEST_F(ZemaHealthTest, UpEventsAlwaysPublishDownEventsOnlyFromUp) {
    ZemaHealth health(3);
    health.setDvsNameKavoMacs({{"dvs-a", "mac"}}, false);
    for (Event e : AllUp()) (health.*e)();
    lorx.control().ClearCalls();
    health.setZemaLumoReady();
    EXPECT_EQ(Writes(), 2u) << "the component and the overlay property";
    health.vekDisconnected();
    EXPECT_EQ(Writes(), 4u);
    health.enterTnMmode();
    health.setZemaStatusDown();
    EXPECT_EQ(Writes(), 4u);
    EXPECT_EQ(log.Count("[vekDisconnected] updating zema health to down on vek disconnect"), 1u);
    EXPECT_EQ(log.Count("[enterTnMmode] Updating zema health to down on enterTnMmode"), 0u);
    EXPECT_EQ(log.Count("[setZemaStatusDown] Setting ZEMA status to DOWN"), 1u);
    EXPECT_EQ(log.Count("[setZemaStatusDown] Updating zema health to down"), 0u);
    EXPECT_EQ(
        log.Count(
            "[checkZemaHealth] _isVekConnected 1, _isZemaLumoReady 1, !_isZemaShuttingDown 1, "
            "(_isOpaqueSocketConnected || _isOnSmartNIC) 1, !_isZemaDown 1, !isTnMmode = 1 (Note: Any one "
            "down sets zema down on all HostSwitches)"),
        2u);
}

// A write that fails on the first switch: the second is still written, the state stays as it was
// (so the next event writes again), and the collected text is logged with 42100.
TEST_F(ZemaHealthTest, AFailedWriteOnOneSwitchKeepsTheStateAndIsRetried) {
    ZemaHealth health(3);
    health.setDvsNameKavoMacs({{"dvs-a", "mac-a"}, {"dvs-b", "mac-b"}}, false);
    health.vekConnected();
    health.setZemaLumoReady();
    ASSERT_TRUE(lorx.control().FailWrite("DVSBRAK_HostPropSet", "dvs-a", kZemaHealthProperty, 0xbad0001));
    EXPECT_EQ(health.setDvsNameKavoMacs({{"dvs-a", "mac-a"}, {"dvs-b", "mac-b"}}, false), 0);
    health.opaqueSocketConnected();
    EXPECT_FALSE(health.isHealthPublishedUp());
    EXPECT_EQ(lorx.control().HostProps("dvs-b").at(kZemaHealthProperty).bytes, kUp);
    EXPECT_EQ(lorx.control().HostProps("dvs-a").at(kZemaHealthProperty).bytes, kDown);
    EXPECT_EQ(lorx.control().HostProps("dvs-a").at(kOverlayStatusProperty).bytes, OverlayBytes(0, "zema up"));
    EXPECT_EQ(log.Count("errorCode=\"VEK42100\""), 1u);
    EXPECT_EQ(
        log.Count("[resetZemaHealth] Failed to update health status [UpdateZemaHealth for DVS[dvs-a] failed: "
                  "bad0001]"),
        1u);
    EXPECT_EQ(health.setDvsNameKavoMacs({{"dvs-a", "mac-a"}, {"dvs-b", "mac-b"}}, true), 0);
    EXPECT_TRUE(health.isHealthPublishedUp());
    EXPECT_EQ(lorx.control().HostProps("dvs-a").at(kZemaHealthProperty).bytes, kUp);

    // A down publication that fails: setZemaStatusDown logs 42100, the next down event retries.
    ASSERT_TRUE(lorx.control().FailWrite("DVSBRAK_HostPropSet", "dvs-b", kOverlayStatusProperty, 0xbad0001));
    health.setZemaStatusDown();
    EXPECT_EQ(log.Count("[setZemaStatusDown] Failed to update health status"), 1u);
    EXPECT_TRUE(health.isHealthPublishedUp());
    health.vekDisconnected();
    EXPECT_FALSE(health.isHealthPublishedUp());
    EXPECT_EQ(lorx.control().HostProps("dvs-b").at(kOverlayStatusProperty).bytes,
              OverlayBytes(2, "zema down"));
}

// A new switch map without re-evaluation writes nothing; the next event publishes to the new set.
TEST_F(ZemaHealthTest, ANewSwitchMapIsUsedByTheNextEvent) {
    ZemaHealth health(3);
    health.setDvsNameKavoMacs({{"dvs-a", "mac-a"}}, false);
    for (Event e : AllUp()) (health.*e)();
    lorx.control().ClearCalls();
    EXPECT_EQ(health.setDvsNameKavoMacs({{"dvs-b", "mac-b"}}, false), 0);
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(health.getDvsNameKavoMacs(), (std::map<std::string, std::string>{{"dvs-b", "mac-b"}}));
    EXPECT_EQ(log.Count("[setDvsNameKavoMacs] Updating _dvsKavoMacMap = dvs-b:mac-b"), 1u);
    health.setZemaStatusUp();
    EXPECT_EQ(lorx.control().HostProps("dvs-b").at(kZemaHealthProperty).bytes, kUp);
    // An empty map publishes nothing and succeeds.
    EXPECT_EQ(health.setDvsNameKavoMacs({}, true), 0);
}

// The manager connection wakes the resync thread through its pipe; a full pipe never blocks the
// event (it already holds a wake-up).
TEST_F(ZemaHealthTest, ManagerConnectionWakesTheResyncThreadWithoutBlocking) {
    ZemaHealth health(3);
    auto& shared = zema::ResyncShared();
    health.vekConnected();
    EXPECT_EQ(log.Count("[vekConnected] Resync Task not ready yet"), 1u);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    shared.pipeWrite.store(fds[1]);
    health.vekConnected();
    char byte = 0;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'r');
    EXPECT_EQ(log.Count("[vekConnected] Resync Task signaled"), 1u);
    while (::write(fds[1], "x", 1) == 1) {
    }
    health.vekConnected();
    EXPECT_EQ(log.Count("[vekConnected] Resync Task signaled"), 2u);
    shared.pipeWrite.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Events and reads from many threads at once (ThreadSanitizer checks the record's lock).
TEST_F(ZemaHealthTest, EventsFromManyThreads) {
    ZemaHealth health(3);
    health.setDvsNameKavoMacs({{"dvs-a", "mac-a"}, {"dvs-b", "mac-b"}}, false);
    const std::vector<std::pair<Event, Event>> pairs = {
        {&ZemaHealth::vekConnected, &ZemaHealth::vekDisconnected},
        {&ZemaHealth::setZemaLumoReady, &ZemaHealth::setZemaLumoNotReady},
        {&ZemaHealth::opaqueSocketConnected, &ZemaHealth::opaqueSocketDisconnected},
        {&ZemaHealth::exitTnMmode, &ZemaHealth::enterTnMmode},
    };
    std::vector<std::thread> threads;
    for (const auto& [upEvent, downEvent] : pairs) {
        threads.emplace_back([&health, upEvent = upEvent, downEvent = downEvent] {
            for (int i = 0; i < 50; ++i) {
                (health.*downEvent)();
                (health.*upEvent)();
                health.isHealthPublishedUp();
                health.getDvsNameKavoMacs();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Every thread ended on its "up" event: the last publication is "up" on both switches.
    EXPECT_TRUE(health.isHealthPublishedUp());
    for (const char* dvs : {"dvs-a", "dvs-b"})
        EXPECT_EQ(lorx.control().HostProps(dvs).at(kZemaHealthProperty).bytes, kUp);
}

}  // namespace
}  // namespace zem::Korvel
