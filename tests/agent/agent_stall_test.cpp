// The whole-agent stall table: the agent under scripts/run among every simulated peer, one stall
// per row put in place once it has brought itself up (a peer frozen with SIGSTOP, its sockets
// open; the host daemon stalled mid-frame; an external-log listener that accepts and never reads,
// or whose backlog is full; a helper or host tool that never ends; a monitoring configuration
// arriving as the stop comes; the VIF call the management plane never answers is
// zema_vif_agent_test's row), then, while the stall holds, SIGTERM to scripts/run, and again
// with a terminal's Ctrl-C (SIGINT to scripts/run's whole group).
// Each row: the agent exits 0 within 10 s of the signal, its take-down lines are logged in
// order, its CLI socket is gone, and once the run has ended nothing of it runs any more (no
// helper of the agent, no peer), nor did scripts/run have to end anything the agent left. Each row
// prints its signal-to-exit time. Last, the agent killed outright: its helpers die with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proto/switching.pb.h"
#include "proto/tarndb.pb.h"
#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/control_socket.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/run_script.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/thread_state.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::ContainsInOrder;
using zem::test_support::MountNamespaceOf;
using zem::test_support::ProcessesIn;
using zem::test_support::RunScript;
using zem::test_support::TempDir;
using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace fs = std::filesystem;

// Polls `done` every 20 ms (each poll may read the run's whole output); false after `limit`.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The pid of the first process of `ns` whose command line contains `part`; -1 when none.
pid_t ProcessNamed(const std::string& ns, const std::string& part) {
    for (const std::string& process : ProcessesIn(ns))
        if (process.find(part) != std::string::npos) return static_cast<pid_t>(std::stol(process));
    return -1;
}

std::string Hex(const std::string& bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// One running row: the run, its root and its agent, and what the row started or stopped.
struct StallRun {
    RunScript& run;
    std::string root;
    pid_t agent = -1;
    std::string ns;
    std::vector<pid_t> frozen;             // left frozen: the run's stop must end them itself
    std::vector<std::string> frozenPeers;  // the peers among them, by name
    std::vector<pid_t> clients;            // processes of the test (CLI calls), reaped at the end
    std::string why;                       // why the stall could not be put in place

    std::string Inside(const std::string& path) const {
        return root + (path.rfind("/var/run/", 0) == 0 ? path.substr(4) : path);
    }
    // The peer's pid as the host script reported it; -1 before that.
    pid_t PeerPid(const std::string& name) const {
        std::smatch match;
        const std::string out = run.Output();
        if (std::regex_search(out, match, std::regex("host: started " + name + " \\(pid ([0-9]+)\\)")))
            return static_cast<pid_t>(std::stol(match[1]));
        return -1;
    }
    bool Freeze(pid_t pid) {
        if (pid <= 0 || kill(pid, SIGSTOP) != 0) return false;
        frozen.push_back(pid);
        return true;
    }
    // A CLI command through scripts/appctl in a process of its own (it may wait as long as the
    // agent runs).
    void CliInBackground(const std::string& command, const std::string& out) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            const std::string cmd =
                std::string("exec ") + ZEM_SOURCE_DIR + "/scripts/appctl -r " + root + " " + command;
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) clients.push_back(pid);
    }
};

struct Stall {
    const char* name;
    // Puts the stall in place once the agent is up; false (with `why`) when it could not.
    std::function<bool(StallRun&)> hold;
    // Whether the row waits for the bring-up's end first (a stall of the bring-up does not).
    bool afterBringUp = true;
    // How soon after the signal the agent has to have ended.
    std::chrono::milliseconds bound = 10s;
    // Variables (name, value) in the run's environment, which the agent's helpers inherit.
    std::vector<std::pair<const char*, const char*>> env;
    // The simulated helpers' faults (/etc/tarvex/hostsim/helper-faults.json), written before the
    // agent starts them.
    const char* helperFaults = nullptr;
    // Lines the agent logs after the signal: the stall still held when the stop came to it.
    std::vector<const char*> loggedAfterSignal;
};

void PrintTo(const Stall& stall, std::ostream* os) {
    *os << stall.name;
}

// A frozen peer: stopped for 6 s before the signal (long enough for the agent's calls, health
// checks and retries to run into it), and still stopped while the agent stops. With `until`, the
// signal waits (up to 30 s) for the agent to log it after the freeze: a call to the frozen peer
// that is under way. With `after`, the freeze waits (up to 60 s) for the agent to log that first:
// the client that makes the call is connected to the peer.
Stall FrozenPeer(const char* name, const char* peer, const char* until = nullptr,
                 const char* after = nullptr) {
    return {name, [peer, until, after](StallRun& r) {
                if (after != nullptr &&
                    !Within(60s, [&] { return r.run.Output().find(after) != std::string::npos; })) {
                    r.why = std::string("not logged before the freeze: ") + after;
                    return false;
                }
                const size_t from = r.run.Output().size();
                r.frozenPeers.push_back(peer);
                if (!r.Freeze(r.PeerPid(peer))) {
                    r.why = std::string("no running ") + peer;
                    return false;
                }
                std::this_thread::sleep_for(6s);
                if (until != nullptr &&
                    !Within(30s, [&] { return r.run.Output().find(until, from) != std::string::npos; })) {
                    r.why = std::string("not logged while frozen: ") + until;
                    return false;
                }
                return true;
            }};
}

// A helper or host tool that never ends, started by a CLI command; held once its process runs.
Stall StalledTool(const char* name, const char* stateFile, const char* state, const char* command,
                  const char* process) {
    return {name, [=](StallRun& r) {
                std::ofstream(r.root + stateFile) << state;
                r.CliInBackground(command, r.root + "/tmp/stall-cli.out");
                if (!Within(20s, [&] { return ProcessNamed(r.ns, process) > 0; })) {
                    r.why = std::string("the agent never ran ") + process + "; the CLI's answer so far: " +
                            zem::test_support::RunFileText(r.root + "/tmp/stall-cli.out");
                    return false;
                }
                std::this_thread::sleep_for(1s);
                return true;
            }};
}

// The host daemon sends 100 bytes of a 284-byte header and then nothing. It refuses (sending
// nothing) until the agent has connected, which on a loaded host can come after the bring-up.
Stall HostDaemonStalledMidFrame(const char* name) {
    return {name, [](StallRun& r) {
                std::string reply;
                Within(30s, [&] {
                    reply = zem::test_support::AskControlSocket(r.Inside("/var/run/tarvex/zem-trevd-sim.ctl"),
                                                                "raw " + std::string(200, '0'), "\n");
                    return reply.rfind("error not connected", 0) != 0;
                });
                if (reply.rfind("ok", 0) != 0) {
                    r.why = "the host daemon refused the half frame: " + reply;
                    return false;
                }
                std::this_thread::sleep_for(3s);
                return true;
            }};
}

// find_portid never ends: a capture's start asks it for the port.
Stall PortIdHelperStalled(const char* name) {
    return StalledTool(name, "/opt/tarvex/zem-korvel/libexec/pktcap-sim.json", "{\"stall\": true}",
                       "packet-capture/start s1 vnic 1234 dir in file /tmp/s1.pcap -- ip 10.0.0.1 port 80",
                       "find_portid");
}

// Puts `message` as an object of `type` into the simulated database; false when refused.
bool PutObject(const StallRun& r, int type, const google::protobuf::MessageLite& message) {
    const std::string put = std::string(ZEM_SOURCE_DIR) + "/hostsim/run/tarndbctl --socket " +
                            r.Inside("/var/run/tarvex/zem-tarndb-sim.ctl") + " put " + std::to_string(type) +
                            " " + Hex(message.SerializeAsString()) + " > /dev/null 2>&1";
    return std::system(put.c_str()) == 0;
}

// One command to the simulated IDS engine; its answer's first line starting with `answer`, empty
// when none came within 5 s.
std::string AskIdsEngine(const StallRun& r, const std::string& command, const std::string& answer) {
    const size_t from = r.run.Output().size();
    if (!r.run.WriteFifo("zem-idps-sim.ctl", command)) return std::string();
    std::string line;
    Within(5s, [&] {
        const std::string out = r.run.Output();
        const size_t at = out.find("\n" + answer, from == 0 ? 0 : from - 1);
        if (at == std::string::npos) return false;
        const size_t end = out.find('\n', at + 1);
        if (end == std::string::npos) return false;
        line = out.substr(at + 1, end - at - 1);
        return true;
    });
    return line;
}

// The external log switched on as the management plane switches it (the global configuration's
// IDS part; the object keeps the events' publication to Kafka that scripts/run configures), then
// alerts that the agent writes to its external log.
bool ExternalLogOnWithAlerts(StallRun& r, int alerts) {
    tarvex::zem::tarndb::GlobalConfigMsg config;
    config.set_id("global-config");
    config.mutable_ids_global_config()->set_ext_logging_enabled(true);
    config.mutable_ids_event_config()->set_publish_events(true);
    config.mutable_ids_event_config()->set_topic("ids-data");
    const size_t from = r.run.Output().size();
    if (!PutObject(r, 136, config) || !Within(20s, [&] {
            return r.run.Output().find("External logging switch set to: true", from) != std::string::npos;
        })) {
        r.why = "the agent never switched the external log on";
        return false;
    }
    if (AskIdsEngine(r, "alert " + std::to_string(alerts) + " " + std::to_string(alerts) + " 0", "sent ") !=
        "sent " + std::to_string(alerts)) {
        r.why = "the IDS engine did not send its alerts";
        return false;
    }
    return true;
}

// The bytes the external-log listener holds unread; -1 when it did not answer.
long ExtLogUnread(const StallRun& r) {
    std::smatch match;
    const std::string status = AskIdsEngine(r, "extlog-status", "extlog: ");
    if (!std::regex_search(status, match, std::regex(", ([0-9]+) bytes unread"))) return -1;
    return std::stol(match[1]);
}

// The events the agent's external-log queue holds (its CLI's "get/idsQueueStats"); -1 when it
// did not answer.
long ExtLogQueued(const StallRun& r) {
    std::smatch match;
    const std::string stats = r.run.Cli("get/idsQueueStats", r.root + "/tmp/ids-queue-stats.out");
    if (!std::regex_search(stats, match, std::regex("\"curExtLogQSize\":([0-9]+)"))) return -1;
    return std::stol(match[1]);
}

// The listener accepts the agent's connection and stops reading; the row holds once the agent has
// filled what the connection buffers (at least 50,000 bytes wait unread, no more coming) and
// still has events to write.
Stall ExternalLogListenerNeverReads(const char* name) {
    Stall stall{name, [](StallRun& r) {
                    if (!r.run.WriteFifo("zem-idps-sim.ctl", "extlog-hold") ||
                        AskIdsEngine(r, "extlog-status", "extlog: ").rfind("extlog: hold,", 0) != 0) {
                        r.why = "the IDS engine's listener does not hold";
                        return false;
                    }
                    if (!ExternalLogOnWithAlerts(r, 1000)) return false;
                    long before = -1;
                    const bool full = Within(40s, [&] {
                        const long now = ExtLogUnread(r);
                        const bool still = now >= 50000 && now == before && ExtLogQueued(r) > 0;
                        before = now;
                        if (!still) std::this_thread::sleep_for(500ms);
                        return still;
                    });
                    if (!full) r.why = "the agent never filled the listener's connection";
                    return full;
                }};
    stall.env = {{"ZEM_RUN_EXTLOG_SEND_FREQ", "1"}};
    return stall;
}

// The agent's external-log thread, as the record of its socket names it; -1 before that.
pid_t ExtLogThread(const std::string& out) {
    const size_t at = out.rfind("] Socket /var/log/zem-idps/zem-idps-events.socket created");
    const size_t tid = at == std::string::npos ? std::string::npos : out.rfind("tid=\"", at);
    if (tid == std::string::npos || out.find('\n', tid) < at) return -1;
    return static_cast<pid_t>(std::atol(out.c_str() + tid + 5));
}

// The listener never accepts and its backlog is full; the row holds once the agent's connection
// attempt has met it (refused at once, or waiting in connect).
Stall ExternalLogListenerBacklogFull(const char* name) {
    Stall stall{name, [](StallRun& r) {
                    const size_t from = r.run.Output().size();
                    if (!r.run.WriteFifo("zem-idps-sim.ctl",
                                         "extlog /var/log/zem-idps/zem-idps-events.socket backlog") ||
                        AskIdsEngine(r, "extlog-status", "extlog: ").rfind("extlog: backlog,", 0) != 0) {
                        r.why = "the IDS engine's listener cannot fill its backlog";
                        return false;
                    }
                    // The agent's connection to the listener it replaced breaks at its next line.
                    if (!ExternalLogOnWithAlerts(r, 20)) return false;
                    const bool met = Within(40s, [&] {
                        const std::string out = r.run.Output();
                        if (out.find("Socket connect failed, Resource temporarily unavailable", from) !=
                            std::string::npos)
                            return true;
                        const pid_t thread = ExtLogThread(out);
                        return thread > 0 &&
                               zem::test_support::BlockedSyscallOf(r.agent, thread) == SYS_connect;
                    });
                    if (!met) r.why = "the agent never tried the listener with the full backlog";
                    return met;
                }};
    stall.env = {{"ZEM_RUN_EXTLOG_SEND_FREQ", "1"}};
    return stall;
}

// Writes `line` whole to the peer's FIFO (a line larger than the FIFO holds waits for the peer
// to read, up to 30 s); false when nobody reads it or the peer did not take it all.
bool WriteFifoWhole(const StallRun& r, const std::string& fifo, const std::string& line) {
    const int fd = open((r.root + "/run/tarvex/" + fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    size_t done = 0;
    const bool whole = Within(30s, [&] {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
        return done == text.size() || (n < 0 && errno != EAGAIN);
    });
    close(fd);
    return whole && done == text.size();
}

// The switch helper frozen, then a host configuration from the simulated management plane (sent
// again until the agent takes it): the row holds once the apply's first helper call is on its
// way to the frozen helper (the host-sync thread then waits for its reply, and every other
// caller of the helper for its lock). With `bodyBytes`, the configuration carries that much
// more than the helper's socket holds, and the call waits in its send instead.
Stall SwitchHelperFrozenInAHostConfiguration(const char* name, size_t bodyBytes = 0) {
    return {name, [bodyBytes](StallRun& r) {
                if (!r.Freeze(ProcessNamed(r.ns, "zemaLumo.py"))) {
                    r.why = "no zemaLumo.py running";
                    return false;
                }
                tarvex::zem::switching::HostConfigMsg config;
                config.set_transport_node_id("0a0b0c0d-0000-4000-8000-000000000001");
                if (bodyBytes > 0) config.set_body(std::string(bodyBytes, 'k'));
                const std::string call = "call 5a1d0e7c-6b2f-4c3a-9d8e-7f6a5b4c3d2e SwitchingVertical " +
                                         std::string(kL2HostService) +
                                         " rpc com.tarvex.zem.switching.HostConfigMsg " +
                                         Hex(config.SerializeAsString());
                const size_t from = r.run.Output().size();
                const auto inTheCall = [&] {
                    const std::string out = r.run.Output();
                    const size_t apply = out.find(" In ApplyHostConfig with upgradeCase", from);
                    return apply != std::string::npos &&
                           out.find("[InvokeRPCInternal] size of header", apply) != std::string::npos;
                };
                const bool held = Within(30s, [&] {
                    if (inTheCall()) return true;
                    WriteFifoWhole(r, "zem-mp-sim.ctl", call);
                    return Within(bodyBytes > 0 ? 10s : 2s, inTheCall);
                });
                if (!held) {
                    r.why = "the host configuration never reached the helper";
                    return false;
                }
                std::this_thread::sleep_for(1s);
                return true;
            }};
}

// ---- The agent's long-lived helpers ----------------------------------------------------------

// Each kind of helper the agent keeps running: its name in the helpers' fault file (its child then
// carries "NAME-child" in its command line) and a part of its own command line.
struct HelperKind {
    const char* name;
    const char* process;
};
const HelperKind kHelperKinds[] = {
    {"zemaLumo_py", "zemaLumo.py"},
    {"zem-lumo", "pylumo/zemLumo.py"},
    {"zemDaLumo_py", "zemDaLumoDaemon.py"},
    {"brakctlProxy", "libexec/brakctlProxy"},
};

// Every kind running, each with a child of its own; the capture proxy is started by a capture's
// admission. False (with `why`) when one is missing.
bool HelpersWithChildrenRun(StallRun& r) {
    r.CliInBackground("packet-capture/start s9 vnic 1234 dir in file /tmp/s9.pcap -- ip 10.0.0.1 port 80",
                      r.root + "/tmp/helpers-cli.out");
    for (const HelperKind& kind : kHelperKinds) {
        if (!Within(30s, [&] {
                return ProcessNamed(r.ns, kind.process) > 0 &&
                       ProcessNamed(r.ns, std::string(kind.name) + "-child") > 0;
            })) {
            r.why = std::string("no ") + kind.name +
                    " with its child: " + ::testing::PrintToString(ProcessesIn(r.ns));
            return false;
        }
    }
    return true;
}

// Every kind of helper frozen (SIGSTOP) while its child runs, or every kind and its child deaf to
// SIGTERM: the agent's stop ends each helper's whole group (nothing is left for scripts/run).
Stall HelpersFrozen(const char* name) {
    Stall stall{name, [](StallRun& r) {
                    if (!HelpersWithChildrenRun(r)) return false;
                    for (const HelperKind& kind : kHelperKinds) {
                        if (!r.Freeze(ProcessNamed(r.ns, kind.process))) {
                            r.why = std::string("could not freeze ") + kind.name;
                            return false;
                        }
                    }
                    std::this_thread::sleep_for(1s);
                    return true;
                }};
    stall.helperFaults = R"({"zemaLumo_py": ["child"], "zem-lumo": ["child"], "zemDaLumo_py": ["child"],
                             "brakctlProxy": ["child"]})";
    return stall;
}

Stall HelpersIgnoringSigterm(const char* name) {
    Stall stall{name, [](StallRun& r) {
                    if (!HelpersWithChildrenRun(r)) return false;
                    std::this_thread::sleep_for(1s);
                    return true;
                }};
    stall.helperFaults = R"({"zemaLumo_py": ["child", "ignore-term"], "zem-lumo": ["child", "ignore-term"],
                             "zemDaLumo_py": ["child", "ignore-term"], "brakctlProxy": ["child", "ignore-term"]})";
    return stall;
}

// The Kafka cluster frozen while an IDS event is on its way to it, then the IDS client's producer
// replaced (the event publication configured again): the replaced producer's final flush waits
// for the frozen cluster (up to its own 10 s), on its release thread, until the stop cuts it.
bool HoldAKafkaRelease(StallRun& r) {
    r.frozenPeers.push_back("zem-kafka-sim");
    if (!r.Freeze(r.PeerPid("zem-kafka-sim"))) {
        r.why = "no running zem-kafka-sim";
        return false;
    }
    if (AskIdsEngine(r, "alert 5", "sent ") != "sent 5") {
        r.why = "the IDS engine did not send its alerts";
        return false;
    }
    // The agent hands the alerts' event to its producer a second or two after it read them.
    std::this_thread::sleep_for(3s);
    tarvex::zem::tarndb::GlobalConfigMsg config;
    config.set_id("global-config");
    config.mutable_ids_event_config()->set_publish_events(true);
    config.mutable_ids_event_config()->set_topic("ids-data");
    // A field the start's object does not set, so that the object differs from the one stored.
    config.mutable_ids_global_config()->set_ext_logging_enabled(false);
    const size_t from = r.run.Output().size();
    if (!PutObject(r, 136, config) || !Within(20s, [&] {
            const std::string out = r.run.Output();
            const size_t set = out.find("Ids: Publish ids event east-west set to: true", from);
            return set != std::string::npos &&
                   out.find("Quelt: Flushing final messages over kafka", set) != std::string::npos;
        })) {
        r.why = "the agent never replaced its IDS producer";
        return false;
    }
    std::this_thread::sleep_for(1s);
    return true;
}

// Every step of the take-down that waits, stalled at once: a capture tool that never ends and
// ignores SIGTERM, every kind of helper frozen with its child, both of the helper's removal tools
// hung and deaf to SIGTERM, and a Kafka release held by its frozen cluster. Each step on its own
// stays inside the bound; their waits one after another would not.
Stall EveryTakeDownStepStalled(const char* name) {
    Stall stall = HelpersFrozen(name);
    stall.hold = [freezeHelpers = stall.hold](StallRun& r) {
        const std::string state = r.root + "/opt/tarvex/zem-korvel/libexec/pktcap-sim.json";
        std::ofstream(state) << R"({"ports": {"switchport/1234": "1234 50H1eIab"},
                                   "capture": {"stall": true, "ignore-stop": true}})";
        r.CliInBackground("packet-capture/start s8 vnic 1234 dir in file /tmp/s8.pcap -- ip 10.0.0.1 port 80",
                          r.root + "/tmp/capture-cli.out");
        if (!Within(30s, [&] { return !zem::test_support::RunFileText(state + ".stalled").empty(); })) {
            r.why = "the capture tool never stalled: " +
                    zem::test_support::RunFileText(r.root + "/tmp/capture-cli.out");
            return false;
        }
        return freezeHelpers(r) && HoldAKafkaRelease(r);
    };
    stall.env = {{"ZEM_TOOL_STALL", "all"}, {"ZEM_TOOL_IGNORE_TERM", "1"}};
    stall.loggedAfterSignal = {"Ids: the stop cuts short the final flush of 1 replaced kafka producer(s)"};
    return stall;
}

const std::vector<Stall>& Stalls() {
    static const std::vector<Stall> stalls = {
        {"NothingStalled", [](StallRun&) { return true; }},
        // The discovery agent's sync asks the database about each VIF, once its channel to the
        // database is up (on a loaded host that can come after the bring-up's end).
        FrozenPeer("FrozenDatabase", "zem-tarndb-sim", "Get vif msg from TarnDB",
                   "TarnDB Channel connected."),
        FrozenPeer("FrozenMessageQueueDaemon", "zem-mqd"),
        FrozenPeer("FrozenDataPath", "zem-dp-sim"),
        FrozenPeer("FrozenIdsEngineAndExternalLogListener", "zem-idps-sim"),
        FrozenPeer("FrozenKafkaCluster", "zem-kafka-sim"),
        FrozenPeer("FrozenTransportNodeProxy", "zem-tnproxy-sim"),
        FrozenPeer("FrozenManagementPlane", "zem-mp-sim"),
        FrozenPeer("FrozenLocalProxy", "zem-proxy"),
        FrozenPeer("FrozenUploadServer", "upload_server.py"),
        FrozenPeer("FrozenVethTraffic", "veth-traffic"),
        FrozenPeer("FrozenKernelProbeTool", "tarvex-skerra"),
        FrozenPeer("FrozenHostDaemon", "zem-trevd-sim"),
        FrozenPeer("FrozenEdgeService", "zem-edge-sim"),
        {"FrozenSwitchHelper",
         [](StallRun& r) {
             if (!r.Freeze(ProcessNamed(r.ns, "zemaLumo.py"))) {
                 r.why = "no zemaLumo.py running";
                 return false;
             }
             std::this_thread::sleep_for(6s);
             return true;
         }},
        HostDaemonStalledMidFrame("HostDaemonStalledMidFrame"),
        ExternalLogListenerNeverReads("ExternalLogListenerNeverReads"),
        ExternalLogListenerBacklogFull("ExternalLogListenerBacklogFull"),
        PortIdHelperStalled("PortIdHelperStalled"),
        StalledTool("ProcessListingStalled", "/bin/ps-sim.json", "{\"stall\": true}", "packet-capture/status",
                    "/bin/ps -C"),
        // The central-configuration script never ends: a central configuration put in the
        // database makes the alarms provider run it.
        {"CentralConfigurationScriptStalled",
         [](StallRun& r) {
             std::ofstream(r.root + "/etc/tarvex/hostsim/central-config-update.stall") << "";
             tarvex::zem::tarndb::GlobalConfigMsg config;
             config.set_id("central-stall");
             config.mutable_central_config()->set_text("{\"central\": \"stall\"}");
             if (!PutObject(r, 136, config)) {
                 r.why = "the database refused the central configuration";
                 return false;
             }
             if (!Within(20s, [&] { return ProcessNamed(r.ns, "zem-central-node-config-update") > 0; })) {
                 r.why = "the agent never ran the central-configuration script";
                 return false;
             }
             std::this_thread::sleep_for(1s);
             return true;
         }},
        // The product tool never ends: the management plane's transport-node job runs it.
        {"ProductToolStalled",
         [](StallRun& r) {
             fs::create_directories(r.Inside("/var/run/tarvex/hostsim/tools"));
             std::ofstream(r.Inside("/var/run/tarvex/hostsim/tools/zemcli.stall")) << "";
             tarvex::zem::switching::TransportNodeJobMsg job;
             job.set_job_id("job-stall-1");
             job.set_node_id("0a0b0c0d-0000-4000-8000-000000000001");
             job.set_command("get logical-switches");
             const std::string call = "call 5a1d0e7c-6b2f-4c3a-9d8e-7f6a5b4c3d2e SwitchingVertical " +
                                      std::string(kL2HostService) +
                                      " rpc com.tarvex.zem.switching.TransportNodeJobMsg " +
                                      Hex(job.SerializeAsString()) + "\n";
             // Sent again until the agent's switching service takes it and runs the tool.
             const bool ran = Within(30s, [&] {
                 if (ProcessNamed(r.ns, "zemcli") > 0) return true;
                 const int fd =
                     open(r.Inside("/var/run/tarvex/zem-mp-sim.ctl").c_str(), O_WRONLY | O_NONBLOCK);
                 if (fd >= 0) {
                     if (write(fd, call.data(), call.size()) < 0)
                         r.why = "the management plane's FIFO refused";
                     close(fd);
                 }
                 std::this_thread::sleep_for(1s);
                 return ProcessNamed(r.ns, "zemcli") > 0;
             });
             if (!ran) {
                 r.why = "the agent never ran the product tool";
                 return false;
             }
             std::this_thread::sleep_for(1s);
             return true;
         }},
        // "resync.py" never ends: the host-daemon link's first resync pass runs it.
        {"ResyncScriptStalled",
         [](StallRun& r) {
             if (!Within(30s, [&] { return ProcessNamed(r.ns, "resync.py") > 0; })) {
                 r.why = "the agent never ran resync.py";
                 return false;
             }
             std::this_thread::sleep_for(1s);
             if (ProcessNamed(r.ns, "resync.py") <= 0) {
                 r.why = "resync.py ended by itself (no stall)";
                 return false;
             }
             return true;
         },
         true,
         10s,
         {{"ZEM_RESYNC_STALL", "1"}}},
        // The DPU listing hangs in the bring-up (the stall file is there before the provider
        // is made); the signal comes 1 s after it started, and ends it: the agent is gone within
        // 5 s, so the listing's own 5 s time-out was not waited out (6.2 s when it was).
        {"DpuListingStalled",
         [](StallRun& r) {
             if (!Within(30s, [&] { return ProcessNamed(r.ns, "hardwareinternal dpu list") > 0; })) {
                 r.why = "the DPU listing never ran";
                 return false;
             }
             std::this_thread::sleep_for(1s);
             return true;
         },
         false, 5s},
        // The agent's long-lived helpers, each with a child of its own.
        HelpersFrozen("FrozenHelpersWithChildren"),
        HelpersIgnoringSigterm("HelpersAndChildrenIgnoringSigterm"),
        // Monitoring configurations keep arriving (every event of feature 33 switched) while
        // the stop comes.
        {"MonitoringConfigurationDuringTheStop",
         [](StallRun& r) {
             const std::string control = r.Inside("/var/run/tarvex/monitoring.ctl");
             const std::string list = zem::test_support::AskControlSocket(control, "list", "\n.\n");
             if (list.find("feature=33") == std::string::npos) {
                 r.why = "no source of feature 33: " + list;
                 return false;
             }
             const pid_t sender = fork();
             if (sender == 0) {
                 // Until the agent's control socket no longer answers.
                 for (int i = 0;; ++i) {
                     const std::string event = std::to_string(1 + i % 7);
                     if (zem::test_support::AskControlSocket(
                             control, "configure 33 " + event + " " + std::to_string(i % 2) + " 1", "\n")
                             .empty())
                         _exit(0);
                 }
             }
             if (sender > 0) r.clients.push_back(sender);
             std::this_thread::sleep_for(1s);
             return true;
         }},
        // Waits that only the stop cuts short.
        SwitchHelperFrozenInAHostConfiguration("SwitchHelperFrozenInAHostConfiguration"),
        // A host configuration of 1.5 MB: the call to the frozen helper waits in its send.
        SwitchHelperFrozenInAHostConfiguration("SwitchHelperFrozenInALargeHostConfiguration", 1500000),
        EveryTakeDownStepStalled("EveryTakeDownStepStalled"),
    };
    return stalls;
}

// How the row stops scripts/run: SIGTERM to it, or a terminal's Ctrl-C (SIGINT to its whole
// group).
enum class StopBy { kSigterm, kCtrlC };

void PrintTo(StopBy by, std::ostream* os) {
    *os << (by == StopBy::kCtrlC ? "Ctrl-C" : "SIGTERM");
}

// Whether scripts/run can run the agent among its peers here; false with the reason.
bool RunPossible(std::string* why) {
    if (!AgentSandbox::Usable(kAgent, kSandbox, why)) return false;
    if (access(ZEM_BINARY_DIR "/hostsim/tarndb/zem-tarndb-sim", X_OK) == 0) return true;
    *why = "peers not built";
    return false;
}

class AgentStallTest : public ::testing::TestWithParam<std::tuple<Stall, StopBy>> {
  protected:
    void SetUp() override {
        std::string why;
        if (!RunPossible(&why)) GTEST_SKIP() << why;
    }
    TempDir scratch_{"agent-stall"};
};

TEST_P(AgentStallTest, SigtermEndsTheAgentWithinTenSeconds) {
    const Stall& stall = std::get<0>(GetParam());
    const bool ctrlC = std::get<1>(GetParam()) == StopBy::kCtrlC;
    RunScript run(scratch_.Path(std::string(stall.name) + ".out"));
    for (const auto& [name, value] : stall.env) setenv(name, value, 1);
    const bool started = run.Start();
    for (const auto& [name, value] : stall.env) unsetenv(name);
    ASSERT_TRUE(started);
    StallRun r{run};
    ASSERT_TRUE(Within(60s, [&] { return !(r.root = run.Root()).empty(); })) << run.Output();
    // The DPU listing's stall file is in place before the alarms provider is made.
    if (!stall.afterBringUp) std::ofstream(r.root + "/etc/tarvex/hostsim/dpu-list.stall") << "";
    // The helpers' faults are in place before the agent starts them.
    if (stall.helperFaults != nullptr)
        std::ofstream(r.root + "/etc/tarvex/hostsim/helper-faults.json") << stall.helperFaults;
    ASSERT_TRUE(Within(60s, [&] { return (r.agent = run.AgentPid()) > 0; })) << run.Output();
    r.ns = MountNamespaceOf(r.agent);
    ASSERT_FALSE(r.ns.empty());
    // Keeps the namespace (and so its number) from being reused until the end of the row.
    const int nsFd = open(("/proc/" + std::to_string(r.agent) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (stall.afterBringUp) {
        ASSERT_TRUE(Within(60s, [&] { return run.Output().find(kBringUpDone) != std::string::npos; }))
            << run.Output();
    }
    const bool held = stall.hold(r);

    const auto signalled = std::chrono::steady_clock::now();
    const std::time_t signalledAt = std::time(nullptr);
    // Every process the run reported runs until the signal; a later one with such a number is not its.
    const long long signalledTicks = zem::test_support::BootTicks();
    const int signo = ctrlC ? SIGINT : SIGTERM;
    const size_t outAtSignal = run.Output().size();
    ASSERT_EQ(kill(ctrlC ? -run.Pid() : run.Pid(), signo), 0);
    const bool exited = Within(
        stall.bound, [&] { return run.Output().find("host: zem-korvel exited") != std::string::npos; });
    const auto took = std::chrono::steady_clock::now() - signalled;
    const bool cliGone = !fs::exists(r.Inside(kCliSocket));
    // A frozen peer stays frozen: the host's stop continues it with its SIGTERM.
    const int status = run.WaitExit(60s);
    const auto ended = std::chrono::steady_clock::now() - signalled;
    for (pid_t pid : r.frozen)
        if (MountNamespaceOf(pid) == r.ns) kill(pid, SIGCONT);
    for (pid_t pid : r.clients) {
        if (!Within(5s, [&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    const std::string out = run.Output();
    std::cout << "[ figures  ] " << stall.name << ": " << (ctrlC ? "Ctrl-C" : "SIGTERM")
              << " to the agent's exit "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms; scripts/run's end "
              << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() << " ms" << std::endl;

    // The run's last lines, and the host script's and scripts/run's lines from the agent's exit on
    // (the stop of the peers, with their times), for a failure's message.
    const auto tail = [&out] { return out.substr(out.size() - std::min<size_t>(out.size(), 8000)); };
    const auto peerStopLines = [&out] {
        std::istringstream in(out);
        std::string lines;
        bool stopping = false;
        for (std::string line; std::getline(in, line);) {
            stopping = stopping || line.find("host: zem-korvel exited") != std::string::npos;
            if (stopping &&
                (line.find("host: ") != std::string::npos || line.find("scripts/run: ") != std::string::npos))
                lines += line + "\n";
        }
        return lines;
    };
    // The agent's signal lines and the ends of its take-down, with their times: they tell a take-down
    // started by this row's signal from one that began before it.
    const auto stopLines = [&out, &r, signalledAt] {
        std::istringstream in(out);
        char at[32] = "";
        std::strftime(at, sizeof at, "%b %e %H:%M:%S", std::localtime(&signalledAt));
        std::string lines = std::string("the row's signal was sent at ") + at + "\n";
        const std::string own = "zem-korvel[" + std::to_string(r.agent) + "]";
        for (std::string line; std::getline(in, line);)
            if (line.find("host: ") != std::string::npos || line.find("scripts/run: ") != std::string::npos ||
                (line.find(own) != std::string::npos &&
                 (line.find("Signal ") != std::string::npos ||
                  line.find("ShutdownPipe stopped") != std::string::npos ||
                  line.find("ZEM korvel stopped") != std::string::npos)))
                lines += line + "\n";
        return lines;
    };
    EXPECT_TRUE(held) << r.why << "\n" << tail();
    for (const char* line : stall.loggedAfterSignal)
        EXPECT_NE(out.find(line, outAtSignal), std::string::npos) << "not logged in the stop: " << line;
    EXPECT_TRUE(exited) << "the agent still ran " << stall.bound.count() << " ms after the signal";
    EXPECT_NE(out.find("host: zem-korvel exited with status 0"), std::string::npos)
        << out.substr(out.size() - std::min<size_t>(out.size(), 20000));
    EXPECT_EQ(status, 0) << stopLines();
    EXPECT_LT(ended, 20s) << "scripts/run's stop of the peers was held:\n" << peerStopLines();
    for (const std::string& peer : r.frozenPeers)
        EXPECT_NE(out.find("host: " + peer + " stopped (status 0)"), std::string::npos)
            << "the frozen " << peer << " did not stop in order";
    EXPECT_TRUE(cliGone) << "the CLI socket outlived the agent";
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.find("zem-korvel[" + std::to_string(r.agent) + "]") != std::string::npos)
            lines.push_back(line);
    std::vector<std::string> takeDown = {"Signal " + std::to_string(signo) + " received."};
    takeDown.insert(takeDown.end(), kHostTakeDown.begin(), kHostTakeDown.end());
    std::string missing;
    EXPECT_TRUE(ContainsInOrder(lines, takeDown, &missing))
        << "take-down line missing or out of order: " << missing << "\n"
        << stopLines();
    // The agent ends its helpers and what they started itself: scripts/run finds none of them.
    EXPECT_EQ(out.find("was left by the run"), std::string::npos) << peerStopLines();
    std::vector<std::string> left;
    Within(5s, [&] { return (left = ProcessesIn(r.ns)).empty(); });
    EXPECT_TRUE(left.empty()) << "left running after the run: " << ::testing::PrintToString(left);
    for (const std::string& process : left) kill(static_cast<pid_t>(std::stol(process)), SIGKILL);
    // Nor anything scripts/run started outside it (its host script, its log sink).
    for (pid_t pid : zem::test_support::ReportedPids(out))
        EXPECT_FALSE(zem::test_support::RunsSince(pid, signalledTicks))
            << "process " << pid << " outlived the run";
    if (nsFd >= 0) close(nsFd);
}

INSTANTIATE_TEST_SUITE_P(Stalls, AgentStallTest,
                         ::testing::Combine(::testing::ValuesIn(Stalls()),
                                            ::testing::Values(StopBy::kSigterm, StopBy::kCtrlC)),
                         [](const ::testing::TestParamInfo<std::tuple<Stall, StopBy>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == StopBy::kCtrlC ? "CtrlC" : "");
                         });

}  // namespace

namespace {

// ---- The agent killed -------------------------------------------------------------------------

// The agent killed outright (the host script's SIGKILL after its wait, or a crash): each of its
// helpers dies with it (their parent-death signal), and scripts/run ends what the helpers started.
class AgentKilledTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!RunPossible(&why)) GTEST_SKIP() << why;
    }
    TempDir scratch_{"agent-killed"};
};

TEST_F(AgentKilledTest, EveryHelperDiesWithTheAgent) {
    RunScript run(scratch_.Path("killed.out"));
    ASSERT_TRUE(run.Start());
    StallRun r{run};
    ASSERT_TRUE(Within(60s, [&] { return !(r.root = run.Root()).empty(); })) << run.Output();
    std::ofstream(r.root + "/etc/tarvex/hostsim/helper-faults.json")
        << R"({"zemaLumo_py": ["child"], "zem-lumo": ["child"], "zemDaLumo_py": ["child"],
               "brakctlProxy": ["child"]})";
    ASSERT_TRUE(Within(60s, [&] { return (r.agent = run.AgentPid()) > 0; })) << run.Output();
    r.ns = MountNamespaceOf(r.agent);
    ASSERT_FALSE(r.ns.empty());
    const int nsFd = open(("/proc/" + std::to_string(r.agent) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(Within(60s, [&] { return run.Output().find(kBringUpDone) != std::string::npos; }))
        << run.Output();
    const bool running = HelpersWithChildrenRun(r);
    std::vector<std::unique_ptr<zem::test_support::ProcessFd>> helpers;
    for (const HelperKind& kind : kHelperKinds)
        helpers.push_back(std::make_unique<zem::test_support::ProcessFd>(ProcessNamed(r.ns, kind.process)));

    ASSERT_EQ(kill(r.agent, SIGKILL), 0)
        << "the agent ended before it was killed: " << r.why << "\n"
        << run.Output().substr(run.Output().size() - std::min<size_t>(run.Output().size(), 8000));
    for (size_t i = 0; i < helpers.size(); ++i)
        EXPECT_TRUE(helpers[i]->Ends(10s)) << kHelperKinds[i].name << " outlived the agent";
    run.WaitExit(60s);
    for (pid_t pid : r.clients) {
        if (!Within(5s, [&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    const std::string out = run.Output();
    EXPECT_TRUE(running) << r.why;
    EXPECT_NE(out.find("host: zem-korvel exited with status 137"), std::string::npos);
    // What scripts/run found left is what the helpers started, never a helper.
    std::istringstream in(out);
    std::string swept;
    for (std::string line; std::getline(in, line);) {
        if (line.find("was left by the run") == std::string::npos) continue;
        swept += line + "\n";
        for (const HelperKind& kind : kHelperKinds)
            EXPECT_EQ(line.find(kind.process), std::string::npos) << kind.name << " was left: " << line;
    }
    for (const HelperKind& kind : kHelperKinds)
        EXPECT_NE(swept.find(std::string(kind.name) + "-child"), std::string::npos)
            << "scripts/run did not end the child of " << kind.name << "\n"
            << swept;
    std::vector<std::string> left;
    Within(5s, [&] { return (left = ProcessesIn(r.ns)).empty(); });
    EXPECT_TRUE(left.empty()) << "left running after the run: " << ::testing::PrintToString(left);
    for (const std::string& process : left) kill(static_cast<pid_t>(std::stol(process)), SIGKILL);
    if (nsFd >= 0) close(nsFd);
}

}  // namespace
