// zem::Korvel::SnHostConnMgr: on a host with SmartNICs, the alarms provider's gateway connection
// to the SmartNIC-host proxy ("tcp://127.0.0.1:4999"), through which the alarm client libraries
// on the SmartNICs reach the provider's server.
//
// Open slot: the SmartNIC-proxy side of the host is not built yet, so Connect and Disconnect do
// nothing and log once that the connection is not made (see README.md).
#pragma once

#include <atomic>
#include <memory>

#include "platform/runtime/asio_zem_provider.h"

namespace zem::Korvel {

class SnHostConnMgr : public std::enable_shared_from_this<SnHostConnMgr> {
  public:
    // `provider` is the communicator's own provider and must outlive the manager.
    explicit SnHostConnMgr(AsioZemProvider& provider) : provider_(&provider) {}
    void Connect();
    void Disconnect();

  private:
    [[maybe_unused]] AsioZemProvider* provider_;
    std::atomic<bool> logged_{false};
};

}  // namespace zem::Korvel
