// zem::zema::VekMessageTask<T>: the base of the tasks made from a management-plane request: the
// sender to answer (not owned; null when no reply is due), the request's correlation id and
// reply-to, and the request message of type T (default-constructed; the dispatcher parses the
// received payload into it before the task is queued). Run stays with the subclass.
#pragma once

#include <string>

#include "app/zema/common/runnable.h"
#include "app/zema/common/vek_message_sender.h"

namespace zem::zema {

template <typename T>
class VekMessageTask : public Runnable {
  public:
    VekMessageTask(VekMessageSender* sender, const std::string& correlationId, const std::string& replyTo)
        : sender_(sender), correlationId_(correlationId), replyTo_(replyTo) {}
    ~VekMessageTask() override = default;

    VekMessageSender* Sender() const { return sender_; }
    const std::string& CorrelationId() const { return correlationId_; }
    const std::string& ReplyTo() const { return replyTo_; }
    T& Request() { return request_; }
    const T& Request() const { return request_; }

  protected:
    VekMessageSender* sender_;
    std::string correlationId_;
    std::string replyTo_;
    T request_;
};

}  // namespace zem::zema
