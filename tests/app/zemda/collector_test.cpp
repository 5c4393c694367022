// The discovery agent against the real helper (hostsim/zemda/zemDaLumoDaemon.py) over its Unix
// socket: the helper started by PyDProcess, the full sync and updates read by the data
// collector and parsed, and the helper's faults (it dies, closes mid-answer, never says "done",
// sends an endless line or endless long lines, answers slowly). The management-plane side is a recording
// channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/zemda/da.h"
#include "app/zemda/data_collector.h"
#include "app/zemda/pyd_process.h"
#include "app/zemda/sync_data_parser.h"
#include "platform/runtime/asio_dispatcher.h"
#include "platform/runtime/asio_timer_factory.h"
#include "platform/runtime/manual_dispatcher.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/process_state.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zemda_support.h"

namespace ZemUlvoDa {
namespace {

using tarvex::zem::oxa::OxaMsg;
using zem::test_support::Eventually;
using zem::test_support::HelperControl;
using namespace std::chrono_literals;

// ZEM_BINARY_DIR is a string literal here, so wrapping it in std::string is what lets operator+
// append the script's path. The fault tests and both PyDProcess tests use this same path.
const std::string kHelper = std::string(ZEM_BINARY_DIR) + "/hostsim/zemda/zemDaLumoDaemon.py";

// What the machine sent towards the management plane (dispatcher thread writes, test reads).
class SentMessages : public ICommunicationHandler {
  public:
    void SendMsg(const OxaMsg& msg) override {
        std::lock_guard<std::mutex> lock(mu_);
        sent_.push_back(msg);
    }
    void SendSyncInitRequest() override {
        std::lock_guard<std::mutex> lock(mu_);
        ++syncInitRequests_;
    }
    void Unregister() override {}
    // Hands out a copy made under the lock, so the test can index it while the dispatcher thread
    // goes on sending. The copy ends with its expression, which is why the tests copy single
    // messages out of it.
    std::vector<OxaMsg> Sent() {
        std::lock_guard<std::mutex> lock(mu_);
        return sent_;
    }

  private:
    std::mutex mu_;
    std::vector<OxaMsg> sent_;
    int syncInitRequests_ = 0;
};

// Runs a Da against a real helper process. Events go in as calls of the Da's entry points on its
// dispatcher; results are read from the recorder sent_, the state name and the captured log. There
// is no SetUp, so a test calls StartDa itself or leaves da_ null.
class DaWithHelper : public ::testing::Test {
  protected:
    // The timeout is a string of seconds because it is pasted into the XML as it stands. The
    // inventory holds one VM with one NIC; with the host that makes three objects in the full
    // sync.
    void StartDa(const std::string& fetchFullSyncTimeout = "90") {
        dir_.Write("inventory.json",
                   R"({"vms": [{"moid": "vm-1", "extid": "ext-1", "name": "web-1",
                       "nics": [{"mac": "02:4b:7d:aa:00:01", "key": "4000", "lport": "lp-1"}]}]})");
        Da::Options options;
        options.configPath = dir_.Write(
            "zem-da.xml",
            "<config><zemda><CommunicationHandler><ackTimeout>1200</ackTimeout></CommunicationHandler>"
            "<DataCollector><fetchFullSyncTimeout>" +
                fetchFullSyncTimeout +
                "</fetchFullSyncTimeout><fetchUpdatesTimeout>60</fetchUpdatesTimeout>"
                "</DataCollector></zemda></config>");
        options.watchdog = false;
        options.helperRetryDelay = 100ms;
        options.helperSettleDelay = 100ms;
        PyDProcess::Options pyd;
        pyd.script = kHelper;
        // The --socket path has to be the one the collector connects to below, and the --control
        // path the one the tests hand to HelperControl.
        pyd.extraArgs = {"--socket",       dir_.Path("da.sock"),
                         "--control",      dir_.Path("ctl.sock"),
                         "--inventory",    dir_.Path("inventory.json"),
                         "--log",          dir_.Path("helper.log"),
                         "--updates-wait", "1"};
        pyd.errorLog = dir_.Path("zemDaLumo.err");
        pyd.killLog = dir_.Path("zemDaLumo.ps");
        pyd.killInterval = 50ms;
        pyd.beforeSpawn = 20ms;
        pyd.pidCheckInterval = 50ms;
        DaComponentFactory f;
        f.communicationHandler = [this](Da&) { return sent_; };
        f.dataCollector = [this](Da& da) {
            SyncDataParser::Options parser;
            // The fixture does not create this directory, so capability files of the test machine
            // do not get into the parsed objects.
            parser.capabilityDir = dir_.Path("no-capabilities/");
            return std::make_shared<DataCollector>(dispatcher_, da.timerFactory, da,
                                                   "unix:" + dir_.Path("da.sock"),
                                                   std::make_unique<SyncDataParser>(parser));
        };
        f.pyD = [pyd](Da& da) { return std::make_unique<PyDProcess>(da, da.timerFactory, pyd); };
        da_ = std::make_unique<Da>(dispatcher_, timers_, f, options);
        // Start runs on the test thread while the dispatcher has no thread yet. After RunAsync the
        // tests raise events through posted functions, which a single thread runs one after
        // another.
        ASSERT_TRUE(da_->Start());
        dispatcher_.RunAsync(1);
    }

    // The order matters. The dispatcher is ended and waited for before the test thread kills the
    // helper through pyD, and the Da is destroyed last, when no dispatcher thread is left to call
    // into it. da_ is null in a test that did not call StartDa.
    void TearDown() override {
        if (da_) {
            da_->Stop();
            dispatcher_.StopAndWait(false);
            da_->pyD->KillPriorPyD();
        }
        da_.reset();
    }

    // Runs `fn` on the Da's dispatcher and waits for it.
    void OnDispatcher(std::function<void(Da&)> fn) {
        // The promise is shared with the posted function, so it still exists if that function runs
        // after the wait below has given up.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        Da* da = da_.get();
        dispatcher_.Post([fn, done, da] {
            fn(*da);
            done->set_value();
        });
        if (!zem::test_support::Ready(ran))
            ADD_FAILURE() << "the dispatcher did not run the function in time";
    }

    // The machine changes state on the dispatcher thread, so the name is read there too; the read
    // then falls between two events and not inside a transition.
    std::string State() {
        std::string name;
        OnDispatcher([&](Da& da) { name = da.StateName(); });
        return name;
    }

    size_t Count(const std::string& part) { return syslog_.Count(part); }

    // Members are destroyed in reverse order: the Da first, then the timers and the dispatcher it
    // uses, then the files. The log capture goes last and still receives lines from the teardown.
    zem::test_support::SyslogCapture syslog_;
    zem::test_support::TempDir dir_{"zemdah"};
    zem::AsioDispatcher dispatcher_{"zemda-test"};
    zem::AsioTimerFactory timers_{dispatcher_};
    std::shared_ptr<SentMessages> sent_ = std::make_shared<SentMessages>();
    std::unique_ptr<Da> da_;
};

// Two things are held back here: the fetched full sync until SyncInit, and a later change until
// the ACK of the full sync. Each release sends one message before OnDispatcher returns, so the
// message counts need no polling.
TEST_F(DaWithHelper, FullSyncFromTheHelperGoesOutOnSyncInitAndAnUpdateAfterTheAck) {
    StartDa();
    OnDispatcher([](Da& da) { da.OnPmqClientRegAck(); });
    ASSERT_TRUE(Eventually([&] { return Count("Receiving a SyncInit from MP is pending") == 1; }, 20s));
    EXPECT_EQ(Count("pyD process id: ["), 1u);
    OnDispatcher([](Da& da) { da.OnSyncInit(); });
    ASSERT_EQ(sent_->Sent().size(), 1u);
    const OxaMsg full = sent_->Sent()[0];
    EXPECT_EQ(full.message_type(), tarvex::zem::oxa::FULL_SYNC);
    // The host, the VM and its NIC.
    ASSERT_EQ(full.inventory_objects_size(), 3);
    // The name joins the VM's extid and the NIC's key from the inventory: ext-1 and 4000 give
    // ext-1-4000.
    EXPECT_EQ(full.inventory_objects(2).vni().name(), "ext-1-4000");
    EXPECT_EQ(State(), "CollectUpdates");

    EXPECT_EQ(
        HelperControl(dir_.Path("ctl.sock"), "addvm vm-2 ext-2 db-2 02:4b:7d:aa:00:02 4000 lp-2 10.0.0.2"),
        "ok");
    // The full sync's ACK is still out, so the update is fetched and held. Waiting for this line
    // makes sure it has arrived before OnAck; an ACK that came first would find nothing to send,
    // and the count below would still be 1.
    ASSERT_TRUE(Eventually([&] { return Count("waiting for ack from MP to send updates") >= 1; }, 10s));
    OnDispatcher([](Da& da) { da.OnAck(); });
    ASSERT_EQ(sent_->Sent().size(), 2u);
    const OxaMsg update = sent_->Sent()[1];
    EXPECT_EQ(update.message_type(), tarvex::zem::oxa::UPDATES);
    // The VM, its NIC's description and its NIC's addresses.
    ASSERT_EQ(update.inventory_objects_size(), 3);
    EXPECT_EQ(update.inventory_objects(0).operation(), tarvex::zem::oxa::ENTER);
    EXPECT_EQ(update.inventory_objects(1).vni().name(), "ext-2-4000");
    ASSERT_EQ(update.inventory_objects(2).vni().ip_address_infos_size(), 1);
    EXPECT_EQ(update.inventory_objects(2).vni().ip_address_infos(0).ip_addresses(0), "10.0.0.2");
}

struct FaultCase {
    const char* name;
    const char* fault;         // control command for the first helper
    const char* fullSyncWait;  // fetchFullSyncTimeout in seconds
    const char* recovery;      // a line that shows how the machine noticed
};

// gtest finds PrintTo by argument-dependent lookup and prints the case's name in failures, where
// it would otherwise dump the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// DaWithHelper already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class HelperFaults : public DaWithHelper, public ::testing::WithParamInterface<FaultCase> {};

// The first helper misbehaves on the full sync; the agent restarts it and the new helper's full
// sync arrives.
TEST_P(HelperFaults, AgentRestartsTheHelperAndGetsAFullSync) {
    const FaultCase& c = GetParam();
    StartDa(c.fullSyncWait);
    dispatcher_.Post([&] { da_->OnPmqClientRegAck(); });
    // Retried because the helper may not be up yet; the fault counts as set once the control
    // socket answers ok.
    ASSERT_TRUE(Eventually([&] { return HelperControl(dir_.Path("ctl.sock"), c.fault) == "ok"; }, 20s));
    ASSERT_TRUE(Eventually([&] { return Count(c.recovery) >= 1; }, 30s)) << c.recovery;
    // This line needs a complete full sync, which the faulty helper did not deliver, so it shows
    // that a later helper's answer arrived.
    ASSERT_TRUE(Eventually([&] { return Count("Receiving a SyncInit from MP is pending") >= 1; }, 30s));
    EXPECT_GE(Count("pyD process id: ["), 2u) << "a second helper was started";
    EXPECT_EQ(State(), "CollectFullSync");
}

// NeverSaysDone gets a 2 s limit so that the fetch timeout fires within the test. The other rows
// keep 90 s, longer than the 30 s the test waits for the recovery line, so there the timeout
// cannot be what brought the recovery. 67108864 bytes is 64 * 1024 * 1024.
const FaultCase kFaults[] = {
    {"HelperDies", "fault die", "90", "Handling FetchFullSyncRwError Event in CollectFullSync State"},
    {"ClosesMidAnswer", "fault close", "90", "Handling FetchFullSyncRwError Event in CollectFullSync State"},
    {"NeverSaysDone", "fault nodone", "2", "Handling FetchFullSyncTimeout Event in CollectFullSync State"},
    {"EndlessLine", "fault endless", "90", "Handling FetchFullSyncRwError Event in CollectFullSync State"},
    {"EndlessLongLines", "fault longlines", "90", "Answer of PyD larger than 67108864 bytes, dropping it"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HelperFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             // gtest takes only letters, digits and underscores in these names,
                             // and they must differ within the suite, so new rows have to keep to
                             // that.
                             return std::string(info.param.name);
                         });

// A delay within the 90 s fetch limit must not count as a fault: a single process id shows that
// the first helper was kept.
TEST_F(DaWithHelper, SlowHelperIsWaitedFor) {
    StartDa();
    dispatcher_.Post([&] { da_->OnPmqClientRegAck(); });
    ASSERT_TRUE(
        Eventually([&] { return HelperControl(dir_.Path("ctl.sock"), "fault slow 1") == "ok"; }, 20s));
    ASSERT_TRUE(Eventually([&] { return Count("Receiving a SyncInit from MP is pending") == 1; }, 20s));
    EXPECT_EQ(Count("pyD process id: ["), 1u);
}

// Builds its own Da because the interpreter path must not exist. da_ stays null and TearDown does
// nothing, so the test has to stop this Da itself.
TEST_F(DaWithHelper, MissingHelperIsRetriedOnTimersWhileTheDispatcherStaysFree) {
    Da::Options options;
    options.configPath = dir_.Write("zem-da2.xml",
                                    "<config><zemda><CommunicationHandler><ackTimeout>10</ackTimeout>"
                                    "</CommunicationHandler><DataCollector><fetchFullSyncTimeout>9"
                                    "</fetchFullSyncTimeout><fetchUpdatesTimeout>6</fetchUpdatesTimeout>"
                                    "</DataCollector></zemda></config>");
    options.watchdog = false;
    options.helperRetryDelay = 50ms;
    PyDProcess::Options pyd;
    pyd.python = dir_.Path("no-such-python");
    pyd.beforeSpawn = 10ms;
    zem::AsioDispatcher dispatcher("zemda-missing");
    zem::AsioTimerFactory timers(dispatcher);
    DaComponentFactory f;
    f.communicationHandler = [this](Da&) { return sent_; };
    f.dataCollector = [&](Da& da) {
        return std::make_shared<DataCollector>(dispatcher, da.timerFactory, da,
                                               "unix:" + dir_.Path("none.sock"));
    };
    f.pyD = [pyd](Da& da) { return std::make_unique<PyDProcess>(da, da.timerFactory, pyd); };
    Da da(dispatcher, timers, f, options);
    ASSERT_TRUE(da.Start());
    dispatcher.RunAsync(1);
    dispatcher.Post([&] { da.OnPmqClientRegAck(); });
    // Three failures mean at least two retries, which come from the 50 ms timer.
    ASSERT_TRUE(Eventually([&] { return Count("Spawn zemDaLumo.py failed") >= 3; }, 10s));
    // Meanwhile the dispatcher answers at once.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> answered = ran->get_future();
    const auto t0 = std::chrono::steady_clock::now();
    dispatcher.Post([ran] { ran->set_value(); });
    ASSERT_TRUE(zem::test_support::Ready(answered)) << "the dispatcher did not answer";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The posted lambda refers to the local da, so the machine is stopped and the dispatcher ended
    // before da goes out of scope.
    da.Stop();
    dispatcher.StopAndWait(false);
}

}  // namespace
}  // namespace ZemUlvoDa

namespace ZemUlvoDa {
namespace {

// Another process that carries the helper's name (a helper of someone else, or a leftover) is
// never signalled: only the process this agent started is.
TEST(PyDProcessOwnership, OnlyTheStartedHelperIsSignalled) {
    zem::test_support::TempDir dir("zemdapyd");
    const pid_t foreign = ::fork();
    // In the child, execl returns only if it failed; _exit then ends the child without running the
    // test program's exit handlers.
    if (foreign == 0) {
        ::execl("/usr/bin/python3", "python3", kHelper.c_str(), "1", "--socket",
                dir.Path("other.sock").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(foreign, 0);
    // Right after exec the process still carries the interpreter's name. The test goes on once the
    // script has taken the helper's name, since a process with another name would prove nothing
    // here.
    ASSERT_TRUE(Eventually(
        [&] {
            std::ifstream comm("/proc/" + std::to_string(foreign) + "/comm");
            std::string name;
            std::getline(comm, name);
            return name == PyDProcess::kProcessName;
        },
        10s));
    zem::ManualTimerFactory timers;
    zem::ManualDispatcher dispatcher;
    Da::Options options;
    options.watchdog = false;
    Da da(dispatcher, timers, DaComponentFactory{}, options);
    PyDProcess pyd(da, timers, PyDProcess::Options{});
    // pyd has spawned nothing, so it has nothing to end, and the call succeeds although a process
    // with the helper's name is running.
    EXPECT_TRUE(pyd.KillPriorPyD()) << "no helper of this agent runs";
    EXPECT_EQ(::kill(foreign, 0), 0) << "the other process is alive";
    ::kill(foreign, SIGKILL);
    ::waitpid(foreign, nullptr, 0);
}

// The helper's stop with a process of its own: the stop ends the helper's whole group, and one
// that does not end on SIGTERM within the second (frozen, or deaf to it) gets SIGKILL, is reaped
// and logged.
TEST(PyDProcessStop, TheHelperAndWhatItStartedEndWhateverTheyDoWithSigterm) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        bool freeze;
        bool killed;
    };
    // A stopped process does not act on SIGTERM until it is continued, while SIGKILL ends it even
    // then. That is why the frozen helper reaches the kill without --ignore-term.
    const Case cases[] = {
        {"ends on SIGTERM", {"--child"}, false, false},
        {"ignores SIGTERM, as its child does", {"--child", "--ignore-term"}, false, true},
        {"frozen", {"--child"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zem::test_support::TempDir dir("zemdapyd");
        zem::test_support::SyslogCapture logs;
        zem::ManualTimerFactory timers;
        zem::ManualDispatcher dispatcher;
        Da::Options options;
        options.watchdog = false;
        Da da(dispatcher, timers, DaComponentFactory{}, options);
        PyDProcess::Options pydOptions;
        pydOptions.script = kHelper;
        pydOptions.extraArgs = {"--socket", dir.Path("da.sock"), "--log", dir.Path("helper.log")};
        pydOptions.extraArgs.insert(pydOptions.extraArgs.end(), c.faults.begin(), c.faults.end());
        pydOptions.errorLog = dir.Path("zemDaLumo.err");
        pydOptions.killLog = dir.Path("zemDaLumo.ps");
        PyDProcess pyd(da, timers, pydOptions);
        ASSERT_TRUE(pyd.Spawn());
        // Kept now, because KillPriorPyD resets pyd.pid() to -1.
        const pid_t helper = pyd.pid();
        // "child pid=HELPER CHILD", then "start pid=HELPER" once its socket listens.
        pid_t child = 0;
        ASSERT_TRUE(Eventually(
            [&] {
                std::ifstream log(dir.Path("helper.log"));
                bool started = false;
                for (std::string line; std::getline(log, line);) {
                    // rfind with position 0 tests for a prefix. The child's pid follows the last
                    // space: "child pid=100 200" gives 200. The log is read from its start on each
                    // try, so late lines are picked up by the next one.
                    if (line.rfind("child ", 0) == 0) child = std::stoi(line.substr(line.rfind(' ') + 1));
                    started = started || line.rfind("start ", 0) == 0;
                }
                return child > 0 && started;
            },
            10s));
        if (c.freeze) {
            ASSERT_EQ(::kill(helper, SIGSTOP), 0);
        }
        EXPECT_TRUE(pyd.KillPriorPyD());
        EXPECT_EQ(pyd.pid(), -1);
        // With WNOHANG, waitpid gives 0 for a child that still runs and the pid for one that ended
        // but was not yet reaped. -1 means the pid is no longer a child of this process, so the
        // stop has reaped it.
        EXPECT_EQ(::waitpid(helper, nullptr, WNOHANG), -1) << "the helper was not reaped";
        // The process belongs to the helper, so the test cannot wait for it; a zombie counts as
        // ended.
        EXPECT_TRUE(Eventually([&] { return zem::test_support::GoneOrZombie(child); }, 10s))
            << "its process " << child << " was left running";
        // Checked both ways: the line must be there after a SIGKILL and absent when SIGTERM was
        // enough.
        EXPECT_EQ(logs.Has({"pyD process [" + std::to_string(helper) +
                            "] did not end on SIGTERM within 1 s; killed"}),
                  c.killed);
    }
}

}  // namespace
}  // namespace ZemUlvoDa
