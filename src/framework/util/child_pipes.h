// The pieces every runner of a child program shares: starting it by fork and exec with its
// descriptors 0, 1 and 2 as pipes to the caller, serving those pipes without blocking, and
// waiting for it without blocking. The runners (fork_exec.h, the support bundle's script runner)
// differ only in what they keep of the output and how they stop a child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Util {

// Why SpawnWithPipes failed; errorCode is errno for Pipe and the library's status for Fork.
enum class SpawnFailure { None, Pipe, Fork };

struct SpawnedChild {
    pid_t pid = -1;
    int in = -1;   // the caller's end of the child's standard input
    int out = -1;  // ... of its standard output
    int err = -1;  // ... of its standard error
};

// Starts args[0] (no shell) with `args` as its arguments and the environment
// "PYTHONIOENCODING=utf-8" alone; no other descriptor of the caller reaches the child. Flushes the
// standard streams first. On failure nothing is left open and errorCode says why.
SpawnFailure SpawnWithPipes(const std::vector<std::string>& args, SpawnedChild* child, int* errorCode);

// The caller's ends of a child's three pipes: feeds the input and reads both outputs, never
// blocking on any of them. An output with no collector is read and discarded, so a child that
// prints much never blocks on it. Owns the three descriptors.
class ChildPipes {
  public:
    // onFeedError (may be empty) is told errno once when the input cannot be written (the child
    // stopped reading it); the input is then closed. Reads are at most readChunk bytes.
    ChildPipes(const SpawnedChild& child, const std::string& input, std::string* outText,
               std::string* errText, std::function<void(int)> onFeedError, size_t readChunk = 4096);
    ~ChildPipes();
    ChildPipes(const ChildPipes&) = delete;
    ChildPipes& operator=(const ChildPipes&) = delete;

    // True once the input is written and both outputs have ended.
    bool Done() const { return in_ == -1 && out_ == -1 && err_ == -1; }
    void CloseAll();
    // Waits up to timeoutMs (-1: without bound) for a pipe to be ready and serves what is ready.
    void Pump(int timeoutMs);

  private:
    void Feed();
    void Drain(int& fd, std::string* text);

    int in_;
    int out_;
    int err_;
    const std::string& input_;
    std::string* outText_;
    std::string* errText_;
    std::function<void(int)> onFeedError_;
    size_t readChunk_;
    size_t written_ = 0;
};

// Non-blocking wait: the pid once the child ended (status filled), 0 while it runs, -1 when it
// cannot be waited for.
pid_t PollChild(pid_t pid, int* status);

// Blocking wait that rides over EINTR; the result of waitpid.
pid_t WaitChild(pid_t pid, int* status);

}  // namespace Util
