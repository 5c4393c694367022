// The guest-context aggregator on the whole agent: the simulated host runs a Kafka cluster and
// puts the aggregator's profiles (collection on, the cluster's address, a topic, a site id) into
// the configuration database; zem-guest-sim plays two guests against the agent's
// guest-introspection listener; "publish/guestContext" ends the collection interval, and a real
// consumer in the agent's network namespace reads the record from the topic and decodes it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/kiral.pb.h"
#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/kafka_peer.h"
#include "tests/fixtures/net_namespace.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::ContainsInOrder;
using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace kiral = tarvex::zem::kiral;

constexpr const char* kGuestSim = ZEM_BINARY_DIR "/hostsim/guestsim/zem-guest-sim";
constexpr const char* kBootstrapFile = "/var/run/tarvex/zem-kafka-sim.bootstrap";
constexpr const char* kTopic = "guest-context";

// The context engine with the aggregator alone; its producer may speak plaintext to the
// simulated cluster on loopback.
constexpr const char* kEngineXml = R"(<config><ctxteng>
  <metrics><numWorkerThreads>4</numWorkerThreads><maxEventsPerVm>16</maxEventsPerVm>
           <listenPort>48655</listenPort></metrics>
  <CoreConfig><UserMetadataCacheSize>1000</UserMetadataCacheSize><EnableProcessHash>true</EnableProcessHash>
              <UseOldProcessHashMethod>true</UseOldProcessHashMethod></CoreConfig>
  <clients><sampleClient>false</sampleClient><IdfwClient>false</IdfwClient><IdsClient>false</IdsClient>
           <QueltClient>true</QueltClient></clients>
  <KiralConfig><NetworkEventQueueSize>1000</NetworkEventQueueSize><VmEventQueueSize>1000</VmEventQueueSize>
               <UserEventQueueSize>1000</UserEventQueueSize>
               <kafkaPlaintextLoopback>true</kafkaPlaintextLoopback></KiralConfig>
</ctxteng></config>
)";

// The transport node's profiles: the brokers and site id (15) and collection every two minutes
// to the topic (8), in one object (see hostsim/run/host). The aggregator thread's first wake-up,
// a minute after the start, only merges: every record the test reads is one it asked for.
constexpr const char* kProfiles = R"(entity_type: 2
entity_id: "0a0b0c0d-0000-4000-8000-000000000001"
profile_type: 8
profiles { profile_type: 15 common_agent_host_config { kafka_end_points: "@BOOTSTRAP@"
           site_id { left: 7 right: 9 } } }
profiles { profile_type: 8 kiral_host_config { enabled_collection: true collection_interval: 2
           topics { topic_type: 2 name: "guest-context" } } }
)";

// A Windows guest: alice logs on, a service starts listening, a browser connects; a Linux guest
// powers on and bob's ssh connects.
constexpr const char* kGuests =
    R"(guest vm1 bios=4210cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d kq=4210cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d path=/guests/ds1/vm1/vm1.pendo os=1 rdsh=0 major=10 minor=0 build=19045 gi=12.1.0,12.1.1,12.3.5,1.0.2
user vm1 key=S-1-5-21-1001 name=alice domain=CORP
session vm1 id=3 state=0 name=alice domain=CORP sid=S-1-5-21-1001 groups=S-1-5-32-544,S-1-1-0
poweron vm1
sys vm1 type=0 name=alice domain=CORP sid=S-1-5-21-1001 session=3 family=0 ip=10.1.1.1
net vm1 class=3 src=10.0.0.5 sport=8080 dst=0.0.0.0 dport=0 sid=S-1-5-21-1001 pid=4100 ctime=1766793500 name=httpd.exe cmd=httpd.exe hash=8899
net vm1 class=0 src=10.0.0.5 sport=50000 dst=10.0.0.9 dport=443 sid=S-1-5-21-1001 pid=4242 ctime=1766793600 name=browser.exe cmd=browser.exe%20--new-window groups=S-1-1-0 hash=00112233
guest vm2 bios=4210cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7e kq=4210cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7e path=/guests/ds1/vm2/vm2.pendo os=2 dist=core-11.1,Ubuntu,Ubuntu%2022.04%20LTS,22.04,jammy,5.15.0-91-generic,#101-Ubuntu,GNU/Linux gi=2.3.0,2.3.1 agent=3
user vm2 key=1000 name=bob domain=lnx
session vm2 id=7 state=0 name=bob domain=lnx sid=1000 gids=1000,27
poweron vm2
net vm2 class=0 src=10.0.0.6 sport=41000 dst=10.0.0.9 dport=22 uid=1000 pid=3131 ctime=1766793601 name=ssh cmd=ssh%20admin@10.0.0.9 gids=1000,27 hash=44556677
idle 5000
stats
)";

bool Built(std::string* why) {
    for (const char* peer :
         {"/hostsim/tarndb/zem-tarndb-sim", "/hostsim/mqd/zem-mqd", "/hostsim/tnproxy/zem-tnproxy-sim",
          "/hostsim/kafka/zem-kafka-sim", "/hostsim/guestsim/zem-guest-sim"}) {
        const std::string binary = std::string(ZEM_BINARY_DIR) + peer;
        if (access(binary.c_str(), X_OK) != 0) {
            *why = binary + " not built";
            return false;
        }
    }
    if (zem::test_support::AppctlPath().empty()) {
        *why = "no ovs-appctl";
        return false;
    }
    return true;
}

// What `command` printed (standard error too) and its exit status.
std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    *status = pclose(pipe);
    return out;
}

std::string Uuid(const tarvex::zem::UuidMsg& id) {
    char text[40];
    std::snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(id.left()),
                  static_cast<unsigned long long>(id.right()));
    return text;
}

const kiral::VmInfoMsg* VmOf(const kiral::KiralContextInfoMsg& msg, const std::string& kq) {
    for (const auto& entry : msg.guest_info().vm_entry())
        if (Uuid(entry.vm_kq_uuid()) == kq) return &entry.vm_info();
    return nullptr;
}

const kiral::ProcessInfoMsg* ProcessOf(const kiral::VmInfoMsg& vm, const std::string& name) {
    for (const auto& entry : vm.process_entry())
        if (entry.process_info().name() == name) return &entry.process_info();
    return nullptr;
}

class KiralAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
        if (!Built(&why)) GTEST_SKIP() << why;
        sandbox_ = std::make_unique<AgentSandbox>(kAgent, kSandbox);
        sandbox_->WriteNodeType("node-type: zem-ulvo\n");
        sandbox_->WriteConfig("<config><korvel><log><level>5</level></log></korvel></config>\n");
        std::ofstream(sandbox_->Outside("/etc/tarvex/zem-korvel/zem-ctxteng.xml")) << kEngineXml;
        std::filesystem::create_directories(sandbox_->Outside("/etc/tarvex/hostsim"));
        // The host's own guest play finds nothing to play: the test plays once collection is on.
        std::ofstream(sandbox_->Outside("/etc/tarvex/hostsim/guests")) << "# played by the test\n";
    }

    std::string Cli(const std::string& command) {
        const auto r =
            zem::test_support::RunAppctl(sandbox_->Outside(kCliSocket), {command}, scratch_.path().string());
        return std::to_string(r.exitCode) + " " + zem::test_support::StripReplyNewline(r.out + r.err);
    }

    // The aggregator's lines, for a failure's message.
    std::string Quelt() const {
        std::string out;
        for (const std::string& t : sandbox_->Texts())
            if (t.find("Quelt") != std::string::npos || t.find("Kafka") != std::string::npos) out += t + "\n";
        return out;
    }

    zem::test_support::TempDir scratch_{"kiralagent"};
    std::unique_ptr<AgentSandbox> sandbox_;
};

TEST_F(KiralAgentTest, AGuestsContextReachesTheContextTopicAsOneDecodableRecord) {
    std::ofstream(sandbox_->Outside("/etc/tarvex/hostsim/kiral.profiles")) << kProfiles;
    ASSERT_TRUE(sandbox_->StartHost(ZEM_BINARY_DIR));
    // Logged while the new producer is being swapped in under the lock that a send takes.
    ASSERT_TRUE(sandbox_->WaitForText("Quelt: Successfully created kafka topic: guest-context", 60s))
        << sandbox_->Stdout() << Quelt();
    const pid_t agent = sandbox_->AgentPid(10s);
    ASSERT_GT(agent, 0);
    // Before any guest: the interval ends with nothing collected and an empty message.
    EXPECT_EQ(Cli("publish/guestContext"), "0 Status OK") << Quelt();

    const std::string guests = scratch_.Write("guests", kGuests);
    std::string played;
    int exitStatus = -1;
    std::string why;
    ASSERT_TRUE(zem::test_support::RunInNetNamespaceOf(
        agent,
        [&] {
            played =
                RunCommand("timeout 60 " + std::string(kGuestSim) + " --port 48655 " + guests, &exitStatus);
        },
        &why))
        << why;
    ASSERT_EQ(exitStatus, 0) << played;
    EXPECT_NE(played.find("delivered="), std::string::npos) << played;
    // Queued until the interval ends: two power-ons, three connections, one logon.
    const std::string status = Cli("get/guestContextStatus");
    for (const char* part : {"\"collection\":true", "\"producer\":true", "\"interval_ms\":120000",
                             "\"vm_queue\":2", "\"conn_queue\":3", "\"user_queue\":1", "\"messages_sent\":1"})
        EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
    EXPECT_EQ(Cli("publish/guestContext"), "0 Status OK") << Quelt();
    EXPECT_NE(Cli("get/guestContextStatus").find("\"conn_queue\":0"), std::string::npos);

    std::vector<std::string> records;
    const std::string bootstrap = [&] {
        std::string line;
        std::getline(std::ifstream(sandbox_->Outside(kBootstrapFile)), line);
        return line;
    }();
    ASSERT_FALSE(bootstrap.empty());
    ASSERT_TRUE(zem::test_support::RunInNetNamespaceOf(
        agent,
        [&] {
            zem::test_support::KafkaTestConsumer consumer(bootstrap, kTopic);
            records = consumer.Read(2, 20s);
        },
        &why))
        << why;
    ASSERT_EQ(records.size(), 2u) << Quelt() << sandbox_->Stdout();

    kiral::KiralContextInfoMsg empty;
    ASSERT_TRUE(empty.ParseFromString(records[0]));
    EXPECT_EQ(empty.guest_info().vm_entry_size(), 0) << empty.ShortDebugString();
    kiral::KiralContextInfoMsg msg;
    ASSERT_TRUE(msg.ParseFromString(records[1]));
    SCOPED_TRACE(msg.ShortDebugString());
    EXPECT_EQ(msg.site_id().left(), 7u);
    EXPECT_EQ(msg.site_id().right(), 9u);
    ASSERT_EQ(msg.guest_info().vm_entry_size(), 2);

    const kiral::VmInfoMsg* windows = VmOf(msg, "4210cb2f1b2a4c6e8e3b5d2a9f0c1e7d");
    ASSERT_NE(windows, nullptr);
    ASSERT_GE(windows->vm_event_size(), 1);
    const kiral::VmEventMsg& on = windows->vm_event(0);
    EXPECT_EQ(on.event_type(), kiral::VmEventMsg::POWER_ON);
    EXPECT_EQ(Uuid(on.vm_bios_uuid()), "4210cb2f1b2a4c6e8e3b5d2a9f0c1e7d");
    // The guest-introspection stand-in keeps its guests' files under a directory of its own.
    EXPECT_TRUE(on.vm_path().ends_with("/guests/ds1/vm1/vm1.pendo")) << on.vm_path();
    EXPECT_EQ(on.os_info().os_type(), kiral::OsInfoMsg::WINDOWS);
    EXPECT_EQ(on.os_info().windows_info().build(), "19045");
    const kiral::ProcessInfoMsg* browser = ProcessOf(*windows, "browser.exe");
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->pid(), 4242u);
    EXPECT_EQ(browser->creation_time(), 1766793600u);
    EXPECT_EQ(browser->cmdline(), "browser.exe --new-window");
    EXPECT_EQ(browser->user_id(), "S-1-5-21-1001");
    ASSERT_EQ(windows->service_event_size(), 1);
    EXPECT_EQ(windows->service_event(0).event_type(), kiral::ServiceEventMsg::LISTEN_START);
    EXPECT_EQ(windows->service_event(0).dest_port(), 8080u);
    EXPECT_EQ(windows->service_event(0).dest_ip().ipv4(), 0x0a000005u);
    ASSERT_EQ(windows->user_event_size(), 1);
    EXPECT_EQ(windows->user_event(0).event_type(), kiral::UserEventMsg::USER_LOGON);
    EXPECT_EQ(windows->user_event(0).session_id(), 3u);
    EXPECT_EQ(windows->user_event(0).client_ip().ipv4(), 0x0a010101u);
    ASSERT_GE(windows->user_entry_size(), 1);
    EXPECT_EQ(windows->user_entry(0).user_info().name(), "alice");
    EXPECT_EQ(windows->user_entry(0).user_info().domain(), "CORP");

    const kiral::VmInfoMsg* lin = VmOf(msg, "4210cb2f1b2a4c6e8e3b5d2a9f0c1e7e");
    ASSERT_NE(lin, nullptr);
    ASSERT_GE(lin->vm_event_size(), 1);
    EXPECT_EQ(lin->vm_event(0).os_info().os_type(), kiral::OsInfoMsg::LINUX);
    EXPECT_EQ(lin->vm_event(0).os_info().linux_info().dist_id(), "Ubuntu");
    const kiral::ProcessInfoMsg* ssh = ProcessOf(*lin, "ssh");
    ASSERT_NE(ssh, nullptr);
    EXPECT_EQ(ssh->pid(), 3131u);
    EXPECT_EQ(ssh->uid(), 1000u);
    EXPECT_EQ(ssh->cmdline(), "ssh admin@10.0.0.9");

    ASSERT_TRUE(sandbox_->Signal(SIGTERM));
    EXPECT_EQ(sandbox_->WaitExit(30s), 0) << sandbox_->Stdout();
    std::string missing;
    EXPECT_TRUE(
        ContainsInOrder(sandbox_->Texts(),
                        {"Quelt: Started Aggregator thread", "CliServer: Publishing the guest context",
                         "Quelt: Publishing the context now", "CliServer: Publishing the guest context",
                         "Quelt: Shutting down", "ctxtEng(enabled) stopped"},
                        &missing))
        << missing;
}

// Until a profile switches collection on, the command publishes nothing and says why; the
// host starts no Kafka cluster when nobody asks for one.
TEST_F(KiralAgentTest, WithoutProfilesNothingIsPublished) {
    ASSERT_TRUE(sandbox_->StartHost(ZEM_BINARY_DIR));
    ASSERT_TRUE(sandbox_->WaitForText("Quelt: Started Aggregator thread", 60s)) << sandbox_->Stdout();
    EXPECT_EQ(Cli("publish/guestContext"), "0 Guest-context collection is disabled, nothing published");
    const std::string status = Cli("get/guestContextStatus");
    EXPECT_NE(status.find("\"collection\":false"), std::string::npos) << status;
    EXPECT_NE(status.find("\"producer\":false"), std::string::npos) << status;
    ASSERT_TRUE(sandbox_->Signal(SIGTERM));
    EXPECT_EQ(sandbox_->WaitExit(30s), 0) << sandbox_->Stdout();
    EXPECT_EQ(sandbox_->Stdout().find("started zem-kafka-sim"), std::string::npos) << sandbox_->Stdout();
}

}  // namespace
