#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvex::zem::hvia {
class HealthMetricMsg;
}

namespace zem::hvia {

// Notification type codes.
enum NotificationType : int {
    NOTIFICATION_TYPE_COLLECT_METRIC = 1,
};

// A notification of the host health agent to a process. Plain value object; the health
// agent and the handlers share it through shared pointers and do not change it.
class Notification {
  public:
    Notification() = default;
    Notification(int type, int priority, uint64_t timestamp, std::string id)
        : type(type), priority(priority), timestamp(timestamp), id(std::move(id)) {}
    virtual ~Notification() = default;

    int type = 0;
    int priority = 0;
    uint64_t timestamp = 0;
    std::string id;  // names the notification in its acknowledgement
};

// Asks the process for the health metric `metricName`. The priority is limited to at most
// kMaxPriority; the timestamp starts at 0 and the identifier empty.
class CollectMetricNotification : public Notification {
  public:
    static constexpr int kMaxPriority = 2;

    CollectMetricNotification(std::string metricName, int priority)
        : Notification(NOTIFICATION_TYPE_COLLECT_METRIC, priority > kMaxPriority ? kMaxPriority : priority, 0,
                       ""),
          metricName(std::move(metricName)) {}

    std::string metricName;
};

// A process's answer to one notification: type 1, the notification's identifier, status 1,
// timestamp 0 and an empty message unless the caller sets them.
class NotificationAck {
  public:
    explicit NotificationAck(std::string id) : id(std::move(id)) {}
    virtual ~NotificationAck() = default;

    int type = NOTIFICATION_TYPE_COLLECT_METRIC;
    std::string id;
    int status = 1;
    uint64_t timestamp = 0;
    std::string message;
};

// The answer to a CollectMetricNotification: the metric it asked for.
class CollectMetricNotificationAck : public NotificationAck {
  public:
    CollectMetricNotificationAck(std::string id, std::string metricName,
                                 std::shared_ptr<tarvex::zem::hvia::HealthMetricMsg> metric)
        : NotificationAck(std::move(id)), metricName(std::move(metricName)), metric(std::move(metric)) {}

    std::string metricName;
    std::shared_ptr<tarvex::zem::hvia::HealthMetricMsg> metric;
};

using NotificationList = std::vector<std::shared_ptr<Notification>>;
using NotificationAckList = std::vector<std::shared_ptr<NotificationAck>>;

}  // namespace zem::hvia
