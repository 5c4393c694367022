// The message-queue library against a real daemon on a temporary socket directory: in-process
// (hostsim's MqDaemon) and, at the end, the zem-mqd program as a child process.
#include "platform/pmq/pmq_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <vector>

#include "hostsim/mqd/mq_daemon.h"
#include "hostsim/mqd/mqd_control_client.h"
#include "platform/pmq/pmq_config.h"
#include "platform/pmq/socket_io.h"
#include "platform/pmq/wire_format.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/platform/pmq/pmq_test_util.h"

namespace zem::pmq {
namespace {

using hostsim::MqDaemon;
using test::BsonBuilder;
using test::Inbox;
using test::Received;
using namespace std::chrono_literals;

constexpr uint16_t kPort = PMQ_DEFAULT_AGENT_PORT;

class PmqClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetSocketDirectory(dir_);
        Inbox::Get().Clear();
        StartDaemon();
    }

    void TearDown() override {
        for (int cookie : cookies_) pmqClient_CloseClient(cookie);
        loop_.reset();
        daemon_.reset();
        SetSocketDirectory("");
    }

    void StartDaemon(bool autoAck = true) {
        MqDaemon::Options o;
        o.socketDir = dir_;
        o.ports = {kPort};
        o.controlPath = dir_ + "/control.sock";
        o.autoAck = autoAck;
        o.mpMajorVersion = 4;
        o.mpMinorVersion = 1;
        std::string error;
        daemon_ = MqDaemon::Start(o, &error);
        ASSERT_NE(daemon_, nullptr) << error;
    }

    void StartLoop() { loop_ = std::make_unique<test::EventLoopThread>(); }

    // Connects a client and waits for its acknowledgement.
    int ConnectAcked(const char* appType) {
        int cookie = pmqClient_InitNETClient("korvel", appType, PMQ_NET_CLIENT, &Inbox::Callback);
        EXPECT_GE(cookie, 1) << appType;
        cookies_.push_back(cookie);
        Received ack;
        EXPECT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_REGISTRATION_ACK, cookie, &ack)) << appType;
        return cookie;
    }

    const test_support::TempDir tmp_{"pmq"};
    const std::string dir_ = tmp_.path().string();
    std::unique_ptr<MqDaemon> daemon_;
    std::unique_ptr<test::EventLoopThread> loop_;
    std::vector<int> cookies_;
};

TEST_F(PmqClientTest, InitRefusesBadArguments) {
    netClientInitSettings_t noDaemon{};
    noDaemon.port = 7777;
    netClientInitSettings_t zeroPort{};
    struct Case {
        const char* name;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"null name", [] { return pmqClient_InitNETClient(nullptr, "A", 1, &Inbox::Callback); },
         PMQ_CLIENT_NULL_PTR},
        {"null app type", [] { return pmqClient_InitNETClient("n", nullptr, 1, &Inbox::Callback); },
         PMQ_CLIENT_NULL_PTR},
        {"empty app type", [] { return pmqClient_InitNETClient("n", "", 1, &Inbox::Callback); },
         PMQ_CLIENT_INVALID_ARGS},
        {"no callback", [] { return pmqClient_InitNETClient("n", "A", 1, nullptr); }, PMQ_CLIENT_NO_CALLBACK},
        {"client type 2", [] { return pmqClient_InitNETClient("n", "A", 2, &Inbox::Callback); },
         PMQ_CLIENT_CLIENT_TYPE},
        {"no settings",
         [] { return pmqClient_InitNETClient_Custom("n", "A", 1, nullptr, &Inbox::Callback, nullptr); },
         PMQ_CLIENT_NULL_PTR},
        {"port 0",
         [&] { return pmqClient_InitNETClient_Custom("n", "A", 1, nullptr, &Inbox::Callback, &zeroPort); },
         PMQ_CLIENT_INVALID_ARGS},
        {"no daemon on the port",
         [&] { return pmqClient_InitNETClient_Custom("n", "A", 1, nullptr, &Inbox::Callback, &noDaemon); },
         PMQ_CLIENT_CONNECT_FAIL},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_TRUE(daemon_->Clients().empty());
}

// A daemon that stopped accepting, its backlog full: the client's connect gives up within its
// bound instead of holding the caller; once the daemon takes connections again, a connect passes.
TEST_F(PmqClientTest, AConnectToADaemonThatTakesNoConnectionIsBounded) {
    constexpr uint16_t kStuckPort = 7778;
    std::string error;
    const std::string path = SocketPathForPort(dir_, kStuckPort);
    const int listener = ListenUnix(path, &error);
    ASSERT_GE(listener, 0) << error;
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_FALSE(queued.empty());
    netClientInitSettings_t settings{};
    settings.port = kStuckPort;
    auto call = std::async(std::launch::async, [&] {
        return pmqClient_InitNETClient_Custom("n", "A", 1, nullptr, &Inbox::Callback, &settings);
    });
    const bool bounded = call.wait_for(10s) == std::future_status::ready;
    if (!bounded) ::close(listener);  // lets a connect held without bound go
    EXPECT_TRUE(bounded);
    EXPECT_EQ(call.get(), PMQ_CLIENT_CONNECT_FAIL);
    for (int fd : queued) ::close(fd);
    if (bounded) ::close(listener);
}

TEST_F(PmqClientTest, ConnectRegistersAndDeliversTheAcknowledgementOnTheLoopThread) {
    StartLoop();
    netClientInitSettings_t settings{};
    settings.port = kPort;
    int cookie = pmqClient_InitNETClient_Custom("sample", "CustomerVertical", PMQ_NET_CLIENT, nullptr,
                                                &Inbox::Callback, &settings);
    ASSERT_GE(cookie, 1);
    cookies_.push_back(cookie);
    Received ack;
    ASSERT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_REGISTRATION_ACK, cookie, &ack));
    EXPECT_EQ(ack.appType, "CustomerVertical");
    EXPECT_EQ(ack.mpMajor, 4);
    EXPECT_EQ(ack.mpMinor, 1);
    EXPECT_TRUE(ack.hadRxBuffer);
    EXPECT_EQ(ack.thread, loop_->id());
    auto clients = daemon_->Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].appType, "CustomerVertical");
    EXPECT_EQ(clients[0].clientName, "sample");
    EXPECT_EQ(clients[0].port, kPort);

    int second = ConnectAcked("HealthCheck");
    EXPECT_NE(second, cookie);
}

TEST_F(PmqClientTest, NothingIsDeliveredWithoutTheEventLoop) {
    int cookie = pmqClient_InitNETClient("korvel", "A", PMQ_NET_CLIENT, &Inbox::Callback);
    ASSERT_GE(cookie, 1);
    cookies_.push_back(cookie);
    Received r;
    EXPECT_FALSE(Inbox::Get().WaitType(PMQ_CLIENT_REGISTRATION_ACK, cookie, &r, 100ms));
    StartLoop();
    EXPECT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_REGISTRATION_ACK, cookie, &r));
}

TEST_F(PmqClientTest, RecordsTravelBothWays) {
    StartLoop();
    int cookie = ConnectAcked("SwitchingVertical");

    std::string doc =
        BsonBuilder().Long("hdr1", 666).Str("__TypeId__", "com.tarvex.zem.customer.TestMsg").Build();
    test::LegacyBsonObject header{doc.data(), nullptr, 0, 1};
    std::string payload(
        "\x0a\x03"
        "abc\0",
        6);
    pmqClientMessage out{};
    out.messageType = PMQ_CLIENT_RPC_REQUEST;
    out.appType = "SwitchingVertical";
    out.appId = "unused";
    out.cookieId = cookie;
    out.amqpHeader = &header;
    out.amqpRoutingKey = "mp.customer.client.topic.0";
    out.amqpContentType = "application/protobuf";
    out.amqpPayload = payload.data();
    out.amqpPayloadLen = payload.size();
    ASSERT_EQ(pmqClient_SendToTOLM(&out), PMQ_CLIENT_OK);

    SentRecord sent;
    ASSERT_TRUE(daemon_->WaitForSent([](const SentRecord&) { return true; }, 5s, &sent));
    EXPECT_EQ(sent.clientAppType, "SwitchingVertical");
    EXPECT_EQ(sent.record.messageType, PMQ_CLIENT_RPC_REQUEST);
    EXPECT_EQ(sent.record.cookieId, cookie);
    EXPECT_EQ(sent.record.appId, "unused");
    EXPECT_EQ(sent.record.routingKey, "mp.customer.client.topic.0");
    EXPECT_EQ(sent.record.contentType, "application/protobuf");
    EXPECT_EQ(sent.record.header, doc);
    EXPECT_EQ(sent.record.payload, payload);

    Record in;
    in.messageType = PMQ_MP_RPC_REQUEST;
    in.header = BsonBuilder().Str("amqp_correlationId", "c0ffee").Str("amqp_replyTo", "zira-7").Build();
    in.payload = std::string("\0\1\2", 3);
    ASSERT_EQ(daemon_->Inject("SwitchingVertical", in), 1);
    EXPECT_EQ(daemon_->Inject("NobodyHere", in), 0);
    Received got;
    ASSERT_TRUE(Inbox::Get().WaitType(PMQ_MP_RPC_REQUEST, cookie, &got));
    EXPECT_EQ(got.appType, "SwitchingVertical");
    EXPECT_EQ(got.header, in.header);
    EXPECT_EQ(got.payload, in.payload);
    EXPECT_FALSE(got.routingKey.has_value());
    EXPECT_FALSE(got.appId.has_value());
}

TEST_F(PmqClientTest, SendRefusesRecordsItCannotCarry) {
    StartLoop();
    int cookie = ConnectAcked("A");
    test::LegacyBsonObject unfinished{nullptr, nullptr, 0, 0};
    struct Case {
        const char* name;
        std::function<void(pmqClientMessage&)> edit;
        int expected;
    } cases[] = {
        {"unknown cookie", [&](pmqClientMessage& m) { m.cookieId = cookie + 1000; },
         PMQ_CLIENT_INVALID_COOKIE},
        {"negative cookie", [](pmqClientMessage& m) { m.cookieId = -1; }, PMQ_CLIENT_INVALID_COOKIE},
        {"unfinished header", [&](pmqClientMessage& m) { m.amqpHeader = &unfinished; },
         PMQ_CLIENT_INVALID_BSON},
        {"length without payload", [](pmqClientMessage& m) { m.amqpPayloadLen = 5; }, PMQ_CLIENT_BAD_PAYLOAD},
    };
    for (const Case& c : cases) {
        pmqClientMessage m{};
        m.messageType = PMQ_CLIENT_PUBLISH;
        m.cookieId = cookie;
        c.edit(m);
        EXPECT_EQ(pmqClient_SendToTOLM(&m), c.expected) << c.name;
    }
    EXPECT_EQ(pmqClient_SendToTOLM(nullptr), PMQ_CLIENT_NULL_PTR);
    EXPECT_TRUE(daemon_->TakeSent().empty());
    // The connection is still good after the refusals.
    pmqClientMessage ok{};
    ok.messageType = PMQ_CLIENT_PUBLISH;
    ok.cookieId = cookie;
    EXPECT_EQ(pmqClient_SendToTOLM(&ok), PMQ_CLIENT_OK);
    SentRecord sent;
    EXPECT_TRUE(daemon_->WaitForSent([](const SentRecord&) { return true; }, 5s, &sent));
}

TEST_F(PmqClientTest, EventLoopIsStartedAndStoppedFromOtherThreads) {
    StartLoop();
    int cookie = ConnectAcked("A");
    // A second loop while one runs is refused.
    EXPECT_EQ(pmqClient_NETEventLoop(nullptr), PMQ_CLIENT_STARTED);
    EXPECT_EQ(loop_->Stop(), PMQ_CLIENT_OK);

    // Records that arrive while no loop runs wait for the next one.
    Record publish;
    publish.messageType = PMQ_MP_PUBLISH;
    ASSERT_EQ(daemon_->Inject("A", publish), 1);
    Received r;
    EXPECT_FALSE(Inbox::Get().WaitType(PMQ_MP_PUBLISH, cookie, &r, 100ms));
    StartLoop();
    EXPECT_TRUE(Inbox::Get().WaitType(PMQ_MP_PUBLISH, cookie, &r));
    EXPECT_EQ(r.thread, loop_->id());
    EXPECT_EQ(loop_->Stop(), PMQ_CLIENT_OK);

    // A stop with no loop running makes the next loop return at once.
    pmqClient_StopNETEventLoop();
    EXPECT_EQ(pmqClient_NETEventLoop(nullptr), PMQ_CLIENT_OK);
}

TEST_F(PmqClientTest, ClosingAClientEndsItsSessionSilently) {
    StartLoop();
    int keep = ConnectAcked("Keep");
    int gone = ConnectAcked("Gone");
    ASSERT_EQ(pmqClient_CloseClient(gone), PMQ_CLIENT_OK);
    EXPECT_TRUE(
        daemon_->WaitForClients([](const auto& c) { return c.size() == 1 && c[0].appType == "Keep"; }, 5s));
    EXPECT_EQ(pmqClient_CloseClient(gone), PMQ_CLIENT_INVALID_COOKIE);
    pmqClientMessage m{};
    m.messageType = PMQ_CLIENT_PUBLISH;
    m.cookieId = gone;
    EXPECT_EQ(pmqClient_SendToTOLM(&m), PMQ_CLIENT_INVALID_COOKIE);
    // The other client still works, and the closed one got no close record.
    Record publish;
    publish.messageType = PMQ_MP_PUBLISH;
    ASSERT_EQ(daemon_->Inject("Keep", publish), 1);
    Received r;
    ASSERT_TRUE(Inbox::Get().WaitType(PMQ_MP_PUBLISH, keep, &r));
    for (const Received& left : Inbox::Get().Snapshot()) EXPECT_NE(left.cookieId, gone);
}

TEST_F(PmqClientTest, CloseFromTheFarEndIsDeliveredOnceAndEndsTheCookie) {
    StartLoop();
    int cookie = ConnectAcked("A");
    ASSERT_EQ(daemon_->CloseApp("A"), 1);
    Received close;
    ASSERT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_CLOSE, cookie, &close));
    EXPECT_EQ(close.appType, "A");
    EXPECT_TRUE(daemon_->WaitForClients([](const auto& c) { return c.empty(); }, 5s));
    pmqClientMessage m{};
    m.cookieId = cookie;
    EXPECT_EQ(pmqClient_SendToTOLM(&m), PMQ_CLIENT_INVALID_COOKIE);
    EXPECT_FALSE(Inbox::Get().WaitType(PMQ_CLIENT_CLOSE, cookie, &close, 100ms));
}

// What the messaging client does after a close: connect again until the daemon is back.
TEST_F(PmqClientTest, DaemonRestartClosesClientsAndTheyReconnect) {
    struct Case {
        const char* name;
        bool crash;
    } cases[] = {{"graceful stop", false}, {"crash", true}};
    StartLoop();
    for (const Case& c : cases) {
        int cookie = ConnectAcked("SwitchingVertical");
        if (c.crash) {
            daemon_->Kill();
        } else {
            daemon_->Stop();
        }
        Received close;
        ASSERT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_CLOSE, cookie, &close)) << c.name;
        EXPECT_EQ(close.appType, "SwitchingVertical") << c.name;
        EXPECT_EQ(pmqClient_InitNETClient("korvel", "SwitchingVertical", 1, &Inbox::Callback),
                  PMQ_CLIENT_CONNECT_FAIL)
            << c.name;
        daemon_.reset();
        StartDaemon();
        int again = ConnectAcked("SwitchingVertical");
        EXPECT_NE(again, cookie) << c.name;
        pmqClientMessage m{};
        m.messageType = PMQ_CLIENT_PUBLISH;
        m.cookieId = again;
        EXPECT_EQ(pmqClient_SendToTOLM(&m), PMQ_CLIENT_OK) << c.name;
        SentRecord sent;
        EXPECT_TRUE(
            daemon_->WaitForSent([&](const SentRecord& s) { return s.record.cookieId == again; }, 5s, &sent))
            << c.name;
    }
}

TEST_F(PmqClientTest, DaemonWithoutAutoAckLeavesTheAcknowledgementToTheFarEnd) {
    daemon_.reset();
    StartDaemon(/*autoAck=*/false);
    StartLoop();
    int cookie = pmqClient_InitNETClient("korvel", "A", PMQ_NET_CLIENT, &Inbox::Callback);
    ASSERT_GE(cookie, 1);
    cookies_.push_back(cookie);
    Received r;
    EXPECT_FALSE(Inbox::Get().WaitType(PMQ_CLIENT_REGISTRATION_ACK, cookie, &r, 100ms));
    Record ack;
    ack.messageType = PMQ_CLIENT_REGISTRATION_ACK;
    ASSERT_EQ(daemon_->Inject("A", ack), 1);
    EXPECT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_REGISTRATION_ACK, cookie, &r));
}

// Bytes that a broken daemon might send after a good registration.
TEST_F(PmqClientTest, MalformedFramesFromTheDaemonDropTheConnection) {
    daemon_.reset();
    StartLoop();
    Record withNulText;
    withNulText.messageType = PMQ_MP_PUBLISH;
    std::string badText = EncodeRecordBody(withNulText);
    badText[16] = 0x01;  // claims an app type...
    badText += std::string(
        "\x00\x00\x00\x03"
        "a\0b",
        7);  // ...holding a NUL
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"oversized length", std::string("\x7f\xff\xff\xff", 4)},
        {"zero length", std::string(4, '\0')},
        {"unexpected kind", EncodeFrame(FrameKind::kHello, EncodeHello(Hello{}))},
        {"truncated record", EncodeFrame(FrameKind::kRecord, std::string(5, '\0'))},
        {"text with NUL", EncodeFrame(FrameKind::kRecord, badText)},
    };
    for (const Case& c : cases) {
        std::string error;
        int listener = ListenUnix(SocketPathForPort(dir_, kPort), &error);
        ASSERT_GE(listener, 0) << error;
        std::thread fake([&] {
            pollfd p{listener, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(fd, 0);
            Frame hello;
            std::string err;
            ASSERT_TRUE(ReadFrame(fd, &hello, 5000, &err)) << err;
            Record good;
            good.messageType = PMQ_MP_PUBLISH;
            ASSERT_TRUE(WriteAll(fd,
                                 EncodeFrame(FrameKind::kWelcome, EncodeInt(1)) +
                                     EncodeFrame(FrameKind::kRecord, EncodeRecordBody(good)) + c.bytes,
                                 5000));
            char drain[256];
            pollfd q{fd, POLLIN, 0};
            // The library hangs up once it has seen the bad frame.
            while (::poll(&q, 1, 5000) == 1 && ::recv(fd, drain, sizeof(drain), 0) > 0) {
            }
            ::close(fd);
        });
        int cookie = pmqClient_InitNETClient("korvel", "A", PMQ_NET_CLIENT, &Inbox::Callback);
        ASSERT_GE(cookie, 1) << c.name;
        Received r;
        EXPECT_TRUE(Inbox::Get().WaitType(PMQ_MP_PUBLISH, cookie, &r)) << c.name;
        EXPECT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_CLOSE, cookie, &r)) << c.name;
        EXPECT_EQ(pmqClient_CloseClient(cookie), PMQ_CLIENT_INVALID_COOKIE) << c.name;
        fake.join();
        ::close(listener);
    }
}

TEST_F(PmqClientTest, DaemonDropsConnectionsThatBreakTheProtocol) {
    StartLoop();
    std::string doc = BsonBuilder().Str("k", "v").Build();
    std::string helloFrame =
        EncodeFrame(FrameKind::kHello, EncodeHello(Hello{kProtocolVersion, 1, "raw", "Raw"}));
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"record before registration", EncodeFrame(FrameKind::kRecord, EncodeRecordBody(Record{}))},
        {"garbage registration", EncodeFrame(FrameKind::kHello, "xx")},
        {"oversized length", helloFrame + std::string("\x7f\xff\xff\xff", 4)},
        {"second registration", helloFrame + helloFrame},
        {"malformed record", helloFrame + EncodeFrame(FrameKind::kRecord, "short")},
        {"control request on client socket", helloFrame + EncodeFrame(FrameKind::kList, "")},
    };
    uint64_t errors = daemon_->ProtocolErrors();
    for (const Case& c : cases) {
        std::string error;
        int fd = ConnectUnix(SocketPathForPort(dir_, kPort), &error, 5000);
        ASSERT_GE(fd, 0) << error;
        ASSERT_TRUE(WriteAll(fd, c.bytes, 5000)) << c.name;
        EXPECT_TRUE(daemon_->WaitForProtocolErrors(++errors, 5s)) << c.name;
        // The daemon hangs up (whatever it had sent before is read first).
        Frame f;
        std::string err;
        while (ReadFrame(fd, &f, 5000, &err)) {
        }
        EXPECT_NE(err, "timed out waiting for the peer") << c.name;
        ::close(fd);
    }
    // The daemon goes on serving well-behaved clients.
    ConnectAcked("AfterGarbage");
    EXPECT_TRUE(daemon_->WaitForClients([](const auto& c) { return c.size() == 1; }, 5s));
}

// Control socket and child process: the far end attaches and drives zem-mqd from outside.
class PmqDaemonProcessTest : public PmqClientTest {
  protected:
    void SetUp() override {
        SetSocketDirectory(dir_);
        Inbox::Get().Clear();
        controlPath_ = dir_ + "/control.sock";
    }

    void TearDown() override {
        for (int cookie : cookies_) pmqClient_CloseClient(cookie);
        loop_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        SetSocketDirectory("");
    }

    void Spawn() {
        std::string bin = std::string(ZEM_BINARY_DIR) + "/hostsim/mqd/zem-mqd";
        ASSERT_EQ(::access(bin.c_str(), X_OK), 0) << bin << " is not built";
        std::string port = std::to_string(kPort);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::execl(bin.c_str(), bin.c_str(), "--socket-dir", dir_.c_str(), "--port", port.c_str(),
                    "--control", controlPath_.c_str(), "--mp-version", "3.2", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char ch;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1 &&
               ::read(out[0], &ch, 1) == 1) {
            line.push_back(ch);
        }
        ::close(out[0]);
        ASSERT_EQ(line, "zem-mqd ready\n");
    }

    int StopChild(int sig) {
        int status = 0;
        ::kill(pid_, sig);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    std::string controlPath_;
    pid_t pid_ = -1;
};

TEST_F(PmqDaemonProcessTest, FarEndSeesClientRecordsAndInjectsRecordsToThem) {
    ASSERT_NO_FATAL_FAILURE(Spawn());
    StartLoop();
    int cookie = pmqClient_InitNETClient("korvel", "Velquist", PMQ_NET_CLIENT, &Inbox::Callback);
    ASSERT_GE(cookie, 1);
    cookies_.push_back(cookie);
    Received ack;
    ASSERT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_REGISTRATION_ACK, cookie, &ack));
    EXPECT_EQ(ack.mpMajor, 3);
    EXPECT_EQ(ack.mpMinor, 2);

    hostsim::MqdControlClient far;
    std::string error;
    ASSERT_TRUE(far.Connect(controlPath_, &error)) << error;
    // Sent before the far end attached: kept by the daemon and handed over on attach.
    pmqClientMessage m{};
    m.messageType = PMQ_CLIENT_PUBLISH;
    m.cookieId = cookie;
    m.amqpRoutingKey = "com.tarvex.zem.velquist.Velquist";
    ASSERT_EQ(pmqClient_SendToTOLM(&m), PMQ_CLIENT_OK);
    ASSERT_TRUE(far.Attach());
    SentRecord sent;
    ASSERT_TRUE(far.NextSent(&sent, 5000));
    EXPECT_EQ(sent.clientAppType, "Velquist");
    EXPECT_EQ(sent.record.routingKey, "com.tarvex.zem.velquist.Velquist");
    m.messageType = PMQ_CLIENT_RPC_RESPONSE;
    ASSERT_EQ(pmqClient_SendToTOLM(&m), PMQ_CLIENT_OK);
    ASSERT_TRUE(far.NextSent(&sent, 5000));
    EXPECT_EQ(sent.record.messageType, PMQ_CLIENT_RPC_RESPONSE);

    std::vector<ClientInfo> clients;
    ASSERT_TRUE(far.List(&clients));
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].appType, "Velquist");
    EXPECT_EQ(clients[0].session, sent.session);

    Record request;
    request.messageType = PMQ_MP_RPC_REQUEST;
    request.payload = "ping";
    EXPECT_EQ(far.Inject("Velquist", request), 1);
    EXPECT_EQ(far.Inject("Other", request), 0);
    Received got;
    ASSERT_TRUE(Inbox::Get().WaitType(PMQ_MP_RPC_REQUEST, cookie, &got));
    EXPECT_EQ(got.payload, "ping");

    EXPECT_EQ(far.CloseApp("Velquist"), 1);
    ASSERT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_CLOSE, cookie, &got));
}

TEST_F(PmqDaemonProcessTest, ClientsReconnectAfterTheDaemonProcessEnds) {
    struct Case {
        const char* name;
        int signal;
        bool exitsCleanly;
    } cases[] = {{"SIGTERM", SIGTERM, true}, {"SIGKILL", SIGKILL, false}};
    StartLoop();
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Spawn());
        int cookie = pmqClient_InitNETClient("korvel", "HealthCheck", PMQ_NET_CLIENT, &Inbox::Callback);
        ASSERT_GE(cookie, 1) << c.name;
        Received r;
        ASSERT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_REGISTRATION_ACK, cookie, &r)) << c.name;
        int status = StopChild(c.signal);
        EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.exitsCleanly) << c.name;
        ASSERT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_CLOSE, cookie, &r)) << c.name;
        EXPECT_EQ(pmqClient_InitNETClient("korvel", "HealthCheck", 1, &Inbox::Callback),
                  PMQ_CLIENT_CONNECT_FAIL)
            << c.name;
        ASSERT_NO_FATAL_FAILURE(Spawn());
        int again = pmqClient_InitNETClient("korvel", "HealthCheck", PMQ_NET_CLIENT, &Inbox::Callback);
        ASSERT_GE(again, 1) << c.name;
        ASSERT_TRUE(Inbox::Get().WaitType(PMQ_CLIENT_REGISTRATION_ACK, again, &r)) << c.name;
        EXPECT_EQ(pmqClient_CloseClient(again), PMQ_CLIENT_OK);
        StopChild(SIGTERM);
    }
}

}  // namespace
}  // namespace zem::pmq
