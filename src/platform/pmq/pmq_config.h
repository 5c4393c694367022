// Where the message-queue library and daemon meet, and the library's log level. The daemon listens
// on one Unix stream socket per agent port, "<directory>/pmq.<port>.sock"; the directory defaults to
// kPmqDefaultSocketDir. Tests point both ends at a temporary directory.
#pragma once

#include <atomic>

#include <cstdint>
#include <string>

namespace zem::pmq {

// Log level of the message-queue library (a LibraryLogLevel; default LOG_LEVEL_INFO).
extern std::atomic<int> library_log_level;
// Component name of the library's log lines.
inline constexpr const char kLogComponent[] = "zem-pmq";

inline constexpr const char kPmqDefaultSocketDir[] = "/var/run/tarvex";

// Replaces the directory of the daemon's sockets for every later connect of this process; an empty
// text restores kPmqDefaultSocketDir. Thread-safe.
void SetSocketDirectory(const std::string& dir);
std::string GetSocketDirectory();

// "<dir>/pmq.<port>.sock".
std::string SocketPathForPort(const std::string& dir, uint16_t port);

}  // namespace zem::pmq
