// UUID texts and their conversion to and from UUID messages.
#include "framework/uuid.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/util/uuid_msg.h"
#include "proto/common.pb.h"

namespace {

TEST(UUIDToString, FormatsTheSixteenBytesInOrder) {
    struct Case {
        uint64_t high;
        uint64_t low;
        const char* text;
    };
    const Case cases[] = {
        {0x0011223344556677ULL, 0x8899aabbccddeeffULL, "00112233-4455-6677-8899-aabbccddeeff"},
        {0, 0, "00000000-0000-0000-0000-000000000000"},
        {~0ULL, ~0ULL, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {0x0123456789ABCDEFULL, 0x1ULL, "01234567-89ab-cdef-0000-000000000001"},
    };
    for (const Case& c : cases) {
        UUID uuid(c.high, c.low);
        EXPECT_EQ(uuid.ToString(), c.text);
        char chars[UUID::kTextSize + 1];
        chars[UUID::kTextSize] = '#';
        uuid.ToChars(chars);
        EXPECT_EQ(std::string(chars, UUID::kTextSize), c.text);
        EXPECT_EQ(chars[UUID::kTextSize], '#');  // the 36 characters alone
        std::array<uint8_t, 16> bytes = uuid.Bytes();
        EXPECT_EQ(UUID(bytes), uuid);
    }
    std::array<uint8_t, 16> seq{};
    for (int i = 0; i < 16; ++i) seq[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 17);
    EXPECT_EQ(UUID(seq).ToString(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(UUIDFromString, AcceptsOnlyTheHyphenatedForm) {
    struct Case {
        std::string text;
        bool ok;
        uint64_t high;
        uint64_t low;
    };
    const Case cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true, 0x0011223344556677ULL, 0x8899aabbccddeeffULL},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", true, 0x0011223344556677ULL, 0x8899aabbccddeeffULL},
        {"", false, 0, 0},
        {"00112233445566778899aabbccddeeff", false, 0, 0},
        {"00112233-4455-6677-8899-aabbccddeef", false, 0, 0},
        {"00112233-4455-6677-8899-aabbccddeeff0", false, 0, 0},
        {" 00112233-4455-6677-8899-aabbccddeef", false, 0, 0},
        {"0011223-34455-6677-8899-aabbccddeeff", false, 0, 0},
        {"00112233-4455-6677-8899-aabbccddeefg", false, 0, 0},
        {"00112233_4455_6677_8899_aabbccddeeff", false, 0, 0},
        {"{0112233-4455-6677-8899-aabbccddeef}", false, 0, 0},
        {std::string("00112233-4455-6677-8899-aabbccddee\0f", 36), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        UUID out(7, 7);
        EXPECT_EQ(UUID::FromString(c.text, &out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, UUID(c.high, c.low));
        } else {
            EXPECT_EQ(out, UUID(7, 7));
        }
    }
}

TEST(UtilUuidMsg, ConvertsBothWaysAndGivesNilForBadText) {
    struct Case {
        std::string text;
        uint64_t left;
        uint64_t right;
        std::string back;
    };
    const Case cases[] = {
        {"00112233-4455-6677-8899-AABBCCDDEEFF", 0x0011223344556677ULL, 0x8899aabbccddeeffULL,
         "00112233-4455-6677-8899-aabbccddeeff"},
        {"", 0, 0, "00000000-0000-0000-0000-000000000000"},
        {"not-a-uuid", 0, 0, "00000000-0000-0000-0000-000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tarvex::zem::UuidMsg msg;
        msg.set_left(99);
        Util::StringToUuidMsg(c.text, msg);
        EXPECT_TRUE(msg.has_left());
        EXPECT_TRUE(msg.has_right());
        EXPECT_EQ(msg.left(), c.left);
        EXPECT_EQ(msg.right(), c.right);
        std::string text;
        Util::UuidMsgToString(msg, text);
        EXPECT_EQ(text, c.back);
        EXPECT_EQ(Util::UuidMsgToString(msg), c.back);
    }
    EXPECT_EQ(Util::UuidMsgToString(tarvex::zem::UuidMsg()), "00000000-0000-0000-0000-000000000000");
}

TEST(UtilUuidMsg, AFilledTextIsRefilledInItsOwnRoom) {
    tarvex::zem::UuidMsg first, second;
    first.set_left(0x0011223344556677ULL);
    first.set_right(0x8899aabbccddeeffULL);
    second.set_right(1);
    std::string text = "left over from before, longer than an id";
    const char* room = text.data();
    Util::UuidMsgToString(first, text);
    EXPECT_EQ(text, "00112233-4455-6677-8899-aabbccddeeff");
    Util::UuidMsgToString(second, text);
    EXPECT_EQ(text, "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(text.data(), room);
}

}  // namespace
