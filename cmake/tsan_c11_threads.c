/* The C11 thread calls, in terms of the POSIX thread calls, for the ThreadSanitizer build.
 *
 * librdkafka starts its threads with thrd_create and locks with mtx_ and cnd_ calls. glibc runs
 * these on its internal pthread entry points, which ThreadSanitizer (clang 14) does not
 * intercept: such a thread starts without sanitizer state and crashes in its first instrumented
 * call, and its locks are invisible to the race detector. Linked into every program of a
 * ZEM_SANITIZE=thread build (cmake/ZemTargets.cmake), these definitions are exported by the
 * executable and win over glibc's for every shared library that imports them; they call the
 * pthread functions that the sanitizer does intercept. glibc's thrd_t, mtx_t, cnd_t and once_flag
 * have the layout of pthread_t, pthread_mutex_t, pthread_cond_t and pthread_once_t.
 * Only the calls that start, end or synchronise threads are here (thrd_current is pthread_self
 * already). Plain and sanitizer-free builds never compile this file. */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>
#include <time.h>

_Static_assert(sizeof(thrd_t) == sizeof(pthread_t), "thrd_t is a pthread_t");
_Static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t), "mtx_t is a pthread_mutex_t");
_Static_assert(_Alignof(mtx_t) == _Alignof(pthread_mutex_t), "mtx_t is a pthread_mutex_t");
_Static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t), "cnd_t is a pthread_cond_t");
_Static_assert(_Alignof(cnd_t) == _Alignof(pthread_cond_t), "cnd_t is a pthread_cond_t");
_Static_assert(sizeof(once_flag) == sizeof(pthread_once_t), "once_flag is a pthread_once_t");

/* The C11 result of a pthread error number. */
static int FromErrno(int err) {
    switch (err) {
        case 0:
            return thrd_success;
        case ENOMEM:
        case EAGAIN:
            return thrd_nomem;
        case ETIMEDOUT:
            return thrd_timedout;
        case EBUSY:
            return thrd_busy;
        default:
            return thrd_error;
    }
}

/* What a new thread runs: the C11 start function and its argument, freed by the thread. */
struct C11Start {
    thrd_start_t func;
    void* arg;
};

static void* RunC11Start(void* p) {
    struct C11Start start = *(struct C11Start*)p;
    free(p);
    return (void*)(intptr_t)start.func(start.arg);
}

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
    struct C11Start* start = malloc(sizeof *start);
    if (start == NULL) return thrd_nomem;
    start->func = func;
    start->arg = arg;
    pthread_t id;
    int err = pthread_create(&id, NULL, RunC11Start, start);
    if (err != 0) {
        free(start);
        return FromErrno(err);
    }
    *thr = (thrd_t)id;
    return thrd_success;
}

int thrd_join(thrd_t thr, int* res) {
    void* ret = NULL;
    int err = pthread_join((pthread_t)thr, &ret);
    if (err == 0 && res != NULL) *res = (int)(intptr_t)ret;
    return err == 0 ? thrd_success : thrd_error;
}

int thrd_detach(thrd_t thr) {
    return pthread_detach((pthread_t)thr) == 0 ? thrd_success : thrd_error;
}

_Noreturn void thrd_exit(int res) {
    pthread_exit((void*)(intptr_t)res);
}

int mtx_init(mtx_t* mtx, int type) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return thrd_error;
    if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int err = pthread_mutex_init((pthread_mutex_t*)mtx, &attr);
    pthread_mutexattr_destroy(&attr);
    return FromErrno(err);
}

int mtx_lock(mtx_t* mtx) {
    return FromErrno(pthread_mutex_lock((pthread_mutex_t*)mtx));
}

int mtx_trylock(mtx_t* mtx) {
    return FromErrno(pthread_mutex_trylock((pthread_mutex_t*)mtx));
}

int mtx_timedlock(mtx_t* restrict mtx, const struct timespec* restrict deadline) {
    return FromErrno(pthread_mutex_timedlock((pthread_mutex_t*)mtx, deadline));
}

int mtx_unlock(mtx_t* mtx) {
    return FromErrno(pthread_mutex_unlock((pthread_mutex_t*)mtx));
}

void mtx_destroy(mtx_t* mtx) {
    pthread_mutex_destroy((pthread_mutex_t*)mtx);
}

int cnd_init(cnd_t* cond) {
    return FromErrno(pthread_cond_init((pthread_cond_t*)cond, NULL));
}

int cnd_signal(cnd_t* cond) {
    return FromErrno(pthread_cond_signal((pthread_cond_t*)cond));
}

int cnd_broadcast(cnd_t* cond) {
    return FromErrno(pthread_cond_broadcast((pthread_cond_t*)cond));
}

int cnd_wait(cnd_t* cond, mtx_t* mtx) {
    return FromErrno(pthread_cond_wait((pthread_cond_t*)cond, (pthread_mutex_t*)mtx));
}

int cnd_timedwait(cnd_t* restrict cond, mtx_t* restrict mtx, const struct timespec* restrict deadline) {
    return FromErrno(pthread_cond_timedwait((pthread_cond_t*)cond, (pthread_mutex_t*)mtx, deadline));
}

void cnd_destroy(cnd_t* cond) {
    pthread_cond_destroy((pthread_cond_t*)cond);
}

void call_once(once_flag* flag, void (*func)(void)) {
    pthread_once((pthread_once_t*)flag, func);
}
