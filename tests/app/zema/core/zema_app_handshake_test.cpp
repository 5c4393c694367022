// The controller-list hand-shake between the agent's start and the start-up code, and the
// agent's I/O context: made once however many threads ask first, run by one IOServiceThread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/zema/core/zema_app.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel {
namespace {

using test_support::Eventually;

TEST(ZemaAppHandshakeTest, WaiterReturnsOnceTheControllerListHasStarted) {
    AsioZemProvider provider{boost::property_tree::ptree(), "zema-handshake-test"};
    ZemaApp* app = ZemaApp::CreateInstance(&provider, nullptr);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        app->WaitForControllerListAppStart();
        returned = true;
    });
    // Still waiting: nothing has started.
    EXPECT_FALSE(Eventually([&] { return returned.load(); }, std::chrono::milliseconds(100)));
    app->NotifyControllerListAppStarted();
    waiter.join();
    EXPECT_TRUE(returned.load());
    // A wait after the start returns at once.
    app->WaitForControllerListAppStart();
    EXPECT_EQ(app->GetStartOutcome(), ZemaApp::StartOutcome::kStarted);
    ZemaApp::DestroyInstance();
}

TEST(ZemaAppHandshakeTest, FirstCallsFromManyThreadsMakeOneIoContext) {
    test_support::SyslogCapture log;
    log.AtLevel(LOG_LEVEL_DEBUG);
    std::vector<boost::asio::io_context*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &ZemaApp::GetGlobalIoService(); });
    for (std::thread& t : threads) t.join();
    for (boost::asio::io_context* context : seen) EXPECT_EQ(context, seen[0]);
    std::atomic<bool> ran{false};
    boost::asio::post(ZemaApp::GetGlobalIoService(), [&] { ran = true; });
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
    EXPECT_TRUE(Eventually([&] { return log.Count("IOServiceThread started") == 1; }));
    ZemaApp::StopGlobalIoThread();
    EXPECT_EQ(log.Count("deleted IOServiceThread."), 1u);
    // Stopping again finds nothing to stop.
    ZemaApp::StopGlobalIoThread();
    EXPECT_EQ(log.Count("deleted IOServiceThread."), 1u);
}

// After the stop the context stays (a late poster gets the same one, never a freed one) and
// stays stopped: what is posted then does not run and no second thread is made, until the next
// start resumes it.
TEST(ZemaAppHandshakeTest, APostAfterTheStopMakesNoSecondThread) {
    test_support::SyslogCapture log;
    log.AtLevel(LOG_LEVEL_DEBUG);
    boost::asio::io_context* first = &ZemaApp::GetGlobalIoService();
    EXPECT_TRUE(Eventually([&] { return log.Count("IOServiceThread started") == 1; }));
    ZemaApp::StopGlobalIoThread();
    EXPECT_EQ(log.Count("deleted IOServiceThread."), 1u);
    std::atomic<bool> late{false};
    EXPECT_EQ(&ZemaApp::GetGlobalIoService(), first);
    boost::asio::post(ZemaApp::GetGlobalIoService(), [&] { late = true; });
    // No thread was made for the late post: there is nothing to stop.
    ZemaApp::StopGlobalIoThread();
    EXPECT_EQ(log.Count("deleted IOServiceThread."), 1u);
    EXPECT_FALSE(late.load());
    ZemaApp::ResumeGlobalIoService();
    std::atomic<bool> resumed{false};
    boost::asio::post(ZemaApp::GetGlobalIoService(), [&] { resumed = true; });
    EXPECT_TRUE(Eventually([&] { return resumed.load(); }));
    EXPECT_EQ(log.Count("IOServiceThread started"), 2u);
    EXPECT_EQ(&ZemaApp::GetGlobalIoService(), first);
    ZemaApp::StopGlobalIoThread();
}

// Work for the I/O thread around a stop never runs after the agent's next start, where what it
// holds (the stopped start's application object) may be gone: work posted while the I/O is
// stopped is dropped at once, and work still queued when the stop came is dropped with it.
TEST(ZemaAppHandshakeTest, WorkOfAStoppedStartNeverRunsAfterTheNextStart) {
    ZemaApp::ResumeGlobalIoService();
    test_support::Latch release;
    std::atomic<bool> queued{false};
    std::atomic<bool> late{false};
    std::atomic<bool> resumed{false};
    ASSERT_TRUE(ZemaApp::PostToGlobalIo([&] { release.Wait(); }));
    ASSERT_TRUE(ZemaApp::PostToGlobalIo([&] { queued = true; }));
    // The stop waits for the work that runs; the posts after it are refused.
    std::thread stopper([] { ZemaApp::StopGlobalIoThread(); });
    EXPECT_TRUE(Eventually([&] { return !ZemaApp::PostToGlobalIo([&] { late = true; }); }));
    release.Open();
    stopper.join();
    ZemaApp::ResumeGlobalIoService();
    ASSERT_TRUE(ZemaApp::PostToGlobalIo([&] { resumed = true; }));
    EXPECT_TRUE(Eventually([&] { return resumed.load(); }));
    ZemaApp::StopGlobalIoThread();
    EXPECT_FALSE(queued.load()) << "work queued before the stop ran after the next start";
    EXPECT_FALSE(late.load()) << "work posted while stopped ran after the next start";
}

}  // namespace
}  // namespace zem::Korvel
