// Text helpers of the simulated proxies' control commands and programs: splitting a command
// line, whole-text number parsing, replies, the log sink of a program, and its run until
// SIGTERM or SIGINT with commands read from standard input. Stateless; any thread.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zem::hostsim::proxysim {

// The words of a line, split at white space.
std::vector<std::string> Words(const std::string& line);
// Whole-text numbers; false (output untouched) for anything else.
bool ParseU32(const std::string& text, uint32_t* out);
bool ParseI32(const std::string& text, int32_t* out);
// "MAJOR.MINOR"; false for anything else.
bool ParseVersion(const std::string& text, uint32_t* major, uint32_t* minor);
// "error: <text>\n", and "ok\n" or that.
std::string Error(const std::string& text);
std::string Ok(bool ok, const std::string& what);

// The platform log sink of a simulator program: "component[level]: text" on standard error.
void StderrSink(int level, const char* component, const std::string& text);

// Blocks SIGINT and SIGTERM in the calling thread (call before any thread starts), so that
// WaitForStop takes them by sigwait.
sigset_t BlockStopSignals();
// Runs each line of standard input through `command` (its reply to standard output) on a
// thread of its own, and waits for SIGINT or SIGTERM; returns the signal.
int ServeUntilStopped(const sigset_t& signals, const std::function<std::string(const std::string&)>& command);

}  // namespace zem::hostsim::proxysim
