// zem::Korvel::CallbackGate: lets an object's timer and posted callbacks outlive it safely.
// A cancelled timer may still be running its callback on another thread; Wrap gives callbacks
// that run only while the gate is open, and Close (also the destructor) waits for a running one
// to return, so that after Close no callback touches the owner. The owner closes its gate first
// thing in its destructor, holding none of its own locks. Thread-safe; a wrapped callback may
// run a further wrapped callback on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace zem::Korvel {

class CallbackGate {
  public:
    CallbackGate() : state_(std::make_shared<State>()) {}
    ~CallbackGate() { Close(); }
    CallbackGate(const CallbackGate&) = delete;
    CallbackGate& operator=(const CallbackGate&) = delete;

    std::function<void()> Wrap(std::function<void()> fn) const {
        return [state = state_, fn = std::move(fn)] {
            std::lock_guard<std::recursive_mutex> lock(state->mu);
            if (state->open) fn();
        };
    }
    // The same for a callback with arguments.
    template <class... Args, class F>
    std::function<void(Args...)> WrapWith(F fn) const {
        return [state = state_, fn = std::move(fn)](Args... args) {
            std::lock_guard<std::recursive_mutex> lock(state->mu);
            if (state->open) fn(args...);
        };
    }
    void Close() {
        std::lock_guard<std::recursive_mutex> lock(state_->mu);
        state_->open = false;
    }

  private:
    struct State {
        std::recursive_mutex mu;
        bool open = true;
    };
    std::shared_ptr<State> state_;
};

}  // namespace zem::Korvel
