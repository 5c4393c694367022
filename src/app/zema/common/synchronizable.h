// zem::zema::Synchronizable and zem::zema::Synchronizer: the lock of the agent's shared state (a
// plain, non-recursive mutex) with a record of its holder: the source file, line and thread id
// of the Synchronizer that took it. A lock that took 11 seconds or more to get is reported once
// it is held ("Synchronizable lock took [..] ..."). The clock that measures the wait is given at
// construction (seconds; the wall clock by default), so that a test can step it.
//
// Threads: any thread may take a Synchronizable; a thread that holds one must not take it
// again. The holder record is written only by the holder; reading it is meaningful to the
// holder, or once the lock is free.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace zem::zema {

class Synchronizable {
  public:
    using Clock = std::function<int64_t()>;

    // Waits longer than this many seconds are reported.
    static constexpr int64_t kReportAfterSeconds = 10;

    // `clock`: seconds on any axis; empty means time().
    explicit Synchronizable(Clock clock = {});
    virtual ~Synchronizable();

    Synchronizable(const Synchronizable&) = delete;
    Synchronizable& operator=(const Synchronizable&) = delete;

    // Takes the mutex, waiting as long as it takes; reports a long wait; records the holder.
    void Lock(const char* file, int line, int64_t threadId);
    // Takes the mutex as Lock does, unless `giveUp` says true first: it is asked before the
    // wait and every 100 ms of the steady clock during it (a step of the wall clock changes
    // nothing, but in thread-sanitizer builds). True with the mutex held (release it with Unlock), false
    // without it.
    bool LockUnless(const char* file, int line, int64_t threadId, const std::function<bool()>& giveUp);
    // Clears the holder record (file null, line -1, thread -1) and releases the mutex.
    void Unlock();

    // The holder record: file null, line -1 when free; thread 0 before the first lock, -1 after
    // each release.
    const char* HolderFile() const { return holderFile_.load(); }
    int HolderLine() const { return holderLine_.load(); }
    int64_t HolderThread() const { return holderThread_.load(); }

  private:
    int64_t Now() const;
    // The report of a wait that began at `before` and the holder record, once the mutex is held.
    void Held(int64_t before, const char* file, int line, int64_t threadId);

    pthread_mutex_t mutex_;
    std::atomic<const char*> holderFile_{nullptr};
    std::atomic<int> holderLine_{-1};
    std::atomic<int64_t> holderThread_{0};
    Clock clock_;
};

// Holds one Synchronizable for a scope; releases it at the end of the scope, also when an
// exception leaves it. Use through ZEMA_SYNCHRONIZE.
class Synchronizer {
  public:
    Synchronizer(Synchronizable& lock, const char* file, int line, int64_t threadId) : lock_(lock) {
        lock_.Lock(file, line, threadId);
    }
    virtual ~Synchronizer() { lock_.Unlock(); }

    Synchronizer(const Synchronizer&) = delete;
    Synchronizer& operator=(const Synchronizer&) = delete;

  private:
    Synchronizable& lock_;
};

}  // namespace zem::zema

#define ZEMA_SYNC_CONCAT_INNER(a, b) a##b
#define ZEMA_SYNC_CONCAT(a, b) ZEMA_SYNC_CONCAT_INNER(a, b)
// Holds `lock` (a Synchronizable) until the end of the enclosing scope, recording the call site.
#define ZEMA_SYNCHRONIZE(lock)                                               \
    ::zem::zema::Synchronizer ZEMA_SYNC_CONCAT(zemaSynchronizer_, __LINE__)( \
        lock, __FILE__, __LINE__, static_cast<int64_t>(pthread_self()))
