// zem::Korvel::CollectorSender: the send path towards the management plane's alarms collector,
// as the queue managers use it. AlarmsProvider implements it over its messaging client.
#pragma once

#include <cstdint>
#include <string>

#include "proto/monitoring.pb.h"

namespace zem::Korvel {

class CollectorSender {
  public:
    virtual ~CollectorSender() = default;
    // Serialises `message` and hands it to the messaging client with `correlationId` and the
    // messaging-client message type `pmqType` (10 request, 11 response, 12 publication). True when
    // the messaging client accepted it; false (logged) when it could not be serialised or sent.
    // Any thread; must not call back into the caller.
    virtual bool SendCollectorMpMsg(const tarvex::zem::monitoring::CollectorMpMsg& message,
                                    const std::string& correlationId, int32_t pmqType) = 0;
};

}  // namespace zem::Korvel
