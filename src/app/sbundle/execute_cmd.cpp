#include "app/sbundle/execute_cmd.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "framework/logger.h"
#include "framework/util/child_pipes.h"
#include "framework/util/error_text.h"

namespace zem::Korvel {

namespace {

constexpr size_t kReadChunk = 255;
constexpr int kStopCheckMs = 100;
constexpr int kReapPollMs = 20;

bool Stopping(const std::atomic<bool>* running) {
    return running != nullptr && !running->load();
}

void LogError(const char* format, const char* what, const std::string& detail, int value) {
    ZEM_LOG(LOG_LEVEL_ERROR, "framework")
        .tag(Logger::ErrorCodeTag("OPS60010").c_str())
        .put(format, what, detail.c_str(), value);
}

// Asks the child to end, kills it after the grace, and reaps it in every case.
void StopAndReap(pid_t pid) {
    kill(pid, SIGTERM);
    int status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScriptStopGraceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Util::PollChild(pid, &status) != 0) return;
        poll(nullptr, 0, kReapPollMs);
    }
    if (Util::PollChild(pid, &status) != 0) return;
    kill(pid, SIGKILL);
    Util::WaitChild(pid, &status);
}

}  // namespace

int ExecuteCmd(const std::vector<std::string>& args, const std::string& input, std::string* out,
               std::string* err, const std::atomic<bool>* running) {
    Util::SpawnedChild child;
    int errorCode = 0;
    switch (Util::SpawnWithPipes(args, &child, &errorCode)) {
        case Util::SpawnFailure::Pipe:
            LogError("%s: Pipe failed to open. Err=%s\n", "ExecuteCmd", Util::GetErrMsg(errorCode), 0);
            return -1;
        case Util::SpawnFailure::Fork:
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .tag(Logger::ErrorCodeTag("OPS60010").c_str())
                .put("%s: Fork failed. errno=%d\n", "ExecuteCmd", errorCode);
            return -1;
        case Util::SpawnFailure::None:
            break;
    }
    const pid_t pid = child.pid;
    Util::ChildPipes pipes(
        child, input, out, err,
        [](int error) {
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .tag(Logger::ErrorCodeTag("OPS60010").c_str())
                .put("%s: writing the input to the child failed: %s", "ExecuteCmd",
                     Util::GetErrMsg(error).c_str());
        },
        kReadChunk);
    const int pumpMs = running != nullptr ? kStopCheckMs : -1;
    while (!pipes.Done()) {
        if (Stopping(running)) break;
        pipes.Pump(pumpMs);
    }
    pipes.CloseAll();

    int wstatus = 0;
    pid_t rc = 0;
    if (running == nullptr) {
        rc = Util::WaitChild(pid, &wstatus);
    } else {
        while ((rc = Util::PollChild(pid, &wstatus)) == 0 && !Stopping(running))
            poll(nullptr, 0, kReapPollMs);
        if (rc == 0) {
            StopAndReap(pid);
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .tag(Logger::ErrorCodeTag("OPS60010").c_str())
                .put("%s: child process %d stopped at shutdown\n", "ExecuteCmd", pid);
            return -1;
        }
    }
    const int waitError = rc < 0 ? errno : 0;
    if (rc == pid && WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    LogError("%s: process terminated abnormally, err=%s, status=%d\n", "ExecuteCmd",
             Util::GetErrMsg(waitError), wstatus);
    return -1;
}

}  // namespace zem::Korvel
