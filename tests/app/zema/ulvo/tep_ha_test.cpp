// TEP HA profiles into the overlay module stand-in: widths, call order, errno texts, the apply
// and the start-up entry points.
#include "app/zema/ulvo/tep_ha.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tuml2/tuml2.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::zema {
namespace {

namespace sw = tarvex::zem::switching;
using tuml2::Tuml2Control;

// Both flags are always on, so callers vary just the three numbers. The uuid is built from the
// name, which keeps switches with different names distinct.
sw::HostSwitchMsg SwitchWithProfile(const std::string& name, uint32_t start, uint32_t backoff,
                                    uint32_t timeout) {
    sw::HostSwitchMsg hs;
    hs.set_name(name);
    hs.set_uuid("uuid-" + name);
    sw::VtepHaProfileMsg* p = hs.mutable_profiles()->mutable_vtep_ha_profile();
    p->set_tep_ha_enabled(true);
    p->set_auto_recover(true);
    p->set_auto_recover_start_time(start);
    p->set_auto_recover_backoff(backoff);
    p->set_ha_timeout(timeout);
    return hs;
}

// Tuml2Control is reached through static calls, so its recorded calls, settings and planned
// failures outlive a single test. Resetting on both sides keeps a test from inheriting or leaving
// behind any of them.
class TepHaTest : public ::testing::Test {
  protected:
    void SetUp() override { Tuml2Control::Reset(); }
    void TearDown() override { Tuml2Control::Reset(); }
};

TEST_F(TepHaTest, ValuesReachTheModuleAtTheirWidthsInOrder) {
    std::vector<std::string> errors;
    // The start time and timeout are chosen too large for their fields, so the narrowing shows in
    // the result; the backoff fills 32 bits and must arrive whole.
    ASSERT_TRUE(ProcessVtepHAProfile(SwitchWithProfile("hs1", 70000, 0x12345678, 300), errors));
    EXPECT_TRUE(errors.empty());
    const tuml2::TepHaSettings s = Tuml2Control::Settings("hs1");
    EXPECT_EQ(s.enabled, 1);
    EXPECT_EQ(s.autoRecover, 1);
    // 70000 - 65536 = 4464: the low 16 bits are what remains.
    EXPECT_EQ(s.autoRecoverStartTime, 4464);
    EXPECT_EQ(s.autoRecoverBackoff, 0x12345678u);
    // 300 - 256 = 44: the low 8 bits are what remains.
    EXPECT_EQ(s.timeout, 44);
    EXPECT_EQ(Tuml2Control::Calls(),
              (std::vector<std::string>{"TUML2BRAK_SetTEPHA hs1", "TUML2BRAK_SetTEPHAAutoRecover hs1",
                                        "TUML2BRAK_SetTEPHAAutoRecoverStartTime hs1",
                                        "TUML2BRAK_SetTEPHAAutoRecoverBackoff hs1",
                                        "TUML2BRAK_SetTEPHATimeout hs1"}));
}

TEST_F(TepHaTest, SwitchWithoutProfileMakesNoCall) {
    sw::HostSwitchMsg bare;
    bare.set_name("hs1");
    // Calling mutable_profiles() creates an empty profiles message, so this switch has the
    // container but no VTEP HA profile in it. Both shapes must count as success, not as an error.
    sw::HostSwitchMsg profilesOnly = bare;
    profilesOnly.mutable_profiles();
    for (const sw::HostSwitchMsg& hs : {bare, profilesOnly}) {
        std::vector<std::string> errors;
        EXPECT_TRUE(ProcessVtepHAProfile(hs, errors));
        EXPECT_TRUE(errors.empty());
    }
    EXPECT_TRUE(Tuml2Control::Calls().empty());
}

TEST_F(TepHaTest, FirstFailingCallNamesItsCodeAndStopsTheRest) {
    struct Case {
        const char* function;
        int nthCall;  // 1-based position in the fixed order
        int err;
        std::string text;
    };
    // Each expected text joins a prefix particular to the setter, the code, the text for that code
    // and the switch name. The first five rows fail each setter in turn; the last two add 105 and
    // the unlisted 99, which falls back to the generic text.
    const std::vector<Case> cases = {
        {"TUML2BRAK_SetTEPHA", 1, 2, "Setting TEPHA failed with code 2:LORX not found., on dvs hs1"},
        {"TUML2BRAK_SetTEPHAAutoRecover", 2, 38,
         "Setting autoRecovery for TEPHA failed with code 38:None or only one healthy VTEP exists. Cannot "
         "perform "
         "requested operation in current system state., on dvs hs1"},
        {"TUML2BRAK_SetTEPHAAutoRecoverStartTime", 3, 14,
         "Setting AutoRecoverStartTime for TEPHA failed with code 14:Given time range is not proper., on dvs "
         "hs1"},
        {"TUML2BRAK_SetTEPHAAutoRecoverBackoff", 4, 22,
         "Setting AutoRecoverBackoffTime for TEPHA failed with code 22:VTEP not in proper state to perform "
         "requested "
         "operation., on dvs hs1"},
        {"TUML2BRAK_SetTEPHATimeout", 5, 36,
         "Setting Timeout for TEPHA failed with code 36:VTEP not found under LORX., on dvs hs1"},
        {"TUML2BRAK_SetTEPHATimeout", 5, 105,
         "Setting Timeout for TEPHA failed with code 105:Internal error occured while performing requested "
         "operation., on dvs hs1"},
        {"TUML2BRAK_SetTEPHA", 1, 99, "Setting TEPHA failed with code 99:Generic error occured., on dvs hs1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // SetUp runs once for the whole test, so without this reset the calls of earlier rows
        // would add to the count checked below.
        Tuml2Control::Reset();
        test_support::SyslogCapture log;
        // The 1 is the same for every row, even for the setter called fifth, so it is not the
        // position in the sequence; nthCall holds that.
        Tuml2Control::FailCall(c.function, 1, c.err);
        // The entry already present shows that a failure appends to the caller's list and does not
        // replace it.
        std::vector<std::string> errors{"earlier"};
        EXPECT_FALSE(ProcessVtepHAProfile(SwitchWithProfile("hs1", 1, 2, 3), errors));
        EXPECT_EQ(errors, (std::vector<std::string>{"earlier", c.text}));
        // The failing call is itself recorded, so a failure at position 3 leaves three calls.
        EXPECT_EQ(Tuml2Control::Calls().size(), static_cast<size_t>(c.nthCall));
        EXPECT_EQ(log.Count(c.text), 1u);
    }
}

TEST_F(TepHaTest, StartUpPushesEverySwitchAndOnlyLogsFailures) {
    test_support::SyslogCapture log;
    sw::HostConfigMsg config;
    *config.add_host_switches() = SwitchWithProfile("hs1", 10, 20, 30);
    sw::HostSwitchMsg unnamed = SwitchWithProfile("", 1, 1, 1);
    // The profile stays in place while the name goes, so the missing name alone accounts for this
    // switch adding no calls to the total.
    unnamed.clear_name();
    *config.add_host_switches() = unnamed;
    config.add_host_switches()->set_name("plain");
    *config.add_host_switches() = SwitchWithProfile("hs2", 40, 50, 60);
    // The failure hits hs1, the first switch pushed, and is used up there, so the same setter
    // succeeds for hs2.
    Tuml2Control::FailCall("TUML2BRAK_SetTEPHA", 1, 38);

    ProcessVtepHAProfileAndIgnoreErrors(config);

    // A failed setter stores nothing, so the field stays unset rather than 0.
    EXPECT_FALSE(Tuml2Control::Settings("hs1").enabled.has_value());
    const tuml2::TepHaSettings s = Tuml2Control::Settings("hs2");
    EXPECT_EQ(s.autoRecoverStartTime, 40);
    EXPECT_EQ(s.timeout, 60);
    EXPECT_TRUE(
        log.Has({"[ProcessVtepHAProfileAndIgnoreErrors] Error while applying VTEP HA Profile: Setting TEPHA "
                 "failed with code 38:"}));
    EXPECT_EQ(Tuml2Control::Calls().size(), 6u);  // one failed call on hs1, five on hs2
}

TEST(TepHaErrorTextTest, UnlistedNumbersGetTheGenericText) {
    // Most of these sit right beside listed codes: 1 and 3 around 2, 37 between 36 and 38, 104 and
    // 106 around 105. A lookup by range instead of exact value would fail here.
    for (int err : {0, 1, 3, 37, 104, 106, -1}) EXPECT_EQ(TepHaErrorText(err), "Generic error occured.");
}

}  // namespace
}  // namespace zem::zema
