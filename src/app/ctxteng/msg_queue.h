// A bounded first-in-first-out queue between one or more producers and a consumer that blocks
// until an element is there. It holds at most `kCapacity` elements; a push beyond that is
// refused (and logged), so a stalled consumer caps the memory the queue holds. Any thread may
// push; `Pop` blocks the calling thread. The queue's log lines carry the "framework" tag.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "framework/logger.h"

template <typename T>
class MsgQueue {
  public:
    static constexpr size_t kCapacity = 50000;

    // True when queued; false, with an OPS00002 error line, when the queue is full.
    bool Push(T element) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.size() >= kCapacity) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
                .tag("errorCode:OPS00002")
                .put("Message queue is full, not adding new message.");
            ready_.notify_all();
            return false;
        }
        queue_.push_back(std::move(element));
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, "framework")
            .put("Message added to queue. New size is [%zu].", queue_.size());
        ready_.notify_all();
        return true;
    }

    // Queues `element` whatever the queue holds: for the records that end its consumer, which a
    // full queue must not refuse.
    void PushUnbounded(T element) {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(element));
        ready_.notify_all();
    }

    // Blocks until an element is there and returns the oldest.
    T Pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (queue_.empty()) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, "framework").put("Waiting. Queue is empty.");
            ready_.wait(lock);
        }
        T element = std::move(queue_.front());
        queue_.pop_front();
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, "framework")
            .put("Message removed from queue. New size is [%zu].", queue_.size());
        return element;
    }

    size_t Size() {
        std::lock_guard<std::mutex> guard(mutex_);
        return queue_.size();
    }

    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
};
