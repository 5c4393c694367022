// The helper-script link against the hostsim helper (hostsim/lumo/zemLumo.py) run as a real
// child process: start, restart after each kind of link failure, stop, and what gets signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "framework/logger.h"
#include "framework/lumo/lumo_client.h"
#include "framework/lumo/lumo_link.h"
#include "framework/workgroup/framework_work_group.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/planted_link.h"
#include "tests/fixtures/process_state.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/thread_state.h"

extern char** environ;

namespace zem::Korvel {
namespace {

using test_support::Eventually;

using namespace std::chrono_literals;

constexpr auto kWait = 20s;
const std::string kHelper = std::string(ZEM_SOURCE_DIR) + "/hostsim/lumo/zemLumo.py";

// True while a process of that id exists (a zombie counts as gone).
bool ProcessRuns(int pid) {
    return pid > 0 && kill(pid, 0) == 0 && !test_support::GoneOrZombie(pid);
}

// One request on the helper's wire: the command line and data out, header and data back.
std::optional<std::string> Exchange(LumoLink& link, const std::string& request, int waitSeconds = 5) {
    if (!link.Send(request.data(), static_cast<int>(request.size()))) return std::nullopt;
    if (!link.WaitResponse(waitSeconds)) return std::nullopt;
    uint32_t header[2] = {0, 0};
    if (!link.Recv(header, sizeof(header))) return std::nullopt;
    std::string data(header[1], '\0');
    if (header[1] > 0 && !link.Recv(data.data(), static_cast<int>(header[1]))) return std::nullopt;
    return data;
}

class LumoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.path().string();
        ASSERT_FALSE(dir_.empty());
        log_ = dir_ + "/helper.log";
        boost::property_tree::ptree config;
        config.put("provider.manual_clock", true);
        provider_.emplace(config, "lumo-test");
        CreateFrameworkWorkGroup(*provider_);
    }

    void TearDown() override {
        if (auto client = LumoClient::GetInstance()) client->Stop();
        LumoClient::ReleaseInstance();
        DestroyFrameworkWorkGroup();
        provider_.reset();
        // Only one not reaped yet (a case may have reaped its own): a reaped one's number may
        // name any other process by now.
        for (int pid : spawned_) {
            if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::string Socket(const std::string& name) const { return dir_ + "/" + name; }
    std::string PidFile() const { return dir_ + "/zem-lumo.pid"; }

    // Options for a helper serving `sockets`, with short waits everywhere but the restart timer
    // (which the manual clock steps).
    LumoClient::Options HelperOptions(const std::vector<std::string>& sockets,
                                      const std::string& extra = "") {
        LumoClient::Options options;
        options.command = "python3 " + kHelper + " --log " + log_;
        options.pidFile = PidFile();
        for (const std::string& s : sockets) options.command += " --socket " + Socket(s);
        if (!extra.empty()) options.command += " " + extra;
        options.terminateInterval = 100ms;
        options.closeGrace = 20ms;
        options.connectRetries = 400;
        options.connectRetryInterval = 25ms;
        options.startRetryDelay = 50ms;
        return options;
    }

    LumoClientPtr MakeClient(const LumoClient::Options& options) {
        LumoClient::CreateInstance(*provider_, options);
        return LumoClient::GetInstance();
    }

    LumoLinkPtr AddLink(LumoClient& client, const std::string& socket) {
        LumoLinkPtr link(new LumoLink(Socket(socket), nullptr));
        client.Register(link);
        return link;
    }

    // Process ids of every helper start that the helper's log records, oldest first.
    std::vector<int> HelperStarts() const {
        std::vector<int> pids;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("start pid=", 0) == 0) pids.push_back(std::atoi(line.c_str() + 10));
        }
        return pids;
    }

    bool WaitRunning(LumoClient& client) {
        return Eventually([&] { return client.GetState() == LumoClient::LUMO_RUNNING; }, kWait);
    }

    ManualTimerFactory& clock() { return *provider_->manual_timers(); }

    // Starts a program the client knows nothing about; killed at tear-down.
    int SpawnOther(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        spawned_.push_back(pid);
        return pid;
    }

    test_support::TempDir tmp_{"lumo"};
    std::string dir_;
    std::string log_;
    std::optional<AsioZemProvider> provider_;
    std::vector<int> spawned_;
};

// Starting brings the helper and every registered link up; stopping takes both down again.
TEST_F(LumoTest, StartOpensEveryLinkAndStopEndsTheHelper) {
    struct Case {
        const char* name;
        std::vector<std::string> sockets;
        std::string extra;
    };
    const std::vector<Case> cases = {
        {"no link", {}, ""},
        {"one link", {"LldpLumo"}, ""},
        {"two links", {"b-sock", "a-sock"}, ""},
        // More than a pipe holds before the helper serves anything: it must not block on it.
        {"helper printing 1 MB first", {"LldpLumo"}, "--stdout-bytes 1000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_);
        LumoClientPtr client = MakeClient(
            HelperOptions(c.sockets.empty() ? std::vector<std::string>{"unused"} : c.sockets, c.extra));
        std::vector<LumoLinkPtr> links;
        for (const std::string& s : c.sockets) links.push_back(AddLink(*client, s));
        EXPECT_EQ(client->GetState(), LumoClient::LUMO_CREATED);

        client->Launch();
        ASSERT_TRUE(WaitRunning(*client));
        int pid = std::atoi(client->GetHelperPid().c_str());
        EXPECT_TRUE(ProcessRuns(pid));
        ASSERT_TRUE(Eventually([&] { return HelperStarts().size() == 1; }, kWait));
        EXPECT_EQ(HelperStarts()[0], pid) << "the noted pid is the helper's own";
        for (const LumoLinkPtr& link : links) {
            EXPECT_EQ(link->GetState(), LumoLink::LINK_UP);
            EXPECT_EQ(Exchange(*link, "rpcping\n"), std::optional<std::string>("pong"));
            EXPECT_EQ(Exchange(*link, "rpcquery\nabc"), std::optional<std::string>("abc"));
        }
        LumoClient::LinkStatusList status;
        client->GetLinkStatus(status);
        ASSERT_EQ(status.size(), c.sockets.size());
        for (size_t i = 1; i < status.size(); ++i) EXPECT_LT(status[i - 1].first, status[i].first);

        client->Stop();
        EXPECT_EQ(client->GetState(), LumoClient::LUMO_STOPPED);
        EXPECT_FALSE(ProcessRuns(pid));
        EXPECT_EQ(client->GetHelperPid(), "");
        status.clear();
        client->GetLinkStatus(status);
        for (const auto& entry : status) EXPECT_EQ(entry.second, LumoLink::LINK_DOWN) << entry.first;
        for (const LumoLinkPtr& link : links) EXPECT_FALSE(link->Send("x", 1));
    }
}

// Registration changes the map only: a late link stays down without restarting anything.
TEST_F(LumoTest, RegistrationDoesNotOpenOrRestart) {
    LumoClientPtr client = MakeClient(HelperOptions({"a", "late"}));
    LumoLinkPtr a = AddLink(*client, "a");
    client->Launch();
    ASSERT_TRUE(WaitRunning(*client));

    LumoLinkPtr late = AddLink(*client, "late");
    EXPECT_EQ(late->GetState(), LumoLink::LINK_DOWN);
    EXPECT_FALSE(late->Send("rpcping\n", 8));
    EXPECT_FALSE(late->WaitResponse(1));
    char byte;
    EXPECT_FALSE(late->Recv(&byte, 1));
    EXPECT_EQ(client->GetState(), LumoClient::LUMO_RUNNING) << "calls on a down link restart nothing";
    EXPECT_EQ(clock().PendingCount(), 0u);

    client->Unregister(Socket("never-registered"));
    LumoClient::LinkStatusList status;
    client->GetLinkStatus(status);
    EXPECT_EQ(status, (LumoClient::LinkStatusList{{Socket("a"), 0}, {Socket("late"), 1}}));

    // A replaced link no longer reports to the client; the new one does.
    LumoLinkPtr replacement = AddLink(*client, "a");
    EXPECT_EQ(Exchange(*a, "die\n", 2), std::nullopt);
    EXPECT_EQ(client->GetState(), LumoClient::LUMO_RUNNING);
    EXPECT_EQ(clock().PendingCount(), 0u);
    client->Unregister(Socket("a"));
    status.clear();
    client->GetLinkStatus(status);
    EXPECT_EQ(status, (LumoClient::LinkStatusList{{Socket("late"), 1}}));
}

// Each way a link can fail takes every link down and, one second later, restarts the helper
// with all links.
TEST_F(LumoTest, LinkFailureRestartsHelperWithAllLinks) {
    struct Case {
        const char* name;
        std::function<void(LumoLink&)> fail;
    };
    const std::vector<Case> cases = {
        {"helper dies", [](LumoLink& l) { EXPECT_EQ(Exchange(l, "die\n"), std::nullopt); }},
        {"no answer in time",
         [](LumoLink& l) {
             ASSERT_TRUE(l.Send("silent\n", 7));
             EXPECT_FALSE(l.WaitResponse(1));
         }},
        {"helper stalls mid-reply",
         [](LumoLink& l) {
             l.SetRecvStallTimeout(300ms);
             ASSERT_TRUE(l.Send("stall 100\n", 10));
             ASSERT_TRUE(l.WaitResponse(5));
             uint32_t header[2];
             ASSERT_TRUE(l.Recv(header, sizeof(header)));
             char data[100];
             int got = -1;
             EXPECT_FALSE(l.Recv(data, 100, &got));
             EXPECT_EQ(got, 50);
         }},
        {"send after the helper closed",
         [](LumoLink& l) {
             ASSERT_TRUE(l.Send("die\n", 4));
             ASSERT_TRUE(l.WaitResponse(5));
             // The peer is gone: writes fail once the kernel knows it.
             bool sent = true;
             for (int i = 0; i < 100 && sent; ++i) sent = l.Send("rpcping\n", 8);
             EXPECT_FALSE(sent);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_);
        LumoClientPtr client = MakeClient(HelperOptions({"one", "two"}));
        LumoLinkPtr one = AddLink(*client, "one");
        LumoLinkPtr two = AddLink(*client, "two");
        client->Launch();
        ASSERT_TRUE(WaitRunning(*client));
        int first = std::atoi(client->GetHelperPid().c_str());

        c.fail(*one);
        EXPECT_EQ(client->GetState(), LumoClient::LUMO_ERROR_PENDING);
        EXPECT_EQ(one->GetState(), LumoLink::LINK_DOWN);
        EXPECT_EQ(two->GetState(), LumoLink::LINK_DOWN) << "every link closes";
        EXPECT_FALSE(two->Send("rpcping\n", 8));

        clock().Advance(999ms);
        EXPECT_EQ(client->GetState(), LumoClient::LUMO_ERROR_PENDING);
        clock().Advance(1ms);
        ASSERT_TRUE(WaitRunning(*client));
        int second = std::atoi(client->GetHelperPid().c_str());
        EXPECT_NE(second, first);
        EXPECT_FALSE(ProcessRuns(first));
        EXPECT_EQ(HelperStarts(), (std::vector<int>{first, second}));
        EXPECT_EQ(Exchange(*one, "rpcping\n"), std::optional<std::string>("pong"));
        EXPECT_EQ(Exchange(*two, "rpcping\n"), std::optional<std::string>("pong"));
        client->Stop();
    }
}

// Two links failing together (a helper crash seen by both users) give one restart.
TEST_F(LumoTest, SimultaneousFailuresRestartOnce) {
    LumoClientPtr client = MakeClient(HelperOptions({"one", "two"}));
    LumoLinkPtr one = AddLink(*client, "one");
    LumoLinkPtr two = AddLink(*client, "two");
    client->Launch();
    ASSERT_TRUE(WaitRunning(*client));

    // Both users wait on their links; the helper then dies under both.
    ASSERT_TRUE(two->Send("silent\n", 7));
    std::thread user([&] {
        uint32_t header[2];
        EXPECT_FALSE(two->WaitResponse(5) && two->Recv(header, sizeof(header)));
    });
    EXPECT_EQ(Exchange(*one, "die\n"), std::nullopt);
    user.join();
    EXPECT_EQ(client->GetState(), LumoClient::LUMO_ERROR_PENDING);
    EXPECT_EQ(clock().PendingCount(), 1u);

    clock().Advance(1s);
    ASSERT_TRUE(WaitRunning(*client));
    EXPECT_EQ(HelperStarts().size(), 2u);
    EXPECT_EQ(clock().PendingCount(), 0u);
}

// A start that cannot finish (a link whose socket never appears) ends when the client stops, and
// no failure restarts anything after the stop.
TEST_F(LumoTest, StopEndsAStartInProgress) {
    LumoClient::Options options = HelperOptions({"served"});
    options.connectRetries = 1000000;
    LumoClientPtr client = MakeClient(options);
    LumoLinkPtr served = AddLink(*client, "served");
    AddLink(*client, "zz-never-served");
    client->Launch();
    ASSERT_TRUE(Eventually(
        [&] { return HelperStarts().size() == 1 && served->GetState() == LumoLink::LINK_UP; }, kWait));
    EXPECT_EQ(client->GetState(), LumoClient::LUMO_STARTING);
    int pid = HelperStarts()[0];

    // Listing the links waits for the start, which holds the client's lock.
    std::atomic<bool> listed{false};
    std::atomic<pid_t> listerTid{0};
    std::thread lister([&] {
        listerTid = test_support::ThreadId();
        LumoClient::LinkStatusList status;
        client->GetLinkStatus(status);
        listed = true;
    });
    // Blocked on a lock of the client itself (the one the start holds), not on any lock.
    ASSERT_TRUE(Eventually(
        [&] { return listed || test_support::BlockedOnLockOf(listerTid, client.get(), sizeof(LumoClient)); },
        kWait));
    EXPECT_FALSE(listed.load()) << "the list came while the start held the lock";

    auto before = std::chrono::steady_clock::now();
    client->Stop();
    lister.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(client->GetState(), LumoClient::LUMO_STOPPED);
    EXPECT_FALSE(ProcessRuns(pid));
    EXPECT_EQ(served->GetState(), LumoLink::LINK_DOWN);
    EXPECT_EQ(clock().PendingCount(), 0u);
}

// Only the helper this client started is signalled: another process named "zem-lumo" lives on,
// and a helper that ignores the terminate signal is killed.
TEST_F(LumoTest, SignalsOnlyItsOwnHelper) {
    test_support::SyslogCapture syslog;
    Logger::logLevel = LOG_LEVEL_INFO;
    std::string decoy = dir_ + "/zem-lumo";
    std::filesystem::copy_file("/bin/sleep", decoy);
    int other = SpawnOther({decoy, "60"});
    ASSERT_TRUE(ProcessRuns(other));

    LumoClientPtr client = MakeClient(HelperOptions({"a"}, "--ignore-term"));
    AddLink(*client, "a");
    client->Launch();
    ASSERT_TRUE(WaitRunning(*client));
    int pid = std::atoi(client->GetHelperPid().c_str());

    syslog.Clear();
    client->Stop();
    EXPECT_FALSE(ProcessRuns(pid));
    EXPECT_TRUE(ProcessRuns(other));
    // Killed and reaped: the helper is gone, which is no failure.
    EXPECT_EQ(syslog.Count("level=\"ERROR\""), 0u) << syslog.All();
    EXPECT_EQ(syslog.Count("[TerminateLumoPy] terminated prior zemLumo.py process: [process [" +
                           std::to_string(pid) + "] killed]"),
              1u)
        << syslog.All();
}

// The stop ends the helper's whole process group: a process the helper started goes with it,
// whether the helper ends on SIGTERM, ignores it (as its process then does) or is frozen.
TEST_F(LumoTest, StopEndsWhatTheHelperStarted) {
    struct Case {
        const char* name;
        const char* extra;
        bool freeze;
    };
    const Case cases[] = {
        {"ends on SIGTERM", "--child", false},
        {"ignores SIGTERM", "--child --ignore-term", false},
        {"frozen", "--child", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_);
        LumoClientPtr client = MakeClient(HelperOptions({"a"}, c.extra));
        AddLink(*client, "a");
        client->Launch();
        ASSERT_TRUE(WaitRunning(*client));
        const int pid = std::atoi(client->GetHelperPid().c_str());
        // "child pid=HELPER CHILD"
        int child = 0;
        ASSERT_TRUE(Eventually(
            [&] {
                std::ifstream in(log_);
                for (std::string line; std::getline(in, line);)
                    if (line.rfind("child pid=", 0) == 0)
                        child = std::atoi(line.c_str() + line.rfind(' ') + 1);
                return child > 0;
            },
            kWait));
        ASSERT_TRUE(ProcessRuns(child));
        if (c.freeze) {
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
        }
        client->Stop();
        EXPECT_FALSE(ProcessRuns(pid));
        EXPECT_TRUE(Eventually([&] { return !ProcessRuns(child); }, kWait)) << "its process was left";
    }
}

// The pid file names the running helper while it runs; a helper left behind by an earlier run
// is ended before the first spawn, but only when the named process is still a "zem-lumo".
TEST_F(LumoTest, PidFileEndsOnlyALeftoverHelper) {
    std::string named = dir_ + "/zem-lumo";
    std::filesystem::copy_file("/bin/sleep", named);
    struct Case {
        const char* name;
        std::string program;
        bool ended;
    };
    const std::vector<Case> cases = {
        {"leftover helper", named, true},
        {"pid now used by another program", "/bin/sleep", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int other = SpawnOther({c.program, "60"});
        ASSERT_TRUE(Eventually([&] { return ProcessRuns(other); }, kWait));
        { std::ofstream(PidFile()) << other << "\n"; }

        LumoClientPtr client = MakeClient(HelperOptions({"a"}));
        AddLink(*client, "a");
        client->Launch();
        ASSERT_TRUE(WaitRunning(*client));
        if (c.ended) {
            EXPECT_TRUE(Eventually(
                [&] {
                    waitpid(other, nullptr, WNOHANG);
                    return !ProcessRuns(other);
                },
                kWait));
        } else {
            EXPECT_TRUE(ProcessRuns(other));
        }
        std::ifstream in(PidFile());
        int recorded = 0;
        in >> recorded;
        EXPECT_EQ(std::to_string(recorded), client->GetHelperPid());
        client->Stop();
        EXPECT_FALSE(std::filesystem::exists(PidFile()));
    }
}

// The pid file as the other safe writes: a root link at its name (the host keeping it elsewhere)
// is written through and its target removed at the stop, the link kept; another user's link is
// refused and its target left as it was, the helper running all the same.
TEST_F(LumoTest, APidFileLinkIsWrittenThroughOnlyWhenItIsRoots) {
    std::filesystem::create_directories(dir_ + "/part");
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "not the agent's\n"; }
    struct Case {
        const char* name;
        std::string target;
        uid_t owner;
        bool written;
    };
    const std::vector<Case> cases = {
        {"root's link", dir_ + "/part/zem-lumo.pid", 0, true},
        {"another user's link", victim, test_support::kOtherUser, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(PidFile());
        ASSERT_TRUE(test_support::PlantLink(c.target, PidFile(), c.owner));
        LumoClientPtr client = MakeClient(HelperOptions({"a"}));
        AddLink(*client, "a");
        client->Launch();
        ASSERT_TRUE(WaitRunning(*client));
        std::ifstream in(c.target);
        std::string recorded;
        in >> recorded;
        if (c.written) {
            EXPECT_EQ(recorded, client->GetHelperPid());
        } else {
            EXPECT_EQ(recorded, "not");
        }
        client->Stop();
        EXPECT_TRUE(std::filesystem::is_symlink(PidFile()));
        EXPECT_EQ(std::filesystem::exists(c.target), !c.written);
        LumoClient::ReleaseInstance();
    }
}

// A link on its own: state callbacks, calls on a down link, and a failure without a client.
TEST_F(LumoTest, LinkWithoutClient) {
    std::string path = Socket("solo");
    int helper = SpawnOther({"/usr/bin/env", "python3", kHelper, "--socket", path, "--log", log_});
    std::vector<int> changes;
    LumoLinkPtr link(new LumoLink(path, [&](LumoLink*, int state) { changes.push_back(state); }));

    char byte;
    EXPECT_FALSE(link->Send("rpcping\n", 8));
    EXPECT_FALSE(link->Recv(&byte, 1));
    // Retries while the helper comes up, and gives up once the bounded wait has passed.
    const auto giveUp = std::chrono::steady_clock::now() + kWait;
    ASSERT_TRUE(link->OpenLumoSocket([giveUp] {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(20ms);
        return true;
    })) << "the helper never listened on "
        << path;
    EXPECT_TRUE(link->OpenLumoSocket()) << "an open link stays open";
    EXPECT_FALSE(link->Send(nullptr, 4));
    EXPECT_FALSE(link->Recv(&byte, -1));
    EXPECT_EQ(link->GetState(), LumoLink::LINK_UP) << "refused arguments do not take the link down";

    // An answer already waiting is seen at once.
    ASSERT_TRUE(link->Send("rpcping\n", 8));
    ASSERT_TRUE(link->WaitResponse(5));
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(link->WaitResponse(3));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    char reply[12];
    EXPECT_TRUE(link->Recv(reply, sizeof(reply)));

    EXPECT_EQ(Exchange(*link, "die\n"), std::nullopt);
    EXPECT_EQ(link->GetState(), LumoLink::LINK_DOWN);
    link->CloseLumoSocket();
    link->CloseLumoSocket();
    EXPECT_EQ(changes, (std::vector<int>{LumoLink::LINK_UP, LumoLink::LINK_DOWN}));
    waitpid(helper, nullptr, 0);
    EXPECT_FALSE(link->OpenLumoSocket()) << "nothing serves the socket any more";
}

}  // namespace
}  // namespace zem::Korvel
