/*
 * Checks the byte format that message-queue records travel in, and the codec between those records
 * and the client's message struct. One fully populated record is the shared sample: it is encoded,
 * decoded, cut, extended, framed and turned into a delivered message. The rejection tests are
 * tables of named cases, where each row breaks one rule of an otherwise well-formed input. BSON
 * inputs come from the test builder, or are spelled out byte by byte where the builder could not
 * produce the defect.
 */
#include "platform/pmq/wire_format.h"

#include <gtest/gtest.h>

#include "platform/pmq/message_codec.h"
#include "tests/platform/pmq/pmq_test_util.h"

namespace zem::pmq {
namespace {

using test::BsonBuilder;

// Sets every field to something that a careless encoding would lose: a negative version, an appId
// that is present but empty, and a payload with a NUL in front. Each call builds an equal record,
// so tests can compare against a fresh one.
Record FullRecord() {
    Record r;
    r.messageType = PMQ_MP_RPC_REQUEST;
    r.cookieId = 42;
    r.mpMajorVersion = 4;
    r.mpMinorVersion = -1;
    r.appType = "SwitchingVertical";
    r.appId = "";
    r.routingKey = "zira-1";
    r.contentType = "application/protobuf";
    r.header = BsonBuilder().Str("__TypeId__", "com.tarvex.zem.customer.TestMsg").Long("msg_type", 8).Build();
    // The explicit length is needed because the first byte is NUL; without it the string would be
    // empty. It counts three raw bytes, a space and the seven letters of "payload".
    r.payload = std::string("\0\x01\xff payload", 11);
    return r;
}

TEST(PmqWireRecord, RoundTripsEveryFieldCombination) {
    Record empty;
    Record full = FullRecord();
    Record onlyPayload;
    // Present but empty, which must come back as such and not as an absent payload.
    onlyPayload.payload = "";
    for (const Record& r : {empty, full, onlyPayload}) {
        Record back;
        std::string error;
        ASSERT_TRUE(DecodeRecordBody(EncodeRecordBody(r), &back, &error)) << error;
        EXPECT_EQ(back, r);
    }
}

TEST(PmqWireRecord, RejectsMalformedBodies) {
    std::string good = EncodeRecordBody(FullRecord());
    // The encoder is used to carry bad text into a body, so the refusal has to come from decoding.
    auto withText = [](const std::string& text) {
        Record r;
        r.appType = text;
        return EncodeRecordBody(r);
    };
    Record badHeader;
    // The length 6 matches the byte count, but the lone element has a type byte and no key or
    // value before the closing NUL.
    badHeader.header = std::string("\x06\0\0\0\x02\0", 6);
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing byte", good + "x"},
        {"unknown field bit", std::string(16, '\0') + "\x40"},
        {"text with NUL", withText(std::string("Swi\0tch", 7))},
        {"text over the limit", withText(std::string(kMaxTextBytes + 1, 'a'))},
        {"header not BSON", EncodeRecordBody(badHeader)},
        {"length beyond body", std::string(16, '\0') + "\x01" + std::string("\x00\x00\x10\x00", 4) + "abc"},
    };
    // Bodies such as the truncated one and the one with an extra "x" differ from a decodable body
    // by a single byte, so decoding must consume exactly the whole input. Each refusal must also
    // give an error text.
    for (const Case& c : cases) {
        Record out;
        std::string error;
        EXPECT_FALSE(DecodeRecordBody(c.body, &out, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(PmqWireBson, ChecksDocumentStructure) {
    std::string str = BsonBuilder().Str("k", "v").Build();
    std::string nested =
        std::string("\0\0\0\0\x03sub\0", 9) + BsonBuilder().Long("n", 7).Build() + std::string(1, '\0');
    // The document was assembled with a zero length, which is filled in here. It holds 9 leading
    // bytes, a 16-byte inner document and a closing NUL, 26 in total, so setting the lowest length
    // byte is enough.
    nested[0] = static_cast<char>(nested.size());
    // In the invalid rows after the length and terminator cases, the outer length is correct, so
    // the element itself must be found wrong. For example, the overrunning string claims 9 bytes
    // in a 14-byte document where only three bytes remain after its length field.
    struct Case {
        const char* name;
        std::string doc;
        bool valid;
    } cases[] = {
        {"empty document", std::string("\x05\0\0\0\0", 5), true},
        {"string and long", BsonBuilder().Str("a", "b").Long("c", -3).Build(), true},
        {"nested document", nested, true},
        {"too short", std::string("\x04\0\0\0", 4), false},
        {"length larger than bytes", std::string("\x09\0\0\0\0", 5), false},
        {"length smaller than bytes", str + std::string(1, '\0'), false},
        {"missing terminator", str.substr(0, str.size() - 1) + "x", false},
        {"string length overruns", std::string("\x0e\0\0\0\x02k\0\x09\0\0\0v\0\0", 14), false},
        {"unknown element type", std::string("\x08\0\0\0\x42k\0\0", 8), false},
        {"key without NUL", std::string("\x08\0\0\0\x0Akk\0", 8), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidBsonDocument(c.doc.data(), c.doc.size()), c.valid) << c.name;
    }
}

TEST(PmqWireFrames, AssemblesFramesFedByteByByte) {
    std::string stream = EncodeFrame(FrameKind::kRecord, EncodeRecordBody(FullRecord())) +
                         EncodeFrame(FrameKind::kWelcome, EncodeInt(7));
    FrameAssembler a;
    std::vector<Frame> frames;
    for (char ch : stream) {
        // Asking for a frame after every byte checks that a partly received length or body is
        // reported as incomplete and kept, and that the second frame starts exactly where the
        // first one ended.
        a.Feed(&ch, 1);
        Frame f;
        std::string error;
        while (a.Next(&f, &error) == FrameAssembler::Status::kFrame) frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 2u);
    Record r;
    std::string error;
    EXPECT_EQ(frames[0].kind, FrameKind::kRecord);
    ASSERT_TRUE(DecodeRecordBody(frames[0].body, &r, &error)) << error;
    EXPECT_EQ(r, FullRecord());
    int32_t v = 0;
    EXPECT_EQ(frames[1].kind, FrameKind::kWelcome);
    ASSERT_TRUE(DecodeInt(frames[1].body, &v));
    EXPECT_EQ(v, 7);
}

TEST(PmqWireFrames, RejectsLengthsOutsideTheLimit) {
    for (uint32_t len : {0u, kMaxFrameBytes + 2, 0xffffffffu}) {
        WireWriter w;
        // Only the length field is fed, so the refusal must come from the number alone, without
        // waiting for a body of that size.
        w.U32(len);
        FrameAssembler a;
        a.Feed(w.data().data(), w.data().size());
        Frame f;
        std::string error;
        EXPECT_EQ(a.Next(&f, &error), FrameAssembler::Status::kError) << len;
    }
}

TEST(PmqMessageCodec, ChecksOutboundRecords) {
    std::string doc = BsonBuilder().Str("__TypeId__", "T").Build();
    std::string broken = doc;
    broken[broken.size() - 1] = 'x';
    // These objects borrow the strings' storage, so doc and broken must stay alive and unmodified
    // while the cases run.
    test::LegacyBsonObject good{doc.data(), nullptr, 0, 1};
    test::LegacyBsonObject unfinished{nullptr, nullptr, 0, 0};
    test::LegacyBsonObject corrupt{broken.data(), nullptr, 0, 1};
    char payload[] = "abc";
    std::string longText(kMaxTextBytes + 1, 'r');
    // Each row edits a fresh valid message in one place. In the row with the oversized payload
    // length the buffer still holds just "abc", so the length has to be refused before anything is
    // copied.
    struct Case {
        const char* name;
        std::function<void(pmqClientMessage&)> edit;
        int expected;
    } cases[] = {
        {"valid", [](pmqClientMessage&) {}, PMQ_CLIENT_OK},
        {"no header", [](pmqClientMessage& m) { m.amqpHeader = nullptr; }, PMQ_CLIENT_OK},
        {"unfinished header", [&](pmqClientMessage& m) { m.amqpHeader = &unfinished; },
         PMQ_CLIENT_INVALID_BSON},
        {"corrupt header", [&](pmqClientMessage& m) { m.amqpHeader = &corrupt; }, PMQ_CLIENT_INVALID_BSON},
        {"length without payload", [](pmqClientMessage& m) { m.amqpPayload = nullptr; },
         PMQ_CLIENT_BAD_PAYLOAD},
        {"payload over the limit",
         [](pmqClientMessage& m) { m.amqpPayloadLen = uint64_t{kMaxFrameBytes} + 1; },
         PMQ_CLIENT_INVALID_LEN},
        {"routing key over the limit", [&](pmqClientMessage& m) { m.amqpRoutingKey = longText.c_str(); },
         PMQ_CLIENT_INVALID_LEN},
    };
    for (const Case& c : cases) {
        pmqClientMessage m{};
        m.messageType = PMQ_CLIENT_PUBLISH;
        m.appType = "glimra";
        m.amqpHeader = &good;
        m.amqpPayload = payload;
        m.amqpPayloadLen = 3;
        c.edit(m);
        Record r;
        EXPECT_EQ(RecordFromMessage(m, &r), c.expected) << c.name;
        // A null header is accepted, but there is then no document to compare with, so that row
        // checks the return code alone.
        if (c.expected == PMQ_CLIENT_OK && m.amqpHeader != nullptr) {
            EXPECT_EQ(r.header, doc) << c.name;
            EXPECT_EQ(r.payload, "abc") << c.name;
        }
    }
}

TEST(PmqMessageCodec, DeliveredMessagePointsIntoOneFreeableBlock) {
    Record r = FullRecord();
    // Without an appType in the record, the name passed to BuildDeliveredMessage is expected in
    // the message. Likewise the cookie passed in, 9, replaces the record's own 42.
    r.appType.reset();
    pmqClientMessage m;
    ASSERT_TRUE(BuildDeliveredMessage(r, 9, "HealthCheck", &m));
    ASSERT_NE(m.rxBuffer, nullptr);
    EXPECT_EQ(m.cookieId, 9);
    EXPECT_STREQ(m.appType, "HealthCheck");
    EXPECT_STREQ(m.appId, "");
    EXPECT_STREQ(m.amqpRoutingKey, "zira-1");
    // Compared by length, since the payload starts with a NUL and a C-string comparison would end
    // there.
    EXPECT_EQ(std::string(m.amqpPayload, m.amqpPayloadLen), *r.payload);
    EXPECT_EQ(std::string(static_cast<char*>(m.amqpHeader), r.header->size()), *r.header);
    auto inBlock = [&](const void* p) {
        auto b = static_cast<const char*>(m.rxBuffer);
        auto q = static_cast<const char*>(p);
        // 4096 is a loose bound for this small record, not the size of the block.
        return q >= b && q < b + 4096;
    };
    for (const void* p : {static_cast<const void*>(m.appType), static_cast<const void*>(m.amqpRoutingKey),
                          static_cast<const void*>(m.amqpPayload), static_cast<const void*>(m.amqpHeader)}) {
        EXPECT_TRUE(inBlock(p));
    }
    // This single call releases the texts, header and payload together, so none of the message's
    // pointers may be used afterwards.
    std::free(m.rxBuffer);
}

}  // namespace
}  // namespace zem::pmq
