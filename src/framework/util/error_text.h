// Error texts and the last-resort abort of the agent. Free functions, safe
// to call from any thread.
#pragma once

#include <string>

namespace Util {

// The system's text for an error number (strerror); the empty text for 0.
std::string GetErrMsg(int err);

// Writes "Panic: " and the formatted text to standard error (no newline is
// added) and aborts the process. Never returns.
[[noreturn]] void Panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Util
