// The support bundle's script runner collecting a child's output: ExecuteCmd (255-byte reads of
// both pipes through poll) against the bare floor, the same child drained with 64 KiB reads by
// poll. The child writes 64 MiB to standard output and 64 MiB to standard error at once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/sbundle/execute_cmd.h"
#include "framework/logger.h"

namespace {

constexpr int64_t kStreamBytes = 64 << 20;
const std::vector<std::string> kChild = {"/bin/sh", "-c",
                                         "head -c " + std::to_string(kStreamBytes) + " /dev/zero & head -c " +
                                             std::to_string(kStreamBytes) + " /dev/zero >&2; wait"};

void Report(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * 2 * kStreamBytes);
    state.counters["MiB_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * 2 * kStreamBytes) / (1 << 20), benchmark::Counter::kIsRate);
}

void BM_SbundleExecuteCmd(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    for (auto _ : state) {
        std::string out, err;
        out.reserve(kStreamBytes);
        err.reserve(kStreamBytes);
        int rc = zem::Korvel::ExecuteCmd(kChild, "", &out, &err, std::chrono::seconds(60));
        if (rc != 0 || out.size() != kStreamBytes || err.size() != kStreamBytes)
            state.SkipWithError("bad run");
    }
    Report(state);
}
BENCHMARK(BM_SbundleExecuteCmd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same child started by posix_spawn, both pipes drained with 64 KiB reads.
void BM_SbundleExecuteCmd_Floor(benchmark::State& state) {
    std::vector<char*> argv;
    for (const std::string& a : kChild) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char> buf(64 << 10);
    for (auto _ : state) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        pid_t pid = -1;
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), nullptr);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        std::string outText, errText;
        outText.reserve(kStreamBytes);
        errText.reserve(kStreamBytes);
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* texts[2] = {&outText, &errText};
        int open = 2;
        while (open > 0) {
            if (poll(fds, 2, -1) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = read(fds[i].fd, buf.data(), buf.size());
                if (n > 0) {
                    texts[i]->append(buf.data(), static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status;
        waitpid(pid, &status, 0);
        if (outText.size() != kStreamBytes || errText.size() != kStreamBytes) state.SkipWithError("bad run");
    }
    Report(state);
}
BENCHMARK(BM_SbundleExecuteCmd_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
