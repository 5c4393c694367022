// The IDS event engine against the simulated IDS engine (zem-idps-sim in process): datagrams
// through the real event socket, capture files in a real directory, the external-log listener
// over a real stream socket. The context channel's transport records what would reach the
// management plane.
#include "app/ctxteng/ids/ids_evt_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "app/ctxteng/ids/ids_client.h"
#include "app/ctxteng/ids/ids_event_convert.h"
#include "app/ctxteng/ids/ids_stats.h"
#include "hostsim/idps/idps_sim.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/context_ids.pb.h"
#include "proto/tarndb.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/log_line_gate.h"
#include "tests/fixtures/sanitizer.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/thread_state.h"

namespace IdsEvtEng {
namespace {

using tarvex::zem::context::ids::EventInfoMsg;
using tarvex::zem::context::ids::PcapInfoMsg;
using zem::hostsim::idps::AlertSpec;
using zem::hostsim::idps::IdpsSim;
using zem::test_support::Eventually;
namespace db = tarvex::zem::tarndb;

// What the channel was asked to send.
struct Sent {
    std::string appId;
    std::string payloadType;
    std::string bytes;
};

class IdsEvtEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.AtLevel(zem::LOG_LEVEL_DEBUG);
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        IdsStats::Clear();
        Ctxt::Ids::GetInstance().ResetForTest();
        previous_ = Ctxt::CtxtChannel::GetInstance().SetTransport([this](const Ctxt::CtxtMsg& m, bool) {
            std::lock_guard<std::mutex> guard(mutex_);
            sent_.push_back({m.GetAppId(), m.GetPayloadType(),
                             m.GetPayload() ? m.GetPayload()->SerializeAsString() : ""});
            return failSends_ ? -1 : 0;
        });
        // The engine's two apps, as its Start registers them (a channel sends only for
        // registered apps); the tests that drive the passes alone need them too.
        for (const auto& [id, type] :
             {std::pair{"1801", "ZEM-IntrusionServices"}, std::pair{"1802", "ZEM-IdsPcapService"}}) {
            if (!Ctxt::CtxtChannel::GetInstance().IsClientRegistered(id))
                Ctxt::CtxtChannel::GetInstance().RegisterClient(id, type,
                                                                [](std::shared_ptr<Ctxt::CtxtMsg>) {});
        }
        std::filesystem::create_directories(dir_.Path("pcaps"));
        config_.pcapDirPath = dir_.Path("pcaps");
        config_.idsSocketName = dir_.Path("eve.socket");
        config_.extLogSocketName = dir_.Path("ext.socket");
        config_.criticalSendFreqS = 1;
        config_.nonCriticalSendFreqS = 1;
        config_.criticalSendPcapFreqS = 1;
        config_.nonCriticalSendPcapFreqS = 1;
        config_.extLogSendFreqS = 1;
        config_.sendKafkaFreqS = 1;
        config_.sendPcapKafkaFreqS = 1;
    }
    void TearDown() override {
        if (engine_) engine_->Stop();
        engine_.reset();
        Ctxt::Ids::GetInstance().ResetForTest();
        Ctxt::CtxtChannel::GetInstance().SetTransport(previous_);
        SNUtilControl::Reset();
    }

    void Start() {
        engine_ = std::make_unique<IdsEvtEngine>(config_);
        ASSERT_EQ(engine_->Start(), 0);
        sim_ = std::make_unique<IdpsSim>(config_.idsSocketName, config_.pcapDirPath);
        ASSERT_TRUE(Eventually([&] { return log_.Count("Event consumption thread. Pipe read") == 1; }));
    }

    // The engine's stop on a thread of its own, which may outlive the test when the stop hangs:
    // ready once it returned.
    std::future<void> StopAside() {
        auto stopped = std::make_shared<std::promise<void>>();
        std::future<void> done = stopped->get_future();
        IdsEvtEngine* engine = engine_.get();
        std::thread([engine, stopped] {
            engine->Stop();
            stopped->set_value();
        }).detach();
        return done;
    }

    std::vector<Sent> SentOf(const std::string& appId) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Sent> out;
        for (const Sent& s : sent_)
            if (s.appId == appId) out.push_back(s);
        return out;
    }

    static void EnableExtLog() {
        db::GlobalConfigMsg cfg;
        cfg.mutable_ids_global_config()->set_ext_logging_enabled(true);
        db::MonitorUpdateMsg update;
        update.set_object_type(db::GLOBAL_CONFIG);
        update.set_new_value(cfg.SerializeAsString());
        update.set_operation("put");
        Ctxt::Ids::GetInstance().HandleGlobalConfig(update);
    }

    zem::test_support::SyslogCapture log_;
    zem::test_support::TempDir dir_{"ids-engine"};
    CtxtIdsConfig config_;
    std::unique_ptr<IdsEvtEngine> engine_;
    std::unique_ptr<IdpsSim> sim_;
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::atomic<bool> failSends_{false};
    Ctxt::CtxtChannel::Transport previous_;
};

TEST(IdsDedupKeyTest, KeysAsTheManagementPlaneGroupsAlerts) {
    IdsEvent e;
    e.type = 1;
    e.srcIp = "10.0.0.1";
    e.srcPort = 1111;
    e.destIp = "10.0.0.2";
    e.destPort = 80;
    e.proto = "TCP";
    e.signatureId = 7;
    e.action = 1;
    e.vmUuid = "vm-1";
    EXPECT_EQ(DedupKey(e), "10.0.0.1:10.0.0.2:80:TCP:7:drop:vm-1");
    struct Case {
        int32_t flip, direction, action;
        uint64_t snip;
        const char* key;
    };
    const Case cases[] = {
        {0, 1, 1, 0, "10.0.0.2:10.0.0.1:1111:TCP:7:drop:vm-1"},  // to the client: flipped
        {2, 2, 0, 0, "10.0.0.2:10.0.0.1:1111:TCP:7:alert:vm-1"},
        {1, 1, 3, 0, "10.0.0.1:10.0.0.2:80:TCP:7:vm-1"},  // flip false wins; no action word
        {0, 2, 2, 12, "10.0.0.1:10.0.0.2:80:TCP:7:reject:vm-1:112"},
    };
    for (const Case& c : cases) {
        IdsEvent x = e;
        x.flipEndpoints = c.flip;
        x.direction = c.direction;
        x.action = c.action;
        x.snipTsUs = c.snip;
        x.flowId = 1;
        EXPECT_EQ(DedupKey(x), c.key);
    }
    e.type = 2;
    EXPECT_EQ(DedupKey(e), "");
}

TEST_F(IdsEvtEngineTest, RepeatedAlertsReachTheManagementPlaneAsOneEntry) {
    IdsEvtEngine engine(config_);
    for (int64_t bytes : {10, 20, 30}) {
        AlertSpec a;
        a.bytesToServer = bytes;
        engine.RouteDatagram(IdpsSim::AlertJson(a));
    }
    engine.SendEventsPass(1);
    auto sent = SentOf("1801");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payloadType, "com.tarvex.zem.context.ids.EventInfoMsg");
    EventInfoMsg msg;
    ASSERT_TRUE(msg.ParseFromString(sent[0].bytes));
    ASSERT_EQ(msg.event_info_size(), 1);
    EXPECT_EQ(msg.event_info(0).count(), 3);
    EXPECT_EQ(msg.event_info(0).bytes_to_server(), 60);
    EXPECT_FALSE(msg.has_node_hdr());  // a regular host stamps nothing
    EXPECT_EQ(msg.version(), 1);
    EXPECT_EQ(IdsStats::Get(IdsCounter::Total), 3u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::Critical), 3u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::ProtoSentMp), 1u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertSentMp), 3u);
    // Two alerts that differ only in their snippet time stay apart.
    for (uint64_t snip : {5, 6}) {
        AlertSpec a;
        a.snipTsUs = snip;
        engine.RouteDatagram(IdpsSim::AlertJson(a));
    }
    engine.SendEventsPass(1);
    ASSERT_EQ(SentOf("1801").size(), 2u);
    ASSERT_TRUE(msg.ParseFromString(SentOf("1801")[1].bytes));
    EXPECT_EQ(msg.event_info_size(), 2);
}

TEST_F(IdsEvtEngineTest, AlertsThroughTheEventSocketReachTheChannel) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(sim_->SendAlert(AlertSpec()));
    ASSERT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::AlertSentMp) == 1; })) << log_.All();
    NodeStats local;
    ASSERT_TRUE(NodeStatsTable::Instance().Find("", &local));
    EXPECT_EQ(local.send_seq, 0u);
}

TEST_F(IdsEvtEngineTest, AHostWithSmartNicsStampsItsBatchesInSequence) {
    SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
    SNUtilControl::SetSNHostUUID("5e3c1a7b-0000-4000-8000-00000000aaaa");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(sim_->SendAlert(AlertSpec()));
    ASSERT_TRUE(Eventually([&] { return SentOf("1801").size() == 1; }));
    AlertSpec other;
    other.signatureId = 99;
    ASSERT_TRUE(sim_->SendAlert(other));
    ASSERT_TRUE(Eventually([&] { return SentOf("1801").size() == 2; }));
    for (uint32_t i = 0; i < 2; ++i) {
        EventInfoMsg msg;
        ASSERT_TRUE(msg.ParseFromString(SentOf("1801")[i].bytes));
        EXPECT_EQ(msg.node_hdr().node_id(), "5e3c1a7b-0000-4000-8000-00000000aaaa");
        EXPECT_EQ(msg.node_hdr().seq_num(), i + 1);
    }
}

// One bad datagram through the event socket costs one error record, which names its first
// fault and their number. An alert or a flow-snip with absent keys is queued with their
// defaults; text that does not parse, or has no event type, is dropped, with no more than one
// debug record (its arrival). The good alert after each goes on.
TEST_F(IdsEvtEngineTest, ABadDatagramCostsOneErrorRecord) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* datagram;
        const char* error;
        uint64_t alerts;    // queued for the management plane
        uint64_t captures;  // queued as captures
    };
    const Case cases[] = {
        {R"({"event_type":"alert"})",
         "ConvertJsonToEvent: Exception while retrieving flow id from JSON, No such node (flow_id); defaults "
         "used (25 faults)",
         1, 0},
        {R"({"event_type":"flow-snip","flow_id":7})",
         "Exception while retrieving src IP from JSON, No such node (src_ip); defaults used (13 faults)", 0,
         1},
        {R"({"event_type": "alert", )",
         "ConsumeIdsEvents: Parsing JSON string returns invalid value, ConvertJsonGetEventType: Exception "
         "while "
         "parsing JSON string, ",
         0, 0},
        {R"({"flow_id": 1})",
         "ConsumeIdsEvents: Parsing JSON string returns invalid value, ConvertJsonGetEventType: Exception "
         "while "
         "retrieving event type from JSON, No such node (event_type)",
         0, 0},
    };
    uint64_t alerts = 0;
    uint64_t captures = 0;
    for (const Case& c : cases) {
        log_.Clear();
        ASSERT_TRUE(sim_->SendRaw(c.datagram));
        ASSERT_TRUE(sim_->SendAlert(AlertSpec()));  // a good alert after it: the bad one is done
        alerts += c.alerts + 1;
        captures += c.captures;
        ASSERT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::Total) == alerts; })) << log_.All();
        EXPECT_EQ(IdsStats::Get(IdsCounter::PcapAlertTotal), captures) << c.datagram;
        std::vector<std::string> errors;
        // Debug records of the intake's thread for the bad datagram, up to the good one's
        // arrival (the other threads' passes log on their own schedule meanwhile).
        size_t debugBefore = 0;
        size_t arrivals = 0;
        std::string intakeThread;
        auto threadOf = [](const std::string& m) {
            const size_t at = m.find(" tid=\"");
            return at == std::string::npos ? std::string() : m.substr(at, m.find('"', at + 6) - at);
        };
        for (const auto& r : log_.Records()) {
            if ((r.priority & 7) == LOG_ERR) errors.push_back(r.message);
            if (r.message.find("Data received on socket") != std::string::npos) {
                ++arrivals;
                intakeThread = threadOf(r.message);
            }
            if (arrivals == 1 && (r.priority & 7) == LOG_DEBUG && threadOf(r.message) == intakeThread)
                ++debugBefore;
        }
        ASSERT_EQ(errors.size(), 1u) << c.datagram << "\n" << log_.All();
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("errorCode=\"CTX729\""), std::string::npos) << errors[0];
        if (c.alerts + c.captures == 0) {
            EXPECT_LE(debugBefore, 1u) << c.datagram << "\n" << log_.All();
        }
    }
}

TEST_F(IdsEvtEngineTest, BadDatagramsAreLoggedAndDroppedAndStillExternallyLogged) {
    EnableExtLog();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(sim_->Run("junk"), "ok\n");
    ASSERT_TRUE(Eventually([&] {
        return log_.Count("ConsumeIdsEvents: Parsing JSON string returns invalid value") == 1;
    })) << log_.All();
    // Longer than the receive buffer: refused whole, never parsed as a cut text.
    AlertSpec a;
    std::string big = IdpsSim::AlertJson(a);
    big.insert(big.size() - 1, ",\"pad\":\"" + std::string(3000, 'x') + "\"");
    ASSERT_TRUE(sim_->SendRaw(big));
    ASSERT_TRUE(Eventually([&] { return log_.Count("longer than 1500 bytes") == 1; })) << log_.All();
    int32_t q[14] = {};
    engine_->GetQueueStats(q);
    EXPECT_EQ(q[10], 1);  // only the junk waits for the external log
    EXPECT_EQ(IdsStats::Get(IdsCounter::Total), 0u);
}

TEST_F(IdsEvtEngineTest, ABurstOfDatagramsIsTakenWholeAroundBadOnes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Sent back to back, so that the intake takes several in one read: each bad datagram is
    // refused on its own, and every alert around it is routed.
    AlertSpec a;
    std::string big = IdpsSim::AlertJson(a);
    big.insert(big.size() - 1, ",\"pad\":\"" + std::string(3000, 'x') + "\"");
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        a.flowId = static_cast<uint64_t>(i + 1);
        ASSERT_TRUE(sim_->SendAlert(a));
        ASSERT_TRUE(sim_->SendRaw(big));
        ASSERT_TRUE(sim_->SendAlert(a));
        ASSERT_TRUE(sim_->SendRaw(""));
        ASSERT_TRUE(sim_->SendAlert(a));
    }
    ASSERT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::Total) == 3u * kRounds; }))
        << IdsStats::Get(IdsCounter::Total) << log_.All();
    EXPECT_TRUE(Eventually([&] { return log_.Count("longer than 1500 bytes") == kRounds; })) << log_.All();
    EXPECT_EQ(log_.Count("ret = 0"), kRounds) << log_.All();
    EXPECT_EQ(log_.Count("Parsing JSON string returns invalid value"), 0) << log_.All();
}

// The intake's reader takes datagrams while the router works, up to every batch there is. A
// stop then ends, with the router held (at a bad datagram's record) and every batch waiting for
// it: the reader gives up its wait for room, the stop waits for the router, and the router
// routes every datagram the reader took, each once; only those still in the socket are lost.
TEST_F(IdsEvtEngineTest, TheStopEndsWithEveryIntakeBatchWaitingForAHeldRouter) {
    zem::test_support::LogLineGate gate("Parsing JSON string returns invalid value");
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string readerTid;
    for (const auto& r : log_.Records()) {
        const size_t at = r.message.find(" tid=\"");
        if (r.message.find("Event consumption thread. Pipe read") != std::string::npos &&
            at != std::string::npos)
            readerTid = r.message.substr(at + 6, r.message.find('"', at + 6) - at - 6);
    }
    ASSERT_FALSE(readerTid.empty()) << log_.All();
    const pid_t reader = static_cast<pid_t>(std::stol(readerTid));
    ASSERT_TRUE(sim_->SendRaw("junk"));
    ASSERT_TRUE(Eventually([&] { return gate.Held() == 1; })) << log_.All();

    // Alerts from a socket of the test's own that never waits, until the reader waits for room.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, config_.idsSocketName.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    const std::string alert = IdpsSim::AlertJson(AlertSpec());
    uint64_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + zem::test_support::kBoundedWait;
    while (!zem::test_support::BlockedOnLockOf(reader, engine_.get(), sizeof(IdsEvtEngine))) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sent " << sent << "\n" << log_.All();
        if (send(fd, alert.data(), alert.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(alert.size())) {
            ++sent;
            continue;
        }
        ASSERT_EQ(errno, EAGAIN) << strerror(errno);
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    EXPECT_GT(sent, 1u) << "the reader took alerts while the router was held";

    std::future<void> done = StopAside();
    ASSERT_TRUE(Eventually([&] {
        return log_.Count("Stop requested while every batch waits to be routed, exiting") == 1;
    })) << log_.All();
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the stop did not wait for the router";
    gate.Open();
    ASSERT_TRUE(zem::test_support::Ready(done)) << log_.All();
    engine_.reset();
    close(fd);

    const uint64_t routed = IdsStats::Get(IdsCounter::Total);
    EXPECT_EQ(log_.Count("Data received on socket"), routed + 1)
        << "each datagram routed once (and the junk)";
    // Only what still waited in the socket's queue (its length, and the one the kernel lets past
    // it) was never read.
    uint64_t queueLength = 0;
    std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> queueLength;
    EXPECT_LE(routed, sent);
    EXPECT_LE(sent - routed, queueLength + 1) << "sent " << sent << ", routed " << routed;
    EXPECT_EQ(log_.Count("Event routing thread exiting"), 1u) << log_.All();
}

TEST_F(IdsEvtEngineTest, TheExternalLogGetsOneLinePerEventAndReconnectsAfterAClose) {
    EnableExtLog();
    sim_ = std::make_unique<IdpsSim>(config_.idsSocketName, config_.pcapDirPath);
    ASSERT_TRUE(sim_->StartExtLog(config_.extLogSocketName, true));  // closes every connection
    engine_ = std::make_unique<IdsEvtEngine>(config_);
    engine_->SetExtLogRetryPause(1);
    ASSERT_EQ(engine_->Start(), 0);
    ASSERT_TRUE(Eventually([&] { return log_.Count("Event consumption thread. Pipe read") == 1; }));
    ASSERT_TRUE(sim_->SendAlert(AlertSpec()));
    ASSERT_TRUE(Eventually([&] { return log_.Count("Failed to send event to socket") >= 1; },
                           std::chrono::seconds(20)))
        << log_.All();
    // The text went back to the queue; a listener that reads gets it once it is there.
    ASSERT_TRUE(sim_->StartExtLog(config_.extLogSocketName, false));
    ASSERT_TRUE(Eventually([&] { return sim_->ExtLogReceived().find("\"alert\"") != std::string::npos; },
                           std::chrono::seconds(20)))
        << log_.All();
    const std::string got = sim_->ExtLogReceived();
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
    sim_->StopExtLog();
}

// The listener goes away while events stream to it and comes back: the engine reconnects, the
// events after its return arrive, and every line received is one whole event.
TEST_F(IdsEvtEngineTest, TheExternalLogResumesAfterItsListenerClosedMidStream) {
    EnableExtLog();
    sim_ = std::make_unique<IdpsSim>(config_.idsSocketName, config_.pcapDirPath);
    ASSERT_TRUE(sim_->StartExtLog(config_.extLogSocketName, false));
    engine_ = std::make_unique<IdsEvtEngine>(config_);
    engine_->SetExtLogRetryPause(1);
    ASSERT_EQ(engine_->Start(), 0);
    ASSERT_TRUE(Eventually([&] { return log_.Count("Event consumption thread. Pipe read") == 1; }));
    auto received = [&](int32_t signature) {
        return sim_->ExtLogReceived().find("\"signature_id\":" + std::to_string(signature)) !=
               std::string::npos;
    };
    AlertSpec alert;
    alert.signatureId = 6001;
    ASSERT_TRUE(sim_->SendAlert(alert));
    ASSERT_TRUE(Eventually([&] { return received(6001); }, std::chrono::seconds(20))) << log_.All();

    sim_->StopExtLog();  // closes the connection under the stream
    for (int32_t sig = 6002; sig < 6010; ++sig) {
        alert.signatureId = sig;
        ASSERT_TRUE(sim_->SendAlert(alert));
    }
    ASSERT_TRUE(Eventually([&] { return log_.Count("Failed to send event to socket") >= 1; },
                           std::chrono::seconds(20)))
        << log_.All();
    ASSERT_TRUE(sim_->StartExtLog(config_.extLogSocketName, false));
    alert.signatureId = 6010;
    ASSERT_TRUE(sim_->SendAlert(alert));
    ASSERT_TRUE(Eventually([&] { return received(6010); }, std::chrono::seconds(20))) << log_.All();
    EXPECT_GE(log_.Count("Successfully connected to socket"), 2u);

    const std::string got = sim_->ExtLogReceived();
    ASSERT_EQ(got.back(), '\n');
    size_t lines = 0;
    for (size_t at = 0, end; (end = got.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = got.substr(at, end - at);
        boost::property_tree::ptree tree;
        std::istringstream in(line);
        EXPECT_NO_THROW(boost::property_tree::read_json(in, tree)) << line;
        ++lines;
    }
    EXPECT_GE(lines, 2u);
    sim_->StopExtLog();
}

// A listener that stalls the engine: one that accepts and never reads, or one whose backlog is
// full and which never accepts. Stop still returns within a bound, whichever it is.
TEST_F(IdsEvtEngineTest, AStalledExternalLogListenerDoesNotHoldTheStop) {
    struct Case {
        const char* name;
        bool accepts;
    };
    for (const Case& c : {Case{"accepts, never reads", true}, Case{"full backlog", false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(config_.extLogSocketName);
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, config_.extLogSocketName.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
        ASSERT_EQ(listen(listener, 0), 0);
        // Backlog 0 holds one connection: the test's own fills it.
        const int filler = c.accepts ? -1 : socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!c.accepts) {
            ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
        }

        config_.extLogQSize = 600;
        engine_ = std::make_unique<IdsEvtEngine>(config_);
        engine_->SetExtLogRetryPause(1);
        ASSERT_EQ(engine_->Start(), 0);
        // 600 lines of 1000 bytes: more than a stream socket's buffers hold.
        for (int i = 0; i < 600; ++i) ASSERT_TRUE(engine_->AddExtLogEvent(std::string(999, 'a' + i % 26)));
        int accepted = -1;
        if (c.accepts) {
            accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(accepted, 0);
            // The engine is well into the batch once the first 50,000 bytes wait unread.
            ASSERT_TRUE(Eventually(
                [&] {
                    int queued = 0;
                    return ioctl(accepted, FIONREAD, &queued) == 0 && queued >= 50000;
                },
                std::chrono::seconds(20)))
                << log_.All();
        } else {
            // Bounded: an attempt that meets the full backlog fails at once and is retried.
            ASSERT_TRUE(Eventually([&] { return log_.Count("Socket connect failed") >= 1; },
                                   std::chrono::seconds(20)))
                << log_.All();
        }

        std::future<void> done = StopAside();
        ASSERT_TRUE(zem::test_support::Ready(done, std::chrono::seconds(5))) << log_.All();
        engine_.reset();
        EXPECT_EQ(log_.Count("External logging thread interrupted, exiting"), 1u) << log_.All();
        if (accepted >= 0) close(accepted);
        if (filler >= 0) close(filler);
        close(listener);
        log_.Clear();
    }
}

// A datagram written over several lines (pretty-printed JSON, or text) reaches the listener as
// one line, and the JSON is still the same JSON.
TEST_F(IdsEvtEngineTest, AMultiLineDatagramIsOneExternalLogLine) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    IdsEvtEngine engine(config_);
    const std::string pretty = "{\n  \"event_type\": \"alert\",\r\n  \"flow_id\": 7\n}\n";
    ASSERT_TRUE(engine.AddExtLogEvent(pretty));
    ASSERT_TRUE(engine.AddExtLogEvent("first part\nsecond part"));
    ASSERT_TRUE(engine.SendExtLogBatch(sv[0]));
    close(sv[0]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    EXPECT_EQ(got, "{   \"event_type\": \"alert\",    \"flow_id\": 7 }\nfirst part second part\n");
    boost::property_tree::ptree tree;
    std::istringstream in(got.substr(0, got.find('\n')));
    ASSERT_NO_THROW(boost::property_tree::read_json(in, tree));
    EXPECT_EQ(tree.get<std::string>("event_type"), "alert");
}

// Each batch is sent once: its capture files go after the attempt, sent or refused.
TEST_F(IdsEvtEngineTest, FlowSnipsAreSentWithTheirFilesWhichGoAfterTheAttempt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    failSends_ = true;
    ASSERT_TRUE(sim_->SendFlowSnip(77, 12));
    ASSERT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::PcapProtoDroppedMp) == 1; })) << log_.All();
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(sim_->PcapPath(77, 12)); }))
        << "a refused batch is not sent again: its capture goes";
    failSends_ = false;
    ASSERT_TRUE(sim_->SendFlowSnip(78, 13, "vm-1", 3));
    ASSERT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::PcapProtoSentMp) == 1; })) << log_.All();
    // The file goes just after the counter moved.
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(sim_->PcapPath(78, 13)); }));
    auto sent = SentOf("1802");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].payloadType, "tarvex.zem.context.ids.PcapInfoMsg");
    PcapInfoMsg msg;
    ASSERT_TRUE(msg.ParseFromString(sent[1].bytes));
    ASSERT_EQ(msg.pcap_size(), 1);
    EXPECT_GT(msg.pcap(0).pcap_len(), 24u);
    EXPECT_EQ(msg.pcap(0).pcap_data().size(), msg.pcap(0).pcap_len());
    EXPECT_GT(msg.pcap(0).mtime(), 0);
}

// The channel's capture messages ("1802"), each held in its send until Release: the sender's
// pass waits there, so that the captures notified meanwhile are taken by one later pass. Every
// message is let through once this is gone.
class HeldCaptureSends {
  public:
    HeldCaptureSends() {
        Ctxt::CtxtChannel::GetInstance().SetTransport([this](const Ctxt::CtxtMsg& m, bool) {
            if (m.GetAppId() != "1802" || !m.GetPayload()) return 0;
            PcapInfoMsg info;
            info.ParseFromString(m.GetPayload()->SerializeAsString());
            std::unique_lock<std::mutex> lock(mutex_);
            messages_.push_back(std::move(info));
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            return 0;
        });
    }
    ~HeldCaptureSends() { Release(); }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= count; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<PcapInfoMsg> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<PcapInfoMsg> messages_;
};

// Captures leave for the management plane at most 20 a batch (maxPcapsPerProto), one batch a
// pass: 25 that waited while a send was in flight leave as 20 and then 5.
TEST_F(IdsEvtEngineTest, WaitingCapturesLeaveInBatchesOfAtMostTwenty) {
    HeldCaptureSends sends;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(sim_->SendFlowSnip(1, 1));
    ASSERT_TRUE(sends.WaitFor(1));
    for (uint64_t i = 0; i < 25; ++i) ASSERT_TRUE(sim_->SendFlowSnip(100 + i, 2 + i));
    ASSERT_TRUE(Eventually([&] {
        int32_t q[14] = {};
        engine_->GetQueueStats(q);
        return q[11] == 25;  // the critical capture queue
    })) << log_.All();
    sends.Release();
    ASSERT_TRUE(Eventually([&] { return sends.Messages().size() == 3; })) << log_.All();
    std::vector<int> batches;
    for (const PcapInfoMsg& m : sends.Messages()) batches.push_back(m.pcap_size());
    EXPECT_EQ(batches, (std::vector<int>{1, 20, 5}));
}

// Captures that pass the RPC layer's frame cap together (two 9 MB ones in one pass) go to the
// management plane as several messages within it, each capture whole in one; each message
// counts its captures. A capture that alone passes the cap (16 MiB) is dropped with its line.
// Every file goes after the batch's attempt.
TEST_F(IdsEvtEngineTest, CapturesPastTheFrameCapGoAsSeveralMessagesWithinIt) {
    HeldCaptureSends sends;
    ASSERT_NO_FATAL_FAILURE(Start());
    // A first capture holds the sender, so that the next three wait for one pass.
    ASSERT_TRUE(sim_->SendFlowSnip(1, 1));
    ASSERT_TRUE(sends.WaitFor(1));
    const std::pair<uint64_t, size_t> captures[] = {{2, 9u << 20}, {3, 9u << 20}, {4, 16u << 20}};
    for (const auto& [flow, bytes] : captures) {
        std::ofstream(sim_->PcapPath(flow, 5), std::ios::binary) << std::string(bytes, 'p');
        ASSERT_TRUE(sim_->SendRaw(IdpsSim::FlowSnipJson(flow, 5, "vm-1")));
    }
    ASSERT_TRUE(Eventually([&] {
        int32_t q[14] = {};
        engine_->GetQueueStats(q);
        return q[11] == 3;  // the critical capture queue
    })) << log_.All();
    sends.Release();
    ASSERT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::PcapProtoSentMp) == 3; })) << log_.All();
    EXPECT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::PcapProtoDroppedMp) == 1; })) << log_.All();
    std::vector<std::vector<uint64_t>> flows;
    for (const PcapInfoMsg& m : sends.Messages()) {
        EXPECT_LE(m.ByteSizeLong(), IdsEvtEngine::kMpPcapMessageLimit);
        flows.emplace_back();
        for (const auto& p : m.pcap()) flows.back().push_back(p.pcap_id().left());
    }
    EXPECT_EQ(flows, (std::vector<std::vector<uint64_t>>{{1}, {2}, {3}}));
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapAlertSentMp), 3u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapAlertDroppedMp), 1u);
    EXPECT_TRUE(log_.Has({"CTX736", "(flow id: 4, snip timestamp: 5) is larger than a message to MP may be"}))
        << log_.All();
    for (const auto& [flow, bytes] : captures) {
        EXPECT_TRUE(Eventually([&, f = flow] { return !std::filesystem::exists(sim_->PcapPath(f, 5)); }));
    }
}

TEST_F(IdsEvtEngineTest, ACaptureNameOnALinkOrFifoIsNeverRead) {
    const std::string secret = dir_.Write("secret", "not a capture");
    ASSERT_EQ(symlink(secret.c_str(), (config_.pcapDirPath + "/5.6.pcap").c_str()), 0);
    ASSERT_EQ(mkfifo((config_.pcapDirPath + "/7.8.pcap").c_str(), 0600), 0);
    IdsEvtEngine engine(config_);
    for (auto [flow, snip] : {std::pair<uint64_t, uint64_t>{5, 6}, {7, 8}}) {
        tarvex::zem::context::ids::PcapMsg pcap;
        IdsEvent e;
        e.type = 2;
        e.flowId = flow;
        e.snipTsUs = snip;
        SetPcapId(&e, &pcap);
        engine.ReadPcapFile(&pcap, flow, snip);
        EXPECT_FALSE(pcap.has_pcap_data()) << flow;
    }
    EXPECT_GE(log_.Count("not a regular file") + log_.Count("not read"), 2u) << log_.All();
}

TEST_F(IdsEvtEngineTest, StartRemovesOnlyCaptureFiles) {
    const std::string capture = dir_.Write("pcaps/1.2.pcap", "x");
    const std::string other = dir_.Write("pcaps/notes.txt", "keep");
    std::filesystem::create_directories(config_.pcapDirPath + "/sub");
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_FALSE(std::filesystem::exists(capture));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(config_.pcapDirPath + "/sub"));
}

// The stale-capture sweep (its first pass runs as the engine starts): a file whose last change
// is older than the clean-up age (pcapCleanFreq minutes) goes, whatever its name; younger files
// and folders stay. A capture folder that is not there is logged once (CTX737) and only the
// sweep ends: alerts still go through.
TEST_F(IdsEvtEngineTest, TheStaleCaptureSweepRemovesFilesPastTheirAgeOnly) {
    config_.pcapCleanFreq = 5;
    const auto aged = [](const std::string& path, int minutes) {
        const time_t when = time(nullptr) - minutes * 60;
        const struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
    };
    const std::string old = dir_.Write("pcaps/old-notes.txt", "x");
    const std::string young = dir_.Write("pcaps/young-notes.txt", "x");
    const std::string folder = config_.pcapDirPath + "/kept";
    std::filesystem::create_directories(folder);
    ASSERT_NO_FATAL_FAILURE(aged(old, 6));
    ASSERT_NO_FATAL_FAILURE(aged(young, 4));
    ASSERT_NO_FATAL_FAILURE(aged(folder, 60));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Eventually([&] { return log_.Count("Removing stale pcap file: " + old) == 1; }))
        << log_.All();
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(young));
    EXPECT_TRUE(std::filesystem::exists(folder));
    engine_->Stop();
    engine_.reset();

    config_.pcapDirPath = dir_.Path("no-such-folder");
    log_.Clear();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(
        Eventually([&] { return log_.Count("invalid pcap file path: " + config_.pcapDirPath) == 1; }));
    EXPECT_TRUE(log_.Has({"CTX737"}));
    ASSERT_TRUE(sim_->SendAlert(AlertSpec()));
    EXPECT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::Total) == 1; })) << log_.All();
}

TEST_F(IdsEvtEngineTest, TheEventSocketReplacesOnlyASocketAndIsClosedToOthers) {
    // A regular file at the path is left alone and the intake keeps trying.
    dir_.Write("eve.socket", "data");
    engine_ = std::make_unique<IdsEvtEngine>(config_);
    ASSERT_EQ(engine_->Start(), 0);
    ASSERT_TRUE(Eventually([&] { return log_.Count("a file that is not a socket is in the way") == 1; }));
    std::string kept;
    std::getline(std::ifstream(config_.idsSocketName), kept);
    EXPECT_EQ(kept, "data");
    engine_->Stop();
    engine_.reset();
    std::filesystem::remove(config_.idsSocketName);
    // A socket left by an earlier run is replaced.
    const int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, config_.idsSocketName.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
    ASSERT_NO_FATAL_FAILURE(Start());
    struct stat st {};
    ASSERT_EQ(stat(config_.idsSocketName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_TRUE(sim_->SendAlert(AlertSpec()));
    EXPECT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::Total) == 1; }));
}

TEST_F(IdsEvtEngineTest, ATooLongSocketPathIsRefusedNotCut) {
    config_.idsSocketName = "/tmp/" + std::string(120, 'a');
    engine_ = std::make_unique<IdsEvtEngine>(config_);
    ASSERT_EQ(engine_->Start(), 0);
    EXPECT_TRUE(Eventually([&] { return log_.Count("the path must be 1-107 bytes long") >= 1; }))
        << log_.All();
}

TEST_F(IdsEvtEngineTest, SeverityRateLimitsAndFullQueues) {
    config_.criticalQSize = 2;
    config_.rateLimitThresholdCrit = 3;
    IdsEvtEngine engine(config_);
    IdsEvent e;
    e.type = 1;
    e.srcIp = "10.0.0.1";
    e.destIp = "10.0.0.2";
    e.signatureId = 1;
    e.vmUuid = "vm-1";
    struct Case {
        int32_t severity;
        bool nonCritical;
    };
    for (const Case& c : {Case{2, false}, Case{3, true}, Case{-1, false}}) {
        IdsStats::Clear();
        IdsEvent x = e;
        x.severity = c.severity;
        x.signatureId = 100 + c.severity;
        engine.QueueEvent(x);
        EXPECT_EQ(IdsStats::Get(IdsCounter::NonCritical), c.nonCritical ? 1u : 0u) << c.severity;
        EXPECT_EQ(IdsStats::Get(IdsCounter::Critical), c.nonCritical ? 0u : 1u) << c.severity;
    }
    // Two critical ones queued: the queue is full.
    IdsStats::Clear();
    engine.QueueEvent(e);
    EXPECT_EQ(IdsStats::Get(IdsCounter::DroppedQ), 1u);
    int32_t q[14] = {};
    engine.GetQueueStats(q);
    EXPECT_EQ(q[0], 2);
    EXPECT_EQ(q[7], 2);
    // The same pair past the limit of 3: the fourth is limited, neither queue counted.
    for (int i = 0; i < 3; ++i) engine.QueueEvent(e);
    EXPECT_EQ(IdsStats::Get(IdsCounter::RateLimitedDrops), 1u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::Total), 4u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::Critical), 3u);
}

TEST_F(IdsEvtEngineTest, AFullCaptureQueueKeepsTheMoreSevereCaptures) {
    config_.criticalPcapQSize = 2;
    config_.idsCriticalSeverity = 9;
    IdsEvtEngine engine(config_);
    auto capture = [&](uint64_t flow, int32_t severity) {
        IdsEvent e;
        e.type = 2;
        e.flowId = flow;
        e.snipTsUs = 1;
        e.severity = severity;
        dir_.Write("pcaps/" + std::to_string(flow) + ".1.pcap", "x");
        return e;
    };
    auto flows = [&] {
        std::vector<uint64_t> out;
        while (auto e = engine.PopCritPcapEvent()) out.push_back(e->flowId);
        return out;
    };
    struct Case {
        std::vector<int32_t> queued;
        int32_t incoming;
        std::vector<uint64_t> after;  // flow ids, oldest first (flow i has queued[i-1])
        uint64_t removedFlow;
    };
    const Case cases[] = {
        {{1, 3}, 2, {1, 10}, 2},  // displaces the severity-3 capture
        {{1, 3}, 3, {1, 2}, 10},  // nothing less severe: the new one goes
        {{5, 4}, 1, {2, 10}, 1},  // the oldest less severe one, not the least severe
    };
    for (const Case& c : cases) {
        IdsStats::Clear();
        for (size_t i = 0; i < c.queued.size(); ++i) engine.AddCritPcapEvent(capture(i + 1, c.queued[i]));
        engine.AddCritPcapEvent(capture(10, c.incoming));
        EXPECT_EQ(IdsStats::Get(IdsCounter::PcapDroppedQ), 1u);
        EXPECT_EQ(flows(), c.after);
        EXPECT_FALSE(
            std::filesystem::exists(config_.pcapDirPath + "/" + std::to_string(c.removedFlow) + ".1.pcap"));
    }
}

// Flow-snip notices as the IDS engine writes them take the severity of their flow's most severe
// alert: the capture of a severe alert displaces that of a milder one from a full critical
// queue, a mild alert's capture goes to the non-critical queue, and a capture without a known
// alert keeps the default (-1, critical).
TEST_F(IdsEvtEngineTest, CapturesTakeTheirAlertsSeverityAndDisplaceByIt) {
    config_.criticalPcapQSize = 2;
    config_.idsCriticalSeverity = 3;
    IdsEvtEngine engine(config_);
    for (const auto& [flow, severity] :
         {std::pair<uint64_t, int32_t>{1, 1}, {2, 3}, {3, 2}, {3, 5}, {4, 6}}) {
        AlertSpec alert;
        alert.flowId = flow;
        alert.severity = severity;
        engine.RouteDatagram(IdpsSim::AlertJson(alert));
    }
    auto snip = [&](uint64_t flow) {
        dir_.Write("pcaps/" + std::to_string(flow) + ".9.pcap", "x");
        engine.RouteDatagram(IdpsSim::FlowSnipJson(flow, 9, "vm-1"));
    };
    auto critical = [&] {
        std::vector<std::pair<uint64_t, int32_t>> out;
        while (auto e = engine.PopCritPcapEvent()) out.emplace_back(e->flowId, e->severity);
        return out;
    };
    for (uint64_t flow : {1, 2, 3, 4}) snip(flow);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapCritical), 3u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapNonCritical), 1u);
    EXPECT_EQ(IdsStats::Get(IdsCounter::PcapDroppedQ), 1u);
    EXPECT_EQ(critical(), (std::vector<std::pair<uint64_t, int32_t>>{{1, 1}, {3, 2}}));
    EXPECT_FALSE(std::filesystem::exists(engine.PcapPath(2, 9))) << "the displaced capture's file goes";
    auto mild = engine.PopNonCritPcapEvent();
    ASSERT_NE(mild, nullptr);
    EXPECT_EQ(mild->flowId, 4u);
    EXPECT_EQ(mild->severity, 6);
    snip(77);
    EXPECT_EQ(critical(), (std::vector<std::pair<uint64_t, int32_t>>{{77, -1}}));
}

#if !defined(ZEM_UNDER_SANITIZER)
// In a child: the address space limited to what the process holds and 2 MiB more, and the room
// the heap already holds (freed by earlier work in this process, which would take a large
// allocation under any limit) filled: an allocation of a few MiB fails, small ones still succeed.
// Exits with 3 or 4 when the limit cannot be set up.
void LeaveRoomOnlyForSmallAllocations() {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
    rlimit rl{limit, limit};
    // Filled, then 2 MiB given back. The blocks stay taken until the child exits.
    static std::vector<void*> small;
    static std::vector<void*> large;
    small.reserve(1u << 16);
    large.reserve(1u << 16);
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    while (large.size() < large.capacity()) {
        void* p = std::malloc(1u << 20);
        if (p == nullptr) break;
        large.push_back(p);
    }
    while (small.size() < small.capacity()) {
        void* p = std::malloc(64u << 10);
        if (p == nullptr) break;
        small.push_back(p);
    }
    if (large.size() < 2) _exit(4);
    for (int i = 0; i < 2; ++i) {
        std::free(large.back());
        large.pop_back();
    }
}
#endif

// An allocation that fails while a capture batch is filled (a 16 MiB capture read in a process at
// its address-space limit) ends the batch: the capture before it is still there, "pcap-memfail"
// counts it and its file goes with its record. Run in a child, where the limit is set.
TEST_F(IdsEvtEngineTest, AnAllocationFailureEndsTheCaptureBatch) {
#if defined(ZEM_UNDER_SANITIZER)
    GTEST_SKIP() << "an address-space limit does not work under the sanitizers";
#else
    IdsEvtEngine engine(config_);
    dir_.Write("pcaps/1.5.pcap", "small");
    const std::string big = engine.PcapPath(2, 5);
    { std::ofstream(big).put('p'); }
    std::filesystem::resize_file(big, IdsEvtEngine::kMaxPcapFileBytes);
    for (uint64_t flow : {1, 2}) {
        IdsEvent e;
        e.type = 2;
        e.flowId = flow;
        e.snipTsUs = 5;
        e.severity = 1;
        engine.AddCritPcapEvent(e);
    }
    // The counters are the process's: earlier tests in this process may have counted some.
    const uint64_t memfailBefore = IdsStats::Get(IdsCounter::PcapMemfail);
    auto child = [&] {
        LeaveRoomOnlyForSmallAllocations();
        PcapInfoMsg msg;
        std::vector<std::string> files;
        engine.BuildPcapBatch(1, 2, &msg, &files);
        const bool ok = msg.pcap_size() == 1 && msg.pcap(0).pcap_data() == "small" &&
                        IdsStats::Get(IdsCounter::PcapMemfail) == memfailBefore + 1 &&
                        !std::filesystem::exists(big);
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

// An allocation that fails while an event batch is filled (an alert whose 8 MiB signature cannot
// be copied into its entry, in a process at its address-space limit) ends the batch:
// "event-memfail" counts it, its line names it, and an entry filled before it (when the
// de-duplication table gives the other alert first) still reaches the management plane, alone.
// Run in a child, where the limit is set.
TEST_F(IdsEvtEngineTest, AnAllocationFailureEndsTheEventBatch) {
#if defined(ZEM_UNDER_SANITIZER)
    GTEST_SKIP() << "an address-space limit does not work under the sanitizers";
#else
    IdsEvtEngine engine(config_);
    IdsEvent small;
    small.type = 1;
    small.srcIp = "192.0.2.1";
    small.destIp = "192.0.2.2";
    small.signatureId = 11;
    small.severity = 1;
    IdsEvent big = small;
    big.srcIp = "192.0.2.3";
    big.signatureId = 12;
    big.signature = std::string(8u << 20, 's');
    ASSERT_TRUE(engine.AddCritEvent(small));
    ASSERT_TRUE(engine.AddCritEvent(big));
    big.signature.clear();
    big.signature.shrink_to_fit();
    const uint64_t memfailBefore = IdsStats::Get(IdsCounter::EventMemfail);
    auto child = [&] {
        LeaveRoomOnlyForSmallAllocations();
        engine.SendEventsPass(1);
        if (IdsStats::Get(IdsCounter::EventMemfail) != memfailBefore + 1) _exit(5);
        if (!log_.Has({"Event info message allocation failure. signature id: 12 event time: "})) _exit(6);
        const std::vector<Sent> sent = SentOf("1801");
        if (sent.empty()) {
            // The big one came first: nothing was left to send.
            _exit(log_.Has({"Event info message dropped since event info can not be attached"}) ? 0 : 7);
        }
        EventInfoMsg msg;
        if (sent.size() != 1 || !msg.ParseFromString(sent[0].bytes)) _exit(8);
        _exit(msg.event_info_size() == 1 && msg.event_info(0).signature_id() == 11 ? 0 : 9);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

// A thread that cannot be made fails the start: a child whose address space holds two more
// default stacks and no third. "CTX711" names the cause and Start gives -1; the two senders made
// before it run until the stop, the node's entry is made and the context core is still told that
// the engine started. Each exit code of the child names the check that failed.
TEST_F(IdsEvtEngineTest, AThreadThatCannotBeMadeFailsTheStartAndTheCoreIsStillTold) {
#if defined(ZEM_UNDER_SANITIZER)
    GTEST_SKIP() << "an address-space limit does not work under the sanitizers";
#else
    SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
    const std::string node = "start-fail-" + std::to_string(getpid());
    SNUtilControl::SetSNHostUUID(node);
    auto child = [&] {
        constexpr size_t kStack = size_t{1} << 30;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kStack) != 0 ||
            pthread_setattr_default_np(&attr) != 0)
            _exit(3);
        IdsEvtEngine engine(config_);
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        const rlim_t limit =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 2 * kStack + kStack / 2;
        rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(4);
        Ctxt::CtxtStartSignal::Instance().Reset();
        NodeStats local;
        if (NodeStatsTable::Instance().Find(node, &local)) _exit(5);
        if (engine.Start() != -1) _exit(6);
        bool started = false;
        if (!Ctxt::CtxtStartSignal::Instance().Done(&started) || !started) _exit(7);
        if (!NodeStatsTable::Instance().Find(node, &local)) _exit(8);
        if (!log_.Has({"CTX711", "Failed to start event processor/consumer threads, "})) _exit(9);
        engine.Stop();
        // The two event senders ran and were stopped; nothing after them was made.
        if (log_.Count("non-critical event processing thread interrupted, exiting") != 1) _exit(10);
        if (log_.Count("critical event processing thread interrupted, exiting") != 2) _exit(11);
        if (log_.Count("kafka event processing thread interrupted, exiting") != 0) _exit(12);
        if (log_.Count("Event consumption thread. Pipe read") != 0) _exit(13);
        if (log_.Count("IDS Engine shutdown done") != 1) _exit(14);
        _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

// A sweep pass that cannot walk the capture folder (the process is at its open-file limit, so
// the folder cannot be opened) logs "CTX738" with the cause, and the sweep goes on to its next
// pause, which the stop ends. Run in a child, where the limit is set.
TEST_F(IdsEvtEngineTest, ASweepThatCannotWalkTheFolderLogsItAndGoesOn) {
#if defined(ZEM_UNDER_SANITIZER)
    // The sanitizers' runtime needs descriptors of its own (UBSan reads a vtable's memory through
    // a pipe): at the limit it reports a valid object as broken.
    GTEST_SKIP() << "an open-file limit does not work under the sanitizers";
#else
    auto child = [&] {
        IdsEvtEngine engine(config_);
        const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0) _exit(3);
        close(lowest);
        rlimit rl{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(4);
        if (engine.Start() != 0) _exit(5);
        if (!Eventually([&] { return log_.Count("Exception in Cleanup Stale Pcap, error ") == 1; })) _exit(6);
        if (!log_.Has({"CTX738", "Too many open files"})) _exit(7);
        engine.Stop();
        if (log_.Count("Cleanup Stale Pcap thread interrupted, exiting") != 1) _exit(8);
        _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(IdsEvtEngineTest, RelayedBatchesAreCheckedInSequenceAndSentUnchanged) {
    const std::string node = "relay-node-" + std::to_string(getpid());
    auto relay = [&](uint32_t seq) {
        EventInfoMsg m;
        m.add_event_info()->set_signature_id(5);
        m.mutable_node_hdr()->set_node_id(node);
        m.mutable_node_hdr()->set_seq_num(seq);
        auto msg = std::make_shared<Ctxt::CtxtMsg>();
        msg->SetAppId("1801");
        msg->SetPayloadType("com.tarvex.zem.context.ids.EventInfoMsg");
        msg->SetPayloadBytes(m.SerializeAsString());
        IdsEventMsgCallback(msg);
        return m.SerializeAsString();
    };
    struct Step {
        uint32_t seq, old, drops, oop;
    };
    const Step steps[] = {{1, 1, 0, 0},    {2, 2, 0, 0}, {5, 5, 2, 0}, {4, 5, 2, 1}, {70000, 70000, 69996, 1},
                          {1, 1, 69996, 1}};
    std::string last;
    for (const Step& s : steps) {
        last = relay(s.seq);
        NodeStats got;
        ASSERT_TRUE(NodeStatsTable::Instance().Find(node, &got));
        EXPECT_EQ(got.old_seq, s.old) << s.seq;
        EXPECT_EQ(got.drop_count, s.drops) << s.seq;
        EXPECT_EQ(got.oop_count, s.oop) << s.seq;
    }
    auto sent = SentOf("1801");
    ASSERT_EQ(sent.size(), std::size(steps));
    EXPECT_EQ(sent.back().bytes, last);
    EXPECT_EQ(IdsStats::Get(IdsCounter::AlertSentMp), std::size(steps));
    // A clear keeps the sequence: the next number counts no gap.
    ClearNodeStats();
    relay(2);
    NodeStats got;
    ASSERT_TRUE(NodeStatsTable::Instance().Find(node, &got));
    EXPECT_EQ(got.drop_count, 0u);
    EXPECT_EQ(got.rcv_count, 1u);
    // Junk payloads are refused.
    auto junk = std::make_shared<Ctxt::CtxtMsg>();
    junk->SetPayloadType("com.tarvex.zem.context.ids.EventInfoMsg");
    junk->SetPayloadBytes("\xff\xff\xff");
    IdsEventMsgCallback(junk);
    junk->SetPayloadType("other");
    IdsEventMsgCallback(junk);
    IdsEventMsgCallback(nullptr);
    EXPECT_EQ(SentOf("1801").size(), std::size(steps) + 1);
}

TEST_F(IdsEvtEngineTest, AThrowingChannelCountsTheBatchAsDropped) {
    Ctxt::CtxtChannel::GetInstance().SetTransport(
        [](const Ctxt::CtxtMsg&, bool) -> int { throw std::runtime_error("channel down"); });
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(sim_->SendAlert(AlertSpec()));
    EXPECT_TRUE(Eventually([&] { return IdsStats::Get(IdsCounter::AlertDroppedMp) == 1; })) << log_.All();
    EXPECT_EQ(log_.Count("channel down"), 1u);
}

TEST_F(IdsEvtEngineTest, QueueSizesAreBounded) {
    config_.criticalQSize = 65534;
    EXPECT_NO_THROW(IdsEvtEngine{config_});
    config_.criticalQSize = 65535;
    EXPECT_THROW(IdsEvtEngine{config_}, std::invalid_argument);
}

TEST(IdsTenancyTest, AddTenancyLabelsEventsOfKnownRules) {
    Ctxt::Ids& ids = Ctxt::Ids::GetInstance();
    ids.ResetForTest();
    EXPECT_EQ(AddTenancy(""), "");
    EXPECT_EQ(AddTenancy("{not json"), "{not json");
    const std::string noRule = "{\"event_type\":\"alert\"}";
    EXPECT_EQ(AddTenancy(noRule), noRule);
    const std::string unknown = "{\"zem_metadata\":{\"rule_id\":1001}}";
    EXPECT_EQ(AddTenancy(unknown), unknown);
    // Rule 1001 in a section with a tenant.
    db::RuleSectionMsg section;
    section.mutable_id()->set_left(1);
    section.mutable_id()->set_right(2);
    section.set_section_type(5);
    section.mutable_tenant_context()->set_org_id("o1");
    section.mutable_tenant_context()->set_project_id("p1");
    db::MonitorUpdateMsg s;
    s.set_object_type(db::RULE_SECTION);
    s.set_new_value(section.SerializeAsString());
    s.set_operation("put");
    ids.HandleRuleSection(s);
    db::RuleMsg rule;
    rule.set_rule_id(1001);
    rule.set_rule_type(6);
    *rule.mutable_section_id() = section.id();
    db::MonitorUpdateMsg r;
    r.set_object_type(db::RULE);
    r.set_new_value(rule.SerializeAsString());
    r.set_operation("put");
    ids.HandleRule(r);
    EXPECT_EQ(
        AddTenancy(unknown),
        "{\"zem_metadata\":{\"rule_id\":\"1001\"},\"zem_tenancy\":\"[org=\\\"o1\\\" proj=\\\"p1\\\"]: \"}");
    ids.ResetForTest();
}

}  // namespace
}  // namespace IdsEvtEng
