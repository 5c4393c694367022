#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/hvia/notification.h"

namespace zem::hvia {

// A process's handler of health-agent notifications: the callback, the notifications it
// subscribes to and its name (unique on the host). Immutable after construction; the
// health-agent client calls the callback on its notification thread.
class NotificationHandler {
  public:
    using Callback = std::function<NotificationAckList(const NotificationList&)>;

    NotificationHandler(Callback callback, NotificationList subscriptions, std::string name)
        : callback_(std::move(callback)), subscriptions_(std::move(subscriptions)), name_(std::move(name)) {}

    const Callback& GetCallback() const { return callback_; }
    const NotificationList& GetSubscriptions() const { return subscriptions_; }
    const std::string& GetName() const { return name_; }

  private:
    const Callback callback_;
    const NotificationList subscriptions_;
    const std::string name_;
};

}  // namespace zem::hvia
