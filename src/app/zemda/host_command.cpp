#include <string>
#include <vector>

#include "app/zemda/sync_data_parser.h"
#include "app/zemda/zemda_log.h"
#include "framework/util/argv_command.h"

namespace ZemUlvoDa {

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
    // A hung tool must not hold the discovery thread: it is killed (its whole process group) at
    // the time-out and counts as failed; the agent's shutdown kills it too. Output past the cap
    // is read and dropped (one warning) while the tool runs to its end.
    Util::ChildRequest request;
    request.args = words;
    request.timeout = options_.commandTimeout;
    request.maxOutputBytes = kMaxCommandOutputBytes;
    const Util::ChildResult result = Util::RunChild(request);
    output += result.out;
    switch (result.end) {
        case Util::ChildEnd::NotStarted:
            ZEMDA_LOG(LOG_LEVEL_ERROR)
                .tag(ZEMDA_ERR_TAG("24003"))
                .put("BrakuserCompat_ForkExec failed for %s command.", command.purpose.c_str());
            return -1;
        case Util::ChildEnd::TimedOut:
            ZEMDA_LOG(LOG_LEVEL_ERROR)
                .tag(ZEMDA_ERR_TAG("24003"))
                .put("Command for %s did not finish in %lld ms, killing it", command.purpose.c_str(),
                     static_cast<long long>(options_.commandTimeout.count()));
            return -1;
        case Util::ChildEnd::OutputCapped:
            ZEMDA_LOG(LOG_LEVEL_ERROR)
                .tag(ZEMDA_ERR_TAG("24003"))
                .put("Command for %s printed more than %zu bytes, killing it", command.purpose.c_str(),
                     kMaxCommandOutputBytes);
            return -1;
        case Util::ChildEnd::Stopped:
            ZEMDA_LOG(LOG_LEVEL_WARNING).put("Command for %s stopped at shutdown", command.purpose.c_str());
            return -1;
        case Util::ChildEnd::Exited:
            break;
    }
    if (result.out.empty()) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20010"))
            .put("ReadBuf failed with bytes read %u, error %d", 0u, 0);
    }
    if (result.signal != 0 || result.exitCode < 0) {
        // Killed by a signal (or not waitable): its output may be cut short, so it counts as failed.
        ZEMDA_LOG(LOG_LEVEL_WARNING).put("Child process terminated abnormally: %d.", result.signal);
        return -1;
    }
    return result.exitCode;
}

}  // namespace ZemUlvoDa
