// Runs work later on threads the dispatcher owns or drives. Post may be called from any thread,
// also from inside posted work; work posted from one thread starts in the order it was posted.
#pragma once

#include <functional>

namespace zem {

class Dispatcher {
  public:
    virtual ~Dispatcher() = default;

    // Queues `fn`; it runs later, never inside Post. Work still queued when the dispatcher is
    // destroyed is dropped without running.
    virtual void Post(std::function<void()> fn) = 0;
};

}  // namespace zem
