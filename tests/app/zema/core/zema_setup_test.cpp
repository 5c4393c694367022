// The set-up steps of the host-switch agent: the helper link's login, the signal dispositions
// (SIGINT and SIGTERM left to the start-up code), the handler's start with its failure code, the
// unused-DAXO question and the uuid text.
#include "app/zema/core/zema_setup.h"

#include <gtest/gtest.h>

#include <csignal>

#include "app/zema/common/runnable.h"
#include "app/zema/core/zema_app.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel {
namespace {

class ZemaSetupTest : public ::testing::Test {
  protected:
    void SetUp() override { AppSlots() = ZemaAppSlots(); }
    void TearDown() override { AppSlots() = ZemaAppSlots(); }
    test_support::SyslogCapture log;
};

TEST_F(ZemaSetupTest, SetUpLogsInAsTheAgentsUser) {
    std::string user = "none";
    std::string password = "none";
    int result = 0;
    AppSlots().startHelperLink = [&](const std::string& u, const std::string& p) {
        user = u;
        password = p;
        return result;
    };
    EXPECT_EQ(zem::Korvel::SetUp(), 0);
    EXPECT_EQ(user, "zem-user");
    EXPECT_EQ(password, "");
    result = -1;
    EXPECT_EQ(zem::Korvel::SetUp(), -1);
    EXPECT_EQ(log.Count("failed to start lumoHandler"), 1u);
}

TEST_F(ZemaSetupTest, SignalsLeaveInterruptAndTerminateToTheStartUpCode) {
    struct sigaction before_int {};
    struct sigaction before_term {};
    sigaction(SIGINT, nullptr, &before_int);
    sigaction(SIGTERM, nullptr, &before_term);
    SetupSignals();
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before_int.sa_handler);
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before_term.sa_handler);
    for (int ignored : {SIGPIPE, SIGHUP, SIGTSTP, SIGCONT, SIGUSR1, SIGUSR2}) {
        sigaction(ignored, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << ignored;
    }
    // SIGHUP has no effect now.
    ASSERT_EQ(std::raise(SIGHUP), 0);
    EXPECT_FALSE(TerminationRequested());
    SignalHandler(SIGUSR1);
    EXPECT_FALSE(TerminationRequested());
    SignalHandler(SIGTERM);
    EXPECT_TRUE(TerminationRequested());
}

TEST_F(ZemaSetupTest, SwitchHandlerStartLoadsTheCachesFirstAndReportsItsFailure) {
    std::vector<std::string> order;
    AppSlots().updateCacheMap = [&] { order.push_back("cache"); };
    AppSlots().updateMmodeCache = [&] { order.push_back("mmode"); };
    AppSlots().startSwitchHandler = [&] {
        order.push_back("start");
        return 0;
    };
    EXPECT_EQ(StartSwitchHandler(), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"cache", "mmode", "start"}));
    AppSlots().updateMmodeCache = [] { throw zema::Exception("pthread_create", 11); };
    EXPECT_EQ(StartSwitchHandler(), -1);
    EXPECT_EQ(log.Count("failed to start switchHandler: pthread_create"), 1u);
    AppSlots().updateMmodeCache = nullptr;
    AppSlots().startSwitchHandler = [] { return -1; };
    EXPECT_EQ(StartSwitchHandler(), -1);
}

TEST_F(ZemaSetupTest, UnusedDaxoOnlyForAnExactOk) {
    for (const auto& [reply, expected] : std::vector<std::pair<std::string, bool>>{
             {"ok", true}, {"ok ", false}, {"OK", false}, {"", false}}) {
        SCOPED_TRACE(reply);
        std::string command;
        AppSlots().invokeHelperCommand = [&, reply = reply](const std::string& c, std::string& out) {
            command = c;
            out = reply;
            return 0;
        };
        EXPECT_EQ(CheckUnusedDaxo(), expected);
        EXPECT_EQ(command, "CheckUnusedDaxo()");
    }
    EXPECT_EQ(log.Count("Ulvo has unused-DAXO: yes"), 1u);
}

TEST_F(ZemaSetupTest, UuidMessageAsText) {
    tarvex::zem::UuidMsg uuid;
    uuid.set_left(0x0123456789abcdefULL);
    uuid.set_right(0xfedcba9876543210ULL);
    EXPECT_EQ(FormatUuidMsg(uuid), "01234567-89ab-cdef-fedc-ba9876543210");
}

}  // namespace
}  // namespace zem::Korvel
