#include "app/zema/common/thread.h"

#include <cxxabi.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <vector>

#include "framework/logger.h"

namespace zem::zema {

namespace {

// The Thread objects whose mutex the calling thread took with Lock and has not released (the
// holder set of each object, kept on the side of the holders so that asking needs no lock).
thread_local std::vector<const Thread*> heldByThisThread;

}  // namespace

Thread::Thread(bool joinable, Runnable* target, size_t stackSize) : target_(target) {
    pthread_attr_init(&attributes_);
    pthread_attr_setdetachstate(&attributes_, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    if (stackSize > kMinStackSize) pthread_attr_setstacksize(&attributes_, stackSize);
    pthread_cond_init(&condition_, nullptr);
    pthread_mutex_init(&mutex_, nullptr);
}

Thread::~Thread() {
    handle_.reset();
    delete target_;
    target_ = nullptr;
    pthread_mutex_destroy(&mutex_);
    pthread_cond_destroy(&condition_);
    pthread_attr_destroy(&attributes_);
}

void Thread::CancelCleanup() {
    if (HeldByCaller()) Unlock();
}

int64_t Thread::GetThreadId() {
    if (!handle_) return kNoThreadId;
    return static_cast<int64_t>(*handle_);
}

void Thread::Join() {
    if (!handle_) throw Exception("Thread not started yet", 0);
    if (joined_) return;
    int rc = pthread_join(*handle_, nullptr);
    if (rc != 0) throw Exception("pthread_join", rc);
    joined_ = true;
}

bool Thread::Wait(int seconds) {
    signalled_ = false;
    if (seconds == 0) {
        while (!signalled_) {
            int rc = pthread_cond_wait(&condition_, &mutex_);
            if (rc != 0) throw Exception("pthread_cond_wait", rc);
        }
        return true;
    }
    const time_t start = time(nullptr);
    for (;;) {
        if (signalled_) return true;
        const time_t remaining = static_cast<time_t>(seconds) + start - time(nullptr);
        if (remaining < 1) return false;
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct timespec until;
        until.tv_sec = now.tv_sec + remaining;
        until.tv_nsec = static_cast<long>(now.tv_usec) * 1000;
        int rc = pthread_cond_timedwait(&condition_, &mutex_, &until);
        if (rc == ETIMEDOUT) return signalled_;
        if (rc != 0) throw Exception("pthread_cond_wait", rc);
    }
}

void Thread::Signal() {
    MarkSignalled();
    Wake();
}

void Thread::Wake() {
    int rc = pthread_cond_signal(&condition_);
    if (rc != 0) throw Exception("pthread_cond_signal", rc);
}

void Thread::Start() {
    if (handle_) throw Exception("thread has been started", 0);
    // The handle is in place before the thread runs: the new thread may ask for its own id.
    handle_ = std::make_unique<pthread_t>();
    int rc = pthread_create(handle_.get(), &attributes_, &Thread::Trampoline, this);
    if (rc != 0) {
        handle_.reset();
        throw Exception("pthread_create", rc);
    }
}

void Thread::Stop() {
    if (!handle_) throw Exception("Thread not started yet", 0);
    int rc = pthread_cancel(*handle_);
    if (rc != 0) throw Exception("pthread_cancel", rc);
}

void Thread::Lock() {
    pthread_mutex_lock(&mutex_);
    heldByThisThread.push_back(this);
}

void Thread::Unlock() {
    auto& held = heldByThisThread;
    held.erase(std::remove(held.begin(), held.end(), this), held.end());
    pthread_mutex_unlock(&mutex_);
}

bool Thread::HeldByCaller() {
    const auto& held = heldByThisThread;
    return std::find(held.begin(), held.end(), this) != held.end();
}

void* Thread::Trampoline(void* arg) {
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    auto* self = static_cast<Thread*>(arg);
    Runnable* runnable = self->target_ != nullptr ? self->target_ : self;
    try {
        runnable->Run();
    } catch (abi::__forced_unwind&) {
        // A cancellation: release what the thread holds and let the unwinding end the thread.
        runnable->CancelCleanup();
        throw;
    } catch (const std::exception& e) {
        runnable->CancelCleanup();
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "zema")
            .tag(zem::Logger::ErrorCodeTag("41004").c_str())
            .put("Thread [%p] : run ended by exception [%s]", static_cast<void*>(self), e.what());
    } catch (...) {
        runnable->CancelCleanup();
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "zema")
            .tag(zem::Logger::ErrorCodeTag("41004").c_str())
            .put("Thread [%p] : run ended by exception [%s]", static_cast<void*>(self), "unknown exception");
    }
    return nullptr;
}

}  // namespace zem::zema
