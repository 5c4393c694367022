// The login/logoff router on a manual clock: the threshold and the timer wake it, the
// management plane's acknowledgement (status, correlation id, none) decides each attempt, and
// the back-off grows, resets and never reaches 0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/login_logoff_router.h"
#include "proto/context_idfw.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"

namespace {

using namespace Ctxt;
using namespace std::chrono_literals;
using zem::test_support::Eventually;
using zem::test_support::SyslogCapture;
namespace idfwpb = tarvex::zem::context::idfw;

// Time moves only when the test steps it; a wait re-checks its condition every millisecond of
// real time, so the router notices a step at once.
struct ManualTime {
    std::atomic<int64_t> ms{0};
    RouterClock Clock() {
        RouterClock c;
        c.now = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
        };
        c.waitUntil = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::chrono::steady_clock::time_point) { cv.wait_for(lock, 1ms); };
        return c;
    }
    void Step(std::chrono::seconds s) {
        ms += std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
    }
};

class RouterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = CtxtChannel::GetInstance().SetTransport([this](const CtxtMsg& msg, bool) {
            ++sent_;
            lastCorrelation_ = msg.GetCorrelationId();
            lastEvents_ =
                static_cast<const idfwpb::LoginLogoffEventMsg*>(msg.GetPayload().get())->events_size();
            if (ack_ < -1) return 0;  // no acknowledgement
            idfwpb::LoginLogoffEventAckMsg ack;
            const int status = ack_.load();
            ack.set_status_code(status < 0 ? 0 : status);
            auto in = std::make_shared<CtxtMsg>();
            in->SetPayloadType("com.tarvex.zem.context.idfw.LoginLogoffEventAckMsg");
            in->SetPayloadBytes(ack.SerializeAsString());
            const uint64_t id = std::stoull(msg.GetCorrelationId());
            in->SetCorrelationId(std::to_string(status == -1 ? id - 1 : id));
            CtxtChannel::GetInstance().Deliver("IDFW-Vertical", in);
            return 0;
        });
        params_.CacheLimit = 10;
        params_.CacheThreshold = 50;
        params_.TimerInterval = 60;
        params_.AckTimeout = 10;
        params_.MaxBackoffCounter = 8;
    }
    void TearDown() override {
        router_.reset();
        CtxtChannel::GetInstance().SetTransport(previous_);
    }

    void Make() { router_ = std::make_unique<LoginLogoffInfoRouter>(params_, time_.Clock()); }

    void Add(int n, uint32_t type = 0) {
        for (int i = 0; i < n; ++i) {
            auto r = std::make_unique<LoginLogoffInfo>();
            r->sessionId = static_cast<uint32_t>(i);
            r->eventType = type;
            r->kqUuid = "4210cb2f1b2a4c6e8e3b5d2a9f0c1e7d";
            router_->GetListener()->OnLoginLogoffEvent(std::move(r));
        }
    }

    SyslogCapture log_{};
    ManualTime time_;
    CtxtClientParamBlock params_;
    std::unique_ptr<LoginLogoffInfoRouter> router_;
    std::atomic<int> sent_{0};
    std::atomic<int> lastEvents_{0};
    std::string lastCorrelation_;
    std::atomic<int> ack_{0};  // status to answer; -1: correlation id one off; -2: none
    CtxtChannel::Transport previous_;
};

TEST_F(RouterTest, TheThresholdWakesTheRouterAndTheTimerSendsTheRest) {
    Make();
    router_->Start();
    Add(5);  // 5 of 10 is not above 50 percent
    EXPECT_FALSE(Eventually([&] { return sent_.load() > 0; }, 100ms));
    Add(1);
    ASSERT_TRUE(Eventually([&] { return sent_.load() == 1; }));
    EXPECT_EQ(lastEvents_.load(), 6);
    EXPECT_EQ(lastCorrelation_, "0");
    Add(2);
    ASSERT_TRUE(Eventually([&] { return router_->Rounds() >= 1; }));
    EXPECT_EQ(sent_.load(), 1);
    time_.Step(60s);
    ASSERT_TRUE(Eventually([&] { return sent_.load() == 2; }));
    EXPECT_EQ(lastEvents_.load(), 2);
    EXPECT_EQ(lastCorrelation_, "1");
}

TEST_F(RouterTest, AcknowledgementsDecideEachAttempt) {
    Make();
    // Status 3: the batch stays pending and goes again, same correlation id, twice the interval.
    ack_ = 3;
    Add(2);
    router_->SendLoginLogoffInfo();
    EXPECT_TRUE(router_->Messenger().HasPending());
    EXPECT_EQ(router_->BackoffCounter(), 2u);
    EXPECT_EQ(lastCorrelation_, "0");
    ack_ = 0;
    router_->SendLoginLogoffInfo();
    EXPECT_EQ(lastCorrelation_, "0");
    EXPECT_EQ(lastEvents_.load(), 2);
    EXPECT_FALSE(router_->Messenger().HasPending());
    EXPECT_EQ(router_->BackoffCounter(), 1u);

    // One off: refused at once (CTX575), without waiting for the time-out.
    ack_ = -1;
    Add(1);
    router_->SendLoginLogoffInfo();
    EXPECT_EQ(log_.Count("CTX575"), 1u);
    EXPECT_TRUE(router_->Messenger().HasPending());

    // None: the attempt ends at the time-out.
    ack_ = -2;
    auto attempt = std::async(std::launch::async, [&] { router_->SendLoginLogoffInfo(); });
    ASSERT_TRUE(Eventually([&] { return sent_.load() == 4; }));
    EXPECT_EQ(attempt.wait_for(50ms), std::future_status::timeout);
    time_.Step(10s);
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(log_.Count("Ack from MP IDFW-Vertical timed out"), 1u);

    // An empty cache and nothing pending: nothing is sent.
    ack_ = 0;
    router_->SendLoginLogoffInfo();  // the pending batch, now acked
    const int sent = sent_.load();
    router_->SendLoginLogoffInfo();
    EXPECT_EQ(sent_.load(), sent);
    EXPECT_EQ(router_->BackoffCounter(), 1u);
}

TEST_F(RouterTest, BackOffDoublesResetsAndNeverReachesZero) {
    ack_ = 3;
    Make();
    Add(1);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 6; ++i) {
        router_->SendLoginLogoffInfo();
        seen.push_back(router_->BackoffCounter());
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{2, 4, 8, 16, 1, 2}));
    EXPECT_EQ(log_.Count("Reach the max retry"), 1u);

    router_.reset();
    params_.MaxBackoffCounter = 200;
    Make();
    Add(1);
    seen.clear();
    for (int i = 0; i < 12; ++i) {
        router_->SendLoginLogoffInfo();
        seen.push_back(router_->BackoffCounter());
    }
    // 128 doubles to 255 (the 8-bit counter's top), which passes 200: the count starts again.
    EXPECT_EQ(seen, (std::vector<uint32_t>{2, 4, 8, 16, 32, 64, 128, 255, 1, 2, 4, 8}));

    router_.reset();
    params_.MaxBackoffCounter = 0;
    Make();
    Add(1);
    router_->SendLoginLogoffInfo();
    router_->SendLoginLogoffInfo();
    EXPECT_EQ(sent_.load(), 5 + 11);  // MaxBackoffCounter 0 sends nothing
}

TEST_F(RouterTest, AFullCacheDropsTheOldestAndAStalePendingBatchIsCounted) {
    params_.CacheLimit = 3;
    params_.CacheThreshold = 100;
    Make();
    ack_ = 3;
    Add(3);
    router_->SendLoginLogoffInfo();
    EXPECT_TRUE(router_->Messenger().HasPending());
    Add(4);  // the fourth drops the oldest
    EXPECT_EQ(router_->Cache().Size(), 3u);
    EXPECT_EQ(log_.Count("CTX571"), 1u);
    EXPECT_FALSE(router_->Cache().IsThresholdReached());
    ack_ = 0;
    router_->SendLoginLogoffInfo();  // full: a fresh batch replaces the pending one
    EXPECT_EQ(lastEvents_.load(), 3);
    EXPECT_EQ(lastCorrelation_, "1");
    EXPECT_EQ(log_.Count("Dropping 3 unacknowledged login/logoff events"), 1u);
}

TEST_F(RouterTest, CheckAckTable) {
    Make();
    Add(1);
    router_->SendLoginLogoffInfo();  // correlation id 0 used; the next is 1
    struct Row {
        const char* corr;
        int32_t status;
        bool want;
    } rows[] = {{"0", 0, true},
                {"0", 3, false},
                {"1", 0, false},
                {"", 0, true},
                {"x", 0, true},
                {"0abc", 0, true},
                {"18446744073709551615", 0, false}};
    for (const Row& r : rows) {
        EXPECT_EQ(router_->Messenger().CheckAck(r.corr, r.status, "e"), r.want) << r.corr << " " << r.status;
    }
}

}  // namespace
