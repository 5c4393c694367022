// Test support for the alarms provider's tests: the collector's end of the send path. Records
// every message the provider hands to the messaging client (decoded from the real messaging-
// client record: type, header, payload) and can refuse sends, as a messaging client without
// connection does. Thread-safe.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "app/alarmsprovider/collector_sender.h"
#include "platform/pmq/pmq_client.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "proto/monitoring.pb.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"

namespace zem::Korvel::testing {

struct SentMsg {
    int32_t pmqType = 0;
    std::string typeId;
    std::string correlationId;
    tarvex::zem::monitoring::CollectorMpMsg msg;
};

class CollectorRecorder : public CollectorSender {
  public:
    bool SendCollectorMpMsg(const tarvex::zem::monitoring::CollectorMpMsg& message,
                            const std::string& correlationId, int32_t pmqType) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (fail_) return false;
        sent_.push_back({pmqType, "com.tarvex.zem.monitoring.CollectorMpMsg", correlationId, message});
        return true;
    }
    // The messaging client's SendMsg as AlarmsProvider::Options::send sees it.
    int Send(pmqClientMessage* msg) {
        SentMsg out;
        out.pmqType = msg->messageType;
        auto* header = static_cast<bsonlegacy::bson*>(msg->amqpHeader);
        const char* type = GetStringObjectFromBson("test", header, "__TypeId__");
        const char* id = GetStringObjectFromBson("test", header, "amqp_correlationId");
        out.typeId = type ? type : "";
        out.correlationId = id ? id : "";
        if (!out.msg.ParseFromArray(msg->amqpPayload, static_cast<int>(msg->amqpPayloadLen))) return -1;
        std::lock_guard<std::mutex> lock(mu_);
        if (fail_) return -1;
        sent_.push_back(out);
        return 0;
    }
    void SetFail(bool fail) {
        std::lock_guard<std::mutex> lock(mu_);
        fail_ = fail;
    }
    std::vector<SentMsg> Sent() {
        std::lock_guard<std::mutex> lock(mu_);
        return sent_;
    }
    std::vector<SentMsg> OfType(int msgType) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<SentMsg> out;
        for (const auto& s : sent_)
            if (s.msg.msg_type() == msgType) out.push_back(s);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        sent_.clear();
    }

  private:
    std::mutex mu_;
    bool fail_ = false;
    std::vector<SentMsg> sent_;
};

// A provider whose timers are the manual clock; its loop runs on one thread for posted work.
inline AsioZemProvider ManualClockProvider() {
    boost::property_tree::ptree config;
    config.put("provider.manual_clock", true);
    return AsioZemProvider(config, "test");
}

inline boost::property_tree::ptree ManualClockConfig() {
    boost::property_tree::ptree config;
    config.put("provider.manual_clock", true);
    return config;
}

}  // namespace zem::Korvel::testing
