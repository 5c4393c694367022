// Orderly shutdown on SIGTERM and SIGINT.
//
// The signal handler itself (HandleShutdownSignal) does only what is safe in signal context: it
// writes the signal number into a self-pipe. A watcher thread started by
// ShutdownSignalWatcher::Install reads it and does the handler's work outside signal context, in
// this order: "Signal %d received.", stopping the provider (then "Zem provider stopped." when
// there was one to stop), "Signal %d done.". One watcher per process.
#pragma once

#include <functional>
#include <thread>

namespace zem {

// Names the calling thread (the platform's thread-naming call; at most 15 bytes are kept).
void SetThreadName(const char* name);

// The handler installed for SIGTERM and SIGINT. Async-signal-safe: one write(2) into the
// watcher's pipe; a signal that arrives while no watcher is installed is ignored.
void HandleShutdownSignal(int signo);

class ShutdownSignalWatcher {
  public:
    // Called on the watcher thread for every signal; returns true when a provider existed and
    // was asked to stop.
    using StopFunction = std::function<bool()>;

    ShutdownSignalWatcher() = default;
    ~ShutdownSignalWatcher();
    ShutdownSignalWatcher(const ShutdownSignalWatcher&) = delete;
    ShutdownSignalWatcher& operator=(const ShutdownSignalWatcher&) = delete;

    // Starts the watcher thread and installs HandleShutdownSignal for SIGTERM and SIGINT, with
    // every signal blocked while it runs and no flags. False (nothing installed) when the pipe,
    // the thread or sigaction fails, or when another watcher is installed.
    bool Install(StopFunction stop);

    // Restores the default dispositions of SIGTERM and SIGINT and joins the watcher thread after
    // it has handled every signal already received. Safe to call twice.
    void Uninstall();

  private:
    void Watch();

    StopFunction stop_;
    std::thread thread_;
    int readFd_ = -1;
    bool installed_ = false;
};

}  // namespace zem
