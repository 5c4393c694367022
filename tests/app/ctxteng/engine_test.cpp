// The context engine in one process against the guest-introspection stand-in (guests played
// through its model), the firewall stand-in and a management plane on the context channel:
// logons, connections and logoffs through the core, the fan-out and the identity firewall.
#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "app/ctxteng/dfw_connector.h"
#include "app/ctxteng/idfw.h"
#include "app/ctxteng/login_logoff_router.h"
#include "app/ctxteng/ovsec_util.h"
#include "platform/fwlib/fw_lib.h"
#include "platform/fwlib/fw_model_control.h"
#include "platform/jhash/jhash.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "proto/context_idfw.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"

namespace {

using namespace Ctxt;
using zem::test_support::Eventually;
using zem::test_support::SyslogCapture;
namespace idfwpb = tarvex::zem::context::idfw;

// The two constants are one UUID in two spellings. The guest and the firewall filter carry the one
// with spaces, and the engine's caches are looked up with the plain one, so the tests also show
// that the engine converts between them.
const std::string kKq = "4210cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d";
const std::string kNcKq = "42 10 cb 2f 1b 2a 4c 6e-8e 3b 5d 2a 9f 0c 1e 7d";
const std::string kAlice = "S-1-5-21-1001";
const std::string kSystem = "S-1-5-18";

// The management plane at the end of the context channel: keeps every batch and acknowledges
// it as told.
class ManagementPlane {
  public:
    // kOk and kStatus3 answer under the batch's own correlation id, with status 0 and with status
    // 3 plus an error text. kOffByOne answers status 0 under the id before it, and kNone accepts
    // the batch but sends no answer.
    enum class Ack { kOk, kStatus3, kOffByOne, kNone };

    ManagementPlane() {
        // The transport captures this object, so the destructor has to put the previous one back
        // before the object is gone.
        previous_ = CtxtChannel::GetInstance().SetTransport(
            [this](const CtxtMsg& msg, bool) { return Receive(msg); });
    }
    ~ManagementPlane() { CtxtChannel::GetInstance().SetTransport(previous_); }

    void SetAck(Ack ack) { ack_ = ack; }
    std::vector<idfwpb::LoginLogoffEventMsg> Batches() {
        // The batches arrive on another thread than the test's, so the callers get a copy made
        // under the lock and not a reference.
        std::lock_guard<std::mutex> guard(mutex_);
        return batches_;
    }
    std::vector<std::string> CorrelationIds() {
        std::lock_guard<std::mutex> guard(mutex_);
        return correlations_;
    }

  private:
    int Receive(const CtxtMsg& msg) {
        if (msg.GetAppId() != "8888") return 0;  // the engine's health reports
        {
            // The lock covers the recording only. It is released before the acknowledgement is
            // delivered, so what the engine does on receiving that does not run under this mutex.
            std::lock_guard<std::mutex> guard(mutex_);
            // The cast is unchecked: it relies on messages with the application id tested above
            // carrying a LoginLogoffEventMsg. The message is copied, so it outlives the send.
            batches_.push_back(*static_cast<const idfwpb::LoginLogoffEventMsg*>(msg.GetPayload().get()));
            correlations_.push_back(msg.GetCorrelationId());
        }
        if (ack_ == Ack::kNone) return 0;
        idfwpb::LoginLogoffEventAckMsg ack;
        ack.set_status_code(ack_ == Ack::kStatus3 ? 3 : 0);
        if (ack_ == Ack::kStatus3) ack.set_error_msg("busy");
        auto in = std::make_shared<CtxtMsg>();
        in->SetPayloadType("com.tarvex.zem.context.idfw.LoginLogoffEventAckMsg");
        in->SetPayloadBytes(ack.SerializeAsString());
        const uint64_t id = std::stoull(msg.GetCorrelationId());
        in->SetCorrelationId(std::to_string(ack_ == Ack::kOffByOne ? id - 1 : id));
        // The acknowledgement is delivered from within the send call, so it reaches the engine
        // before the sender has seen its send return.
        CtxtChannel::GetInstance().Deliver("IDFW-Vertical", in);
        return 0;
    }

    std::mutex mutex_;
    std::vector<idfwpb::LoginLogoffEventMsg> batches_;
    std::vector<std::string> correlations_;
    std::atomic<Ack> ack_{Ack::kOk};
    CtxtChannel::Transport previous_;
};

// A partner client in slot 8 that asks for every network event of its VMs and answers as told:
// true asks the engine to program the process beside the user.
class PartnerClient : public ICtxtClient {
  public:
    explicit PartnerClient(bool answer) : answer_(answer) {}
    void Initialize(CtxtClientParamBlock&, boost::shared_ptr<zem::tarndb::TarnDbClient>&) override {}
    void VmPowerOnEventHandler(VmData* vm) override {
        // The client subscribes to a VM's events when that VM powers on, so a client set after the
        // power-on would get no mask for it.
        CtxtCore::GetInstance().SetEventMaskForVm(vm->kqUuid, kClientTypeQuelt, kIdfwEventMask);
    }
    void VmPowerOffEventHandler(VmData*) override {}
    bool NetworkEventHandler(std::shared_ptr<ConnInfo>&, VmData*) override { return answer_; }
    void Shutdown() override {}

  private:
    const bool answer_;
};

// The members are public because the rows of some tests hold functions that take an EngineTest&,
// and a test class may not use protected members through a reference to its base.
class EngineTest : public ::testing::Test {
  public:
    // Tests that loop over rows call this again for each row, after the framework has already
    // called it once. Each step therefore has to be repeatable while the engine is stopped.
    void SetUp() override {
        fwlib::FwModelControl::Reset();
        DfwUtil::DfwConnector::GetInstance().ResetForTest();
        fwlib::Filter filter;
        filter.vmUuid = kNcKq;
        filter.vnic = 0;
        fwlib::FwModelControl::AddFilter(filter);
        // The signal outlives a test. Left set, it would make the wait in Start return at once,
        // before the clients are up.
        CtxtStartSignal::Instance().Reset();
        CtxtClientHandler::GetInstance().ResetClients();
        // The engine's caches outlive its shutdown (the process keeps them): an earlier test's
        // logon must not show here.
        CtxtCore::GetInstance().RemoveVdiSessionInfo(kKq);
        params_.CacheLimit = 2;
        params_.CacheThreshold = 40;  // one record wakes the router
        // With this long interval it is the threshold, and not the timer, that sends the batches
        // the tests wait for.
        params_.TimerInterval = 3600;
        params_.AckTimeout = 5;
        params_.WellKnownSids = {kSystem};
        ovsec::Guest guest;
        guest.biosUuid = "bios-1";
        guest.configPath = "/guests/vm1/vm1.pendo";
        guest.kqUuid = kNcKq;
        guest.osFamily = OVSEC_OS_WINDOWS;
        guest.users[kAlice] = {"alice", "CORP"};
        // The session id is the one Logon uses by default, and the session cache key is the VM's
        // UUID followed by it, as in kKq + "3". The groups of this session are what a logon
        // programs, as the event itself carries none.
        ovsec::Session s;
        s.id = 3;
        s.userName = "alice";
        s.domainName = "CORP";
        s.sid = kAlice;
        s.groupSids = {"S-1-5-32-544", "S-1-1-0"};
        guest.sessions = {s};
        model_.SetGuest("vm1", guest);
    }
    void TearDown() override { Stop(); }

    // Returns once the start signal is set. The identity firewall client comes up disabled, so the
    // toggle below switches it on unless a test wants to see it off.
    void Start(uint32_t bitmap, bool enableIdfw = true) {
        bitmap_ = bitmap;
        boost::shared_ptr<zem::tarndb::TarnDbClient> db;
        boost::shared_ptr<zem::olk::OLKService> profiles;
        CtxtCore::GetInstance().Initialize("0", "4", "50", bitmap, params_, nullptr, db, profiles);
        ASSERT_TRUE(Eventually([] { return CtxtStartSignal::Instance().Done(); }));
        started_ = true;
        if (enableIdfw && (bitmap & kClientIdfw))
            Idfw::GetInstance().HandleSecurityFeatureToggle(true, "toggle-1");
    }
    void Stop() {
        // Looping tests stop the engine themselves and TearDown stops it again, so the second call
        // has to do nothing. It also covers tests that never started the engine.
        if (!started_) return;
        started_ = false;
        CtxtCore::GetInstance().Shutdown(bitmap_);
        Idfw::GetInstance().HandleSecurityFeatureToggle(false, "toggle-1");
        // Initialising the client keeps a router that already exists, so without this release the
        // next Start would go on with this one and its cached events.
        Idfw::GetInstance().ReleaseRouter();
    }

    // Guest events are handled asynchronously, so results may be checked only after this wait. The
    // ASSERT leaves just this helper: on a timeout the failure is recorded and the calling test
    // carries on.
    void Idle() { ASSERT_TRUE(model_.WaitIdle(10000)); }

    void PowerOn(const std::string& vm = "vm1") {
        ASSERT_TRUE(model_.PowerOn(vm));
        Idle();
    }

    void Logon(uint32_t session = 3, const std::string& sid = kAlice) {
        ovsec::SessionEvent e;
        e.userName = "alice";
        e.domainName = "CORP";
        e.sid = sid;
        e.sessionId = session;
        e.clientFamily = 0;
        e.clientIp = "10.1.1.1";
        // Event code 0 is a logon; the logoff test sends code 1 through the same call.
        ASSERT_TRUE(model_.System("vm1", 0, e));
        Idle();
    }

    // The protocol is the guest library's number and not the IP one: 0 appears in the firewall as
    // 6 and 2 as 1. The one group here differs from the two of the guest's session, so a test can
    // tell from which source a membership was programmed.
    static ovsec::Connection Conn(const std::string& sid = kAlice, uint32_t protocol = 0,
                                  uint64_t pid = 200) {
        ovsec::Connection c;
        c.protocol = protocol;
        c.sid = sid;
        c.pid = pid;
        c.source = "10.0.0.5";
        c.sourcePort = 50000;
        c.destination = "10.0.0.9";
        c.destinationPort = 443;
        c.hash = std::string("\x01\x02\x03\x04", 4);
        c.groupSids = {"S-1-1-0"};
        return c;
    }

    // What the firewall holds for the test connection on the VM's filter: its user and that
    // user's groups.
    struct Programmed {
        std::string userSid;
        std::vector<std::string> groupSids;
    };
    // The addresses and ports repeat those of Conn() and have to change with them. The protocol is
    // the IP number here, 6 for TCP.
    static std::optional<Programmed> Attr(uint32_t protocol = 6) {
        fwlib::Connection c;
        c.protocol = static_cast<uint8_t>(protocol);
        c.source = "10.0.0.5";
        c.sourcePort = 50000;
        c.destination = "10.0.0.9";
        c.destinationPort = 443;
        auto attr = fwlib::FwModelControl::Attr(kNcKq, 0, c);
        if (!attr) return std::nullopt;
        Programmed p;
        p.userSid = attr->userSid;
        // A user with an attribute but no membership gives an empty group list, so the caller can
        // tell that apart from a connection that was not programmed.
        p.groupSids =
            fwlib::FwModelControl::Membership(kNcKq, 0, attr->userSid).value_or(std::vector<std::string>());
        return p;
    }

    SyslogCapture log_{};
    ovsec::Model& model_ = ovsec::Model::Instance();
    CtxtClientParamBlock params_;
    // Members are destroyed after TearDown, so the transport stays in place until the engine has
    // been stopped.
    ManagementPlane mp_;
    // Keeps what Start was given, so that Stop shuts down the same clients.
    uint32_t bitmap_ = 0;
    bool started_ = false;
};

TEST_F(EngineTest, AWindowsLogonProgramsGroupsFillsTheCachesAndItsBatchIsAcked) {
    log_.AtLevel(zem::LOG_LEVEL_INFO);
    Start(kClientIdfw);
    PowerOn();
    Logon();

    CtxtCore& core = CtxtCore::GetInstance();
    EXPECT_NE(core.GetSessionCacheEntry(kKq + "3"), nullptr);
    EXPECT_EQ(core.GetVdiSessionInfo(kKq), kAlice);
    // The user cache is keyed by a 32-bit hash of the SID with seed 0. Tests that look up or plant
    // an entry have to compute the key in the same way.
    auto cached = core.UserMetadata()->Get(zem::jhash32(kAlice.data(), kAlice.size(), 0));
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->userName, "alice");

    // The batch is sent on its own schedule after the event was handled, so waiting for the guest
    // model to go idle is not enough here.
    ASSERT_TRUE(Eventually([&] { return !mp_.Batches().empty(); }));
    const auto batch = mp_.Batches()[0];
    ASSERT_EQ(batch.events_size(), 1);
    EXPECT_EQ(batch.events(0).event_type(), 1u);
    EXPECT_EQ(batch.events(0).user_info().user_name(), "alice");
    EXPECT_EQ(batch.events(0).client_ip().address(), "10.1.1.1");
    // The left half holds the first eight bytes of the UUID: 4210cb2f, 1b2a and 4c6e read as one
    // number.
    EXPECT_EQ(batch.events(0).vm_kq_uuid().left(), 0x4210cb2f1b2a4c6eULL);
    EXPECT_EQ(mp_.CorrelationIds()[0], "0");
    EXPECT_TRUE(
        Eventually([&] { return log_.Count("Sent login/logoff message to ZEM Manager successfully") == 1; }));

    // The connection of that user now carries the user and its groups.
    ASSERT_TRUE(model_.Network("vm1", 0, Conn()));
    Idle();
    auto attr = Attr();
    ASSERT_TRUE(attr.has_value());
    EXPECT_EQ(attr->userSid, kAlice);
    // These are the two groups of the guest's session and not the single one the connection
    // carries, so the membership came from the logon.
    EXPECT_EQ(attr->groupSids, (std::vector<std::string>{"S-1-5-32-544", "S-1-1-0"}));
}

TEST_F(EngineTest, NetworkEventsProgramTheFirewallAsTheClientsDecide) {
    struct Row {
        const char* name;
        uint32_t bitmap;
        std::function<void(EngineTest&)> prepare;
        ovsec::Connection conn;
        uint32_t protocol;    // of the firewall key
        const char* wantSid;  // null: nothing programmed
    };
    // The system user's connection is attributed to Alice, who is logged on to that single-user
    // VM. A missed login is programmed from the connection itself. The Linux guest and ICMP on an
    // RDSH host must leave the firewall untouched, and so must a run with the sample client alone.
    const std::vector<Row> rows = {
        {"sample only", kClientSample, [](EngineTest& t) { t.Logon(); }, Conn(), 6, nullptr},
        {"IDFW", kClientIdfw, [](EngineTest& t) { t.Logon(); }, Conn(), 6, kAlice.c_str()},
        {"Linux guest", kClientIdfw,
         [](EngineTest& t) {
             ovsec::Guest g;
             g.biosUuid = "bios-1";
             g.kqUuid = kNcKq;
             g.osFamily = OVSEC_OS_LINUX;
             g.users["1000"] = {"bob", "lnx"};
             t.model_.SetGuest("vm1", g);
             t.PowerOn();
         },
         Conn(""), 6, nullptr},
        {"ICMP on RDSH", kClientIdfw,
         [](EngineTest& t) {
             ovsec::Guest g;
             g.biosUuid = "bios-1";
             g.kqUuid = kNcKq;
             g.rdsh = true;
             g.users[kAlice] = {"alice", "CORP"};
             t.model_.SetGuest("vm1", g);
             t.PowerOn();
         },
         Conn(kAlice, 2), 1, nullptr},
        {"ignored SID with a VDI user", kClientIdfw, [](EngineTest& t) { t.Logon(); }, Conn(kSystem), 6,
         kAlice.c_str()},
        {"missed login", kClientIdfw, [](EngineTest&) {}, Conn(), 6, kAlice.c_str()},
        {"pid 4", kClientIdfw, [](EngineTest& t) { t.Logon(); }, Conn(kAlice, 0, 4), 6, kAlice.c_str()},
        {"groups not configured yet (result 2)", kClientIdfw,
         [](EngineTest&) {
             // Known to the engine's cache but never programmed into the firewall.
             auto v = std::make_shared<LRUCacheValue>();
             v->sid = kAlice;
             v->userName = "alice";
             CtxtCore::GetInstance().AddUserMetadata(zem::jhash32(kAlice.data(), kAlice.size(), 0), v);
         },
         Conn(), 6, kAlice.c_str()},
    };
    // Each row gets a fresh engine. The first row runs SetUp a second time, which is harmless
    // because nothing has been started yet.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        Start(row.bitmap);
        PowerOn();
        // This runs after the power-on. The rows that replace the guest power it on once more, so
        // that the engine picks up the new description of the VM.
        row.prepare(*this);
        ASSERT_TRUE(model_.Network("vm1", 0, row.conn));
        Idle();
        auto attr = Attr(row.protocol);
        if (row.wantSid == nullptr) {
            EXPECT_FALSE(attr.has_value());
        } else {
            ASSERT_TRUE(attr.has_value());
            EXPECT_EQ(attr->userSid, row.wantSid);
            EXPECT_FALSE(attr->groupSids.empty());
        }
        Stop();
    }
}

TEST_F(EngineTest, LogoffEmptiesTheCachesAndIsBatched) {
    Start(kClientIdfw);
    PowerOn();
    Logon();
    // The logon's batch has to be out before the logoff is sent; otherwise both events could share
    // one batch and the second batch would never come.
    ASSERT_TRUE(Eventually([&] { return mp_.Batches().size() == 1; }));
    // The logoff carries nothing but the session id. The name "alice" in its batch therefore comes
    // from what the engine kept from the logon, although the caches are empty afterwards.
    ovsec::SessionEvent off;
    off.sessionId = 3;
    ASSERT_TRUE(model_.System("vm1", 1, off));
    Idle();
    CtxtCore& core = CtxtCore::GetInstance();
    EXPECT_EQ(core.GetSessionCacheEntry(kKq + "3"), nullptr);
    EXPECT_FALSE(core.HasVdiSessionInfo(kKq));
    EXPECT_EQ(core.UserMetadata()->Get(zem::jhash32(kAlice.data(), kAlice.size(), 0)), nullptr);
    ASSERT_TRUE(Eventually([&] { return mp_.Batches().size() == 2; }));
    const auto batch = mp_.Batches()[1];
    ASSERT_EQ(batch.events_size(), 1);
    EXPECT_EQ(batch.events(0).event_type(), 2u);
    EXPECT_EQ(batch.events(0).user_info().user_name(), "alice");
    // Correlation ids count up by one per batch: "0" was the logon's, "1" is this one.
    EXPECT_EQ(mp_.CorrelationIds()[1], "1");
}

TEST_F(EngineTest, ASessionTypeTheLibraryDoesNotNameIsDroppedNotSentAsALogon) {
    Start(kClientIdfw);
    PowerOn();
    ovsec::SessionEvent odd;
    odd.sessionId = 3;
    // Type 9 is neither the logon code 0 nor the logoff code 1. If it were taken for a logon, the
    // batch below would hold a second event or one without a name.
    ASSERT_TRUE(model_.System("vm1", 9, odd));
    Idle();
    EXPECT_TRUE(log_.Has({"CTX401", "Context: Ignoring session info type SESSION_TYPE_INVALID"}));
    // The next batch holds only the real logon that follows.
    Logon();
    ASSERT_TRUE(Eventually([&] { return !mp_.Batches().empty(); }));
    const auto batch = mp_.Batches()[0];
    ASSERT_EQ(batch.events_size(), 1);
    EXPECT_EQ(batch.events(0).event_type(), 1u);
    EXPECT_EQ(batch.events(0).user_info().user_name(), "alice");
}

TEST_F(EngineTest, APartnerThatAnswersTrueGetsTheProcessProgrammedBesideTheUser) {
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        SetUp();
        // The partner lives in this loop's scope and the engine holds a pointer to it, so the Stop
        // at the end of the round has to come before the partner is destroyed.
        PartnerClient partner(answer);
        CtxtClientHandler::GetInstance().SetClient(kClientQuelt,
                                                   [&] { return static_cast<ICtxtClient*>(&partner); });
        Start(kClientIdfw | kClientQuelt);
        PowerOn();
        Logon();
        ASSERT_TRUE(model_.Network("vm1", 0, Conn()));
        Idle();
        fwlib::Connection c;
        c.protocol = 6;
        c.source = "10.0.0.5";
        c.sourcePort = 50000;
        c.destination = "10.0.0.9";
        c.destinationPort = 443;
        auto attr = fwlib::FwModelControl::Attr(kNcKq, 0, c);
        ASSERT_TRUE(attr.has_value());
        EXPECT_EQ(attr->userSid, kAlice);
        // The user is programmed in both rounds; the partner's answer decides only whether the
        // process goes with it.
        EXPECT_EQ(attr->hasProcess, answer);
        if (answer) {
            EXPECT_NE(attr->processKey, 0u);
        }
        Stop();
    }
}

TEST_F(EngineTest, LogonPathsFillTheCachesAsTheVmAndTheFirewallAllow) {
    struct Row {
        const char* name;
        bool rdsh;
        const char* failing;  // the firewall call refused once, or null
        const char* code;     // the error line's code, or null
        bool sessionCached, vdiKept;
    };
    // A refused membership leaves neither a cached session nor a remembered VDI user, so the
    // caches do not claim a logon that the firewall does not know. On an RDSH host the session is
    // cached, but no single user is kept for the VM.
    const Row rows[] = {
        {"membership refused", false, "FW_AddAttrUid2MultiSid", "CTX102", false, false},
        {"membership attribute refused", false, "FW_CreateConnectionAttr", "CTX102", false, false},
        {"RDSH host", true, nullptr, nullptr, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.rdsh) {
            ovsec::Guest g;
            g.biosUuid = "bios-1";
            g.kqUuid = kNcKq;
            g.rdsh = true;
            g.users[kAlice] = {"alice", "CORP"};
            model_.SetGuest("vm1", g);
        }
        // The management plane object lives through all rows and its list grows, so each row waits
        // for more than it found and then looks at the last batch.
        const size_t before = mp_.Batches().size();
        Start(kClientIdfw);
        PowerOn();
        // Armed after the power-on and just before the logon, so that the logon's own programming
        // meets the refusal.
        if (row.failing) fwlib::FwModelControl::FailNext(row.failing, 1);
        Logon();
        CtxtCore& core = CtxtCore::GetInstance();
        EXPECT_EQ(core.GetSessionCacheEntry(kKq + "3") != nullptr, row.sessionCached);
        EXPECT_EQ(core.HasVdiSessionInfo(kKq), row.vdiKept);
        if (row.code) {
            EXPECT_TRUE(log_.Has({std::string("errorCode=\"") + row.code + "\"",
                                  "Failed to program user-group membership on Logon"}));
        } else {
            EXPECT_FALSE(fwlib::FwModelControl::Membership(kNcKq, 0, kAlice) == std::nullopt);
        }
        // The logon reaches the management plane whatever the firewall did.
        ASSERT_TRUE(Eventually([&] { return mp_.Batches().size() > before; }));
        EXPECT_EQ(mp_.Batches().back().events(0).user_info().user_name(), "alice");
        Stop();
    }
}

TEST_F(EngineTest, AMissedLoginWhoseGroupsAreRefusedIsProgrammedOnTheRetry) {
    Start(kClientIdfw);
    PowerOn();
    // One refusal hits the first attempt to program the groups. The connection then gets the "no
    // membership" answer, the groups are programmed again, and the second try goes through.
    fwlib::FwModelControl::FailNext("FW_AddAttrUid2MultiSid", 1);
    ASSERT_TRUE(model_.Network("vm1", 0, Conn()));
    Idle();
    EXPECT_TRUE(
        log_.Has({"errorCode=\"CTX101\"", "Failed to program groups for missed user login: " + kAlice}));
    auto attr = Attr();
    ASSERT_TRUE(attr.has_value());
    EXPECT_EQ(attr->userSid, kAlice);
    // No logon was seen, so the groups are those the connection carried.
    EXPECT_EQ(attr->groupSids, (std::vector<std::string>{"S-1-1-0"}));
}

// A user known to the engine but not to the firewall: the first "no membership" answer programs
// the groups (INFO), and the same answer on the second try, with the groups programmed, is the
// one failure logged.
TEST_F(EngineTest, NoMembershipAfterTheGroupsAreProgrammedIsAnError) {
    // With one refusal the first try fails, the groups are programmed and the second try passes,
    // so no error is logged. With two refusals the second try fails as well; that is logged once,
    // and the connection stays without an attribute.
    for (const unsigned refusals : {1u, 2u}) {
        SCOPED_TRACE(refusals);
        SetUp();
        log_.AtLevel(zem::LOG_LEVEL_INFO);
        Start(kClientIdfw);
        PowerOn();
        auto v = std::make_shared<LRUCacheValue>();
        // The cached user keeps the engine from treating the connection as a missed login, which
        // would program the groups before the first try.
        v->sid = kAlice;
        v->userName = "alice";
        CtxtCore::GetInstance().AddUserMetadata(zem::jhash32(kAlice.data(), kAlice.size(), 0), v);
        fwlib::FwModelControl::FailNext("FW_SetConnectionAttr", FW_STATUS_NO_MEMBERSHIP, refusals);
        ASSERT_TRUE(model_.Network("vm1", 0, Conn()));
        Idle();
        EXPECT_TRUE(log_.Has({"User-group info not configured for user: " + kAlice}));
        EXPECT_EQ(log_.Count("errorCode=\"CTX1007\""), refusals == 2 ? 1u : 0u);
        if (refusals == 2) {
            EXPECT_TRUE(log_.Has({"Failed to SetConnectionAttr for user: " + kAlice +
                                  " after programming its groups, status 70"}));
            EXPECT_FALSE(Attr().has_value());
        } else {
            ASSERT_TRUE(Attr().has_value());
            EXPECT_EQ(Attr()->userSid, kAlice);
        }
        Stop();
    }
}

TEST_F(EngineTest, CallbacksThatCannotBeEnabledUnloadTheLibraryAndTheStartStillEnds) {
    log_.AtLevel(zem::LOG_LEVEL_INFO);
    model_.FailNext("OVSecEnableCallbacks", OVSEC_ERROR_TIMEOUT);
    Start(kClientIdfw);  // waits for the start signal
    EXPECT_TRUE(log_.Has(
        {"errorCode=\"CTX105\"", "CtxtClientHandler: Failed to enable Context library callbacks, error: " +
                                     std::string(OVSecUtil::GetStatusName(OVSEC_ERROR_TIMEOUT))}));
    // A failed enabling also unloads the library, which is why the model refuses the power-on
    // below.
    EXPECT_FALSE(model_.Initialised());
    // The clients did start; no guest event reaches them.
    EXPECT_EQ(CtxtClientHandler::GetInstance().ActiveClients(), kClientIdfw);
    EXPECT_FALSE(model_.PowerOn("vm1"));
    EXPECT_TRUE(CtxtCore::GetInstance().GetPoweredOnVmIds().empty());
}

TEST_F(EngineTest, ShutdownClientsStopsTheRequestedClientsAndTheSampleClientWhenActive) {
    log_.AtLevel(zem::LOG_LEVEL_TRACE);
    struct Row {
        // In the first row IDFW alone is asked to stop, yet nothing is left, because the active
        // sample client goes with it. Asking for the sample client leaves IDFW running, and a
        // request of 0 leaves IDFW as it was.
        uint32_t started, shutdown, left;
        bool idfwLine;
    } rows[] = {
        {kClientIdfw | kClientSample, kClientIdfw, 0, true},
        {kClientIdfw | kClientSample, kClientSample, kClientIdfw, false},
        {kClientIdfw, 0, kClientIdfw, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shutdown);
        SetUp();
        // The previous row's Stop logs the same shutdown lines, so they have to be cleared before
        // the checks of this row.
        log_.Clear();
        Start(row.started, false);
        ASSERT_TRUE(
            Eventually([&] { return CtxtClientHandler::GetInstance().ActiveClients() == row.started; }));
        CtxtClientHandler::GetInstance().ShutdownClients(row.shutdown);
        EXPECT_EQ(CtxtClientHandler::GetInstance().ActiveClients(), row.left);
        EXPECT_EQ(log_.Has({"CtxtClientHandler: Shutting down client IDFW"}), row.idfwLine);
        EXPECT_EQ(log_.Has({"CtxtClientHandler: Shutting down client Sample"}),
                  (row.started & kClientSample) != 0);
        EXPECT_TRUE(log_.Has({"CtxtClientHandler: Active clients: " + std::to_string(row.left)}));
        Stop();
    }
}

TEST_F(EngineTest, ARepeatedPowerOnReplacesTheRecordAndAPowerOffRemovesOnlyItsOwn) {
    log_.AtLevel(zem::LOG_LEVEL_WARNING);
    Start(kClientIdfw);
    PowerOn();
    PowerOn();
    CtxtCore& core = CtxtCore::GetInstance();
    auto vm = core.GetPoweredOnVmData(kKq);
    ASSERT_TRUE(vm);
    // The count is carried over into the record that replaces the first one, so it reads 2
    // although there is a single entry for the VM.
    EXPECT_EQ(vm->powerOnCount.load(), 2u);
    EXPECT_EQ(core.GetPoweredOnVmIds().size(), 1u);
    EXPECT_EQ(log_.Count("Found an existing power-on VM entry"), 1u);
    // The new record carries the events.
    ASSERT_TRUE(model_.Network("vm1", 0, Conn()));
    Idle();
    EXPECT_EQ(core.GetPoweredOnVmData(kKq)->networkEventCount.load(), 1u);
    ASSERT_TRUE(model_.PowerOff("vm1"));
    // One power-off is enough after two power-ons: the VM has one record and the removal finds it,
    // so no warning is logged.
    Idle();
    EXPECT_TRUE(core.GetPoweredOnVmIds().empty());
    EXPECT_EQ(log_.Count("Did not find power-on VM entry"), 0u);
}

TEST_F(EngineTest, AVmWithoutKqUuidIsSkipped) {
    log_.AtLevel(zem::LOG_LEVEL_WARNING);
    ovsec::Guest g;
    g.biosUuid = "bios-2";
    model_.SetGuest("vm2", g);
    Start(kClientIdfw);
    PowerOn("vm2");
    EXPECT_TRUE(CtxtCore::GetInstance().GetPoweredOnVmIds().empty());
    EXPECT_EQ(log_.Count("CTX283"), 1u);
    // Named by its configuration file's path, which this guest has none of.
    EXPECT_EQ(log_.Count("Skipping the VM:  as VM KQ UUID is empty"), 1u);
}

TEST_F(EngineTest, MuxEventsReachTheirActionsAndAThrowingActionIsLogged) {
    log_.AtLevel(zem::LOG_LEVEL_INFO);
    // The actions run on the engine's side, so they add to this list under the mutex. The test
    // reads it after Idle, when no event is left to handle.
    std::vector<std::string> seen;
    std::mutex m;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(s);
    };
    MuxActions& mux = CtxtCore::GetInstance().Mux();
    // Event 0 throws from its action. The entries expected below show that the events after it are
    // still handled.
    mux.muxConnect = [&] { throw std::runtime_error("pusher down"); };
    mux.muxDisconnect = [&] { note("disconnect"); };
    mux.healthMuxDisconnect = [&] { note("health-disconnect"); };
    mux.healthStatus = [&] { note("health"); };
    mux.svmConnect = [&](const std::string& id) { note("svm+" + id); };
    mux.svmDisconnect = [&](const std::string& id) { note("svm-" + id); };
    Start(kClientSample);
    model_.SetSolutionId("svm-7");
    for (uint32_t e = 0; e <= 5; ++e) model_.Mux(e);
    Idle();
    // The second event 3 cannot get its solution id and must add nothing to the list: a service VM
    // is not reported without its id.
    model_.FailNext("OVSecGetSolutionId", 6);
    model_.Mux(3);
    Idle();
    EXPECT_EQ(seen, (std::vector<std::string>{"disconnect", "health-disconnect", "health", "svm+svm-7",
                                              "svm-svm-7"}));
    EXPECT_TRUE(log_.Has({"CTX171", "pusher down"}));
    EXPECT_EQ(log_.Count("CTX176"), 1u);
    EXPECT_EQ(log_.Count("Failure to GetSolutionId"), 1u);
    // The actions belong to the process-wide core and capture this test's local variables, so they
    // have to be removed before the test returns.
    CtxtCore::GetInstance().Mux() = MuxActions();
}

TEST_F(EngineTest, ASetUpFailingAtEachRegistrationIsReportedAndTheWaitEnds) {
    log_.AtLevel(zem::LOG_LEVEL_FATAL);
    for (const char* fn :
         {"OVSecLibInit", "OVSecRegisterVMEventHandler", "OVSecRegisterTimerEventHandler",
          "OVSecRegisterNetworkEventHandler", "OVSecRegisterSystemEventHandler",
          "OVSecRegisterMuxEventHandler", "OVSecRegisterErrorHandler", "OVSecRegisterPanicHandler"}) {
        SCOPED_TRACE(fn);
        log_.Clear();
        // The signal is cleared for each function so that its being set below is the work of this
        // failing start. Whoever waits for the engine is released even when the start throws.
        CtxtStartSignal::Instance().Reset();
        model_.FailNext(fn, 6);
        boost::shared_ptr<zem::tarndb::TarnDbClient> db;
        boost::shared_ptr<zem::olk::OLKService> profiles;
        EXPECT_THROW(
            CtxtCore::GetInstance().Initialize("0", "4", "50", kClientIdfw, params_, nullptr, db, profiles),
            OVSecApiError);
        EXPECT_TRUE(log_.Has({"CTX180", fn}));
        EXPECT_TRUE(CtxtStartSignal::Instance().Done());
        // A failure at a late registration still has to undo the library initialisation, so that
        // the next round starts from an unloaded library.
        EXPECT_FALSE(model_.Initialised());
    }
    CtxtStartSignal::Instance().Reset();
    boost::shared_ptr<zem::tarndb::TarnDbClient> db;
    boost::shared_ptr<zem::olk::OLKService> profiles;
    EXPECT_THROW(
        CtxtCore::GetInstance().Initialize(nullptr, "4", "50", kClientIdfw, params_, nullptr, db, profiles),
        CtxtInvalidParameterError);
    EXPECT_TRUE(CtxtStartSignal::Instance().Done());
}

// A client of the test's own that throws where it is told to.
class ThrowingClient : public ICtxtClient {
  public:
    bool throwOnInit = false;
    // It counts the events before the handler throws, so the event that threw is included.
    std::atomic<int> networkEvents{0};
    void Initialize(CtxtClientParamBlock&, boost::shared_ptr<zem::tarndb::TarnDbClient>&) override {
        if (throwOnInit) throw std::runtime_error("client cannot start");
    }
    void VmPowerOnEventHandler(VmData*) override {}
    void VmPowerOffEventHandler(VmData*) override {}
    bool NetworkEventHandler(std::shared_ptr<ConnInfo>&, VmData*) override {
        // The first event throws and the later ones return normally, which shows whether the
        // engine still delivers events after an exception.
        if (++networkEvents == 1) throw std::bad_alloc();
        return true;
    }
    void Shutdown() override {}
};

TEST_F(EngineTest, AClientThatThrowsNeitherStopsTheStartNorReachesTheLibrary) {
    log_.AtLevel(zem::LOG_LEVEL_ERROR);
    ThrowingClient failing;
    failing.throwOnInit = true;
    CtxtClientHandler::GetInstance().SetClient(kClientSample,
                                               [&] { return static_cast<ICtxtClient*>(&failing); });
    Start(kClientSample | kClientIdfw);
    EXPECT_TRUE(log_.Has({"CTX104", "client cannot start"}));
    // IDFW was requested together with the failing client and is not active either, while the
    // callbacks are enabled and the start has ended.
    EXPECT_EQ(CtxtClientHandler::GetInstance().ActiveClients(), 0u);
    EXPECT_TRUE(model_.Enabled());
    Stop();

    ThrowingClient throwing;
    CtxtClientHandler::GetInstance().SetClient(kClientSample,
                                               [&] { return static_cast<ICtxtClient*>(&throwing); });
    Start(kClientSample);
    PowerOn();
    ASSERT_TRUE(model_.Network("vm1", 0, Conn()));
    ASSERT_TRUE(model_.Network("vm1", 0, Conn()));
    Idle();
    // Both events reached the client, so the exception of the first was caught and logged once and
    // did not stop the delivery.
    EXPECT_EQ(throwing.networkEvents.load(), 2);
    EXPECT_EQ(log_.Count("ERR_CTXT_CALLBACK_EXCEPTION"), 1u);
    Stop();
    // The registered function refers to this test's local client, so it has to go before the test
    // returns.
    CtxtClientHandler::GetInstance().ResetClients();
}

TEST_F(EngineTest, AFailingEventQueryDropsTheEventOnly) {
    log_.AtLevel(zem::LOG_LEVEL_WARNING);
    Start(kClientIdfw);
    PowerOn();
    Logon();
    model_.FailNext("OVSecNetworkGetEventInfo", OVSEC_ERROR_GUEST_NOT_READY);
    ASSERT_TRUE(model_.Network("vm1", 0, Conn()));
    Idle();
    // The event that could not be read leaves nothing in the firewall. The same connection sent
    // again is programmed, so the failure had no lasting effect.
    EXPECT_EQ(fwlib::FwModelControl::AttrCount(), 0u);
    EXPECT_TRUE(log_.Has({"Failed to get conn info", "OVSEC_ERROR_GUEST_NOT_READY"}));
    ASSERT_TRUE(model_.Network("vm1", 0, Conn()));
    Idle();
    EXPECT_EQ(fwlib::FwModelControl::AttrCount(), 1u);
}

TEST_F(EngineTest, AnotherUserUnderTheSameCacheKeyIsNotTaken) {
    Start(kClientIdfw);
    PowerOn();
    // A different user stored under Alice's key (a 32-bit hash collision).
    auto other = std::make_shared<LRUCacheValue>();
    other->sid = "S-1-5-21-9999";
    other->userName = "mallory";
    // A lookup by hash alone would find this entry and attribute the connection to the wrong user.
    // The engine has to compare the stored SID as well, after which Alice's own entry replaces
    // this one.
    CtxtCore::GetInstance().AddUserMetadata(zem::jhash32(kAlice.data(), kAlice.size(), 0), other);
    ASSERT_TRUE(model_.Network("vm1", 0, Conn()));
    Idle();
    auto attr = Attr();
    ASSERT_TRUE(attr.has_value());
    EXPECT_EQ(attr->userSid, kAlice);
    auto cached = CtxtCore::GetInstance().UserMetadata()->Get(zem::jhash32(kAlice.data(), kAlice.size(), 0));
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->userName, "alice") << "the guest was asked for the connection's own user";
}

TEST_F(EngineTest, TheIdentityFirewallClientsOwnRules) {
    Start(kClientIdfw);
    Idfw& idfw = Idfw::GetInstance();
    EXPECT_TRUE(idfw.IsUserIgnored(kSystem));
    EXPECT_FALSE(idfw.IsUserIgnored("s-1-5-18")) << "letter case counts";
    auto router = idfw.Router();
    ASSERT_TRUE(router);
    // A second initialisation replaces the ignored users and keeps the router.
    CtxtClientParamBlock again = params_;
    // The new list replaces the old one and is not added to it: kSystem is no longer ignored
    // afterwards.
    again.WellKnownSids = {"S-1-5-19"};
    boost::shared_ptr<zem::tarndb::TarnDbClient> db;
    idfw.Initialize(again, db);
    EXPECT_EQ(idfw.Router(), router);
    EXPECT_FALSE(idfw.IsUserIgnored(kSystem));
    EXPECT_TRUE(idfw.IsUserIgnored("S-1-5-19"));
    // Initialize leaves the client disabled until the toggle comes.
    EXPECT_FALSE(idfw.IsEnabled());
    // Linux connections are never attributed, even for an ignored user; ICMP off RDSH is.
    VmData vm;
    vm.rdsh = false;
    auto conn = std::make_shared<ConnInfo>();
    conn->osType = 2;
    // The user is on the new ignored list, and the answer for the Linux connection is still false:
    // the system type decides before the ignored user can matter.
    conn->user.sid = "S-1-5-19";
    EXPECT_FALSE(idfw.NetworkEventHandler(conn, &vm));
    conn->osType = 1;
    conn->user.sid = kAlice;
    // ICMP (protocol 1) is attributed on a single-user VM, where the VM stands for its user. Once
    // the VM is marked as an RDSH host the same connection is refused.
    conn->protocol = 1;
    EXPECT_TRUE(idfw.NetworkEventHandler(conn, &vm));
    vm.rdsh = true;
    EXPECT_FALSE(idfw.NetworkEventHandler(conn, &vm));
}

TEST_F(EngineTest, ALogonWhileTheIdentityFirewallIsOffReachesNoBatch) {
    log_.AtLevel(zem::LOG_LEVEL_TRACE);
    Start(kClientIdfw, false);
    PowerOn();
    // Its mask is 0 while off: the system event is not even built for the client.
    Logon();
    EXPECT_EQ(log_.Count("Return from SendSystemEvent: clients disabled"), 1u);
    auto router = Idfw::GetInstance().Router();
    ASSERT_TRUE(router);
    // The router's cache is checked beside the batches because an empty batch list alone could
    // also mean that an event is still waiting to be sent.
    EXPECT_EQ(router->Cache().Size(), 0u);
    EXPECT_TRUE(mp_.Batches().empty());
}

TEST_F(EngineTest, ATimerTickPushesAChangedMaskOnceAndMovesTheFetchTick) {
    Start(kClientIdfw);
    PowerOn();
    CtxtCore& core = CtxtCore::GetInstance();
    ASSERT_TRUE(model_.Timer("vm1"));
    Idle();
    // The identity firewall's mask (0x48) with the protocol bits.
    EXPECT_EQ(model_.EventsMask("vm1"), 0xe48u);
    // The number of pushes is compared and not the mask, because pushing the same mask again would
    // leave the mask looking unchanged.
    const uint64_t pushes = model_.EventsMaskPushes("vm1");
    ASSERT_TRUE(model_.Timer("vm1"));
    Idle();
    EXPECT_EQ(model_.EventsMaskPushes("vm1"), pushes) << "nothing changed: nothing pushed";
    core.SetProtocolMaskForAllVms(0x600);
    ASSERT_TRUE(model_.Timer("vm1"));
    Idle();
    // The new protocol bits replace the old ones: 0x600 together with the client's own 0x48 gives
    // 0x648.
    EXPECT_EQ(model_.EventsMask("vm1"), 0x648u);

    // A Windows single-user guest without a known user that is not ready moves the fetch tick
    // when the VM's tick meets it.
    CtxtClientHandler& handler = CtxtClientHandler::GetInstance();
    PowerOn();                       // a fresh record: its tick count starts at 0
    core.RemoveVdiSessionInfo(kKq);  // the first tick above found the user
    for (int round = 0; round < 2; ++round) {
        const uint32_t tick = handler.FetchTick();
        const uint64_t vmTicks = core.GetPoweredOnVmData(kKq)->timerTickCount.load();
        ASSERT_LT(vmTicks, tick) << "the VM is past the fetch tick";
        // These ticks bring the VM to one short of the fetch tick. With the VM at 2 and the fetch
        // tick at 5, ticks 3 and 4 are sent here, and the refused query below belongs to tick 5.
        for (uint64_t t = vmTicks + 1; t < tick; ++t) ASSERT_TRUE(model_.Timer("vm1"));
        Idle();
        // Armed after the earlier ticks have been handled, so that the session query of the tick
        // that meets the fetch tick is the one refused.
        model_.FailNext("OVSecQueryLogonSessionsEx", OVSEC_ERROR_GUEST_NOT_READY);
        ASSERT_TRUE(model_.Timer("vm1"));
        Idle();
        // A guest that is not ready gets three more ticks: 5 becomes 8. A fetch tick of 1 or 2
        // goes to 3 instead.
        EXPECT_EQ(handler.FetchTick(), tick <= 2 ? 3u : tick + 3);
    }
    // Ready: the guest's sessions fill the caches, and the tick stays.
    const uint32_t tick = handler.FetchTick();
    // The bound is inclusive here, so the last tick sent is the fetch tick itself, and this time
    // the query succeeds.
    for (uint64_t t = core.GetPoweredOnVmData(kKq)->timerTickCount.load() + 1; t <= tick; ++t) {
        ASSERT_TRUE(model_.Timer("vm1"));
    }
    Idle();
    EXPECT_EQ(handler.FetchTick(), tick);
    EXPECT_EQ(core.GetVdiSessionInfo(kKq), kAlice);
    EXPECT_NE(core.GetSessionCacheEntry(kKq + "3"), nullptr);
}

TEST_F(EngineTest, AGuestThatOverstatesItsLengthsIsReadWithinItsRecords) {
    Start(kClientIdfw);
    PowerOn();
    model_.SetOversizedLengths(true);
    Logon();
    ovsec::Connection c = Conn();
    c.processName = std::string(2000, 'p');
    c.hash = std::string(64, '\x11');
    ASSERT_TRUE(model_.Network("vm1", 0, c));
    ASSERT_TRUE(model_.Timer("vm1"));
    Idle();
    // The model is shared by the whole process, so the setting must not stay on for later tests.
    model_.SetOversizedLengths(false);
    // Texts end at their terminator or at the buffer's end, lists at the buffer's end: the SID
    // and the names still read as themselves; the groups are no more than the buffer holds.
    auto entry = CtxtCore::GetInstance().GetSessionCacheEntry(kKq + "3");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->sid, kAlice);
    EXPECT_EQ(entry->userName, "alice");
    EXPECT_EQ(entry->domainName, "CORP");
    auto attr = Attr();
    ASSERT_TRUE(attr.has_value());
    EXPECT_EQ(attr->userSid, kAlice);
    // The exact number depends on what the buffer holds, so the check only bounds it.
    EXPECT_LT(attr->groupSids.size(), 64u);
}

}  // namespace

namespace {

TEST_F(EngineTest, MasksFollowTheProtocolMaskAndTheClientType) {
    log_.AtLevel(zem::LOG_LEVEL_DEBUG);
    ovsec::Guest second = ovsec::Guest();
    second.kqUuid = "5310cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d";
    second.biosUuid = "bios-2";
    model_.SetGuest("vm2", second);
    second.kqUuid = "6410cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d";
    second.biosUuid = "bios-3";
    model_.SetGuest("vm3", second);
    Start(kClientSample);
    PowerOn();
    PowerOn("vm2");
    PowerOn("vm3");
    CtxtCore& core = CtxtCore::GetInstance();
    const auto masks = [&] {
        // The masks are ordered by client type, starting at 2: index 0 belongs to client 2, index
        // 1 to client 3 and index 2 to client 4, the aggregator.
        auto vm = core.GetPoweredOnVmData(kKq);
        return std::vector<uint64_t>{vm->masks[0].mask, vm->masks[1].mask, vm->masks[2].mask};
    };
    core.SetProtocolMaskForAllVms(0);
    core.SetEventMaskForVm(kKq, 2, 0x48);
    core.SetEventMaskForVm(kKq, 3, 0xe48);
    // The flags are cleared first, so that finding them set below is due to the protocol change.
    core.ResetDirtyFlags(kKq);
    log_.Clear();
    // The protocol bits of each mask are replaced and not merged. Client 3 held 0xe48; it loses
    // the 0xe00 bits and takes 0x600, which gives 0x648. The aggregator has no event bits of its
    // own and ends at 0x600.
    core.SetProtocolMaskForAllVms(0x600);
    EXPECT_EQ(masks(), (std::vector<uint64_t>{0x648, 0x648, 0x600}));
    auto copy = core.GetPoweredOnVmData(kKq);
    for (const auto& m : copy->masks) EXPECT_TRUE(m.dirty);
    // 0x600 written as twelve binary digits. Three VMs are powered on, but the change is logged
    // once for all of them.
    EXPECT_EQ(log_.Count("protocolMask: 011000000000"), 1u);

    core.SetProtocolMaskForAllVms(0xe00);
    // The caller passes only the event bits, and the stored mask gets the current protocol bits
    // added: 0x48 and 0xe00 give 0xe48.
    core.SetEventMaskForVm(kKq, 3, 0x48);
    EXPECT_EQ(masks()[1], 0xe48u);

    struct Row {
        uint32_t client;
        uint32_t eventClass;
        bool enabled;
    };
    // The aggregator's mask holds only protocol bits: any class is enabled for it.
    const Row network[] = {{4, 5, true},  {4, 0, true},  {2, 6, false}, {2, 0, true},
                           {2, 1, false}, {3, 2, false}, {3, 0, true},  {7, 0, false}};
    // Clients 2 and 3 both hold 0xe48 here and get class 0 but not classes 1, 2 or 6. Client type
    // 7 has no mask and gets false.
    for (const Row& r : network) {
        EXPECT_EQ(core.IsNetworkEventEnabled(kKq, r.client, r.eventClass), r.enabled)
            << "client " << r.client << " class " << r.eventClass;
    }
    // Clearing the event bits leaves 0xe00. A mask with nothing but protocol bits counts as not
    // configured, although it is not 0.
    core.SetEventMaskForVm(kKq, 3, 0);
    EXPECT_FALSE(core.IsClientConfigEnabled(kKq, 3)) << "only protocol bits: " << std::hex << masks()[1];
    EXPECT_TRUE(core.IsClientConfigEnabled(kKq, 2));
    EXPECT_FALSE(core.IsNetworkEventEnabled("no-such-vm", 2, 0));

    log_.Clear();
    const auto before = masks();
    // Client type 7 is refused separately for each of the three powered-on VMs, hence three error
    // lines, and no mask may change.
    core.SetEventMaskForAllVms(7, 0x48);
    EXPECT_EQ(log_.Count("ERR_CTXT_INVALID_CLIENT_TYPE"), 3u) << log_.All();
    EXPECT_EQ(masks(), before);
}

TEST_F(EngineTest, ARefusedMaskPushIsTriedAgainAtTheNextTick) {
    Start(kClientIdfw);
    PowerOn();
    ASSERT_TRUE(model_.Timer("vm1"));
    Idle();
    ASSERT_EQ(model_.EventsMask("vm1"), 0xe48u);
    CtxtCore::GetInstance().SetProtocolMaskForAllVms(0x200);
    const uint64_t pushes = model_.EventsMaskPushes("vm1");
    // One refusal: the next timer tick meets it, and the tick after that succeeds.
    model_.FailNext("OVSecSetConfiguration", OVSEC_ERROR_GUEST_NOT_READY);
    ASSERT_TRUE(model_.Timer("vm1"));
    Idle();
    // The model does not count a refused push, so the number stands still until the retry.
    EXPECT_EQ(model_.EventsMaskPushes("vm1"), pushes);
    EXPECT_TRUE(log_.Has({"OVSecUtil: Failed to set OVSec configuration", "OVSEC_ERROR_GUEST_NOT_READY"}));
    ASSERT_TRUE(model_.Timer("vm1"));
    Idle();
    EXPECT_EQ(model_.EventsMaskPushes("vm1"), pushes + 1);
    // The pending change was kept through the refusal: 0x200 together with the client's 0x48 gives
    // 0x248.
    EXPECT_EQ(model_.EventsMask("vm1"), 0x248u);
    ASSERT_TRUE(model_.Timer("vm1"));
    Idle();
    EXPECT_EQ(model_.EventsMaskPushes("vm1"), pushes + 1) << "pushed once: nothing pending";
}

}  // namespace
