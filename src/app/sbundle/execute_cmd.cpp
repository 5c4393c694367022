#include "app/sbundle/execute_cmd.h"

#include "framework/logger.h"
#include "framework/util/argv_command.h"
#include "framework/util/error_text.h"

namespace zem::Korvel {

namespace {

void LogError(const char* format, const char* what, const std::string& detail, int value) {
    ZEM_LOG(LOG_LEVEL_ERROR, "framework")
        .tag(Logger::ErrorCodeTag("OPS60010").c_str())
        .put(format, what, detail.c_str(), value);
}

}  // namespace

int ExecuteCmd(const std::vector<std::string>& args, const std::string& input, std::string* out,
               std::string* err, std::chrono::milliseconds timeout, const std::atomic<bool>* running) {
    Util::ChildRequest request;
    request.args = args;
    request.input = input;
    request.timeout = timeout;
    request.stderrMode = Util::ChildStderr::Collect;
    request.env = std::vector<std::string>{"PYTHONIOENCODING=utf-8"};
    request.killGrace = std::chrono::milliseconds(kScriptStopGraceMs);
    if (running != nullptr) request.stopRequested = [running] { return !running->load(); };
    Util::ChildResult result = Util::RunChild(request);
    if (out != nullptr) *out += result.out;
    if (err != nullptr) *err += result.err;
    if (result.inputError != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS60010").c_str())
            .put("%s: writing the input to the child failed: %s", "ExecuteCmd",
                 Util::GetErrMsg(result.inputError).c_str());
    }
    switch (result.end) {
        case Util::ChildEnd::NotStarted:
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .tag(Logger::ErrorCodeTag("OPS60010").c_str())
                .put("%s: Fork failed. errno=%d\n", "ExecuteCmd", result.startError);
            return -1;
        case Util::ChildEnd::Exited:
            if (result.signal == 0 && result.exitCode >= 0) return result.exitCode;
            LogError("%s: process terminated abnormally, err=%s, status=%d\n", "ExecuteCmd",
                     Util::GetErrMsg(0), result.rawStatus);
            return -1;
        case Util::ChildEnd::Stopped:
            // A stop is no failure of the script: one INFO line, and the caller learns why.
            ZEM_LOG(LOG_LEVEL_INFO, "framework")
                .put("%s: child process %d stopped at shutdown\n", "ExecuteCmd", result.pid);
            return kScriptStopped;
        case Util::ChildEnd::TimedOut:
        case Util::ChildEnd::OutputCapped:
            return -1;
    }
    return -1;
}

}  // namespace zem::Korvel
