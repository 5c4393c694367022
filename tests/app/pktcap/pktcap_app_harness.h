// What the packet-capture application tests share: a started PktCapApp with the simulated host
// tools (PktcapToolDir), the option table of a host (node type 1), and every message it hands
// to the messaging client captured and parsed back. Requests enter through RxCallback as the
// messaging client delivers them. One test thread drives it; the captures run on the
// application's own work group.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/pktcap/pktcap_app.h"
#include "tests/app/pktcap/pktcap_tool_dir.h"
#include "tests/fixtures/eventually.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/message/unified_msg.h"

namespace zem::Korvel::testing {

namespace pc = tarvex::zem::packetcapture;
using namespace std::chrono_literals;

// One message as the application handed it to the messaging client.
struct SentPktcap {
    int32_t messageType = 0;
    std::string typeId;
    std::string correlationId;
    std::string routingKey;
    pc::PktCapHostToManagerMsg body;
};

class PktcapAppHarness {
  public:
    static constexpr const char* kCorrelationId = "5d2c7a41-0b6e-4f38-9a1d-2e3f4a5b6c7d";
    static constexpr const char* kReplyTo = "zira-1";

    // With `captureSent` false the messages go to the registered messaging client, as in the
    // agent.
    explicit PktcapAppHarness(bool captureSent = true) {
        PktCapAppOptions options;
        options.table = &table_;
        if (captureSent) options.send = [this](pmqClientMessage* msg) { return Capture(msg); };
        app = std::make_unique<PktCapApp>(&provider_, SNDemuxHandle(), options);
        app->Start();
    }
    ~PktcapAppHarness() {
        if (app) app->Stop();
    }

    // Delivers one message as the messaging client would; false when it could not be built.
    bool Deliver(const pc::PktCapManagerToHostMsg& message, bool withReplyTo = true,
                 int32_t messageType = PMQ_MP_RPC_REQUEST) {
        InboundPmqMessage inbound;
        InboundPmqMessage::Fields f;
        f.appType = kPktCapAppType;
        f.typeName = "tarvex.zem.packetcapture.Pktcapcli$PktCapManagerToHostMsg";
        f.correlationId = kCorrelationId;
        f.replyTo = withReplyTo ? kReplyTo : "";
        f.messageType = messageType;
        f.cookieId = -1;
        f.payload = message.SerializeAsString();
        if (!inbound.Build(f)) return false;
        app->RxCallback(&inbound.message());
        return true;
    }

    // Sends one operation and returns the reply it got (a default one, with a failure, when none).
    pc::PktCapStatusReportMsg Operate(uint32_t opType, const std::string& sessionId,
                                      const pc::PktCapRequestMsg* request = nullptr,
                                      const std::string& token = "",
                                      const pc::HttpsRepositoryInfoMsg* repository = nullptr) {
        pc::PktCapManagerToHostMsg message;
        pc::PktCapOperationMsg* op = message.mutable_operation();
        op->set_op_type(opType);
        op->set_session_id(sessionId);
        if (request != nullptr) *op->mutable_request() = *request;
        if (!token.empty()) op->set_upload_token(token);
        if (repository != nullptr) *op->mutable_https_repo_info() = *repository;
        const size_t before = Sent().size();
        EXPECT_TRUE(Deliver(message));
        auto sent = Sent();
        if (sent.size() != before + 1 || sent.back().messageType != PMQ_CLIENT_RPC_RESPONSE) {
            ADD_FAILURE() << "expected one reply to op " << opType;
            return pc::PktCapStatusReportMsg();
        }
        return sent.back().body.status_report();
    }
    pc::PktCapStatusReportMsg Start(const std::string& sessionId, const pc::PktCapRequestMsg& request) {
        return Operate(4, sessionId, &request);
    }

    // Waits for the next unsolicited report after `from` sent messages.
    bool WaitReport(size_t from, pc::PktCapStatusReportMsg* report, std::chrono::milliseconds limit = 20s) {
        bool got = test_support::Eventually(
            [&] {
                auto sent = Sent();
                for (size_t i = from; i < sent.size(); ++i) {
                    if (sent[i].messageType == PMQ_CLIENT_RPC_REQUEST) {
                        *report = sent[i].body.status_report();
                        return true;
                    }
                }
                return false;
            },
            limit);
        return got;
    }

    std::vector<SentPktcap> Sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

    // A vnic capture of mode 1 on the port the tools know, direction in, `duration` seconds.
    static pc::PktCapRequestMsg FileRequest(uint32_t duration = 600) {
        pc::PktCapRequestMsg r;
        r.set_cap_type(1);
        r.set_cap_value("1234");
        r.set_cap_mode(1);
        r.set_direction(1);
        r.set_cap_duration(duration);
        return r;
    }

    PktcapToolDir tools;
    std::unique_ptr<PktCapApp> app;

  private:
    int Capture(pmqClientMessage* msg) {
        SentPktcap s;
        s.messageType = msg->messageType;
        auto* header = static_cast<const bsonlegacy::bson*>(msg->amqpHeader);
        auto text = [&](const char* key) {
            const char* v = GetStringObjectFromBson("test", header, key);
            return std::string(v != nullptr ? v : "");
        };
        s.typeId = text(kPmqHeaderTypeId);
        s.correlationId = text(kPmqHeaderCorrelationId);
        s.routingKey = msg->amqpRoutingKey != nullptr ? msg->amqpRoutingKey : "";
        EXPECT_TRUE(s.body.ParseFromArray(msg->amqpPayload, static_cast<int>(msg->amqpPayloadLen)));
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(s);
        return 0;
    }

    CaptureOptionTable table_{1};
    AsioZemProvider provider_;
    std::mutex mutex_;
    std::vector<SentPktcap> sent_;
};

}  // namespace zem::Korvel::testing
