#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/zemda/sync_data_parser.h"
#include "app/zemda/zemda_log.h"
#include "platform/compat/brakuser_compat.h"

namespace ZemUlvoDa {

int SyncDataParser::ReadBuf(int fd, std::string& output, std::chrono::steady_clock::time_point deadline) {
    char buf[1024];
    size_t total = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return ETIMEDOUT;
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
            total += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            if (total == 0) {
                ZEMDA_LOG(LOG_LEVEL_ERROR)
                    .tag(ZEMDA_ERR_TAG("20010"))
                    .put("ReadBuf failed with bytes read %u, error %d", 0u, 0);
            }
            return 0;
        }
        if (errno == EINTR || errno == 0) continue;
        const int err = errno;
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20010"))
            .put("ReadBuf failed with bytes read %u, error %d", static_cast<unsigned>(total), err);
        return err;
    }
}

int32_t SyncDataParser::ExecuteCommand(const shellCommand& command, std::string& output) {
    std::vector<std::string> words;
    std::string word;
    for (char c : command.command) {
        if (c == ' ') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    words.push_back(word);
    if (words.size() > kMaxArgs - 1 || words[0].empty()) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("24003"))
            .put("Command for %s has %zu words, at most %zu are run", command.purpose.c_str(), words.size(),
                 kMaxArgs - 1);
        return -1;
    }
    const char* argv[kMaxArgs] = {};
    for (size_t i = 0; i < words.size(); ++i) argv[i] = words[i].c_str();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("24003")).put("Failed to create stdout pipe: %d", errno);
        return -1;
    }
    const int fdMap[3] = {0, fds[1], 2};
    int pid = -1;
    if (BrakuserCompat_ForkExec(argv[0], argv, nullptr, -1, fdMap, 3, -1, -1, 0, &pid) !=
        BRAKUSER_STATUS_OK) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("24003"))
            .put("BrakuserCompat_ForkExec failed for %s command.", command.purpose.c_str());
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + options_.commandTimeout;
    const int readResult = ReadBuf(fds[0], output, deadline);
    ::close(fds[0]);
    bool timedOut = false;
    if (readResult == ETIMEDOUT) {
        // A hung tool must not hold the discovery thread: it is ended and counts as failed.
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("24003"))
            .put("Command for %s did not finish in %lld ms, killing it", command.purpose.c_str(),
                 static_cast<long long>(options_.commandTimeout.count()));
        if (pid > 0) ::kill(pid, SIGKILL);
        timedOut = true;
    } else if (readResult != 0) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("24003"))
            .put("Reading pipe failed with err %d for command %s.", readResult, command.purpose.c_str());
    }
    if (pid <= 0) return timedOut ? -1 : 0;
    int status = 0;
    pid_t r;
    // A tool that closed its output but goes on running is waited for until the same deadline.
    while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        ::usleep(5000);
    }
    if (r == 0) {
        ::kill(pid, SIGKILL);
        timedOut = true;
        do {
            r = ::waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
    }
    if (timedOut) return -1;
    if (r == pid && WIFEXITED(status)) return WEXITSTATUS(status);
    // Killed by a signal (or not waitable): its output may be cut short, so it counts as failed.
    ZEMDA_LOG(LOG_LEVEL_WARNING).put("Child process terminated abnormally: %d.", errno);
    return -1;
}

}  // namespace ZemUlvoDa
