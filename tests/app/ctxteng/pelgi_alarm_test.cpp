// The endpoint-protection alarm against the monitoring stand-in: nothing is raised before the
// event source has told the alarm its event configuration, raises and clears carry the entity's
// context, deleted entities and shutdown withdraw what is raised, a disabled event and an id
// that is not a UUID are refused, and the config callback racing raises (TSan).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "app/ctxteng/pelgi_alarm.h"
#include "platform/monitoring/event_source_control.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"

namespace {

using zem::monitoring::EventSourceControl;
using zem::test_support::Eventually;
using zem::test_support::SyslogCapture;

const std::string kSvmA = "5b0c7e2a-8d4f-4c61-9a3e-1f2b3c4d5e6f";
const std::string kSvmB = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";

class PelgiAlarmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EventSourceControl::Reset();
        log_.AtLevel(zem::LOG_LEVEL_TRACE);
    }
    void TearDown() override {
        PelgiAlarm::GetInstance().Shutdown();
        EventSourceControl::Reset();
    }
    // Init, then wait for the source's first configuration callback.
    void InitAndConfigure() {
        PelgiAlarm::GetInstance().Init();
        ASSERT_TRUE(EventSourceControl::WaitIdle());
        ASSERT_TRUE(
            log_.Has({"PelgiAlarm: Adding config values for event: "
                      "ENDPOINT_PROTECTION_PARTNER_CHANNEL_DOWN_EVENT with isDisabled : false"}));
    }
    static std::vector<std::string> SourceNames() {
        std::vector<std::string> names;
        for (const auto& source : EventSourceControl::Sources()) names.push_back(source.name);
        std::sort(names.begin(), names.end());
        return names;
    }
    SyslogCapture log_{};
};

TEST_F(PelgiAlarmTest, NothingIsRaisedBeforeTheEventSourceHasConfiguredTheEvent) {
    // No source at all: refused.
    EXPECT_FALSE(PelgiAlarm::GetInstance().SetAlarm(3, kSvmA));
    EXPECT_TRUE(
        log_.Has({"errorCode=\"ERR_CTXT_ALARM_SET_ALARM_INST\"", "Cannot set alarm instance for event"}));
    // A source, but the event table is empty until the callback: CTX802, refused.
    PelgiAlarm::AddEventConfig(3, false, 0);
    PelgiAlarm::GetInstance().Shutdown();  // empties the table again
    log_.Clear();
    EXPECT_FALSE(PelgiAlarm::IsEventDisabled(3) == false);
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX802\"",
                          "No entry found in eventCfgMap for event: "
                          "ENDPOINT_PROTECTION_PARTNER_CHANNEL_DOWN_EVENT"}));
    EXPECT_EQ(EventSourceControl::SampleCount(), 0u);
}

TEST_F(PelgiAlarmTest, RaiseClearDeleteAndShutdownReachTheEventSource) {
    // Sources are process-wide: the shutdown must leave exactly the ones found before the init.
    const std::vector<std::string> before = SourceNames();
    InitAndConfigure();
    PelgiAlarm& alarm = PelgiAlarm::GetInstance();
    ASSERT_TRUE(alarm.SetAlarm(3, kSvmA));
    auto active = EventSourceControl::ActiveInstances();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].source, "PelgiZemKorvel");
    EXPECT_EQ(active[0].entity, kSvmA);
    EXPECT_EQ(active[0].context, "{\"entity_id\":\"" + kSvmA + "\"}");

    EXPECT_TRUE(alarm.ResetAlarm(3, kSvmA));
    EXPECT_TRUE(EventSourceControl::ActiveInstances().empty());
    EXPECT_FALSE(alarm.IsActive(3, kSvmA));
    EXPECT_TRUE(alarm.ResetAlarm(3, kSvmA));  // a second clear is still sent
    EXPECT_EQ(EventSourceControl::SampleCount(), 3u);

    // Deleting an entity without a raised alarm sends nothing; with one, a batch of 1.
    alarm.UpdateDeletedEntity(3, kSvmA, 1);
    EXPECT_TRUE(EventSourceControl::Deleted().empty());
    ASSERT_TRUE(alarm.SetAlarm(3, kSvmA));
    alarm.UpdateDeletedEntity(3, kSvmA, 1);
    ASSERT_EQ(EventSourceControl::Deleted().size(), 1u);
    EXPECT_EQ(EventSourceControl::Deleted()[0].entity, kSvmA);
    EXPECT_FALSE(alarm.IsActive(3, kSvmA));

    // Shutdown withdraws both raised entities in one call of two.
    ASSERT_TRUE(alarm.SetAlarm(3, kSvmA));
    ASSERT_TRUE(alarm.SetAlarm(3, kSvmB));
    alarm.Shutdown();
    auto deleted = EventSourceControl::Deleted();
    ASSERT_EQ(deleted.size(), 3u);
    EXPECT_EQ(deleted[1].batch, 2u);
    const std::vector<std::string> after = SourceNames();
    EXPECT_EQ(std::count(after.begin(), after.end(), "PelgiZemKorvel"), 0);
    EXPECT_EQ(after, before);
    EXPECT_FALSE(alarm.SetAlarm(3, kSvmA));
}

TEST_F(PelgiAlarmTest, DisabledUnknownAndMalformedAreRefused) {
    InitAndConfigure();
    PelgiAlarm& alarm = PelgiAlarm::GetInstance();
    // An id that is not a UUID is refused with an error instead of throwing at the caller.
    EXPECT_FALSE(alarm.SetAlarm(3, "svm-7"));
    EXPECT_FALSE(alarm.ResetAlarm(3, ""));
    EXPECT_EQ(log_.Count("errorCode=\"CTX807\""), 2u);
    EXPECT_FALSE(alarm.IsActive(3, "svm-7"));

    EXPECT_FALSE(alarm.SetAlarm(4, kSvmA));
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX801\"", "PelgiAlarm: Error: Unknown eventId 4"}));
    EXPECT_EQ(PelgiAlarm::EventIdToString(4), "*** Unknown Event Id");

    EventSourceControl::Configure(13, 3, true, 0);
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    EXPECT_FALSE(alarm.SetAlarm(3, kSvmA));
    EXPECT_FALSE(alarm.ResetAlarm(3, kSvmA));
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX808\"",
                          "PelgiAlarm: Cannot reset alarm instance for event: "
                          "ENDPOINT_PROTECTION_PARTNER_CHANNEL_DOWN_EVENT"}));
    EXPECT_EQ(EventSourceControl::SampleCount(), 0u);
}

TEST_F(PelgiAlarmTest, AFailedCreationLeavesTheFeatureWithoutAlarms) {
    EventSourceControl::FailNextCreate();
    PelgiAlarm::GetInstance().Init();
    EXPECT_TRUE(
        log_.Has({"errorCode=\"CTX804\"", "Failed to create alarm handle for ENDPOINT_PROTECTION feature"}));
    EXPECT_FALSE(PelgiAlarm::GetInstance().SetAlarm(3, kSvmA));
}

TEST_F(PelgiAlarmTest, ConfigurationChangesRaceRaisesAndClears) {
    InitAndConfigure();
    log_.AtLevel(zem::LOG_LEVEL_ERROR);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; i < 200; ++i) EventSourceControl::Configure(13, 3, false, static_cast<uint32_t>(i));
        stop = true;
    });
    int raised = 0;
    while (!stop) {
        raised += PelgiAlarm::GetInstance().SetAlarm(3, kSvmA) ? 1 : 0;
        PelgiAlarm::GetInstance().ResetAlarm(3, kSvmA);
    }
    changer.join();
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    EXPECT_TRUE(PelgiAlarm::GetInstance().SetAlarm(3, kSvmB));
    EXPECT_GE(raised, 0);
}

// Raises racing the take-down: once Shutdown has withdrawn the raised alarms, a raise that was
// under way is not recorded again as raised, round after round.
TEST_F(PelgiAlarmTest, RaisesRacingShutdownLeaveNothingRaised) {
    PelgiAlarm& alarm = PelgiAlarm::GetInstance();
    for (int round = 0; round < 200; ++round) {
        log_.AtLevel(zem::LOG_LEVEL_TRACE);
        ASSERT_NO_FATAL_FAILURE(InitAndConfigure());
        log_.AtLevel(zem::LOG_LEVEL_FATAL);
        std::atomic<bool> stop{false};
        std::thread raiser([&] {
            while (!stop) alarm.SetAlarm(3, kSvmA);
        });
        ASSERT_TRUE(Eventually([&] { return alarm.IsActive(3, kSvmA); }));
        alarm.Shutdown();
        stop = true;
        raiser.join();
        ASSERT_FALSE(alarm.IsActive(3, kSvmA)) << "round " << round;
        log_.Clear();
        EventSourceControl::Reset();
    }
}

}  // namespace
