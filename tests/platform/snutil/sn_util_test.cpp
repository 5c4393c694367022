/*
 * Drives SNUtil through a temporary configuration file and through values scripted with
 * SNUtilControl. SNUtil is used through static calls, so its state is shared by the whole process
 * and each test starts and ends with a Reset. The path is set after the Reset and the file is
 * written before Init reads it; the lookups then answer from what was loaded, with an empty string
 * for no match.
 */
#include "platform/snutil/sn_util.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/temp_dir.h"

namespace {

class SNUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SNUtilControl::Reset();
        path_ = dir_.Path("smartnic.conf");
        SNUtilControl::SetConfigPath(path_);
    }
    void TearDown() override { SNUtilControl::Reset(); }
    // The temporary stream closes at the end of the statement, so the text is on disk before Init
    // runs. Opening it also drops the content of the previous case.
    void WriteConfig(const std::string& text) { std::ofstream(path_) << text; }

    zem::test_support::TempDir dir_{"snutil"};
    std::string path_;
};

TEST_F(SNUtilTest, PersonaIsUnknownUntilInit) {
    EXPECT_EQ(SNUtil::GetNodePersona(), SNUtil::kPersonaUnknown);
    EXPECT_TRUE(SNUtil::Init());
    EXPECT_EQ(SNUtil::GetNodePersona(), SNUtil::kPersonaRegularHost) << "no file: a regular host";
    EXPECT_EQ(SNUtil::GetNumSmartNICs(), 0u);
}

TEST_F(SNUtilTest, ConfigurationFile) {
    struct Case {
        const char* name;
        const char* text;
        bool initOk;
        int persona;
        uint32_t numSmartNICs;
        const char* hostUuid;
    };
    // A false result from Init does not mean that nothing was loaded. In the malformed case sn-a
    // has two fields instead of four and is skipped, while persona 1 and sn-b are kept, giving a
    // count of 1. An unknown persona falls back to 3, and SmartNICs count only under persona 1.
    const Case cases[] = {
        {"host with two SmartNICs",
         "# two DPUs\npersona=1\nsmartnic=sn-a,10.0.0.1,ulvo-a,dvs-a\n smartnic = sn-b, 10.0.0.2, ulvo-b, "
         "dvs-b \n",
         true, 1, 2, ""},
        {"on a SmartNIC", "persona=2\nhost_uuid=host-1\n", true, 2, 0, "host-1"},
        {"regular host", "persona=3\n", true, 3, 0, ""},
        {"SmartNICs listed but not a SmartNIC host", "persona=3\nsmartnic=sn-a,10.0.0.1,ulvo-a,dvs-a\n", true,
         3, 0, ""},
        {"unknown persona value is rejected", "persona=9\n", false, 3, 0, ""},
        {"malformed lines are skipped, valid ones apply",
         "persona=1\nsmartnic=sn-a,10.0.0.1\nbogus\nsmartnic=sn-b,10.0.0.2,ulvo-b,dvs-b\n", false, 1, 1, ""},
        {"empty file", "", true, 3, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case loaded; the path is then set again before Init.
        SNUtilControl::Reset();
        SNUtilControl::SetConfigPath(path_);
        WriteConfig(c.text);
        EXPECT_EQ(SNUtil::Init(), c.initOk);
        EXPECT_EQ(SNUtil::GetNodePersona(), c.persona);
        EXPECT_EQ(SNUtil::GetNumSmartNICs(), c.numSmartNICs);
        EXPECT_EQ(SNUtil::GetSNHostUUID(), c.hostUuid);
    }
}

TEST_F(SNUtilTest, IdentityLookups) {
    WriteConfig("persona=1\nsmartnic=sn-a,10.0.0.1,ulvo-a,dvs-a\nsmartnic=sn-b,10.0.0.2,ulvo-b,dvs-b\n");
    ASSERT_TRUE(SNUtil::Init());
    struct Case {
        // A function pointer lets both lookups share one table, as their signatures are the same.
        std::string (*fn)(const std::string&);
        const char* in;
        const char* want;
    };
    // A smartnic line holds id, address, ulvo id and dvs id in that order. The second lookup goes
    // from the fourth field to the third, so "sn-a", a first field, finds nothing.
    const Case cases[] = {
        {SNUtil::GetSNUUIDFromIP, "10.0.0.2", "sn-b"},
        {SNUtil::GetSNUUIDFromIP, "10.0.0.9", ""},
        {SNUtil::GetSNUUIDFromIP, "", ""},
        {SNUtil::GetUlvoSNUUIDFromDvsSnUuid, "dvs-a", "ulvo-a"},
        {SNUtil::GetUlvoSNUUIDFromDvsSnUuid, "sn-a", ""},
        {SNUtil::GetUlvoSNUUIDFromDvsSnUuid, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fn(c.in), c.want) << c.in;
    }
}

TEST_F(SNUtilTest, ScriptedValuesSurviveInit) {
    // Deliberately differs from the scripted persona, so an Init that let the file win would
    // return 3 below.
    WriteConfig("persona=3\n");
    SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
    SNUtilControl::SetSmartNICs(
        {{"sn-a", "10.0.0.1", "ulvo-a", "dvs-a"}, {"sn-b", "10.0.0.2", "ulvo-b", "dvs-b"}});
    EXPECT_EQ(SNUtil::GetNodePersona(), 1) << "scripted values count without Init";
    EXPECT_TRUE(SNUtil::Init());
    EXPECT_TRUE(SNUtil::Init());
    EXPECT_EQ(SNUtil::GetNodePersona(), 1);
    EXPECT_EQ(SNUtil::GetNumSmartNICs(), 2u);
    // Both calls count, even though the scripted values stayed in force.
    EXPECT_EQ(SNUtilControl::InitCount(), 2);
}

}  // namespace
