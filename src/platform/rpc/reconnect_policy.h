// zem::rpc::ReconnectPolicy: whether and how soon a managed connection is dialled
// again after it dropped. Plain value.
#pragma once

#include "platform/rpc/backoff_policy.h"

namespace zem::rpc {

class ReconnectPolicy {
  public:
    // behaviour 0: never reconnect; 1: reconnect after each drop, waiting the delays
    // of the back-off policy (reset once a connection is up again).
    static constexpr int kNever = 0;
    static constexpr int kAlways = 1;

    ReconnectPolicy() = default;
    ReconnectPolicy(int behaviour, BackoffPolicy backoff)
        : behaviour_(behaviour), backoff_(std::move(backoff)) {}

    int behaviour() const { return behaviour_; }
    bool reconnects() const { return behaviour_ == kAlways; }
    const BackoffPolicy& backoff() const { return backoff_; }

  private:
    int behaviour_ = kAlways;
    BackoffPolicy backoff_;
};

}  // namespace zem::rpc
