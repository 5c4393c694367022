#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/uuid.h"
#include "proto/messaging.pb.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/message/status_code.h"
#include "vekclient/message/unified_msg.h"

namespace zem {
namespace {

using namespace bsonlegacy;
using tarvex::zem::messaging::CtrlHeaderUnifiedMsg;
using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::RawPayloadMsg;

constexpr const char* kApp = "SwitchingVertical";
constexpr const char* kCtrlType = "tarvex.zem.messaging.CtrlHeaderUnifiedMsg";
constexpr const char* kRawType = "tarvex.zem.messaging.RawPayloadMsg";
constexpr const char* kUuid = "0123abcd-4567-89ef-0123-456789ABCDEF";

// A feature whose unified message is a GenericUnifiedMsg wrapping a CtrlHeaderUnifiedMsg request,
// and whose raw kind is a RawPayloadMsg that is its own request.
class TestFactory : public VekClientMessageFactory {
  public:
    google::protobuf::Message* GetHostUnifiedMsg(const std::string& t) override { return Make(t); }
    google::protobuf::Message* GetMpUnifiedMsg(const std::string& t) override { return Make(t); }
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified,
                                             const std::string& t) override {
        if (t == kCtrlType) return static_cast<GenericUnifiedMsg*>(unified)->mutable_ctrl_headers();
        if (t == kRawType) return unified;
        return nullptr;
    }
    bool noUnified = false;

  private:
    google::protobuf::Message* Make(const std::string& t) {
        if (noUnified) return nullptr;
        if (t == kRawType) return new RawPayloadMsg;
        return new GenericUnifiedMsg;
    }
};

// An outbound record with its own header object and payload.
using Keys = std::vector<std::pair<std::string, std::string>>;

struct Outbound {
    bson header{};
    std::string payload;
    pmqClientMessage msg{};
    explicit Outbound(const Keys& keys, std::string body = {}) : payload(std::move(body)) {
        EXPECT_EQ(bson_init(&header), BSON_OK);
        for (const auto& [k, v] : keys) EXPECT_EQ(bson_append_string(&header, k.c_str(), v.c_str()), BSON_OK);
        EXPECT_EQ(bson_finish(&header), BSON_OK);
        msg.messageType = PMQ_CLIENT_RPC_REQUEST;
        msg.amqpHeader = &header;
        msg.amqpPayload = payload.data();
        msg.amqpPayloadLen = payload.size();
    }
    ~Outbound() { bson_destroy(&header); }
};

std::string CtrlPayload(const std::string& id) {
    CtrlHeaderUnifiedMsg m;
    m.set_correlation_id(id);
    m.set_reply_to("zira-1");
    return m.SerializeAsString();
}

TEST(LegacyBson, WritesStandardElementBytes) {
    bson b{};
    ASSERT_EQ(bson_init(&b), BSON_OK);
    EXPECT_EQ(bson_data(&b), nullptr);  // not finished yet
    ASSERT_EQ(bson_append_string(&b, "a", "xy"), BSON_OK);
    ASSERT_EQ(bson_append_long(&b, "n", 2), BSON_OK);
    ASSERT_EQ(bson_finish(&b), BSON_OK);
    const std::string expected(
        "\x1a\0\0\0"
        "\x02"
        "a\0\x03\0\0\0xy\0"
        "\x12"
        "n\0\x02\0\0\0\0\0\0\0"
        "\0",
        26);
    ASSERT_EQ(bson_size(&b), 26);
    EXPECT_EQ(std::string(bson_data(&b), 26), expected);
    // The first member is what the message-queue library reads.
    EXPECT_EQ(*reinterpret_cast<char**>(&b), bson_data(&b));
    EXPECT_EQ(bson_append_string(&b, "late", "x"), BSON_ERROR);  // finished
    bson_destroy(&b);
    bson_destroy(&b);  // twice is harmless
    EXPECT_EQ(bson_size(&b), 0);
    bson never{};
    EXPECT_EQ(bson_append_long(&never, "n", 1), BSON_ERROR);
    EXPECT_EQ(bson_finish(&never), BSON_ERROR);
}

TEST(LegacyBson, IteratorReadsEveryHeaderKeyFromRawBytes) {
    bson b{};
    bson_init(&b);
    const std::vector<std::pair<const char*, const char*>> strings = {
        {kPmqHeaderTypeId, kCtrlType}, {kPmqHeaderCorrelationId, kUuid},
        {kPmqHeaderReplyTo, "zira-r"}, {kPmqHeaderRoutingKey, "zira-k"},
        {kPmqHeaderAppType, kApp},     {kPmqHeaderAppId, kPmqClientOwnAppId}};
    for (const auto& [k, v] : strings) bson_append_string(&b, k, v);
    bson_append_long(&b, kPmqHeaderMsgType, 5);
    bson_finish(&b);
    bson_iterator it;
    bson_iterator_from_buffer(&it, bson_data(&b));
    size_t i = 0;
    bool sawType = false;
    while (bson_iterator_next(&it) != BSON_EOO) {
        if (bson_iterator_type(&it) == BSON_LONG) {
            EXPECT_STREQ(bson_iterator_key(&it), "msg_type");
            EXPECT_EQ(bson_iterator_long(&it), 5);
            EXPECT_STREQ(bson_iterator_string(&it), "");  // wrong type reads as empty
            sawType = true;
            continue;
        }
        ASSERT_LT(i, strings.size());
        EXPECT_STREQ(bson_iterator_key(&it), strings[i].first);
        EXPECT_STREQ(bson_iterator_string(&it), strings[i].second);
        ++i;
    }
    EXPECT_EQ(i, strings.size());
    EXPECT_TRUE(sawType);
    EXPECT_FALSE(bson_iterator_corrupt(&it));
    bson_destroy(&b);
}

TEST(HeaderLookup, FirstStringElementWins) {
    bson b{};
    bson_init(&b);
    bson_append_long(&b, "k", 7);  // other types with the key are skipped
    bson_append_string(&b, "k", "first");
    bson_append_string(&b, "k", "second");
    bson_append_string(&b, "kk", "other");
    // Works on an unfinished object too (response skeletons are read before they are finished).
    EXPECT_STREQ(GetStringObjectFromBson(kApp, &b, "k"), "first");
    bson_finish(&b);
    EXPECT_STREQ(GetStringObjectFromBson(kApp, &b, "kk"), "other");
    EXPECT_EQ(GetStringObjectFromBson(kApp, &b, "K"), nullptr);  // exact comparison
    EXPECT_EQ(GetStringObjectFromBson(kApp, &b, "missing"), nullptr);
    const char* v = nullptr;
    EXPECT_EQ(FindStringInBsonDocument(bson_data(&b), bson_size(&b), "k", &v), BsonLookup::kFound);
    EXPECT_STREQ(v, "first");
    bson_destroy(&b);
    bson notStarted{};
    EXPECT_EQ(GetStringObjectFromBson(kApp, &notStarted, "k"), nullptr);

    test_support::SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    EXPECT_EQ(GetStringObjectFromBson(kApp, nullptr, "__TypeId__"), nullptr);
    EXPECT_EQ(
        cap.MessagesContaining("[SwitchingVertical] VekClientAppSpecific GetStringObjectFromBson Null Bson "
                               "(__TypeId__)")
            .size(),
        1u);
}

TEST(HeaderLookup, MalformedBytesAreReportedNotRead) {
    // A valid document: {"a": "xy"} and damaged copies of it.
    const std::string good(
        "\x0f\0\0\0\x02"
        "a\0\x03\0\0\0xy\0\0",
        15);
    struct Case {
        const char* name;
        std::string bytes;
        size_t size;
        BsonLookup want;
    } cases[] = {
        {"good", good, good.size(), BsonLookup::kFound},
        {"empty buffer", "", 0, BsonLookup::kMalformed},
        {"short prefix", good.substr(0, 3), 3, BsonLookup::kMalformed},
        {"length beyond buffer", good, good.size() - 1, BsonLookup::kMalformed},
        {"length below minimum", std::string("\x04\0\0\0\0", 5), 5, BsonLookup::kMalformed},
        {"empty document", std::string("\x05\0\0\0\0", 5), 5, BsonLookup::kAbsent},
        {"string length overruns",
         std::string("\x0f\0\0\0\x02"
                     "a\0\x7f\0\0\0xy\0\0",
                     15),
         15, BsonLookup::kMalformed},
        {"string not terminated",
         std::string("\x0f\0\0\0\x02"
                     "a\0\x03\0\0\0xyz\0",
                     15),
         15, BsonLookup::kMalformed},
        {"unknown element type",
         std::string("\x0f\0\0\0\x7e"
                     "a\0\x03\0\0\0xy\0\0",
                     15),
         15, BsonLookup::kMalformed},
        {"missing terminator",
         std::string("\x0f\0\0\0\x02"
                     "a\0\x03\0\0\0xy\0\x01",
                     15),
         15, BsonLookup::kMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copy into an exactly-sized heap buffer so any overread shows under ASan.
        std::vector<char> buf(c.bytes.begin(), c.bytes.begin() + static_cast<long>(c.size));
        const char* v = nullptr;
        EXPECT_EQ(FindStringInBsonDocument(buf.empty() ? nullptr : buf.data(), buf.size(), "a", &v), c.want);
        if (c.want == BsonLookup::kFound) {
            EXPECT_STREQ(v, "xy");
        }
    }
}

TEST(MessageNames, TypesAndStatusCodes) {
    EXPECT_STREQ(PmqClientMessageTypeName(1), "PMQ_CLIENT_REGISTRATION_REQUEST");
    EXPECT_STREQ(PmqClientMessageTypeName(5), "PMQ_CLIENT_CLOSE");
    EXPECT_STREQ(PmqClientMessageTypeName(13), "PMQ_MP_PUBLISH");
    EXPECT_STREQ(PmqClientMessageTypeName(0), "UNKNOWN_PMQ_CLIENT_MESSAGE_TYPE");
    EXPECT_STREQ(PmqClientMessageTypeName(14), "UNKNOWN_PMQ_CLIENT_MESSAGE_TYPE");
    const std::pair<int32_t, const char*> codes[] = {
        {-2000, "ENOMEM"},  {-2012, "INVALID_BSON"}, {-2027, "BAD_EPHM_PORT"}, {-1999, "UNKNOWN"},
        {-2028, "UNKNOWN"}, {-2100, "GENERIC"},      {-2101, "EXCEPTION"},     {0, "UNKNOWN"},
        {1, "UNKNOWN"},     {-2026, "NO_CALLBACK"},
    };
    for (const auto& [code, name] : codes) EXPECT_STREQ(VekClientStatusCodeName(code), name) << code;
    for (int32_t t = 0; t <= 14; ++t) {
        EXPECT_EQ(IsPublishToZira(t), t == 4 || t == 12) << t;
        EXPECT_EQ(IsPublishToSN(t), t == 4 || t == 13) << t;
    }
}

TEST(GetGenericUnifiedMsg, CorrelationIdCases) {
    struct Case {
        const char* name;
        std::string given;
        bool setCtrl;
        bool keepsGiven;  // the returned id equals the given one (case aside)
        bool hasCtrl;
        bool ctrlHoldsGiven;
    } cases[] = {
        {"uuid with ctrl", kUuid, true, true, true, true},
        {"uuid without ctrl", kUuid, false, true, true, false},
        {"not a uuid with ctrl", "abc", true, false, true, true},
        {"uuid with trailing text", std::string(kUuid) + "x", false, false, true, false},
        {"empty", "", true, false, false, false},
    };
    TestFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outbound ob(Keys{{kPmqHeaderTypeId, kCtrlType}, {kPmqHeaderRoutingKey, "dropped"}},
                    CtrlPayload("inner"));
        GenericUnifiedMsg out;
        std::string id = c.given, type;
        ASSERT_TRUE(GetGenericUnifiedMsg(kApp, factory, out, ob.msg, id, type, c.setCtrl));
        EXPECT_EQ(type, kCtrlType);
        UUID parsed;
        ASSERT_TRUE(UUID::FromString(id, &parsed)) << id;
        if (c.keepsGiven) {
            EXPECT_EQ(id, c.given);
        } else {
            EXPECT_NE(id, c.given);
        }
        EXPECT_EQ(out.cookies().tracking_id().left(), parsed.High());
        EXPECT_EQ(out.cookies().tracking_id().right(), parsed.Low());
        EXPECT_EQ(out.has_ctrl_headers(), c.hasCtrl);
        EXPECT_EQ(out.ctrl_headers().has_correlation_id(), c.ctrlHoldsGiven);
        if (c.ctrlHoldsGiven) {
            EXPECT_EQ(out.ctrl_headers().correlation_id(), c.given);
        }
        GenericUnifiedMsg unified;
        ASSERT_TRUE(unified.ParseFromString(out.payload()));
        EXPECT_EQ(unified.ctrl_headers().correlation_id(), "inner");
        EXPECT_EQ(unified.ctrl_headers().reply_to(), "zira-1");
    }
}

TEST(GetGenericUnifiedMsg, FailuresGiveOneLine) {
    TestFactory factory;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> keys;
        std::string payload;
        bool intTypeId;
        bool noUnified;
        const char* line;
    } cases[] = {
        {"no type",
         {{kPmqHeaderCorrelationId, kUuid}},
         "",
         false,
         false,
         "[SwitchingVertical] VekClientAppSpecific::GetGenericUnifiedMsg: Failed to get object type from "
         "bson, "
         "correlationId (id)."},
        {"type as integer", {}, "", true, false, "Failed to get object type from bson"},
        {"no unified",
         {{kPmqHeaderTypeId, kCtrlType}},
         "",
         false,
         true,
         "[SwitchingVertical] VekClientAppSpecific::GetGenericUnifiedMsg Unable to get MpUnifiedMsg"},
        {"no request",
         {{kPmqHeaderTypeId, "com.x.Unknown"}},
         "",
         false,
         false,
         "[SwitchingVertical] VekClientAppSpecific::GetGenericUnifiedMsg msg NULL for type com.x.Unknown"},
        {"bad payload",
         {{kPmqHeaderTypeId, kCtrlType}},
         std::string("\x0a\x7f", 2),
         false,
         false,
         "VekClientAppSpecific::GetGenericUnifiedMsg Failed to parse protobuf msg for type "
         "tarvex.zem.messaging.CtrlHeaderUnifiedMsg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SyslogCapture cap;
        Logger::logLevel = LOG_LEVEL_INFO;
        Outbound ob(c.keys, c.payload);
        if (c.intTypeId) {
            bson_destroy(&ob.header);
            bson_init(&ob.header);
            bson_append_long(&ob.header, kPmqHeaderTypeId, 3);
            bson_finish(&ob.header);
        }
        factory.noUnified = c.noUnified;
        GenericUnifiedMsg out;
        std::string id = "id", type;
        EXPECT_FALSE(GetGenericUnifiedMsg(kApp, factory, out, ob.msg, id, type, true));
        EXPECT_EQ(cap.MessagesContaining(c.line).size(), 1u) << c.line;
        EXPECT_EQ(id, "id");
    }
    // A length without payload bytes is refused, not read.
    Outbound ob(Keys{{kPmqHeaderTypeId, kCtrlType}});
    ob.msg.amqpPayload = nullptr;
    ob.msg.amqpPayloadLen = 10;
    GenericUnifiedMsg out;
    std::string id, type;
    factory.noUnified = false;
    EXPECT_FALSE(GetGenericUnifiedMsg(kApp, factory, out, ob.msg, id, type, false));
    ob.msg.amqpHeader = nullptr;
    EXPECT_FALSE(GetGenericUnifiedMsg(kApp, factory, out, ob.msg, id, type, false));
}

TEST(GetGenericUnifiedMsg, RawPayloadPassesThrough) {
    TestFactory factory;
    const std::string bytes("\xff\xff\x00 not protobuf", 16);
    Outbound ob(Keys{{kPmqHeaderTypeId, kRawType}}, bytes);
    GenericUnifiedMsg out;
    std::string id, type;
    ASSERT_TRUE(GetGenericUnifiedMsg(kApp, factory, out, ob.msg, id, type, false));
    RawPayloadMsg raw;
    ASSERT_TRUE(raw.ParseFromString(out.payload()));
    EXPECT_EQ(raw.payload(), bytes);
    // Empty raw payload converts too.
    Outbound empty(Keys{{kPmqHeaderTypeId, kRawType}});
    empty.msg.amqpPayload = nullptr;
    GenericUnifiedMsg out2;
    ASSERT_TRUE(GetGenericUnifiedMsg(kApp, factory, out2, empty.msg, id, type, false));
}

TEST(GetGenericUnifiedMsgForSN, NoCookiesAndNoNewId) {
    TestFactory factory;
    const std::pair<std::string, bool> cases[] = {{"", false}, {"not-a-uuid", true}, {kUuid, true}};
    for (const auto& [given, hasCtrl] : cases) {
        SCOPED_TRACE(given);
        Outbound ob(Keys{{kPmqHeaderTypeId, kCtrlType}}, CtrlPayload("x"));
        GenericUnifiedMsg out;
        std::string type;
        ASSERT_TRUE(GetGenericUnifiedMsgForSN(kApp, factory, out, ob.msg, given, type));
        EXPECT_FALSE(out.has_cookies());
        EXPECT_EQ(out.has_ctrl_headers(), hasCtrl);
        if (hasCtrl) {
            EXPECT_EQ(out.ctrl_headers().correlation_id(), given);
        }
        EXPECT_TRUE(out.has_payload());
    }
    test_support::SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    Outbound ob(Keys{});
    GenericUnifiedMsg out;
    std::string type;
    EXPECT_FALSE(GetGenericUnifiedMsgForSN(kApp, factory, out, ob.msg, "id", type));
    EXPECT_EQ(cap.MessagesContaining("GetGenericUnifiedMsgForSN: Failed to get object type from bson").size(),
              1u);
    factory.noUnified = true;
    Outbound ob2(Keys{{kPmqHeaderTypeId, kCtrlType}});
    EXPECT_FALSE(GetGenericUnifiedMsgForSN(kApp, factory, out, ob2.msg, "id", type));
    EXPECT_EQ(cap.MessagesContaining("GetGenericUnifiedMsgForSN Unable to get HostUnifiedMsg").size(), 1u);
}

TEST(PopulateObserverPmqMsg, ResponseTypesAndSkeleton) {
    const std::pair<int32_t, int32_t> types[] = {{10, 9}, {4, 12}, {12, 12}, {8, 11}};
    for (const auto& [req, resp] : types) {
        SCOPED_TRACE(req);
        Outbound ob(Keys{{kPmqHeaderCorrelationId, kUuid}, {kPmqHeaderTypeId, kCtrlType}});
        ob.msg.messageType = req;
        ob.msg.cookieId = 42;
        pmqClientMessage r{};
        ASSERT_TRUE(PopulateObserverPmqMsg(kApp, r, ob.msg));
        EXPECT_EQ(r.messageType, resp);
        EXPECT_EQ(r.cookieId, 42);
        EXPECT_STREQ(r.appType, kApp);
        EXPECT_STREQ(r.appId, "unused");
        auto* h = static_cast<bson*>(r.amqpHeader);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(bson_data(h), nullptr);  // left for the vertical to finish
        EXPECT_STREQ(GetStringObjectFromBson(kApp, h, kPmqHeaderCorrelationId), kUuid);
        EXPECT_EQ(GetStringObjectFromBson(kApp, h, kPmqHeaderTypeId), nullptr);  // only the id is copied
        // The vertical completes it and hands in a payload and routing key of its own.
        EXPECT_EQ(bson_append_string(h, kPmqHeaderTypeId, kCtrlType), BSON_OK);
        EXPECT_EQ(bson_append_string(h, kPmqHeaderRoutingKey, "zira-a"), BSON_OK);
        EXPECT_EQ(bson_finish(h), BSON_OK);
        r.amqpPayload = new char[3]{'a', 'b', 'c'};
        r.amqpPayloadLen = 3;
        r.amqpRoutingKey = new char[2]{'z', 0};
        r.amqpContentType = "application/protobuf";
        FreeObserverPmqMsg(r);
        EXPECT_EQ(r.appType, nullptr);
        EXPECT_EQ(r.amqpHeader, nullptr);
        EXPECT_EQ(r.amqpPayload, nullptr);
        EXPECT_STREQ(r.amqpContentType, "application/protobuf");
        FreeObserverPmqMsg(r);  // a second release frees nothing twice
    }
    // No header: a skeleton without header.
    pmqClientMessage req{};
    req.messageType = 10;
    pmqClientMessage r{};
    ASSERT_TRUE(PopulateObserverPmqMsg(kApp, r, req));
    EXPECT_EQ(r.amqpHeader, nullptr);
    FreeObserverPmqMsg(r);
}

TEST(PopulateObserverPmqMsg, Failures) {
    test_support::SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    Outbound unknown(Keys{{kPmqHeaderCorrelationId, kUuid}});
    unknown.msg.messageType = 3;
    pmqClientMessage r{};
    EXPECT_FALSE(PopulateObserverPmqMsg(kApp, r, unknown.msg));
    EXPECT_EQ(
        cap.MessagesContaining("[SwitchingVertical] VekClientAppSpecific::PopulateObserverPmqMsg Unknown "
                               "Message type: (3)")
            .size(),
        1u);
    Outbound noId(Keys{{kPmqHeaderTypeId, kCtrlType}});
    noId.msg.messageType = 8;
    EXPECT_FALSE(PopulateObserverPmqMsg(kApp, r, noId.msg));
    EXPECT_EQ(cap.MessagesContaining("PopulateObserverPmqMsg Failed to get Correlation ID").size(), 1u);
    EXPECT_EQ(r.appType, nullptr);
    EXPECT_EQ(r.appId, nullptr);
    EXPECT_EQ(r.amqpHeader, nullptr);
}

TEST(InboundPmqMessage, RoundTripThroughEnvelope) {
    struct Case {
        const char* name;
        bool oneWay;
        int32_t type;
        int32_t cookie;
        bool raw;
    } cases[] = {
        {"rpc from zira", false, 8, -1, false},
        {"publish from zira", true, 13, -1, false},
        {"rpc from smartnic raw", false, 10, 0, true},
        {"publish from smartnic raw", true, 12, 0, true},
    };
    TestFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = c.raw ? std::string("\x01\x02\x00\x03", 4) : CtrlPayload("in");
        const char* typeName = c.raw ? kRawType : kCtrlType;
        Outbound ob(Keys{{kPmqHeaderTypeId, typeName}}, body);
        GenericUnifiedMsg env;
        std::string id = kUuid, type;
        ASSERT_TRUE(GetGenericUnifiedMsg(kApp, factory, env, ob.msg, id, type, true));

        // Receiving side: parse the envelope's payload and rebuild the record.
        std::unique_ptr<google::protobuf::Message> unified(factory.GetMpUnifiedMsg(type));
        ASSERT_TRUE(unified->ParseFromString(env.payload()));
        google::protobuf::Message* request = factory.GetRequestMsg(unified.get(), type);
        InboundPmqMessage::Fields f;
        f.appType = kApp;
        f.typeName = request->GetDescriptor()->full_name();
        f.oneWay = c.oneWay;
        f.correlationId = env.ctrl_headers().correlation_id();
        f.replyTo = "zira-9";
        f.messageType = c.type;
        f.cookieId = c.cookie;
        ASSERT_TRUE(GetRequestPayloadBytes(*request, &f.payload));
        InboundPmqMessage in;
        ASSERT_TRUE(in.Build(std::move(f)));
        const pmqClientMessage& m = in.message();
        EXPECT_EQ(m.messageType, c.type);
        EXPECT_EQ(m.cookieId, c.cookie);
        EXPECT_STREQ(m.appType, kApp);
        EXPECT_EQ(m.appId, nullptr);
        EXPECT_EQ(std::string(m.amqpPayload, m.amqpPayloadLen), body);

        std::vector<std::pair<std::string, std::string>> keys;
        bson_iterator it;
        bson_iterator_from_buffer(&it, static_cast<const char*>(m.amqpHeader));
        while (bson_iterator_next(&it) != BSON_EOO)
            keys.emplace_back(bson_iterator_key(&it), bson_iterator_string(&it));
        std::vector<std::pair<std::string, std::string>> want = {{kPmqHeaderTypeId, typeName}};
        if (!c.oneWay) {
            want.emplace_back(kPmqHeaderCorrelationId, kUuid);
            want.emplace_back(kPmqHeaderReplyTo, "zira-9");
        }
        EXPECT_EQ(keys, want);
    }
    RawPayloadMsg unset;
    std::string bytes;
    EXPECT_FALSE(GetRequestPayloadBytes(unset, &bytes));
    unset.set_payload("");
    EXPECT_TRUE(GetRequestPayloadBytes(unset, &bytes));
    EXPECT_TRUE(bytes.empty());
}

TEST(RecordLayout, MatchesLibraryAbi) {
    EXPECT_EQ(offsetof(pmqClientMessage, messageType), 0u);
    EXPECT_EQ(offsetof(pmqClientMessage, cookieId), 24u);
    EXPECT_EQ(offsetof(pmqClientMessage, amqpHeader), 40u);
    EXPECT_EQ(offsetof(pmqClientMessage, amqpPayloadLen), 64u);
    EXPECT_EQ(offsetof(pmqClientMessage, rxBuffer), 80u);
    EXPECT_EQ(sizeof(pmqClientMessage), 88u);
}

}  // namespace
}  // namespace zem
