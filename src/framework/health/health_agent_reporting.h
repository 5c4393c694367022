// The agent's reporting to the host health agent: heartbeat, combined metrics and the answers
// to its collect-metric notifications. Header-only, like the daemon-health service, so that the
// framework library does not depend on the generated message classes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "framework/health/korvel_metric_page.h"
#include "framework/logger.h"
#include "platform/hvia/hvia_pm_client.h"
#include "platform/hvia/notification.h"
#include "platform/hvia/notification_handler.h"
#include "platform/hvia/timestamp.h"
#include "proto/hvia.pb.h"

namespace zem {

// Owns the health-agent client from Start to Stop and builds the agent's health messages from the
// metrics page and the messaging clients' connection state. Start and Stop are called by the
// start-up thread; the two callbacks run on the health-agent client's threads and only read the
// page, apart from the one field (tn_proxy_connected) that the notification handler writes.
class HealthAgentReporting {
  public:
    static constexpr const char* kClientName = "korvel";
    static constexpr const char* kProcessName = "zem-korvel";
    static constexpr const char* kCombinedMessageName = "combined.message";
    static constexpr int kCombinedMessageInterval = 20;
    static constexpr int kHeartbeatInterval = 5;
    static constexpr int kHeartbeatTimeout = 30;
    static constexpr const char* kMetricName = "ulvo-health-monitor.zem-korvel.korvel.all";
    static constexpr int kMetricPriority = 5;
    static constexpr const char* kHandlerName = "metric-korvel-handler";

    static constexpr int kStatusUp = 1;
    static constexpr int kStatusDown = 2;

    // `isAnyVekClientActive` tells whether any messaging client is connected (state 2).
    HealthAgentReporting(KorvelMetricPagePtr page, std::function<bool()> isAnyVekClientActive)
        : page_(std::move(page)), isAnyVekClientActive_(std::move(isAnyVekClientActive)) {}
    ~HealthAgentReporting() { Stop(); }

    HealthAgentReporting(const HealthAgentReporting&) = delete;
    HealthAgentReporting& operator=(const HealthAgentReporting&) = delete;

    // Starts the client, the combined-metric collection, the heartbeat and the notification
    // handler, in that order. The client's results are not inspected: a health agent that is
    // not there only means nothing is reported.
    void Start() {
        if (client_) return;
        client_ = std::make_unique<hvia::HviaPmClient>(kClientName);
        client_->SetProcessName(kProcessName);
        client_->Start();
        client_->RegisterCombinedMessageMetricCollection(
            kCombinedMessageName, [this](void* context) { return HviaGetCombinedMessage(context); }, nullptr,
            kCombinedMessageInterval);
        client_->StartMetricCollection();
        client_->StartProcessHeartbeat(kHeartbeatInterval, kHeartbeatTimeout);
        hvia::NotificationList subscriptions;
        subscriptions.push_back(
            std::make_shared<hvia::CollectMetricNotification>(kMetricName, kMetricPriority));
        handler_ = std::make_shared<hvia::NotificationHandler>(
            [this](const hvia::NotificationList& list) { return HandleMetricNotification(list); },
            std::move(subscriptions), kHandlerName);
        client_->RegisterNotificationHandler(handler_);
    }

    // Takes the reporting down in the reverse order and drops the client. Harmless when not
    // started.
    void Stop() {
        if (!client_) return;
        client_->UnregisterNotificationHandler(handler_);
        client_->StopMetricCollection();
        client_->UnregisterMetricCollectionAll();
        client_->StopProcessHeartbeat();
        client_->Stop();
        client_.reset();
        handler_.reset();
        ZEM_LOG(LOG_LEVEL_INFO, "framework").put("hviaClient stopped");
    }

    // The combined metric message: agent status up with one sub-status for the connection to
    // the transport-node proxy.
    std::shared_ptr<tarvex::zem::hvia::AgentsMetricsMsg> HviaGetCombinedMessage(void* /*context*/) const {
        auto message = std::make_shared<tarvex::zem::hvia::AgentsMetricsMsg>();
        tarvex::zem::hvia::AgentStatusMsg* status = message->mutable_status_data();
        status->set_status(1);
        status->set_kind(1);
        tarvex::zem::hvia::AgentSubStatusMsg* proxy = status->add_sub_status();
        proxy->set_name("korvel-proxy-connection");
        proxy->set_status(IsAnyVekClientActive() ? kStatusUp : kStatusDown);
        message->add_agent_types(1);
        message->set_version(2);
        ZEM_LOG(LOG_LEVEL_DEBUG, "framework")
            .put("HviaGetCombinedMessage: %s.", message->ShortDebugString().c_str());
        return message;
    }

    // One acknowledgement with the agent's health metric per collect-metric notification; any
    // other notification is logged and left unanswered.
    hvia::NotificationAckList HandleMetricNotification(const hvia::NotificationList& notifications) {
        hvia::NotificationAckList acks;
        for (const std::shared_ptr<hvia::Notification>& notification : notifications) {
            if (!notification) continue;
            auto collect = std::dynamic_pointer_cast<hvia::CollectMetricNotification>(notification);
            if (notification->type != hvia::NOTIFICATION_TYPE_COLLECT_METRIC || !collect) {
                ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                    .tag(Logger::ErrorCodeTag("OPS00007").c_str())
                    .put("Unsupported notification type %d", notification->type);
                continue;
            }
            acks.push_back(std::make_shared<hvia::CollectMetricNotificationAck>(
                collect->id, collect->metricName, BuildMetric(collect->metricName)));
        }
        return acks;
    }

  private:
    bool IsAnyVekClientActive() const { return isAnyVekClientActive_ && isAnyVekClientActive_(); }

    static void SetConnectionDown(tarvex::zem::hvia::HviaLocalizableMsg* message, const std::string& arg) {
        message->set_kind(3);
        message->set_message_id("connection_down");
        message->add_args()->set_text(arg);
    }

    std::shared_ptr<tarvex::zem::hvia::HealthMetricMsg> BuildMetric(const std::string& name) {
        auto metric = std::make_shared<tarvex::zem::hvia::HealthMetricMsg>();
        const bool proxyUp = IsAnyVekClientActive();

        tarvex::zem::hvia::HealthSubMetricMsg* proxy = metric->add_sub_metrics();
        proxy->set_name("zem-korvel.korvel.tnproxyConnectionStatus");
        proxy->set_status(proxyUp ? kStatusUp : kStatusDown);
        if (page_->tn_proxy_connected.exchange(proxyUp) != proxyUp) {
            ZEM_LOG(LOG_LEVEL_INFO, "framework")
                .put("TN proxy connection has changed to : %s.", proxyUp ? "UP" : "DOWN");
        }

        tarvex::zem::hvia::HealthSubMetricMsg* uptime = metric->add_sub_metrics();
        uptime->set_name("zem-korvel.korvel.uptime");
        uptime->mutable_value()->set_value(hvia::GetTimestamp() - page_->start_time.load());

        tarvex::zem::hvia::HealthSubMetricMsg* alarms = metric->add_sub_metrics();
        alarms->set_name("zem-korvel.alarmsProvider.status");
        if (page_->alarms_provider_up.load()) {
            alarms->set_status(kStatusUp);
        } else {
            alarms->set_status(kStatusDown);
            SetConnectionDown(alarms->mutable_localizable_msg(), "Alarms provider to phc");
        }

        tarvex::zem::hvia::HealthSubMetricMsg* bundle = metric->add_sub_metrics();
        bundle->set_name("zem-korvel.supportBundleApp.status");
        bundle->set_text_value(SupportBundleStatusText(page_->support_bundle_status.load()));

        metric->set_name(name);
        metric->set_interval(20);
        const std::string reasons = proxyUp ? "" : "TN proxy";
        metric->set_reasons(reasons);
        if (!reasons.empty()) SetConnectionDown(metric->mutable_localizable_msg(), reasons);
        metric->set_status(proxyUp ? kStatusUp : kStatusDown);
        metric->set_timestamp(hvia::GetTimestamp());
        return metric;
    }

    const KorvelMetricPagePtr page_;
    const std::function<bool()> isAnyVekClientActive_;
    std::unique_ptr<hvia::HviaPmClient> client_;
    std::shared_ptr<hvia::NotificationHandler> handler_;
};

}  // namespace zem
