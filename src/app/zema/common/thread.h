// zem::zema::Thread: one POSIX thread with its own mutex, condition variable and signalled flag.
// The thread runs its target Runnable, or the object's own Run when it has none. The object's
// mutex is taken with Lock/Unlock (or a ScopedLock), which also record, per calling thread,
// which objects it holds (a thread waiting in Wait still counts as a holder), so that a thread
// unwound while it holds the mutex (a cancellation inside Wait) releases it in CancelCleanup,
// and a thread that does not hold it never touches it.
//
// Threads: Lock, Unlock, Wait and Signal may be called from any thread; Wait and Signal only
// with Lock held. Start, Stop and Join belong to the object's owner. The destructor neither stops
// nor joins: the owner of a joinable thread joins it before destroying the object.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/zema/common/runnable.h"

namespace zem::zema {

class Thread : public Runnable {
  public:
    // Stack sizes up to this many bytes keep the system default.
    static constexpr size_t kMinStackSize = 16384;
    // GetThreadId before Start.
    static constexpr int64_t kNoThreadId = -1;

    // `joinable` false makes the thread detached. `target` (owned, deleted by the destructor) is
    // what the thread runs; null runs this object's Run. Throws nothing of its own.
    Thread(bool joinable, Runnable* target, size_t stackSize);
    ~Thread() override;

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void Run() override {}
    // Drops the calling thread from the holders and unlocks the mutex, only when the calling
    // thread holds it; otherwise nothing.
    void CancelCleanup() override;

    // The started thread's id; kNoThreadId before a successful Start.
    virtual int64_t GetThreadId();
    // Waits for the thread to end; returns at once once it has been joined. Throws Exception
    // "Thread not started yet" (code 0) before Start, "pthread_join" with the result when the
    // join fails.
    virtual void Join();
    // With Lock held: clears the signalled flag, then waits. 0 seconds: until a Signal, true.
    // n > 0 seconds: true once signalled, false after n seconds without a Signal. Throws
    // Exception "pthread_cond_wait" with the result when a wait fails otherwise.
    virtual bool Wait(int seconds);
    // With Lock held: sets the signalled flag and wakes one waiter. Throws Exception
    // "pthread_cond_signal" with the result on failure.
    virtual void Signal();
    // Creates the thread. Throws Exception "thread has been started" (code 0) when it was
    // started before, "pthread_create" with the result when it cannot be created (the object
    // then stays not started).
    virtual void Start();
    // Cancels the thread (deferred). Throws Exception "Thread not started yet" (code 0) before
    // Start, "pthread_cancel" with the result on failure.
    virtual void Stop();

    // Takes the object's mutex and records the calling thread as a holder.
    void Lock();
    // Removes the calling thread from the holders and releases the mutex.
    void Unlock();
    // Whether the calling thread holds the object's mutex.
    bool HeldByCaller();

    // Lock for a scope; Unlock at its end, also when an exception leaves it.
    class ScopedLock {
      public:
        explicit ScopedLock(Thread& thread) : thread_(thread) { thread_.Lock(); }
        ~ScopedLock() { thread_.Unlock(); }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

      private:
        Thread& thread_;
    };

  protected:
    // Signal in two halves, so that the waiter is woken after the mutex is released and does
    // not wake only to block on it: MarkSignalled with Lock held, then Wake after Unlock.
    void MarkSignalled() { signalled_ = true; }
    // Throws Exception "pthread_cond_signal" with the result on failure.
    void Wake();

  private:
    static void* Trampoline(void* arg);

    Runnable* target_;
    std::unique_ptr<pthread_t> handle_;
    // Set by the owner's successful Join: a thread is joined once.
    bool joined_ = false;
    pthread_attr_t attributes_;
    pthread_cond_t condition_;
    pthread_mutex_t mutex_;
    bool signalled_ = false;
};

}  // namespace zem::zema
