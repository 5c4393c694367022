#include "platform/pmq/pmq_config.h"

#include <atomic>

#include <mutex>

#include "platform/runtime/log_level.h"

namespace zem::pmq {

std::atomic<int> library_log_level = LOG_LEVEL_INFO;

namespace {
std::mutex g_dirMutex;
std::string g_dir = kPmqDefaultSocketDir;
}  // namespace

void SetSocketDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    g_dir = dir.empty() ? std::string(kPmqDefaultSocketDir) : dir;
}

std::string GetSocketDirectory() {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    return g_dir;
}

std::string SocketPathForPort(const std::string& dir, uint16_t port) {
    return dir + "/pmq." + std::to_string(port) + ".sock";
}

}  // namespace zem::pmq
