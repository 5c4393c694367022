// The typed delivery path of a client call: payload parsing, observer exceptions
// and the context copy rule.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "proto/tarndb.pb.h"
#include "rpc/client_context.h"
#include "rpc/stream_consumer.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::rpc {
namespace {

using tarvex::zem::tarndb::GetResponseMsg;

// What the observer throws. kInt stands for exceptions outside std::exception, which carry no
// message to log.
enum class Throw { kNone, kRuntimeError, kInt };

// Records every delivery before it may throw, so a test can tell an observer that failed from one
// that was never reached.
class RecordingObserver : public CallObserver<GetResponseMsg> {
  public:
    void Next(const GetResponseMsg& r) override {
        // Keeps only the number of objects, which is enough to tell one payload from another.
        nexts.push_back(r.objects_size());
        Raise(throw_in_next);
    }
    void RemoteStatus(const Status& s) override {
        remotes.push_back(s.code());
        Raise(throw_in_status);
    }
    void CallStatus(const Status& s) override {
        finals.push_back(s.code());
        Raise(throw_in_status);
    }
    static void Raise(Throw t) {
        if (t == Throw::kRuntimeError) throw std::runtime_error("boom");
        if (t == Throw::kInt) throw 7;
    }

    // Next and the status calls have separate switches, so one test can make Next fail while the
    // final status still arrives normally.
    Throw throw_in_next = Throw::kNone;
    Throw throw_in_status = Throw::kNone;
    std::vector<int> nexts;
    std::vector<int> remotes;
    std::vector<int> finals;
};

std::string ValidPayload(int objects) {
    GetResponseMsg m;
    for (int i = 0; i < objects; ++i) m.add_objects()->set_value("x");
    return m.SerializeAsString();
}

// Consumers are given its address, so it has to outlive them. Its method name, "Get", is what the
// expected log lines contain.
const RpcMethod kGet("tarvex.zem.tarndb.TarnDb", "Get", RpcMethodKind::kUnary);

// want_nexts separates the two kinds of failure: 0 when the payload never parsed, 1 when the
// observer was called and threw.
struct NextCase {
    const char* name;
    std::string payload;
    Throw throw_in_next;
    int want_code;
    size_t want_nexts;
    const char* want_line;  // a line that must be logged, or null
};

TEST(StreamConsumerTest, NextParsesAndShieldsTheLibraryFromObserverFaults) {
    // An empty payload is a valid protobuf message with no fields set, so it is delivered, not
    // rejected. The exception's own text is logged only when there is one, as in ": boom".
    const std::vector<NextCase> cases = {
        {"valid payload", ValidPayload(2), Throw::kNone, Status::OK, 1, nullptr},
        {"empty payload is an empty message", "", Throw::kNone, Status::OK, 1, nullptr},
        {"ten garbage bytes", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10), Throw::kNone,
         Status::MALFORMED_PAYLOAD, 0, "Failed to parse payload (10 bytes) for Get"},
        {"observer throws a runtime error", ValidPayload(1), Throw::kRuntimeError, Status::CONSUMER_FAILED, 1,
         "Exception occurred in Observer::Next for Get: boom"},
        {"observer throws a non-standard exception", ValidPayload(1), Throw::kInt, Status::CONSUMER_FAILED, 1,
         "Exception occurred in Observer::Next for Get"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the count of one line below is not disturbed by earlier
        // cases.
        test_support::DebugLogCapture logs;
        RecordingObserver observer;
        observer.throw_in_next = c.throw_in_next;
        client::detail::StreamConsumer<GetResponseMsg> consumer(&observer, &kGet);
        EXPECT_EQ(consumer.Prepare(ClientContext()).code(), Status::OK);
        Status s = consumer.Next(array_view(c.payload));
        EXPECT_EQ(s.code(), c.want_code);
        EXPECT_EQ(observer.nexts.size(), c.want_nexts);
        if (c.want_line != nullptr) {
            auto lines = logs.MessagesContaining(c.want_line);
            ASSERT_EQ(lines.size(), 1u) << c.want_line;
            // A payload that does not parse and an observer that throws are logged under different
            // error codes.
            const char* tag =
                c.want_code == Status::MALFORMED_PAYLOAD ? "errorCode=\"RPC400\"" : "errorCode=\"RPC101\"";
            EXPECT_NE(lines[0].find(tag), std::string::npos) << lines[0];
        } else {
            EXPECT_EQ(logs.Count("errorCode="), 0u);
        }
        // Later deliveries of the same call still reach the observer.
        observer.throw_in_next = Throw::kNone;
        // Three objects, a number no case payload uses, so the last entry in nexts can only come
        // from this delivery.
        EXPECT_EQ(consumer.Next(array_view(ValidPayload(3))).code(), Status::OK);
        EXPECT_EQ(observer.nexts.back(), 3);
        EXPECT_EQ(consumer.CallStatus(Status(Status::OK)).code(), Status::OK);
        EXPECT_EQ(observer.finals, std::vector<int>{Status::OK});
    }
}

TEST(StreamConsumerTest, StatusDeliveriesCatchObserverExceptions) {
    struct Case {
        Throw t;
        const char* remote_line;
        const char* final_line;
    };
    // A trailing newline in an expected line is a marker for the matcher below: the record must
    // end there. For a thrown int this proves that no ": text" follows the method name.
    const std::vector<Case> cases = {
        {Throw::kRuntimeError, "Exception occurred in Observer::RemoteStatus for Get: boom",
         "Exception occurred in Observer::CallStatus for Get: boom"},
        {Throw::kInt, "Exception occurred in Observer::RemoteStatus for Get\n",
         "Exception occurred in Observer::CallStatus for Get\n"},
    };
    for (const auto& c : cases) {
        test_support::DebugLogCapture logs;
        RecordingObserver observer;
        observer.throw_in_status = c.t;
        client::detail::StreamConsumer<GetResponseMsg> consumer(&observer, &kGet);
        // The observer still receives the original codes, 3 and 16; only the value returned to the
        // caller turns into CONSUMER_FAILED.
        EXPECT_EQ(consumer.RemoteStatus(Status(3)).code(), Status::CONSUMER_FAILED);
        EXPECT_EQ(consumer.CallStatus(Status(16)).code(), Status::CONSUMER_FAILED);
        EXPECT_EQ(observer.remotes, std::vector<int>{3});
        EXPECT_EQ(observer.finals, std::vector<int>{16});
        // The logger ends every record without a newline; add one to match the end.
        auto ends_with = [&logs](const char* want) {
            std::string w(want);
            bool exact_end = !w.empty() && w.back() == '\n';
            // The marker has to go before the search, because no captured record contains it.
            if (exact_end) w.pop_back();
            // One matching record is enough; others that contain the text but continue after it
            // are passed over.
            for (const auto& l : logs.MessagesContaining(w)) {
                if (!exact_end ||
                    (l.size() >= w.size() && l.compare(l.size() - w.size(), w.size(), w) == 0)) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(ends_with(c.remote_line)) << c.remote_line;
        EXPECT_TRUE(ends_with(c.final_line)) << c.final_line;
    }
}

// Without an observer a delivery is not an error: a valid payload and the final status both return
// OK.
TEST(StreamConsumerTest, NullObserverDropsDeliveries) {
    client::detail::StreamConsumer<GetResponseMsg> consumer(nullptr, &kGet);
    EXPECT_EQ(consumer.Next(array_view(ValidPayload(1))).code(), Status::OK);
    EXPECT_EQ(consumer.CallStatus(Status(Status::OK)).code(), Status::OK);
}

// The name and metadata travel with a copy, but the flag belongs to the one context it was set on.
TEST(ClientContextTest, CopyKeepsNameAndMetadataAndClearsTheFlag) {
    ClientContext source;
    source.set_name("kor-vel");
    source.set_flag(true);
    source.mutable_metadata()["a"] = "1";
    source.mutable_metadata()["b"] = "2";

    ClientContext copy(source);
    EXPECT_EQ(copy.name(), "kor-vel");
    EXPECT_EQ(copy.metadata(), source.metadata());
    EXPECT_FALSE(copy.flag());
    // Copying must leave the source as it was, flag included.
    EXPECT_TRUE(source.flag());

    ClientContext assigned;
    // Set beforehand so that the assignment has to clear it. Both sides hold true here, so neither
    // keeping the old value nor copying the source's would pass.
    assigned.set_flag(true);
    assigned = source;
    EXPECT_EQ(assigned.name(), "kor-vel");
    EXPECT_FALSE(assigned.flag());
}

}  // namespace
}  // namespace zem::rpc
