// Protobuf's own messages reach the agent's log as records, one per message, and nothing of
// protobuf's reaches standard error.
#include "framework/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "proto/lldp.pb.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem {
namespace {

using test_support::SyslogCapture;

class ProtobufLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RouteProtobufLog();
        capture_.AtLevel(LOG_LEVEL_INFO);
    }
    void TearDown() override { google::protobuf::SetLogHandler(nullptr); }

    SyslogCapture capture_;
};

TEST_F(ProtobufLogTest, EachMessageIsOneRecordAtItsLevel) {
    struct Case {
        google::protobuf::LogLevel level;
        int priority;
        const char* name;
    };
    const Case cases[] = {
        {google::protobuf::LOGLEVEL_INFO, LOG_LOCAL6 | LOG_INFO, "INFO"},
        {google::protobuf::LOGLEVEL_WARNING, LOG_LOCAL6 | LOG_WARNING, "WARNING"},
        {google::protobuf::LOGLEVEL_ERROR, LOG_LOCAL6 | LOG_ERR, "ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        ::testing::internal::CaptureStderr();
        // As GOOGLE_LOG writes a message: the finisher hands it to the handler.
        google::protobuf::internal::LogFinisher() =
            google::protobuf::internal::LogMessage(c.level, "wire_format.cc", 42) << "first\nsecond\r";
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        auto records = capture_.Records();
        ASSERT_EQ(records.size(), 1u) << capture_.All();
        EXPECT_EQ(records[0].priority, c.priority);
        EXPECT_NE(records[0].message.find(std::string("s2comp=\"framework\"")), std::string::npos);
        EXPECT_NE(records[0].message.find(std::string("level=\"") + c.name +
                                          "\"] [libprotobuf wire_format.cc:42] "
                                          "first second\\x0d"),
                  std::string::npos)
            << records[0].message;
    }
}

#ifndef NDEBUG
// The parser's own check of a string field, compiled in without NDEBUG.
TEST_F(ProtobufLogTest, InvalidUtf8InAStringFieldIsOneRecordAndNoStandardError) {
    const std::string wire = std::string("\x1a\x02\xff\xfe", 4);  // type_name = two bytes of no UTF-8
    tarvex::zem::lldp::LldpMpUnifiedMsg msg;
    ::testing::internal::CaptureStderr();
    const uint64_t before = ProtobufInvalidUtf8Fields();
    msg.ParseFromString(wire);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(capture_.Count("[libprotobuf "), 1u) << capture_.All();
    EXPECT_TRUE(capture_.Has({"level=\"ERROR\"", "invalid UTF-8", "type_name"})) << capture_.All();
    // The field is counted; a valid field of the same message is not.
    EXPECT_EQ(ProtobufInvalidUtf8Fields(), before + 1);
    msg.ParseFromString(std::string("\x1a\x02ok", 4));
    EXPECT_EQ(ProtobufInvalidUtf8Fields(), before + 1);
}
#endif

}  // namespace
}  // namespace zem
