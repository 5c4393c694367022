// The CLI server driven through its real socket by the Open vSwitch command-line client,
// ovs-appctl, run as a child process.
#include "framework/cli/cli_server.h"
#include "framework/cli/lumo_command.h"
#include "framework/lumo/lumo_client.h"
#include "framework/lumo/lumo_link.h"
#include "openvswitch/json.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/intrusive_ptr.hpp>

#include "framework/cli/cli_commands.h"
#include "framework/cli/failover_arguments.h"
#include "framework/cli/level_names.h"
#include "framework/cli/trace_stats_command.h"
#include "framework/config/log_settings.h"
#include "framework/logger.h"
#include "framework/workgroup/framework_work_group.h"
#include "platform/metrics/metric_registry.h"
#include "platform/rix/workflow_recorder.h"
#include "platform/rix/workflow_util.h"
#include "platform/runtime/log_level.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

using test_support::Eventually;

using test_support::AppctlPath;
using test_support::AppctlResult;
using test_support::RunAppctl;
using test_support::StripReplyNewline;
using test_support::SyslogCapture;

// Gives each test a private directory, a socket path in it and a framework work group to run the
// server's loop on. Requests travel from the test thread through a child ovs-appctl to the socket,
// are answered by the loop, and come back as the child's output and exit code. The persona, the
// log levels and the library's command registrations belong to the whole process, so tests that
// change them put them back or allow for what an earlier server left behind.
class CliServerTest : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so a machine without ovs-appctl reports
    // that one cause and not a failure for every command.
    void SetUp() override {
        appctl_ = AppctlPath();
        ASSERT_FALSE(appctl_.empty()) << "ovs-appctl (openvswitch-common) is not installed";
        dir_ = tmp_.path().string();
        ASSERT_FALSE(dir_.empty());
        socket_ = dir_ + "/korvel-cli";
        SNUtilControl::Reset();
        // The persona decides whether the rows for hosts with SmartNICs are served, so it is fixed
        // before any server starts. A test that needs another persona sets it before its own
        // StartServer.
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        // Start hands the loop to this work group, so the group has to exist first. registry_ is a
        // member and therefore lives until after TearDown has destroyed the group.
        CreateFrameworkWorkGroup(registry_);
    }

    void TearDown() override {
        // Null when the test made no server or already dropped it. A test may also have called
        // Stop itself and kept the pointer, in which case Stop runs a second time here.
        if (server_) {
            server_->Stop();
            // A count of one means that only server_ is left and the loop's work item has let go.
            // EXPECT rather than ASSERT lets the rest of the cleanup run even when the wait fails.
            EXPECT_TRUE(Eventually([&] { return server_->RefCount() == 1; }))
                << "the CLI loop still holds the server";
            server_.reset();
        }
        // Comes after the wait above, so that the loop has left the work group before the group is
        // destroyed.
        DestroyFrameworkWorkGroup();
        SNUtilControl::Reset();
    }

    // Starts a server on socket_ through the framework work group and waits until it serves;
    // `prepare` runs on the new server before Start.
    void StartServer(const std::function<void(CliServer&)>& prepare = nullptr) {
        // The intrusive pointer takes the first reference; the loop's work item adds a second
        // while it runs. The waits for RefCount() == 1 rest on this.
        server_ = new CliServer(socket_);
        // Rows can join the command table only until the loop has begun, which is why the callback
        // sits between construction and Start.
        if (prepare) prepare(*server_);
        server_->Start();
        // Start does not wait for the loop, so a request sent straight after it could find no
        // socket. Polling IsRunning closes that gap.
        ASSERT_TRUE(Eventually([&] { return server_->IsRunning(); }));
    }

    // Stops the server and waits until its loop has let go of it.
    void StopServer() {
        server_->Stop();
        // Stop only asks the loop to end. Waiting for the last foreign reference before the reset
        // means the object is deleted here, on the test thread, and that a following StartServer
        // can reuse the same socket path.
        ASSERT_TRUE(Eventually([&] { return server_->RefCount() == 1; }));
        server_.reset();
    }

    // Runs "ovs-appctl -t <socket> <args...>" and collects what it printed.
    AppctlResult Appctl(const std::vector<std::string>& args, const std::string& target = "") {
        // An empty target stands for the fixture's own socket.
        return RunAppctl(target.empty() ? socket_ : target, args, dir_);
    }

    // The success reply of one command, or a test failure.
    std::string ReplyOf(const std::vector<std::string>& args) {
        // args must hold at least the command name, because args[0] labels a failure. A non-zero
        // exit code is recorded but does not end the test; the caller still gets whatever was
        // printed.
        const AppctlResult r = Appctl(args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        return StripReplyNewline(r.out);
    }

    metrics::MetricRegistry registry_;
    std::string appctl_;
    test_support::TempDir tmp_{"cli"};
    std::string dir_;
    std::string socket_;
    // Declared last, so it would be destroyed before the directory and the registry if TearDown
    // had not already reset it.
    boost::intrusive_ptr<CliServer> server_;
};

// Keeps the agent's and the libraries' levels as they were before a test changed them.
class LevelGuard {
  public:
    // Reads every level once at construction. Tests create the guard before their first write to a
    // level, so the saved values are those from before the test.
    LevelGuard()
        : agent_(Logger::logLevel),
          metrics_(metrics::library_log_level),
          net_(net::library_log_level),
          rpc_(rpc::library_log_level),
          rix_(rix::library_log_level),
          hvia_(hvia::library_log_level),
          demux_(smartnic::demux::library_log_level),
          trace_(rix::WorkflowUtil::GetTraceLevel()) {}
    // Runs at the end of the test body, ahead of TearDown, so the server may still be serving. The
    // agent's level is stored directly and not through the set command, so restoring it does not
    // go through the command's logging.
    ~LevelGuard() {
        Logger::logLevel = agent_;
        metrics::library_log_level = metrics_;
        net::library_log_level = net_;
        rpc::library_log_level = rpc_;
        rix::library_log_level = rix_;
        hvia::library_log_level = hvia_;
        smartnic::demux::library_log_level = demux_;
        rix::WorkflowUtil::SetTraceLevel(trace_);
    }

  private:
    int agent_, metrics_, net_, rpc_, rix_, hvia_, demux_;
    uint8_t trace_;
};

// Widens the trace level to int so that it can be handled and compared like the log levels.
int ReadTrace() {
    return rix::WorkflowUtil::GetTraceLevel();
}
// The stored level is one byte: 200 survives the cast unchanged, while -1 would become 255.
void WriteTrace(int level) {
    rix::WorkflowUtil::SetTraceLevel(static_cast<uint8_t>(level));
}

// One level family as an operator sees it.
struct LevelCase {
    // The command name without its verb: "lib-net/loglevel" is reached as get/lib-net/loglevel and
    // set/lib-net/loglevel.
    const char* family;
    std::atomic<int>* level;    // the integer behind it; null for the trace level
    bool json;                  // "get" answers {"level": name} rather than text
    const char* setPrefix;      // the set reply up to the old name
    const char* getPrefix;      // the text get reply up to the name
    const char* setLogSubject;  // "CliServer: setting <subject> from"; null: no line
    const char* getLogSubject;  // "CliServer: getting <subject> "
};

// A row may leave getPrefix null only when json is true, because GetReplyFor builds a string from
// it otherwise. The trace level has names and logging of its own and the SmartNIC demux level
// depends on the persona, so both are tested apart from this table.
const LevelCase kLevelCases[] = {
    {"loglevel", &Logger::logLevel, true, "Setting Korvel logging level from ", nullptr, "log level",
     "log level"},
    {"lib-metrics/loglevel", &metrics::library_log_level, false, "Setting Korvel metrics logging level from ",
     "Current Korvel metrics logging level is: ", "metrics log level", "metrics log level"},
    {"lib-net/loglevel", &net::library_log_level, false, "Setting Korvel net logging level from ",
     "Current Korvel net logging level is: ", "net log level", "net log level"},
    {"lib-rpc/loglevel", &rpc::library_log_level, false, "Setting Korvel rpc logging level from ",
     "Current Korvel rpc logging level is: ", "rpc log level", "rpc log level"},
    {"lib-rix/loglevel", &rix::library_log_level, true, "Setting Korvel workflow tracing logging level from ",
     nullptr, "workflow tracing log level", "workflow tracing log level"},
    {"lib-hvia/loglevel", &hvia::library_log_level, true,
     "Setting Korvel HVIA client lib logging level from ", nullptr, "HVIA client lib log level",
     "HVIA client lib log level"},
};

// Falls back to the trace level for a row without an integer, the same choice that Put makes, so
// the two always address the same level.
int Get(const LevelCase& c) {
    return c.level != nullptr ? c.level->load() : ReadTrace();
}
void Put(const LevelCase& c, int v) {
    if (c.level != nullptr) {
        *c.level = v;
    } else {
        WriteTrace(v);
    }
}

// For "info" the loglevel row gives {"level":"info"}, and the lib-net row gives "Current Korvel
// net logging level is: info".
std::string GetReplyFor(const LevelCase& c, const std::string& name) {
    return c.json ? "{\"level\":\"" + name + "\"}" : std::string(c.getPrefix) + name;
}

TEST_F(CliServerTest, LevelCommandsReadAndWriteTheirLevel) {
    StartServer();
    LevelGuard guard;
    SyslogCapture capture;
    for (const LevelCase& c : kLevelCases) {
        SCOPED_TRACE(c.family);
        // The agent's level is set afresh for every family, since the first row of the table
        // changes that very level. For that row the next line stores the same value again.
        Logger::logLevel = LOG_LEVEL_INFO;
        Put(c, LOG_LEVEL_INFO);
        // Drops the lines of the start and of the previous family, so the counts of exactly one
        // below belong to this family alone.
        capture.Clear();

        EXPECT_EQ(ReplyOf({std::string("get/") + c.family}), GetReplyFor(c, "info"));
        EXPECT_EQ(
            capture.MessagesContaining(std::string("CliServer: getting ") + c.getLogSubject + " info").size(),
            1u);

        // The old name in the reply comes from the level stored above, so "info to debug" shows
        // that the handler read the level before it wrote it.
        EXPECT_EQ(ReplyOf({std::string("set/") + c.family, "debug"}),
                  std::string(c.setPrefix) + "info to debug successfully");
        EXPECT_EQ(Get(c), LOG_LEVEL_DEBUG);
        EXPECT_EQ(capture
                      .MessagesContaining(std::string("CliServer: setting ") + c.setLogSubject +
                                          " from info to debug")
                      .size(),
                  1u);
        EXPECT_EQ(ReplyOf({std::string("get/") + c.family}), GetReplyFor(c, "debug"));

        // Unknown names, and names in another case, leave the level alone; still a success.
        for (const char* bad : {"verbose", "INFO", ""}) {
            // With the empty name the expected text has two blanks in a row, "debug to  failed".
            // ReplyOf also checks for exit code 0, so a refused name is reported in the text only.
            EXPECT_EQ(ReplyOf({std::string("set/") + c.family, bad}),
                      std::string(c.setPrefix) + "debug to " + bad + " failed");
            EXPECT_EQ(Get(c), LOG_LEVEL_DEBUG);
        }
        // Every name of the table is accepted.
        const char* names[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
        // The index is the numeric level: "off" is 0, "warn" is 3 and "trace" is 6. Reordering the
        // names would break the comparison with Get.
        for (int level = 0; level <= 6; ++level) {
            ReplyOf({std::string("set/") + c.family, names[level]});
            EXPECT_EQ(Get(c), level) << names[level];
        }
        // For the loglevel row the walk over the names has just left the agent's own level at
        // trace (6).
        Logger::logLevel = LOG_LEVEL_INFO;
    }
}

TEST_F(CliServerTest, AgentLevelChangeGoesThroughSetLogLevel) {
    StartServer();
    LevelGuard guard;
    SyslogCapture capture;
    Logger::logLevel = LOG_LEVEL_INFO;
    ReplyOf({"set/loglevel", "trace"});
    EXPECT_EQ(Logger::logLevel, LOG_LEVEL_TRACE);
    // The line comes from SetLogLevel, so finding it once shows that the command went through that
    // function and did not merely store the integer.
    EXPECT_EQ(capture.MessagesContaining("SetLogLevel set korvel logLevel to: trace").size(), 1u);
}

// Levels 0 to 6 have names. Any other value must still give a well-formed reply, with nothing
// where the name would be.
TEST_F(CliServerTest, LevelOutsideTheNamedRangeReadsAsEmptyName) {
    StartServer();
    LevelGuard guard;
    const struct {
        int value;
        const char* command;
        const char* reply;
    } cases[] = {
        {7, "get/lib-net/loglevel", "Current Korvel net logging level is: "},
        {-1, "get/lib-rpc/loglevel", "Current Korvel rpc logging level is: "},
        {9, "get/lib-hvia/loglevel", "{\"level\":\"\"}"},
    };
    // Stored directly, because the set commands take names only and cannot produce such values.
    net::library_log_level = 7;
    rpc::library_log_level = -1;
    hvia::library_log_level = 9;
    for (const auto& c : cases) {
        EXPECT_EQ(ReplyOf({c.command}), c.reply) << c.command;
    }
    // The old value 7 has no name, which leaves two blanks after "from". The odd old value does
    // not stop the new one from being set.
    EXPECT_EQ(ReplyOf({"set/lib-net/loglevel", "warn"}),
              "Setting Korvel net logging level from  to warn successfully");
    EXPECT_EQ(net::library_log_level, LOG_LEVEL_WARNING);
}

// Trace levels have their own, shorter list of names and their own numbers: "warn" is 3 as a log
// level but 1 as a trace level, and "error" and "fatal" are not trace names at all.
TEST_F(CliServerTest, TraceLevelUsesTraceNames) {
    StartServer();
    LevelGuard guard;
    SyslogCapture capture;
    Logger::logLevel = LOG_LEVEL_INFO;
    // The first row of the table below expects "info" as the old name, so the starting value is
    // part of the expectations.
    WriteTrace(rix::TRACE_LEVEL_INFO);

    EXPECT_EQ(ReplyOf({"get/lib-rix/tracelevel"}), "{\"level\":\"info\"}");
    EXPECT_EQ(capture.MessagesContaining("CliServer: getting trace level info").size(), 1u);
    const struct {
        const char* arg;
        int stored;  // -1: unchanged
        const char* tail;
    } cases[] = {
        {"debug", rix::TRACE_LEVEL_DEBUG, "info to debug successfully"},
        {"error", -1, "debug to error failed"},  // a log-level name, not a trace-level one
        {"fatal", -1, "debug to fatal failed"},
        {"Trace", -1, "debug to Trace failed"},
        {"warn", rix::TRACE_LEVEL_WARN, "debug to warn successfully"},
        {"off", rix::TRACE_LEVEL_OFF, "warn to off successfully"},
        {"trace", rix::TRACE_LEVEL_TRACE, "off to trace successfully"},
    };
    // The rows depend on each other: each tail starts with the name that the last accepted row
    // left. After "debug" three refused names follow, so "warn" still reports "debug to warn".
    for (const auto& c : cases) {
        // Taken before the command runs, so that a refused name can be checked as having changed
        // nothing.
        const int before = ReadTrace();
        EXPECT_EQ(ReplyOf({"set/lib-rix/tracelevel", c.arg}),
                  std::string("Setting Korvel trace level from ") + c.tail);
        EXPECT_EQ(ReadTrace(), c.stored == -1 ? before : c.stored) << c.arg;
    }
    // Unlike the log levels, a trace level change writes no "setting" line, although reading the
    // level writes a "getting" one.
    EXPECT_TRUE(capture.MessagesContaining("CliServer: setting").empty());
    // 200 fits the stored byte but lies outside the named trace levels 0 to 4, so the reply
    // carries an empty name.
    WriteTrace(200);
    EXPECT_EQ(ReplyOf({"get/lib-rix/tracelevel"}), "{\"level\":\"\"}");
}

TEST_F(CliServerTest, TraceStatsReportsBothRecordsInOrder) {
    StartServer();
    // Counters are kept for the whole process, so they are reset before the test adds its own.
    rix::WorkflowRecorder::Reset();
    {
        // The inner block ends all three objects before the counters are read, so nothing changes
        // between the reading here and the one the command makes. The third is given an empty
        // TraceInfo explicitly.
        rix::WorkflowUtil root("cli-test-root");
        rix::WorkflowUtil child("cli-test-child");
        rix::WorkflowUtil orphan("cli-test-orphan", rix::TraceInfo{});
    }
    rix::WorkflowStats child;
    rix::WorkflowStats root;
    // The child record is the first argument and the root record the second. Swapping them would
    // put the numbers under the wrong prefix.
    rix::WorkflowUtil::GetStats(child, root);
    // Without these two checks the comparison could pass on a reply made of zeros only.
    ASSERT_GT(root.total_req, 0u);
    ASSERT_GT(child.total_req, 0u);

    std::string expected = "[";
    const char* names[] = {"Total_Req",       "Start_Span_Err", "No_Parent_Err",     "Invalid_Trace_Ctx_Err",
                           "Sample_Out_Span", "Batch_Span",     "Low_Trace_Lvl_Span"};
    // Child counters come before root counters, seven each, so the reply holds 14 objects. The
    // comparison is by exact text, which fixes the order and the lack of blanks as well as the
    // values.
    for (const auto& [prefix, s] : {std::pair{"ChildSpan_", child}, std::pair{"RootSpan_", root}}) {
        const uint64_t values[] = {
            s.total_req,       s.start_span_err, s.no_parent_err,     s.invalid_trace_ctx_err,
            s.sample_out_span, s.batch_span,     s.low_trace_lvl_span};
        // names[i] and values[i] belong together by position only, so a counter added to one array
        // needs its partner at the same index in the other.
        for (int i = 0; i < 7; ++i) {
            // The text starts as "[" with length 1, so only the very first object goes without a
            // comma.
            if (expected.size() > 1) expected += ",";
            expected += std::string("{\"StatsName\":\"") + prefix + names[i] +
                        "\",\"Num\":" + std::to_string(values[i]) + "}";
        }
    }
    expected += "]";
    EXPECT_EQ(ReplyOf({"get/lib-rix/stats"}), expected);
    // Takes this test's counts out of the process-wide recorder again.
    rix::WorkflowRecorder::Reset();
}

// True when the two texts hold the same JSON value (object members in any order).
bool SameJson(const std::string& a, const std::string& b) {
    // The Open vSwitch parser reports a syntax error by returning a JSON string that holds the
    // message, never null. Both results belong to the caller and are destroyed below.
    struct json* ja = json_from_string(a.c_str());
    struct json* jb = json_from_string(b.c_str());
    // The type check keeps two texts that fail with the same message from counting as equal. Array
    // elements are compared in order; only the members of an object may be in any order.
    const bool same = ja->type != JSON_STRING && json_equal(ja, jb);
    json_destroy(ja);
    json_destroy(jb);
    return same;
}

TEST(CliLumoLinks, ReplyListsEveryLinkWithItsState) {
    // No links gives an empty array and not an empty text, so the reply is valid JSON in that case
    // too.
    EXPECT_EQ(LumoLinksJsonText({}), "[]");
    // Status 0 reads as UP and 1 as DOWN. The 7 shows that another value is reported as UNKNOWN
    // while its link stays in the list.
    const std::string reply =
        LumoLinksJsonText({{"/etc/tarvex/a.sock", 0}, {"/etc/tarvex/b.sock", 1}, {"c", 7}});
    EXPECT_TRUE(SameJson(reply,
                         "[{\"Channel\":\"/etc/tarvex/a.sock\",\"Status\":\"UP\"},"
                         "{\"Channel\":\"/etc/tarvex/b.sock\",\"Status\":\"DOWN\"},"
                         "{\"Channel\":\"c\",\"Status\":\"UNKNOWN\"}]"))
        << reply;
}

TEST_F(CliServerTest, LumoCommandAnswersWithTheClientsLinks) {
    StartServer();
    // Without a client there are no links.
    LumoClient::ReleaseInstance();
    EXPECT_EQ(ReplyOf({"get/lumo"}), "[]");
    // A client with two links registered and not yet launched: both are down.
    boost::property_tree::ptree config;
    config.put("provider.manual_clock", true);
    AsioZemProvider provider(config, "cli-lumo-test");
    // The client is a process-wide instance made from a provider that is local to this test, so it
    // is released at the end of the body, before the provider goes out of scope.
    LumoClient::CreateInstance(provider);
    const std::string a = dir_ + "/a.sock";
    const std::string b = dir_ + "/b.sock";
    LumoClient::GetInstance()->Register(LumoLinkPtr(new LumoLink(a, nullptr)));
    LumoClient::GetInstance()->Register(LumoLinkPtr(new LumoLink(b, nullptr)));
    const std::string reply = ReplyOf({"get/lumo"});
    // The paths contain the temporary directory, so the expected text is built at run time. The
    // array order follows the order of registration: a, then b.
    EXPECT_TRUE(SameJson(reply, "[{\"Channel\":\"" + a + "\",\"Status\":\"DOWN\"},{\"Channel\":\"" + b +
                                    "\",\"Status\":\"DOWN\"}]"))
        << reply;
    // get/lumo takes no arguments, so one extra word is refused before any list is printed.
    const AppctlResult extra = Appctl({"get/lumo", "x"});
    EXPECT_NE(extra.exitCode, 0);
    LumoClient::ReleaseInstance();
}

TEST_F(CliServerTest, LibraryEnforcesArgumentRangesAndNames) {
    StartServer();
    LevelGuard guard;
    // Two of the calls below are malformed set commands for this level. Comparing it at the end
    // shows that a refused request never reached the handler.
    const int before = rpc::library_log_level;
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"set/lib-rpc/loglevel"}, "\"set/lib-rpc/loglevel\" command requires at least 1 arguments"},
        {{"set/lib-rpc/loglevel", "debug", "trace"},
         "\"set/lib-rpc/loglevel\" command takes at most 1 arguments"},
        {{"get/loglevel", "debug"}, "\"get/loglevel\" command takes at most 0 arguments"},
        {{"get/lib-rix/stats", "x"}, "\"get/lib-rix/stats\" command takes at most 0 arguments"},
        {{"get/nosuch"}, "\"get/nosuch\" is not a valid command"},
        {{"set/LOGLEVEL", "info"}, "\"set/LOGLEVEL\" is not a valid command"},
        // Commands that this server's table does not hold (rows of other layers, rows to come).
        {{"get/vekclient"}, "\"get/vekclient\" is not a valid command"},
        {{"zema/reset"}, "\"zema/reset\" is not a valid command"},
        {{"simulate-snic-failover", "a", "b", "c", "d"}, "\"simulate-snic-failover\" is not a valid command"},
    };
    for (const auto& c : cases) {
        const AppctlResult r = Appctl(c.args);
        // ovs-appctl exits with 2 when the server answered with an error. The code therefore also
        // shows that the server was reached and replied, which a failed connection would not give.
        EXPECT_EQ(r.exitCode, 2) << c.args[0];
        // A search and not an equality, because the client adds a line of its own to the error
        // text.
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(rpc::library_log_level, before);
}

TEST_F(CliServerTest, ListCommandsShowsEveryServedCommandWithItsUsage) {
    StartServer();
    const std::string list = ReplyOf({"list-commands"});
    const struct {
        const char* name;
        const char* usage;
    } expected[] = {
        {"set/loglevel", "LOG_LEVEL"},
        {"get/loglevel", ""},
        {"set/lib-metrics/loglevel", "LOG_LEVEL"},
        {"get/lib-metrics/loglevel", ""},
        {"set/lib-net/loglevel", "LOG_LEVEL"},
        {"get/lib-net/loglevel", ""},
        {"set/lib-rpc/loglevel", "LOG_LEVEL"},
        {"get/lib-rpc/loglevel", ""},
        {"set/lib-rix/tracelevel", "TRACE_LEVEL"},
        {"get/lib-rix/tracelevel", ""},
        {"set/lib-rix/loglevel", "LOG_LEVEL"},
        {"get/lib-rix/loglevel", ""},
        {"get/lib-rix/stats", ""},
        {"get/lib-hvia/loglevel", ""},
        {"set/lib-hvia/loglevel", "LOG_LEVEL"},
        {"get/lumo", ""},
    };
    for (const auto& c : expected) {
        char line[128];
        // The name is padded to 23 characters and followed by one blank, even when the usage is
        // empty. The width is a minimum: "set/lib-metrics/loglevel" has 24 characters, is not cut
        // and simply pushes its usage one column on. The newlines at both ends make the search
        // match a whole line, so a name inside a longer one does not count.
        snprintf(line, sizeof(line), "\n  %-23s %s\n", c.name, c.usage);
        EXPECT_NE(list.find(line), std::string::npos) << line << " in\n" << list;
    }
}

// Runs one server per persona. The two unserved personas after the served one matter: by then the
// library has already registered the names in this process, and the commands must be unknown all
// the same.
TEST_F(CliServerTest, SmartNICDemuxLevelOnlyOnHostsWithSmartNICs) {
    LevelGuard guard;
    const struct {
        int persona;
        bool served;
    } cases[] = {
        {SNUtil::kPersonaRegularHost, false},
        {SNUtil::kPersonaHostWithSmartNICs, true},
        {SNUtil::kPersonaSmartNIC, false},
        {SNUtil::kPersonaUnknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.persona);
        // Has to come before StartServer, since the choice of rows is made for the persona in
        // force when the server starts.
        SNUtilControl::SetNodePersona(c.persona);
        StartServer();
        smartnic::demux::library_log_level = LOG_LEVEL_INFO;
        const AppctlResult get = Appctl({"get/lib-sndemux/loglevel"});
        // Sent whether or not the get succeeded, so that the unserved case can also prove that the
        // level stayed at info.
        const AppctlResult set = Appctl({"set/lib-sndemux/loglevel", "error"});
        if (c.served) {
            EXPECT_EQ(get.out, "Current Korvel SmartNIC demux lib logging level is: info\n");
            EXPECT_EQ(set.out,
                      "Setting Korvel SmartNIC demux lib logging level from info to error "
                      "successfully\n");
            EXPECT_EQ(smartnic::demux::library_log_level, LOG_LEVEL_ERROR);
        } else {
            for (const AppctlResult* r : {&get, &set}) {
                EXPECT_EQ(r->exitCode, 2);
                EXPECT_NE(r->err.find("is not a valid command"), std::string::npos) << r->err;
            }
            EXPECT_EQ(smartnic::demux::library_log_level, LOG_LEVEL_INFO);
        }
        // Each pass needs the old server fully gone, because the next one is created on the same
        // socket path.
        server_->Stop();
        ASSERT_TRUE(Eventually([&] { return server_->RefCount() == 1; }));
        server_.reset();
    }
}

TEST_F(CliServerTest, SocketIsOwnerOnlyAndRemovedOnStop) {
    // A stale socket file of an earlier run, and its staging directory, are replaced.
    ASSERT_EQ(mkdir((dir_ + "/.korvel-cli.staging").c_str(), 0755), 0);
    // An ordinary file, not a socket, occupies the path. The staging directory above is made with
    // mode 0755, so the 0700 expected later shows that the old mode was not simply kept.
    std::ofstream(socket_) << "stale";
    StartServer();

    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a socket elsewhere would fail the
    // S_ISSOCK check.
    ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the set-id and sticky bits along with the permissions, so a stray one of
    // those would be noticed as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The staging directory only holds the library's own name for the socket, out of reach.
    struct stat staging {};
    ASSERT_EQ(lstat((dir_ + "/.korvel-cli.staging").c_str(), &staging), 0);
    EXPECT_EQ(staging.st_mode & 07777, 0700u);
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "begins with". The level itself is left open, as this test does not set it.
    EXPECT_EQ(ReplyOf({"get/loglevel"}).rfind("{\"level\":", 0), 0u);

    server_->Stop();
    ASSERT_TRUE(Eventually([&] { return server_->RefCount() == 1; }));
    server_.reset();
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/.korvel-cli.staging"));
}

TEST_F(CliServerTest, MissingDirectoryLeavesTheAgentWithoutSocket) {
    SyslogCapture capture;
    socket_ = dir_ + "/absent/korvel-cli";
    server_ = new CliServer(socket_);
    // Called directly on the test thread and without Start, so no work item holds a reference. The
    // parent directory does not exist, so creating the socket fails with ENOENT and there is no
    // loop to stay in.
    server_->Run();  // returns at once
    EXPECT_FALSE(server_->IsRunning());
    const auto created =
        capture.MessagesContaining("Cannot create Korvel unixctl server: " + std::string(strerror(ENOENT)));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0].find("errorCode=\"OPS00302\""), std::string::npos) << created[0];

    // Stopping a server that never had a socket must return and leave one error line with its own
    // code. The lines are counted here, before TearDown calls Stop once more.
    server_->Stop();
    const auto stop = capture.MessagesContaining("unixctl client create failed");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_NE(stop[0].find("errorCode=\"OPS00301\""), std::string::npos) << stop[0];
}

TEST_F(CliServerTest, StopBeforeTheLoopStartsEndsIt) {
    SyslogCapture capture;
    server_ = new CliServer(socket_);
    // The request to stop must be remembered: the loop that Start launches afterwards has to find
    // it and end by itself, or the wait below would time out.
    server_->Stop();
    server_->Start();
    ASSERT_TRUE(Eventually([&] { return server_->RefCount() == 1; }));
    EXPECT_FALSE(server_->IsRunning());
    EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(CliServerTest, StopEndsTheLoopAndReleasesItsReference) {
    SyslogCapture capture;
    StartServer();
    EXPECT_EQ(server_->RefCount(), 2u);  // ours and the loop's work item
    server_->Stop();
    ASSERT_TRUE(Eventually([&] { return server_->RefCount() == 1; }));
    EXPECT_FALSE(server_->IsRunning());
    EXPECT_EQ(capture.MessagesContaining("Cli server terminated").size(), 1u);
    // The socket is gone, so the client cannot connect. Only a non-zero code is asked for, since
    // no server is there to send an error reply.
    const AppctlResult r = Appctl({"get/loglevel"});
    EXPECT_NE(r.exitCode, 0);
}

TEST_F(CliServerTest, LaterServerOfTheProcessGetsTheRequests) {
    // The library keeps the first registration of each command for the life of the process;
    // requests after a restart must reach the new server, not the deleted one.
    LevelGuard guard;
    // Each round stores its own number as the level, so the replies must read off, fatal and error
    // in turn. The second and third rounds are the ones that meet registrations left by a deleted
    // server.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        StartServer();
        net::library_log_level = round;
        EXPECT_EQ(ReplyOf({"get/lib-net/loglevel"}),
                  "Current Korvel net logging level is: " + ::LogLevelToName(round));
        server_->Stop();
        ASSERT_TRUE(Eventually([&] { return server_->RefCount() == 1; }));
        server_.reset();
    }
}

TEST_F(CliServerTest, ServesOneClientWhileAnotherStaysConnected) {
    StartServer();
    // An idle connection (the client never sends) must not hold up other clients.
    const int idle = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(idle, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and at most size - 1 bytes are copied, so the path is terminated whatever
    // its length.
    strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Garbage that is not JSON-RPC closes only that connection.
    const int bad = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(bad, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(write(bad, "}}}{not json\n", 13), 13);
    // Asked while both other connections are still open on this side, so the answer proves that
    // neither blocks the loop.
    EXPECT_EQ(ReplyOf({"get/lib-rpc/loglevel"}).rfind("Current Korvel rpc logging level is: ", 0), 0u);
    close(bad);
    close(idle);
    EXPECT_TRUE(server_->IsRunning());
}

// Writing to a socket whose peer has closed raises SIGPIPE, which ends a process by default. The
// server shares this process, so a signal that got through would take the whole test program down.
TEST_F(CliServerTest, ClientThatHangsUpBeforeTheReplyDoesNotKillTheAgent) {
    StartServer();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    // Written by hand as a complete JSON-RPC request, because ovs-appctl would wait for the reply
    // and could not hang up early.
    const std::string request = "{\"method\":\"get/lib-rix/stats\",\"params\":[],\"id\":1}";
    // Whether the server reads the request before or after the close is a matter of timing, so one
    // attempt proves little; twenty make it likelier that a reply meets a closed connection.
    for (int i = 0; i < 20; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        close(fd);
    }
    // The replies went to closed connections; the server (and this process) carry on.
    EXPECT_EQ(ReplyOf({"get/lib-rpc/loglevel"}).rfind("Current Korvel rpc logging level is: ", 0), 0u);
    EXPECT_TRUE(server_->IsRunning());
}

TEST_F(CliServerTest, RequestPastTheBoundClosesItsConnectionWithAnErrorLine) {
    SyslogCapture capture;
    StartServer();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    // Close-on-exec keeps the descriptor out of the ovs-appctl children, which would otherwise
    // hold a copy of the connection open.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // 2 MiB of one request that never ends: a JSON string that is never closed.
    std::atomic<size_t> sent{0};
    // Sending needs its own thread: send blocks when the socket buffer is full, while the test
    // thread must already be waiting in read to see the server close the connection.
    std::thread writer([&] {
        const std::string head = "{\"method\":\"get/lib-rix/stats\",\"params\":[\"";
        // MSG_NOSIGNAL turns a send to a closed connection into an error return. The loop below
        // depends on that to stop once the server has hung up.
        ssize_t n = send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        const std::string chunk(65536, 'a');
        // 32 chunks of 65536 bytes are 2097152 bytes, twice the bound of 1048576, so the bound is
        // crossed about halfway through.
        for (int i = 0; i < 32; ++i) {
            n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    });
    // Keeps the test from hanging if the server never closes. After 30 seconds read fails with
    // EAGAIN, which the check below does not accept.
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char byte;
    const ssize_t got = read(fd, &byte, 1);
    // Saved at once, because join and close may change errno.
    const int readError = errno;
    writer.join();
    close(fd);
    // An orderly close gives 0. A close while sent bytes are still unread may reach the client as
    // ECONNRESET instead, so both count as closed.
    EXPECT_TRUE(got == 0 || (got < 0 && readError == ECONNRESET)) << "read " << got << " errno " << readError;
    // Shows that the connection was not cut early: more than the allowed number of bytes had been
    // taken from the writer. The thread has been joined, so the count is final.
    EXPECT_GT(sent.load(), CliServer::kMaxRequestBytes);
    // The client can notice the close before the log line has been captured, hence the polling.
    EXPECT_TRUE(Eventually([&] {
        return capture.Has(
            {"level=\"ERROR\"", "CliServer: closing connection", "a request passed 1048576 bytes"});
    })) << capture.All();
    // The server carries on.
    EXPECT_EQ(ReplyOf({"get/lib-rpc/loglevel"}).rfind("Current Korvel rpc logging level is: ", 0), 0u);
    EXPECT_TRUE(server_->IsRunning());
}

// Rows as a layer above the framework adds them. The echo handler answers with its data text
// and the argument vector it was handed; the refusing one answers with an error reply.
void HandleEcho(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data) {
    // data must point to a text, so each row that uses this handler carries one. argv[0] is the
    // command's own name and argc counts it: "test/echo a" arrives with argc 2 and gives "echo:
    // test/echo a".
    std::string reply = static_cast<const char*>(data);
    for (int i = 0; i < argc; ++i) reply += std::string(" ") + argv[i];
    server.Reply(conn, reply);
}

void HandleRefuse(CliServer& server, unixctl_conn* conn, int, const char* argv[], const void*) {
    // An error reply reaches the operator as exit code 2 with the text on the error stream, the
    // same way as the library's own refusals.
    server.ReplyError(conn, std::string("refused ") + argv[0]);
}

constexpr CliRegistration kAlwaysRow = CliRegistration::kAlways;
// One or two words are accepted besides the command name. The row is a constant at namespace scope
// because the library holds on to registrations for the life of the process.
const CliCommand kEchoRow = {"test/echo", "<word> [word]", 1, 2, kAlwaysRow, HandleEcho, "echo:"};
const CliCommand kRefuseRow = {"test/refuse", "", 0, 0, kAlwaysRow, HandleRefuse, nullptr};
const CliCommand kSmartNICHostRow = {"test/snhost", "",       0, 0, CliRegistration::kSmartNICHost,
                                     HandleEcho,    "snhost:"};

// The built-in table's names with `added` placed after the named rows ("" = at the end).
std::vector<std::string> BuiltInNamesWith(const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::string> names;
    // Starts from the real table, so the tests below check only where the added rows go and need
    // no change when a built-in row is added.
    for (const CliCommand& c : AgentCliCommands()) names.emplace_back(c.name);
    for (const auto& [name, after] : added) {
        auto at = names.end();
        // The anchor must already be in the list, so a row that follows another added row has to
        // come later in `added`. The position is looked up anew for each row because insert
        // invalidates iterators.
        if (!after.empty()) at = std::find(names.begin(), names.end(), after) + 1;
        names.insert(at, name);
    }
    return names;
}

TEST_F(CliServerTest, AddedRowsAreServedInTheirPlaceLikeBuiltInOnes) {
    const struct {
        int persona;
        bool smartNICHostRowServed;
    } personas[] = {{SNUtil::kPersonaRegularHost, false}, {SNUtil::kPersonaHostWithSmartNICs, true}};
    for (const auto& p : personas) {
        SCOPED_TRACE(p.persona);
        SNUtilControl::SetNodePersona(p.persona);
        StartServer([](CliServer& server) {
            EXPECT_TRUE(server.AddCommand(kEchoRow, "get/lib-rix/stats"));
            // Without an anchor the row goes to the end of the table.
            EXPECT_TRUE(server.AddCommand(kRefuseRow));
            EXPECT_TRUE(server.AddCommand(kSmartNICHostRow, "test/echo"));  // after an added row
        });
        // CommandNames lists the table and not what is served: test/snhost is in it for both
        // personas, although a regular host refuses the command.
        EXPECT_EQ(server_->CommandNames(), BuiltInNamesWith({{"test/echo", "get/lib-rix/stats"},
                                                             {"test/refuse", ""},
                                                             {"test/snhost", "test/echo"}}));

        EXPECT_EQ(ReplyOf({"test/echo", "a"}), "echo: test/echo a");
        // "b c" is a single argument, so this call stays within the limit of two. The echo joins
        // with blanks, which hides the boundary in the reply.
        EXPECT_EQ(ReplyOf({"test/echo", "a", "b c"}), "echo: test/echo a b c");
        const struct {
            std::vector<std::string> args;
            const char* error;
        } errors[] = {
            {{"test/echo"}, "\"test/echo\" command requires at least 1 arguments"},
            {{"test/echo", "a", "b", "c"}, "\"test/echo\" command takes at most 2 arguments"},
            {{"test/refuse"}, "refused test/refuse"},
        };
        for (const auto& e : errors) {
            const AppctlResult r = Appctl(e.args);
            EXPECT_EQ(r.exitCode, 2) << e.args[0];
            EXPECT_NE(r.err.find(e.error), std::string::npos) << r.err;
        }
        const AppctlResult host = Appctl({"test/snhost"});
        if (p.smartNICHostRowServed) {
            EXPECT_EQ(StripReplyNewline(host.out), "snhost: test/snhost");
        } else {
            EXPECT_EQ(host.exitCode, 2);
            EXPECT_NE(host.err.find("\"test/snhost\" is not a valid command"), std::string::npos) << host.err;
        }
        // list-commands is answered by the library, so finding the row there shows that its usage
        // text was registered along with its name.
        const std::string list = ReplyOf({"list-commands"});
        EXPECT_NE(list.find("\n  test/echo               <word> [word]\n"), std::string::npos) << list;
        // The built-in rows answer as before.
        EXPECT_EQ(ReplyOf({"get/lib-rpc/loglevel"}).rfind("Current Korvel rpc logging level is: ", 0), 0u);
        StopServer();
    }
}

TEST_F(CliServerTest, AddCommandRefusesBadRowsWithAnErrorLine) {
    SyslogCapture capture;
    const struct {
        // Held by value, so each case can describe a row that must never reach the table.
        CliCommand row;
        const char* after;
        const char* line;
    } cases[] = {
        {{"get/loglevel", "", 0, 0, kAlwaysRow, HandleEcho, "dup:"},
         nullptr,
         "CliServer: command get/loglevel not added: the name is already in the table"},
        {kEchoRow, nullptr, "CliServer: command test/echo not added: the name is already in the table"},
        {{"test/anchor", "", 0, 0, kAlwaysRow, HandleEcho, "x:"},
         "get/nosuch",
         "CliServer: command test/anchor not added: no row get/nosuch to follow"},
        {{nullptr, "", 0, 0, kAlwaysRow, HandleEcho, "x:"}, nullptr, "CliServer: command (null) not added"},
        {{"", "", 0, 0, kAlwaysRow, HandleEcho, "x:"}, nullptr, "CliServer: command  not added"},
        {{"test/nohandler", "", 0, 0, kAlwaysRow, nullptr, nullptr},
         nullptr,
         "CliServer: command test/nohandler not added: the row has no handler"},
        {{"test/range", "", 2, 1, kAlwaysRow, HandleEcho, "x:"},
         nullptr,
         "CliServer: command test/range not added: the argument range is not 0 <= min <= max"},
        {{"test/negative", "", -1, 1, kAlwaysRow, HandleEcho, "x:"},
         nullptr,
         "CliServer: command test/negative not added: the argument range"},
        {{"list-commands", "", 0, 0, kAlwaysRow, HandleEcho, "x:"},
         nullptr,
         "CliServer: command list-commands not added: the name belongs to the unixctl library"},
        {{"version", "", 0, 0, kAlwaysRow, HandleEcho, "x:"},
         nullptr,
         "CliServer: command version not added: the name belongs to the unixctl library"},
        {{"vlog/list", "", 0, 0, kAlwaysRow, HandleEcho, "x:"},
         nullptr,
         "CliServer: command vlog/list not added: the name belongs to the unixctl library"},
    };
    StartServer([&](CliServer& server) {
        // Added first so that the second case, the same row again, is a duplicate of an added row,
        // while the first case duplicates a built-in one.
        ASSERT_TRUE(server.AddCommand(kEchoRow, "get/lib-rix/stats"));
        for (const auto& c : cases) {
            // Every refusal has to leave exactly one line of its own, so the lines of the case
            // before are dropped.
            capture.Clear();
            EXPECT_FALSE(server.AddCommand(c.row, c.after)) << c.line;
            EXPECT_EQ(capture.MessagesContaining(c.line).size(), 1u) << c.line;
        }
    });
    // Only the one good row joined the table; the refused duplicate did not replace anything.
    EXPECT_EQ(server_->CommandNames(), BuiltInNamesWith({{"test/echo", "get/lib-rix/stats"}}));
    EXPECT_EQ(ReplyOf({"get/loglevel"}).rfind("{\"level\":", 0), 0u);
    EXPECT_EQ(ReplyOf({"test/echo", "x"}), "echo: test/echo x");
    const AppctlResult version = Appctl({"version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    // "x:" is the text that the refused version row would have echoed. Its absence shows that the
    // library's own command still answers.
    EXPECT_EQ(version.out.find("x:"), std::string::npos) << version.out;

    // Once the loop has begun the table is fixed.
    capture.Clear();
    EXPECT_FALSE(server_->AddCommand(kRefuseRow));
    EXPECT_EQ(
        capture
            .MessagesContaining(
                "CliServer: command test/refuse not added: the server has already registered its commands")
            .size(),
        1u);
    // The late row is neither in the table nor served; the size below grows by one for test/echo
    // alone.
    EXPECT_EQ(Appctl({"test/refuse"}).exitCode, 2);
    EXPECT_EQ(server_->CommandNames().size(), AgentCliCommands().size() + 1);
}

// The library still holds test/echo from the first server when the second one runs. The second
// must answer as if the name had never existed and must not call the old row's handler.
TEST_F(CliServerTest, RowsOfOneServerAreUnknownToTheNextOneWithoutThem) {
    StartServer([](CliServer& server) { ASSERT_TRUE(server.AddCommand(kEchoRow)); });
    EXPECT_EQ(ReplyOf({"test/echo", "one"}), "echo: test/echo one");
    StopServer();

    StartServer();
    const AppctlResult r = Appctl({"test/echo", "one"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("\"test/echo\" is not a valid command"), std::string::npos) << r.err;
}

TEST_F(CliServerTest, LaterRowWithAnotherArgumentRangeIsNotServed) {
    // The library checks every request against the range of the name's first registration in
    // the process; a handler must never see a count outside its own row's range.
    static const CliCommand first = {"test/ranged", "", 0, 0, kAlwaysRow, HandleEcho, "first:"};
    // Same name, other range: none allowed in the first row, exactly one required here. Both rows
    // are static because the library keeps what was registered.
    static const CliCommand second = {"test/ranged", "<arg>", 1, 1, kAlwaysRow, HandleEcho, "second:"};
    SyslogCapture capture;
    StartServer([](CliServer& server) { ASSERT_TRUE(server.AddCommand(first)); });
    EXPECT_EQ(ReplyOf({"test/ranged"}), "first: test/ranged");
    StopServer();

    capture.Clear();
    StartServer([](CliServer& server) { ASSERT_TRUE(server.AddCommand(second)); });
    EXPECT_EQ(capture
                  .MessagesContaining("CliServer: command test/ranged not served: registered earlier in this "
                                      "process with 0 to 0 arguments")
                  .size(),
              1u);
    // Neither form may reach a handler. No argument fits the range the library remembers but not
    // the second row; one argument fits the second row but exceeds the remembered maximum of 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"test/ranged"}, std::vector<std::string>{"test/ranged", "x"}}) {
        const AppctlResult r = Appctl(args);
        EXPECT_EQ(r.exitCode, 2) << args.size();
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(CliServerTest, RowsAddedFromManyThreadsAllJoinOnce) {
    constexpr int kThreads = 8;
    constexpr int kRowsEach = 4;
    // Row texts must outlive the process's registrations.
    static std::deque<std::string> names;
    // Deques, because push_back leaves existing elements where they are. Each row points into its
    // string with c_str(), and a vector that grew would move the strings and leave those pointers
    // dangling.
    static std::deque<CliCommand> rows;
    // Fills the lists once per process, so repeating the test in the same run reuses the same rows
    // and texts.
    if (rows.empty()) {
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kRowsEach; ++i) {
                names.push_back("test/thread" + std::to_string(t) + "/" + std::to_string(i));
                rows.push_back({names.back().c_str(), "", 0, 0, kAlwaysRow, HandleEcho, "row:"});
            }
        }
    }
    static const CliCommand contested = {"test/contested", "", 0, 0, kAlwaysRow, HandleEcho, "contested:"};
    std::atomic<int> contestedWins{0};
    std::atomic<int> added{0};
    StartServer([&](CliServer& server) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Thread t owns rows t * 4 to t * 4 + 3, so thread 2 adds rows 8 to 11. No row is
                // offered twice, and all 32 must be accepted.
                for (int i = 0; i < kRowsEach; ++i)
                    added += server.AddCommand(rows[t * kRowsEach + i]) ? 1 : 0;
                // All eight threads offer the same row, so exactly one may win and the other seven
                // must be refused as duplicates.
                contestedWins += server.AddCommand(contested, "get/loglevel") ? 1 : 0;
            });
        }
        // The threads are joined inside the callback, so every AddCommand call is over before
        // Start closes the table.
        for (std::thread& thread : threads) thread.join();
    });
    EXPECT_EQ(added.load(), kThreads * kRowsEach);
    EXPECT_EQ(contestedWins.load(), 1);
    const std::vector<std::string> table = server_->CommandNames();
    EXPECT_EQ(table.size(), AgentCliCommands().size() + kThreads * kRowsEach + 1);
    // The contested row was anchored to get/loglevel at index 1. The 32 other rows were added
    // without an anchor and went to the end, so they cannot move it, whatever the order of the
    // threads.
    EXPECT_EQ(table[2], "test/contested");
    // The first and last thread rows stand in for the rest; the contested row is asked for as well
    // because it echoes a different text.
    for (const std::string& name : {names.front(), names.back(), std::string("test/contested")}) {
        EXPECT_EQ(ReplyOf({name}), (name == "test/contested" ? "contested: " : "row: ") + name);
    }
}

TEST(CliLevelNames, TablesAreExactAndCaseSensitive) {
    const struct {
        const char* name;
        int log;
        int trace;
    } cases[] = {
        {"off", 0, 0},    {"fatal", 1, -1},  {"error", 2, -1}, {"warn", 3, 1},
        {"info", 4, 2},   {"debug", 5, 3},   {"trace", 6, 4},  {"warning", -1, -1},
        {"INFO", -1, -1}, {"info ", -1, -1}, {"", -1, -1},     {"verbose", -1, -1},
    };
    // -1 marks a name the table does not know. "info " with a trailing blank and "warning" show
    // that names are neither trimmed nor matched by prefix.
    for (const auto& c : cases) {
        EXPECT_EQ(LogLevelFromName(c.name), c.log) << c.name;
        EXPECT_EQ(TraceLevelFromName(c.name), c.trace) << c.name;
        // Only names with a trace number can be turned back, so the rows with -1 are left out.
        if (c.trace >= 0) {
            EXPECT_EQ(TraceLevelToName(c.trace), c.name);
        }
    }
    // Trace names end at 4, so 5 is the first value above the range; 255 is the largest that the
    // stored byte can hold.
    for (int outside : {-1, 5, 255}) EXPECT_EQ(TraceLevelToName(outside), "") << outside;
}

// Looks at characters only: empty arguments and ids of any form pass. The first offending argument
// is named, and within it the first offending character, so "r)|ApplyOther(x" is reported for ')'
// and not for '|'.
TEST(CliFailoverArguments, RefusesCharactersThatSplitTheHelperCommand) {
    const struct {
        std::vector<const char*> args;
        const char* error;  // "" when accepted
    } cases[] = {
        {{"dvs-1", "8a1f-uuid", "77c2-uuid", "link down"}, ""},
        {{"dvs-1", "sn|x", "77c2-uuid", "r"},
         "simulate-snic-failover: argument 2 contains '|', which is not allowed"},
        {{"dvs-1", "sn", "new", "r)|ApplyOther(x"},
         "simulate-snic-failover: argument 4 contains ')', which is not allowed"},
        {{"(dvs", "sn", "new", "r"}, "simulate-snic-failover: argument 1 contains '(', which is not allowed"},
        {{"dvs", "sn", "new|", "r|"},
         "simulate-snic-failover: argument 3 contains '|', which is not allowed"},
        {{"", "", "", ""}, ""},
    };
    for (const auto& c : cases) {
        // Built as a handler receives it, with the command name at index 0. That is why the
        // argument numbers in the messages start at 1.
        std::vector<const char*> argv = {"simulate-snic-failover"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(FailoverArgumentError(static_cast<int>(argv.size()), argv.data()), c.error);
    }
}

// Adds checks of form to the character check, which still comes first: for "dvs", "sn", "new|",
// "r|" the reply names the '|' in argument 3 although argument 1 is already no switch id.
TEST(CliFailoverArguments, TheOperatorsArgumentsMustHaveTheirShapes) {
    // A switch id is accepted in this form, hex pairs with blanks and a dash, and also in the
    // usual uuid form used by the second case. The SmartNIC arguments below take the uuid form
    // only.
    const std::string dvs = "50 0e 2a 1b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7";
    const std::string sn = "01010101-0202-0303-0404-050505050505";
    const std::string other = "0a0a0a0a-0b0b-0c0c-0d0d-0e0e0e0e0e0e";
    const std::string usage =
        "; usage: simulate-snic-failover <dvs-id> <failedSN-uuid> <newActiveSn-uuid> <reason>";
    const struct {
        std::vector<std::string> args;
        std::string error;  // "" when accepted
    } cases[] = {
        {{dvs, sn, other, "link down"}, ""},
        {{"8a1f0c2e-1111-4222-8333-944455556666", sn, other, "userInitiated"}, ""},
        {{dvs, sn, other, "user_initiated-2.1"}, ""},
        {{dvs, "sn|x", other, "r"}, "simulate-snic-failover: argument 2 contains '|', which is not allowed"},
        {{dvs, sn, other, "r)|ApplyOther(x"},
         "simulate-snic-failover: argument 4 contains ')', which is not allowed"},
        {{"(dvs", sn, other, "r"}, "simulate-snic-failover: argument 1 contains '(', which is not allowed"},
        {{"dvs", "sn", "new|", "r|"},
         "simulate-snic-failover: argument 3 contains '|', which is not allowed"},
        // The shapes: the first argument without its own is named, with the usage text.
        {{"", "", "", ""}, "simulate-snic-failover: argument 1 is not a switch id" + usage},
        {{"dvs-1", sn, other, "r"}, "simulate-snic-failover: argument 1 is not a switch id" + usage},
        {{" - ", sn, other, "r"}, "simulate-snic-failover: argument 1 is not a switch id" + usage},
        {{std::string(65, 'a'), sn, other, "r"},
         "simulate-snic-failover: argument 1 is not a switch id" + usage},
        {{dvs, "8a1f-uuid", other, "r"}, "simulate-snic-failover: argument 2 is not a SmartNIC uuid" + usage},
        {{dvs, sn + "0", other, "r"}, "simulate-snic-failover: argument 2 is not a SmartNIC uuid" + usage},
        {{dvs, sn, "0a0a0a0a-0b0b-0c0c-0d0d_0e0e0e0e0e0e", "r"},
         "simulate-snic-failover: argument 3 is not a SmartNIC uuid" + usage},
        {{dvs, sn, other, ""},
         "simulate-snic-failover: argument 4 is not a reason (letters, digits, blanks, '_', '.', '-')" +
             usage},
        {{dvs, sn, other, "r;reboot"},
         "simulate-snic-failover: argument 4 is not a reason (letters, digits, blanks, '_', '.', '-')" +
             usage},
        {{dvs, sn, other, "r\nApplyOther"},
         "simulate-snic-failover: argument 4 is not a reason (letters, digits, blanks, '_', '.', '-')" +
             usage},
        {{dvs, sn, other, std::string(65, 'r')},
         "simulate-snic-failover: argument 4 is not a reason (letters, digits, blanks, '_', '.', '-')" +
             usage},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"simulate-snic-failover"};
        // The pointers refer to strings held in `cases`, which outlive the call.
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        EXPECT_EQ(SimulateFailoverArgumentError(static_cast<int>(argv.size()), argv.data()), c.error)
            << c.args[0];
    }
}

}  // namespace
}  // namespace zem::Korvel
