/*
 * Wraps the pthread mutex calls so that a failing create or lock throws, while a failing destroy
 * or unlock, both met in destructors, is logged instead. ScopedLock unlocks through a replaceable
 * function pointer.
 */
#include "app/ctxteng/locks.h"

#include <atomic>
#include <cstring>

#include "framework/logger.h"

namespace Locks {

namespace {
std::atomic<UnlockFunction> g_unlock{&pthread_mutex_unlock};
}  // namespace

// Returns the previous function, so a test can put it back; the pointer is never null.
UnlockFunction SetUnlockFunctionForTest(UnlockFunction fn) {
    return g_unlock.exchange(fn ? fn : &pthread_mutex_unlock);
}

LockException::LockException(int code)
    : code_(code), message_(std::string("LockException: ") + strerror(code)) {}

Mutex::Mutex() {
    int rc = pthread_mutex_init(&mutex_, nullptr);
    if (rc != 0) throw LockException(rc);
}

Mutex::~Mutex() {
    int rc = pthread_mutex_destroy(&mutex_);
    if (rc != 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "ctxteng")
            .tag("errorCode:CTX31")
            .put("pthread_mutex_destroy failed: %s", strerror(rc));
    }
}

void Mutex::Lock() {
    int rc = pthread_mutex_lock(&mutex_);
    if (rc != 0) throw LockException(rc);
}

// When Lock throws, the destructor does not run, so a mutex that was not taken is not unlocked.
ScopedLock::ScopedLock(Mutex* mutex) : mutex_(mutex) {
    mutex_->Lock();
}

ScopedLock::~ScopedLock() {
    int rc = g_unlock.load()(&mutex_->mutex_);
    if (rc == 0) return;
    try {
        throw LockException(rc);
    } catch (const LockException& e) {
        // An exception from the logging itself must not leave the destructor, which would end the
        // process.
        try {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, "ctxteng")
                .tag("errorCode:CTX36")
                .put("Ctxt: Failed to mutex unlock, %s", e.what());
        } catch (...) {
        }
    }
}

}  // namespace Locks
