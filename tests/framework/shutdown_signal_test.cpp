/*
 * Sends real SIGTERM and SIGINT to the test process and checks what a ShutdownSignalWatcher does
 * with them. Install takes a callback that stops the provider, and its bool result decides whether
 * the stop line is logged. Handling is asynchronous, so the tests wait with Eventually for a log
 * line or a counter, then call Uninstall before checking the final results. Signal handlers belong
 * to the whole process, so a second watcher is refused while one is installed.
 */
#include "framework/signals/shutdown_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/runtime/thread_name.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem {
namespace {

using test_support::Eventually;

using test_support::SyslogCapture;

// Index of the first captured message containing `part`, or -1.
int IndexOf(const std::vector<std::string>& messages, const std::string& part) {
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

class ShutdownSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownSignalTest, HandlesTheSignalOutsideSignalContextInOrder) {
    const int signo = GetParam();
    SyslogCapture capture;
    Logger::logLevel = LOG_LEVEL_INFO;
    std::atomic<int> stops{0};
    std::atomic<bool> onSignalThread{false};
    const std::thread::id self = std::this_thread::get_id();
    ShutdownSignalWatcher watcher;
    ASSERT_TRUE(watcher.Install([&] {
        // True if the callback ran on the test's own thread, the one that sends the signal.
        onSignalThread = std::this_thread::get_id() == self;
        ++stops;
        return true;
    }));
    ASSERT_EQ(kill(getpid(), signo), 0);
    ASSERT_TRUE(Eventually([&] { return !capture.MessagesContaining("done.").empty(); }));
    watcher.Uninstall();

    EXPECT_EQ(stops.load(), 1);
    EXPECT_FALSE(onSignalThread.load()) << "the stop must run on the watcher thread";
    const auto messages = capture.Messages();
    const std::string n = std::to_string(signo);
    int received = IndexOf(messages, "Signal " + n + " received.");
    int stopped = IndexOf(messages, "Zem provider stopped.");
    int done = IndexOf(messages, "Signal " + n + " done.");
    // A missing line has index -1, so this chain fails on absence as well as on wrong order: with
    // received at 0, stopped must be at least 1.
    ASSERT_GE(received, 0);
    ASSERT_GT(stopped, received);
    ASSERT_GT(done, stopped);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, ShutdownSignalTest, ::testing::Values(SIGTERM, SIGINT));

TEST(ShutdownSignal, NoProviderLogsNoStopLine) {
    SyslogCapture capture;
    Logger::logLevel = LOG_LEVEL_INFO;
    ShutdownSignalWatcher watcher;
    ASSERT_TRUE(watcher.Install([] { return false; }));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    // SIGTERM is 15. The stop line would come before this one, so its absence can be checked once
    // this has appeared.
    ASSERT_TRUE(Eventually([&] { return !capture.MessagesContaining("Signal 15 done.").empty(); }));
    watcher.Uninstall();
    EXPECT_TRUE(capture.MessagesContaining("Zem provider stopped.").empty());
}

TEST(ShutdownSignal, OneWatcherAtATimeAndUninstallRestoresTheDefault) {
    ShutdownSignalWatcher first;
    ASSERT_TRUE(first.Install([] { return true; }));
    ShutdownSignalWatcher second;
    EXPECT_FALSE(second.Install([] { return true; }));
    first.Uninstall();
    first.Uninstall();  // harmless

    struct sigaction current;
    // A null new action only reads the current one.
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    // With no watcher the handler is inert.
    HandleShutdownSignal(SIGTERM);

    // An earlier refusal does not spoil the object: it can install once the first has let go.
    EXPECT_TRUE(second.Install([] { return true; }));
}

TEST(ShutdownSignal, EverySignalIsHandledAgain) {
    SyslogCapture capture;
    Logger::logLevel = LOG_LEVEL_INFO;
    std::atomic<int> stops{0};
    ShutdownSignalWatcher watcher;
    ASSERT_TRUE(watcher.Install([&] {
        ++stops;
        return true;
    }));
    // Pending signals of one number may merge, so each is sent once the last was handled.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(kill(getpid(), i % 2 ? SIGINT : SIGTERM), 0);
        ASSERT_TRUE(Eventually([&] { return stops.load() == i + 1; }));
    }
    // The last wait ends when the callback counts, which is before " done." is logged, so the
    // total of five relies on Uninstall letting that signal finish.
    watcher.Uninstall();
    EXPECT_EQ(capture.MessagesContaining(" done.").size(), 5u);
}

TEST(ShutdownSignal, SetThreadNameNamesTheCallingThread) {
    std::string seen;
    std::thread t([&] {
        SetThreadName("korvel");
        seen = GetCurrentThreadName();
    });
    // The join makes it valid to read seen without a lock.
    t.join();
    EXPECT_EQ(seen, "korvel");
}

}  // namespace
}  // namespace zem
