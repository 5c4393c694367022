// zem::zema::Runnable and zem::zema::Exception: the unit of work of the host-switch agent and the
// error type of its thread machinery. Every task, every batch and every thread object is a
// Runnable; queuing one on a TaskThread hands its ownership to that thread, which runs it once
// and deletes it (or deletes it unrun when the thread is stopping).
#pragma once

#include <stdexcept>
#include <string>

namespace zem::zema {

class Runnable {
  public:
    virtual ~Runnable() = default;

    // The work. Runs on the thread that owns the object at that moment.
    virtual void Run() = 0;

    // Called by the thread's start routine when Run is left by unwinding (a cancellation or an
    // escaping exception), on the unwinding thread. Tasks have nothing to release.
    virtual void CancelCleanup() {}

    // Whether a batching thread may gather this task into its batch.
    virtual bool IsBatchable() { return true; }
};

// A failed thread call: `message` names the call ("pthread_create") or is a fixed text ("Thread
// not started yet"); `code` is the call's result, 0 for the fixed texts. what() is `message`.
class Exception : public std::runtime_error {
  public:
    Exception(const std::string& text, int result) : std::runtime_error(text), message(text), code(result) {}

    std::string message;
    int code;
};

}  // namespace zem::zema
