// zem::BlockingQueue: a bounded FIFO of malloc'ed message buffers between any
// number of senders and one taker. Put waits while the queue is full, Take
// while it is empty; Close wakes every waiter, refuses further buffers and
// frees the buffers still queued. All methods are thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace zem {

class BlockingQueue {
  public:
    explicit BlockingQueue(uint32_t capacity);
    // Frees the buffers still queued. No thread may wait in the queue.
    ~BlockingQueue();

    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Appends `buffer`, waiting while the queue is full. True when queued (the
    // queue owns the buffer); false when the queue is closed or closes while
    // waiting (the caller still owns the buffer).
    bool Put(unsigned char* buffer);

    // Removes the oldest buffer, waiting while the queue is empty; the caller
    // owns it. Null once the queue is closing.
    unsigned char* Take();

    // Refuses further Puts and Takes, wakes and waits out every blocked thread,
    // then frees what is still queued. Later calls do nothing.
    void Close();

    size_t Size() const;
    uint32_t Capacity() const { return capacity_; }
    // Threads blocked in Put (tests and diagnostics).
    uint32_t WaitingPutters() const;
    bool IsClosing() const { return closing_.load(); }

  private:
    std::deque<unsigned char*> items_;
    const uint32_t capacity_;
    uint32_t waitingPutters_ = 0;
    uint32_t waitingTakers_ = 0;
    bool closed_ = false;
    std::atomic<bool> closing_{false};
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::condition_variable waiterLeft_;
};

}  // namespace zem
