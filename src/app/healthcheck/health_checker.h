// zem::Korvel::HealthChecker: what the health-check application asks of a checker (the VLAN/MTU
// checker), and HealthCheckResponse, one accepted round as the application keeps it.
//
// Threads: HandleRequest, IsRequestSupported and IsReadyForRequest run on the application's
// dispatch timer with its request-table mutex held; GetSwitchIdByAlias on the messaging client's
// delivering thread; Init and Stop on the start-up thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/refcounted.h"
#include "proto/healthcheck.pb.h"

namespace zem::Korvel {

// One accepted round: the request and where its answers go.
struct HealthCheckResponse {
    int64_t creationTimeUs = 0;  // on the application's timer clock
    std::string replyTo;         // the request's "amqp_replyTo" (empty when absent)
    std::string correlationId;   // the request's "amqp_correlationId" (empty when absent)
    std::unique_ptr<tarvex::zem::healthcheck::HealthCheckRequestMsg> request;
    int persona = 0;  // the node persona when the round was accepted
};

class HealthChecker : public IRefCountable {
  public:
    // Whether the checker runs this kind of round / can take it now.
    virtual bool IsRequestSupported(const tarvex::zem::healthcheck::HealthCheckRequestMsg* request) = 0;
    virtual bool IsReadyForRequest(const tarvex::zem::healthcheck::HealthCheckRequestMsg* request) = 0;
    // Takes the round; the checker reports on it (status or results) itself.
    virtual void HandleRequest(std::unique_ptr<HealthCheckResponse> record) = 0;
    // False when the checker cannot work (the application then drops it).
    virtual bool Init() = 0;
    // No timer of the checker runs after Stop returns.
    virtual void Stop() = 0;
    // The id of the switch known by `alias` (see the checker for the fallback form).
    virtual std::string GetSwitchIdByAlias(const std::string& alias) = 0;
};

}  // namespace zem::Korvel
