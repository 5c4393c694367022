#include "vekclient/sample/sample_client.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "framework/workgroup/framework_work_group.h"
#include "framework/workgroup/work_item.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/sample/test_msg.h"

namespace zem::Korvel {

namespace {

constexpr int64_t kAckWaitUs = 30000000;
constexpr int64_t kReconnectDelayUs = 5000000;
constexpr auto kEventLoopStopWait = std::chrono::seconds(10);
constexpr uint32_t kInvalidDemoMode = UINT32_MAX;

// Process-wide counter of the RPC requests' correlation ids.
std::atomic<uint32_t> g_correlationCounter{0};

// A whole decimal number in [min, max]; nothing for any other text.
std::optional<unsigned long> ParseNumber(const char* text, unsigned long min, unsigned long max) {
    if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return std::nullopt;
    return v;
}

// True when `arg` is a prefix of `option` over the argument's whole length.
bool MatchesOption(const char* arg, const char* option) {
    return std::strncmp(arg, option, std::strlen(arg)) == 0;
}

const char* Text(const char* s) {
    return s != nullptr ? s : "";
}

// A walk over the raw header document of a delivered message, bounded by its own length.
bool WalkHeader(const pmqClientMessage* msg, bsonlegacy::bson_iterator* it) {
    if (msg->amqpHeader == nullptr) return false;
    const auto* bytes = static_cast<const unsigned char*>(msg->amqpHeader);
    const uint32_t len = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    if (len < 5 || len > INT32_MAX) return false;
    return bsonlegacy::bson_iterator_from_data(it, msg->amqpHeader, len);
}

// The first string entry whose key begins with `wanted`; empty when there is none.
std::string HeaderString(const pmqClientMessage* msg, const char* wanted) {
    bsonlegacy::bson_iterator it;
    if (!WalkHeader(msg, &it)) return std::string();
    const size_t n = std::strlen(wanted);
    while (bsonlegacy::bson_iterator_next(&it) != bsonlegacy::BSON_EOO) {
        if (bsonlegacy::bson_iterator_type(&it) == bsonlegacy::BSON_STRING &&
            std::strncmp(bsonlegacy::bson_iterator_key(&it), wanted, n) == 0) {
            return bsonlegacy::bson_iterator_string(&it);
        }
    }
    return std::string();
}

}  // namespace

SampleClient::SampleClient(AsioZemProvider* provider, std::istream& in, std::ostream& out)
    : provider_(provider), in_(in), out_(out) {}

SampleClient::~SampleClient() {
    Stop();
}

void SampleClient::Print(const std::string& text) {
    std::lock_guard<std::mutex> lock(outMutex_);
    out_ << text;
    if (text.empty() || text.back() != '\n') out_ << '\n';
    out_.flush();
}

void SampleClient::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    va_end(args);
    Print(text);
}

void SampleClient::PrintUsage() {
    Print(
        "Usage: pmqclient_sample <app_type> <app_id> <client_type> [-p|--port <port> | -r|--repeat <msec>] "
        "[<demo_type>]\n"
        "  app_type     vertical-specific application type string\n"
        "  app_id       application id (not used)\n"
        "  client_type  1: NET client (the only supported value)\n"
        "  -p|--port    agent port the message-queue daemon listens on (default 9002)\n"
        "  -r|--repeat  performance test: repeat the demo every <msec> milliseconds until a send fails\n"
        "  demo_type    0: interactive (default)\n"
        "               1: send a generic message, sleep, exit\n"
        "               2: send a RPC message, sleep, exit\n"
        "               3: publish a message, sleep, exit\n"
        "Example: pmqclient_sample CustomerVertical any-id 1 0\n");
}

bool SampleClient::ParseArgs(int argc, char** argv) {
    clientType_ = 1;
    demoMode_ = 0;
    repeatIntervalMs_ = 10;
    port_ = 9002;
    repeat_ = false;
    if (argc < 3 || argv == nullptr) {
        PrintUsage();
        return false;
    }
    appType_ = argv[1];
    appId_ = argv[2];
    if (argc > 3) {
        const auto type = ParseNumber(argv[3], 0, UINT32_MAX);
        clientType_ = type ? static_cast<uint32_t>(*type) : 0;
    }
    auto parseMode = [](const char* text) {
        const auto mode = ParseNumber(text, 0, UINT32_MAX - 1);
        return mode ? static_cast<uint32_t>(*mode) : kInvalidDemoMode;
    };
    if (argc > 4) {
        const char* opt = argv[4];
        const bool isPort = MatchesOption(opt, "--port") || MatchesOption(opt, "-p");
        const bool isRepeat = !isPort && (MatchesOption(opt, "--repeat") || MatchesOption(opt, "-r"));
        if (isPort || isRepeat) {
            if (argc == 5) {
                Printf("%s%s option.",
                       isPort ? "Please specify a port number with "
                              : "Please specify a time interval in msec with ",
                       opt);
                PrintUsage();
                if (isRepeat) return false;
            } else {
                if (isPort) {
                    const auto port = ParseNumber(argv[5], 1, 65535);
                    if (port) {
                        port_ = static_cast<uint16_t>(*port);
                    } else {
                        Printf("Invalid port number %s, using port %u.", argv[5],
                               static_cast<unsigned>(port_));
                    }
                } else {
                    repeat_ = true;
                    const auto interval = ParseNumber(argv[5], 0, UINT32_MAX);
                    if (interval) {
                        repeatIntervalMs_ = static_cast<uint32_t>(*interval);
                    } else {
                        Printf("Invalid time interval %s, using %u msec.", argv[5], repeatIntervalMs_);
                    }
                }
                if (argc == 7) demoMode_ = parseMode(argv[6]);
            }
        } else if (argc == 5) {
            demoMode_ = parseMode(opt);
        }
    }
    if (demoMode_ == 0 && repeat_) {
        Print("Interactive Demo type is not supported with -r|--repeat performance test option");
    }
    Printf("Sample client will be connecting to VEK listening on port: %u", static_cast<unsigned>(port_));
    if (clientType_ < 1 || clientType_ > 4) {
        PrintUsage();
        return false;
    }
    return true;
}

int SampleClient::Run(int argc, char** argv) {
    if (!ParseArgs(argc, argv)) return 0;
    if (!RegisterVekClient(
            *provider_, [this](pmqClientMessage* msg) { OnMessage(msg); }, appType_, appId_,
            static_cast<int32_t>(clientType_), port_, kAckWaitUs, kReconnectDelayUs, nullptr)) {
        Printf("Could not register %s with the messaging client.", appType_.c_str());
        return 1;
    }
    registered_ = true;
    boost::shared_ptr<VekClient> client = GetVekClient(appType_);
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client_ = client;
    }
    WorkGroup* group = GetFrameworkWorkGroup();
    eventLoop_ = new PmqClientEventLoopThread;
    if (group == nullptr || !group->Post(MakeWorkItem(eventLoop_.get(), &PmqClientEventLoopThread::Run))) {
        Print("Could not start the message-queue event loop on the framework work group.");
        eventLoop_.reset();
        return 1;
    }
    client->OpenPmqConnection();
    std::this_thread::sleep_for(pauses_.beforeDemo);
    RunDemo();
    std::this_thread::sleep_for(pauses_.afterDemo);
    return 0;
}

void SampleClient::Stop() {
    if (eventLoop_) {
        pmqClient_StopNETEventLoop();
        if (!eventLoop_->WaitUntilDone(kEventLoopStopWait)) {
            Print("The message-queue event loop did not stop in time.");
        }
        eventLoop_.reset();
    }
    boost::shared_ptr<VekClient> client;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client.swap(client_);
    }
    if (client) client->Close();
    if (registered_) {
        UnRegisterVekClient(appType_);
        registered_ = false;
    }
}

int32_t SampleClient::Cookie() const {
    boost::shared_ptr<VekClient> client = Client();
    return client ? client->GetCookie() : -1;
}

boost::shared_ptr<VekClient> SampleClient::Client() const {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return client_;
}

size_t SampleClient::OutstandingRequests() const {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    return outstanding_.size();
}

void SampleClient::PrintMenu() {
    Print(
        "Please select the operation you want use:\n"
        "Enter 1,2,3 or 4 to exit. Hit Enter to display this message again\n"
        "1) Send a generic message\n"
        "2) Send a RPC message\n"
        "3) Publish a message on a topic\n"
        "4) exit\n");
}

void SampleClient::RunDemo() {
    Printf("VekClient CookieId: %d", Cookie());
    if (!repeat_) {
        switch (demoMode_) {
            case 0:
                for (;;) {
                    PrintMenu();
                    std::string line;
                    if (!std::getline(in_, line)) return;  // end of input ends the session
                    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
                    if (line.empty()) continue;
                    if (line == "1") {
                        DemoGeneric();
                    } else if (line == "2") {
                        DemoRpc();
                    } else if (line == "3") {
                        DemoPublish();
                    } else if (line == "4") {
                        return;
                    } else {
                        Print("Invalid input");
                    }
                }
            case 1:
                DemoGeneric();
                return;
            case 2:
                DemoRpc();
                return;
            case 3:
                DemoPublish();
                return;
            default:
                PrintUsage();
                return;
        }
    }
    switch (demoMode_) {
        case 1:
            PerfTest(&SampleClient::DemoGeneric, "PerfTest: Sending Generic Message #",
                     "PerfTest: Sending Generic Message Failed with Error Code ",
                     "PerfTest: Generic Message test, succesfully sent ");
            return;
        case 2:
            Print("PerfTest: Disabling correlation id tracking.");
            trackCorrelationIds_.store(false);
            PerfTest(&SampleClient::DemoRpc, "PerfTest: Sending RPC Message #",
                     "PerfTest: Sending RPC Msg Failed with Error Code ",
                     "PerfTest: RPC Message test, succesfully sent ");
            return;
        case 3:
            PerfTest(&SampleClient::DemoPublish, "PerfTest: Sending PUBLISH Message #",
                     "PerfTest: Sending Publish Message Failed with Error Code ",
                     "PerfTest: Publish message test, succesfully sent ");
            return;
        default:
            return;
    }
}

void SampleClient::PerfTest(int (SampleClient::*demo)(), const char* sending, const char* failed,
                            const char* succeeded) {
    uint64_t sent = 0;
    int result = 0;
    for (;;) {
        Printf("%s%llu", sending, static_cast<unsigned long long>(sent + 1));
        result = (this->*demo)();
        if (result < 0) break;
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(repeatIntervalMs_));
    }
    Printf("%s%d.", failed, result);
    Printf("%s%llu messages.", succeeded, static_cast<unsigned long long>(sent));
}

int SampleClient::DemoGeneric() {
    Printf("Demo1: Send Generic Message. cookieId:%d", Cookie());
    const int status =
        Send({PMQ_TOLM_PAYLOAD, "not-used-implicit-vertical-queue", "Customer Vertical Generic Message", 666,
              "generic-payloadheader1", "generic-payloadheader2", "com.tarvex.zem.customer.GenericMessage",
              std::nullopt},
             Cookie());
    Print("Send Generic Message Done\n");
    return status;
}

int SampleClient::DemoRpc() {
    Printf("Demo2: Send RPC Message. cookieId:%d", Cookie());
    char id[128];
    std::snprintf(id, sizeof(id), "%s-%u", appType_.c_str(), g_correlationCounter.fetch_add(1));
    const std::string correlationId = id;
    if (trackCorrelationIds_.load()) {
        Printf("Track Correlation Id is enabled, inserting CorrId: %s into hashmap", correlationId.c_str());
        std::lock_guard<std::mutex> lock(requestsMutex_);
        outstanding_[correlationId] = 1;
    }
    Printf("Demo2: Send RPC & Handle Response. cookieId:%d", Cookie());
    return Send({PMQ_CLIENT_RPC_REQUEST, "", "Customer Vertical Rpc Request", 999, "RPC-header1",
                 "RPC-header2", "com.tarvex.zem.customer.ClientRpcRequest", correlationId},
                Cookie());
}

int SampleClient::DemoPublish() {
    Print("Demo3: Publish a message on a topic");
    return Send({PMQ_CLIENT_PUBLISH, "mp.customer.client.topic.0", "Customer Vertical Client-Publish", 222,
                 "publish-payloadHeader1", "publish-payloadHeader2", "com.tarvex.zem.customer.ClientPub",
                 std::nullopt},
                Cookie());
}

int SampleClient::Send(const Outgoing& out, int32_t cookie) {
    auto payloadMsg = NewTestMsg(out.text);
    const size_t size = payloadMsg->ByteSizeLong();
    std::vector<char> payload(size);
    if (!payloadMsg->SerializeToArray(payload.data(), static_cast<int>(size))) {
        Print("ERROR while serializing protobuf");
    }
    bsonlegacy::bson header{};
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_long(&header, "hdr1", out.hdr1);
    bsonlegacy::bson_append_string(&header, "hdr2", out.hdr2);
    bsonlegacy::bson_append_string(&header, "hdr3", out.hdr3);
    bsonlegacy::bson_append_string(&header, kPmqHeaderTypeId, kTestMsgTypeId);
    bsonlegacy::bson_append_string(&header, kPmqHeaderMsgType, out.msgType);
    if (out.correlationId) {
        bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, out.correlationId->c_str());
    }
    bsonlegacy::bson_finish(&header);

    pmqClientMessage msg{};
    msg.messageType = out.messageType;
    msg.appType = appType_.c_str();
    msg.appId = appId_.c_str();
    msg.cookieId = cookie;
    msg.amqpHeader = &header;
    msg.amqpRoutingKey = out.routingKey.c_str();
    msg.amqpContentType = "application/protobuf";
    msg.amqpPayloadLen = size;
    msg.amqpPayload = payload.data();
    boost::shared_ptr<VekClient> client = Client();
    const int status = client ? client->SendMsg(&msg) : -1;
    if (status != 0) Printf("Error While Sending to ZEM %d\n", status);
    bsonlegacy::bson_destroy(&header);
    return status;
}

void SampleClient::OnMessage(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    const char* typeName = PmqClientMessageTypeName(msg->messageType);
    Printf("Got Message in Function Callback Type: %s", typeName);
    if (msg->messageType == PMQ_CLIENT_CLOSE) {
        Printf("Got CLIENT CLOSE Message in CookieId: %d \n", msg->cookieId);
    } else {
        Printf("Got Message in App Id:%s Type:%s\n", Text(msg->appId), Text(msg->appType));
    }
    if (msg->amqpRoutingKey != nullptr) Printf(" >> routing key:%s \n", msg->amqpRoutingKey);
    if (msg->amqpContentType != nullptr) Printf(" >> content type:%s \n", msg->amqpContentType);
    if (msg->amqpPayloadLen != 0) {
        Printf(" >> payload len:%llu\n", static_cast<unsigned long long>(msg->amqpPayloadLen));
    }
    if (msg->amqpPayload != nullptr) {
        const int shown = msg->amqpPayloadLen > INT_MAX ? INT_MAX : static_cast<int>(msg->amqpPayloadLen);
        Printf(" >> payload:%.*s\n", shown, msg->amqpPayload);
    }
    bsonlegacy::bson_iterator it;
    if (WalkHeader(msg, &it)) {
        while (bsonlegacy::bson_iterator_next(&it) != bsonlegacy::BSON_EOO) {
            const bsonlegacy::bson_type type = bsonlegacy::bson_iterator_type(&it);
            if (type == bsonlegacy::BSON_STRING) {
                Printf(" >>  >> custom header key: %s, val: %s\n", bsonlegacy::bson_iterator_key(&it),
                       bsonlegacy::bson_iterator_string(&it));
            } else if (type == bsonlegacy::BSON_LONG) {
                Printf(" >>  >> custom header key: %s, val: %lld\n", bsonlegacy::bson_iterator_key(&it),
                       static_cast<long long>(bsonlegacy::bson_iterator_long(&it)));
            }
        }
    }
    switch (msg->messageType) {
        case PMQ_CLIENT_REGISTRATION_ACK:
            Printf("Received Registration ACK, We can Start Sending Messages now using cookie: %d\n",
                   msg->cookieId);
            break;
        case PMQ_CLIENT_PAYLOAD:
            Print("Received Generic Message");
            break;
        case PMQ_MP_RPC_REQUEST:
            Print("Received RPC request from MP");
            AnswerRpcRequest(msg);
            break;
        case PMQ_MP_RPC_RESPONSE:
            Print("Received RPC response from MP");
            CheckRpcResponse(msg);
            break;
        default:
            Printf("Received other message type: %s", typeName);
            break;
    }
}

void SampleClient::AnswerRpcRequest(const pmqClientMessage* msg) {
    Print("Demo4: Handle RPC Request");
    const std::string replyTo = HeaderString(msg, kPmqHeaderReplyTo);
    const std::string correlationId = HeaderString(msg, kPmqHeaderCorrelationId);
    Printf("Received RPC request: (corrId:%s, replyTo:%s)", correlationId.c_str(), replyTo.c_str());
    const int status = Send(
        {PMQ_CLIENT_RPC_RESPONSE, replyTo, "Customer Vertical RPC response for MP", 777, "RPC-Resp-header1",
         "RPC-Resp-header2", "com.tarvex.zem.customer.ClientRpcResponse", correlationId},
        msg->cookieId);
    if (status == 0) {
        Printf("Response to RPC request: (corrId:%s, replyTo:%s)", correlationId.c_str(), replyTo.c_str());
    }
}

void SampleClient::CheckRpcResponse(const pmqClientMessage* msg) {
    Print("Demo5: Handle RPC Response");
    const std::string correlationId = HeaderString(msg, kPmqHeaderCorrelationId);
    Printf("Received RPC response: (corrId:%s)", correlationId.c_str());
    if (trackCorrelationIds_.load()) {
        Print("Track Correlation Id is enabled, verifying if received correlation id matches a request.");
        bool matched;
        {
            std::lock_guard<std::mutex> lock(requestsMutex_);
            matched = outstanding_.erase(correlationId) == 1;
        }
        Print(matched ? "Received RPC response matches request. Removing from the map."
                      : "ERROR: Received RPC doesn't match request");
    }
    auto payload = NewTestMsg();
    const size_t len = msg->amqpPayload != nullptr ? msg->amqpPayloadLen : 0;
    if (len <= INT_MAX && payload->ParseFromArray(msg->amqpPayload, static_cast<int>(len))) {
        Printf("Client Rpc replies with: %s", TestMsgText(*payload).c_str());
    } else {
        Print("Cannot parse client rpc response");
    }
}

}  // namespace zem::Korvel
