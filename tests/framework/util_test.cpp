// The Util toolbox against real pipes, socketpairs, Unix sockets, files and
// child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/logger.h"
#include "framework/util.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/planted_link.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/thread_state.h"

namespace {

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the wall clock can't upset the time bounds. The
// fraction is kept, which lets tests compare with bounds such as 1.4.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file that is missing or can't be opened gives an empty string, not an error. WaitForPidFile
// relies on this while the file doesn't exist yet.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Test data without long runs of one byte. Bytes 0 to 3 are 'a', 'h', 'o', 'v', and the cycle
// repeats after 26 bytes. The i / 251 term shifts it by one letter every 251 bytes (byte 251 is
// 'q', not 'p'), so a block that is lost or out of place is likely to show in a comparison.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A connected pair of Unix stream sockets, closed at the end of the test.
struct SocketPair {
    int fd[2] = {-1, -1};
    // EXPECT and not ASSERT, because ASSERT returns from the function and can't be used in a
    // constructor. Close-on-exec keeps the pair out of programs that a test starts.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        Close(0);
        Close(1);
    }
    // May be called more than once for the same end. A test closes one end early to give its peer
    // an end of file, and the destructor then skips that end. Without the -1 the second close
    // could hit a descriptor that has since been given the same number.
    void Close(int i) {
        if (fd[i] != -1) close(fd[i]);
        fd[i] = -1;
    }
};

// How an error tag shows in a record's structured data.
std::string Tag(const char* code) {
    return std::string("errorCode=\"") + code + "\"";
}

// True only when this process has no child at all: waitpid gives 0 for a child that still runs and
// a pid for one that has ended but wasn't reaped. In the latter case the call itself reaps the
// child, so a second call may give another answer.
bool NoChildLeft() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Waits (bounded) until the file exists and holds a pid.
int WaitForPidFile(const std::string& path) {
    auto start = Clock::now();
    while (SecondsSince(start) < 10) {
        std::string text = ReadFile(path);
        // The newline is the last thing echo writes, so it marks a complete line. Without this
        // check a file caught half written could yield the first digits of a longer pid.
        if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // No pid after ten seconds. The caller tests for a value above 0 before it uses the result.
    return -1;
}

// ---------------------------------------------------------------------------
// Error texts

TEST(UtilErrorText, GivesTheSystemTextAndNothingForZero) {
    struct Case {
        int err;
        std::string text;
    };
    // The expected texts come from strerror on the running system, so they hold whatever its
    // wording. Zero is the exception: strerror has a text for it, but GetErrMsg must give an empty
    // string.
    const Case cases[] = {{0, ""}, {EPIPE, std::strerror(EPIPE)}, {ENOENT, std::strerror(ENOENT)}};
    for (const Case& c : cases) EXPECT_EQ(Util::GetErrMsg(c.err), c.text) << c.err;
}

// googletest runs suites whose names end in DeathTest before the others, so keep the suffix. The
// statement runs in a child process, and the pattern is matched against what that child writes to
// stderr.
TEST(UtilErrorTextDeathTest, PanicWritesItsTextAndAborts) {
    EXPECT_DEATH(Util::Panic("bad value %d", 42), "^Panic: bad value 42$");
}

// ---------------------------------------------------------------------------
// Shutdown pipe and waiting on descriptors

bool Readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    // The time-out of 0 makes this a look at the present state, without waiting. A hang-up counts
    // too: poll reports it even though only POLLIN was asked for, and that is what a pipe shows
    // once its write end is closed.
    return poll(&p, 1, 0) == 1;
}

// Shutdown is signalled by end of file and not by a byte. A byte would be gone after the first
// reader took it, whereas end of file stays visible to everyone who polls the read end.
TEST(UtilShutdownPipe, ClosingTheWriteEndMakesTheReadEndReadableForGood) {
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    EXPECT_FALSE(Util::IsShuttingDown());
    ASSERT_GE(fdShutdown[0], 0);
    ASSERT_GE(fdShutdown[1], 0);
    EXPECT_FALSE(Readable(fdShutdown[0]));

    Util::CloseShutdownPipe();
    EXPECT_TRUE(Util::IsShuttingDown());
    // Only the write end goes. The read end has to stay open, since that is the descriptor waiting
    // threads watch.
    EXPECT_EQ(fdShutdown[1], -1);
    ASSERT_GE(fdShutdown[0], 0);
    EXPECT_TRUE(Readable(fdShutdown[0]));
    Util::CloseShutdownPipe();  // a second close changes nothing
    EXPECT_TRUE(Readable(fdShutdown[0]));

    // Opening again starts afresh.
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    EXPECT_FALSE(Util::IsShuttingDown());
    EXPECT_FALSE(Readable(fdShutdown[0]));
}

TEST(UtilIsReadyToBeRead, ReportsDataTimeOutAndShutdown) {
    // The result and the flag answer separate questions: the result says whether the descriptor is
    // readable, the flag whether shutdown has begun. With data and shutdown together the result is
    // 1 and the flag true. A time-out and a shutdown without data both give 0, and only the flag
    // tells them apart.
    struct Case {
        const char* name;
        bool data;
        bool peerClosed;
        bool shutdown;
        bool watchNothing;  // descriptor -1
        int timeoutSec;
        int result;
        bool flag;
        // Far below timeoutSec in the rows where an event ends the wait. A return within 1 s of a
        // 30 s time-out shows that the event woke the call.
        double maxSeconds;
    };
    const Case cases[] = {
        {"data", true, false, false, false, 5, 1, false, 1},
        {"silent socket times out", false, false, false, false, 1, 0, false, 3},
        {"end of file is readable", false, true, false, false, 5, 1, false, 1},
        {"shutdown only", false, false, true, false, 30, 0, true, 1},
        {"shutdown and data", true, false, true, false, 30, 1, true, 1},
        {"descriptor -1 waits for shutdown", false, false, true, true, 30, 0, true, 1},
        {"descriptor -1 times out", false, false, false, true, 1, 0, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier row may have closed the pipe, and that state is global, so each row starts
        // with a fresh one.
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        SocketPair sp;
        if (c.data) {
            ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
        }
        if (c.peerClosed) sp.Close(1);
        if (c.shutdown) Util::CloseShutdownPipe();
        bool flag = false;
        auto start = Clock::now();
        EXPECT_EQ(Util::IsReadyToBeRead(c.watchNothing ? -1 : sp.fd[0], &flag, c.timeoutSec), c.result);
        double took = SecondsSince(start);
        EXPECT_EQ(flag, c.flag);
        EXPECT_LT(took, c.maxSeconds);
        // Only the rows that really time out have a lower bound. The 0.1 s is slack for timing: a
        // time-out of 1 s must take at least 0.9 s.
        if (c.result == 0 && !c.shutdown) {
            EXPECT_GE(took, c.timeoutSec - 0.1);
        }
        // A null flag pointer is allowed.
        EXPECT_EQ(Util::IsReadyToBeRead(c.watchNothing ? -1 : sp.fd[0], nullptr, 0), c.result);
    }
    // Leaves an open pipe behind, so that later tests don't find the process shutting down.
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
}

TEST(UtilIsReadyToBeRead, AClosedDescriptorIsAnError) {
    zem::test_support::SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_TRACE);
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    bool flag = false;
    // A stale number is needed here. Passing -1 would not be an error, as it means that only the
    // shutdown pipe is watched.
    EXPECT_EQ(Util::IsReadyToBeRead(fds[0], &flag, 1), -1);
    EXPECT_TRUE(log.Has({Tag("OPS00403"), "[IsReadyToBeRead] select failed"}));
}

TEST(UtilIsReadyToBeRead, ShutdownWakesEveryBlockedThread) {
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    constexpr int kThreads = 3;
    SocketPair sp[kThreads];
    std::atomic<int> results[kThreads];
    std::atomic<pid_t> tids[kThreads];
    bool flags[kThreads] = {};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < kThreads; ++i) {
        // 99 stands for "not returned yet", as the call gives 1, 0 or -1. It is set before the
        // thread starts, so the loop below never reads an unset value.
        results[i] = 99;
        tids[i] = 0;
        threads.emplace_back([&, i] {
            tids[i] = zem::test_support::ThreadId();
            results[i] = Util::IsReadyToBeRead(sp[i].fd[0], &flags[i], 60);
        });
    }
    // Every thread waits in poll before the pipe closes.
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(zem::test_support::Eventually([&] {
            // A thread that has already returned also ends this wait, so the check after it can
            // report the early return instead of letting the wait run out.
            return results[i] != 99 || zem::test_support::BlockedIn(tids[i], {SYS_poll, SYS_ppoll});
        })) << "thread "
            << i << " never waited";
        EXPECT_EQ(results[i], 99) << "thread " << i << " returned before the pipe closed";
    }
    Util::CloseShutdownPipe();
    for (auto& t : threads) t.join();
    // Well below the 60 s each thread was willing to wait, so the closing of the pipe must have
    // woken them.
    EXPECT_LT(SecondsSince(start), 10);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], 0);
        EXPECT_TRUE(flags[i]);
    }
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
}

// ---------------------------------------------------------------------------
// ReadData and WriteData

TEST(UtilReadData, ReadsTheExactLengthOrReportsWhatCameBeforeTheEnd) {
    // Each row sends some bytes and asks for `want`. With 4 sent, 10 wanted and the writer's end
    // closed, ReadData gives -1 and a count of 4, so the caller still learns how much arrived.
    // With 20 sent and 10 wanted it gives 0 and stops at 10.
    struct Case {
        const char* name;
        size_t sent;
        int want;
        bool closeAfter;
        int result;
        int count;
    };
    const Case cases[] = {
        {"exact", 10, 10, false, 0, 10},
        {"more available than wanted", 20, 10, false, 0, 10},
        {"end of data first", 4, 10, true, -1, 4},
        {"nothing before the end", 0, 10, true, -1, 0},
        {"large, many reads", 300000, 300000, true, 0, 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        std::string data = Pattern(c.sent);
        // The write needs its own thread. 300000 bytes can be more than the socket buffers hold,
        // and a single thread would then block in the write before it ever got to read.
        std::thread writer([&] {
            EXPECT_EQ(Util::WriteData(sp.fd[1], data.data(), static_cast<int>(data.size())), 0);
            if (c.closeAfter) sp.Close(1);
        });
        std::vector<char> buf(static_cast<size_t>(c.want) + 1, '\0');
        // Starts at -1 so that a count of 0 can only come from ReadData itself.
        int count = -1;
        EXPECT_EQ(Util::ReadData(sp.fd[0], buf.data(), c.want, &count), c.result);
        writer.join();
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(count)),
                  data.substr(0, static_cast<size_t>(count)));
    }
}

TEST(UtilReadData, AFailedReadGivesMinusOne) {
    char buf[8];
    int count = -1;
    EXPECT_EQ(Util::ReadData(-1, buf, 8, &count), -1);
    EXPECT_EQ(count, 0);
    // The count is optional: a caller that doesn't need it passes null.
    EXPECT_EQ(Util::ReadData(-1, buf, 8, nullptr), -1);
}

TEST(UtilWriteData, AClosedPeerFailsWithoutKillingTheAgent) {
    zem::test_support::SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_TRACE);
    SocketPair sp;
    sp.Close(0);
    // A pipe is tried as well as a socket because the two need different care. MSG_NOSIGNAL keeps
    // SIGPIPE away on sockets only, so a solution built on that flag alone would pass the first
    // round and end the process in the second.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    // SIGPIPE keeps its default action here: a raised signal would end the test binary.
    for (int fd : {sp.fd[1], fds[1]}) {
        log.Clear();
        errno = 0;
        EXPECT_EQ(Util::WriteData(fd, "abc", 3), -1);
        // WriteData logs the failure before it returns, and errno must still hold the cause of the
        // write's failure afterwards.
        EXPECT_EQ(errno, EPIPE);
        EXPECT_TRUE(log.Has({Tag("OPS00404"), "[WriteData] writing to fd", "Broken pipe : 32"}));
    }
    close(fds[1]);
    EXPECT_EQ(Util::WriteData(-1, "abc", 3), -1);
}

// A peer that takes nothing holds a write of more than its socket buffers only until the stop
// descriptor or the shutdown pipe is readable, or the time-out passes; a reader that takes its
// time still gets every byte, with the same bounds in place.
TEST(UtilWriteData, APeerThatTakesNothingHoldsTheWriteOnlyUntilTheStop) {
    enum class End { kStopFd, kShutdown, kTimeOut };
    struct Case {
        const char* name;
        End end;
        int timeoutSec;
        int err;
    };
    const Case cases[] = {
        {"the stop descriptor", End::kStopFd, 0, ECANCELED},
        {"the shutdown pipe", End::kShutdown, 0, ECANCELED},
        {"the time-out", End::kTimeOut, 1, ETIMEDOUT},
    };
    // 4 MiB, chosen to exceed what the socket buffers take, so that the writer has to wait for its
    // peer.
    const std::string data = Pattern(4 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        SocketPair sp;
        int stop[2];
        ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
        std::atomic<int> result{99};
        std::atomic<int> err{0};
        std::atomic<pid_t> tid{0};
        const auto start = Clock::now();
        std::thread writer([&] {
            tid = zem::test_support::ThreadId();
            // The shutdown row goes through plain WriteData, which has no stop descriptor or
            // time-out argument. It shows that the shutdown pipe alone is enough to end such a
            // write.
            const int rc = c.end == End::kShutdown
                               ? Util::WriteData(sp.fd[1], data.data(), static_cast<int>(data.size()))
                               : Util::WriteDataUnless(sp.fd[1], data.data(), static_cast<int>(data.size()),
                                                       stop[0], c.timeoutSec);
            // errno belongs to the thread that made the call, so it is copied here, straight after
            // the write. The main thread would only see its own value.
            err = errno;
            result = rc;
        });
        // The stop must meet a writer that is already waiting. Raised earlier, it would only show
        // that WriteData checks before it starts.
        ASSERT_TRUE(zem::test_support::Eventually([&] {
            return result != 99 || zem::test_support::BlockedIn(tid, {SYS_poll, SYS_ppoll});
        }));
        EXPECT_EQ(result, 99) << "the write ended before its peer was full";
        if (c.end == End::kStopFd) {
            ASSERT_EQ(write(stop[1], "x", 1), 1);
        }
        if (c.end == End::kShutdown) Util::CloseShutdownPipe();
        writer.join();
        EXPECT_LT(SecondsSince(start), 5);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, c.err);
        close(stop[0]);
        close(stop[1]);
    }
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);

    // The legitimate use, bounds in place: a socket and a pipe read in pieces smaller than the write.
    SocketPair sp;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    // Each pair is the end to write to and the end to read from, first for the socket and then for
    // the pipe.
    for (const auto& [out, in] : {std::pair<int, int>{sp.fd[1], sp.fd[0]}, {fds[1], fds[0]}}) {
        const std::string whole = data.substr(0, 1 << 20);
        std::string got;
        // `in` is a structured binding, which a lambda can't capture by reference before C++20, so
        // it is copied into a variable of the same name.
        std::thread reader([&, in = in] {
            char buf[65536];
            while (got.size() < whole.size()) {
                const ssize_t n = read(in, buf, sizeof buf);
                // On end of file or an error the reader gives up, and the comparison below then
                // fails on the short text instead of the loop spinning.
                if (n <= 0) return;
                got.append(buf, static_cast<size_t>(n));
            }
        });
        // Nothing is written to `stop` in this part, so the descriptor is watched but must not cut
        // the write short. The 1 MiB is taken in pieces of at most 64 KiB, which means at least 16
        // reads.
        EXPECT_EQ(Util::WriteDataUnless(out, whole.data(), static_cast<int>(whole.size()), stop[0], 1), 0);
        reader.join();
        EXPECT_EQ(got, whole);
    }
    for (int fd : {fds[0], fds[1], stop[0], stop[1]}) close(fd);
}

// ---------------------------------------------------------------------------
// Unix sockets

// A listening Unix stream socket at path, created when Listen is called.
class Listener {
  public:
    // Nothing is created on disk yet. The test with a late listener depends on the path being
    // absent until Listen runs.
    explicit Listener(std::string path) : path_(std::move(path)) {}
    ~Listener() {
        if (fd_ != -1) close(fd_);
        // Closing a bound Unix socket leaves its file in place, so the name has to be removed
        // separately.
        unlink(path_.c_str());
    }
    bool Listen() {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path holds 108 bytes on Linux and one is kept for the final NUL, which the zeroed
        // addr supplies. A path of 107 characters therefore fits and one of 108 is refused.
        if (path_.size() >= sizeof(addr.sun_path)) return false;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        return bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 4) == 0;
    }
    int fd() const { return fd_; }

  private:
    std::string path_;
    int fd_ = -1;
};

// A path of exactly n characters in a fresh directory.
std::string PathOfLength(const std::string& dir, size_t n) {
    std::string p = dir + "/";
    // The directory must be short enough to leave room for a name, because n - p.size() is
    // unsigned and would wrap to a huge count. With a directory of 20 characters and n = 107, p
    // holds 21 and 86 letters are added.
    EXPECT_LT(p.size() + 1, n);
    p.append(n - p.size(), 's');
    return p;
}

TEST(UtilConnectToUnixSocket, PathsUpTo107CharactersAreUsed) {
    zem::test_support::SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_TRACE);
    zem::test_support::TempDir tmp("util");
    const std::string dir = tmp.path().string();
    std::string ok = PathOfLength(dir, 107);
    Listener listener(ok);
    ASSERT_TRUE(listener.Listen());
    int fd = Util::ConnectToUnixSocket(ok, false);
    ASSERT_GE(fd, 0);
    // One thread is enough here: connecting to a Unix socket completes once the connection is
    // queued, before anyone accepts it.
    int peer = accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(Util::WriteData(fd, "ping", 4), 0);
    char buf[4];
    EXPECT_EQ(Util::ReadData(peer, buf, 4, nullptr), 0);
    EXPECT_EQ(std::string(buf, 4), "ping");
    close(peer);
    close(fd);
    EXPECT_TRUE(log.Has({"[ConnectToUnixSocket] Connected to unix socket"}));

    log.Clear();
    std::string tooLong = PathOfLength(dir, 108);
    EXPECT_EQ(Util::ConnectToUnixSocket(tooLong, true), -1);
    EXPECT_TRUE(log.Has({Tag("ERR_SOCK_PATH_TOO_LONG"), "is longer than 107d"}));
}

TEST(UtilConnectToUnixSocket, WithoutRetryFailsAtOnceAndQuietly) {
    zem::test_support::SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_TRACE);
    zem::test_support::TempDir tmp("util");
    const std::string path = tmp.Path("nobody");
    auto start = Clock::now();
    EXPECT_EQ(Util::ConnectToUnixSocket(path, false), -1);
    EXPECT_LT(SecondsSince(start), 1);
    // The capture is at trace level, so this means no record of any level. A caller that asks for
    // no retry is expected to cope with a missing listener itself.
    EXPECT_TRUE(log.Messages().empty());
}

// A listener that accepts nothing and whose backlog is full: a connection attempt fails at once
// (a blocking connect would wait until the listener accepts, without bound), and a socket that
// does connect is handed back blocking.
TEST(UtilConnectToUnixSocket, AListenerWithAFullBacklogFailsTheAttemptAtOnce) {
    zem::test_support::TempDir tmp("util");
    const std::string path = tmp.Path("full.sock");
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // On Linux a backlog of 0 still lets one connection wait. The first attempt takes that place
    // and succeeds, and the second finds the queue full.
    ASSERT_EQ(listen(listener, 0), 0);
    const int first = Util::ConnectToUnixSocket(path, false);
    ASSERT_GE(first, 0);
    EXPECT_EQ(fcntl(first, F_GETFL) & O_NONBLOCK, 0);
    // Run on another thread so that an attempt that blocks can be noticed and ended. errno is
    // returned with the descriptor because it is only valid in the thread that called.
    auto second = std::async(std::launch::async, [&] {
        const int fd = Util::ConnectToUnixSocket(path, false);
        return std::make_pair(fd, errno);
    });
    const bool ended = zem::test_support::Ready(second);
    EXPECT_TRUE(ended) << "the attempt waited for the listener";
    // Ends a wait of the attempt so that a failure reports instead of hanging.
    if (!ended) close(listener);
    const auto [fd, err] = second.get();
    EXPECT_EQ(fd, -1);
    // This is what a non-blocking connect on a Unix socket reports for a full queue. It doesn't
    // become a connection in progress, as it could with TCP.
    EXPECT_EQ(err, EAGAIN);
    close(first);
    if (ended) close(listener);
}

TEST(UtilConnectToUnixSocket, RetryReachesAListenerThatAppearsLate) {
    zem::test_support::SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_TRACE);
    zem::test_support::TempDir tmp("util");
    const std::string path = tmp.Path("late.sock");
    Listener listener(path);
    std::thread late([&] {
        // Long enough for the first attempt to fail, as the path doesn't exist by then, so only a
        // retry can succeed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(listener.Listen());
    });
    auto start = Clock::now();
    int fd = Util::ConnectToUnixSocket(path, true);
    double took = SecondsSince(start);
    // Joined before the ASSERT: leaving the test with a thread that is still joinable would end
    // the whole program.
    late.join();
    ASSERT_GE(fd, 0);
    close(fd);
    // A little under the 1.5 s sleep, because the thread may have begun to sleep before the start
    // time was taken.
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, 5);
    EXPECT_TRUE(log.Has({"[ConnectToUnixSocket] Retrying connecting: rc=[-1]"}));
}

// ---------------------------------------------------------------------------
// Commands through fork and exec

TEST(UtilExecuteCmdForkExec, GivesTheChildsExitAndFailures) {
    zem::test_support::TempDir tmp("util");
    const std::string dir = tmp.path().string();
    // Set in the parent so that one row can check that it does not reach the child, which gets a
    // fixed environment instead.
    setenv("ZEM_UTIL_TEST_MARKER", "leaked", 1);
    const std::string big = Pattern(1 << 20);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        // The child's own exit code, or -1 when there is none: "exit 3" gives 3, while a child
        // ended by a signal or a program that couldn't be started gives -1.
        int result;
        // Text that must appear in the log; an empty string means the log isn't checked. On Linux
        // errno 2 is ENOENT, for the missing program, and 22 is EINVAL, for the empty argument
        // list.
        std::string logged;
    };
    // In the last row the child closes its input but lives on for a second, so the write is sure
    // to meet a broken pipe while the child runs. The failed write is logged, and the result is
    // still the child's exit code, 6.
    const Case cases[] = {
        {"success", {"/bin/sh", "-c", "exit 0"}, "", 0, ""},
        {"exit code", {"/bin/sh", "-c", "exit 3"}, "", 3, "child process"},
        {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, "", -1, ""},
        {"missing program", {"/nonexistent/prog"}, "", -1, "BrakuserCompat_ForkExec fails: errno=2"},
        {"no program at all", {}, "", -1, "BrakuserCompat_ForkExec fails: errno=22"},
        {"only the fixed environment",
         {"/bin/sh", "-c", "[ \"$PYTHONIOENCODING\" = utf-8 ] && [ -z \"$ZEM_UTIL_TEST_MARKER\" ]"},
         "",
         0,
         ""},
        {"arguments pass without a shell",
         {"/bin/sh", "-c", "[ \"$1\" = 'a b;c' ]", "sh", "a b;c"},
         "",
         0,
         ""},
        // More than a pipe holds, on both streams: drained, so the child finishes.
        {"large output",
         {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 7"},
         "",
         7,
         ""},
        {"whole input delivered", {"/bin/sh", "-c", "cat > '" + dir + "/in'"}, big, 0, ""},
        {"child reads part of the input", {"/bin/sh", "-c", "head -c 10 > /dev/null"}, big, 0, ""},
        // The child ends without reading: whether a write fails first depends on timing, but the
        // agent survives and the exit code is returned.
        {"child ignores its input", {"/bin/sh", "-c", "exit 4"}, big, 4, ""},
        {"child closes its input and runs on",
         {"/bin/sh", "-c", "exec 0<&-; sleep 1; exit 6"},
         big,
         6,
         "Write to stdin of parent process failed: Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zem::test_support::SyslogCapture log;
        log.AtLevel(zem::LOG_LEVEL_TRACE);
        EXPECT_EQ(Util::ExecuteCmd(c.args, c.input, nullptr, std::chrono::seconds(30)), c.result);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has({c.logged}));
        }
        // Checked for every row, so a failed start must not leave an unreaped child either.
        EXPECT_TRUE(NoChildLeft());
    }
    EXPECT_EQ(ReadFile(dir + "/in"), big);
    unsetenv("ZEM_UTIL_TEST_MARKER");
}

TEST(UtilExecuteCmdForkExec, AStopFlagEndsAndReapsTheChild) {
    zem::test_support::TempDir tmp("util");
    const std::string dir = tmp.path().string();
    struct Case {
        // The shell writes its pid and then becomes sleep through exec, which keeps the pid. The
        // number in the file is therefore that of the process that has to be ended.
        const char* name;
        std::string script;
        bool stopBeforeStart;
        // An ignored signal stays ignored across exec, so in the last row SIGINT doesn't end the
        // sleep either. The lower bound of 1.5 s shows that the child is given time before it is
        // ended by other means.
        double minSeconds;
        double maxSeconds;
    };
    const Case cases[] = {
        {"set before the start", "echo $$ > '" + dir + "/p0'; exec sleep 30", true, 0, 3},
        {"raised while running", "echo $$ > '" + dir + "/p1'; exec sleep 30", false, 0, 4},
        {"child ignores SIGINT", "trap '' INT; echo $$ > '" + dir + "/p2'; exec sleep 30", false, 1.5, 8},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The number must match the p0, p1 and p2 written inside the scripts, so the order of the
        // rows matters.
        std::string pidFile = dir + "/p" + std::to_string(i++);
        std::atomic<bool> stop{c.stopBeforeStart};
        int childPid = -1;
        std::thread stopper;
        if (!c.stopBeforeStart) {
            stopper = std::thread([&] {
                // The stop waits for the pid file, so the shell is known to be running. In the
                // last row the trap comes before the echo, so SIGINT is already ignored when the
                // flag goes up.
                childPid = WaitForPidFile(pidFile);
                stop = true;
            });
        }
        auto start = Clock::now();
        EXPECT_EQ(Util::ExecuteCmd({"/bin/sh", "-c", c.script}, "", &stop, std::chrono::seconds(60)), -1);
        double took = SecondsSince(start);
        // The join must come before childPid is read, since it is a plain int written by the other
        // thread.
        if (stopper.joinable()) stopper.join();
        EXPECT_LT(took, c.maxSeconds);
        EXPECT_GE(took, c.minSeconds);
        // Signal 0 only asks whether the process exists. An unreaped child would still count as
        // existing, so ESRCH means it has ended and been reaped. The guard matters: in the first
        // row childPid stays -1, and kill would take that as every process it may signal.
        if (childPid > 0) {
            EXPECT_EQ(kill(childPid, 0), -1);
            EXPECT_EQ(errno, ESRCH);
        }
        // No zombie is left behind.
        EXPECT_TRUE(NoChildLeft());
    }
}

TEST(UtilExecuteCmdForkExec, TheTimeOutEndsAStalledChild) {
    auto start = Clock::now();
    // exec makes the sleep the direct child, so ending that one process leaves nothing running
    // behind the shell. The 300 ms limit against a 30 s sleep leaves no doubt about what ended it.
    EXPECT_EQ(
        Util::ExecuteCmd({"/bin/sh", "-c", "exec sleep 30"}, "", nullptr, std::chrono::milliseconds(300)),
        -1);
    EXPECT_LT(SecondsSince(start), 3);
    EXPECT_TRUE(NoChildLeft());
}

// ---------------------------------------------------------------------------
// JSON files

TEST(UtilJsonFile, ParsesValidFilesAndRefusesOthers) {
    zem::test_support::TempDir tmp("util");
    const std::string dir = tmp.path().string();
    struct Case {
        const char* name;
        const char* content;  // null: no file
        bool ok;
    };
    const Case cases[] = {
        {"valid", "{\"a\": {\"b\": \"c\"}, \"n\": 5}", true},
        {"malformed", "{\"a\": ", false},
        {"not json at all", "<xml/>", false},
        {"missing file", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zem::test_support::SyslogCapture log;
        log.AtLevel(zem::LOG_LEVEL_TRACE);
        std::string path = dir + "/" + c.name + ".json";
        // The temporary stream is closed at the end of the statement, so the content is on file
        // before the parse starts.
        if (c.content != nullptr) std::ofstream(path) << c.content;
        boost::property_tree::ptree tree;
        EXPECT_EQ(Util::ParseJsonConfig(path, tree), c.ok);
        if (c.ok) {
            EXPECT_EQ(tree.get<std::string>("a.b"), "c");
            EXPECT_EQ(tree.get<int>("n"), 5);
        } else {
            // A missing file is reported with the same code and text as a malformed one, and the
            // path is part of the message.
            EXPECT_TRUE(log.Has({Tag("OPS00001"), "Failed to parse json config " + path}));
        }
    }
}

TEST(UtilJsonFile, WritesATreeThatReadsBack) {
    zem::test_support::TempDir tmp("util");
    const std::string dir = tmp.path().string();
    boost::property_tree::ptree tree;
    // Quotes and backslashes have to be escaped in JSON, so this value tests both the writing and
    // the reading. The tree stores its values as text, which is why the 7 also compares equal
    // after the round trip.
    tree.put("x.y", "quote \" and \\ back");
    tree.put("n", 7);
    ASSERT_TRUE(Util::WriteJsonFile(dir + "/out.json", tree));
    boost::property_tree::ptree back;
    ASSERT_TRUE(Util::ParseJsonConfig(dir + "/out.json", back));
    EXPECT_EQ(back, tree);

    zem::test_support::SyslogCapture log;

    log.AtLevel(zem::LOG_LEVEL_TRACE);
    // WriteJsonFile doesn't create missing parent directories; it fails and logs.
    EXPECT_FALSE(Util::WriteJsonFile(dir + "/no/such/dir/out.json", tree));
    EXPECT_TRUE(log.Has({Tag("OPS00001")}));
}

// The file is written as the safe writes write (a root link at its name written through, another
// user's link refused, its target left), and a refusal says what was refused and why.
TEST(UtilJsonFile, ALinkAtTheNameIsWrittenThroughOnlyWhenItIsRoots) {
    zem::test_support::TempDir tmp("util-json");
    std::filesystem::create_directories(tmp.Path("part"));
    // The link points at a file that doesn't exist yet, so writing through it has to create the
    // target. The test needs root's rights: the link made here must belong to root, and the chown
    // below would fail otherwise.
    ASSERT_EQ(
        ::symlink(tmp.Path("part/customizations.json").c_str(), tmp.Path("customizations.json").c_str()), 0);
    const std::string victim = tmp.Write("victim", "not the agent's");
    ASSERT_TRUE(zem::test_support::PlantLink(victim, tmp.Path("planted.json")));
    std::filesystem::create_directories(tmp.Path("theirs"));
    ASSERT_EQ(::chown(tmp.Path("theirs").c_str(), 4321, 4321), 0);
    boost::property_tree::ptree tree;
    tree.put("alarm.threshold", 7);

    ASSERT_TRUE(Util::WriteJsonFile(tmp.Path("customizations.json"), tree));
    // Putting a new file in place by renaming it over the name would have replaced the link. It
    // has to survive, with the content in its target.
    EXPECT_TRUE(std::filesystem::is_symlink(tmp.Path("customizations.json")));
    boost::property_tree::ptree back;
    ASSERT_TRUE(Util::ParseJsonConfig(tmp.Path("part/customizations.json"), back));
    EXPECT_EQ(back, tree);

    zem::test_support::SyslogCapture log;
    EXPECT_FALSE(Util::WriteJsonFile(tmp.Path("planted.json"), tree));
    EXPECT_TRUE(log.Has({Tag("OPS00001"), "Refused to write json file " + tmp.Path("planted.json"),
                         "planted.json is a link of another user"}));
    EXPECT_EQ(ReadFile(victim), "not the agent's");
    // Here the name itself is free and the directory is the reason for the refusal, since its
    // owner could swap what lies in it.
    EXPECT_FALSE(Util::WriteJsonFile(tmp.Path("theirs/out.json"), tree));
    EXPECT_TRUE(log.Has({Tag("OPS00001"), "Refused to write json file " + tmp.Path("theirs/out.json"),
                         "theirs belongs to another user"}));
    // A refused write has the same error code as a failed parse, so only the text tells the two
    // apart.
    EXPECT_FALSE(log.Has({"Failed to parse json config"}));
}

}  // namespace
