/*
 * Hands buffers from Put to Take in arrival order under one mutex, with one condition variable for
 * each direction of waiting. Blocked threads are counted, so a notify is sent only when somebody
 * waits, and Close can tell when the last of them has left. closing_ gives an early refusal
 * without the lock; closed_ is what waiters test under it.
 */
#include "framework/lcp/blocking_queue.h"

#include <cstdlib>

namespace zem {

// A capacity of 0 becomes 1, since with 0 a Put would wait for room that never comes.
BlockingQueue::BlockingQueue(uint32_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

BlockingQueue::~BlockingQueue() {
    for (unsigned char* b : items_) std::free(b);
}

bool BlockingQueue::Put(unsigned char* buffer) {
    if (closing_.load()) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (closed_) return false;
        if (items_.size() < capacity_) {
            items_.push_back(buffer);
            if (waitingTakers_ > 0) notEmpty_.notify_one();
            return true;
        }
        ++waitingPutters_;
        notFull_.wait(lock);
        --waitingPutters_;
        if (closed_) {
            waiterLeft_.notify_all();
            return false;
        }
    }
}

unsigned char* BlockingQueue::Take() {
    if (closing_.load()) return nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty()) {
        if (closed_) return nullptr;
        ++waitingTakers_;
        notEmpty_.wait(lock);
        --waitingTakers_;
        if (closed_) {
            waiterLeft_.notify_all();
            return nullptr;
        }
    }
    unsigned char* b = items_.front();
    items_.pop_front();
    if (waitingPutters_ > 0) notFull_.notify_one();
    return b;
}

void BlockingQueue::Close() {
    if (closing_.exchange(true)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    // A waiter that wakes to closed_ lowers its count and signals waiterLeft_, which lets this
    // loop test the count again.
    while (waitingTakers_ > 0) {
        notEmpty_.notify_all();
        waiterLeft_.wait(lock);
    }
    while (waitingPutters_ > 0) {
        notFull_.notify_all();
        waiterLeft_.wait(lock);
    }
    for (unsigned char* b : items_) std::free(b);
    items_.clear();
}

size_t BlockingQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

uint32_t BlockingQueue::WaitingPutters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingPutters_;
}

}  // namespace zem
