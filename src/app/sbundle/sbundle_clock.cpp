#include "app/sbundle/sbundle_clock.h"

#include <chrono>

namespace zem::Korvel {

double SystemSbundleClock::Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SystemSbundleClock::Sleep(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return woken_; });
}

void SystemSbundleClock::Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    changed_.notify_all();
}

double ManualSbundleClock::Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void ManualSbundleClock::Sleep(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const double deadline = now_ + seconds;
    ++calls_;
    ++sleeping_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return woken_ || now_ >= deadline; });
    --sleeping_;
    changed_.notify_all();
}

void ManualSbundleClock::Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    changed_.notify_all();
}

void ManualSbundleClock::Advance(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += seconds;
    changed_.notify_all();
}

uint64_t ManualSbundleClock::SleepCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

bool ManualSbundleClock::WaitForSleepCalls(uint64_t calls, int limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return calls_ >= calls; });
}

}  // namespace zem::Korvel
