#include "framework/util/command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/logger.h"
#include "framework/util/descriptor_io.h"
#include "framework/util/error_text.h"

namespace Util {

namespace {

constexpr int kBlockSize = 1023;
constexpr int kBytesPerLimitUnit = 1000;

std::string LimitExceededText(int limitKb) {
    std::string text =
        "Running commands which have a response greater than [%1% KB] size are not supported. Please run "
        "this "
        "ZEMCLI command directly on the ULVO Host Transport node";
    const std::string placeholder = "%1%";
    text.replace(text.find(placeholder), placeholder.size(), std::to_string(limitKb));
    return text;
}

bool OpenForReading(const std::string& cmd, BrakuserCompat_POpenHandle& handle, std::string& output) {
    std::fflush(stdout);
    BrakuserStatus status = BrakuserCompat_POpen(cmd.c_str(), "r", &handle);
    if (status != BRAKUSER_STATUS_OK) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("ERR_ULVO_POPEN_FAIL").c_str())
            .put("BrakuserCompat_POpen failed with error [%d] for cmd [%s]", status, cmd.c_str());
        output = "BrakuserCompat_POpen failed";
        return false;
    }
    return true;
}

int CloseAfterReading(const std::string& cmd, BrakuserCompat_POpenHandle& handle) {
    std::string err;
    int rc = ClosePipeUlvo(handle, err);
    if (rc == -1) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("ERR_ULVO_PCLOSE_FAIL").c_str())
            .put("ClosePipeUlvo failed %s: %s", cmd.c_str(), err.c_str());
    }
    return rc;
}

}  // namespace

int ExecuteCmd(const std::string& cmd, const std::string& input, std::string& err) {
    BrakuserCompat_POpenHandle handle;
    BrakuserStatus status = BrakuserCompat_POpen(cmd.c_str(), "w", &handle);
    if (status != BRAKUSER_STATUS_OK) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00401").c_str())
            .put("BrakuserCompat_POpen failed with error [%d] for cmd [%s]", status, cmd.c_str());
        err = "BrakuserCompat_POpen failed";
        return -1;
    }
    if (WriteData(handle.pipeFd, input.data(), static_cast<int>(input.size())) != 0) {
        err = "write failed: " + GetErrMsg(errno);
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00402").c_str())
            .put("[%s] failed to write cmd [%s], error [%s]", "ExecuteCmd", cmd.c_str(), err.c_str());
        std::string closeErr;
        ClosePipeUlvo(handle, closeErr);
        return -1;
    }
    return ClosePipeUlvo(handle, err);
}

int ExecuteCmdGetOutput(const std::string& cmd, std::string& output) {
    BrakuserCompat_POpenHandle handle;
    if (!OpenForReading(cmd, handle, output)) return -1;
    char block[kBlockSize];
    for (;;) {
        int count = 0;
        int rc = ReadData(handle.pipeFd, block, kBlockSize, &count);
        output.append(block, static_cast<size_t>(count));
        if (rc != 0) break;
    }
    return CloseAfterReading(cmd, handle);
}

int ExecuteCmdLimitedOutput(const std::string& cmd, std::string& output, int limitKb) {
    BrakuserCompat_POpenHandle handle;
    if (!OpenForReading(cmd, handle, output)) return -1;
    const long long limitBytes = static_cast<long long>(limitKb) * kBytesPerLimitUnit;
    long long total = 0;
    char block[kBlockSize];
    for (;;) {
        int count = 0;
        int rc = ReadData(handle.pipeFd, block, kBlockSize, &count);
        total += count;
        if (total > limitBytes) {
            std::string err;
            ClosePipeUlvo(handle, err);
            ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
                .tag(zem::Logger::ErrorCodeTag("ERR_CMD_EXEC_FAIL_MAX_OUTPUT").c_str())
                .put("Execution of command [%s] failed due to reaching maximum allowed output size [%d]",
                     cmd.c_str(), limitKb);
            output = LimitExceededText(limitKb);
            return -1;
        }
        output.append(block, static_cast<size_t>(count));
        if (rc != 0) break;
    }
    return CloseAfterReading(cmd, handle);
}

int ClosePipeUlvo(BrakuserCompat_POpenHandle& handle, std::string& err) {
    err.clear();
    if (handle.pipeFd == -1) return 0;
    int fd = handle.pipeFd;
    close(fd);
    handle.pipeFd = -1;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, "framework").put("[%s] closed ULVO pipe [%d]\n", "ClosePipeUlvo", fd);
    int status = 0;
    pid_t rc = -1;
    // A pid of 0 or below would make waitpid reap some other child of the agent.
    if (handle.pid <= 0) {
        errno = ECHILD;
    } else {
        do {
            rc = waitpid(handle.pid, &status, 0);
        } while (rc < 0 && errno == EINTR);
    }
    int waitErr = errno;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, "framework").put("[%s] waitpid returned [%d]\n", "ClosePipeUlvo", rc);
    if (rc < 0) {
        err = "waitpid failed: " + GetErrMsg(waitErr);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : status;
}

}  // namespace Util
