#include "framework/util/fork_exec.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "framework/logger.h"
#include "framework/util/child_pipes.h"
#include "framework/util/error_text.h"

namespace Util {

namespace {

constexpr int kPollIntervalMs = 1000;
constexpr int kStopGraceMs = 2000;
constexpr int kStopPollMs = 50;

// Interrupts the child, gives it a short grace to end, kills it otherwise,
// and reaps it in every case.
void StopAndReap(pid_t pid, ChildPipes& pipes) {
    kill(pid, SIGINT);
    int status;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (PollChild(pid, &status) != 0) return;
        pipes.Pump(kStopPollMs);
    }
    if (PollChild(pid, &status) != 0) return;
    kill(pid, SIGKILL);
    pipes.CloseAll();
    WaitChild(pid, &status);
}

}  // namespace

int ExecuteCmd(const std::vector<std::string>& args, const std::string& input,
               const std::atomic<bool>* stop) {
    SpawnedChild child;
    int errorCode = 0;
    switch (SpawnWithPipes(args, &child, &errorCode)) {
        case SpawnFailure::Pipe:
            ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
                .tag(zem::Logger::ErrorCodeTag("OPS60010").c_str())
                .put("%s: Pipe failed to open: %s", "ExecuteCmd", GetErrMsg(errorCode).c_str());
            return -1;
        case SpawnFailure::Fork:
            ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
                .tag(zem::Logger::ErrorCodeTag("OPS60010").c_str())
                .put("BrakuserCompat_ForkExec fails: errno=%d", errorCode);
            return -1;
        case SpawnFailure::None:
            break;
    }
    ChildPipes pipes(child, input, nullptr, nullptr, [](int error) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS60010").c_str())
            .put("Write to stdin of parent process failed: %s", GetErrMsg(error).c_str());
    });
    const pid_t pid = child.pid;

    for (;;) {
        if (stop != nullptr && stop->load()) {
            StopAndReap(pid, pipes);
            return -1;
        }
        int wstatus = 0;
        pid_t rc = PollChild(pid, &wstatus);
        if (rc < 0) {
            ZEM_LOG(zem::LOG_LEVEL_INFO, "framework")
                .put("%s: child process %d terminated already", "ExecuteCmd", pid);
            return -1;
        }
        if (rc == pid) {
            if (WIFSIGNALED(wstatus) || !WIFEXITED(wstatus)) return -1;
            int code = WEXITSTATUS(wstatus);
            if (code != 0) {
                ZEM_LOG(zem::LOG_LEVEL_INFO, "framework")
                    .put("%s: child process %d exited abnormally, ret=%d", "ExecuteCmd", pid, code);
            }
            return code;
        }
        pipes.Pump(kPollIntervalMs);
    }
}

}  // namespace Util
