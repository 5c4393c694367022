// Whole-agent tests: the real zem-korvel binary in a sandbox of its own (namespaces, host
// directories from a temporary root, /dev/log captured), started, asked and stopped as the
// host's init script and an operator would.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/control_socket.h"
#include "tests/fixtures/eventually.h"

namespace {

using zem::test_support::Eventually;

using zem::test_support::AgentSandbox;
using zem::test_support::ContainsInOrder;
using namespace std::chrono_literals;
using namespace zem::agent_tests;

// Source side of the copy that NewSandbox makes into each sandbox. It comes from the build tree,
// so the helper has to be in place there before these tests run.
constexpr const char* kLumoHelper = ZEM_BINARY_DIR "/hostsim/lumo/zemLumo.py";
// The path as the agent sees it inside its sandbox. The start-failure test builds both the
// expected standard output and the expected log text from it, so it must match the path the agent
// prints.
constexpr const char* kConfigPath = "/etc/tarvex/zem-korvel/zem-korvel.xml";

// Wraps a fragment in the two elements the agent looks for. Config("") gives
// "<config><korvel></korvel></config>" and a newline, a valid file that sets nothing. That differs
// from passing an empty string to NewSandbox, which leaves the file out.
std::string Config(const std::string& korvel) {
    return "<config><korvel>" + korvel + "</korvel></config>\n";
}

// Prepares a sandbox but does not start it, so a test can add files or hold back the log before
// Start or StartHost. An empty argument means that the file in question is not written, which the
// start-failure cases use to run without a node type or without a configuration.
std::unique_ptr<AgentSandbox> NewSandbox(const std::string& nodeType, const std::string& config) {
    auto sandbox = std::make_unique<AgentSandbox>(kAgent, kSandbox);
    if (!nodeType.empty()) sandbox->WriteNodeType("node-type: " + nodeType + "\n");
    if (!config.empty()) sandbox->WriteConfig(config);
    std::error_code ec;
    std::filesystem::copy_file(kLumoHelper,
                               sandbox->Outside("/usr/lib64/tarvex/zem-korvel/pylumo/zemLumo.py"), ec);
    return sandbox;
}

// One CLI request through ovs-appctl; the reply without its trailing newline, or empty when the
// socket does not answer.
std::string AskCli(const AgentSandbox& sandbox, const std::string& command) {
    // ovs-appctl runs outside the sandbox, so the agent's socket path has to be translated with
    // Outside first.
    const auto r = zem::test_support::RunAppctl(sandbox.Outside(kCliSocket), {command}, sandbox.Root());
    // A failed request and an empty reply look the same to the caller. The start-up loops rely on
    // this and ask again while the result is empty, and the check after a stop expects exactly "".
    return r.exitCode == 0 ? zem::test_support::StripReplyNewline(r.out) : "";
}

// Reads one value from a file under /proc/<pid>. With an empty key it returns the first line,
// which suits one-line files such as comm. With a key it returns what follows the key on the first
// line that starts with it, leading blanks included. A process that has gone, or a key that is not
// there, gives "".
std::string ProcField(pid_t pid, const std::string& file, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (key.empty()) return line;
        // rfind with position 0 can match only at the start of the line, so this is a prefix test
        // and a key that appears later in a line is passed over.
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    return "";
}

// Matches part of a line, not the whole. A caller can therefore pass "pktcap(" to catch both the
// enabled and the disabled form of a take-down line.
bool Has(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts) {
        if (text.find(part) != std::string::npos) return true;
    }
    return false;
}

// Counts occurrences that do not overlap: after each hit the search goes on behind it, so "aa" is
// found twice in "aaaa". `part` must not be empty, because the position would then never move on.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Counts lines, not occurrences: a line that holds `part` twice adds one. Count, in contrast,
// works on a peer's log, which comes as a single string.
size_t CountTexts(const std::vector<std::string>& texts, const std::string& part) {
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.find(part) != std::string::npos;
    }));
}

// Whether the simulated host peers are built next to the agent; else which one is not.
bool PeersBuilt(std::string* why) {
    // These are the peers that the tests started with StartHost have in common. The
    // management-plane simulator is not among them, so the alarms and inventory tests look for
    // zem-mp-sim themselves.
    for (const char* peer :
         {"/hostsim/tarndb/zem-tarndb-sim", "/hostsim/mqd/zem-mqd", "/hostsim/tnproxy/zem-tnproxy-sim"}) {
        const std::string binary = std::string(ZEM_BINARY_DIR) + peer;
        if (access(binary.c_str(), X_OK) != 0) {
            *why = "simulated peer not built: " + binary;
            // The first peer that is missing ends the search, so the skip message names one binary
            // even if several are not built. On success `why` is left as it was.
            return false;
        }
    }
    return true;
}

// One command on the database simulator's control socket: its reply without the empty line
// that ends it, or "" when the socket does not answer.
std::string SimControl(const std::string& path, const std::string& command) {
    // The empty line serves as the end mark because a reply may itself run over several lines.
    const std::string reply = zem::test_support::AskControlSocket(path, command, "\n\n");
    const size_t end = reply.find("\n\n");
    // Without the end mark the reply is incomplete and is dropped, so a cut-off answer cannot pass
    // for a whole one. For example, "ok" followed by two newlines becomes "ok", while "ok" with
    // one newline becomes "".
    return end == std::string::npos ? "" : reply.substr(0, end);
}

// Shared by the tests below, each of which makes its own sandbox, so no agent state passes from
// one test to the next.
class AgentRunTest : public ::testing::Test {
  protected:
    // Where the agent or the sandbox script cannot be used, the test is skipped and not failed. A
    // skip in SetUp also keeps the test body from running.
    void SetUp() override {
        std::string why;
        if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
    }
};

// The stop after `signo`: the watcher's first line, then the take-down in its fixed order. The
// watcher's later lines ("Zem provider stopped.", "Signal N done.") race with the take-down that
// the provider's stop lets go, so they are only placed in their own order after the first.
void ExpectStoppedInOrder(const std::vector<std::string>& texts, int signo) {
    const std::string received = "Signal " + std::to_string(signo) + " received.";
    // The signal line heads the list, so the take-down lines are looked for behind it and the same
    // order check covers the whole stop.
    std::vector<std::string> takeDown = {received};
    takeDown.insert(takeDown.end(), kHostTakeDown.begin(), kHostTakeDown.end());
    std::string missing;
    EXPECT_TRUE(ContainsInOrder(texts, takeDown, &missing))
        << "take-down line missing or out of order: " << missing;
    EXPECT_TRUE(ContainsInOrder(
        texts, {received, "Zem provider stopped.", "Signal " + std::to_string(signo) + " done."}, &missing))
        << missing;
}

// Takes the agent through a whole life once per signal. Each case has a fresh sandbox, so neither
// the socket nor the log lines of the SIGTERM run can satisfy a check of the SIGINT run.
TEST_F(AgentRunTest, HostNodeServesItsCliAndStopsInOrderOnEitherSignal) {
    struct Case {
        int signo;
    };
    for (const Case& c : std::vector<Case>{{SIGTERM}, {SIGINT}}) {
        SCOPED_TRACE(c.signo);
        auto sandbox = NewSandbox("zem-ulvo", Config("<log><level>5</level></log>"));
        // Taken before Start, so the printed figure also contains the time the sandbox needs to
        // come up. The limit of the loop below counts from here too.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(sandbox->Start());

        std::string reply;
        // Polls because the socket appears some time after the process starts. The pause of 5 ms
        // keeps the measured time close to the real one. If 20 s pass without an answer, `reply`
        // stays empty and the comparison below reports it.
        while (reply.empty() && std::chrono::steady_clock::now() - started < 20s) {
            reply = AskCli(*sandbox, "get/loglevel");
            if (reply.empty()) std::this_thread::sleep_for(5ms);
        }
        // Taken directly after the loop, so that the checks and waits that follow do not count
        // towards the answer time.
        const auto answered = std::chrono::steady_clock::now();
        // The configuration sets the level as the number 5, and the command line reports it by
        // name, as "debug".
        EXPECT_EQ(reply, "{\"level\":\"debug\"}") << "the CLI socket answers with the configured level";
        // The table asked for next is complete only when the applications have registered their
        // clients, so the bring-up has to be over first. The reply is compared as one string,
        // which makes the order of entries count: the names stand in byte order, capitals before
        // small letters, so "glimra" comes after "ZEM-IpReputationEventService". A newly
        // registered client must be put in at its place.
        ASSERT_TRUE(sandbox->WaitForText(kBringUpDone, 20s));
        // Without a proxy every registered feature's client is down; the discovery agent has no
        // settings file in this sandbox, so it registers none.
        EXPECT_EQ(AskCli(*sandbox, "get/vekclient"),
                  "[{\"STATUS\":\"DOWN\",\"APP\":\"AlarmsProvider\",\"COOKIEID\":-1},"
                  "{\"STATUS\":\"DOWN\",\"APP\":\"HealthCheck\",\"COOKIEID\":-1},"
                  "{\"STATUS\":\"DOWN\",\"APP\":\"LldpVertical\",\"COOKIEID\":-1},"
                  "{\"STATUS\":\"DOWN\",\"APP\":\"PacketCapture\",\"COOKIEID\":-1},"
                  "{\"STATUS\":\"DOWN\",\"APP\":\"SupportBundle\",\"COOKIEID\":-1},"
                  "{\"STATUS\":\"DOWN\",\"APP\":\"SwitchingVertical\",\"COOKIEID\":-1},"
                  "{\"STATUS\":\"DOWN\",\"APP\":\"Velquist\",\"COOKIEID\":-1},"
                  "{\"STATUS\":\"DOWN\",\"APP\":\"ZEM-IpReputationEventService\",\"COOKIEID\":-1},"
                  "{\"STATUS\":\"DOWN\",\"APP\":\"glimra\",\"COOKIEID\":-1}]")
            << "the support bundle, the alarms provider, packet capture, the host-switch agent, the "
               "LLDP reporter, packet-path tracing, the IP-reputation relay and live trace register "
               "messaging clients";

        // After start-up the main thread carries the agent's name.
        std::string comm;
        // The thread may take its name a little later than the line waited for above, so the name
        // is polled. The lambda stores each value it reads in `comm`, and the check below then
        // shows the last name seen if the wait runs out.
        Eventually([&] { return (comm = ProcField(sandbox->Pid(), "comm", "")) == "korvel"; }, 5s);
        EXPECT_EQ(comm, "korvel");
        // Memory and answer time are printed as figures and have no limit here, so a slow machine
        // does not fail the test because of them.
        const std::string rss = ProcField(sandbox->Pid(), "status", "VmRSS:");
        std::cout << "[ figures  ] exec to CLI answer: "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(answered - started).count()
                  << " ms; resident memory after start-up:" << rss << std::endl;
        // Puts the figure into the test report as well. The loop records the same key in both
        // cases, and googletest keeps the last value for a key, so the report holds the figure of
        // the SIGINT run.
        RecordProperty(
            "cli_answer_ms",
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(answered - started).count()));

        ASSERT_TRUE(sandbox->Signal(c.signo));
        // The exit is waited for before the log is read, since the take-down lines checked below
        // are written right up to the end of the process.
        ASSERT_EQ(sandbox->WaitExit(30s), 0) << sandbox->Stdout();

        const std::vector<std::string> texts = sandbox->Texts();
        std::string missing;
        // Lists the start lines in the order in which the components come up, so moving a
        // component's start means moving its line here. The build number is spelled out and has to
        // follow the one the agent prints.
        EXPECT_TRUE(ContainsInOrder(texts,
                                    {"ZEM Korvel start...",
                                     "Build Number: 25145108",
                                     "SetHealthCheckMode: true",
                                     "Enable core dump",
                                     "DaemonHealth server started",
                                     "Zema Start...",
                                     "CtxtEng Start...",
                                     "CliServer Start...",
                                     "Velquist Start...",
                                     "ZemDa Start...",
                                     "Pktcap Start...",
                                     "Lldp Start...",
                                     "Healthcheck Start...",
                                     "Glimra Start...",
                                     "LumoClient Start...",
                                     "Ip Reputation Client start",
                                     "Sbundle Start...",
                                     "Alarms Provider Start...",
                                     "Waiting for Controller List app start...",
                                     "Waiting for CtxtEng Start...",
                                     kBringUpDone},
                                    &missing))
            << "bring-up line missing or out of order: " << missing;
        ExpectStoppedInOrder(texts, c.signo);
        EXPECT_EQ(AskCli(*sandbox, "get/loglevel"), "") << "nothing answers after the stop";
    }
}

// The agent among the simulated host peers (hostsim/run/host, as scripts/run runs it): it reaches
// the configuration database and the transport-node proxy, keeps both connections until it is
// told to stop, and the peers outlive its take-down.
TEST_F(AgentRunTest, HostNodeReachesTheSimulatedPeersAndLeavesThemRunning) {
    // The names serve twice: they select a peer's log and they appear in the host script's closing
    // lines. The database simulator has to stay first, because its log is the one shown when a
    // connection line is missing.
    const std::vector<std::string> peers = {"zem-tarndb-sim", "zem-mqd", "zem-tnproxy-sim"};
    std::string why;
    if (!PeersBuilt(&why)) GTEST_SKIP() << why;
    struct Case {
        int signo;
    };
    for (const Case& c : std::vector<Case>{{SIGTERM}, {SIGINT}}) {
        SCOPED_TRACE(c.signo);
        auto sandbox = NewSandbox("zem-ulvo", Config("<log><level>5</level></log>"));
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
        // StartHost runs a script that starts the peers as well as the agent, so the agent's own
        // process id has to be asked for. The memory figure further down is read from /proc with
        // it.
        const pid_t agent = sandbox->AgentPid(10s);
        ASSERT_GT(agent, 0) << sandbox->Stdout();

        std::string reply;
        while (reply.empty() && std::chrono::steady_clock::now() - started < 20s) {
            reply = AskCli(*sandbox, "get/loglevel");
            if (reply.empty()) std::this_thread::sleep_for(5ms);
        }
        const auto answered = std::chrono::steady_clock::now();
        EXPECT_EQ(reply, "{\"level\":\"debug\"}");

        for (const char* up : {"TarnDbClient is connected", "ApplProxyInfoService: Subscribed.",
                               "Connected with TnProxy for forwarding", kBringUpDone}) {
            // An expectation and not an assertion, so that one missing connection still lets the
            // loop report on the others.
            EXPECT_TRUE(sandbox->WaitForText(up, 20s)) << "not seen: " << up << "\n"
                                                       << sandbox->PeerLog(peers[0]);
        }
        // What each peer saw of the agent: the database its monitor call, the proxy the
        // subscription and the forwarding connection's announcement.
        struct Seen {
            std::string peer;
            std::string part;
        };
        for (const Seen& seen : std::vector<Seen>{{"zem-tarndb-sim", "received Monitor "},
                                                  {"zem-tnproxy-sim", "Subscribe from"},
                                                  {"zem-tnproxy-sim", "router: peer 1 announced"}}) {
            // The agent's own lines say that it considers itself connected. This asks the other
            // side too. The peer's log is fetched again on every poll, because it grows while the
            // test waits.
            EXPECT_TRUE(Eventually(
                [&] { return sandbox->PeerLog(seen.peer).find(seen.part) != std::string::npos; }, 10s))
                << seen.peer << " log lacks '" << seen.part << "':\n"
                << sandbox->PeerLog(seen.peer);
        }
        const std::string rss = ProcField(agent, "status", "VmRSS:");
        std::cout << "[ figures  ] with peers: exec to CLI answer: "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(answered - started).count()
                  << " ms; resident memory after start-up:" << rss << std::endl;

        ASSERT_TRUE(sandbox->Signal(c.signo));
        ASSERT_EQ(sandbox->WaitExit(30s), 0) << sandbox->Stdout();

        const std::vector<std::string> texts = sandbox->Texts();
        ExpectStoppedInOrder(texts, c.signo);
        // The host passes on the one signal it got, once.
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [](const std::string& text) {
                                    // Both conditions are needed. The prefix keeps out other lines
                                    // that happen to say "received.", and the ending keeps out
                                    // "Signal 15 done.". A count of 2 would mean that the signal
                                    // reached the agent twice.
                                    return text.find(" received.") != std::string::npos &&
                                           text.rfind("Signal ", 0) == 0;
                                }),
                  1);
        // Until the stop, neither connection went down: both peers stayed up under the agent.
        const std::string stop = "Signal " + std::to_string(c.signo) + " received.";
        for (const std::string& text : texts) {
            // The agent closes its connections itself when it stops, so disconnect lines are a
            // failure only before the signal line.
            if (text.find(stop) != std::string::npos) break;
            EXPECT_EQ(text.find("TarnDbClient is disconnected"), std::string::npos) << text;
            EXPECT_EQ(text.find("Connection closed with TnProxy"), std::string::npos) << text;
        }
        // The script's own output tells how the processes ended. For each peer, "still running"
        // shows that it outlived the agent, and "stopped (status 0)" shows that the script could
        // then end it in the ordinary way.
        const std::string out = sandbox->Stdout();
        EXPECT_NE(out.find("host: zem-korvel exited with status 0"), std::string::npos) << out;
        for (const std::string& peer : peers) {
            EXPECT_NE(out.find("host: " + peer + " still running"), std::string::npos) << out;
            EXPECT_NE(out.find("host: " + peer + " stopped (status 0)"), std::string::npos) << out;
        }
    }
}

// The alarms provider of the real agent, through the messaging client and the simulated proxy, to
// the zira that plays the alarms collector: its reset request is answered, a simulated library's
// source is synced and its events arrive in an event report.
TEST_F(AgentRunTest, AlarmsProviderCompletesItsResetWithTheSimulatedCollector) {
    std::string why;
    if (!PeersBuilt(&why)) GTEST_SKIP() << why;
    // PeersBuilt does not look for this simulator, and without it there is no collector to answer
    // the reset.
    if (access((std::string(ZEM_BINARY_DIR) + "/hostsim/mp/zem-mp-sim").c_str(), X_OK) != 0)
        GTEST_SKIP() << "zem-mp-sim not built";
    auto sandbox = NewSandbox("zem-ulvo", Config("<log><level>5</level></log>"));
    // An alarm library connects, and reports ten events once the test has seen the reset.
    std::filesystem::create_directories(sandbox->Outside("/etc/tarvex/hostsim"));
    // Written before StartHost, so that the simulated library finds its commands when it comes up.
    // The path after wait-file is the one seen inside the sandbox, while the test later creates
    // that file through Outside. The stream is a temporary and closes at the end of the statement,
    // which puts the text on disk.
    std::ofstream(sandbox->Outside("/etc/tarvex/hostsim/alarmlib.commands"))
        << "wait-provider\nstub java-1\nwait-file /etc/tarvex/hostsim/alarmlib.go\nevents java-1 10\n";
    ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
    ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
    EXPECT_TRUE(sandbox->WaitForText("Alarms Provider Started", 20s));
    EXPECT_TRUE(sandbox->WaitForText("Reset result: true", 30s)) << sandbox->PeerLog("zem-mp-sim");
    // Opens the gate the simulated library waits at. Its ten events are held until now, after the
    // wait for the reset result, so the reset and the events are tested one after the other.
    std::ofstream(sandbox->Outside("/etc/tarvex/hostsim/alarmlib.go")) << "go\n";
    EXPECT_TRUE(sandbox->WaitForText("Queue Manager Started", 10s)) << [&] {
        std::string out;
        // Runs only if the wait fails, since googletest evaluates a streamed message only on
        // failure. Leaving out the first letter lets "ueue" and "eset" match the words with a
        // capital or a small letter, so the message shows the queue and reset lines and not the
        // whole log.
        for (const std::string& t : sandbox->Texts())
            if (t.find("ueue") != std::string::npos || t.find("eset") != std::string::npos) out += t + "\n";
        return out;
    }();
    EXPECT_NE(sandbox->PeerLog("zem-mp-sim").find("collector: RpcMsgHandler type 1"), std::string::npos)
        << sandbox->PeerLog("zem-mp-sim");
    // The library's stub comes up, its source is synced, and its events reach the collector.
    EXPECT_TRUE(Eventually(
        [&] {
            // Both lines are looked for in one copy of the log, so the wait ends when both are
            // there, whichever came first.
            const std::string log = sandbox->PeerLog("zem-mp-sim");
            return log.find("collector: MsgHandler type 2") != std::string::npos &&
                   log.find("collector: RpcMsgHandler type 5") != std::string::npos;
        },
        20s))
        << sandbox->PeerLog("zem-mp-sim") << sandbox->PeerLog("zem-alarmlib-sim");
    // The name java-1 comes from the command file above, which ties this line to the library's own
    // stub.
    EXPECT_TRUE(sandbox->WaitForText("Stub created successfully for (ALARMSLIB_EP::java-1)", 10s));
    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    ASSERT_EQ(sandbox->WaitExit(30s), 0) << sandbox->Stdout();
    EXPECT_NE(sandbox->Stdout().find("host: zem-mp-sim stopped (status 0)"), std::string::npos)
        << sandbox->Stdout();
}

// The database goes away under the running agent and comes back: the agent notices, connects
// again on its own and opens its monitor again, and still stops cleanly.
TEST_F(AgentRunTest, DatabaseRestartUnderTheAgentIsFollowedByAReconnect) {
    std::string why;
    if (!PeersBuilt(&why)) GTEST_SKIP() << why;
    auto sandbox = NewSandbox("zem-ulvo", Config("<log><level>5</level></log>"));
    ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
    // The first connection must stand before the restart is asked for. Otherwise the counts below
    // could not tell a reconnect from a late first connect.
    ASSERT_TRUE(sandbox->WaitForText("TarnDbClient is connected", 20s)) << sandbox->PeerLog("zem-tarndb-sim");
    // Sets the starting point: exactly one monitor call before the restart, so that a count of 2
    // afterwards means one new call.
    ASSERT_TRUE(
        Eventually([&] { return Count(sandbox->PeerLog("zem-tarndb-sim"), "received Monitor ") == 1; }, 10s));

    const std::string control = sandbox->Outside("/var/run/tarvex/zem-tarndb-sim.ctl");
    ASSERT_EQ(SimControl(control, "restart"), "ok");
    EXPECT_TRUE(sandbox->WaitForText("TarnDbClient is disconnected", 20s));
    // Texts still holds the line of the first connection, so a reconnect brings the count from 1
    // to 2. The disconnect line does not add to it, because "TarnDbClient is disconnected" does
    // not contain "TarnDbClient is connected".
    EXPECT_TRUE(
        Eventually([&] { return CountTexts(sandbox->Texts(), "TarnDbClient is connected") == 2; }, 30s))
        << "no second connection";
    // A new connection alone is not enough: the agent must also ask for its monitor again, and
    // only the simulator's log shows that. The log runs on across the restart, so the first call
    // is still counted.
    EXPECT_TRUE(
        Eventually([&] { return Count(sandbox->PeerLog("zem-tarndb-sim"), "received Monitor ") == 2; }, 20s))
        << sandbox->PeerLog("zem-tarndb-sim");
    EXPECT_EQ(AskCli(*sandbox, "get/loglevel"), "{\"level\":\"debug\"}") << "the agent runs on";

    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    ASSERT_EQ(sandbox->WaitExit(30s), 0) << sandbox->Stdout();
    std::string missing;
    EXPECT_TRUE(ContainsInOrder(sandbox->Texts(), kHostTakeDown, &missing)) << missing;
    EXPECT_NE(sandbox->Stdout().find("host: zem-tarndb-sim stopped (status 0)"), std::string::npos)
        << sandbox->Stdout();
}

// Each case breaks one thing and keeps the other valid: the configuration cases use a known node
// type, and the node-type cases use Config(""), which is a valid file. This ties each error text
// to its own cause.
TEST_F(AgentRunTest, StartFailuresEndWith255AndTheirTexts) {
    const std::string badConfigOut = std::string("Error: ZEM Korvel failed to start.\nConfiguration file ") +
                                     kConfigPath + " is invalid.\n";
    struct Case {
        const char* name;
        std::string nodeType;  // empty: no node-type file
        std::string config;    // empty: no configuration file
        std::string stdoutText;
        bool configLine;  // the OPS00001 error line is logged
    };
    const std::vector<Case> cases = {
        {"no configuration file", "zem-ulvo", "", badConfigOut, true},
        {"no config.korvel sub-tree", "zem-ulvo", "<config><other>1</other></config>\n", badConfigOut, true},
        {"configuration not well-formed", "zem-ulvo", "<config><korvel><log>", badConfigOut, true},
        {"unknown node type", "zem-toaster", Config(""), "Error: Failed to load platform information.\n",
         false},
        {"no node-type file", "", Config(""), "Error: Failed to load platform information.\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sandbox = NewSandbox(c.nodeType, c.config);
        ASSERT_TRUE(sandbox->Start());
        // No signal is sent here. The agent has to give up by itself within the time limit.
        EXPECT_EQ(sandbox->WaitExit(20s), 255);
        // The whole output is compared, so an extra line of any kind fails the case, as does the
        // text of the other error.
        EXPECT_EQ(sandbox->Stdout(), c.stdoutText);
        const std::vector<zem::test_support::AgentLogRecord> records = sandbox->Records();
        bool configLine = false;
        for (const auto& record : records) {
            // The text must match in full, while the error code is looked for in the raw record,
            // since the text compared here does not carry it.
            if (record.text == std::string("Failed loading config file: ") + kConfigPath) {
                EXPECT_NE(record.raw.find("OPS00001"), std::string::npos) << record.raw;
                configLine = true;
            }
        }
        // Checked in both directions: the line must be there when the configuration is at fault,
        // and must be absent when the node type is.
        EXPECT_EQ(configLine, c.configLine);
        const std::vector<std::string> texts = sandbox->Texts();
        EXPECT_FALSE(Has(texts, "Build Number")) << "nothing of the file is applied";
        EXPECT_FALSE(Has(texts, "CliServer Start..."));
        EXPECT_FALSE(std::filesystem::exists(sandbox->Outside(kCliSocket))) << "no component was created";
    }
}

TEST_F(AgentRunTest, ManagerNodeRunsWithoutTheHostMachinery) {
    // The configuration asks for the zema application, yet the log must say "SetZemaAppMode:
    // false": on a manager node the node type wins over the setting.
    auto sandbox = NewSandbox("zem-manager", Config("<app><zemaApp>true</zemaApp></app>"));
    ASSERT_TRUE(sandbox->Start());
    ASSERT_TRUE(sandbox->WaitForText(kBringUpDone, 20s));
    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    ASSERT_EQ(sandbox->WaitExit(30s), 0) << sandbox->Stdout();

    const std::vector<std::string> texts = sandbox->Texts();
    std::string missing;
    EXPECT_TRUE(
        ContainsInOrder(texts,
                        {"SetZemaAppMode: false", "Running on zem manager: True", "LumoClient Start...",
                         kBringUpDone, "Signal 15 received.", "ShutdownPipe stopped", "VekClient stopped",
                         "alarmsProvider(enabled) stopped", "sbundleClient(enabled) stopped",
                         "olk_service stopped", "LumoClient stopped", "ctxtEng(enabled) stopped",
                         "frameWork stopped", "hviaClient stopped", "ZEM korvel stopped"},
                        &missing))
        << missing;
    // The open bracket at the end of a name makes it match the enabled and the disabled form
    // alike, so the component must not appear in the take-down at all, not even as switched off.
    for (const char* absent : {"CliServer Start...", "cliServer stopped", "pktcap(", "lldp(", "healthcheck(",
                               "glimraApp(", "velquistApp(", "zema_link", "TarnDbClient:"}) {
        EXPECT_FALSE(Has(texts, absent)) << absent;
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox->Outside(kCliSocket)))
        << "no CLI loop outside full-host mode";
}

TEST_F(AgentRunTest, SampleClientModeRunsTheSampleClientInsteadOfTheAgent) {
    // Without its command-line arguments the sample client prints its usage and returns; the
    // process then ends with 0, and nothing of the agent past the event loop was brought up.
    auto sandbox = NewSandbox("zem-ulvo", Config("<app><sampleClient>true</sampleClient></app>"));
    ASSERT_TRUE(sandbox->Start());
    // The process has to end without a signal, unlike in the tests that run the agent itself.
    ASSERT_EQ(sandbox->WaitExit(30s), 0) << sandbox->Stdout();
    EXPECT_NE(sandbox->Stdout().find("Usage: pmqclient_sample"), std::string::npos) << sandbox->Stdout();
    const std::vector<std::string> texts = sandbox->Texts();
    // Shows that the configuration file was read and the mode taken from it, so the missing agent
    // lines below are due to the mode and not to a failed start.
    EXPECT_TRUE(Has(texts, "SetSampleClientMode: true"));
    for (const char* absent : {"TarnDbClient:", "CliServer Start...", kBringUpDone, "ZEM korvel stopped"}) {
        EXPECT_FALSE(Has(texts, absent)) << absent;
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox->Outside(kCliSocket)));
}

TEST_F(AgentRunTest, SwitchedOffApplicationsGiveDisabledTakeDownLines) {
    struct Switch {
        const char* key;
        const char* line;
    };
    // Pairs each configuration key with the take-down line it must lead to. In the tests that do
    // not set these keys the same lines say "enabled", so an application runs unless its key is
    // set to false.
    const std::vector<Switch> switches = {
        {"alarmsprovider", "alarmsProvider(disabled) stopped"},
        {"supportBundleClient", "sbundleClient(disabled) stopped"},
        {"pktcap", "pktcap(disabled) stopped"},
        {"lldp", "lldp(disabled) stopped"},
        {"healthcheck", "healthcheck(disabled) stopped"},
        {"glimra", "glimraApp(disabled) stopped"},
        {"velquist", "velquistApp(disabled) stopped"},
        {"ctxteng", "ctxtEng(disabled) stopped"},
    };
    std::string app;
    // Builds one fragment with all the switches in a row. The first entry, for example, adds
    // "<alarmsprovider>false</alarmsprovider>".
    for (const Switch& s : switches) app += std::string("<") + s.key + ">false</" + s.key + ">";
    auto sandbox = NewSandbox("zem-ulvo", Config("<app>" + app + "</app>"));
    ASSERT_TRUE(sandbox->Start());
    ASSERT_TRUE(sandbox->WaitForText(kBringUpDone, 20s));
    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    ASSERT_EQ(sandbox->WaitExit(30s), 0);

    const std::vector<std::string> texts = sandbox->Texts();
    for (const Switch& s : switches) {
        EXPECT_TRUE(Has(texts, s.line)) << s.line;
    }
    std::string missing;
    // Applications that are switched off keep their places in the take-down: their lines still
    // come between those of the components that have no switch.
    EXPECT_TRUE(ContainsInOrder(texts,
                                {"olk_service stopped", "cliServer stopped", "pktcap(disabled) stopped",
                                 "velquistApp(disabled) stopped", "LumoClient stopped",
                                 "ctxtEng(disabled) stopped", "ZEM korvel stopped"},
                                &missing))
        << missing;
    EXPECT_TRUE(Has(texts, "CliServer Start...")) << "the CLI server has no switch";
}

TEST_F(AgentRunTest, SignalDuringStartUpStopsTheAgentInOrder) {
    auto sandbox = NewSandbox("zem-ulvo", Config(""));
    // Holding the log back stalls the agent early in its start-up, before it has a provider.
    const std::string early = "Running on ULVO node";
    // Must be set before Start, or the agent could run past this line before the log is held back.
    sandbox->PauseLogAfter(early);
    ASSERT_TRUE(sandbox->Start());
    ASSERT_TRUE(sandbox->WaitForText(early, 20s));
    // The records after `early` are not read yet, so only what the agent leaves outside tells
    // how far it got: it has not come as far as the CLI server.
    EXPECT_FALSE(std::filesystem::exists(sandbox->Outside(kCliSocket))) << "the start-up did not stall early";
    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    // Resumed only after the signal has been sent, so the stop request is there before the
    // start-up can go on. The agent cannot finish while its log is held, so this also has to come
    // before WaitExit.
    sandbox->ResumeLog();
    ASSERT_EQ(sandbox->WaitExit(30s), 0) << "the main loop must return at once after an early stop";

    const std::vector<std::string> texts = sandbox->Texts();
    EXPECT_TRUE(Has(texts, "Signal 15 received."));
    EXPECT_TRUE(Has(texts, "Signal 15 done."));
    // The stop came before the start-up waits: none of them begins after it.
    const auto signal = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("Signal 15 received.") != std::string::npos;
    });
    for (auto it = signal; it != texts.end(); ++it) {
        EXPECT_EQ(it->find("Waiting for"), std::string::npos) << "a start-up wait after the stop: " << *it;
        // A separate check because of the capital letter: "Still waiting for" does not contain
        // "Waiting for".
        EXPECT_EQ(it->find("Still waiting"), std::string::npos) << "a start-up wait after the stop: " << *it;
    }
    std::string missing;
    // The full host list applies even though the start-up was cut short: each component logs its
    // take-down line in the usual place.
    EXPECT_TRUE(ContainsInOrder(texts, kHostTakeDown, &missing)) << missing;
    EXPECT_FALSE(std::filesystem::exists(sandbox->Outside(kCliSocket))) << "the CLI socket is gone";
}

// A host with two SmartNICs and the simulated SmartNIC proxy (the host script starts it with the
// SmartNICs of the configuration file as its peers): the bring-up waits for the relay clients,
// then starts the transport-node proxy client; the alarms provider dials the proxy's gateway.
TEST_F(AgentRunTest, HostWithSmartNicsWaitsForItsRelayClientsThenStartsTheTransportNodeProxy) {
    std::string why;
    if (!PeersBuilt(&why)) GTEST_SKIP() << why;
    auto sandbox = NewSandbox("zem-ulvo", Config("<log><level>5</level></log>"));
    {
        // The block closes the stream, so the file is complete before the host script and the
        // agent read it. The two smartnic lines are what make the agent report "Num remote
        // proxies: 2".
        std::ofstream conf(sandbox->Outside("/etc/tarvex/zem-korvel/smartnic.conf"));
        conf << "persona=1\n"
             << "smartnic=11111111-1111-1111-1111-111111111111,10.0.0.1,ulvo-a,dvs-a\n"
             << "smartnic=22222222-2222-2222-2222-222222222222,10.0.0.2,ulvo-b,dvs-b\n";
    }
    ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
    for (const char* up : {"Waiting for SN apps to connect. Num remote proxies: 2", "SN apps connected...",
                           "Connected with TnProxy for forwarding", "Connected with SNProxy for forwarding",
                           "SnHostConnMgr connected with (tcp://127.0.0.1:4999)"}) {
        EXPECT_TRUE(sandbox->WaitForText(up, 20s)) << "not seen: " << up << "\n" << sandbox->Stdout();
    }
    // The proxy simulator takes commands on a FIFO of its own; the management plane's stays.
    {
        // Opened only after the waits above, when the simulator is up and its FIFO exists. On a
        // missing path the stream would create a plain file and the command would reach nobody.
        // endl sends the line at once.
        std::ofstream control(sandbox->Outside("/var/run/tarvex/zem-snproxy-sim.ctl"));
        control << "list" << std::endl;
    }
    EXPECT_TRUE(Eventually([&] {
        const std::string log = sandbox->PeerLog("zem-snproxy-sim");
        return log.find("11111111-1111-1111-1111-111111111111 ") != std::string::npos &&
               log.find("22222222-2222-2222-2222-222222222222 ") != std::string::npos;
    })) << sandbox->PeerLog("zem-snproxy-sim");
    EXPECT_TRUE(std::filesystem::exists(sandbox->Outside("/var/run/tarvex/zem-mp-sim.ctl")));
    // A SmartNIC reports an event (node name "ulvo-17-sn1") to the host's switching service: the
    // host-switch agent passes it on to the management plane.
    {
        std::ofstream control(sandbox->Outside("/var/run/tarvex/zem-snproxy-sim.ctl"));
        // The first argument selects the SmartNIC by its id from the configuration file above, so
        // the two have to stay the same.
        control << "call 11111111-1111-1111-1111-111111111111 SwitchingVertical "
                   "tarvex.zem.messaging.L2MpService rpc com.tarvex.zem.switching.TransportNodeEventMsg "
                   "1a0b756c766f2d31372d736e31"
                << std::endl;
    }
    EXPECT_TRUE(sandbox->WaitForText("ZEMA SNHost received message from SN 10", 20s)) << sandbox->Stdout();
    // Follows the event to its far end: the management plane must receive the same message type
    // that the SmartNIC sent, with the host's switching client named as the sender.
    EXPECT_TRUE(Eventually(
        [&] {
            return sandbox->PeerLog("zem-mp-sim")
                       .find(
                           "from 'SwitchingVertical' type "
                           "(com.tarvex.zem.switching.TransportNodeEventMsg)") != std::string::npos;
        },
        30s))
        << sandbox->PeerLog("zem-mp-sim");
    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    ASSERT_EQ(sandbox->WaitExit(30s), 0) << sandbox->Stdout();
    const std::vector<std::string> texts = sandbox->Texts();
    // This is the text of kBringUpDone, which the agent logs only without SmartNICs. That is why
    // this test waits for other lines to know that the bring-up is through.
    EXPECT_FALSE(Has(texts, "No remote proxies. Starting TNProxyClient"));
    ExpectStoppedInOrder(texts, SIGTERM);
    std::string missing;
    // The waits above show that the lines came, and this shows their order: the transport-node
    // proxy client starts only after all relay clients are connected.
    EXPECT_TRUE(ContainsInOrder(texts,
                                {"Waiting for SN apps to connect. Num remote proxies: 2",
                                 "GetVekClientAllSNAppsConnected: All SN apps connected",
                                 "SN apps connected...", "TnProxyClientCommon Start"},
                                &missing))
        << missing;
    const std::string out = sandbox->Stdout();
    EXPECT_NE(out.find("host: zem-snproxy-sim still running"), std::string::npos) << out;
}

}  // namespace

// The discovery agent in the sandbox among the simulated peers: it starts its helper, which
// answers from the sandbox, sends the host's full sync through the transport-node proxy to the
// management plane, whose inventory manager acknowledges it.
TEST_F(AgentRunTest, HostSendsItsFullSyncToTheInventoryManager) {
    std::string why;
    if (!PeersBuilt(&why)) GTEST_SKIP() << why;
    const std::string build = ZEM_BINARY_DIR;
    if (access((build + "/hostsim/mp/zem-mp-sim").c_str(), X_OK) != 0) GTEST_SKIP() << "zem-mp-sim not built";
    auto sandbox = NewSandbox("zem-ulvo", Config("<log><level>5</level></log>"));
    namespace fs = std::filesystem;
    {
        // This settings file is what brings the discovery agent in. The first test runs without it
        // and so sees no client of that agent in its table.
        std::ofstream out(sandbox->Outside("/etc/tarvex/zem-korvel/zem-da.xml"));
        out << "<config><zemda><CommunicationHandler><ackTimeout>1200</ackTimeout></CommunicationHandler>"
               "<DataCollector><fetchFullSyncTimeout>90</fetchFullSyncTimeout>"
               "<fetchUpdatesTimeout>60</fetchUpdatesTimeout></DataCollector></zemda></config>\n";
        // The data the simulated helper answers with: one virtual machine with one network card,
        // enough to give the full sync something to carry.
        std::ofstream inventory(sandbox->Outside("/etc/tarvex/zem-korvel/zemda-inventory.json"));
        inventory << R"({"vms": [{"moid": "vm-101", "extid": "ext-101", "name": "web-101",
                        "nics": [{"mac": "02:4b:7d:aa:01:01", "key": "4000", "lport": "lp-101"}]}]})";
    }
    const std::string pylumo = sandbox->Outside("/usr/lib64/tarvex/zem-korvel/pylumo/zemda");
    // copy_file does not create parent directories, so they are all made first. Everything here
    // has to be in place before StartHost, because the agent starts the helper during its own
    // start-up.
    fs::create_directories(pylumo);
    fs::create_directories(sandbox->Root() + "/var/log");
    fs::create_directories(sandbox->Root() + "/bin");
    fs::create_directories(sandbox->Root() + "/sbin");
    std::error_code ec;
    fs::copy_file(build + "/hostsim/zemda/zemDaLumoDaemon.py", pylumo + "/zemDaLumoDaemon.py", ec);
    fs::copy_file(build + "/hostsim/zemda/ulvocfg-braknic", sandbox->Root() + "/bin/ulvocfg-braknic", ec);
    fs::copy_file(build + "/hostsim/zemda/ulvocfg-nics", sandbox->Root() + "/bin/ulvocfg-nics", ec);
    fs::copy_file(build + "/hostsim/zemda/pramcli", sandbox->Root() + "/sbin/pramcli", ec);

    ASSERT_TRUE(sandbox->StartHost(build));
    ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
    // The waits follow the sync step by step: helper started, data sent, acknowledgement handled.
    // When the test fails, the first one reported tells where the chain broke.
    EXPECT_TRUE(sandbox->WaitForText("pyD process id: [", 60s)) << "the helper did not start";
    EXPECT_TRUE(sandbox->WaitForText("Sent Full sync Data to MP", 60s)) << sandbox->PeerLog("zem-mp-sim");
    EXPECT_TRUE(sandbox->WaitForText("Handling Ack Event in CollectUpdates State", 30s))
        << "the full sync was not acknowledged:\n"
        << sandbox->PeerLog("zem-mp-sim");
    // The acknowledgement above is the agent's view. This looks for a line of the inventory
    // manager itself in the simulator's log, so the two sides have to agree.
    EXPECT_TRUE(Eventually(
        [&] { return sandbox->PeerLog("zem-mp-sim").find("inventory manager: #") != std::string::npos; },
        10s));
    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    ASSERT_EQ(sandbox->WaitExit(30s), 0) << sandbox->Stdout();
    // The shared take-down list has a line for the application as a whole. This one comes from the
    // discovery agent, which runs here because of its settings file.
    EXPECT_TRUE(Has(sandbox->Texts(), "Stopped ZemUlvoDa::Da"));
}
