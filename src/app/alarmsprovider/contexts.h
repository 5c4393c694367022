// The pending-request contexts of the alarms provider: a request of the collector that the alarm
// client libraries must answer waits in one of these, held by shared pointer, until its
// completion callback has run. Complete runs the callback at most once (later calls do
// nothing), so a context answered, dropped and expired by different threads is answered once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "proto/common.pb.h"

namespace zem::Korvel {

// The common base of every pending request; only shared ownership is offered.
class ClientLibMsgCtx : public std::enable_shared_from_this<ClientLibMsgCtx> {
  public:
    virtual ~ClientLibMsgCtx() = 0;
};

// One sync request for one event instance.
class SyncCtx : public ClientLibMsgCtx {
  public:
    using Callback = std::function<void(const std::shared_ptr<SyncCtx>&)>;
    ~SyncCtx() override = default;

    std::string correlationId;
    std::string sourceId;
    uint32_t featureId = 0;
    uint32_t eventTypeId = 0;
    bool result = false;    // the client's answer
    std::string message;    // the client's answer
    bool answered = false;  // the client answered with a result
    tarvex::zem::UuidMsg entityId;
    Callback callback;

    // Runs the callback once with this context; true when this call ran it.
    bool Complete();
    // Completes without an answer (answered false); true when this call completed it.
    bool CompleteUnanswered();

  private:
    std::atomic<bool> completed_{false};
};

// One full-sync request.
class FullSyncCtx : public ClientLibMsgCtx {
  public:
    using Callback = std::function<void(const std::shared_ptr<FullSyncCtx>&)>;
    ~FullSyncCtx() override = default;

    std::string correlationId;
    bool done = false;
    Callback callback;

    bool Complete();

  private:
    std::atomic<bool> completed_{false};
};

}  // namespace zem::Korvel
