// The app-init handshake: every state against every event, the answer wait and the retry
// back-off on a stepped clock, giving up, Master changes and stream loss in the middle of a
// handshake, duplicate and late answers, answers reported back from inside a send, and the
// timer driver on manual timer factories.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/appinit/app_init_machine.h"
#include "vekclient/appinit/app_init_timer_driver.h"
#include "vekclient/core/vek_client.h"

namespace zem {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test_support::SyslogCapture;
using Actions = std::vector<std::string>;

// The I/O side of the handshake as the per-service client would give it: records every call
// and answers sends as told.
class RecordingPort : public AppInitPort {
  public:
    // Not recorded, so the action lists do not show whether the machine asked.
    bool IsAppInitRequired() override { return required; }
    bool SendAppInitRequest(uint32_t seq) override {
        // Recorded before the hook runs, so whatever the hook sets off appears after the send.
        // Record has released the port's mutex by then, which lets the hook call back into the
        // machine and through it into this port.
        Record("send " + std::to_string(seq));
        if (onSend) onSend(seq);
        return sendOk;
    }
    void CancelAppInitCall(uint32_t seq) override { Record("cancel " + std::to_string(seq)); }
    void SendRegistrationAck() override {
        Record("ack");
        // As with the send, the hook runs after the entry is made and outside the mutex.
        if (onAck) onAck();
    }
    void SendCloseNotice() override { Record("close"); }

    Actions Take() {
        std::lock_guard<std::mutex> lock(mutex);
        Actions out;
        // Hands over the list and empties it in one step, so each check sees just the actions
        // since the previous Take.
        out.swap(actions);
        return out;
    }
    size_t Count(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const std::string& a : actions) n += a == what;
        return n;
    }

    // A test changes these settings between events; they are plain fields without a lock. An empty
    // hook means that the call is recorded and nothing more happens.
    bool required = true;
    bool sendOk = true;
    std::function<void(uint32_t)> onSend;
    std::function<void()> onAck;

  private:
    void Record(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        actions.push_back(what);
    }
    std::mutex mutex;
    Actions actions;
};

// With the default policy the first pause is 10 s, each further one doubles, and 30 s is the cap.
// The number of attempts is not limited.
AppInitOptions Options(RetryPolicy policy = RetryPolicy(10000, 30000, 2.0, RetryPolicy::kUnlimited)) {
    AppInitOptions o;
    o.appType = "SwitchingVertical";
    o.retryPolicy = policy;
    return o;
}

// A machine stepped by hand: `now` is the test's clock.
struct Stepped {
    explicit Stepped(AppInitOptions options = Options()) : machine(&port, std::move(options)) {}
    void Advance(nanoseconds by) {
        // The clock moves before Run, so a timer due exactly at the new time fires, and an attempt
        // made in that Run counts its own wait from there.
        now += by;
        machine.Run(now);
    }
    // counter() is the number the next attempt would take, so the latest one is one below it.
    // After "send 3" the counter is 4 and this gives 3.
    uint32_t Current() const { return machine.counter() - 1; }

    // Declared ahead of `machine`, which keeps a pointer to it, so the port is built first and
    // destroyed last.
    RecordingPort port;
    AppInitMachine machine;
    nanoseconds now{seconds(1000)};
};

// ---- The state table.

enum class From { kIdle, kWaitingForAnswer, kWaitingToRetry, kCompleted };

// Brings a fresh machine to `from`, with the counter at 3 before the first attempt (so an
// attempt made here carries 3), and leaves no recorded actions.
void Prepare(Stepped& s, From from) {
    // The link must be up, or a retry pause would end in Idle and not in a new attempt.
    s.machine.OnTnProxyUp();
    // The counter starts at 0 and each new Master adds one, which gives 3.
    for (int i = 0; i < 3; ++i) s.machine.OnNewMaster();
    switch (from) {
        case From::kIdle:
            break;
        case From::kWaitingForAnswer:
            s.machine.OnMasterStubReady(s.now);
            break;
        case From::kWaitingToRetry:
            // The failed send leads into the retry pause. Sending is made to work again
            // afterwards, so the attempt that ends the pause goes out.
            s.port.sendOk = false;
            s.machine.OnMasterStubReady(s.now);
            s.port.sendOk = true;
            break;
        case From::kCompleted:
            s.machine.OnMasterStubReady(s.now);
            s.machine.OnAnswer(3, true, s.now);
            break;
    }
    s.port.Take();
}

// A named step. The name goes into the trace of a failing row, and the function may change the
// port's settings too, which is harmless since each row has its own machine.
struct Event {
    const char* name;
    std::function<void(Stepped&)> apply;
};

const Event kStubReady{"master stub ready", [](Stepped& s) { s.machine.OnMasterStubReady(s.now); }};
const Event kStubReadyNoAppInit{"master stub ready, no app-init", [](Stepped& s) {
                                    s.port.required = false;
                                    s.machine.OnMasterStubReady(s.now);
                                }};
const Event kStubReadySendFails{"master stub ready, request not sent", [](Stepped& s) {
                                    s.port.sendOk = false;
                                    s.machine.OnMasterStubReady(s.now);
                                }};
// From Idle no request is open: the counter is 3, so this answers number 2. It still completes,
// because the machine judges an answer by its number and not by whether a request is waiting.
const Event kAnswerOk{"answer for the current number",
                      [](Stepped& s) { s.machine.OnAnswer(s.Current(), true, s.now); }};
const Event kAnswerFailed{"call failed for the current number",
                          [](Stepped& s) { s.machine.OnAnswer(s.Current(), false, s.now); }};
// One below the current number: 1 from Idle, 2 from the other three states, where request 3 has
// gone out.
const Event kAnswerStale{"answer for a stale number",
                         [](Stepped& s) { s.machine.OnAnswer(s.Current() - 1, true, s.now); }};
const Event kAfter10s{"10 s pass", [](Stepped& s) { s.Advance(seconds(10)); }};
// Applied during a retry pause, this covers the 10 s pause in a single Run. The new attempt's
// answer wait starts at the new time, so it does not run out in the same step and just "send 4" is
// seen.
const Event kAfter30s{"30 s pass", [](Stepped& s) { s.Advance(seconds(30)); }};
const Event kProxyDown{"proxy link lost", [](Stepped& s) { s.machine.OnTnProxyDown(); }};
const Event kProxyUp{"proxy link up", [](Stepped& s) { s.machine.OnTnProxyUp(); }};
const Event kNewMaster{"new Master zira", [](Stepped& s) { s.machine.OnNewMaster(); }};
const Event kStreamLost{"Master stream lost", [](Stepped& s) { s.machine.OnMasterStreamLost(); }};
const Event kClose{"Close", [](Stepped& s) { s.machine.OnClose(); }};

struct Row {
    From from;
    const Event* event;
    AppInitState to;
    Actions actions;
};

const char* FromName(From f) {
    switch (f) {
        case From::kIdle:
            return "Idle";
        case From::kWaitingForAnswer:
            return "Waiting for answer";
        case From::kWaitingToRetry:
            return "Waiting to retry";
        case From::kCompleted:
            return "Completed";
    }
    return "?";
}

TEST(AppInitStateTable, EveryStateAgainstEveryEvent) {
    using S = AppInitState;
    // Each row is exact: the actions must match in content and order. In "send 4", "cancel 3" the
    // new request leaves before the old call is cancelled. When request 4 cannot be sent, no
    // answer wait is armed, so "cancel 3" is missing. From Completed a new request goes out but
    // the state stays. A proxy link coming up also keeps Completed, while a link loss, a new
    // Master, a lost stream and a Close all go back to Idle.
    const Row rows[] = {
        // A new attempt: the next number (3 from Idle, else 4); arming its answer wait cancels a call whose
        // wait was set.
        {From::kIdle, &kStubReady, S::kWaitingForAnswer, {"send 3"}},
        {From::kWaitingForAnswer, &kStubReady, S::kWaitingForAnswer, {"send 4", "cancel 3"}},
        {From::kWaitingToRetry, &kStubReady, S::kWaitingForAnswer, {"send 4"}},
        {From::kCompleted, &kStubReady, S::kCompleted, {"send 4"}},
        // No app-init needed: acknowledged at once, whatever came before.
        {From::kIdle, &kStubReadyNoAppInit, S::kCompleted, {"ack"}},
        {From::kWaitingForAnswer, &kStubReadyNoAppInit, S::kCompleted, {"ack"}},
        {From::kWaitingToRetry, &kStubReadyNoAppInit, S::kCompleted, {"ack"}},
        {From::kCompleted, &kStubReadyNoAppInit, S::kCompleted, {"ack"}},
        // Not sent: the retry pause, never the answer wait; no retry once completed.
        {From::kIdle, &kStubReadySendFails, S::kWaitingToRetry, {"send 3"}},
        {From::kWaitingForAnswer, &kStubReadySendFails, S::kWaitingToRetry, {"send 4"}},
        {From::kWaitingToRetry, &kStubReadySendFails, S::kWaitingToRetry, {"send 4"}},
        {From::kCompleted, &kStubReadySendFails, S::kCompleted, {"send 4"}},
        // An answer for the current number completes, once.
        {From::kIdle, &kAnswerOk, S::kCompleted, {"ack"}},
        {From::kWaitingForAnswer, &kAnswerOk, S::kCompleted, {"ack"}},
        {From::kWaitingToRetry, &kAnswerOk, S::kCompleted, {"ack"}},
        {From::kCompleted, &kAnswerOk, S::kCompleted, {}},
        // A failed call for the current number waits to retry.
        {From::kIdle, &kAnswerFailed, S::kWaitingToRetry, {}},
        {From::kWaitingForAnswer, &kAnswerFailed, S::kWaitingToRetry, {}},
        {From::kWaitingToRetry, &kAnswerFailed, S::kWaitingToRetry, {}},
        {From::kCompleted, &kAnswerFailed, S::kCompleted, {}},
        // Stale numbers change nothing.
        {From::kIdle, &kAnswerStale, S::kIdle, {}},
        {From::kWaitingForAnswer, &kAnswerStale, S::kWaitingForAnswer, {}},
        {From::kWaitingToRetry, &kAnswerStale, S::kWaitingToRetry, {}},
        {From::kCompleted, &kAnswerStale, S::kCompleted, {}},
        // The retry pause (10 s) ends in a new attempt; the answer wait (30 s) too, cancelling
        // the call that never answered.
        {From::kIdle, &kAfter10s, S::kIdle, {}},
        {From::kWaitingForAnswer, &kAfter10s, S::kWaitingForAnswer, {}},
        {From::kWaitingToRetry, &kAfter10s, S::kWaitingForAnswer, {"send 4"}},
        {From::kCompleted, &kAfter10s, S::kCompleted, {}},
        {From::kIdle, &kAfter30s, S::kIdle, {}},
        {From::kWaitingForAnswer, &kAfter30s, S::kWaitingForAnswer, {"send 4", "cancel 3"}},
        {From::kWaitingToRetry, &kAfter30s, S::kWaitingForAnswer, {"send 4"}},
        {From::kCompleted, &kAfter30s, S::kCompleted, {}},
        // Resets.
        {From::kIdle, &kProxyDown, S::kIdle, {}},
        {From::kWaitingForAnswer, &kProxyDown, S::kIdle, {}},
        {From::kWaitingToRetry, &kProxyDown, S::kIdle, {}},
        {From::kCompleted, &kProxyDown, S::kIdle, {}},
        {From::kIdle, &kProxyUp, S::kIdle, {}},
        {From::kWaitingForAnswer, &kProxyUp, S::kIdle, {}},
        {From::kWaitingToRetry, &kProxyUp, S::kIdle, {}},
        {From::kCompleted, &kProxyUp, S::kCompleted, {}},
        {From::kIdle, &kNewMaster, S::kIdle, {}},
        {From::kWaitingForAnswer, &kNewMaster, S::kIdle, {}},
        {From::kWaitingToRetry, &kNewMaster, S::kIdle, {}},
        {From::kCompleted, &kNewMaster, S::kIdle, {}},
        {From::kIdle, &kStreamLost, S::kIdle, {"close"}},
        {From::kWaitingForAnswer, &kStreamLost, S::kIdle, {"close"}},
        {From::kWaitingToRetry, &kStreamLost, S::kIdle, {"close"}},
        {From::kCompleted, &kStreamLost, S::kIdle, {"close"}},
        {From::kIdle, &kClose, S::kIdle, {}},
        {From::kWaitingForAnswer, &kClose, S::kIdle, {}},
        {From::kWaitingToRetry, &kClose, S::kIdle, {}},
        {From::kCompleted, &kClose, S::kIdle, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(FromName(row.from)) + " + " + row.event->name);
        // A fresh machine and port per row, so settings changed by one event do not reach the next
        // row.
        Stepped s;
        Prepare(s, row.from);
        row.event->apply(s);
        // Names are compared so that a failure prints readable states. Wrapping one side in
        // std::string compares the text and not the two pointers.
        EXPECT_EQ(AppInitStateName(s.machine.state()), std::string(AppInitStateName(row.to)));
        EXPECT_EQ(s.port.Take(), row.actions);
        // Waiting states have exactly their own deadline ahead; the others none of the current
        // number.
        const auto answer = s.machine.timer(AppInitTimerKind::kAnswer);
        const auto retry = s.machine.timer(AppInitTimerKind::kRetry);
        // A range and not a fixed value, because the wait may be partly used up: set at 1000 s it
        // is due at 1030 s, and after the 10 s event 20 s of it are left.
        if (row.to == S::kWaitingForAnswer) {
            EXPECT_GT(answer.due, s.now);
            EXPECT_LE(answer.due, s.now + seconds(30));
            EXPECT_EQ(answer.seq, s.Current());
        }
        if (row.to == S::kWaitingToRetry) {
            // The pause belongs to the attempt that failed. If its number did not match the
            // current one, its expiry would be taken as stale.
            EXPECT_EQ(retry.seq, s.Current());
            EXPECT_GT(retry.due, s.now);
        }
    }
}

TEST(AppInitStateTable, StatesHaveTheirNames) {
    const std::pair<AppInitState, const char*> names[] = {
        {AppInitState::kIdle, "Idle"},
        {AppInitState::kWaitingForAnswer, "Waiting for answer"},
        {AppInitState::kWaitingToRetry, "Waiting to retry"},
        {AppInitState::kCompleted, "Completed"},
    };
    // EXPECT_STREQ compares characters; these names also serve the state table above.
    for (const auto& [state, name] : names) EXPECT_STREQ(AppInitStateName(state), name);
}

// ---- Sequence numbers.

TEST(AppInitSequence, FirstRequestNeverCarriesZero) {
    Stepped s;
    s.machine.OnTnProxyUp();
    // The counter is still 0 here. The attempt skips that value and takes 1.
    s.machine.OnMasterStubReady(s.now);  // no Master update advanced the counter first
    EXPECT_EQ(s.port.Take(), (Actions{"send 1"}));
    EXPECT_TRUE(s.machine.IsCurrentAppInitSeq(1));
}

TEST(AppInitSequence, SharesTheClientsCounter) {
    RecordingPort port;
    // The test keeps the counter and starts it at 7. The machine numbers its requests from it and
    // does not use one of its own.
    std::atomic<int32_t> counter{7};
    AppInitMachine machine(&port, Options(), &counter);
    machine.OnTnProxyUp();
    machine.OnMasterStubReady(nanoseconds(0));
    EXPECT_EQ(port.Take(), (Actions{"send 7"}));
    // The send moved the counter from 7 to 8 and this makes it 9, so the current number is 8.
    // Request 7 is stale although the machine was told nothing, and state() reports Idle for the
    // same reason.
    counter.fetch_add(1);  // the client advanced it without the handshake's lock
    EXPECT_FALSE(machine.IsCurrentAppInitSeq(7));
    EXPECT_EQ(machine.state(), AppInitState::kIdle);
    // The late answer is refused by its number, and no acknowledgement is sent.
    EXPECT_FALSE(machine.OnAnswer(7, true, nanoseconds(0)));
    EXPECT_TRUE(port.Take().empty());
}

TEST(AppInitSequence, CounterWrapsPastZero) {
    RecordingPort port;
    // The counter is signed while request numbers are unsigned, so -1 stands for the largest
    // number.
    std::atomic<int32_t> counter{-1};  // 0xFFFFFFFF unsigned
    AppInitMachine machine(&port, Options(), &counter);
    machine.OnTnProxyUp();
    machine.OnMasterStubReady(nanoseconds(0));
    // The send has moved the counter to 0, and 0 - 1 wraps to 0xFFFFFFFF, so this answer still
    // belongs to the current request. It fails, which starts a 10 s pause at time 0.
    machine.OnAnswer(0xFFFFFFFFu, false, nanoseconds(0));
    EXPECT_TRUE(machine.IsCurrentAppInitSeq(0xFFFFFFFFu));
    // The pause ends with the counter at 0. Zero is skipped, so the next request carries 1.
    machine.Run(seconds(10));
    EXPECT_EQ(port.Take(), (Actions{"send 4294967295", "send 1"}));
}

// ---- Answers.

TEST(AppInitAnswers, DuplicateAndLateAnswersAreIgnored) {
    SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    Stepped s;
    Prepare(s, From::kWaitingForAnswer);  // request 3
    s.Advance(seconds(30));               // no answer: request 4, call 3 cancelled
    EXPECT_EQ(s.port.Take(), (Actions{"send 4", "cancel 3"}));
    s.machine.OnNewMaster();                           // counter 6
    // A new Master leaves the wait of request 4 set, so sending 6 and arming its wait is what
    // cancels 4. The counter is now 7.
    s.machine.OnMasterStubReady(s.now);                // request 6
    EXPECT_FALSE(s.machine.OnAnswer(3, true, s.now));  // late answer of an expired attempt
    // The log gives the counter as the current value, which is the next number to use: 7, although
    // the open request is 6.
    EXPECT_EQ(cap.MessagesContaining("AppInit Sequence number has moved ahead seq (3), current (7)").size(),
              1u);
    EXPECT_TRUE(s.machine.OnAnswer(6, true, s.now));
    // Completion is reported once. A repeat of the accepted answer returns false and sends no
    // second "ack".
    EXPECT_FALSE(s.machine.OnAnswer(6, true, s.now));  // the same answer again
    EXPECT_EQ(s.port.Take(), (Actions{"send 6", "cancel 4", "ack"}));
    // Completion has cleared the answer wait and no retry is set, so nothing is left to fire in
    // the minute below.
    EXPECT_FALSE(s.machine.NextWakeup().has_value());
    s.Advance(seconds(60));
    EXPECT_TRUE(s.port.Take().empty());
}

TEST(AppInitAnswers, ExpiredWaitAfterCompletionOnlyLogs) {
    SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    Stepped s;
    Prepare(s, From::kWaitingForAnswer);  // 3 waits
    // With app-init no longer required, the next stub completes without sending. The wait of
    // request 3 stays armed, which is the state this test needs.
    s.port.required = false;
    s.machine.OnMasterStubReady(s.now);  // completes without touching the wait of 3
    EXPECT_EQ(s.port.Take(), (Actions{"ack"}));
    s.Advance(seconds(30));
    // The wait runs out against a completed handshake, so it is logged. No cancel, no new request
    // and no change of state follow.
    EXPECT_EQ(cap.MessagesContaining("WaitAppInitTimeout AppInit already completed (3)").size(), 1u);
    EXPECT_TRUE(s.port.Take().empty());
    EXPECT_EQ(s.machine.state(), AppInitState::kCompleted);
}

// ---- Back-off, give-up and the proxy link.

TEST(AppInitRetry, BackOffGrowsToItsCapAndRestartsAfterSuccess) {
    Stepped s;
    Prepare(s, From::kWaitingForAnswer);
    // Doubling gives 10 s, 20 s and then 40 s, which the cap cuts to 30 s; from there the pause
    // stays the same.
    const int64_t expectedMs[] = {10000, 20000, 30000, 30000};
    for (int64_t ms : expectedMs) {
        SCOPED_TRACE(ms);
        s.machine.OnAnswer(s.Current(), false, s.now);
        const auto retry = s.machine.timer(AppInitTimerKind::kRetry);
        ASSERT_EQ(s.machine.state(), AppInitState::kWaitingToRetry);
        EXPECT_EQ(retry.due - s.now, milliseconds(ms));
        // Moves to the exact due time. The attempt that goes out here is the one the next round
        // reports as failed.
        s.Advance(retry.due - s.now);  // the new attempt goes out
        EXPECT_EQ(s.machine.state(), AppInitState::kWaitingForAnswer);
    }
    EXPECT_TRUE(s.machine.OnAnswer(s.Current(), true, s.now));
    // The success above restarts the back-off, so a failure under the new Master waits 10 s again
    // and not 30 s.
    s.machine.OnNewMaster();
    s.machine.OnMasterStubReady(s.now);
    s.machine.OnAnswer(s.Current(), false, s.now);
    EXPECT_EQ(s.machine.timer(AppInitTimerKind::kRetry).due - s.now, milliseconds(10000));
}

TEST(AppInitRetry, SpentPolicyGivesUp) {
    SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    // A fixed pause of 1 s and two retries. With the first attempt that makes three sends, and the
    // third failure finds the policy spent.
    Stepped s(Options(RetryPolicy(1000, 1000, 1.0, 2)));
    s.machine.OnTnProxyUp();
    s.port.sendOk = false;
    s.machine.OnMasterStubReady(s.now);
    s.Advance(seconds(1));
    s.Advance(seconds(1));
    EXPECT_EQ(s.port.Take(), (Actions{"send 1", "send 2", "send 3"}));
    EXPECT_EQ(s.machine.state(), AppInitState::kIdle);
    // After giving up no timer remains, so the machine does not start again by itself.
    EXPECT_FALSE(s.machine.NextWakeup().has_value());
    EXPECT_EQ(cap.MessagesContaining("retries exhausted after 2 attempts, giving up app-init").size(), 1u);
    // The stub path starts it again, with a fresh back-off only after a success.
    s.port.sendOk = true;
    // Giving up does not block the handshake: a stub becoming ready still makes an attempt, and
    // its answer completes it.
    s.machine.OnMasterStubReady(s.now);
    EXPECT_TRUE(s.machine.OnAnswer(s.Current(), true, s.now));
}

TEST(AppInitRetry, RetryWithProxyDownStops) {
    SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    Stepped s;  // the proxy link was never reported up
    s.machine.OnNewMaster();
    s.port.sendOk = false;
    // The first attempt goes out although the link is not up. The link is checked when the retry
    // pause ends.
    s.machine.OnMasterStubReady(s.now);
    s.Advance(seconds(10));
    EXPECT_EQ(s.port.Take(), (Actions{"send 1"}));
    EXPECT_EQ(cap.MessagesContaining("WaitTnProxyTimeout : Not Connected with TnProxy").size(), 1u);
    // The retry is dropped and no timer is set again, so the handshake rests until another event
    // comes.
    EXPECT_EQ(s.machine.state(), AppInitState::kIdle);
    EXPECT_FALSE(s.machine.NextWakeup().has_value());
}

TEST(AppInitRetry, ProxyUpKeepsTheCurrentNumberAnswerable) {
    Stepped s;
    Prepare(s, From::kWaitingForAnswer);
    // Link-up drops the answer wait but does not advance the counter, so 3 remains the current
    // number and its answer still completes. A new Master does advance the counter and would make
    // the same answer stale.
    s.machine.OnTnProxyUp();
    EXPECT_FALSE(s.machine.NextWakeup().has_value());
    EXPECT_TRUE(s.machine.OnAnswer(3, true, s.now));
    EXPECT_EQ(s.port.Take(), (Actions{"ack"}));
}

// ---- Master change and stream loss in the middle of a handshake.

TEST(AppInitResets, MasterChangeDuringHandshake) {
    SyslogCapture cap;
    Logger::logLevel = LOG_LEVEL_INFO;
    Stepped s;
    Prepare(s, From::kWaitingForAnswer);  // 3 waits for the old Master
    s.machine.OnNewMaster();              // counter 5
    EXPECT_FALSE(s.machine.OnAnswer(3, true, s.now));
    // Request 3 took the counter to 4 and the new Master made it 5. The log prints that counter
    // value.
    EXPECT_EQ(cap.MessagesContaining("moved ahead seq (3), current (5)").size(), 1u);
    s.Advance(seconds(30));  // the old wait expires: stale, no new attempt
    // The expired wait is compared as its number plus one against the counter: 3 + 1 = 4 is not 5,
    // so no new attempt is made.
    EXPECT_EQ(cap.MessagesContaining("WaitAppInitTimeout seq (4) is not current (5)").size(), 1u);
    EXPECT_TRUE(s.port.Take().empty());
    s.machine.OnMasterStubReady(s.now);  // the new Master's stub
    EXPECT_TRUE(s.machine.OnAnswer(5, true, s.now));
    // The call of 3 is cancelled when the wait of request 5 is armed, and neither the Master
    // change nor the stale expiry cancels it.
    EXPECT_EQ(s.port.Take(), (Actions{"send 5", "cancel 3", "ack"}));
}

TEST(AppInitResets, StreamLossClosesAndIgnoresTheOldAnswer) {
    Stepped s;
    Prepare(s, From::kCompleted);
    s.machine.OnMasterStreamLost();
    EXPECT_EQ(s.port.Take(), (Actions{"close"}));
    EXPECT_FALSE(s.machine.completed());
    // Request 3 left the counter at 4 and the lost stream made it 5.
    s.machine.OnMasterStubReady(s.now);  // stub made again: request 5
    EXPECT_FALSE(s.machine.OnAnswer(3, true, s.now));
    EXPECT_TRUE(s.machine.OnAnswer(5, true, s.now));
    // There is no "cancel 3" because the wait of 3 had already ended with its answer.
    EXPECT_EQ(s.port.Take(), (Actions{"send 5", "ack"}));
}

TEST(AppInitResets, StreamLossDuringRetryPauseDropsIt) {
    Stepped s;
    Prepare(s, From::kWaitingToRetry);
    s.machine.OnMasterStreamLost();
    // The timer itself is cleared and not merely made stale, so the 30 s below bring no further
    // send.
    EXPECT_FALSE(s.machine.timer(AppInitTimerKind::kRetry).set);
    s.Advance(seconds(30));
    EXPECT_EQ(s.port.Take(), (Actions{"close"}));
}

TEST(AppInitResets, CloseMakesTheOpenRequestStale) {
    Stepped s;
    Prepare(s, From::kWaitingForAnswer);  // 3 waits
    s.machine.OnClose();
    // Close advances the counter from 4 to 5, and this is what turns the answer to 3 away.
    EXPECT_FALSE(s.machine.OnAnswer(3, true, s.now)) << "a feature that closed is not acknowledged";
    EXPECT_FALSE(s.machine.completed());
    s.machine.OnMasterStubReady(s.now);  // opened again: request 5
    EXPECT_TRUE(s.machine.OnAnswer(5, true, s.now));
    // No "cancel 3" here, unlike after a new Master: Close has dropped the wait of 3, so arming
    // the wait of 5 finds nothing to cancel.
    EXPECT_EQ(s.port.Take(), (Actions{"send 5", "ack"}));
}

TEST(AppInitRelay, AcknowledgesAtOnceWithoutARequest) {
    // The settings a SmartNIC relay client builds its handshake with.
    Stepped s(VekClientAppInitOptions("SwitchingVertical", true));
    // The port would ask for app-init, so an acknowledgement without a send shows that the options
    // decide.
    s.port.required = true;  // never asked
    s.machine.OnMasterStubReady(s.now);
    EXPECT_EQ(s.port.Take(), (Actions{"ack"}));
    // Completing this way uses up no sequence number.
    EXPECT_EQ(s.machine.counter(), 0u);
    EXPECT_EQ(s.machine.state(), AppInitState::kCompleted);
}

// ---- Calls back into the handshake from its own I/O.

TEST(AppInitReentry, AnswerReportedInsideTheSend) {
    struct Case {
        const char* name;
        bool success;
        bool closeToo;
        AppInitState to;
        Actions actions;
    };
    const Case cases[] = {
        {"success", true, false, AppInitState::kCompleted, {"send 1", "ack"}},
        {"failure", false, false, AppInitState::kWaitingToRetry, {"send 1"}},
        // Completed and closed before the acknowledgement went out: it is withheld.
        {"success then close", true, true, AppInitState::kIdle, {"send 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stepped s;
        s.machine.OnTnProxyUp();
        s.port.onSend = [&](uint32_t seq) {
            // The send step is still running, so the answer is put in a queue and handled once
            // that step is done. False therefore means "not completed by this call" and not
            // "refused".
            EXPECT_FALSE(s.machine.OnAnswer(seq, c.success, s.now));  // queued, not yet handled
            // Queued behind the answer. Both are handled before the acknowledgement goes out, so
            // the close takes effect first and "ack" is held back.
            if (c.closeToo) s.machine.OnClose();
        };
        s.machine.OnMasterStubReady(s.now);
        EXPECT_EQ(s.machine.state(), c.to);
        EXPECT_EQ(s.port.Take(), c.actions);
        // No answer wait may outlive an answer that came during its own send; left set, it would
        // later run out for a request already dealt with.
        EXPECT_FALSE(s.machine.timer(AppInitTimerKind::kAnswer).set);
    }
}

TEST(AppInitReentry, FeatureMayUseTheClientFromItsAcknowledgement) {
    Stepped s;
    s.port.required = false;
    bool seenCompleted = false;
    s.port.onAck = [&] {
        // The machine is already completed when the feature is told, so the feature may rely on
        // that inside its callback.
        seenCompleted = s.machine.completed();
        s.machine.OnClose();
    };
    s.machine.OnMasterStubReady(s.now);
    EXPECT_TRUE(seenCompleted);
    // The close made from inside the acknowledgement is not lost: it has been carried out by the
    // time OnMasterStubReady returns.
    EXPECT_EQ(s.machine.state(), AppInitState::kIdle);
}

// A send that throws leaves the handshake usable: later events of the same thread still run
// (they were queued behind the failed step for ever before).
TEST(AppInitReentry, AThrowingSendDoesNotStallLaterEvents) {
    Stepped s;
    s.machine.OnTnProxyUp();
    s.port.onSend = [&](uint32_t) {
        // The hook removes itself, so just the first send throws and the later attempt runs
        // normally.
        s.port.onSend = nullptr;
        throw std::runtime_error("send failed");
    };
    EXPECT_THROW(s.machine.OnMasterStubReady(s.now), std::runtime_error);
    // Discards the recorded send of the failed attempt, so the check below sees the next attempt
    // alone.
    s.port.Take();
    s.machine.OnNewMaster();
    s.machine.OnMasterStubReady(s.now);
    // The expected number is taken from the machine, so the test does not depend on which number
    // the failed attempt used up.
    EXPECT_EQ(s.port.Take(), Actions{"send " + std::to_string(s.Current())})
        << "the next attempt did not run";
    EXPECT_EQ(s.machine.state(), AppInitState::kWaitingForAnswer);
}

TEST(AppInitConcurrency, OneAcknowledgementForRacingAnswers) {
    // Repeated because the order in which the threads get in differs from round to round.
    for (int round = 0; round < 20; ++round) {
        Stepped s;
        Prepare(s, From::kWaitingForAnswer);
        std::atomic<int> completedHere{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // Threads 3 and 7 report a failure before their success. Handled first, the
                // failure starts a retry pause, from which a success for 3 still completes;
                // handled after the completion, it changes nothing. Either way one acknowledgement
                // is due.
                if (t % 4 == 3) s.machine.OnAnswer(3, false, s.now);
                if (s.machine.OnAnswer(3, true, s.now)) ++completedHere;
            });
        }
        // All threads must be done before the actions are taken, or a late "ack" would be missed.
        for (std::thread& t : threads) t.join();
        const Actions actions = s.port.Take();
        const size_t acks = std::count(actions.begin(), actions.end(), "ack");
        EXPECT_EQ(acks, 1u);
        // Exactly one of the eight callers is told that its answer completed the handshake.
        EXPECT_EQ(completedHere.load(), 1);
    }
}

// ---- The timer driver on manual timer factories.

TEST(AppInitTimerDriver, TimersRunOnTheirOwnFactories) {
    ManualTimerFactory answerClock;
    ManualTimerFactory retryClock;
    RecordingPort port;
    AppInitTimerDriver driver(&answerClock, &retryClock);
    AppInitMachine machine(&port, Options(), nullptr, &driver);
    // The machine takes the driver in its constructor, so the driver is built first and is given
    // the machine here, before the first event.
    driver.Attach(&machine);
    machine.OnTnProxyUp();
    machine.OnNewMaster();

    port.sendOk = false;
    machine.OnMasterStubReady(driver.Now());
    // A failed send arms the pause on the retry factory and leaves the answer factory empty.
    EXPECT_EQ(retryClock.PendingCount(), 1u);
    EXPECT_EQ(answerClock.PendingCount(), 0u);
    port.sendOk = true;
    // One millisecond short of the 10 s pause nothing new may go out; the list still holds just
    // the first send.
    retryClock.Advance(milliseconds(9999));
    EXPECT_EQ(port.Take(), (Actions{"send 1"}));
    retryClock.Advance(milliseconds(1));
    EXPECT_EQ(port.Take(), (Actions{"send 2"}));
    // The retry that went out has armed its answer wait on the other factory.
    EXPECT_EQ(answerClock.PendingCount(), 1u);

    answerClock.Advance(seconds(30));  // no answer: the next attempt at once
    EXPECT_EQ(port.Take(), (Actions{"send 3", "cancel 2"}));
    // The expired wait is replaced by that of request 3, so one timer is pending and not two.
    EXPECT_EQ(answerClock.PendingCount(), 1u);

    EXPECT_TRUE(machine.OnAnswer(3, true, driver.Now()));
    // The accepted answer also takes its timer off the factory.
    EXPECT_EQ(answerClock.PendingCount(), 0u);
    EXPECT_EQ(port.Take(), (Actions{"ack"}));

    machine.OnNewMaster();
    machine.OnMasterStubReady(driver.Now());
    // Request 3 left the counter at 4 and the new Master made it 5, the number of this request.
    machine.OnAnswer(5, false, driver.Now());
    EXPECT_EQ(retryClock.PendingCount(), 1u);
    machine.OnTnProxyDown();  // both dropped
    EXPECT_EQ(answerClock.PendingCount() + retryClock.PendingCount(), 0u);
    // Both clocks run well past the 10 s pause and the 30 s wait. With the timers dropped, the one
    // action is the send from before the link loss.
    retryClock.Advance(seconds(60));
    answerClock.Advance(seconds(60));
    EXPECT_EQ(port.Take(), (Actions{"send 5"}));
}

TEST(AppInitTimerDriver, DetachedDriverIgnoresTimers) {
    ManualTimerFactory clock;
    RecordingPort port;
    // One factory may serve both kinds of timer.
    AppInitTimerDriver driver(&clock, &clock);
    {
        AppInitMachine machine(&port, Options(), nullptr, &driver);
        driver.Attach(&machine);
        machine.OnTnProxyUp();
        machine.OnMasterStubReady(driver.Now());
        // Detached while the machine still exists, since it is destroyed at the end of this block
        // with its answer wait unfinished.
        driver.Detach();
    }
    // Goes past the 30 s answer wait of the destroyed machine. The detached driver must not call
    // into it, so no second send appears.
    clock.Advance(seconds(60));
    EXPECT_EQ(port.Take(), (Actions{"send 1"}));
}

}  // namespace
}  // namespace zem
