// The common utilities against the simulated host tools (hostsim/tools): host OS detection,
// the product-tool and proxy-tool wrappers; and the conversions and helpers.
#include "app/zema/common/util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "app/zema/ulvo/high_performance_profile.h"
#include "framework/util/shutdown_pipe.h"
#include "tests/fixtures/flood_script.h"
#include "tests/fixtures/host_tools.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::zema {
namespace {

using test_support::SimulatedHostTools;
using test_support::SyslogCapture;
using Args = std::vector<std::string>;

// Checks the host-facing helpers by running them against simulated command-line tools whose
// replies, exit codes and stalls a test sets by name, then reading back the arguments and input
// the tools received. Host detection leaves its result in process-wide state, so its tests set a
// known start before each case. The shutdown tests close the agent's shutdown pipe while a tool
// hangs and open it again afterwards, since later tests in the process need it. The last tests are
// plain tables for conversions, strings, files and time.
struct HostCase {
    const char* name;
    // Settings for the simulated tools, applied over their defaults; an empty list means the
    // default ULVO host, release 6.7.0.
    std::vector<std::pair<std::string, std::string>> script;
    int result;
    // Checked on failures too. A missing banner gives -1 but keeps "6.7.0", because release and
    // host type are settled before the banner is asked for; bad uname output leaves the version
    // empty.
    const char* version;
    bool ulvo;
    const char* line;  // a log line part that must appear
};

// The uname answer must be exactly two words and short enough: "Brakos " with 43 sevens makes 50
// characters before the newline and is refused, as are one word and three.
TEST(InitVersionInfoTest, UnameOutputs) {
    const std::vector<HostCase> cases = {
        {"ulvo", {}, 0, "6.7.0", true, "running on ULVO"},
        {"ulvo newer", {{"uname.release", "8.0.1"}}, 0, "8.0.1", true, "ulvo version:[8.0.1]"},
        {"ubuntu",
         {{"uname.sysname", "Linux"}, {"uname.release", "5.4.0"}},
         0,
         "",
         false,
         "running on Ubuntu KVM"},
        {"redhat",
         {{"uname.sysname", "Linux"}, {"uname.release", "5.14"}, {"lsb_release.id", "RedHatEnterprise"}},
         0,
         "",
         false,
         "running on RedHat KVM"},
        {"one word", {{"uname.output", "Brakos\n"}}, -1, "", false, "errorCode=\"VEK41019\""},
        {"fifty characters",
         {{"uname.output", "Brakos " + std::string(43, '7') + "\n"}},
         -1,
         "",
         false,
         "errorCode=\"VEK41019\""},
        {"three words", {{"uname.output", "Brakos 6.7.0 extra\n"}}, -1, "", false, "errorCode=\"VEK41019\""},
        {"other host", {{"uname.sysname", "Darwin"}}, -1, "", false, "unrecognized host type:[Darwin]"},
        {"no banner",
         {{"tarvex.rc", "3"}},
         -1,
         "6.7.0",
         true,
         "Failed to run 'tarvex -l' with error code [3]"},
        {"no lsb_release",
         {{"uname.sysname", "Linux"}, {"lsb_release.rc", "1"}},
         -1,
         "",
         false,
         "Failed to run lsb_release"},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        SyslogCapture logs;
        Logger::logLevel = LOG_LEVEL_DEBUG;
        // Every case starts from a Linux host, so that a failed detection's leftovers show.
        SimulatedHostTools reset;
        reset.Set("uname.sysname", "Linux");
        ASSERT_EQ(InitVersionInfo(reset.Tools()), 0);

        SimulatedHostTools tools;
        ASSERT_TRUE(tools.Ok());
        for (const auto& [name, value] : c.script) tools.Set(name, value);
        EXPECT_EQ(InitVersionInfo(tools.Tools()), c.result);
        EXPECT_EQ(GetUlvoVersion(), c.version);
        EXPECT_EQ(IsUlvoHost(), c.ulvo);
        EXPECT_FALSE(logs.MessagesContaining(c.line).empty()) << c.line;
        EXPECT_EQ(tools.LastArgv("uname"), (Args{"-s", "-r"}));
    }
}

TEST(InitVersionInfoTest, UlvoHostKeepsTheBanner) {
    SimulatedHostTools tools;
    tools.Set("tarvex.banner", "Tarvex Brakos 6.7.0 Update 2 build-1");
    ASSERT_EQ(InitVersionInfo(tools.Tools()), 0);
    // The tool's line is kept whole, with its closing newline, though the setting above has none.
    EXPECT_EQ(GetUlvoFullVersion(), "Tarvex Brakos 6.7.0 Update 2 build-1\n");
    EXPECT_EQ(tools.LastArgv("tarvex"), (Args{"-l"}));
}

// Each host command of the detection that hangs is killed at the agent's shutdown, not at its
// 10 s time-out: the start-up's detection never holds the take-down.
TEST(InitVersionInfoTest, AHungHostCommandIsKilledAtTheAgentShutdown) {
    struct Case {
        const char* name;
        const char* sysname;
        // A pointer to member, so that one loop can swap a different tool's path for the hanging
        // script in each case.
        std::string zema::HostTools::*tool;
    };
    // The system name steers the detection to the tool under test: lsb_release is reached on a
    // Linux host, the banner command on a ULVO one.
    const Case cases[] = {
        {"uname", "Brakos", &zema::HostTools::uname},
        {"tarvex -l", "Brakos", &zema::HostTools::tarvex},
        {"lsb_release", "Linux", &zema::HostTools::lsbRelease},
    };
    test_support::TempDir dir("hung-tool");
    const std::string started = dir.Path("started");
    // The script leaves its process id as proof that it ran, then exec turns the shell itself into
    // the sleep. A kill therefore hits the sleeping process, with no child left behind holding the
    // output open.
    const std::string hung = dir.Write("hung", "#!/bin/sh\necho $$ > " + started + "\nexec sleep 30\n");
    ASSERT_EQ(chmod(hung.c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker left from the previous case would make the closer shut the pipe before this
        // case's command has started.
        std::remove(started.c_str());
        SimulatedHostTools simulated;
        simulated.Set("uname.sysname", c.sysname);
        zema::HostTools tools = simulated.Tools();
        tools.*c.tool = hung;
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        // Waits for the marker for up to 5 s (500 looks, 10 ms apart) and then closes the pipe in
        // any case, so a command that never starts cannot hang the test.
        std::thread closer([&] {
            for (int i = 0; i < 500 && !std::ifstream(started).good(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Util::CloseShutdownPipe();
        });
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(InitVersionInfo(tools), -1);
        const auto took = std::chrono::steady_clock::now() - begin;
        closer.join();
        EXPECT_TRUE(std::ifstream(started).good()) << "the hung command never ran";
        // Four seconds is well under both the 10 s time-out and the 30 s sleep, so a pass means
        // that the shutdown ended the command.
        EXPECT_LT(took, std::chrono::seconds(4));
    }
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
}

TEST(ZemCliTest, CommandTextReachesTheToolAsOneArgument) {
    SimulatedHostTools tools;
    std::string out;
    // A limit of 0 asks for the default, and the true flag appends "| json" to the command text.
    EXPECT_EQ(ExecuteZemCliCmd(out, "get logical-switches", 0, true, tools.Path("zemcli")), 0);
    EXPECT_EQ(tools.LastArgv("zemcli"), (Args{"--cmd", "get logical-switches | json"}));
    EXPECT_EQ(out, "ok\n");

    // Quotes, a semicolon, a variable and command substitutions must arrive unchanged in one
    // argument; a shell on the way would split or expand them.
    const std::string hostile = "show \"x y\" 'z'; rm -rf / $HOME `id` && echo $(whoami) | cat > /tmp/p";
    out.clear();
    EXPECT_EQ(ExecuteZemCliCmd(out, hostile, 10, false, tools.Path("zemcli")), 0);
    EXPECT_EQ(tools.LastArgv("zemcli"), (Args{"--cmd", hostile}));
}

TEST(ZemCliTest, OutputLimitDefaultsTo5120KbOfThousandBytes) {
    SimulatedHostTools tools;
    SyslogCapture logs;
    std::string out;
    // The default of 5120 KB at 1000 bytes each is 5,120,000 bytes. A reply of exactly that size
    // passes, and one byte more fails.
    tools.Set("zemcli.reply-bytes", "5120000");
    EXPECT_EQ(ExecuteZemCliCmd(out, "get big", 0, false, tools.Path("zemcli")), 0);
    EXPECT_EQ(out.size(), 5120000u);
    EXPECT_FALSE(logs.MessagesContaining("with max output size: [5120] KB").empty());

    out.clear();
    tools.Set("zemcli.reply-bytes", "5120001");
    // On overflow the caller finds a message for the user in the output string, not the first part
    // of the reply.
    EXPECT_EQ(ExecuteZemCliCmd(out, "get big", 0, false, tools.Path("zemcli")), -1);
    EXPECT_EQ(
        out,
        "Running commands which have a response greater than [5120 KB] size are not supported. Please run "
        "this ZEMCLI command directly on the ULVO Host Transport node");
    EXPECT_EQ(logs.MessagesContaining("errorCode=\"ERR_CMD_EXEC_FAIL_MAX_OUTPUT\"").size(), 1u);
    EXPECT_EQ(logs.MessagesContaining("errorCode=\"VEK41024\"").size(), 1u);

    out.clear();
    // With a limit of 2 KB the edge is 2000 bytes, so 2001 is one too many, and the message names
    // the limit that was asked for.
    tools.Set("zemcli.reply-bytes", "2001");
    EXPECT_EQ(ExecuteZemCliCmd(out, "get small", 2, false, tools.Path("zemcli")), -1);
    EXPECT_NE(out.find("greater than [2 KB] size"), std::string::npos);
}

TEST(ZemCliTest, HugeLimitsAreCutAndJsonRepliesLoseCrLf) {
    SimulatedHostTools tools;
    SyslogCapture logs;
    std::string out;
    tools.Set("zemcli.reply", "{\r\n\"a\": 1\r\n}\r\n");
    // INT_MAX is cut to 15360 KB. With the JSON flag set, a successful reply loses its carriage
    // returns and line feeds, so the three lines become one.
    EXPECT_EQ(ExecuteZemCliCmd(out, "get a", INT_MAX, true, tools.Path("zemcli")), 0);
    EXPECT_EQ(out, "{\"a\": 1}");
    EXPECT_FALSE(logs.MessagesContaining("with max output size: [15360] KB").empty());

    out.clear();
    tools.Set("zemcli.rc", "4");
    // A negative limit does not keep the command from running: the tool's own exit code 4 comes
    // back.
    EXPECT_EQ(ExecuteZemCliCmd(out, "get a", -3, true, tools.Path("zemcli")), 4);
    EXPECT_EQ(out, "{\r\n\"a\": 1\r\n}\r\n") << "a failed command's output stays as printed";
    EXPECT_EQ(logs.MessagesContaining("failed with return code [4]").size(), 1u);
}

// A product tool that hangs is killed at the agent's shutdown: a job or a maintenance-mode
// switch never holds its thread (and the take-down's join) past it.
TEST(ZemCliTest, AHungToolIsKilledAtTheAgentShutdown) {
    SimulatedHostTools tools;
    tools.Set("zemcli.stall", "1");
    // Both wrappers take the same path to a stalled tool, so each gets its own round with a
    // freshly opened pipe; the stall setting lasts for both.
    for (const bool maintenance : {false, true}) {
        SCOPED_TRACE(maintenance ? "maintenance mode" : "job");
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        std::thread closer([] {
            // The delay gives the tool time to start and stall before the pipe closes.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Util::CloseShutdownPipe();
        });
        const auto begin = std::chrono::steady_clock::now();
        std::string out;
        EXPECT_EQ(maintenance ? SetCliMaintenanceMode(out, true, tools.Path("zemcli"))
                              : ExecuteZemCliCmd(out, "get logical-switches", 0, true, tools.Path("zemcli")),
                  -1);
        closer.join();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
    }
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
}

TEST(MaintenanceModeTest, SwitchesAndChecksTheReply) {
    SimulatedHostTools tools;
    SyslogCapture logs;
    std::string reply;
    EXPECT_EQ(SetCliMaintenanceMode(reply, true, tools.Path("zemcli")), 0);
    EXPECT_EQ(tools.LastArgv("zemcli"), (Args{"--cmd", "set debug; set maintenance-mode enabled"}));
    // The confirmation is fed to the tool's standard input, so the switch does not wait for
    // someone to type it.
    EXPECT_EQ(tools.LastStdin(), "yes");
    EXPECT_EQ(reply, "Maintenance Mode: enabled\n");

    reply.clear();
    EXPECT_EQ(SetCliMaintenanceMode(reply, false, tools.Path("zemcli")), 0);
    EXPECT_EQ(tools.LastArgv("zemcli"), (Args{"--cmd", "set debug; set maintenance-mode disabled"}));

    // A tool that says 0 but did not switch has failed.
    reply.clear();
    // Enabling is requested but the reply says disabled; the exit code is still 0, so only a look
    // at the text can tell.
    tools.Set("zemcli.reply", "Maintenance Mode: disabled\n");
    EXPECT_EQ(SetCliMaintenanceMode(reply, true, tools.Path("zemcli")), -1);
    EXPECT_EQ(logs.MessagesContaining("errorCode=\"VEK41024\"").size(), 1u);

    reply.clear();
    // A non-zero exit code is handed back as it is, ahead of the reply check: the reply still says
    // disabled, yet the result is 2 and not -1.
    tools.Set("zemcli.rc", "2");
    EXPECT_EQ(SetCliMaintenanceMode(reply, true, tools.Path("zemcli")), 2);
}

TEST(ControllerInfoReloadTest, AsksTheProxyAndChecksForOk) {
    SimulatedHostTools tools;
    SyslogCapture logs;
    std::string reply;
    EXPECT_EQ(ReloadControllerInfoInProxy(reply, tools.Path("zem-appctl")), 0);
    EXPECT_EQ(tools.LastArgv("zem-appctl"),
              (Args{"-t", "/var/run/tarvex/zem-proxy/zem-proxy-cli", "controller-info/reload",
                    "/etc/tarvex/zem/controller-info.xml"}));
    EXPECT_EQ(reply, "OK\n");

    reply.clear();
    // The tool exits with 0 here, so the -1 comes from the reply not being OK.
    tools.Set("zem-appctl.reply", "no such command");
    EXPECT_EQ(ReloadControllerInfoInProxy(reply, tools.Path("zem-appctl")), -1);
    EXPECT_EQ(logs.MessagesContaining("errorCode=\"VEK44085\"").size(), 1u);

    reply.clear();
    // A tool that cannot be started gives -1 as well, so callers meet one kind of failure for
    // both.
    EXPECT_EQ(ReloadControllerInfoInProxy(reply, tools.Path("missing-tool")), -1);
}

// Each capped command of this module and the datapath script prints far past its cap and then
// leaves its marker: it runs to its end, the step reads what was kept, and one WARNING says how
// much was dropped. No step fails for the size alone.
TEST(CappedCommandTest, ACommandPastItsCapRunsToItsEndAndTheKeptPartGivesTheResult) {
    struct Case {
        const char* name;
        std::string head;  // what the command prints before its flood
        std::vector<std::pair<std::string, std::string>> script;
        // Gets the simulated tools and the path of the flooding script, and puts that script in
        // place of the one command under test.
        std::function<int(const SimulatedHostTools&, const std::string&)> run;
        int result;
    };
    const auto version = [](const std::string& tool) {
        return [tool](const SimulatedHostTools& t, const std::string& flood) {
            // Works on a copy of the tool paths. The conditional below yields the member itself,
            // so the assignment replaces just the chosen path and the other commands stay
            // simulated.
            HostTools tools = t.Tools();
            (tool == "uname" ? tools.uname : tool == "tarvex" ? tools.tarvex : tools.lsbRelease) = flood;
            const int rc = InitVersionInfo(tools);
            // The banner is the cap's worth from its start.
            if (tool == "tarvex") {
                EXPECT_EQ(GetUlvoFullVersion().size(), size_t{kHostToolOutputKb} * 1000);
            }
            return rc;
        };
    };
    const Case cases[] = {
        // The kept part is more than the two words of an answer.
        {"uname", "Linux 5.15.0\n", {}, version("uname"), -1},
        {"tarvex -l", "Tarvex Brakos 6.7.0\n", {}, version("tarvex"), 0},
        {"lsb_release", "Ubuntu\n", {{"uname.sysname", "Linux"}}, version("lsb_release"), 0},
        {"maintenance mode",
         "Maintenance Mode: enabled\n",
         {},
         [](const SimulatedHostTools&, const std::string& flood) {
             std::string reply;
             return SetCliMaintenanceMode(reply, true, flood);
         },
         0},
        {"proxy reload",
         "OK\n",
         {},
         [](const SimulatedHostTools&, const std::string& flood) {
             std::string reply;
             return ReloadControllerInfoInProxy(reply, flood);
         },
         0},
        {"datapath script",
         "applied\n",
         {},
         [](const SimulatedHostTools&, const std::string& flood) {
             // The settings are process-wide, so they are put back to their defaults before the
             // result is returned; otherwise later tests would run the flood script.
             HppSettings().scriptCommand = {flood};
             std::vector<std::string> errors;
             std::set<int32_t> pending;
             const bool ok = callToDPScript("sw-a", errors, pending, "dvs-a");
             HppSettings() = HighPerformanceProfileSettings();
             return ok && errors.empty() ? 0 : -1;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that the count of one warning below covers this case
        // alone.
        SyslogCapture logs;
        SimulatedHostTools tools;
        ASSERT_TRUE(tools.Ok());
        for (const auto& [name, value] : c.script) tools.Set(name, value);
        test_support::TempDir dir("capped-command");
        const std::string marker = dir.Path("ran-to-its-end");
        // The head is printed before the flood, so the real answer lies in the part that is kept.
        const std::string flood =
            test_support::WriteFloodThenMarkScript(dir, "flood", marker, 1000000, c.head);
        EXPECT_EQ(c.run(tools, flood), c.result);
        // The marker is written after the flood. It would be missing if the command had been
        // killed on reaching its cap.
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_EQ(logs.MessagesContaining("past its output cap").size(), 1u);
        EXPECT_TRUE(logs.MessagesContaining("ERR_CMD_EXEC_FAIL_MAX_OUTPUT").empty());
    }
}

TEST(HostIdTest, SetGetUnset) {
    // The id is process-wide and may be left over from an earlier test.
    UnsetHostId();
    std::string id = "keep";
    EXPECT_FALSE(GetHostId(id));
    EXPECT_EQ(id, "keep");
    // This word counts as no id at all: the getter returns false, just as when nothing is set.
    SetHostId("uninitialized");
    EXPECT_FALSE(GetHostId(id));
    SetHostId("4c4c4544-0042");
    EXPECT_TRUE(GetHostId(id));
    EXPECT_EQ(id, "4c4c4544-0042");
    UnsetHostId();
    EXPECT_FALSE(GetHostId(id));
}

TEST(ConvertDvsIdTest, Table) {
    // Sixteen bytes of two digits with 15 separators make 47 characters. The bad inputs miss that
    // by one either way, have the length but no digits, or are empty, and a refusal leaves the
    // output untouched.
    const std::string good = "50 0d 3e 8f 14 b9 1c 2a-9a 5c 2e 7b 1d 0f 4a 3c";
    std::string uuid = "unchanged";
    EXPECT_TRUE(ConvertDVSIDtoUUID(good, uuid));
    EXPECT_EQ(uuid, "500d3e8f-14b9-1c2a-9a5c-2e7b1d0f4a3c");
    for (const std::string& bad : {good.substr(0, 46), good + " ", std::string(47, '-'), std::string()}) {
        uuid = "unchanged";
        EXPECT_FALSE(ConvertDVSIDtoUUID(bad, uuid)) << bad;
        EXPECT_EQ(uuid, "unchanged");
    }
}

TEST(HelpersTest, SplitString) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    for (const Case& c : {Case{"a,,b", {"a", "", "b"}}, Case{"a,", {"a"}}, Case{"", {}}, Case{",", {""}},
                          Case{"ls1,ls2", {"ls1", "ls2"}}}) {
        // Starts with a stale entry to show that the result replaces the old content. An empty
        // piece in the middle is kept, but nothing follows a final separator: "a," gives one piece
        // and "," gives one empty piece.
        std::vector<std::string> pieces = {"stale"};
        SplitString(c.text, FirstChar(","), pieces);
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

TEST(HelpersTest, CodeNames) {
    EXPECT_STREQ(OpaqueNetworkOpCodeToString(1), "ATTACH_PORT");
    EXPECT_STREQ(OpaqueNetworkOpCodeToString(8), "ATTACH_PORT_TO_VIF_UUID");
    EXPECT_STREQ(OpaqueNetworkOpCodeToString(10), "DETACH_PORT_TRAVIX");
    // Codes 0 and 11 lie just outside the named range, and so does 5 for the results below; they
    // get a fixed text rather than a null pointer.
    EXPECT_STREQ(OpaqueNetworkOpCodeToString(0), "unknown op code");
    EXPECT_STREQ(OpaqueNetworkOpCodeToString(11), "unknown op code");
    EXPECT_STREQ(OpaqueNetworkResultToString(0), "NETWORK_OP_SUCCESS");
    EXPECT_STREQ(OpaqueNetworkResultToString(4), "NETWORK_OP_TIMEOUT");
    EXPECT_STREQ(OpaqueNetworkResultToString(5), "unknown result code");
}

TEST(HelpersTest, MacTextRoundTrip) {
    const uint64_t mac = 0x024b7d9a0b1cULL;
    EXPECT_EQ(MacAddressToString(mac), "02:4b:7d:9a:0b:1c");
    // Only the low 48 bits are printed, so the 0xffff above them makes no difference.
    EXPECT_EQ(MacAddressToString(0xffff024b7d9a0b1cULL), "02:4b:7d:9a:0b:1c");
    std::string text = "02:4b:7d:9a:0b:1c";
    // The conversion edits its argument: the colons are gone from the text afterwards, so a caller
    // that needs the original must keep a copy. Text that is not hexadecimal gives 0.
    EXPECT_EQ(HexStringToInt(text), mac);
    EXPECT_EQ(text, "024b7d9a0b1c");
    std::string junk = "zz:12";
    EXPECT_EQ(HexStringToInt(junk), 0u);
}

TEST(HelpersTest, TextsFilesAndTime) {
    EXPECT_EQ(JoinStrings({"a", "b", "c"}), "a,b,c");
    EXPECT_EQ(JoinStrings({}), "");
    // Pairs come out in key order, not in the order given.
    EXPECT_EQ(MapToString({{"b", "2"}, {"a", "1"}}), "a:1,b:2");
    EXPECT_EQ(MapToString({}), "");
    EXPECT_EQ(IntToString(-12), "-12");
    EXPECT_EQ(LongToString(1234567890123L), "1234567890123");
    test_support::TempDir dir;
    const std::string empty = dir.Write("empty", "");
    const std::string full = dir.Write("full", "x");
    EXPECT_TRUE(FileExists(empty));
    EXPECT_FALSE(FileExists(dir.Path("none")));
    EXPECT_TRUE(IsFileEmpty(empty));
    EXPECT_FALSE(IsFileEmpty(full));
    // A missing file counts as empty, so a caller that must tell the two apart has to ask
    // FileExists as well.
    EXPECT_TRUE(IsFileEmpty(dir.Path("none")));
    // The bound is in microseconds; a clock value in milliseconds would fall far below it.
    EXPECT_GT(GetTimeOfDayUsec(), 1700000000ULL * 1000000ULL);
}

}  // namespace
}  // namespace zem::zema
