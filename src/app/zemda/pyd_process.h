// ZemUlvoDa::PyDProcess: starts and supervises the python discovery helper ("zemDaLumo_py").
// The helper is started directly (no shell) with its standard output discarded and its standard
// error appended to "/var/log/zemDaLumo.err", in a process group of its own that dies with the
// agent (Util::StartHelper); only the process this object started, and its group, is ever
// signalled. Every wait of a start runs on the Da's timers, so the dispatcher never blocks.
//
// Threads: StartPyD, CancelStart and the timer steps run on the Da's dispatcher thread;
// KillPriorPyD also on the owner's thread once the dispatcher has stopped.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/zemda/da_components.h"
#include "platform/runtime/timer.h"
#include "platform/runtime/timer_factory.h"

namespace ZemUlvoDa {

class Da;

class PyDProcess : public IHelperProcess {
  public:
    static constexpr const char* kProcessName = "zemDaLumo_py";

    struct Options {
        std::string python = "/usr/bin/python3";
        std::string script = "/usr/lib64/tarvex/zem-korvel/pylumo/zemda/zemDaLumoDaemon.py";
        // Further arguments after "1" (tests: the socket path and a control socket).
        std::vector<std::string> extraArgs;
        std::string errorLog = "/var/log/zemDaLumo.err";
        std::string killLog = "/var/log/zemDaLumo.ps";
        int killAttempts = 3;
        std::chrono::milliseconds killInterval{500};
        std::chrono::milliseconds beforeSpawn{2000};
        int pidChecks = 60;
        std::chrono::milliseconds pidCheckInterval{2000};
    };

    PyDProcess(Da& da, zem::TimerFactory& timers, Options options);
    ~PyDProcess() override;

    void StartPyD(std::function<void(bool)> done) override;
    bool KillPriorPyD() override;
    void CancelStart() override;
    // Closes the pipe to the helper when one is open (none is kept: its output is discarded).
    void ClosePipe();
    // Starts the helper; false with error 2001 when it cannot be started.
    bool Spawn();

    int pid() const { return pid_; }

  private:
    // True when no helper of ours is left (reaping it); else sends SIGTERM and returns false.
    bool KillOnce();
    bool Reaped();
    void KillStep(uint64_t generation, int attempt, std::function<void(bool)> done);
    void CheckStep(uint64_t generation, int check, std::function<void(bool)> done);
    void Schedule(std::chrono::milliseconds delay, std::function<void()> fn);

    Da& da_;
    zem::TimerFactory& timers_;
    Options options_;
    int pid_ = -1;
    int pipeFd_ = -1;
    uint64_t generation_ = 0;
    zem::TimerHandle timer_;
};

}  // namespace ZemUlvoDa
