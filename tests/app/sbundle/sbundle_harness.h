// What the support-bundle tests share: a SupportBundleClient on a manual clock, with the hostsim
// scripts, a target directory of its own, and its replies captured as they leave (parsed back
// from the messaging-client record). Requests enter through OnMessage as the messaging client
// delivers them. One test thread drives it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/sbundle/support_bundle_client.h"
#include "app/sbundle/worker_info.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/unified_msg.h"

namespace zem::Korvel::testing {

namespace sb = tarvex::zem::support_bundle;

inline const std::string kScriptDir = std::string(ZEM_BINARY_DIR) + "/hostsim/sbundle/";
inline constexpr const char* kPython = "/usr/bin/python3";

// One reply as the client handed it to the messaging client.
struct SentReply {
    int32_t messageType = 0;
    int32_t cookie = 0;
    std::string typeId;
    std::string correlationId;
    bool hasCorrelationId = false;
    std::string routingKey;
    std::string contentType;
    sb::BundleStatusResponseMsg body;
};

class SbundleHarness {
  public:
    SbundleHarness() : clock(std::make_shared<ManualSbundleClock>()), dir_("sbundle") {
        paths.python = kPython;
        paths.collectScript = kScriptDir + "sbundle-collect.py";
        paths.uploadScript = kScriptDir + "sbundle-upload.py";
        paths.targetDirectory = dir_.Path("bundles");
        mkdir(paths.targetDirectory.c_str(), 0700);
        ResetWorkerInfoForTest(clock->Now());
        page = CreateKorvelMetricPage();
    }
    ~SbundleHarness() {
        if (client && started_) client->Stop();
        client.reset();
        ResetWorkerInfoForTest(0);
    }
    SbundleHarness(const SbundleHarness&) = delete;
    SbundleHarness& operator=(const SbundleHarness&) = delete;

    std::string Dir(const std::string& name) const { return dir_.Path(name); }
    std::string Write(const std::string& name, const std::string& content) const {
        return dir_.Write(name, content);
    }

    // Builds the client (once) with the harness's paths, clock and reply capture.
    SupportBundleClient& Client() {
        if (!client) {
            SupportBundleOptions options;
            options.paths = paths;
            options.clock = clock;
            if (captureReplies) options.send = [this](pmqClientMessage* msg) { return Capture(msg); };
            client = std::make_unique<SupportBundleClient>(provider, page, options);
        }
        return *client;
    }

    // Starts the client and waits until both loops pause.
    void Start() {
        const uint64_t calls = clock->SleepCalls();
        ASSERT_TRUE(Client().Start());
        started_ = true;
        ASSERT_TRUE(clock->WaitForSleepCalls(calls + 2));
    }
    void Stop() {
        if (client && started_) client->Stop();
        started_ = false;
    }

    // One pass of both loops: the clock moves 5 s and the test waits until both paused again.
    void Pass(int limitMs = 60000) {
        const uint64_t calls = clock->SleepCalls();
        clock->Advance(kSbundlePassSeconds);
        ASSERT_TRUE(clock->WaitForSleepCalls(calls + 2, limitMs)) << "a loop did not come back to its pause";
    }

    // Delivers one request record as the messaging client would and returns the reply it gave
    // (a default reply, with a test failure, when it gave none).
    SentReply Deliver(const std::string& typeName, const std::string& payload,
                      int32_t messageType = PMQ_MP_RPC_REQUEST, bool withIds = true) {
        InboundPmqMessage inbound;
        InboundPmqMessage::Fields f;
        f.appType = kSupportBundleAppType;
        f.typeName = typeName;
        f.oneWay = !withIds;
        f.correlationId = "6f1c2a52-8d1e-4a3b-9c7d-0e1f2a3b4c5d";
        f.replyTo = "zira-1";
        f.messageType = messageType;
        f.cookieId = -1;
        f.payload = payload;
        EXPECT_TRUE(inbound.Build(f));
        const size_t before = Replies().size();
        Client().OnMessage(&inbound.message());
        auto replies = Replies();
        if (replies.size() != before + 1) {
            ADD_FAILURE() << "expected one reply, got " << replies.size() - before;
            return SentReply();
        }
        return replies.back();
    }
    template <typename Message>
    SentReply Ask(const std::string& typeName, const Message& message) {
        return Deliver(typeName, message.SerializeAsString());
    }
    SentReply Generate(const sb::BundleGenerationRequestMsg& request) {
        return Ask(kBundleGenerationRequestType, request);
    }
    SentReply Status(const std::string& id) {
        sb::BundleStatusRequestMsg request;
        request.set_generate_id(id);
        return Ask(kBundleStatusRequestType, request);
    }
    SentReply Cancel(const std::string& id) {
        sb::BundleGenerationCancellationRequestMsg request;
        request.set_generate_id(id);
        return Ask(kBundleCancelRequestType, request);
    }

    std::vector<SentReply> Replies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }

    static uint32_t State() {
        LockWorkerInfo lock;
        return workerInfo.state;
    }
    static void ForceState(uint32_t state) {
        LockWorkerInfo lock;
        SetWorkerState(state);
    }

    SbundlePaths paths;
    // False: replies go to the registered messaging client, as in the agent.
    bool captureReplies = true;
    std::shared_ptr<ManualSbundleClock> clock;
    KorvelMetricPagePtr page;
    AsioZemProvider provider;
    std::unique_ptr<SupportBundleClient> client;

  private:
    int Capture(pmqClientMessage* msg) {
        SentReply r;
        r.messageType = msg->messageType;
        r.cookie = msg->cookieId;
        auto* header = static_cast<const bsonlegacy::bson*>(msg->amqpHeader);
        auto text = [&](const char* key, bool* present = nullptr) {
            const char* v = GetStringObjectFromBson("test", header, key);
            if (present != nullptr) *present = v != nullptr;
            return std::string(v != nullptr ? v : "");
        };
        r.typeId = text(kPmqHeaderTypeId);
        r.correlationId = text(kPmqHeaderCorrelationId, &r.hasCorrelationId);
        r.routingKey = msg->amqpRoutingKey != nullptr ? msg->amqpRoutingKey : "";
        r.contentType = msg->amqpContentType != nullptr ? msg->amqpContentType : "";
        EXPECT_TRUE(r.body.ParseFromArray(msg->amqpPayload, static_cast<int>(msg->amqpPayloadLen)));
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(r);
        return 0;
    }

    test_support::TempDir dir_;
    bool started_ = false;
    std::mutex mutex_;
    std::vector<SentReply> replies_;
};

}  // namespace zem::Korvel::testing
