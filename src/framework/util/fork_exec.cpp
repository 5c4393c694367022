#include "framework/util/fork_exec.h"

#include <signal.h>

#include "framework/logger.h"
#include "framework/util/argv_command.h"
#include "framework/util/error_text.h"

namespace Util {

namespace {

constexpr std::chrono::milliseconds kStopGrace{2000};

}  // namespace

int ExecuteCmd(const std::vector<std::string>& args, const std::string& input, const std::atomic<bool>* stop,
               std::chrono::milliseconds timeout) {
    ChildRequest request;
    request.args = args;
    request.input = input;
    request.timeout = timeout;
    request.stderrMode = ChildStderr::Collect;
    request.discardOutput = true;
    request.env = std::vector<std::string>{"PYTHONIOENCODING=utf-8"};
    request.stopSignal = SIGINT;
    request.killGrace = kStopGrace;
    if (stop != nullptr) request.stopRequested = [stop] { return stop->load(); };
    const ChildResult result = RunChild(request);
    if (result.inputError != 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS60010").c_str())
            .put("Write to stdin of parent process failed: %s", GetErrMsg(result.inputError).c_str());
    }
    switch (result.end) {
        case ChildEnd::NotStarted:
            ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
                .tag(zem::Logger::ErrorCodeTag("OPS60010").c_str())
                .put("BrakuserCompat_ForkExec fails: errno=%d", result.startError);
            return -1;
        case ChildEnd::Exited:
            if (result.signal != 0 || result.exitCode < 0) return -1;
            if (result.exitCode != 0) {
                ZEM_LOG(zem::LOG_LEVEL_INFO, "framework")
                    .put("%s: child process %d exited abnormally, ret=%d", "ExecuteCmd", result.pid,
                         result.exitCode);
            }
            return result.exitCode;
        case ChildEnd::TimedOut:
        case ChildEnd::Stopped:
        case ChildEnd::OutputCapped:
            return -1;
    }
    return -1;
}

}  // namespace Util
