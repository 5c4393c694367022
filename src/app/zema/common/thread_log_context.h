// The log context of a thread of the host-switch agent: its id, its name and the tag
// "ZEMA[<name>:<id>]". Each task thread and each thread body of the agent sets it first thing;
// it lives in thread-local storage and is freed when the thread ends.
#pragma once

#include <cstdint>
#include <string>

namespace zem::zema {

struct ThreadLogContext {
    uint64_t threadId = 0;
    std::string name;
    std::string tag;
};

// Sets the calling thread's context to `name` (replacing one set before).
void SetThreadLogContext(const std::string& name);

// The calling thread's context; null when none was set on this thread. Valid until the thread
// sets another one or ends.
const ThreadLogContext* GetThreadLogContext();

}  // namespace zem::zema
