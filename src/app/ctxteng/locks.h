// The context engine's own mutual exclusion: `Locks::Mutex` owns one non-recursive POSIX mutex
// with default attributes, `Locks::ScopedLock` holds it for a scope (there is no other way to
// unlock it), and `Locks::LockException` reports a failing mutex call with the system's text.
// Any thread may take a Mutex; a thread must not take one it already holds.
#pragma once

#include <pthread.h>

#include <string>

#include "app/ctxteng/ctxt_exception.h"

namespace Locks {

// "LockException: " + strerror(code).
class LockException : public CtxtBaseException {
  public:
    explicit LockException(int code);
    const char* what() const noexcept override { return message_.c_str(); }
    int Code() const { return code_; }

  private:
    int code_;
    std::string message_;
};

class ScopedLock;

class Mutex {
  public:
    // Throws LockException when the mutex cannot be created.
    Mutex();
    // Destroys the mutex; a failure is logged (CTX31), never thrown.
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Blocks until held; throws LockException on failure (then nothing is held).
    void Lock();

  private:
    friend class ScopedLock;
    pthread_mutex_t mutex_;
};

class ScopedLock {
  public:
    // Locks `mutex`; a failing lock leaves the constructor as LockException with nothing held.
    explicit ScopedLock(Mutex* mutex);
    // Unlocks; a failing unlock is logged (CTX36) and swallowed.
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    Mutex* mutex_;
};

// Test seam: replaces the unlock call of every ScopedLock (null restores pthread_mutex_unlock).
using UnlockFunction = int (*)(pthread_mutex_t*);
UnlockFunction SetUnlockFunctionForTest(UnlockFunction fn);

}  // namespace Locks
