// The guest-context aggregator: events through its handlers as the client handler delivers
// them, profiles as the profile service delivers them, passes stepped by the test in place of
// the thread's minute, and (KafkaKiralTest) the published record read back from the simulated
// Kafka cluster by a real consumer.
#include "app/ctxteng/aggregator/kiral.h"

#include "app/ctxteng/aggregator/kiral_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ids/ids_client.h"
#include "hostsim/kafka/kafka_sim.h"
#include "proto/kiral.pb.h"
#include "proto/tarndb.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/kafka_peer.h"
#include "tests/fixtures/kiral_profiles.h"
#include "tests/fixtures/planted_link.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace Ctxt::KiralClient {
namespace {

namespace db = tarvex::zem::tarndb;
namespace kiral = tarvex::zem::kiral;
using zem::test_support::Eventually;
using zem::test_support::TempDir;

// Both ids are in the lower-case hyphenated form that UuidMsgToString returns, because they are
// compared as text. The test with several records also needs the first to sort before the second.
constexpr const char* kVmA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kVmB = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The minutes turn into milliseconds in the aggregator, 2 becoming 120000. The one process name
// matches the process of Conn() and is the "Process Name List: 1" of the log line.
std::shared_ptr<const db::ProfileMsg> KiralProfile(bool enabled, int minutes, const std::string& topic) {
    return zem::test_support::KiralHostProfile(enabled, minutes, topic, {"sshd"});
}

// An empty broker list adds no end point and site 0 leaves the site id out altogether, so a test
// can send a profile that lacks either. A given site becomes the left half of the id, with 1 as
// the right half.
std::shared_ptr<const db::ProfileMsg> AgentProfile(const std::string& brokers, const std::string& trustStore,
                                                   uint64_t site) {
    auto p = std::make_shared<db::ProfileMsg>();
    p->set_profile_type(15);
    auto* c = p->mutable_common_agent_host_config();
    if (!brokers.empty()) c->add_kafka_end_points(brokers);
    c->set_broker_certificate("-----BEGIN CERTIFICATE-----\n");
    c->set_trust_store(trustStore);
    if (site != 0) {
        c->mutable_site_id()->set_left(site);
        c->mutable_site_id()->set_right(1);
    }
    return p;
}

// Here the site id travels as text and has to be parsed by the aggregator, while the agent profile
// carries it as two 64-bit halves.
std::shared_ptr<const db::ProfileMsg> MuxProfile(const std::string& site) {
    auto p = std::make_shared<db::ProfileMsg>();
    p->set_profile_type(17);
    p->mutable_metrics_mux_profile()->set_site_id(site);
    return p;
}

// The number is the entity type of the update. The aggregator takes 1 and 2; 3 is refused and ends
// the processing of the list. An empty profile list means that the profile was removed.
zem::olk::ProfileUpdate Update(int entity, std::vector<zem::olk::ProfilePtr> profiles) {
    return zem::test_support::ProfileUpdateOf(entity, std::move(profiles), "tn-1");
}

// OS type 2 is Linux and 1 is Windows. Details of both systems are filled in, and the type decides
// which of them reach the message. The BIOS uuid has no hyphens: its first 16 hex digits become
// the left half of the id.
VmData Vm(const std::string& kq, uint32_t os = 2, bool rdsh = false) {
    VmData vm;
    vm.kqUuid = kq;
    vm.biosUuid = "0123456789abcdef0123456789abcdef";
    vm.pendoPath = "/guests/" + kq + ".pendo";
    vm.guestInfo.osType = os;
    vm.guestInfo.windows.terminalSvcEnabled = rdsh;
    vm.guestInfo.windows.majorVersion = "10";
    vm.guestInfo.linux.distributionId = "Debian";
    vm.osType = os;
    return vm;
}

// Type 4 is a listen start, 5 a listen stop and 2 a connect. The process map key is joined from
// the process key, the user key and the uid: 77, "S-1-5-18" and -1 give "77S-1-5-18-1". The
// command line is 26 bytes long, a length the dump test looks for.
ConnInfo Conn(const std::string& kq, uint32_t type, const std::string& src = "10.1.2.3") {
    ConnInfo c;
    c.kqUuid = kq;
    c.srcIp = src;
    c.srcPort = 22;
    c.connType = type;
    c.protocol = 6;
    c.processName = "sshd";
    c.cmdline = "sshd -D --password=hunter2";
    c.processDfwKey = 77;
    c.pid = 100;
    c.ctime = 5;
    c.user.sid = "S-1-5-18";
    c.user.uid = -1;
    c.user.dfwKey = "S-1-5-18";
    return c;
}

UserSessionInfo Session(const std::string& kq, uint32_t type, const std::string& sid = "S-1-5-21-9",
                        const std::string& clientIp = "192.168.0.9") {
    UserSessionInfo s;
    s.kqUuid = kq;
    s.type = type;
    s.sid = sid;
    s.uid = -1;
    s.dfwKey = sid;
    s.userName = "alice";
    s.domainName = "CORP";
    s.sessionId = 3;
    s.clientIp = clientIp;
    s.timestamp = 42;
    return s;
}

class KiralTest : public ::testing::Test {
  public:  // the case tables' lambdas drive the fixture
    // Many checks count log lines, some of them below the usual level, so everything down to trace
    // is captured.
    void SetUp() override { log_.AtLevel(zem::LOG_LEVEL_TRACE); }
    // CtxtCore is one instance for the whole process. VMs left in it would be queued by the next
    // test that switches collection on, and its queue sizes would be off.
    void TearDown() override { CtxtCore::GetInstance().ClearPoweredOnVms(); }

    void Profiles(std::vector<zem::olk::ProfileUpdate> updates, bool fullSync = false) {
        kiral_.OnOlkProfileUpdate(updates, fullSync);
    }
    // The profile names a topic but no brokers. That is enough for a producer to exist, yet each
    // message it is given is refused and counted as dropped, which lets the tests count
    // publications without a cluster.
    void Enable(int minutes = 5) { Profiles({Update(2, {KiralProfile(true, minutes, "guest-context")})}); }
    // The VM is a local that ends with this call, while passes run later. The handler therefore
    // has to take what it needs from the pointer before it returns.
    void PowerOn(VmData vm) { kiral_.VmPowerOnEventHandler(&vm); }
    // The result is the handler's answer on whether the connection is to be programmed. It says
    // nothing about collection: a connection can be refused and still be queued.
    bool Network(ConnInfo c, VmData vm) {
        auto conn = std::make_shared<ConnInfo>(std::move(c));
        return kiral_.NetworkEventHandler(conn, &vm);
    }
    void System(UserSessionInfo s) {
        auto session = std::make_shared<UserSessionInfo>(std::move(s));
        // The VM is made from the session's own uuid, so the two arguments of the handler cannot
        // name different guests.
        VmData vm = Vm(session->kqUuid);
        kiral_.SystemEventHandler(session, &vm);
    }
    // The message of what has been aggregated so far, with its VM entries by KQ uuid.
    kiral::VmInfoMsg VmOf(const kiral::KiralContextInfoMsg& msg, const std::string& kq) {
        for (const auto& e : msg.guest_info().vm_entry()) {
            if (UuidMsgToString(e.vm_kq_uuid().left(), e.vm_kq_uuid().right()) == kq) return e.vm_info();
        }
        // ASSERT macros cannot be used in a function that returns a value. The failure is recorded
        // here and an empty message returned, so the caller's own checks run on and fail as well.
        ADD_FAILURE() << "no entry for " << kq << " in " << msg.ShortDebugString() << "\n" << log_.All();
        return kiral::VmInfoMsg();
    }

    // The capture is declared before the aggregator and so outlives it: what the aggregator logs
    // in its destructor still has somewhere to go.
    zem::test_support::SyslogCapture log_;
    Kiral kiral_;
};

// The cases whose producer has brokers (a simulated Kafka cluster in process).
class KafkaKiralTest : public KiralTest {
  protected:
    // Collection on, one minute, its producer speaking plaintext to `kafka`'s "guest-context".
    void StartPublishingTo(const zem::hostsim::kafka::KafkaSim& kafka) {
        CtxtClientParamBlock params;
        // The parameter has to be in place before the profiles below arrive, because the producer
        // is created while they are handled.
        params.kiralKafkaPlaintextLoopback = true;
        boost::shared_ptr<zem::tarndb::TarnDbClient> none;
        kiral_.Initialize(params, none);
        // One update carries both halves of the setup: the first profile gives the switch, the
        // interval and the topic, the second the brokers, the certificate folder and site 5. With
        // one minute as the interval, each pass publishes.
        Profiles({Update(2, {KiralProfile(true, 1, "guest-context"),
                             AgentProfile(kafka.Bootstraps(), certDir_.Path(""), 5)})});
        // A failed ASSERT returns from this helper only, not from the test that called it. Callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE so that they stop too.
        ASSERT_TRUE(kiral_.HasProducer());
    }
    // The one context `kafka` holds on "guest-context" (read from its start).
    static kiral::KiralContextInfoMsg OnlyContext(const zem::hostsim::kafka::KafkaSim& kafka) {
        zem::test_support::KafkaTestConsumer consumer(kafka.Bootstraps(), "guest-context");
        const std::vector<std::string> records = consumer.Read(1);
        kiral::KiralContextInfoMsg msg;
        EXPECT_EQ(records.size(), 1u);
        // Without a record the result stays an empty message, and the caller's checks fail on it
        // instead of reading past the end of the vector.
        if (!records.empty()) {
            EXPECT_TRUE(msg.ParseFromString(records[0]));
        }
        return msg;
    }
    TempDir certDir_{"kiral"};
};

TEST_F(KiralTest, EverythingIsDroppedUntilAProfileSwitchesCollectionOn) {
    PowerOn(Vm(kVmA));
    // A dropped event is still answered with true: collection being off must not keep the
    // connection from being programmed.
    EXPECT_TRUE(Network(Conn(kVmA, 4), Vm(kVmA)));
    System(Session(kVmA, 1));
    EXPECT_EQ(kiral_.VmQueueSize() + kiral_.ConnQueueSize() + kiral_.UserQueueSize(), 0u);
    // Power-ons and sessions share one message, hence 2, while the network handler has a line of
    // its own.
    EXPECT_EQ(log_.Count("Quelt: Data collection disabled, ignoring event"), 2u);
    EXPECT_EQ(log_.Count("Quelt: Data collection disabled, ignoring network event"), 1u);
    // With collection off the pass returns before it counts itself, so the interval starts from 0
    // once a profile arrives.
    kiral_.AggregateOnce();
    EXPECT_EQ(log_.Count("Quelt: Data coll is disabled, not aggregating"), 1u);
    EXPECT_EQ(kiral_.IterationCount(), 0u);
}

// Each case feeds events, runs one pass and checks the aggregate the message carries.
TEST_F(KiralTest, MergesIntoOneAggregatePerVm) {
    // Feed and check both receive the fixture, since the lambdas capture nothing. Checks need it
    // for the log and the counters that the message does not show.
    struct Case {
        const char* name;
        std::function<void(KiralTest&)> feed;
        std::function<void(const kiral::KiralContextInfoMsg&, KiralTest&)> check;
    };
    const Case cases[] = {
        {"two power-ons give two VM events, one VM",
         [](KiralTest& t) {
             t.PowerOn(Vm(kVmA));
             t.PowerOn(Vm(kVmA));
         },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             const auto vm = t.VmOf(m, kVmA);
             ASSERT_EQ(vm.vm_event_size(), 2);
             EXPECT_EQ(vm.vm_event(0).event_type(), kiral::VmEventMsg::POWER_ON);
             EXPECT_EQ(vm.vm_event(0).os_info().os_type(), kiral::OsInfoMsg::LINUX);
             EXPECT_EQ(vm.vm_event(0).os_info().linux_info().dist_id(), "Debian");
             EXPECT_EQ(vm.vm_event(0).vm_bios_uuid().left(), 0x0123456789abcdefull);
             // The counters tell new VMs from events: the second power-on finds the VM already
             // known. These are absolute values, which hold because this case is the first to run
             // on the fresh aggregator.
             EXPECT_EQ(t.kiral_.Stats().vms.load(), 1u);
             EXPECT_EQ(t.kiral_.Stats().vmPowerOnEvents.load(), 2u);
         }},
        {"listen start at 10.1.2.3, a connect only refreshes the process",
         [](KiralTest& t) {
             t.Network(Conn(kVmA, 4), Vm(kVmA));
             // The second connection has the same process key, user key and uid, so it finds the
             // existing process entry. Its pid and creation time replace the old ones, while the
             // first name stays.
             ConnInfo again = Conn(kVmA, 2);
             again.pid = 200;
             again.ctime = 9;
             again.processName = "renamed";
             t.Network(again, Vm(kVmA));
         },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             const auto vm = t.VmOf(m, kVmA);
             EXPECT_EQ(vm.vm_event_size(), 0);
             ASSERT_EQ(vm.service_event_size(), 1);
             EXPECT_EQ(vm.service_event(0).event_type(), kiral::ServiceEventMsg::LISTEN_START);
             // The address is a number with the first octet on top: 10, 1, 2, 3 give 0x0A, 0x01,
             // 0x02, 0x03.
             EXPECT_EQ(vm.service_event(0).dest_ip().ipv4(), 0x0A010203u);
             EXPECT_EQ(vm.service_event(0).process_map_key(), "77S-1-5-18-1");
             ASSERT_EQ(vm.process_entry_size(), 1);
             EXPECT_EQ(vm.process_entry(0).process_map_key(), "77S-1-5-18-1");
             EXPECT_EQ(vm.process_entry(0).process_info().pid(), 200u);
             EXPECT_EQ(vm.process_entry(0).process_info().creation_time(), 9u);
             EXPECT_EQ(vm.process_entry(0).process_info().name(), "sshd");
         }},
        {"listen stop at fe80::1", [](KiralTest& t) { t.Network(Conn(kVmA, 5, "fe80::1"), Vm(kVmA)); },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             const auto vm = t.VmOf(m, kVmA);
             ASSERT_EQ(vm.service_event_size(), 1);
             // The 16 bytes of the address are put together as 2 + 13 + 1. The middle part is
             // built by count because a zero byte would end a plain C string.
             const std::string want = std::string("\xfe\x80", 2) + std::string(13, '\0') + "\x01";
             EXPECT_EQ(vm.service_event(0).dest_ip().ipv6(), want);
             EXPECT_FALSE(vm.service_event(0).dest_ip().has_ipv4());
         }},
        {"a missed login makes the user entry from the connection's session",
         [](KiralTest& t) {
             ConnInfo c = Conn(kVmA, 2);
             // The flag makes the connection stand in for the login that was not seen. It yields a
             // user entry to refer to but no user event, as no login was observed.
             c.missedLogin = true;
             c.user.userName = "system";
             t.Network(c, Vm(kVmA));
         },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             const auto vm = t.VmOf(m, kVmA);
             ASSERT_EQ(vm.user_entry_size(), 1);
             EXPECT_EQ(vm.user_entry(0).user_info().name(), "system");
             EXPECT_EQ(vm.user_event_size(), 0);
         }},
        {"session type 0: no user event, the user entry all the same",
         [](KiralTest& t) { t.System(Session(kVmA, 0)); },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             // Type 0 maps to no kind of user event, but the session still describes a user, so
             // the entry is made without one.
             const auto vm = t.VmOf(m, kVmA);
             EXPECT_EQ(vm.user_event_size(), 0);
             ASSERT_EQ(vm.user_entry_size(), 1);
             EXPECT_EQ(vm.user_entry(0).user_info().domain(), "CORP");
         }},
        {"empty sid and no uid: nothing but the VM entry",
         [](KiralTest& t) { t.System(Session(kVmA, 1, "")); },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             const auto vm = t.VmOf(m, kVmA);
             // Without a sid or a uid there is nothing to key a user by, so both the event and the
             // entry are left out. VmOf has still found the VM: its entry is made regardless.
             EXPECT_EQ(vm.user_event_size() + vm.user_entry_size(), 0);
             EXPECT_EQ(t.log_.Count("Quelt: Skipping user event type"), 1u);
         }},
        {"TTY and PTS logins and logouts",
         [](KiralTest& t) {
             // The order matters to the check below, which compares by position: two pairs of
             // logon and logoff, then connect and disconnect. All six sessions have the same sid,
             // so one user entry serves them.
             for (uint32_t type : {5u, 6u, 7u, 8u, 3u, 4u}) t.System(Session(kVmA, type));
         },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             const auto vm = t.VmOf(m, kVmA);
             ASSERT_EQ(vm.user_event_size(), 6);
             const kiral::UserEventMsg::UserEventType want[] = {
                 kiral::UserEventMsg::USER_LOGON,   kiral::UserEventMsg::USER_LOGOFF,
                 kiral::UserEventMsg::USER_LOGON,   kiral::UserEventMsg::USER_LOGOFF,
                 kiral::UserEventMsg::USER_CONNECT, kiral::UserEventMsg::USER_DISCONNECT};
             for (int i = 0; i < 6; ++i) EXPECT_EQ(vm.user_event(i).event_type(), want[i]) << i;
             EXPECT_EQ(vm.user_event(0).client_ip().ipv4(), 0xC0A80009u);
             EXPECT_EQ(vm.user_entry_size(), 1);
         }},
        {"an empty client address: an empty address message and one CTX608",
         [](KiralTest& t) { t.System(Session(kVmA, 1, "S-1-5-21-9", "")); },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             const auto vm = t.VmOf(m, kVmA);
             ASSERT_EQ(vm.user_event_size(), 1);
             // The address field is present but holds neither form. A reader of the message must
             // test the inner fields, not just has_client_ip.
             EXPECT_TRUE(vm.user_event(0).has_client_ip());
             EXPECT_FALSE(vm.user_event(0).client_ip().has_ipv4() || vm.user_event(0).client_ip().has_ipv6());
             EXPECT_EQ(t.log_.Count("errorCode=\"CTX608\""), 1u);
         }},
        {"an address that does not parse costs only that address",
         [](KiralTest& t) {
             // "10.1.2" has three parts and is no address. The second VM is there to show that the
             // error does not end the pass or spoil the rest of the message.
             t.System(Session(kVmA, 1, "S-1-5-21-9", "10.1.2"));
             t.PowerOn(Vm(kVmB));
         },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             EXPECT_EQ(m.guest_info().vm_entry_size(), 2);
             const auto vm = t.VmOf(m, kVmA);
             ASSERT_EQ(vm.user_event_size(), 1);
             EXPECT_FALSE(vm.user_event(0).client_ip().has_ipv4());
             EXPECT_EQ(t.log_.Count("errorCode=\"CTX610\""), 1u);
         }},
        {"an empty BIOS UUID leaves only that field out",
         [](KiralTest& t) {
             VmData vm = Vm(kVmA);
             vm.biosUuid.clear();
             t.PowerOn(vm);
             t.PowerOn(Vm(kVmB));
         },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             EXPECT_EQ(m.guest_info().vm_entry_size(), 2);
             const auto vm = t.VmOf(m, kVmA);
             ASSERT_EQ(vm.vm_event_size(), 1);
             // The event keeps its path and the other VM keeps its entry; a uuid that cannot be
             // converted costs one field and one log line.
             EXPECT_FALSE(vm.vm_event(0).has_vm_bios_uuid());
             EXPECT_EQ(vm.vm_event(0).vm_path(), std::string("/guests/") + kVmA + ".pendo");
             EXPECT_EQ(t.log_.Count("Quelt: Failed to generate guest info msg, error"), 1u);
         }},
        {"a Windows guest without introspection versions", [](KiralTest& t) { t.PowerOn(Vm(kVmA, 1)); },
         [](const kiral::KiralContextInfoMsg& m, KiralTest& t) {
             const auto vm = t.VmOf(m, kVmA);
             ASSERT_EQ(vm.vm_event_size(), 1);
             const auto& w = vm.vm_event(0).os_info().windows_info();
             EXPECT_EQ(w.major(), "10");
             // A value that is known is set explicitly, so it counts as present even if it is the
             // default. Versions the guest did not report stay absent instead of going out empty.
             EXPECT_TRUE(w.has_product_type());
             EXPECT_FALSE(w.has_tools_version());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks count lines per case, so earlier ones have to go first. Collection is then
        // switched on again because the Shutdown at the end of the previous case turned it off.
        log_.Clear();
        Enable();
        c.feed(*this);
        // The interval is five minutes, so this single pass merges the events without publishing.
        // A publication would clear the aggregate before the message could be built from it.
        kiral_.AggregateOnce();
        const auto msg = kiral_.BuildContextInfoMsg();
        ASSERT_NE(msg, nullptr);
        EXPECT_FALSE(msg->has_site_id());
        c.check(*msg, *this);
        // Shutdown also clears the aggregate. The cases reuse the same VM, and without this the
        // second one would find the two power-on events of the first.
        kiral_.Shutdown();
    }
}

TEST_F(KiralTest, IntakeDecisionsOfTheNetworkHandler) {
    Enable();
    // An RDSH Windows guest's ICMP and ICMPv6: not programmed, still collected.
    for (uint32_t protocol : {1u, 58u}) {
        ConnInfo c = Conn(kVmA, 2);
        c.protocol = protocol;
        EXPECT_FALSE(Network(c, Vm(kVmA, 1, true))) << protocol;
    }
    EXPECT_EQ(kiral_.ConnQueueSize(), 2u);
    // The same Windows guest without terminal services: this TCP connection is to be programmed,
    // and it is queued as the third.
    EXPECT_TRUE(Network(Conn(kVmA, 2), Vm(kVmA, 1, false)));
    ConnInfo nameless = Conn(kVmA, 2);
    nameless.processName.clear();
    nameless.protocol = 1;
    // The two decisions are independent: the empty process name keeps the connection out of the
    // queue, and the ICMP rule for such a guest still answers false.
    EXPECT_FALSE(Network(nameless, Vm(kVmA, 1, true)));
    EXPECT_EQ(kiral_.ConnQueueSize(), 3u);
    EXPECT_EQ(log_.Count("Quelt: Ignore process with empty name"), 1u);
}

TEST_F(KiralTest, AFullQueueDropsTheEventNamingItsCountAndMaximum) {
    Enable();
    // One more than the queue holds. It is the newest event that is dropped; the 1000 already
    // queued stay.
    for (int i = 0; i < 1001; ++i) Network(Conn(kVmA, 2), Vm(kVmA));
    EXPECT_EQ(kiral_.ConnQueueSize(), 1000u);
    EXPECT_EQ(log_.Count("Quelt: Conn Q size 1000 >= maximum size 1000, dropping network event!"), 1u);
    // The counter covers queued events, not offered ones, so it stops at 1000.
    EXPECT_EQ(kiral_.Stats().connEvents.load(), 1000u);
    kiral_.AggregateOnce();
    EXPECT_EQ(kiral_.ConnQueueSize(), 0u);
    // All 1000 connections carry the same process key and user, so they merge into a single
    // process.
    EXPECT_EQ(kiral_.Stats().processes.load(), 1u);
}

TEST_F(KiralTest, PublishesOncePerCollectionInterval) {
    Enable(5);
    PowerOn(Vm(kVmA));
    // One pass stands for one minute. With an interval of 5 the first four passes only merge, and
    // the VM stays in the aggregate.
    for (int i = 1; i <= 4; ++i) kiral_.AggregateOnce();
    EXPECT_EQ(kiral_.IterationCount(), 4u);
    EXPECT_EQ(kiral_.AggregatedVmCount(), 1u);
    // Lowered to 2 minutes with the counter at 4: the next pass sends.
    Enable(2);
    // 120000 ms make 2 passes and the counter already stands at 4. The comparison has to accept a
    // counter beyond the target, or a lowered interval would never be met.
    kiral_.AggregateOnce();
    EXPECT_EQ(log_.Count("Quelt: collInterval reduced to 120000ms, toCollectCount: 2, iterCount: 4"), 1u);
    EXPECT_EQ(kiral_.IterationCount(), 0u);
    // The aggregate is cleared although the message was refused: a context is not kept for the
    // next interval.
    EXPECT_EQ(kiral_.AggregatedVmCount(), 0u);
    // The producer has no brokers, so no topic: the client refuses it, counted as dropped.
    EXPECT_EQ(kiral_.Stats().contextMsgsDropped.load(), 1u);
    EXPECT_EQ(kiral_.Stats().contextMsgsSent.load(), 0u);
    EXPECT_EQ(log_.Count("metricsMsgsSent: 0, metricsMsgBytesSent: 0>--- End Stats dump"), 1u);
    // An interval below the wait: the first pass does not send, then every second one does.
    Profiles({Update(2, {KiralProfile(true, 0, "guest-context")})});
    const uint64_t before = kiral_.Stats().contextMsgsDropped.load();
    for (int i = 0; i < 4; ++i) kiral_.AggregateOnce();
    // Counted as a difference because the earlier publication already dropped one. Four passes
    // with one message every second pass give 2.
    EXPECT_EQ(kiral_.Stats().contextMsgsDropped.load() - before, 2u);
}

// "publish/guestContext": the interval ends at once, whatever the counter, and the next one
// starts from 0; nothing goes while collection is off or once the profile is gone.
TEST_F(KiralTest, PublishingNowEndsTheIntervalAtOnce) {
    bool ok = false;
    // Collection being off is a regular answer of the command, not an error, so ok is true.
    EXPECT_EQ(PublishGuestContext(kiral_, &ok), "Guest-context collection is disabled, nothing published");
    EXPECT_TRUE(ok);
    Enable(5);
    PowerOn(Vm(kVmA));
    // This pass moves the power-on into the aggregate and the counter to 1. The status below
    // therefore shows an empty VM queue and just the connection that follows.
    kiral_.AggregateOnce();
    EXPECT_EQ(kiral_.IterationCount(), 1u);
    Network(Conn(kVmA, 4), Vm(kVmA));  // still queued: the publication merges it first
    const std::string status = GuestContextStatus(kiral_);
    for (const char* part : {"\"collection\":true", "\"interval_ms\":300000", "\"vm_queue\":0",
                             "\"conn_queue\":1", "\"messages_sent\":0", "\"messages_dropped\":0"})
        EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
    // The command reports that the interval was ended, not that anything was delivered: this
    // producer has no brokers, so the message counts as dropped.
    EXPECT_EQ(PublishGuestContext(kiral_, &ok), "Status OK");
    EXPECT_TRUE(ok);
    EXPECT_EQ(kiral_.Stats().contextMsgsDropped.load(), 1u);
    EXPECT_EQ(kiral_.Stats().serviceListenStartEvents.load(), 1u);
    EXPECT_EQ(kiral_.ConnQueueSize(), 0u);
    EXPECT_EQ(kiral_.IterationCount(), 0u);
    EXPECT_EQ(kiral_.AggregatedVmCount(), 0u);
    // The counter is back at 0, so four passes stay silent and the fifth sends. Had it kept its 1,
    // the fourth would already have sent.
    for (int i = 1; i < 5; ++i) kiral_.AggregateOnce();
    EXPECT_EQ(kiral_.Stats().contextMsgsDropped.load(), 1u) << "a whole interval again before the next";
    kiral_.AggregateOnce();
    EXPECT_EQ(kiral_.Stats().contextMsgsDropped.load(), 2u);
    // An update without profiles removes the configuration, and the publication is then refused
    // before a message is built.
    Profiles({Update(2, {})});
    EXPECT_EQ(kiral_.PublishNow(), Kiral::PublishResult::kCollectionOff);
    EXPECT_EQ(kiral_.Stats().contextMsgsDropped.load(), 2u);
}

TEST_F(KiralTest, WithoutAProducerAMessageIsDroppedUncounted) {
    kiral::KiralContextInfoMsg msg;
    // No profile has arrived yet, so there is no producer to hand the message to. The call logs
    // that and returns.
    kiral_.SendMsg(msg);
    EXPECT_EQ(log_.Count("Quelt: Kafka client not configured yet, dropping msg"), 1u);
    EXPECT_EQ(kiral_.Stats().contextMsgsSent.load(), 0u);
    // A profile that switches collection off again releases the producer the first one made.
    Enable();
    EXPECT_TRUE(kiral_.HasProducer());
    Profiles({Update(2, {KiralProfile(false, 5, "guest-context")})});
    EXPECT_FALSE(kiral_.HasProducer());
    EXPECT_EQ(log_.Count("local config coll is enabled so resetting local config"), 1u);
}

TEST_F(KiralTest, ProfilesChangeWhatTheyCarry) {
    // The three states are what must hold after the updates, and the line must have been logged
    // exactly once.
    struct Case {
        const char* name;
        std::vector<zem::olk::ProfileUpdate> updates;
        bool fullSync;
        bool enabled;
        uint32_t interval;
        bool producer;
        const char* line;
    };
    // In the third case the first update sets 3 minutes, 180000 ms. The refused one ends the list,
    // so the 7 minutes behind it are not read. A profile without topic names is turned down as a
    // whole: its switch and its 2 minutes have no effect either.
    const Case cases[] = {
        {"an empty full sync",
         {},
         true,
         false,
         300000,
         false,
         "Quelt: Full sync true and update size zero; ignore config"},
        {"interval 2 and a topic",
         {Update(2, {KiralProfile(true, 2, "guest-context")})},
         false,
         true,
         120000,
         true,
         "Quelt: Initialize Data Collection Enabled: True, Interval: 120000 Process Name List: 1,            "
         "Process Hash List: 0"},
        {"a second update of entity type 3 stops the list",
         {Update(1, {KiralProfile(true, 3, "guest-context")}), Update(3, {KiralProfile(true, 9, "x")}),
          Update(2, {KiralProfile(true, 7, "y")})},
         false,
         true,
         180000,
         true,
         "Quelt: OLK service callback with invalid entity type: 3. Ignored"},
        {"enabled with empty topic names",
         {Update(2, {KiralProfile(true, 2, "")})},
         false,
         false,
         300000,
         false,
         "Quelt: No topics found in config msg or both topics are empty"},
        {"an unknown profile type",
         {Update(2, {std::make_shared<const db::ProfileMsg>([] {
                     db::ProfileMsg p;
                     p.set_profile_type(5);
                     return p;
                 }())})},
         false,
         false,
         300000,
         false,
         "Quelt: Unexpected profile type: 5; ignored."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        // This restores the defaults: collection off, 300000 ms, no producer. Cases whose update
        // is ignored expect exactly these values, so nothing may be left over from the case
        // before.
        kiral_.ResetConfiguration();
        Profiles(c.updates, c.fullSync);
        EXPECT_EQ(kiral_.CollectionEnabled(), c.enabled);
        EXPECT_EQ(kiral_.CollectionInterval(), c.interval);
        EXPECT_EQ(kiral_.HasProducer(), c.producer);
        EXPECT_EQ(log_.Count(c.line), 1u);
    }
}

TEST_F(KafkaKiralTest, ARemovedProfileResetsAllButTheBrokers) {
    TempDir dir("kiral");
    Profiles({Update(
        2, {AgentProfile("10.0.0.1:9093", dir.Path(""), 7), KiralProfile(true, 5, "guest-context")})});
    ASSERT_TRUE(kiral_.CollectionEnabled());
    tarvex::zem::UuidMsg site;
    ASSERT_TRUE(kiral_.GetSiteId(&site));
    EXPECT_EQ(site.left(), 7u);
    const KafkaConfig before = kiral_.KafkaConfigCopy();
    // The path is the trust store followed directly by the file name, without a separator in
    // between. Path("") ends in one, which is why the tests pass it as the store.
    const std::string cert = KafkaClient::BrokerCertPath(before);
    EXPECT_EQ(cert, dir.Path("") + kKiralBrokerCertFile);
    ASSERT_TRUE(std::filesystem::exists(cert));

    // The removal resets the switch, the topic and the site id. The brokers and their certificate
    // come from the host's configuration and stay, so a later profile can use them again.
    Profiles({Update(2, {})});
    EXPECT_FALSE(kiral_.CollectionEnabled());
    EXPECT_FALSE(kiral_.HasProducer());
    EXPECT_FALSE(kiral_.GetSiteId(&site));
    const KafkaConfig after = kiral_.KafkaConfigCopy();
    // Every end point is followed by a comma when the list is joined, the last one included.
    EXPECT_EQ(after.brokerList, "10.0.0.1:9093,");
    EXPECT_TRUE(after.contextTopic.empty());
    EXPECT_TRUE(std::filesystem::exists(cert));

    // Shutdown removes its own certificate file and leaves the IDS client's.
    const std::string ids = dir.Path("") + KafkaConfig().brokerCertFile;
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before Shutdown runs. Its name is the default of KafkaConfig, which differs from the
    // aggregator's own.
    std::ofstream(ids) << "ids";
    kiral_.Shutdown();
    EXPECT_FALSE(std::filesystem::exists(cert));
    EXPECT_TRUE(std::filesystem::exists(ids));
}

// A trust store that is another user's link to a root-only folder: the write there is refused
// and the shutdown's clear leaves root's own file in that folder, which the agent never wrote.
TEST_F(KiralTest, AStoreBehindAnotherUsersLinkLeadsNoRemoval) {
    TempDir rootOnly("kiral-root-only");
    ASSERT_EQ(::chmod(rootOnly.path().c_str(), 0700), 0);
    // The file has the very name the aggregator uses for its certificate. A removal that followed
    // the link would hit it.
    const std::string roots = rootOnly.Write(kKiralBrokerCertFile, "root's own");
    TempDir links("kiral-links");
    const std::string planted = links.Path("store");
    ASSERT_TRUE(zem::test_support::PlantLink(rootOnly.path().string(), planted));
    // The slash is needed because the store is used as a prefix of the file name: with it, the
    // certificate's path leads through the link.
    Profiles({Update(
        2, {AgentProfile("10.0.0.1:9093", planted + "/", 7), KiralProfile(true, 5, "guest-context")})});
    EXPECT_TRUE(log_.Has({"CTX652", planted, "is a link of another user"})) << log_.All();
    kiral_.Shutdown();
    std::ifstream in(roots);
    // Comparing the content covers both ways to lose the file: a removal would give an empty
    // string and a write through the link another text.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
}

TEST_F(KiralTest, SiteIdFromEitherProfile) {
    TempDir dir("kiral");
    // Neither brokers nor a site: the missing id is logged, but it does not stop the rest of the
    // profile from being applied.
    Profiles({Update(2, {AgentProfile("", dir.Path(""), 0)})});
    EXPECT_EQ(log_.Count("Quelt: missing site id in CommonAgentHostConfigMsg"), 1u);
    EXPECT_TRUE(kiral_.HasProducer());  // replaced all the same
    // The first 16 hex digits of the text form the left half and the last 16 the right half, so
    // this id reads as 9 and 2.
    Profiles({Update(2, {MuxProfile("00000000-0000-0009-0000-000000000002")})});
    tarvex::zem::UuidMsg site;
    ASSERT_TRUE(kiral_.GetSiteId(&site));
    EXPECT_EQ(site.left(), 9u);
    EXPECT_EQ(site.right(), 2u);
    Profiles({Update(2, {MuxProfile("not-a-uuid")})});
    EXPECT_EQ(log_.Count("errorCode=\"CTX351\""), 1u);
    // A text that does not parse leaves the id as it was, so contexts keep the last good one.
    ASSERT_TRUE(kiral_.GetSiteId(&site));
    EXPECT_EQ(site.left(), 9u);
}

TEST_F(KiralTest, SwitchingOnCollectsThePoweredOnVmsAndAsksForTheirNetworkEvents) {
    auto vm = std::make_shared<VmData>(Vm(kVmA));
    // The VM is powered on before collection starts, so its power-on event has passed by.
    // Switching on has to take it from the core's list, or the VM would be missing from the
    // context.
    CtxtCore::GetInstance().AddPoweredOnVm(vm);
    Enable();
    EXPECT_EQ(kiral_.VmQueueSize(), 1u);
    EXPECT_EQ(log_.Count("Quelt: Collecting power-ons for KQ UUID: " + std::string(kVmA)), 1u);
    EXPECT_TRUE(CtxtCore::GetInstance().IsClientConfigEnabled(kVmA, kClientTypeQuelt));
    // The list is read on the change from off to on. A repeated profile must not do it again, or
    // each update would add another power-on per VM.
    Enable();  // already on: nothing queued again
    EXPECT_EQ(kiral_.VmQueueSize(), 1u);
    // The request for network events is made per VM and has to be taken back, since the core would
    // go on treating this client as interested.
    kiral_.ResetConfiguration();
    EXPECT_FALSE(CtxtCore::GetInstance().IsClientConfigEnabled(kVmA, kClientTypeQuelt));
}

TEST_F(KiralTest, ShutdownDrainsTheQueues) {
    Enable();
    PowerOn(Vm(kVmA));
    Network(Conn(kVmA, 2), Vm(kVmA));
    Network(Conn(kVmA, 2), Vm(kVmA));
    // No pass has run, so everything is still queued. Each queue reports its own count, and the
    // empty user queue logs nothing.
    kiral_.Shutdown();
    EXPECT_EQ(log_.Count("Quelt: Quelt is being stopped. Not reporting 1 VM events"), 1u);
    EXPECT_EQ(log_.Count("Quelt: Quelt is being stopped. Not reporting 2 conn events"), 1u);
    EXPECT_EQ(log_.Count("user events"), 0u);
    EXPECT_EQ(kiral_.VmQueueSize() + kiral_.ConnQueueSize() + kiral_.UserQueueSize(), 0u);
    EXPECT_FALSE(kiral_.CollectionEnabled());
}

TEST_F(KiralTest, TheDumpNamesCommandLinesByLengthOnly) {
    Enable();
    Network(Conn(kVmA, 4), Vm(kVmA));
    kiral_.AggregateOnce();
    kiral_.DumpContextInfoMsg(*kiral_.BuildContextInfoMsg());
    EXPECT_EQ(log_.Count("process_entry[0]: process_info: process_dfw_key 77"), 1u);
    // Command lines can carry passwords, so the dump replaces the text by its length.
    EXPECT_EQ(log_.Count("cmdline <26 bytes>"), 1u);
    EXPECT_EQ(log_.Count("hunter2"), 0u);
    // The dump prints a uuid of zeros when no profile has given a site id.
    EXPECT_EQ(log_.Count("Quelt: site id: 00000000-0000-0000-0000-000000000000"), 1u);
}

// Handlers on four library threads against passes and configuration updates.
TEST_F(KiralTest, HandlersPassesAndProfilesTogether) {
    // Collection is on before the first thread starts, and the updates below change only the
    // interval between 1 and 2 minutes. It must not go off in between, or ignored events would be
    // missing from the sum at the end.
    Enable(1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string kq = t % 2 ? kVmA : kVmB;
            for (int i = 0; i < 500; ++i) {
                // The types alternate between listen start and listen stop. Both make a service
                // event, which is why the number of service events can be compared with the number
                // of queued connections.
                Network(Conn(kq, 4 + i % 2), Vm(kq));
                System(Session(kq, 1 + i % 4));
                if (i % 50 == 0) PowerOn(Vm(kq));
            }
        });
    }
    std::thread passes([&] {
        while (!stop) kiral_.AggregateOnce();
    });
    for (int i = 0; i < 20; ++i) Enable(i % 2 + 1);
    // The handlers are joined before the passes are stopped, so nothing is queued after that. One
    // more pass on this thread then takes what the last one left.
    for (auto& t : threads) t.join();
    stop = true;
    passes.join();
    kiral_.AggregateOnce();
    // Every event was queued or dropped at a full queue, and every queued one was merged.
    const uint64_t queued = kiral_.Stats().connEvents.load();
    // Four threads with 500 connections each make 2000. The split between queued and dropped
    // depends on timing; the sum does not.
    EXPECT_EQ(queued + log_.Count("dropping network event!"), 2000u);
    EXPECT_EQ(kiral_.ConnQueueSize(), 0u);
    EXPECT_EQ(kiral_.Stats().serviceEvents.load(), queued);
}

TEST_F(KafkaKiralTest, AGuestsContextReachesTheContextTopic) {
    zem::hostsim::kafka::KafkaSim kafka;
    ASSERT_TRUE(kafka.CreateTopic("guest-context"));
    ASSERT_NO_FATAL_FAILURE(StartPublishingTo(kafka));
    PowerOn(Vm(kVmA));
    Network(Conn(kVmA, 4), Vm(kVmA));
    System(Session(kVmA, 1));
    System(Session(kVmA, 2));
    kiral_.AggregateOnce();
    // The counter goes up when delivery is reported, on a thread of the Kafka library, so it has
    // to be waited for.
    EXPECT_TRUE(Eventually([&] { return kiral_.Stats().contextMsgsSent.load() == 1u; })) << log_.All();

    const kiral::KiralContextInfoMsg msg = OnlyContext(kafka);
    EXPECT_EQ(msg.site_id().left(), 5u);
    const auto vm = VmOf(msg, kVmA);
    EXPECT_EQ(vm.vm_event_size(), 1);
    EXPECT_EQ(vm.service_event_size(), 1);
    ASSERT_EQ(vm.user_event_size(), 2);
    EXPECT_EQ(vm.user_event(1).event_type(), kiral::UserEventMsg::USER_LOGOFF);
    kiral_.Shutdown();
    // The thread has already logged its end when Shutdown returns, so the stop does not leave it
    // running.
    EXPECT_EQ(log_.Count("Quelt: Aggregator thread interrupted, exiting"), 1u);
}

// The stop lets the producer go and waits for its final flush, so that no release thread runs on
// past the stop; with the brokers stalled (connections kept, no reply) the flush of the queued
// context is cut short after a moment, and the stop still ends within a few seconds.
TEST_F(KafkaKiralTest, TheStopEndsTheProducersFinalFlush) {
    zem::hostsim::kafka::KafkaSim kafka;
    ASSERT_TRUE(kafka.CreateTopic("guest-context"));
    ASSERT_NO_FATAL_FAILURE(StartPublishingTo(kafka));
    PowerOn(Vm(kVmA));
    kiral_.AggregateOnce();
    // The first context is read back before the stall, so the producer is known to be connected
    // and the second context is the one record it still holds.
    EXPECT_EQ(OnlyContext(kafka).guest_info().vm_entry_size(), 1);

    ASSERT_TRUE(kafka.Stall(60 * 1000));
    PowerOn(Vm(kVmA));
    kiral_.AggregateOnce();
    const auto before = std::chrono::steady_clock::now();
    kiral_.Shutdown();
    // The stall lasts 60 s, so a stop that waited for the brokers would go far beyond these 4 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4)) << "waited out the flush";
    // A wait of zero seconds just asks: the release has to be over when Shutdown returns, not soon
    // after.
    EXPECT_TRUE(KafkaClient::WaitReleased(std::chrono::seconds(0)))
        << "a producer still closes after the stop";
    EXPECT_EQ(log_.Count("Quelt: the stop cuts short the final flush of 1 kafka producer(s)"), 1u)
        << log_.All();
    kafka.Stall(0);
}

// A VM's context above the producer's record limit (1,000,000 bytes by default: a guest process
// with a 1.5 MB command line) fills no record: it is dropped with its line, counted as dropped,
// never as sent, and the next context of a normal size goes through.
TEST_F(KafkaKiralTest, AContextTheProducerRefusesIsCountedAsDropped) {
    zem::hostsim::kafka::KafkaSim kafka;
    ASSERT_TRUE(kafka.CreateTopic("guest-context"));
    ASSERT_NO_FATAL_FAILURE(StartPublishingTo(kafka));
    ConnInfo huge = Conn(kVmA, 4);
    // 1,500,000 bytes in one field are above the limit of 1,000,000, and a VM's context is not
    // divided further.
    huge.cmdline = std::string(1500 * 1000, 'x');
    Network(huge, Vm(kVmA));
    kiral_.AggregateOnce();
    // No waiting here: the refusal happens inside the pass, before the brokers are involved, so
    // the counters are final when AggregateOnce returns.
    EXPECT_EQ(kiral_.Stats().contextMsgsSent.load(), 0u);
    EXPECT_EQ(kiral_.Stats().contextMsgsDropped.load(), 1u);
    EXPECT_EQ(log_.Count("errorCode=\"CTX663\""), 1u) << log_.All();
    EXPECT_NE(GuestContextStatus(kiral_).find("\"messages_dropped\":1"), std::string::npos);

    PowerOn(Vm(kVmB));
    kiral_.AggregateOnce();
    // The first record on the topic is the second guest's, which also shows that nothing of the
    // refused one arrived. One context is dropped and the aggregation goes on.
    EXPECT_EQ(VmOf(OnlyContext(kafka), kVmB).vm_event_size(), 1);
    EXPECT_TRUE(Eventually([&] { return kiral_.Stats().contextMsgsSent.load() == 1u; })) << log_.All();
    kiral_.Shutdown();
}

// An interval whose context passes the producer's record limit (three guests with 400 kB
// command lines, 1,000,000 bytes by default) reaches the context topic whole in several
// records, each with the site id and each VM's context whole in one; each record counts as sent.
// A fourth guest whose context alone passes the limit is dropped with its line.
TEST_F(KafkaKiralTest, AnIntervalLargerThanARecordArrivesWholeInSeveral) {
    zem::hostsim::kafka::KafkaSim kafka;
    ASSERT_TRUE(kafka.CreateTopic("guest-context"));
    ASSERT_NO_FATAL_FAILURE(StartPublishingTo(kafka));
    // The ids are in ascending order because the list is compared with the sorted ids read from
    // the topic.
    const std::vector<std::string> vms = {kVmA, kVmB, "cccccccc-0000-4000-8000-000000000003"};
    const std::string huge = "dddddddd-0000-4000-8000-000000000004";
    for (const std::string& kq : vms) {
        ConnInfo conn = Conn(kq, 4);
        // Three times 400,000 bytes are 1.2 MB and above the limit, while two guests still fit in
        // one record. How they are divided is left to the aggregator, so the checks do not fix the
        // number of records.
        conn.cmdline = std::string(400 * 1000, 'x');
        Network(conn, Vm(kq));
    }
    ConnInfo tooLarge = Conn(huge, 4);
    tooLarge.cmdline = std::string(1500 * 1000, 'y');
    Network(tooLarge, Vm(huge));
    kiral_.AggregateOnce();

    zem::test_support::KafkaTestConsumer consumer(kafka.Bootstraps(), "guest-context");
    std::vector<std::string> seen;
    size_t records = 0;
    // The loop ends when as many guests as expected have been seen. An empty read ends it as well,
    // so a missing record leads to a failed comparison below and not to an endless wait.
    while (seen.size() < vms.size()) {
        const std::vector<std::string> got = consumer.Read(1);
        if (got.empty()) break;
        kiral::KiralContextInfoMsg msg;
        const std::string& value = got[0];
        ASSERT_TRUE(msg.ParseFromString(value));
        EXPECT_EQ(msg.site_id().left(), 5u);
        ++records;
        for (const auto& e : msg.guest_info().vm_entry()) {
            seen.push_back(UuidMsgToString(e.vm_kq_uuid().left(), e.vm_kq_uuid().right()));
            EXPECT_EQ(e.vm_info().service_event_size(), 1);
            ASSERT_EQ(e.vm_info().process_entry_size(), 1);
            // The full length shows that no command line was cut to make its context fit.
            EXPECT_EQ(e.vm_info().process_entry(0).process_info().cmdline().size(), 400u * 1000u);
        }
    }
    EXPECT_GT(records, 1u);
    std::sort(seen.begin(), seen.end());
    // Comparing the whole lists also catches a guest that was sent twice and the fourth guest,
    // should it arrive.
    EXPECT_EQ(seen, vms) << log_.All();
    // The sent counter goes by record and not by interval, so it has to reach the number of
    // records read.
    EXPECT_TRUE(Eventually([&] { return kiral_.Stats().contextMsgsSent.load() == records; })) << log_.All();
    EXPECT_EQ(kiral_.Stats().contextMsgsDropped.load(), 1u);
    EXPECT_TRUE(log_.Has({"CTX663", "Quelt: Context of VM " + huge})) << log_.All();
    kiral_.Shutdown();
}

// A context the producer takes over counts only at its delivery report: one the brokers refuse
// counts as dropped, never as sent, and the next one as sent once it is delivered.
TEST_F(KafkaKiralTest, AContextCountsAsSentOnlyWhenItsDeliveryIsReported) {
    zem::hostsim::kafka::KafkaSim kafka;
    ASSERT_TRUE(kafka.CreateTopic("guest-context"));
    ASSERT_NO_FATAL_FAILURE(StartPublishingTo(kafka));
    // The producer accepts the context and the broker then refuses it, so the failure comes back
    // with the delivery report and not from the send call.
    kafka.FailProduce(1);
    PowerOn(Vm(kVmA));
    kiral_.AggregateOnce();
    // The delivery report counts the drop before it logs it, on librdkafka's thread.
    ASSERT_TRUE(Eventually([&] {
        // Waiting for the counter alone could go on before the line is there and fail now and
        // then, so both are part of the condition.
        return kiral_.Stats().contextMsgsDropped.load() == 1u &&
               log_.Has({"CTX663", "Quelt: Kafka message delivery failed"});
    })) << log_.All();
    EXPECT_EQ(kiral_.Stats().contextMsgsSent.load(), 0u);
    EXPECT_EQ(kiral_.Stats().contextMsgBytesSent.load(), 0u);
    EXPECT_NE(GuestContextStatus(kiral_).find("\"messages_sent\":0"), std::string::npos);

    PowerOn(Vm(kVmB));
    kiral_.AggregateOnce();
    ASSERT_TRUE(Eventually([&] { return kiral_.Stats().contextMsgsSent.load() == 1u; })) << log_.All();
    EXPECT_GT(kiral_.Stats().contextMsgBytesSent.load(), 0u);
    // The earlier drop stays counted and the delivered context adds none: each record ends in one
    // of the two counters.
    EXPECT_EQ(kiral_.Stats().contextMsgsDropped.load(), 1u);
    kiral_.Shutdown();
}

// The brokers stop answering with a record queued and the host configuration names new ones:
// the swap does not wait for the old producer's final flush (up to 10 s), and the next pass
// reaches the new cluster meanwhile.
TEST_F(KafkaKiralTest, AReplacedProducerFlushesOffTheProfileThread) {
    zem::hostsim::kafka::KafkaSim first;
    zem::hostsim::kafka::KafkaSim second;
    ASSERT_TRUE(first.CreateTopic("guest-context"));
    ASSERT_TRUE(second.CreateTopic("guest-context"));
    ASSERT_NO_FATAL_FAILURE(StartPublishingTo(first));
    // The broker goes away before anything is published, so the first context stays in the old
    // producer's queue and gives it something to flush.
    ASSERT_TRUE(first.BrokerDown(-1));
    PowerOn(Vm(kVmA));
    kiral_.AggregateOnce();
    EXPECT_EQ(kiral_.Stats().contextMsgsSent.load(), 0u) << "not delivered";

    const auto before = std::chrono::steady_clock::now();
    // The new agent profile comes alone. The switch, the interval and the topic of the first
    // update remain in force, so the new producer can publish at once.
    Profiles({Update(2, {AgentProfile(second.Bootstraps(), certDir_.Path(""), 5)})});
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3))
        << "the swap waited for a flush";
    PowerOn(Vm(kVmA));
    kiral_.AggregateOnce();
    zem::test_support::KafkaTestConsumer consumer(second.Bootstraps(), "guest-context");
    EXPECT_EQ(consumer.Read(1).size(), 1u) << log_.All();
    // The old producer's final flush may take up to 10 s in the background. Twenty seconds leave
    // room for it, and once it is over the old context has been counted.
    EXPECT_TRUE(KafkaClient::WaitReleased(std::chrono::seconds(20)));
    // The old producer gave up on the first context; the second was delivered.
    EXPECT_EQ(kiral_.Stats().contextMsgsDropped.load(), 1u);
    EXPECT_TRUE(Eventually([&] { return kiral_.Stats().contextMsgsSent.load() == 1u; })) << log_.All();
    kiral_.Shutdown();
}

}  // namespace
}  // namespace Ctxt::KiralClient
