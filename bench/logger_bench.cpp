// The cost of a log line that the level suppresses (one comparison, no allocation) and of one
// that is built and written, beside its floor: the same record's bytes made by one snprintf and
// sent the same way. Both send to a datagram socket whose other end a thread drains, as syslog's
// reader would.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "framework/logger.h"
#include "tests/fixtures/allocation_count.h"

namespace {

// Times log lines through the logger's replaceable output function, and a hand-made equivalent
// that bypasses the logger. The suppressed case installs a function that drops its message; the
// emitted case installs one that forwards to the current Sink, whose thread drains the socket.
// Output function and log level are process-wide, so each logger benchmark sets both before its
// loop and puts the earlier function back afterwards.
void Discard(int, const char* message) {
    benchmark::DoNotOptimize(message);
}

// A datagram socket pair; a thread reads and drops what the logger's side sends.
class Sink {
  public:
    // The socket pair must exist before the thread starts, since the thread reads fds_[1] at once.
    Sink() {
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
        reader_ = std::thread([this] {
            char buf[65536];
            while (recv(fds_[1], buf, sizeof(buf), 0) > 0) {
            }
        });
    }
    // Shutting down the sockets makes the blocked recv return, which ends the reader's loop.
    // Closing comes after the join, so the reader never uses a descriptor number that was already
    // released.
    ~Sink() {
        shutdown(fds_[0], SHUT_RDWR);
        shutdown(fds_[1], SHUT_RDWR);
        reader_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    // The socket is blocking, so a reader that falls behind slows the sender, and that wait counts
    // in the timing.
    void Send(const char* data, size_t size) { (void)!send(fds_[0], data, size, 0); }

    // The output function receives no context argument, so SendToSink finds its Sink here; it must
    // be set while that function is installed.
    static Sink* current;

  private:
    int fds_[2];
    std::thread reader_;
};
Sink* Sink::current = nullptr;

void SendToSink(int, const char* message) {
    Sink::current->Send(message, std::strlen(message));
}

void BM_SuppressedLine(benchmark::State& state) {
    zem::Logger::SyslogFunction previous = zem::Logger::SetSyslogFunction(&Discard);
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    int n = 0;
    long before = zem::test_support::ThreadAllocations();
    for (auto _ : state) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00001").c_str())
            .put("value %d of %s", ++n, "something");
        // Makes the compiler assume that memory changed, so it cannot test the log level once and
        // drop the work from the loop.
        benchmark::ClobberMemory();
    }
    state.counters["allocations_per_line"] =
        benchmark::Counter(static_cast<double>(zem::test_support::ThreadAllocations() - before) /
                           static_cast<double>(state.iterations()));
    // The increment sits in the argument list of put, so this stays 0 if suppressed lines skip
    // their arguments and equals the iteration count if they evaluate them.
    state.counters["arguments_evaluated"] = n;
    zem::Logger::SetSyslogFunction(previous);
}
BENCHMARK(BM_SuppressedLine);

void BM_EmittedRecord(benchmark::State& state) {
    Sink sink;
    Sink::current = &sink;
    zem::Logger::SyslogFunction previous = zem::Logger::SetSyslogFunction(&SendToSink);
    zem::Logger::logLevel = zem::LOG_LEVEL_INFO;
    int n = 0;
    long before = zem::test_support::ThreadAllocations();
    for (auto _ : state) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00001").c_str())
            .put("value %d of %s", ++n, "something");
    }
    state.counters["allocations_per_line"] =
        benchmark::Counter(static_cast<double>(zem::test_support::ThreadAllocations() - before) /
                           static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    // Restored before current is cleared and the Sink destroyed, as a later log line would
    // otherwise go through a null pointer.
    zem::Logger::SetSyslogFunction(previous);
    Sink::current = nullptr;
}
BENCHMARK(BM_EmittedRecord);

void BM_EmittedRecord_Floor(benchmark::State& state) {
    Sink sink;
    const int pid = getpid();
    const int tid = gettid();
    const char* comp = zem::Logger::ComponentName().c_str();
    int n = 0;
    char buf[1024];
    for (auto _ : state) {
        // snprintf returns the full length even when it truncates, and Send takes that as the byte
        // count, so the record has to fit in buf.
        int len = std::snprintf(buf, sizeof(buf),
                                "ZEM %d - [zem@47219 comp=\"%s\" subcomp=\"%s\" s2comp=\"%s\" tid=\"%d\" "
                                "level=\"%s\" errorCode=\"%s\"] value %d of %s",
                                pid, comp, "korvel", "framework", tid, "ERROR", "OPS00001", ++n, "something");
        sink.Send(buf, static_cast<size_t>(len));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmittedRecord_Floor);

}  // namespace

BENCHMARK_MAIN();
