// The thread-naming call: names the calling thread as the kernel shows it (ps, top, /proc),
// at most 15 bytes; longer names are cut. Threads started afterwards by that thread begin with
// the same name.
#pragma once

#include <string>

namespace zem {

// True when the name was set; failures are otherwise silent.
bool SetCurrentThreadName(const std::string& name);
// The calling thread's name, or "" when it cannot be read.
std::string GetCurrentThreadName();

}  // namespace zem
