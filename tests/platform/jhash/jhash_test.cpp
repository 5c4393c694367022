// The lookup3 hashes against the published reference values and their chaining.
#include "platform/jhash/jhash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(JhashTest, MatchesLookup3ReferenceValues) {
    // The values printed by lookup3's own driver.
    EXPECT_EQ(zem::jhash32("", 0, 0), 0xdeadbeefu);
    EXPECT_EQ(zem::jhash32("", 0, 0xdeadbeef), 0xbd5b7ddeu);
    const char* text = "Four score and seven years ago";
    EXPECT_EQ(zem::jhash32(text, strlen(text), 0), 0x17770551u);
    EXPECT_EQ(zem::jhash32(text, strlen(text), 1), 0xcd628161u);
    // hashlittle2 with both seeds 0 on the empty input gives 0xdeadbeef twice.
    EXPECT_EQ(zem::jhash64("", 0, 0), 0xdeadbeefdeadbeefull);
    EXPECT_EQ(zem::jhash64("", 0, 0xdeadbeef), 0xbd5b7dde'deadbeefull);
}

TEST(JhashTest, EveryTailLengthAndAlignmentHashesTheSameBytesAlike) {
    const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";
    char shifted[64];
    for (size_t len = 0; len <= data.size(); ++len) {
        memcpy(shifted + 3, data.data(), len);
        EXPECT_EQ(zem::jhash32(data.data(), len, 7), zem::jhash32(shifted + 3, len, 7)) << len;
        EXPECT_EQ(zem::jhash64(data.data(), len, 7), zem::jhash64(shifted + 3, len, 7)) << len;
        if (len > 0) {
            EXPECT_NE(zem::jhash32(data.data(), len, 0), zem::jhash32(data.data(), len - 1, 0)) << len;
        }
    }
}

TEST(JhashTest, ChainedSeedDependsOnBothParts) {
    uint64_t first = zem::jhash64("abc", 3, 0);
    EXPECT_NE(zem::jhash64("cmd", 3, first), zem::jhash64("cmd", 3, 0));
    EXPECT_NE(zem::jhash64("cmd", 3, first), zem::jhash64("cmd", 3, zem::jhash64("abd", 3, 0)));
}

}  // namespace
