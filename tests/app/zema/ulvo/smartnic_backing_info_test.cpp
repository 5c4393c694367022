// The helper's DPU backing report: sorting and de-duplication of addresses, and the refusal of
// records that name no switch or no active address.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/ulvo/smartnic_backing_info.h"

namespace zem::zema {
namespace {

using Strings = std::vector<std::string>;

TEST(BackingRecordsTest, SortsAndDropsActiveFromStandby) {
    std::vector<BackingRecord> records;
    std::string error = "x";
    ASSERT_TRUE(
        ParseBackingRecords("sw1|10.0.0.2,10.0.0.1:10.0.0.1,10.0.0.3;sw2|10.0.0.9,10.0.0.9", records, error));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].switchId, "sw1");
    EXPECT_EQ(records[0].active, (Strings{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(records[0].standby, (Strings{"10.0.0.3"}));
    EXPECT_EQ(records[1].active, (Strings{"10.0.0.9"}));
    EXPECT_TRUE(records[1].standby.empty());
    // The list still holds two records here: an empty body succeeds and clears it.
    ASSERT_TRUE(ParseBackingRecords("", records, error));
    EXPECT_TRUE(records.empty());
}

TEST(BackingRecordsTest, RefusesRecordsWithoutSwitchOrActive) {
    for (const char* body : {"sw1", "|10.0.0.1", "sw1|", "sw1|:10.0.0.3", "sw1|10.0.0.1;sw2", "sw1|,,"}) {
        std::vector<BackingRecord> records;
        std::string error;
        EXPECT_FALSE(ParseBackingRecords(body, records, error)) << body;
        EXPECT_FALSE(error.empty()) << body;
        EXPECT_TRUE(records.empty()) << body;
    }
}

// The colon appears only with standbys. Nothing is validated: an empty active list gives "sw1|",
// which the parser above refuses.
TEST(BackingRecordsTest, CommandEntry) {
    EXPECT_EQ(BuildBackingEntry("sw1", {"pnic0", "pnic1"}, {}), "sw1|pnic0,pnic1");
    EXPECT_EQ(BuildBackingEntry("sw1", {"a"}, {"b", "c"}), "sw1|a:b,c");
    EXPECT_EQ(BuildBackingEntry("sw1", {}, {}), "sw1|");
}

}  // namespace
}  // namespace zem::zema
