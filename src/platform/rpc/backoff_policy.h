// zem::rpc::BackoffPolicy: a copy of any retry policy with NextDelay() (milliseconds;
// negative once used up) and Reset(), such as zem::RetryPolicy. Copyable value; not
// thread-safe (each user keeps its own copy). The default policy waits 1 s, doubling
// up to 5 s, without limit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace zem::rpc {

class BackoffPolicy {
  public:
    BackoffPolicy() : BackoffPolicy(Exponential{1000, 5000, 2.0, 0}) {}

    // Wraps a policy value; P needs NextDelay() and Reset(). Implicit on purpose, so a
    // zem::RetryPolicy can be assigned where a BackoffPolicy is expected.
    template <class P, class = decltype(std::declval<P&>().NextDelay())>
    BackoffPolicy(P policy) : impl_(std::make_shared<Model<P>>(std::move(policy))) {}

    BackoffPolicy(const BackoffPolicy& o) : impl_(o.impl_->Clone()) {}
    BackoffPolicy& operator=(const BackoffPolicy& o) {
        if (this != &o) impl_ = o.impl_->Clone();
        return *this;
    }
    BackoffPolicy(BackoffPolicy&&) noexcept = default;
    BackoffPolicy& operator=(BackoffPolicy&&) noexcept = default;

    // The next delay in ms, or a negative value when no attempt is left.
    int64_t NextDelay() { return impl_->NextDelay(); }
    // Starts the schedule again (after a success).
    void Reset() { impl_->Reset(); }

    // A self-contained exponential policy: initial, initial*m, ... capped at max;
    // max_attempts 0 means unlimited.
    struct Exponential {
        int64_t initial_ms;
        int64_t max_ms;
        double multiplier;
        uint32_t max_attempts;
        uint32_t used = 0;
        double next = 0;
        int64_t NextDelay();
        void Reset() { used = 0, next = 0; }
    };

  private:
    struct Concept {
        virtual ~Concept() = default;
        virtual int64_t NextDelay() = 0;
        virtual void Reset() = 0;
        virtual std::shared_ptr<Concept> Clone() const = 0;
    };
    template <class P>
    struct Model final : Concept {
        explicit Model(P p) : policy(std::move(p)), initial(policy) {}
        int64_t NextDelay() override { return static_cast<int64_t>(policy.NextDelay()); }
        void Reset() override { policy = initial; }
        std::shared_ptr<Concept> Clone() const override { return std::make_shared<Model<P>>(*this); }
        P policy;
        P initial;  // Reset restores the policy as it was handed in
    };
    std::shared_ptr<Concept> impl_;
};

}  // namespace zem::rpc
