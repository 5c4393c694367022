// The sample messaging client driven as its user drives it: a command line, menu choices on its
// input stream and its printed report, against the simulated host's message-queue daemon on a
// temporary socket directory. Records are checked where they arrive, at the daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "framework/workgroup/framework_work_group.h"
#include "hostsim/mqd/mq_daemon.h"
#include "platform/pmq/pmq_config.h"
#include "platform/runtime/asio_zem_provider.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/sample/sample_client.h"
#include "vekclient/sample/test_msg.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
using hostsim::MqDaemon;

constexpr auto kWait = 5s;

// The sample's standard output, readable while the sample writes to it from other threads.
class CapturedOutput : public std::streambuf {
  public:
    std::string Text() {
        std::lock_guard<std::mutex> lock(mu_);
        return text_;
    }
    size_t Count(const std::string& part) {
        const std::string t = Text();
        size_t n = 0;
        for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + part.size())) ++n;
        return n;
    }
    bool WaitFor(const std::string& part, size_t times = 1) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kWait, [&] {
            size_t n = 0;
            for (size_t at = text_.find(part); at != std::string::npos;
                 at = text_.find(part, at + part.size()))
                ++n;
            return n >= times;
        });
    }

  protected:
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> lock(mu_);
            text_.push_back(static_cast<char>(c));
            cv_.notify_all();
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(s, static_cast<size_t>(n));
        cv_.notify_all();
        return n;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
};

// argv for a command line.
struct Args {
    explicit Args(std::vector<std::string> a) : words(std::move(a)) {
        words.insert(words.begin(), "zem-korvel");
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    std::vector<std::string> words;
    std::vector<char*> argv;
};

std::string HeaderValue(const pmq::Record& r, const char* key) {
    if (!r.header) return "<no header>";
    const char* value = nullptr;
    if (FindStringInBsonDocument(r.header->data(), r.header->size(), key, &value) != BsonLookup::kFound) {
        return "<absent>";
    }
    return value;
}

std::string Header(std::vector<std::pair<const char*, const char*>> entries) {
    bsonlegacy::bson b{};
    bsonlegacy::bson_init(&b);
    for (const auto& [k, v] : entries) bsonlegacy::bson_append_string(&b, k, v);
    bsonlegacy::bson_finish(&b);
    std::string bytes(bsonlegacy::bson_data(&b), bsonlegacy::bson_size(&b));
    bsonlegacy::bson_destroy(&b);
    return bytes;
}

boost::property_tree::ptree ManualClock() {
    boost::property_tree::ptree cfg;
    cfg.put("provider.manual_clock", true);
    return cfg;
}

TEST(SampleClientArgs, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        bool goesOn;
        uint16_t port;
        bool repeat;
        uint32_t interval;
        uint32_t mode;
        const char* printed;
    };
    const Case cases[] = {
        {{"CustomerVertical", "any-id", "1", "0"}, true, 9002, false, 10, 0, "listening on port: 9002"},
        {{"A", "B", "1", "-p", "9100", "2"}, true, 9100, false, 10, 2, "listening on port: 9100"},
        {{"A", "B", "1", "--port", "6666"}, true, 6666, false, 10, 0, "listening on port: 6666"},
        {{"A", "B", "1", "--po", "7000", "1"}, true, 7000, false, 10, 1, "listening on port: 7000"},
        {{"A", "B", "1", "-r"},
         false,
         9002,
         false,
         10,
         0,
         "Please specify a time interval in msec with -r option."},
        {{"A", "B", "1", "--port"},
         true,
         9002,
         false,
         10,
         0,
         "Please specify a port number with --port option."},
        {{"A", "B", "1", "-r", "25", "1"}, true, 9002, true, 25, 1, "listening on port: 9002"},
        {{"A", "B", "1", "--rep", "7", "3"}, true, 9002, true, 7, 3, "listening on port: 9002"},
        {{"A", "B", "1", "-r", "25"}, true, 9002, true, 25, 0, "Interactive Demo type is not supported"},
        {{"A", "B", "1", "3"}, true, 9002, false, 10, 3, "listening on port: 9002"},
        {{"A", "B", "1", "3", "extra"}, true, 9002, false, 10, 0, "listening on port: 9002"},
        {{"A", "B", "1", "-p", "99999", "1"}, true, 9002, false, 10, 1, "Invalid port number 99999"},
        {{"A", "B", "1", "-p", "12ab", "1"}, true, 9002, false, 10, 1, "Invalid port number 12ab"},
        {{"A", "B", "5"}, false, 9002, false, 10, 0, "Usage: pmqclient_sample"},
        {{"A", "B", "one"}, false, 9002, false, 10, 0, "Usage: pmqclient_sample"},
        {{"A"}, false, 9002, false, 10, 0, "Usage: pmqclient_sample"},
    };
    AsioZemProvider provider;
    for (const Case& c : cases) {
        Args args(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        CapturedOutput buf;
        std::ostream out(&buf);
        std::istringstream in;
        SampleClient sample(&provider, in, out);
        EXPECT_EQ(sample.ParseArgs(args.argc(), args.argv.data()), c.goesOn);
        EXPECT_NE(buf.Text().find(c.printed), std::string::npos) << buf.Text();
        if (!c.goesOn) continue;
        EXPECT_EQ(sample.port(), c.port);
        EXPECT_EQ(sample.repeat(), c.repeat);
        EXPECT_EQ(sample.repeatIntervalMs(), c.interval);
        EXPECT_EQ(sample.demoMode(), c.mode);
        EXPECT_EQ(sample.appType(), c.args[0]);
    }
    // A command line that ends the process never registers anything.
    Args usage({"A", "B", "1", "-r"});
    CapturedOutput buf;
    std::ostream out(&buf);
    std::istringstream in;
    SampleClient sample(&provider, in, out);
    EXPECT_EQ(sample.Run(usage.argc(), usage.argv.data()), 0);
    EXPECT_FALSE(GetVekClient("A"));
}

class SampleClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pmq::SetSocketDirectory(dir_.path().string());
        ResetVekClientRegistryForTest(3);
        CreateFrameworkWorkGroup(provider_);
    }
    void TearDown() override {
        DestroyFrameworkWorkGroup();
        daemon_.reset();
        ResetVekClientRegistryForTest(3);
        pmq::SetSocketDirectory("");
    }

    void StartDaemon(uint16_t port) {
        MqDaemon::Options o;
        o.socketDir = dir_.path().string();
        o.ports = {port};
        std::string error;
        daemon_ = MqDaemon::Start(o, &error);
        ASSERT_NE(daemon_, nullptr) << error;
    }

    // The next record of `type` that the sample sent.
    pmq::Record Sent(int32_t type) {
        pmq::SentRecord s;
        EXPECT_TRUE(
            daemon_->WaitForSent([type](const auto& r) { return r.record.messageType == type; }, kWait, &s))
            << "no record of type " << type;
        return s.record;
    }

    test_support::TempDir dir_{"sample"};
    AsioZemProvider provider_{ManualClock(), "sample-test"};
    std::unique_ptr<MqDaemon> daemon_;
    CapturedOutput buf_;
    std::ostream out_{&buf_};
};

TEST_F(SampleClientTest, InteractiveSessionExchangesEveryKindOfMessage) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon(6666));
    std::istringstream in("1\n2\n3\n\nbogus\n4\n");
    SampleClient sample(&provider_, in, out_);
    sample.SetPauses({0ms, 0ms});
    Args args({"CustomerVertical", "any-id", "1", "-p", "6666", "0"});
    ASSERT_EQ(sample.Run(args.argc(), args.argv.data()), 0);
    auto client = GetVekClient("CustomerVertical");
    ASSERT_TRUE(client);
    const int32_t cookie = client->GetCookie();
    ASSERT_GE(cookie, 1);

    // The menu after each choice, one complaint for the unknown one.
    EXPECT_EQ(buf_.Count("Please select the operation you want use:"), 6u);
    EXPECT_EQ(buf_.Count("Invalid input"), 1u);
    EXPECT_EQ(buf_.Count("Send Generic Message Done"), 1u);

    struct Expected {
        int32_t type;
        const char* routingKey;
        const char* text;
        const char* msgType;
        const char* hdr2;
    };
    const Expected expected[] = {
        {PMQ_TOLM_PAYLOAD, "not-used-implicit-vertical-queue", "Customer Vertical Generic Message",
         "com.tarvex.zem.customer.GenericMessage", "generic-payloadheader1"},
        {PMQ_CLIENT_RPC_REQUEST, "", "Customer Vertical Rpc Request",
         "com.tarvex.zem.customer.ClientRpcRequest", "RPC-header1"},
        {PMQ_CLIENT_PUBLISH, "mp.customer.client.topic.0", "Customer Vertical Client-Publish",
         "com.tarvex.zem.customer.ClientPub", "publish-payloadHeader1"},
    };
    std::string requestId;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.type);
        pmq::Record r = Sent(e.type);
        EXPECT_EQ(r.cookieId, cookie);
        EXPECT_EQ(r.routingKey, e.routingKey);
        EXPECT_EQ(r.contentType, "application/protobuf");
        EXPECT_EQ(r.appType, "CustomerVertical");
        EXPECT_EQ(HeaderValue(r, "__TypeId__"), "com.tarvex.zem.customer.TestMsg");
        EXPECT_EQ(HeaderValue(r, "msg_type"), e.msgType);
        EXPECT_EQ(HeaderValue(r, "hdr2"), e.hdr2);
        auto payload = NewTestMsg();
        ASSERT_TRUE(r.payload && payload->ParseFromString(*r.payload));
        EXPECT_EQ(TestMsgText(*payload), e.text);
        if (e.type == PMQ_CLIENT_RPC_REQUEST) {
            requestId = HeaderValue(r, "amqp_correlationId");
            EXPECT_EQ(requestId.rfind("CustomerVertical-", 0), 0u) << requestId;
        } else {
            EXPECT_EQ(HeaderValue(r, "amqp_correlationId"), "<absent>");
        }
    }
    EXPECT_EQ(sample.OutstandingRequests(), 1u);

    // The management plane asks; the sample answers on the event loop's thread.
    pmq::Record request;
    request.messageType = PMQ_MP_RPC_REQUEST;
    request.header = Header({{"amqp_replyTo", "zira-9"}, {"amqp_correlationId", "mp-1"}});
    request.payload = NewTestMsg("ping")->SerializeAsString();
    ASSERT_EQ(daemon_->Inject("CustomerVertical", request), 1);
    pmq::Record answer = Sent(PMQ_CLIENT_RPC_RESPONSE);
    EXPECT_EQ(answer.routingKey, "zira-9");
    EXPECT_EQ(HeaderValue(answer, "amqp_correlationId"), "mp-1");
    EXPECT_EQ(HeaderValue(answer, "msg_type"), "com.tarvex.zem.customer.ClientRpcResponse");
    EXPECT_EQ(answer.cookieId, cookie);
    EXPECT_TRUE(buf_.WaitFor("Response to RPC request: (corrId:mp-1, replyTo:zira-9)"));
    EXPECT_TRUE(buf_.WaitFor(" >>  >> custom header key: amqp_replyTo, val: zira-9"));

    // Its answer to our request: matched once, the second copy is reported.
    pmq::Record response;
    response.messageType = PMQ_MP_RPC_RESPONSE;
    response.header = Header({{"amqp_correlationId", requestId.c_str()}});
    response.payload = NewTestMsg("pong")->SerializeAsString();
    ASSERT_EQ(daemon_->Inject("CustomerVertical", response), 1);
    EXPECT_TRUE(buf_.WaitFor("Received RPC response matches request. Removing from the map."));
    EXPECT_TRUE(buf_.WaitFor("Client Rpc replies with: pong"));
    EXPECT_EQ(sample.OutstandingRequests(), 0u);
    response.payload = "\xff\xff";  // and one that is no TestMsg
    ASSERT_EQ(daemon_->Inject("CustomerVertical", response), 1);
    EXPECT_TRUE(buf_.WaitFor("ERROR: Received RPC doesn't match request"));
    EXPECT_TRUE(buf_.WaitFor("Cannot parse client rpc response"));

    // The daemon ends the session: the close is printed with its cookie, last its type name.
    ASSERT_EQ(daemon_->CloseApp("CustomerVertical"), 1);
    ASSERT_TRUE(buf_.WaitFor("Received other message type: PMQ_CLIENT_CLOSE"));
    const std::string text = buf_.Text();
    const size_t closeLine =
        text.find("Got CLIENT CLOSE Message in CookieId: " + std::to_string(cookie) + " ");
    ASSERT_NE(closeLine, std::string::npos);
    EXPECT_LT(closeLine, text.rfind("Received other message type: PMQ_CLIENT_CLOSE"));

    sample.Stop();
    EXPECT_FALSE(GetVekClient("CustomerVertical"));
    EXPECT_TRUE(daemon_->WaitForClients([](const auto& c) { return c.empty(); }, kWait));
}

// A delivering thread answers requests while the sample stops: the answer either goes out or
// finds no client, never a client being dropped (a data race that ThreadSanitizer sees).
TEST_F(SampleClientTest, RequestsAnsweredWhileTheSampleStops) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon(6666));
    std::istringstream in("4\n");
    SampleClient sample(&provider_, in, out_);
    sample.SetPauses({0ms, 0ms});
    Args args({"CustomerVertical", "any-id", "1", "-p", "6666", "0"});
    ASSERT_EQ(sample.Run(args.argc(), args.argv.data()), 0);
    std::atomic<bool> delivering{true};
    std::atomic<int> delivered{0};
    std::thread deliverer([&] {
        pmqClientMessage request{};
        request.messageType = PMQ_MP_RPC_REQUEST;
        request.cookieId = -1;
        while (delivering.load()) {
            sample.OnMessage(&request);
            ++delivered;
        }
    });
    ASSERT_TRUE(test_support::Eventually([&] { return delivered.load() >= 5; }));
    sample.Stop();
    delivering = false;
    deliverer.join();
    EXPECT_FALSE(GetVekClient("CustomerVertical"));
    EXPECT_GE(buf_.Count("Demo4: Handle RPC Request"), 5u);
}

TEST_F(SampleClientTest, SingleRpcDemoOnAPortOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon(9100));
    std::istringstream in;
    SampleClient sample(&provider_, in, out_);
    sample.SetPauses({0ms, 0ms});
    Args args({"A", "B", "1", "-p", "9100", "2"});
    ASSERT_EQ(sample.Run(args.argc(), args.argv.data()), 0);
    ASSERT_TRUE(
        daemon_->WaitForClients([](const auto& c) { return c.size() == 1 && c[0].port == 9100; }, kWait));
    EXPECT_EQ(daemon_->Clients()[0].appType, "A");
    EXPECT_EQ(daemon_->Clients()[0].clientName, "B");
    EXPECT_EQ(buf_.Count("Track Correlation Id is enabled, inserting CorrId: A-"), 1u);
    EXPECT_EQ(buf_.Count("Demo2: Send RPC & Handle Response. cookieId:"), 1u);
    EXPECT_EQ(buf_.Count("Please select the operation"), 0u);  // no menu
    sample.Stop();
    EXPECT_TRUE(daemon_->WaitForClients([](const auto& c) { return c.empty(); }, kWait));
}

// The repeat option keeps the default agent port, which selects the RPC transport for sends; a
// plain client there refuses every send, so each load test ends after its first attempt.
TEST_F(SampleClientTest, RepeatedTestsEndAtTheFirstFailedSend) {
    struct Case {
        const char* mode;
        const char* sending;
        const char* failed;
        const char* done;
        bool tracking;
    };
    const Case cases[] = {
        {"1", "PerfTest: Sending Generic Message #1",
         "PerfTest: Sending Generic Message Failed with Error Code -1.",
         "PerfTest: Generic Message test, succesfully sent 0 messages.", true},
        {"2", "PerfTest: Sending RPC Message #1", "PerfTest: Sending RPC Msg Failed with Error Code -1.",
         "PerfTest: RPC Message test, succesfully sent 0 messages.", false},
        {"3", "PerfTest: Sending PUBLISH Message #1",
         "PerfTest: Sending Publish Message Failed with Error Code -1.",
         "PerfTest: Publish message test, succesfully sent 0 messages.", true},
    };
    ASSERT_NO_FATAL_FAILURE(StartDaemon(9002));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        CapturedOutput buf;
        std::ostream out(&buf);
        std::istringstream in;
        SampleClient sample(&provider_, in, out);
        sample.SetPauses({0ms, 0ms});
        Args args({"CustomerVertical", "any-id", "1", "-r", "0", c.mode});
        ASSERT_EQ(sample.Run(args.argc(), args.argv.data()), 0);
        EXPECT_EQ(buf.Count(c.sending), 1u);
        EXPECT_EQ(buf.Count(c.failed), 1u);
        EXPECT_EQ(buf.Count(c.done), 1u);
        EXPECT_EQ(buf.Count("PerfTest: Disabling correlation id tracking."), c.tracking ? 0u : 1u);
        EXPECT_EQ(sample.trackCorrelationIds(), c.tracking);
        // The legacy connection itself is open on the default port.
        EXPECT_TRUE(
            daemon_->WaitForClients([](const auto& v) { return v.size() == 1 && v[0].port == 9002; }, kWait));
        sample.Stop();
        EXPECT_TRUE(daemon_->WaitForClients([](const auto& v) { return v.empty(); }, kWait));
    }
}

}  // namespace
}  // namespace zem::Korvel
