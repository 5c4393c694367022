// The discovery state machine on the manual clock: every (state, event) row of its table, as
// cases, with the components around the machine recording what it asked of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "app/zemda/da.h"
#include "app/zemda/da_state.h"
#include "platform/runtime/manual_dispatcher.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace ZemUlvoDa {
namespace {

using tarvex::zem::oxa::DcMsg;
using tarvex::zem::oxa::OxaMsg;
using namespace std::chrono_literals;

// What the machine asked of its components, in order.
struct Calls {
    // All recorders write to this one list, so the order of calls across components can be
    // checked.
    std::vector<std::string> log;
    std::vector<OxaMsg> sent;
    // This and updates point at the machine's own buffers, taken from the latest fetch call. A
    // test fills them as the collector would and then raises the success event. They are null
    // until the first fetch.
    OxaMsg* fullSync = nullptr;
    std::list<DcMsg>* updates = nullptr;
    std::function<void(bool)> pendingStart;
    int failStarts = 0;  // StartPyD attempts that fail before one succeeds
};

class RecordingChannel : public ICommunicationHandler {
  public:
    explicit RecordingChannel(Calls& c) : c_(c) {}
    void SendMsg(const OxaMsg& msg) override {
        c_.sent.push_back(msg);
        // The entry reads type/command/object count, with a dash for no command: a heartbeat is
        // SendMsg:1/3/0, a full sync of one object SendMsg:0/-/1.
        c_.log.push_back("SendMsg:" + std::to_string(msg.message_type()) + "/" +
                         (msg.has_command() ? std::to_string(msg.command()) : "-") + "/" +
                         std::to_string(msg.inventory_objects_size()));
    }
    void SendSyncInitRequest() override { c_.log.push_back("SendSyncInitRequest"); }
    void Unregister() override { c_.log.push_back("Unregister"); }

  private:
    Calls& c_;
};

// Records the requests and answers nothing. The test raises OnConnectSuccess,
// OnFetchUpdatesSuccess and the like itself, so it decides when and whether an answer comes.
class RecordingCollector : public IDataCollector {
  public:
    explicit RecordingCollector(Calls& c) : c_(c) {}
    void Connect() override { c_.log.push_back("Connect"); }
    void Close() override { c_.log.push_back("Close"); }
    void FetchFullSync(OxaMsg& msg) override {
        c_.fullSync = &msg;
        c_.log.push_back("FetchFullSync");
    }
    void FetchUpdates(std::list<DcMsg>& updates) override {
        c_.updates = &updates;
        c_.log.push_back("FetchUpdates");
    }

  private:
    Calls& c_;
};

class RecordingHelper : public IHelperProcess {
  public:
    explicit RecordingHelper(Calls& c) : c_(c) {}
    // done is called before StartPyD returns, so the machine's reaction begins inside the call.
    // With failStarts at 2 the first two calls report failure and the third success.
    void StartPyD(std::function<void(bool)> done) override {
        c_.log.push_back("StartPyD");
        if (c_.failStarts > 0) {
            --c_.failStarts;
            done(false);
            return;
        }
        done(true);
    }
    // Neither this nor CancelStart is recorded, so the expected actions of a row say nothing about
    // them.
    bool KillPriorPyD() override { return true; }
    void CancelStart() override {}

  private:
    Calls& c_;
};

class RecordingVmSink : public IVmConfigSink {
  public:
    explicit RecordingVmSink(Calls& c) : c_(c) {}
    void SyncVmConfigs(const OxaMsg& msg) override {
        c_.log.push_back("SyncVmConfigs:" + std::to_string(msg.message_type()));
    }

  private:
    Calls& c_;
};

// Times are in seconds. The heartbeat period is not in the file: it is the ACK timeout plus 600,
// here 1800.
constexpr const char* kConfig =
    "<config><zemda><CommunicationHandler><ackTimeout>1200</ackTimeout></CommunicationHandler>"
    "<DataCollector><fetchFullSyncTimeout>90</fetchFullSyncTimeout>"
    "<fetchUpdatesTimeout>60</fetchUpdatesTimeout></DataCollector></zemda></config>";

// Carries one object per DcMsg, so the number of updates queued equals the number of objects the
// machine sends for them.
DcMsg OneUpdate() {
    DcMsg dc;
    dc.set_message_type(4);
    dc.mutable_inventory_object()->set_operation(tarvex::zem::oxa::MODIFY);
    return dc;
}

// Holds the machine with recorders in place of its components. The To... functions build on one
// another, each raising the next event of the normal course, so a change to one moves the starting
// point of those that call it.
class DaMachine : public ::testing::Test {
  public:
    void SetUp() override {
        Da::Options options;
        options.configPath = dir_.Write("zem-da.xml", kConfig);
        options.watchdog = false;
        DaComponentFactory f;
        f.communicationHandler = [this](Da&) { return std::make_shared<RecordingChannel>(calls_); };
        f.dataCollector = [this](Da&) { return std::make_shared<RecordingCollector>(calls_); };
        f.pyD = [this](Da&) { return std::make_unique<RecordingHelper>(calls_); };
        f.vmConfigHandler = [this](Da&) { return std::make_unique<RecordingVmSink>(calls_); };
        da_ = std::make_unique<Da>(dispatcher_, timers_, f, options);
        ASSERT_TRUE(da_->Start());
    }

    // Runs posted work and the helper's settle wait, as the dispatcher would.
    void Settle() {
        // Posted work may arm the settle timer, and what that timer posts needs the second
        // RunPending. The 3 s are enough for the settle wait and far below the configured 60, 90
        // and 1200 s, so a freshly armed timer of those does not expire here.
        dispatcher_.RunPending();
        timers_.Advance(3s);
        dispatcher_.RunPending();
    }

    // CollectFullSync with the helper connected and the sync-init request out.
    void ToFullSyncConnected() {
        da_->OnPmqClientRegAck();
        Settle();
    }
    // ... and the full sync requested.
    void ToFullSyncFetching() {
        ToFullSyncConnected();
        // OnConnectSuccess makes the machine call FetchFullSync, which sets calls_.fullSync;
        // ToFullSyncFetched writes through that pointer and would hit null without this step.
        da_->OnConnectSuccess();
    }
    // ... and fetched, SYNC_INIT still awaited.
    void ToFullSyncFetched() {
        ToFullSyncFetching();
        // A success event on an untouched message counts as an empty full sync and is fetched
        // again. With the type set, even a message without objects is accepted, as two rows of the
        // table show.
        calls_.fullSync->set_message_type(tarvex::zem::oxa::FULL_SYNC);
        calls_.fullSync->add_inventory_objects()->set_operation(tarvex::zem::oxa::ENTER);
        da_->OnFetchFullSyncSuccess();
    }
    // ... SYNC_INIT taken before the full sync came.
    void ToFullSyncInitTaken() {
        ToFullSyncFetching();
        da_->OnSyncInit();
    }
    // CollectUpdates, the full sync sent and its ACK awaited.
    void ToUpdatesAwaitingAck() {
        ToFullSyncFetched();
        da_->OnSyncInit();
    }
    // CollectUpdates with the ACK in.
    void ToUpdatesIdle() {
        ToUpdatesAwaitingAck();
        da_->OnAck();
    }

    bool Armed(const zem::TimerHandle& t) const { return t && !t->IsDone(); }

    // da_ is declared last so that it is destroyed first, while the dispatcher, the timers and the
    // Calls it refers to still exist.
    zem::test_support::TempDir dir_{"zemda"};
    zem::ManualDispatcher dispatcher_;
    zem::ManualTimerFactory timers_;
    Calls calls_;
    std::unique_ptr<Da> da_;
};

// One cell of the state table: bring the machine to a state, raise one event, then compare the
// recorded calls, the state, the running timers and, where given, a log line.
struct Row {
    const char* name;
    void (DaMachine::*setup)();  // null: the fresh Init state
    std::function<void(Da&, Calls&)> event;
    std::vector<std::string> actions;
    const char* next;
    // Armed timers afterwards, as "a" ack, "h" heartbeat, "u" fetch updates, "f" fetch full sync.
    const char* armed;
    const char* logLine;  // a line the row must log; may be null
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class DaTable : public DaMachine, public ::testing::WithParamInterface<Row> {};

// The letters come in the fixed order a, h, u, f, so a row has to spell its set that way: ahu, not
// uah. A null handle counts as not armed, and so does one that is done.
std::string ArmedText(Da& da) {
    std::string s;
    auto on = [](const zem::TimerHandle& t) { return t && !t->IsDone(); };
    if (on(da.ackTimer)) s += "a";
    if (on(da.heartbeatTimer)) s += "h";
    if (on(da.fetchUpdatesTimer)) s += "u";
    if (on(da.fetchFullSyncTimer)) s += "f";
    return s;
}

TEST_P(DaTable, EventGivesActionsAndNextState) {
    const Row& row = GetParam();
    if (row.setup != nullptr) (this->*row.setup)();
    // Cuts off the calls made by the setup, so actions lists what the event caused, including what
    // follows while Settle runs.
    calls_.log.clear();
    zem::test_support::SyslogCapture syslog;
    zem::Logger::logLevel = zem::LOG_LEVEL_DEBUG;
    row.event(*da_, calls_);
    Settle();
    EXPECT_EQ(calls_.log, row.actions);
    EXPECT_EQ(da_->StateName(), row.next);
    EXPECT_EQ(ArmedText(*da_), row.armed);
    if (row.logLine != nullptr) {
        EXPECT_FALSE(syslog.MessagesContaining(row.logLine).empty()) << row.logLine;
    }
}

// Turns a parameterless entry point of Da into a row's event. The Calls argument is ignored
// because such an event brings no data with it.
auto Fire(void (Da::*entry)()) {
    return [entry](Da& da, Calls&) { (da.*entry)(); };
}

// A fetched update arrives from the helper, then its success event.
auto UpdateArrives() {
    return [](Da& da, Calls& c) {
        // updates is set by FetchUpdates, so this event fits only setups that have reached
        // CollectUpdates; before that the pointer is null.
        c.updates->push_back(OneUpdate());
        da.OnFetchUpdatesSuccess();
    };
}

// The rows show three ways back to a full sync. A failed or silent helper is closed, started again
// and connected. A missing ACK in CollectUpdates leaves the helper running: the machine just
// reconnects and asks for a SyncInit. A SyncInit in CollectUpdates reconnects too but sends no
// request, as the SyncInit is already there; no ACK timer runs then, and the fetch timer waits for
// the connect success.
const Row kRows[] = {
    {"InitClose",
     nullptr,
     Fire(&Da::OnPmqClientClose),
     {},
     "Init",
     "",
     "Event: PmqClientClose in Init state"},
    {"InitRegAck",
     nullptr,
     Fire(&Da::OnPmqClientRegAck),
     {"StartPyD", "Connect", "SendSyncInitRequest"},
     "CollectFullSync",
     "a",
     "DA FSM Tansition From:Init To:CollectFullSync"},
    {"InitSyncInitIsUnexpected",
     nullptr,
     Fire(&Da::OnSyncInit),
     {},
     "Init",
     "",
     "Unexpected Event: SyncInit in state: Init"},
    {"InitAckTimeoutIsUnexpected",
     nullptr,
     Fire(&Da::OnAckTimeout),
     {},
     "Init",
     "",
     "Unexpected Event: AckTimeOut in state: Init"},
    {"FullSyncClose",
     &DaMachine::ToFullSyncFetching,
     Fire(&Da::OnPmqClientClose),
     {"Close"},
     "Init",
     "",
     "DA FSM Tansition From:CollectFullSync To:Init"},
    {"FullSyncConnectSuccess",
     &DaMachine::ToFullSyncConnected,
     Fire(&Da::OnConnectSuccess),
     {"FetchFullSync"},
     "CollectFullSync",
     "af",
     nullptr},
    {"FullSyncConnectFailureRestartsHelper",
     &DaMachine::ToFullSyncConnected,
     Fire(&Da::OnConnectFailure),
     {"Close", "StartPyD", "Connect"},
     "CollectFullSync",
     "a",
     nullptr},
    {"SyncInitBeforeFullSync",
     &DaMachine::ToFullSyncFetching,
     Fire(&Da::OnSyncInit),
     {},
     "CollectFullSync",
     "f",
     "Full Sync Data not yet available"},
    {"SyncInitAfterFullSyncSends",
     &DaMachine::ToFullSyncFetched,
     Fire(&Da::OnSyncInit),
     {"SendMsg:0/-/1", "FetchUpdates", "SyncVmConfigs:0"},
     "CollectUpdates",
     "ahu",
     "Sent Full sync Data to MP, chunk message size: 1"},
    {"SecondSyncInitInFullSync",
     &DaMachine::ToFullSyncInitTaken,
     Fire(&Da::OnSyncInit),
     {},
     "CollectFullSync",
     "f",
     "No pending sync init in CollectFullSync State"},
    {"FullSyncFetchedBeforeSyncInitWaits",
     &DaMachine::ToFullSyncFetching,
     [](Da& da, Calls& c) {
         c.fullSync->set_message_type(tarvex::zem::oxa::FULL_SYNC);
         da.OnFetchFullSyncSuccess();
     },
     {},
     "CollectFullSync",
     "a",
     "Receiving a SyncInit from MP is pending"},
    {"FullSyncFetchedAfterSyncInitSends",
     &DaMachine::ToFullSyncInitTaken,
     [](Da& da, Calls& c) {
         // No objects are added, hence the count 0 in the expected SendMsg:0/-/0.
         c.fullSync->set_message_type(tarvex::zem::oxa::FULL_SYNC);
         da.OnFetchFullSyncSuccess();
     },
     {"SendMsg:0/-/0", "FetchUpdates", "SyncVmConfigs:0"},
     "CollectUpdates",
     "ahu",
     nullptr},
    {"EmptyFullSyncIsFetchedAgain",
     &DaMachine::ToFullSyncFetching,
     Fire(&Da::OnFetchFullSyncSuccess),
     {"FetchFullSync"},
     "CollectFullSync",
     "af",
     "Full sync message is empty, retrying to fetch full sync"},
    {"FullSyncAckTimeoutAsksAgain",
     &DaMachine::ToFullSyncConnected,
     Fire(&Da::OnAckTimeout),
     {"SendSyncInitRequest"},
     "CollectFullSync",
     "a",
     nullptr},
    {"FullSyncRwErrorRestartsHelper",
     &DaMachine::ToFullSyncFetching,
     Fire(&Da::OnFetchFullSyncRwError),
     {"Close", "StartPyD", "Connect"},
     "CollectFullSync",
     "a",
     nullptr},
    {"FullSyncTimeoutRestartsHelper",
     &DaMachine::ToFullSyncFetching,
     Fire(&Da::OnFetchFullSyncTimeout),
     {"Close", "StartPyD", "Connect"},
     "CollectFullSync",
     "a",
     nullptr},
    {"FullSyncAckIsUnexpected",
     &DaMachine::ToFullSyncFetching,
     Fire(&Da::OnAck),
     {},
     "CollectFullSync",
     "af",
     "Unexpected Event: Ack in state: CollectFullSync"},
    {"AckWithNothingPending",
     &DaMachine::ToUpdatesAwaitingAck,
     Fire(&Da::OnAck),
     {},
     "CollectUpdates",
     "hu",
     "No updates to send to MP"},
    {"SecondAckIsIgnored",
     &DaMachine::ToUpdatesIdle,
     Fire(&Da::OnAck),
     {},
     "CollectUpdates",
     "hu",
     "No pending Ack in CollectUpdates State"},
    {"UpdateWhileIdleIsSent",
     &DaMachine::ToUpdatesIdle,
     UpdateArrives(),
     {"SendMsg:1/-/1", "SyncVmConfigs:1", "FetchUpdates"},
     "CollectUpdates",
     "ahu",
     nullptr},
    {"UpdateDuringAckWaitIsHeld",
     &DaMachine::ToUpdatesAwaitingAck,
     UpdateArrives(),
     {"FetchUpdates"},
     "CollectUpdates",
     "ahu",
     "waiting for ack from MP to send updates"},
    {"UpdatesAckTimeoutResyncs",
     &DaMachine::ToUpdatesAwaitingAck,
     Fire(&Da::OnAckTimeout),
     {"Close", "Connect", "SendSyncInitRequest"},
     "CollectFullSync",
     "a",
     "DA FSM Tansition From:CollectUpdates To:CollectFullSync"},
    {"UpdatesFetchTimeoutRestartsHelper",
     &DaMachine::ToUpdatesIdle,
     Fire(&Da::OnFetchUpdatesTimeout),
     {"Close", "StartPyD", "Connect", "SendSyncInitRequest"},
     "CollectFullSync",
     "a",
     nullptr},
    {"UpdatesRwErrorRestartsHelper",
     &DaMachine::ToUpdatesIdle,
     Fire(&Da::OnFetchUpdatesRwError),
     {"Close", "StartPyD", "Connect", "SendSyncInitRequest"},
     "CollectFullSync",
     "a",
     nullptr},
    {"SyncInitInUpdatesReconnects",
     &DaMachine::ToUpdatesIdle,
     Fire(&Da::OnSyncInit),
     {"Close", "Connect"},
     "CollectFullSync",
     "",
     nullptr},
    {"HeartbeatTimeout",
     &DaMachine::ToUpdatesIdle,
     Fire(&Da::OnHeartbeatTimeout),
     {"SendMsg:1/3/0"},
     "CollectUpdates",
     "ahu",
     "Sent Heartbeat Msg to MP"},
    {"UpdatesClose",
     &DaMachine::ToUpdatesIdle,
     Fire(&Da::OnPmqClientClose),
     {"Close"},
     "Init",
     "",
     "DA FSM Tansition From:CollectUpdates To:Init"},
    {"UpdatesConnectSuccessIsUnexpected",
     &DaMachine::ToUpdatesIdle,
     Fire(&Da::OnConnectSuccess),
     {},
     "CollectUpdates",
     "hu",
     "Unexpected Event: ConnectSuccess in state: CollectUpdates"},
};

INSTANTIATE_TEST_SUITE_P(Rows, DaTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// An update message holds at most 1000 objects: the updates held while an ACK is awaited go out
// one message an ACK, 1000 held in one, 1001 in two.
struct HeldCase {
    size_t held;
    // Object count expected in the message that each ACK releases, in order.
    std::vector<int> messages;
};

class DaHeldUpdates : public DaMachine, public ::testing::WithParamInterface<HeldCase> {};

// With 1001 updates held, the first ACK sends 1000 objects and awaits its own ACK, the second
// sends the remaining 1, and the third finds nothing to send.
TEST_P(DaHeldUpdates, GoOutOnTheAckInBoundedMessages) {
    const HeldCase& c = GetParam();
    ToUpdatesAwaitingAck();
    // Filled straight into the machine's list, like one large answer of the helper. The full
    // sync's ACK is still out, so the success event sends nothing yet.
    for (size_t i = 0; i < c.held; ++i) calls_.updates->push_back(OneUpdate());
    da_->OnFetchUpdatesSuccess();
    // Drops the full sync that the setup sent, so sent[0] below is the first update message.
    calls_.sent.clear();
    for (size_t m = 0; m < c.messages.size(); ++m) {
        da_->OnAck();
        ASSERT_EQ(calls_.sent.size(), m + 1);
        EXPECT_EQ(calls_.sent[m].inventory_objects_size(), c.messages[m]);
        // The message just sent awaits its own ACK, which keeps the rest back until the next
        // round.
        EXPECT_TRUE(da_->pendingAck);
    }
    EXPECT_TRUE(da_->pendingUpdates.empty());
    da_->OnAck();
    EXPECT_EQ(calls_.sent.size(), c.messages.size()) << "nothing more to send";
}

INSTANTIATE_TEST_SUITE_P(Sizes, DaHeldUpdates,
                         ::testing::Values(HeldCase{1500, {1000, 500}}, HeldCase{1000, {1000}},
                                           HeldCase{1001, {1000, 1}}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) {
                             return std::to_string(info.param.held);
                         });

TEST_F(DaMachine, HeartbeatAndAckTimeoutFireOnTheClock) {
    ToUpdatesIdle();
    // The helper keeps answering "Updates" within its 60 s, so only the heartbeat and ACK count.
    auto answerFor = [this](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            // 59 s stays one second short of the fetch limit, and the success event starts the
            // next fetch with a new 60 s.
            timers_.Advance(59s);
            da_->OnFetchUpdatesSuccess();
        }
    };
    answerFor(30);  // 1770 s after the full sync
    calls_.log.clear();
    timers_.Advance(30s);  // the heartbeat period of 600 + 1200 s ends
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"SendMsg:1/3/0"}));
    EXPECT_TRUE(da_->pendingAck);
    // Answers the fetch that has been open for 30 s; otherwise the first 59 s step of the next
    // rounds would run it past its 60 s limit.
    da_->OnFetchUpdatesSuccess();
    calls_.log.clear();
    // 20 rounds make 1180 s and 21 make 1239 s, so the 1200 s ACK timeout falls into the last
    // round.
    answerFor(21);  // no ACK for the heartbeat within 1200 s
    EXPECT_EQ(da_->StateName(), "CollectFullSync");
    const std::vector<std::string> resync{"Close", "Connect", "SendSyncInitRequest"};
    ASSERT_GE(calls_.log.size(), resync.size());
    // The log also holds the FetchUpdates calls of the earlier rounds, so the resync is looked for
    // as an unbroken run inside it.
    EXPECT_TRUE(std::search(calls_.log.begin(), calls_.log.end(), resync.begin(), resync.end()) !=
                calls_.log.end());
}

TEST_F(DaMachine, HelperStartRetriesOnTimersWithoutBlocking) {
    calls_.failStarts = 2;
    da_->OnPmqClientRegAck();
    // The first attempt runs inside OnPmqClientRegAck, and the call returns after the failure; the
    // retries need the clock to move, one in each 2 s step.
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"StartPyD"}));
    timers_.Advance(2s);
    timers_.Advance(2s);
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"StartPyD", "StartPyD", "StartPyD"}));
    // Covers the settle wait after the successful start, at the end of which the machine connects
    // and sends its request.
    timers_.Advance(3s);
    EXPECT_EQ(calls_.log.back(), "SendSyncInitRequest");
}

TEST_F(DaMachine, CloseDuringHelperStartDropsTheStart) {
    calls_.failStarts = 1;
    da_->OnPmqClientRegAck();
    // The close arrives while a retry is due. The 10 s that follow are several retry delays long,
    // so a retry left armed would show up as a second StartPyD.
    da_->OnPmqClientClose();
    timers_.Advance(10s);
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"StartPyD", "Close"}));
    EXPECT_EQ(da_->StateName(), "Init");
}

TEST_F(DaMachine, TimerAfterStopOnlyLogs) {
    ToFullSyncConnected();
    zem::test_support::SyslogCapture syslog;
    // Sets the flag without calling Stop, which gives the situation of a timer that comes in while
    // the machine is already shutting down.
    da_->stopping = true;
    da_->OnAckTimeout();
    EXPECT_EQ(syslog.MessagesContaining("DA Stopping, ignoring AckTimeout").size(), 1u);
    EXPECT_EQ(calls_.log.back(), "SendSyncInitRequest");
    calls_.log.clear();
    // Stop unregisters the channel before it closes the collector, and afterwards no timer may be
    // armed.
    da_->Stop();
    dispatcher_.RunPending();
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"Unregister", "Close"}));
    EXPECT_EQ(ArmedText(*da_), "");
}

struct ConfigCase {
    const char* name;
    const char* body;  // inside <config><zemda>...</zemda></config>; null: no file
    bool ok;
    // Values in seconds expected after LoadConfig. They are compared after a failed load too, so a
    // failing row also fixes what remains in the members.
    uint32_t ack, heartbeat, fullSync, updates;
    const char* logLine;
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class DaConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(DaConfig, LoadsClampsAndFails) {
    const ConfigCase& c = GetParam();
    zem::test_support::TempDir dir("zemdacfg");
    Da::Options options;
    options.configPath = dir.Path("zem-da.xml");
    // body is written as the complete file; with null there is no file at configPath.
    if (c.body != nullptr) dir.Write("zem-da.xml", c.body);
    zem::ManualDispatcher d;
    zem::ManualTimerFactory t;
    Da da(d, t, DaComponentFactory{}, options);
    zem::test_support::SyslogCapture syslog;
    EXPECT_EQ(da.LoadConfig(), c.ok);
    EXPECT_EQ(da.ackTimeout, c.ack);
    EXPECT_EQ(da.heartbeatTimeout, c.heartbeat);
    EXPECT_EQ(da.fetchFullSyncTimeout, c.fullSync);
    EXPECT_EQ(da.fetchUpdatesTimeout, c.updates);
    if (c.logLine != nullptr) {
        EXPECT_FALSE(syslog.MessagesContaining(c.logLine).empty()) << c.logLine;
    }
}

// Adjacent string literals join into one document. The loader meets an XML comment and spaces
// around the ACK number and has to cope with both. upd is a whole element and not a number, so a
// row can leave that key out.
#define ZEMDA_CFG(ack, full, upd)                                              \
    "<config><!-- c --><zemda><CommunicationHandler><ackTimeout> " ack         \
    " </ackTimeout></CommunicationHandler>"                                    \
    "<DataCollector><fetchFullSyncTimeout>" full "</fetchFullSyncTimeout>" upd \
    "</DataCollector></zemda></config>"

// The heartbeat is the ACK timeout plus 600: 3600 gives 4200. An ACK timeout of 3601 or -1 becomes
// 600, so the heartbeat becomes 1200. A failed load keeps what was read before the failure: with
// the last key missing, ack 100 and full sync 80 stay, while the heartbeat remains 1800. With
// "ten" the first key already fails, so the 80 after it is not taken and 90 remains.
const ConfigCase kConfigs[] = {
    {"AckAt3600Kept", ZEMDA_CFG("3600", "91", "<fetchUpdatesTimeout>61</fetchUpdatesTimeout>"), true, 3600,
     4200, 91, 61, nullptr},
    {"AckAbove3600Clamped", ZEMDA_CFG("3601", "90", "<fetchUpdatesTimeout>60</fetchUpdatesTimeout>"), true,
     600, 1200, 90, 60, nullptr},
    {"NegativeAckClamped", ZEMDA_CFG("-1", "90", "<fetchUpdatesTimeout>60</fetchUpdatesTimeout>"), true, 600,
     1200, 90, 60, nullptr},
    {"MissingKeyFails", ZEMDA_CFG("100", "80", ""), false, 100, 1800, 80, 60,
     "Error occurred while loading property DataCollector.fetchUpdatesTimeout, setting it to default value "
     "60"},
    {"NotAnIntegerFails", ZEMDA_CFG("ten", "80", ""), false, 1200, 1800, 90, 60,
     "Error occurred while loading property CommunicationHandler.ackTimeout"},
    {"NoFileFails", nullptr, false, 1200, 1800, 90, 60, "Error occurred while loading properties file"},
    {"NoZemdaElementFails", "<config><other/></config>", false, 1200, 1800, 90, 60,
     "Error occurred while loading properties file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DaConfig, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ZemUlvoDa

namespace ZemUlvoDa {
namespace {

// The watchdog: a dispatcher that runs nothing for the stall limit is reported once per stall.
TEST(DaWatchdog, BlockedDispatcherIsReportedOncePerStall) {
    zem::test_support::SyslogCapture syslog;
    zem::test_support::TempDir dir("zemdawd");
    zem::ManualDispatcher dispatcher;
    zem::ManualTimerFactory timers;
    Da::Options options;
    options.configPath = dir.Write("zem-da.xml", kConfig);
    // Puts the watchdog on the manual timers, so Advance drives it, while its probe on the
    // dispatcher still waits for RunPending.
    options.watchdogOnDaTimers = true;
    int stalls = 0;
    options.onStall = [&stalls] { ++stalls; };
    Calls calls;
    DaComponentFactory f;
    f.communicationHandler = [&](Da&) { return std::make_shared<RecordingChannel>(calls); };
    f.dataCollector = [&](Da&) { return std::make_shared<RecordingCollector>(calls); };
    f.pyD = [&](Da&) { return std::make_unique<RecordingHelper>(calls); };
    Da da(dispatcher, timers, f, options);
    ASSERT_TRUE(da.Start());
    // Nothing runs the dispatcher: its probe waits.
    timers.Advance(std::chrono::seconds(1000));
    EXPECT_EQ(stalls, 1);
    EXPECT_EQ(syslog.MessagesContaining("DA is blocked since").size(), 1u);
    timers.Advance(std::chrono::seconds(1000));
    EXPECT_EQ(stalls, 1) << "the same stall is reported once";
    // Lets the waiting probe run, which ends the first stall. The queue is then left alone again,
    // so the next 1000 s make a second one.
    dispatcher.RunPending();
    timers.Advance(std::chrono::seconds(1000));
    EXPECT_EQ(stalls, 2) << "a new stall after the dispatcher ran";
    // Ends the watchdog while the Da, the timers and the dispatcher it works with still exist.
    da.dispatcherMonitor.reset();
}

}  // namespace
}  // namespace ZemUlvoDa
