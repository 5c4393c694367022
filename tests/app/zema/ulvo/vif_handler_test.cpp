// The VIF handler pool and flows end to end: the simulated daemon's attach and detach through the
// handler pool to the manager and the port operations (recording stand-ins of the components not
// in this tree yet) and back, the manager-answer table of the attach, admission of one VIF at a
// time, pre-created ports, a 40-request burst, idle retirement, and a stop that comes while a
// handler starts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "app/zema/core/zem_manager.h"
#include "app/zema/ulvo/handler_thread.h"
#include "app/zema/ulvo/resync_thread.h"
#include "framework/logger.h"
#include "platform/rix/workflow_recorder.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/thread_state.h"
#include "tests/fixtures/ulvo_link.h"

namespace zem::zema {
namespace {

using hostsim::TrevdReply;
using hostsim::TrevdSim;
using test_support::Eventually;
using test_support::kBoundedWait;
using test_support::Latch;

class VifHandlerTest : public UlvoLinkTest {};

TEST_F(VifHandlerTest, AttachAndDetachReachTheManagerAndThePortAndAnswerTheDaemon) {
    FillWorkingPeers();
    StartLink();
    TrevdReply reply = AskVif("attach-1", kOpAttachPort, "vif-1", "ls-1");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
    EXPECT_EQ(reply.header.payloadSize, 0u);
    EXPECT_TRUE(calls_.Has("attach vif-1 ls-1  /vm/a.cfg wait"));
    EXPECT_TRUE(calls_.Has("clear vif-1 tz=tz-1 lp= leave=lp-vif-1"));
    EXPECT_TRUE(calls_.Has("create lp-vif-1 vif-1 /vm/a.cfg block=1"));
    EXPECT_TRUE(calls_.Has("pending dvs-1 lp-vif-1 attach_port=true"));
    EXPECT_FALSE(IsVifInProcess("vif-1"));

    reply = AskVif("tovif-1", kOpAttachPortToVifUuid, "vif-2", "ls-1", "");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
    EXPECT_EQ(reply.Text(), "vif-2");
    EXPECT_TRUE(calls_.Has("create lp-vif-2 vif-2 braknic block=0"));

    reply = AskVif("detach-1", kOpDetachPort, "vif-1", "ls-1");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
    EXPECT_TRUE(calls_.Has("detach vif-1 ls-1"));
    EXPECT_TRUE(calls_.Has("pending dvs-1 port-vif-1 detach_port=true"));
    EXPECT_TRUE(calls_.Has("clear vif-1 tz=tz-1 lp=lp-vif-1 leave="));
}

TEST_F(VifHandlerTest, TheRequestSpanContinuesTheDaemonsTraceAndCarriesTheError) {
    rix::WorkflowRecorder::Reset();
    StartLink();
    auto payload = TrevdSim::VifPayload("vif-T", "ls-1", "/vm/t.cfg", 1010, std::string(32, '\x22'));
    TrevdReply reply = Ask(TrevdSim::MakeHeader("traced", kOpAttachPort, 1010), payload);
    EXPECT_EQ(reply.header.result, kNetworkOpFailure);
    bool found = false;
    for (const auto& span : rix::WorkflowRecorder::FinishedSpans()) {
        if (span.name != "HandlerThread.DoVifPortOperation") continue;
        found = true;
        EXPECT_EQ(span.trace.trace_id_high, 0x2222222222222222ull);
        EXPECT_EQ(span.tags.at("VIF"), "vif-T");
        EXPECT_EQ(span.tags.at("opId"), "traced");
        EXPECT_EQ(span.tags.at("error"), "true");
        EXPECT_EQ(span.tags.at("error-msg"), kMpSendError);
    }
    EXPECT_TRUE(found);
}

TEST_F(VifHandlerTest, AttachOutcomeFollowsTheManagerAnswer) {
    FillWorkingPeers();
    struct Case {
        const char* name;
        std::string error;
        std::string lp;
        bool portFound;
        uint32_t result;
        std::string text;
        bool created;
    } cases[] = {
        {"attached", "", "lp-x", true, kNetworkOpSuccess, "", true},
        {"attached without port", "", "", true, kNetworkOpSuccess, "", false},
        {"already attached", kMpAlreadyAttached, "lp-x", true, kNetworkOpFailure, kMpAlreadyAttached, false},
        {"unreachable, local port", kMpTimeoutError, "", true, kNetworkOpSuccess, "", false},
        {"unreachable, no port", kMpSendError, "", false, kNetworkOpFailure, kMpSendError, false},
        {"refused", "logical switch not found", "", true, kNetworkOpFailure, "logical switch not found",
         false},
    };
    // Read by the handler threads: published before each request goes out.
    std::atomic<const Case*> current{nullptr};
    Slots().mpAddVnicAttachment = [&](const std::string&, const std::string& vif, const std::string& ls,
                                      const std::string&, const std::string&, Thread&, bool,
                                      PortAttached& reply) {
        reply.error = current.load()->error;
        reply.vifUuid = vif;
        reply.lsUuid = ls;
        reply.lpUuid = current.load()->lp;
        reply.tzUuid = current.load()->lp.empty() ? "" : "tz-1";
    };
    Slots().findPortByVifUuid = [&](const std::string& vif, const std::string&, const std::string& flag,
                                    std::string&, std::string& dvsId, std::string& portKey) {
        calls_.Add("find " + vif + " " + flag);
        if (!current.load()->portFound) return -1;
        dvsId = "dvs-1";
        portKey = "port-" + vif;
        return 0;
    };
    StartLink();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current.store(&c);
        const std::string vif = "vif-case-" + std::to_string(++n);
        TrevdReply reply = AskVif("attach-" + std::to_string(n), kOpAttachPort, vif, "ls-1");
        EXPECT_EQ(reply.header.result, c.result);
        EXPECT_EQ(reply.Text(), c.text);
        EXPECT_EQ(calls_.Has("create lp-x " + vif + " /vm/a.cfg block=1"), c.created);
    }
    // The unreachable manager leaves "attach_port" pending on the VIF's own port.
    EXPECT_TRUE(calls_.Has("pending dvs-1 port-vif-case-4 attach_port=false"));
    // "Already attached" clears the VIF from the port the manager named.
    EXPECT_TRUE(calls_.Has("clear vif-case-3 tz=tz-1 lp=lp-x leave="));
}

TEST_F(VifHandlerTest, MissingComponentsFailTheRequestWithAClearText) {
    std::atomic<bool> helperReady{true};
    Slots().isZemaLumoReady = [&] { return helperReady.load(); };
    StartLink();
    TrevdReply reply = AskVif("attach-1", kOpAttachPort, "vif-1", "ls-1");
    EXPECT_EQ(reply.header.result, kNetworkOpFailure);
    EXPECT_EQ(reply.Text(), kMpSendError);
    helperReady = false;
    reply = AskVif("attach-2", kOpAttachPort, "vif-1", "ls-1");
    EXPECT_EQ(reply.Text(), kLumoNotReadyError);
}

TEST_F(VifHandlerTest, SecondRequestForAVifWaitsInAdmissionAndGivesUpAfter31Tries) {
    FillWorkingPeers();
    Latch release;
    std::atomic<bool> firstInside{false};
    auto attach = Slots().mpAddVnicAttachment;
    Slots().mpAddVnicAttachment = [&, attach](const std::string& opId, const std::string& vif,
                                              const std::string& ls, const std::string& lp,
                                              const std::string& pendo, Thread& waiter, bool wait,
                                              PortAttached& reply) {
        if (opId == "first") {
            firstInside = true;
            release.Wait();
        }
        attach(opId, vif, ls, lp, pendo, waiter, wait, reply);
    };
    StartLink();
    auto payload = TrevdSim::VifPayload("vif-A", "ls-1", "/vm/a.cfg");
    ASSERT_TRUE(sim_->SendRequest("first", kOpAttachPort, payload));
    ASSERT_TRUE(Eventually([&] { return firstInside.load(); }));
    TrevdReply reply = AskVif("second", kOpAttachPort, "vif-A", "ls-1");
    EXPECT_STREQ(reply.header.opId, "second");
    EXPECT_EQ(reply.Text(), kConcurrentVifError);
    EXPECT_EQ(clock_.CountSleeps(1000000), 30u);

    // A resync request for a VIF in process is refused at once, without sleeping.
    HandlerThread waiter(*handler_);
    Thread::ScopedLock lock(waiter);
    auto sync = std::make_shared<VifRequest>("sync-attach-0", true, "vif-A", "ls-1", "", "");
    waiter.DoVifPortOperation(sync);
    EXPECT_EQ(sync->error, kConcurrentVifError);
    EXPECT_EQ(clock_.CountSleeps(1000000), 30u);

    release.Open();
    ASSERT_TRUE(sim_->NextReply(reply, kBoundedWait));
    EXPECT_STREQ(reply.header.opId, "first");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
    EXPECT_TRUE(Eventually([] { return !IsVifInProcess("vif-A"); }));
}

TEST_F(VifHandlerTest, AnExceptionFromAFlowIsAnsweredAndReleasesTheVif) {
    FillWorkingPeers();
    std::atomic<bool> fail{true};
    auto attach = Slots().mpAddVnicAttachment;
    Slots().mpAddVnicAttachment = [&fail, attach](const std::string& opId, const std::string& vif,
                                                  const std::string& ls, const std::string& lp,
                                                  const std::string& pendo, Thread& waiter, bool wait,
                                                  PortAttached& reply) {
        if (fail) throw std::runtime_error("boom");
        attach(opId, vif, ls, lp, pendo, waiter, wait, reply);
    };
    StartLink();
    TrevdReply reply = AskVif("attach-1", kOpAttachPort, "vif-E", "ls-1");
    EXPECT_EQ(reply.header.result, kNetworkOpFailure);
    EXPECT_EQ(reply.Text(), "failed in process request: boom");
    EXPECT_FALSE(IsVifInProcess("vif-E"));
    // The handler stays in the pool and serves the next request.
    fail = false;
    reply = AskVif("attach-2", kOpAttachPort, "vif-E", "ls-1");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
}

TEST_F(VifHandlerTest, PreCreatedPortIsMatchedByVifAndSwitchAndNeverCreatedAgain) {
    FillWorkingPeers();
    StartLink();
    auto ports = std::make_shared<PreCreatedPortMap>();
    auto p = std::make_shared<VifRequest>("pre-0", true, "vif-P", "ls-1", "/vm/p.cfg", "lp-P");
    p->op = kVifTrevdAttachPortToVifUuid;
    p->preCreated = true;
    auto q = std::make_shared<VifRequest>("pre-1", true, "vif-Q", "ls-2", "/vm/q.cfg", "lp-Q");
    q->op = kVifTrevdAttachPortToVifUuid;
    q->preCreated = true;
    (*ports)["vif-P"] = p;
    (*ports)["vif-Q"] = q;
    std::string error;
    ASSERT_FALSE(handler_->PreCreateDvPorts(ports, false, error));

    TrevdReply reply = AskVif("attach-P", kOpAttachPortToVifUuid, "vif-P", "ls-1", "/vm/p.cfg");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
    EXPECT_EQ(reply.Text(), "vif-P");
    EXPECT_TRUE(calls_.Has("attach vif-P ls-1 lp-P /vm/p.cfg wait"));
    EXPECT_FALSE(calls_.Has("create lp-vif-P vif-P /vm/p.cfg block=1"));
    {
        ZEMA_SYNCHRONIZE(handler_->preCreatedLock);
        EXPECT_EQ(p->opId, "attach-P");
        EXPECT_EQ(ports->count("vif-P"), 0u);
    }

    reply = AskVif("attach-Q", kOpAttachPort, "vif-Q", "ls-9");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
    EXPECT_TRUE(calls_.Has("create lp-vif-Q vif-Q /vm/a.cfg block=1"));
    ZEMA_SYNCHRONIZE(handler_->preCreatedLock);
    EXPECT_EQ(ports->count("vif-Q"), 1u);
}

TEST_F(VifHandlerTest, BurstOfFortyStartsAtMostThirtyHandlersAndIdleOnesAreRetiredOneByOne) {
    FillWorkingPeers();
    Latch release;
    std::atomic<int> inside{0};
    HoldAttaches(release, inside);
    StartLink();
    for (int i = 0; i < 40; ++i) {
        const std::string id = std::to_string(i);
        ASSERT_TRUE(sim_->SendRequest("burst-" + id, kOpAttachPort,
                                      TrevdSim::VifPayload("vif-" + id, "ls-1", "/vm/b")));
    }
    ASSERT_TRUE(Eventually([&] { return inside.load() == 30 && handler_->PendingCount() == 10; }));
    EXPECT_EQ(handler_->StartedHandlerCount(), 30u);
    release.Open();
    std::set<std::string> answered;
    for (int i = 0; i < 40; ++i) {
        TrevdReply reply;
        ASSERT_TRUE(sim_->NextReply(reply, kBoundedWait));
        EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
        answered.insert(reply.header.opId);
    }
    EXPECT_EQ(answered.size(), 40u);
    ASSERT_TRUE(Eventually([&] { return handler_->FreeCount() == 30; }));

    handler_->DeleteIdlingThread();
    EXPECT_EQ(handler_->PoolSize(), 30u);
    clock_.Step(3601);
    for (size_t left = 29; left >= 1; --left) {
        handler_->DeleteIdlingThread();
        ASSERT_EQ(handler_->PoolSize(), left);
    }
    handler_->DeleteIdlingThread();
    EXPECT_EQ(handler_->PoolSize(), 1u);
    TrevdReply reply = AskVif("after", kOpAttachPort, "vif-after", "ls-1");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
}

// Forty requests, thirty handlers each in a manager wait that would last its whole time-out:
// the stop ends every wait at once, takes none of the ten pending requests (dropped with one
// INFO line that counts them), and the link ends within the bound. A stop is no fault: each cut
// attach leaves "attach_port" pending on its VIF's port, as an unreachable manager does, and
// nothing is logged as an ERROR.
TEST_F(VifHandlerTest, StopEndsTheManagerWaitsInFlightAndTakesNoPendingRequest) {
    Korvel::ZemManager::CreateInstance();
    Korvel::ManagerSlots().sendHostConfigMsgToSN = [](const tarvex::zem::switching::HostConfigMsg&,
                                                      const std::string&, std::string&) { return true; };
    FillWorkingPeers();
    std::atomic<int> inside{0};
    // The manager's wait, ended by the stop, and the result the manager gives such a call.
    Slots().mpAddVnicAttachment = [&](const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&, Thread& waiter, bool,
                                      PortAttached& reply) {
        ++inside;
        tarvex::zem::switching::HostConfigMsg msg;
        Korvel::ZemManager::GetInstance()->SN_RelayHostConfigMsg(&waiter, msg, "sn-1");
        reply.error = Korvel::kVifCallStopped;
    };
    test_support::SyslogCapture log;
    StartLink();
    for (int i = 0; i < 40; ++i) {
        const std::string id = std::to_string(i);
        ASSERT_TRUE(sim_->SendRequest("stop-" + id, kOpAttachPort,
                                      TrevdSim::VifPayload("vif-" + id, "ls-1", "/vm/b")));
    }
    ASSERT_TRUE(Eventually([&] {
        return inside.load() == 30 && handler_->PendingCount() == 10 &&
               Korvel::ZemManager::GetInstance()->PendingCount() == 30;
    }));
    const auto start = std::chrono::steady_clock::now();
    handler_->Stop();
    auto joined = std::async(std::launch::async, [&] { handler_->Join(); });
    ASSERT_TRUE(test_support::Ready(joined));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBoundedWait);
    EXPECT_EQ(inside.load(), 30);
    EXPECT_EQ(handler_->PendingCount(), 0u);
    EXPECT_EQ(log.Count("[10] queued VIF requests dropped at the stop"), 1u) << log.All();
    EXPECT_EQ(Korvel::ZemManager::GetInstance()->PendingCount(), 0u);
    size_t marked = 0;
    for (int i = 0; i < 40; ++i) {
        marked += calls_.Has("pending dvs-1 port-vif-" + std::to_string(i) + " attach_port=false") ? 1 : 0;
    }
    EXPECT_EQ(marked, 30u);
    EXPECT_EQ(log.Count("level=\"ERROR\""), 0u) << log.All();
    Korvel::ManagerSlots() = Korvel::ZemManagerSlots();
    Korvel::ZemManager::DeleteInstance();
}

// The seam of the next test: run once from inside the log line that names the handler the idle
// retirement chose.
std::function<void()> onRetireChoice;
void RetireChoiceHook(int, const char* message) {
    if (onRetireChoice && std::strstr(message, "idle over limit: to be removed") != nullptr) {
        auto run = std::move(onRetireChoice);
        onRetireChoice = nullptr;
        run();
    }
}

// A request that arrives while the retirement logs its choice goes to the other free handler:
// the retired one was already out of both pools, so it is never handed the request, never comes
// back to the free pool, and the pool goes on with one handler.
TEST_F(VifHandlerTest, ARequestArrivingDuringIdleRetirementNeverReachesTheRetiredHandler) {
    FillWorkingPeers();
    Latch release;
    std::atomic<int> inside{0};
    HoldAttaches(release, inside);
    StartLink();
    for (const char* id : {"two-1", "two-2"}) {
        ASSERT_TRUE(sim_->SendRequest(id, kOpAttachPort, TrevdSim::VifPayload(id, "ls-1", "/vm/b")));
    }
    ASSERT_TRUE(Eventually([&] { return inside.load() == 2; }));
    release.Open();
    for (int i = 0; i < 2; ++i) {
        TrevdReply reply;
        ASSERT_TRUE(sim_->NextReply(reply, kBoundedWait));
    }
    ASSERT_TRUE(Eventually([&] { return handler_->FreeCount() == 2 && handler_->PoolSize() == 2; }));

    onRetireChoice = [&] {
        auto message = std::make_shared<TrevdRequest>();
        message->header = TrevdSim::MakeHeader("during", kOpDetachPort, 0);
        handler_->AddVifRequest(std::make_shared<VifRequest>(message));
    };
    const int level = Logger::logLevel;
    Logger::logLevel = LOG_LEVEL_DEBUG;
    const Logger::SyslogFunction previous = Logger::SetSyslogFunction(&RetireChoiceHook);
    clock_.Step(3601);
    handler_->DeleteIdlingThread();
    Logger::SetSyslogFunction(previous);
    Logger::logLevel = level;
    ASSERT_FALSE(onRetireChoice) << "the retirement chose no handler";

    TrevdReply reply;
    ASSERT_TRUE(sim_->NextReply(reply, kBoundedWait));
    EXPECT_STREQ(reply.header.opId, "during");
    EXPECT_EQ(handler_->PoolSize(), 1u);
    ASSERT_TRUE(Eventually([&] { return handler_->FreeCount() == 1; }));
    EXPECT_EQ(handler_->FreeCount(), 1u);
    reply = AskVif("after", kOpAttachPort, "vif-after", "ls-1");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
}

// The seam of the next test. The holds are read with relaxed loads and written with relaxed
// stores: they give ThreadSanitizer no ordering between the threads, so that it sees only the
// ordering that the handler's own locks give.
struct StartingHolds {
    bool releaseAtGoingDown = false;  // the stop's "going down" line lets the starter go on
    std::atomic<pid_t> starter{0};    // the handler thread held at its "started" line
    std::atomic<pid_t> stopper{0};    // the thread that logged "going down"
    std::atomic<bool> letStarterOn{false};
};
StartingHolds* startingHolds = nullptr;

void StartingHook(int, const char* message) {
    StartingHolds* h = startingHolds;
    if (h == nullptr) return;
    if (std::strstr(message, "Handler thread [") != nullptr && std::strstr(message, "] started") != nullptr &&
        h->starter.load(std::memory_order_relaxed) == 0) {
        h->starter.store(test_support::ThreadId(), std::memory_order_relaxed);
        Eventually([h] { return h->letStarterOn.load(std::memory_order_relaxed); });
    } else if (std::strstr(message, "TrevdHandler going down") != nullptr) {
        h->stopper.store(test_support::ThreadId(), std::memory_order_relaxed);
        if (!h->releaseAtGoingDown) return;
        // The stop waits here until the starting handler went past its registration and waits
        // for a request.
        h->letStarterOn.store(true, std::memory_order_relaxed);
        const pid_t starter = h->starter.load(std::memory_order_relaxed);
        Eventually([starter] { return test_support::BlockedIn(starter, {SYS_futex}); });
    }
}

// The names of this process's threads that are VIF handlers.
std::vector<std::string> HandlerThreadsLeft() {
    std::vector<std::string> left;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name == "zema:Handler" || name == "zema:HdlrRdy")
            left.push_back(task.path().filename().string() + " " + name);
    }
    return left;
}

// A handler that another thread (here the test's, in the agent the vNIC-update server) starts
// for a queued request while the stop comes. Whether the stop takes it before it registers or it
// registers after the stop was asked but before the stop takes it, the stop stops, joins and
// deletes it: no handler thread outlives the stop. (Taken before it registers, the sanitizer
// build also sees the stop read the handler's thread handle only after its start wrote it.)
class VifHandlerStopWhileStarting : public UlvoLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VifHandlerStopWhileStarting, AHandlerStartingWhenTheStopComesIsStoppedWithTheOthers) {
    const bool registersBeforeTheTake = GetParam();
    FillWorkingPeers();
    Latch release;
    std::atomic<int> inside{0};
    HoldAttaches(release, inside);
    StartLink();
    StartingHolds holds;
    holds.releaseAtGoingDown = registersBeforeTheTake;
    startingHolds = &holds;
    const int level = Logger::logLevel;
    Logger::logLevel = LOG_LEVEL_INFO;
    const Logger::SyslogFunction previous = Logger::SetSyslogFunction(&StartingHook);
    // The first request holds the one handler in its attach; the second is queued and starts
    // a second handler, which waits at its first line.
    std::thread adder([&] {
        for (const char* id : {"starting-1", "starting-2"}) {
            auto message = std::make_shared<TrevdRequest>();
            message->payload = TrevdSim::VifPayload(id, "ls-1", "/vm/b");
            message->header =
                TrevdSim::MakeHeader(id, kOpAttachPort, static_cast<uint32_t>(message->payload.size()));
            handler_->AddVifRequest(std::make_shared<VifRequest>(message));
        }
    });
    EXPECT_TRUE(Eventually([&] { return inside.load() == 1; }));
    EXPECT_TRUE(Eventually([&] { return holds.starter.load(std::memory_order_relaxed) != 0; }))
        << "no second handler started";
    handler_->Stop();
    release.Open();
    if (!registersBeforeTheTake) {
        // The stop has taken the handlers and waits to join them: let the starter go on.
        EXPECT_TRUE(Eventually([&] {
            const pid_t stopper = holds.stopper.load(std::memory_order_relaxed);
            return stopper != 0 && test_support::BlockedIn(stopper, {SYS_futex});
        }));
        holds.letStarterOn.store(true, std::memory_order_relaxed);
    }
    auto joined = std::async(std::launch::async, [&] { handler_->Join(); });
    const bool stopped = test_support::Ready(joined);
    // A stop that did not end is ended by the agent's shutdown, which every wait of the link
    // watches, so that the failure reports instead of waiting for the join without bound.
    if (!stopped) Util::CloseShutdownPipe();
    holds.letStarterOn.store(true, std::memory_order_relaxed);
    adder.join();
    Logger::SetSyslogFunction(previous);
    Logger::logLevel = level;
    startingHolds = nullptr;
    ASSERT_TRUE(stopped) << "the stop did not end";
    EXPECT_EQ(HandlerThreadsLeft(), std::vector<std::string>{}) << "a handler thread outlived the stop";
}

INSTANTIATE_TEST_SUITE_P(Cases, VifHandlerStopWhileStarting, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "RegistersAfterTheStopWasAskedBeforeTheTake"
                                                           : "TakenBeforeItRegisters");
                         });

// The seam of the next test: the hand-over of a request to a free handler is held at its
// "assign HandlerThread" line until the stop either waits for it (blocked on a lock of the link)
// or has ended that handler. Relaxed, as above.
struct HandOverHolds {
    const TrevdHandler* link = nullptr;
    std::atomic<pid_t> handing{0};  // the thread held in the hand-over
    std::atomic<pid_t> stopper{0};  // the thread that logged "going down"
    std::atomic<bool> handlerEnded{false};
    std::atomic<bool> endedWhileHeld{false};
};
HandOverHolds* handOverHolds = nullptr;

void HandOverHook(int, const char* message) {
    HandOverHolds* h = handOverHolds;
    if (h == nullptr) return;
    if (std::strstr(message, "assign HandlerThread [") != nullptr &&
        h->handing.load(std::memory_order_relaxed) == 0) {
        h->handing.store(test_support::ThreadId(), std::memory_order_relaxed);
        Eventually([h] {
            const pid_t stopper = h->stopper.load(std::memory_order_relaxed);
            return h->handlerEnded.load(std::memory_order_relaxed) ||
                   (stopper != 0 && test_support::BlockedOnLockOf(stopper, h->link, sizeof(TrevdHandler)));
        });
        h->endedWhileHeld.store(h->handlerEnded.load(std::memory_order_relaxed), std::memory_order_relaxed);
    } else if (std::strstr(message, "TrevdHandler going down") != nullptr) {
        h->stopper.store(test_support::ThreadId(), std::memory_order_relaxed);
    } else if (std::strstr(message, "HandlerThread [") != nullptr && std::strstr(message, "] terminated")) {
        h->handlerEnded.store(true, std::memory_order_relaxed);
    }
}

// A request handed to the free handler just as the stop comes: the hand-over has taken the
// handler out of the free pool but not yet given it the request when the stop empties the pools.
// The stop waits for the hand-over before it stops and destroys that handler, so the hand-over
// never reaches a destroyed handler (the sanitizer build sees any such use).
TEST_F(VifHandlerTest, AHandOverUnderWayWhenTheStopComesEndsBeforeItsHandlerIsDestroyed) {
    StartLink();
    HandOverHolds holds;
    holds.link = handler_.get();
    handOverHolds = &holds;
    const int level = Logger::logLevel;
    Logger::logLevel = LOG_LEVEL_DEBUG;
    const Logger::SyslogFunction previous = Logger::SetSyslogFunction(&HandOverHook);
    std::thread adder([&] {
        auto message = std::make_shared<TrevdRequest>();
        message->header = TrevdSim::MakeHeader("handed", kOpDetachPort, 0);
        handler_->AddVifRequest(std::make_shared<VifRequest>(message));
    });
    EXPECT_TRUE(Eventually([&] { return holds.handing.load(std::memory_order_relaxed) != 0; }))
        << "the request was not handed to the free handler";
    handler_->Stop();
    auto joined = std::async(std::launch::async, [&] { handler_->Join(); });
    const bool stopped = test_support::Ready(joined);
    // A stop that did not end is ended by the agent's shutdown, which every wait of the link
    // watches, so that the failure reports instead of waiting for the join without bound.
    if (!stopped) Util::CloseShutdownPipe();
    adder.join();
    Logger::SetSyslogFunction(previous);
    Logger::logLevel = level;
    handOverHolds = nullptr;
    ASSERT_TRUE(stopped) << "the stop did not end";
    EXPECT_FALSE(holds.endedWhileHeld.load(std::memory_order_relaxed))
        << "the stop destroyed the handler while a request was being handed to it";
    EXPECT_TRUE(holds.handlerEnded.load(std::memory_order_relaxed));
    EXPECT_EQ(HandlerThreadsLeft(), std::vector<std::string>{});
}

// Idle retirement while another thread keeps queueing requests: a handler chosen for retirement
// is never handed a request and never comes back to the free pool, and every request is
// answered (the sanitizer builds see any use of a retired handler).
TEST_F(VifHandlerTest, IdleRetirementRacingNewRequestsNeverHandsOutARetiredHandler) {
    StartLink();
    constexpr int kRounds = 400;
    std::thread requests([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto message = std::make_shared<TrevdRequest>();
            message->header = TrevdSim::MakeHeader("race-" + std::to_string(i), kOpDetachPort, 0);
            handler_->AddVifRequest(std::make_shared<VifRequest>(message));
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        clock_.Step(3601);
        handler_->DeleteIdlingThread();
        const TrevdHandler::PoolCounts counts = handler_->Counts();
        EXPECT_LE(counts.free, counts.pool) << "a retired handler stayed in the free pool";
    }
    requests.join();
    std::set<std::string> answered;
    for (int i = 0; i < kRounds; ++i) {
        TrevdReply reply;
        ASSERT_TRUE(sim_->NextReply(reply, kBoundedWait)) << "after " << i << " replies";
        EXPECT_EQ(reply.Text(), "missing payload in a vif request");
        answered.insert(reply.header.opId);
    }
    EXPECT_EQ(answered.size(), static_cast<size_t>(kRounds));
    const TrevdHandler::PoolCounts counts = handler_->Counts();
    EXPECT_LE(counts.free, counts.pool);
}

TEST_F(VifHandlerTest, DaemonRequestsDuringAResyncPassAreRecorded) {
    FillWorkingPeers();
    StartLink();
    {
        ZEMA_SYNCHRONIZE(ResyncShared().resyncLock);
        ResyncShared().resyncInProgress = true;
    }
    AskVif("a", kOpAttachPort, "vif-1", "ls-1");
    AskVif("d", kOpDetachPort, "vif-2", "ls-2");
    ZEMA_SYNCHRONIZE(ResyncShared().resyncLock);
    EXPECT_EQ(ResyncShared().resyncRecord["ls-1-vif-1"], "attach");
    EXPECT_EQ(ResyncShared().resyncRecord["ls-2-vif-2"], "detach");
    ResyncShared().resyncInProgress = false;
    ResyncShared().resyncRecord.clear();
}

}  // namespace
}  // namespace zem::zema
