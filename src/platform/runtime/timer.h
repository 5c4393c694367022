// A handle to one armed timer, returned by TimerFactory. Dropping the last reference cancels
// the timer, so a caller keeps the handle for as long as the timer should stay armed.
// Any thread may cancel or drop a handle, the timer's own callback included.
#pragma once

#include <boost/shared_ptr.hpp>

namespace zem {

class Timer {
  public:
    virtual ~Timer() = default;

    // Disarms the timer: once Cancel returns, its callback does not start again. A run already
    // in progress on another thread finishes. Calling it more than once is harmless.
    virtual void Cancel() = 0;

    // True once the timer was cancelled or, for a one-shot timer, once it has fired.
    virtual bool IsDone() const = 0;
};

using TimerHandle = boost::shared_ptr<Timer>;

}  // namespace zem
