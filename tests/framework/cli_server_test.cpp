// The CLI server driven through its real socket by the Open vSwitch command-line client,
// ovs-appctl, run as a child process.
#include "framework/cli/cli_server.h"
#include "framework/cli/lumo_command.h"
#include "framework/lumo/lumo_client.h"
#include "openvswitch/json.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/intrusive_ptr.hpp>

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
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel {
namespace {

using test_support::SyslogCapture;

std::string AppctlPath() {
    for (const std::string& path : {std::string("/usr/bin/ovs-appctl"),
                                    std::string(ZEM_SOURCE_DIR) + "/build/ovs/utilities/ovs-appctl"}) {
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one ovs-appctl run printed and how it ended.
struct AppctlResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class CliServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        appctl_ = AppctlPath();
        ASSERT_FALSE(appctl_.empty()) << "ovs-appctl (openvswitch-common) is not installed";
        char pattern[] = "/tmp/cli.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/korvel-cli";
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        CreateFrameworkWorkGroup(registry_);
    }

    void TearDown() override {
        if (server_) {
            server_->Stop();
            WaitUntil([&] { return server_->RefCount() == 1; });
            server_.reset();
        }
        DestroyFrameworkWorkGroup();
        SNUtilControl::Reset();
        std::filesystem::remove_all(dir_);
    }

    // Polls `done` for up to ten seconds; the server runs on a real worker thread.
    template <typename Pred>
    static bool WaitUntil(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Starts a server on socket_ through the framework work group and waits until it serves.
    void StartServer() {
        server_ = new CliServer(socket_);
        server_->Start();
        ASSERT_TRUE(WaitUntil([&] { return server_->IsRunning(); }));
    }

    // Runs "ovs-appctl -t <socket> <args...>" and collects what it printed.
    AppctlResult Appctl(const std::vector<std::string>& args, const std::string& target = "") {
        const std::string outPath = dir_ + "/appctl.out";
        const std::string errPath = dir_ + "/appctl.err";
        std::vector<std::string> argv = {appctl_, "-T", "10", "-t", target.empty() ? socket_ : target};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);

        AppctlResult result;
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        if (pid < 0) return result;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        }
        result.out = ReadFile(outPath);
        result.err = ReadFile(errPath);
        return result;
    }

    // The success reply of one command, or a test failure.
    std::string ReplyOf(const std::vector<std::string>& args) {
        const AppctlResult r = Appctl(args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        // The library ends every reply with a newline.
        if (!r.out.empty() && r.out.back() == '\n') return r.out.substr(0, r.out.size() - 1);
        return r.out;
    }

    metrics::MetricRegistry registry_;
    std::string appctl_;
    std::string dir_;
    std::string socket_;
    boost::intrusive_ptr<CliServer> server_;
};

// Keeps the agent's and the libraries' levels as they were before a test changed them.
class LevelGuard {
  public:
    LevelGuard()
        : agent_(Logger::logLevel),
          metrics_(metrics::library_log_level),
          net_(net::library_log_level),
          rpc_(rpc::library_log_level),
          rix_(rix::library_log_level),
          hvia_(hvia::library_log_level),
          demux_(smartnic::demux::library_log_level),
          trace_(rix::WorkflowUtil::GetTraceLevel()) {}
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

int ReadTrace() {
    return rix::WorkflowUtil::GetTraceLevel();
}
void WriteTrace(int level) {
    rix::WorkflowUtil::SetTraceLevel(static_cast<uint8_t>(level));
}

// One level family as an operator sees it.
struct LevelCase {
    const char* family;
    std::atomic<int>* level;    // the integer behind it; null for the trace level
    bool json;                  // "get" answers {"level": name} rather than text
    const char* setPrefix;      // the set reply up to the old name
    const char* getPrefix;      // the text get reply up to the name
    const char* setLogSubject;  // "CliServer: setting <subject> from"; null: no line
    const char* getLogSubject;  // "CliServer: getting <subject> "
};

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

std::string GetReplyFor(const LevelCase& c, const std::string& name) {
    return c.json ? "{\"level\":\"" + name + "\"}" : std::string(c.getPrefix) + name;
}

TEST_F(CliServerTest, LevelCommandsReadAndWriteTheirLevel) {
    StartServer();
    LevelGuard guard;
    SyslogCapture capture;
    for (const LevelCase& c : kLevelCases) {
        SCOPED_TRACE(c.family);
        Logger::logLevel = LOG_LEVEL_INFO;
        Put(c, LOG_LEVEL_INFO);
        capture.Clear();

        EXPECT_EQ(ReplyOf({std::string("get/") + c.family}), GetReplyFor(c, "info"));
        EXPECT_EQ(
            capture.MessagesContaining(std::string("CliServer: getting ") + c.getLogSubject + " info").size(),
            1u);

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
            EXPECT_EQ(ReplyOf({std::string("set/") + c.family, bad}),
                      std::string(c.setPrefix) + "debug to " + bad + " failed");
            EXPECT_EQ(Get(c), LOG_LEVEL_DEBUG);
        }
        // Every name of the table is accepted.
        const char* names[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
        for (int level = 0; level <= 6; ++level) {
            ReplyOf({std::string("set/") + c.family, names[level]});
            EXPECT_EQ(Get(c), level) << names[level];
        }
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
    EXPECT_EQ(capture.MessagesContaining("SetLogLevel set korvel logLevel to: trace").size(), 1u);
}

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
    net::library_log_level = 7;
    rpc::library_log_level = -1;
    hvia::library_log_level = 9;
    for (const auto& c : cases) {
        EXPECT_EQ(ReplyOf({c.command}), c.reply) << c.command;
    }
    EXPECT_EQ(ReplyOf({"set/lib-net/loglevel", "warn"}),
              "Setting Korvel net logging level from  to warn successfully");
    EXPECT_EQ(net::library_log_level, LOG_LEVEL_WARNING);
}

TEST_F(CliServerTest, TraceLevelUsesTraceNames) {
    StartServer();
    LevelGuard guard;
    SyslogCapture capture;
    Logger::logLevel = LOG_LEVEL_INFO;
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
    for (const auto& c : cases) {
        const int before = ReadTrace();
        EXPECT_EQ(ReplyOf({"set/lib-rix/tracelevel", c.arg}),
                  std::string("Setting Korvel trace level from ") + c.tail);
        EXPECT_EQ(ReadTrace(), c.stored == -1 ? before : c.stored) << c.arg;
    }
    EXPECT_TRUE(capture.MessagesContaining("CliServer: setting").empty());
    WriteTrace(200);
    EXPECT_EQ(ReplyOf({"get/lib-rix/tracelevel"}), "{\"level\":\"\"}");
}

TEST_F(CliServerTest, TraceStatsReportsBothRecordsInOrder) {
    StartServer();
    rix::WorkflowRecorder::Reset();
    {
        rix::WorkflowUtil root("cli-test-root");
        rix::WorkflowUtil child("cli-test-child");
        rix::WorkflowUtil orphan("cli-test-orphan", rix::TraceInfo{});
    }
    rix::WorkflowStats child;
    rix::WorkflowStats root;
    rix::WorkflowUtil::GetStats(child, root);
    ASSERT_GT(root.total_req, 0u);
    ASSERT_GT(child.total_req, 0u);

    std::string expected = "[";
    const char* names[] = {"Total_Req",       "Start_Span_Err", "No_Parent_Err",     "Invalid_Trace_Ctx_Err",
                           "Sample_Out_Span", "Batch_Span",     "Low_Trace_Lvl_Span"};
    for (const auto& [prefix, s] : {std::pair{"ChildSpan_", child}, std::pair{"RootSpan_", root}}) {
        const uint64_t values[] = {
            s.total_req,       s.start_span_err, s.no_parent_err,     s.invalid_trace_ctx_err,
            s.sample_out_span, s.batch_span,     s.low_trace_lvl_span};
        for (int i = 0; i < 7; ++i) {
            if (expected.size() > 1) expected += ",";
            expected += std::string("{\"StatsName\":\"") + prefix + names[i] +
                        "\",\"Num\":" + std::to_string(values[i]) + "}";
        }
    }
    expected += "]";
    EXPECT_EQ(ReplyOf({"get/lib-rix/stats"}), expected);
    rix::WorkflowRecorder::Reset();
}

// True when the two texts hold the same JSON value (object members in any order).
bool SameJson(const std::string& a, const std::string& b) {
    struct json* ja = json_from_string(a.c_str());
    struct json* jb = json_from_string(b.c_str());
    const bool same = ja->type != JSON_STRING && json_equal(ja, jb);
    json_destroy(ja);
    json_destroy(jb);
    return same;
}

TEST(CliLumoLinks, ReplyListsEveryLinkWithItsState) {
    EXPECT_EQ(LumoLinksJsonText({}), "[]");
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
    LumoClient::LinkStatusList links;
    if (boost::intrusive_ptr<LumoClient> client = LumoClient::GetInstance()) client->GetLinkStatus(links);
    EXPECT_EQ(ReplyOf({"get/lumo"}), LumoLinksJsonText(links));
    const AppctlResult extra = Appctl({"get/lumo", "x"});
    EXPECT_NE(extra.exitCode, 0);
}

TEST_F(CliServerTest, LibraryEnforcesArgumentRangesAndNames) {
    StartServer();
    LevelGuard guard;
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
        // Commands of subsystems that this agent does not serve yet.
        {{"get/vekclient"}, "\"get/vekclient\" is not a valid command"},
        {{"zema/reset"}, "\"zema/reset\" is not a valid command"},
        {{"simulate-snic-failover", "a", "b", "c", "d"}, "\"simulate-snic-failover\" is not a valid command"},
    };
    for (const auto& c : cases) {
        const AppctlResult r = Appctl(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args[0];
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
        snprintf(line, sizeof(line), "\n  %-23s %s\n", c.name, c.usage);
        EXPECT_NE(list.find(line), std::string::npos) << line << " in\n" << list;
    }
}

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
        SNUtilControl::SetNodePersona(c.persona);
        StartServer();
        smartnic::demux::library_log_level = LOG_LEVEL_INFO;
        const AppctlResult get = Appctl({"get/lib-sndemux/loglevel"});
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
        server_->Stop();
        ASSERT_TRUE(WaitUntil([&] { return server_->RefCount() == 1; }));
        server_.reset();
    }
}

TEST_F(CliServerTest, SocketIsOwnerOnlyAndRemovedOnStop) {
    // A stale socket file of an earlier run, and its staging directory, are replaced.
    ASSERT_EQ(mkdir((dir_ + "/.korvel-cli.staging").c_str(), 0755), 0);
    std::ofstream(socket_) << "stale";
    StartServer();

    struct stat st {};
    ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The staging directory only holds the library's own name for the socket, out of reach.
    struct stat staging {};
    ASSERT_EQ(lstat((dir_ + "/.korvel-cli.staging").c_str(), &staging), 0);
    EXPECT_EQ(staging.st_mode & 07777, 0700u);
    EXPECT_EQ(ReplyOf({"get/loglevel"}).rfind("{\"level\":", 0), 0u);

    server_->Stop();
    ASSERT_TRUE(WaitUntil([&] { return server_->RefCount() == 1; }));
    server_.reset();
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/.korvel-cli.staging"));
}

TEST_F(CliServerTest, MissingDirectoryLeavesTheAgentWithoutSocket) {
    SyslogCapture capture;
    socket_ = dir_ + "/absent/korvel-cli";
    server_ = new CliServer(socket_);
    server_->Run();  // returns at once
    EXPECT_FALSE(server_->IsRunning());
    const auto created =
        capture.MessagesContaining("Cannot create Korvel unixctl server: " + std::string(strerror(ENOENT)));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0].find("errorCode=\"OPS00302\""), std::string::npos) << created[0];

    server_->Stop();
    const auto stop = capture.MessagesContaining("unixctl client create failed");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_NE(stop[0].find("errorCode=\"OPS00301\""), std::string::npos) << stop[0];
}

TEST_F(CliServerTest, StopBeforeTheLoopStartsEndsIt) {
    SyslogCapture capture;
    server_ = new CliServer(socket_);
    server_->Stop();
    server_->Start();
    ASSERT_TRUE(WaitUntil([&] { return server_->RefCount() == 1; }));
    EXPECT_FALSE(server_->IsRunning());
    EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(CliServerTest, StopEndsTheLoopAndReleasesItsReference) {
    SyslogCapture capture;
    StartServer();
    EXPECT_EQ(server_->RefCount(), 2u);  // ours and the loop's work item
    server_->Stop();
    ASSERT_TRUE(WaitUntil([&] { return server_->RefCount() == 1; }));
    EXPECT_FALSE(server_->IsRunning());
    EXPECT_EQ(capture.MessagesContaining("Cli server terminated").size(), 1u);
    const AppctlResult r = Appctl({"get/loglevel"});
    EXPECT_NE(r.exitCode, 0);
}

TEST_F(CliServerTest, LaterServerOfTheProcessGetsTheRequests) {
    // The library keeps the first registration of each command for the life of the process;
    // requests after a restart must reach the new server, not the deleted one.
    LevelGuard guard;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        StartServer();
        net::library_log_level = round;
        EXPECT_EQ(ReplyOf({"get/lib-net/loglevel"}),
                  "Current Korvel net logging level is: " + ::LogLevelToName(round));
        server_->Stop();
        ASSERT_TRUE(WaitUntil([&] { return server_->RefCount() == 1; }));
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
    strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Garbage that is not JSON-RPC closes only that connection.
    const int bad = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(bad, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(write(bad, "}}}{not json\n", 13), 13);
    EXPECT_EQ(ReplyOf({"get/lib-rpc/loglevel"}).rfind("Current Korvel rpc logging level is: ", 0), 0u);
    close(bad);
    close(idle);
    EXPECT_TRUE(server_->IsRunning());
}

TEST_F(CliServerTest, ClientThatHangsUpBeforeTheReplyDoesNotKillTheAgent) {
    StartServer();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    const std::string request = "{\"method\":\"get/lib-rix/stats\",\"params\":[],\"id\":1}";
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
    for (const auto& c : cases) {
        EXPECT_EQ(LogLevelFromName(c.name), c.log) << c.name;
        EXPECT_EQ(TraceLevelFromName(c.name), c.trace) << c.name;
        if (c.trace >= 0) {
            EXPECT_EQ(TraceLevelToName(c.trace), c.name);
        }
    }
    for (int outside : {-1, 5, 255}) EXPECT_EQ(TraceLevelToName(outside), "") << outside;
}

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
        std::vector<const char*> argv = {"simulate-snic-failover"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(FailoverArgumentError(static_cast<int>(argv.size()), argv.data()), c.error);
    }
}

}  // namespace
}  // namespace zem::Korvel
