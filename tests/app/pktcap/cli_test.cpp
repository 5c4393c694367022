// The operator's packet-capture commands on a real CLI server, driven through its socket by
// ovs-appctl, over a running PktCapApp with the simulated capture tools and Debian's tcpdump.
#include "app/pktcap/pktcap_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <boost/intrusive_ptr.hpp>

#include "framework/cli/cli_server.h"
#include "framework/platform_info.h"
#include "framework/workgroup/framework_work_group.h"
#include "openvswitch/json.h"
#include "platform/metrics/metric_registry.h"
#include "tests/app/pktcap/pcap_samples.h"
#include "tests/app/pktcap/pktcap_app_harness.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel::testing {
namespace {

using test_support::AppctlResult;
using test_support::Eventually;

// True when `text` parses to the same JSON value as `expected` (object members in any order).
bool SameJson(const std::string& text, const std::string& expected) {
    struct json* a = json_from_string(text.c_str());
    struct json* b = json_from_string(expected.c_str());
    const bool same = a->type != JSON_STRING && json_equal(a, b);
    json_destroy(a);
    json_destroy(b);
    return same;
}

class PktcapCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(test_support::AppctlPath().empty())
            << "ovs-appctl (openvswitch-common) is not installed";
        CreateFrameworkWorkGroup(metrics_);
        server_ = new CliServer(dir_.Path("korvel-cli"));
        ASSERT_TRUE(RegisterPktcapCliCommands(*server_));
        server_->Start();
        ASSERT_TRUE(Eventually([&] { return server_->IsRunning(); }));
    }
    void TearDown() override {
        server_->Stop();
        EXPECT_TRUE(Eventually([&] { return server_->RefCount() == 1; }))
            << "the CLI loop still holds the server";
        server_.reset();
        h_.reset();
        DestroyFrameworkWorkGroup();
    }

    AppctlResult Appctl(const std::vector<std::string>& args) {
        return test_support::RunAppctl(dir_.Path("korvel-cli"), args, dir_.path().string());
    }
    // The reply of a command that must succeed.
    std::string Ok(const std::vector<std::string>& args) {
        const AppctlResult r = Appctl(args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        return test_support::StripReplyNewline(r.out);
    }
    // The error text of a command that must fail.
    std::string Error(const std::vector<std::string>& args) {
        const AppctlResult r = Appctl(args);
        EXPECT_EQ(r.exitCode, 2) << args[0] << ": " << r.out;
        std::string err = r.err;
        while (!err.empty() && err.back() == '\n') err.pop_back();
        const std::string suffix = "\novs-appctl: " + dir_.Path("korvel-cli") + ": server returned an error";
        if (err.size() >= suffix.size() &&
            err.compare(err.size() - suffix.size(), suffix.size(), suffix) == 0)
            err.resize(err.size() - suffix.size());
        return err;
    }
    void Run() { h_ = std::make_unique<PktcapAppHarness>(); }
    void Replay(const std::vector<Packet>& packets) {
        const std::string src = h_->tools.Path("src.pcap");
        WritePcap(src, packets);
        h_->tools.SetCapture(R"({"replay": ")" + src + R"("})");
    }

    test_support::TempDir dir_{"pktcap-cli"};
    metrics::MetricRegistry metrics_;
    boost::intrusive_ptr<CliServer> server_;
    std::unique_ptr<PktcapAppHarness> h_;
};

TEST_F(PktcapCliTest, RowsFollowTheirNeighbourAndAnswerWhenNotRunning) {
    const std::vector<std::string> names = server_->CommandNames();
    auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_EQ(at("packet-capture/status"), at("get/lumo") + 1);
    const char* rows[] = {"packet-capture/status", "packet-capture/query", "packet-capture/list",
                          "packet-capture/get",    "packet-capture/start", "packet-capture/stop"};
    for (size_t i = 1; i < std::size(rows); ++i) EXPECT_EQ(at(rows[i]), at(rows[i - 1]) + 1) << rows[i];

    const std::string status = Ok({"packet-capture/status"});
    struct json* j = json_from_string(status.c_str());
    ASSERT_EQ(j->type, JSON_OBJECT) << status;
    EXPECT_EQ(json_boolean(static_cast<struct json*>(shash_find_data(json_object(j), "RUNNING_STATUS"))),
              false);
    EXPECT_EQ(json_integer(
                  static_cast<struct json*>(shash_find_data(json_object(j), "MAX_PACKET_CAPTURE_SESSIONS"))),
              2);
    EXPECT_EQ(json_integer(static_cast<struct json*>(shash_find_data(json_object(j), "DEFAULT_SNAPLEN"))),
              65535);
    json_destroy(j);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"packet-capture/list"},
             {"packet-capture/get", "s1"},
             {"packet-capture/stop", "s1"},
             {"packet-capture/start", "s1", "vnic", "1234", "dir", "in", "file", "/tmp/x"}})
        EXPECT_EQ(Error(args), "Not running") << args[0];
    EXPECT_EQ(Error({"packet-capture/query", "vnic"}), "Not implemented");
    // Six arguments are refused by the library itself.
    EXPECT_NE(Appctl({"packet-capture/start", "s1", "vnic", "1234", "dir", "in", "file"}).exitCode, 0);
}

TEST_F(PktcapCliTest, ACaptureIntoANamedFile) {
    Run();
    EXPECT_EQ(Ok({"packet-capture/list"}), "[]");
    h_->tools.SetCapture(R"({"stall": true})");
    const std::string target = dir_.Path("s1.pcap");
    const std::vector<std::string> start = {
        "packet-capture/start", "s1", "vnic", "1234", "dir", "in", "file", target};
    EXPECT_TRUE(SameJson(Ok(start), R"({"ID":"s1","VNIC":"1234"})"));
    EXPECT_EQ(Error(start), "invalid session id");
    EXPECT_TRUE(SameJson(Ok({"packet-capture/list"}), R"([{"ID":"s1","VNIC":"1234"}])"));
    EXPECT_TRUE(SameJson(Ok({"packet-capture/get", "s1"}), R"([{"ID":"s1","VNIC":"1234"}])"));
    EXPECT_EQ(Error({"packet-capture/get", "s2"}), "Session not found");
    pc::PktCapRequestMsg request;
    ASSERT_EQ(h_->app->GetSession("s1", &request), 0);
    EXPECT_EQ(request.cap_duration(), 600u);
    EXPECT_EQ(request.cap_mode(), 1u);
    EXPECT_EQ(request.direction(), 1u);
    const size_t sent = h_->Sent().size();
    EXPECT_EQ(Ok({"packet-capture/stop", "s1"}), "OK");
    ASSERT_TRUE(Eventually([&] { return h_->app->ListSessions().empty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(h_->Sent().size(), sent) << "a CLI file session is not reported";
    EXPECT_EQ(Error(start), "File " + target + " has existed");
    EXPECT_EQ(Error({"packet-capture/stop", "s1"}), "Session not found");

    // Replayed traffic through the filter into a second file: tcpdump -r finds the 10 matching packets.
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 30; ++i)
        packets.push_back({i % 3 == 0 ? Frame(1, 2, 40000, 80) : Frame(3, 4, 1, 22), 2000 + i, 0});
    Replay(packets);
    const std::string second = dir_.Path("s2.pcap");
    Ok({"packet-capture/start", "s2", "vnic", "1234", "dir", "in", "file", second, "--", "ip", "10.0.0.1",
        "port", "80"});
    ASSERT_TRUE(Eventually([&] { return h_->app->ListSessions().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(TcpdumpLines(second).size(), 10u);
}

TEST_F(PktcapCliTest, ArgumentsAndTheirRefusals) {
    Run();
    h_->tools.SetCapture(R"({"stall": true})");
    const std::string f = dir_.Path("a.pcap");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"s3", "pnic", "1", "dir", "in", "file", f}, "unknown cap type"},
        {{"s3", "vnic", "1234", "dir", "both", "file", f},
         R"(Bad argument: "both" Expected: "<input|output|dual>")"},
        {{"s3", "vnic", "1234", "way", "in", "file", f}, R"(Bad argument: "way" Expected: "dir")"},
        {{"s3", "vnic", "1234", "dir", "in", "pipe", f},
         R"(Bad argument: "pipe" Expected: "<file|stream-to>")"},
        {{"s3", "vnic", "1234", "dir", "in", "file", f, "duration"},
         R"(Bad argument: "duration" Expected: "--")"},
        {{"s5", "vnic", "1234", "dir", "in", "remote", "10.0.0.300"}, "Invalid Remote Ip: 10.0.0.300"},
        {{"s3", "vnic", "1234", "dir", "in", "file", f, "--", "bogus", "1"}, "general error"},
        {{"-s3", "vnic", "-1234", "dir", "in", "file", f}, "general error"},
    };
    for (Case& c : cases) {
        c.args.insert(c.args.begin(), "packet-capture/start");
        EXPECT_EQ(Error(c.args), c.error) << c.args[2];
    }
    EXPECT_TRUE(h_->app->ListSessions().empty());

    EXPECT_TRUE(
        SameJson(Ok({"packet-capture/start", "s4", "vnic", "1234", "dir", "in", "file", dir_.Path("z"), "--",
                     "duration", "30", "snaplen", "128", "vlan", "10", "unpaired"}),
                 R"({"ID":"s4","VNIC":"1234"})"));
    pc::PktCapRequestMsg request;
    ASSERT_EQ(h_->app->GetSession("s4", &request), 0);
    EXPECT_EQ(request.cap_duration(), 30u);
    EXPECT_EQ(request.snaplen(), 128u);
    ASSERT_EQ(request.params_size(), 1);
    EXPECT_EQ(request.params(0).name(), "vlan");
    EXPECT_EQ(request.params(0).value(), "10");
    // A stream to an IPv6 receiver is taken; a third session then finds the table full.
    EXPECT_TRUE(
        SameJson(Ok({"packet-capture/start", "s6", "vnic", "1234", "dir", "dual", "stream-to", "::1"}),
                 R"({"ID":"s6","VNIC":"1234"})"));
    EXPECT_EQ(Error({"packet-capture/start", "s8", "vnic", "1234", "dir", "in", "remote", "10.0.0.3"}),
              "max active session reached on host");
}

// The member `key` of the status reply, true or false.
bool StatusFlag(const std::string& status, const char* key) {
    struct json* j = json_from_string(status.c_str());
    bool value = false;
    if (j->type == JSON_OBJECT) {
        auto* member = static_cast<struct json*>(shash_find_data(json_object(j), key));
        value = member != nullptr && member->type == JSON_TRUE;
    }
    json_destroy(j);
    return value;
}

// Every direction word reaches the capture tool as its --dir word (read back from the tool's
// own log of its command lines).
TEST_F(PktcapCliTest, DirectionWordsReachTheCaptureTool) {
    Run();
    h_->tools.SetCapture(R"({"stall": true})");
    const std::string toolLog = h_->tools.Path("pktcap-sim.json.log");
    struct Case {
        const char* word;
        const char* dir;
    };
    std::vector<Case> cases = {{"in", "0"},   {"input", "0"},          {"rx", "0"},
                               {"out", "1"},  {"output", "1"},         {"tx", "1"},
                               {"dual", "2"}, {"inputAndOutput", "2"}, {"bidirection", "2"}};
    if (Util::IsUlvo65()) cases.resize(6);  // no dual capture there
    auto lines = [&] {
        std::ifstream in(toolLog);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("pktcap-yq ", 0) == 0) out.push_back(l);  // the port-id helper logs there too
        return out;
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const std::string id = "d" + std::to_string(++n);
        Ok({"packet-capture/start", id, "vnic", "1234", "dir", c.word, "file", dir_.Path(id + ".pcap")});
        ASSERT_TRUE(Eventually([&] { return lines().size() == n; }, std::chrono::seconds(10)));
        const std::string line = lines().back() + " ";
        EXPECT_NE(line.find(" --dir " + std::string(c.dir) + " "), std::string::npos) << line;
        EXPECT_EQ(Ok({"packet-capture/stop", id}), "OK");
        ASSERT_TRUE(Eventually([&] { return h_->app->ListSessions().empty(); }, std::chrono::seconds(10)));
    }
}

TEST_F(PktcapCliTest, StatusNamesTheRunningProbeTool) {
    Run();
    EXPECT_TRUE(StatusFlag(Ok({"packet-capture/status"}), "RUNNING_STATUS"));
    EXPECT_FALSE(StatusFlag(Ok({"packet-capture/status"}), "SKERRA_RUNNING"));
    test_support::ChildProcess skerra;
    ASSERT_TRUE(skerra.Start({h_->tools.Path("tarvex-skerra")}));
    EXPECT_TRUE(Eventually([&] { return StatusFlag(Ok({"packet-capture/status"}), "SKERRA_RUNNING"); }));
    skerra.Stop();
    EXPECT_FALSE(StatusFlag(Ok({"packet-capture/status"}), "SKERRA_RUNNING"));
}

// The local capture file the session wrote, as its log line names it.
std::string CaptureFileOf(const test_support::SyslogCapture& log, const std::string& session) {
    const std::string mark = "Session " + session + " Opened Local File ";
    for (const std::string& line : log.MessagesContaining(mark)) {
        std::string rest = line.substr(line.find(mark) + mark.size());
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
        return rest;
    }
    return "";
}

TEST_F(PktcapCliTest, ATargetCreatedMeanwhileIsNeverReplaced) {
    test_support::SyslogCapture log;
    log.AtLevel(LOG_LEVEL_DEBUG);
    Run();
    h_->tools.SetCapture(R"({"stall": true})");
    const std::string target = dir_.Path("race.pcap");
    Ok({"packet-capture/start", "s8", "vnic", "1234", "dir", "in", "file", target});
    dir_.Write("race.pcap", "someone else's file");
    EXPECT_EQ(Ok({"packet-capture/stop", "s8"}), "OK");
    ASSERT_TRUE(Eventually([&] { return h_->app->ListSessions().empty(); }, std::chrono::seconds(10)));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's file");
    // The capture is kept, and the error names where.
    const std::string kept = CaptureFileOf(log, "s8");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(log.Count("Session s8: capture kept in " + kept + ", it cannot be moved to " + target), 1u);
    struct stat st {};
    EXPECT_EQ(stat(kept.c_str(), &st), 0) << "the capture was deleted";
    EXPECT_EQ(st.st_size, 24);
    std::filesystem::remove(kept);
}

TEST_F(PktcapCliTest, ACaptureIsCopiedAcrossFileSystems) {
    test_support::SyslogCapture log;
    log.AtLevel(LOG_LEVEL_DEBUG);
    Run();
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 5; ++i) packets.push_back({Frame(1, 2, 40000, 80), 3000 + i, 0});
    Replay(packets);
    const std::string target = "/dev/shm/pktcap-cli-" + std::to_string(getpid()) + ".pcap";
    std::filesystem::remove(target);
    struct stat shm {
    }, tmp{};
    ASSERT_EQ(stat("/dev/shm", &shm), 0);
    ASSERT_EQ(stat(h_->tools.Path(".").c_str(), &tmp), 0);
    if (shm.st_dev == tmp.st_dev) GTEST_SKIP() << "/dev/shm and the capture folder share a file system";
    const size_t sent = h_->Sent().size();
    Ok({"packet-capture/start", "s7", "vnic", "1234", "dir", "out", "file", target});
    ASSERT_TRUE(Eventually([&] { return h_->app->ListSessions().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(TcpdumpLines(target).size(), 5u) << "the capture did not reach its target";
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string local = CaptureFileOf(log, "s7");
    ASSERT_FALSE(local.empty());
    EXPECT_FALSE(std::filesystem::exists(local)) << "the local copy stayed";
    EXPECT_EQ(h_->Sent().size(), sent);
    std::filesystem::remove(target);
}

}  // namespace
}  // namespace zem::Korvel::testing
