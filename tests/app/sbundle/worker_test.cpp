// The worker and status-check loops end to end: real collect and upload scripts, the simulated
// HTTPS upload server and SSH file server, on the manual clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/sbundle/execute_cmd.h"
#include "app/sbundle/sbundle_codes.h"
#include "app/sbundle/upload_request.h"
#include "framework/health/health_agent_reporting.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/hvia/health_agent.h"
#include "tests/app/sbundle/sbundle_harness.h"
#include "tests/app/sbundle/sbundle_peers.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/script_peer.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel::testing {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::ScriptPeer;

// Drives a worker and its status-check loop through the harness h. A test starts h, hands in a
// request with Generate, moves the manual clock by one pass and reads the result with Status or
// State. The request text is the list of directives the test collect script obeys: size sets the
// bundle's bytes, wait names a gate file, exit and signal set how it ends, hang keeps it running.
class SbundleWorker : public ::testing::Test {
  protected:
    void SetUp() override { Logger::logLevel = LOG_LEVEL_DEBUG; }

    // The filter, number and flag set here reappear in ExpectedBundle, so a test that compares the
    // bundle also shows that they reached the collect script.
    sb::BundleGenerationRequestMsg ToManager(const std::string& id, const std::string& script,
                                             const UploadServer& server) {
        sb::BundleGenerationRequestMsg r;
        r.set_request(script);
        r.set_generate_id(id);
        r.set_content_filter(sb::BundleGenerationRequestMsg::EAL4_AUDIT);
        r.set_collect_number(3);
        r.set_collect_flag(true);
        auto* m = r.mutable_manager_info();
        m->set_address("127.0.0.1");
        m->set_port(server.port);
        m->set_thumbprint(server.thumbprint);
        return r;
    }
    // Leaves the filter, number and flag unset, so a bundle from this request is expected with
    // DEFAULT, 0 and false. The password can be replaced to make the login fail.
    sb::BundleGenerationRequestMsg ToFileServer(const std::string& id, const std::string& script,
                                                const FileServer& server,
                                                sb::FileTransferProtocolMsg::Protocol proto,
                                                const std::string& password = kPassword) {
        sb::BundleGenerationRequestMsg r;
        r.set_request(script);
        r.set_generate_id(id);
        r.mutable_manager_info()->set_address("127.0.0.1");
        auto* f = r.mutable_file_server_info();
        f->set_address("127.0.0.1");
        f->set_port(server.port);
        f->set_directory("/bundles");
        f->mutable_protocol()->set_protocol(proto);
        f->mutable_protocol()->set_ssh_fingerprint(server.fingerprint);
        f->mutable_protocol()->mutable_auth_info()->set_username("bob");
        f->mutable_protocol()->mutable_auth_info()->set_password(password);
        return r;
    }

    // Runs one accepted request through a whole pass and returns its final state.
    uint32_t RunPass(const std::string& id) {
        // Pass returns only when the pass is over, so a script that waits on a gate or hangs can't
        // be run this way. Those tests advance the clock themselves.
        h.Pass();
        return h.Status(id).body.status();
    }

    // The support-bundle text the health agent gets for the page now.
    std::string HealthText() {
        // The agent is one instance for the whole process. Its manual clock is switched on for
        // this question alone, and its records are cleared at the end, so a test can ask several
        // times and get the current text each time.
        hvia::HealthAgent& agent = hvia::HealthAgent::Instance();
        agent.UseManualClock(true);
        // Stays in place when no acknowledgement, metric or matching sub-metric comes back, so a
        // missing answer shows up as a mismatch in the caller's comparison.
        std::string text = "<none>";
        {
            HealthAgentReporting reporting(h.page, [] { return true; });
            reporting.Start();
            auto ask =
                std::make_shared<hvia::CollectMetricNotification>(HealthAgentReporting::kMetricName, 1);
            ask->id = "n-1";
            auto acks = agent.DeliverNotifications(HealthAgentReporting::kHandlerName, {ask}, 10s);
            if (acks && !acks->empty()) {
                auto ack = std::dynamic_pointer_cast<hvia::CollectMetricNotificationAck>((*acks)[0]);
                if (ack && ack->metric)
                    for (const auto& sub : ack->metric->sub_metrics())
                        if (sub.name() == "zem-korvel.supportBundleApp.status") text = sub.text_value();
            }
            reporting.Stop();
        }
        agent.ClearRecords();
        agent.UseManualClock(false);
        return text;
    }

    SbundleHarness h;
};

TEST_F(SbundleWorker, BundleGoesToTheManagerPolled5_6_7Then3) {
    UploadServer server(h.Dir("upload"));
    // While the server holds the upload, the UPLOADING state lasts long enough to be polled.
    server.Mode("hold");
    h.Start();
    EXPECT_EQ(HealthText(), "UP");
    // Only a path so far. The collect script waits until a file appears there, which the later
    // Write does, so the test decides when the collection ends.
    const std::string gate = h.Dir("collect-gate");
    const std::string script = "size=300000 wait=" + gate;

    // Generate already answers COLLECTING, while the record stays ACCEPTED until a pass picks the
    // request up.
    EXPECT_EQ(h.Generate(ToManager("g-1", script, server)).body.status(), SBUNDLE_COLLECTING);
    EXPECT_EQ(h.Status("g-1").body.status(), SBUNDLE_ACCEPTED);

    // Read before the clock moves, because both loops go back to sleep after a pass: calls + 2
    // then means that the worker and the status-check loop are both done. Read later, the count
    // could already include one of those sleeps and the wait would ask for one too many.
    const uint64_t calls = h.clock->SleepCalls();
    h.clock->Advance(kSbundlePassSeconds);
    ASSERT_TRUE(Eventually([&] { return h.State() == SBUNDLE_COLLECTING; }));
    EXPECT_EQ(h.Status("g-1").body.status(), SBUNDLE_COLLECTING);
    EXPECT_EQ(HealthText(), "PROCESSING");
    h.Write("collect-gate", "");
    ASSERT_TRUE(Eventually([&] { return h.State() == SBUNDLE_UPLOADING; }, 20s));
    EXPECT_EQ(h.Status("g-1").body.status(), SBUNDLE_UPLOADING);
    // The mode may change only after the server reports that it is holding. Changed earlier, the
    // upload could arrive in ok mode and never be held.
    ASSERT_FALSE(server.peer.WaitForLine("holding ").empty());
    server.Mode("ok");
    ASSERT_TRUE(h.clock->WaitForSleepCalls(calls + 2, 30000));

    SentReply done = h.Status("g-1");
    EXPECT_EQ(done.body.status(), SBUNDLE_UPLOADED_MANAGER);
    auto upload = ScriptPeer::Words(server.peer.WaitForLine("upload "));
    // Guards the indexes below: word 3 is the bundle's name as the status message gives it, word 4
    // the path where the server stored it.
    ASSERT_EQ(upload.size(), 5u);
    EXPECT_EQ(done.body.message(), "Bundle " + upload[3] + " uploaded to manager 127.0.0.1\n");
    EXPECT_EQ(ReadFile(upload[4]), ExpectedBundle(script, "EAL4_AUDIT", 3, true, 300000));
    EXPECT_TRUE(DirectoryEmpty(h.paths.targetDirectory)) << "the bundle was not removed";
    EXPECT_EQ(HealthText(), "UP");

    // Finished: a new request is taken again.
    EXPECT_EQ(h.Generate(ToManager("g-2", "size=10", server)).body.status(), SBUNDLE_COLLECTING);
}

TEST_F(SbundleWorker, BundleGoesToTheFileServerOverSftpAndScp) {
    test_support::SyslogCapture syslog;
    Logger::logLevel = LOG_LEVEL_DEBUG;
    const std::string passwordFile = h.Write("password", kPassword);
    FileServer server(h.Dir("files"), passwordFile);
    h.Start();
    for (auto proto : {sb::FileTransferProtocolMsg::SFTP, sb::FileTransferProtocolMsg::SCP}) {
        const std::string name = proto == sb::FileTransferProtocolMsg::SCP ? "scp" : "sftp";
        SCOPED_TRACE(name);
        // The server's lines pile up over both turns, so the search for this turn's upload starts
        // after those already there.
        const size_t from = server.peer.Lines().size();
        h.Generate(ToFileServer("g-" + name, "size=70000 link=1", server, proto));
        h.Pass();
        SentReply done = h.Status("g-" + name);
        EXPECT_EQ(done.body.status(), SBUNDLE_UPLOADED_FILE_SERVER);
        EXPECT_EQ(done.body.message().compare(0, 2, "FS"), 0) << done.body.message();
        auto upload = ScriptPeer::Words(server.peer.WaitForLine("upload " + name, 20s, from));
        ASSERT_EQ(upload.size(), 4u);
        EXPECT_EQ(upload[2], "70000");
        const std::string stored = upload[3];
        // The 9 is the length of "/bundles/", the directory from ToFileServer with its closing
        // slash, so the comparison covers the root and the whole directory.
        EXPECT_EQ(stored.compare(0, server.root.size() + 9, server.root + "/bundles/"), 0) << stored;
        // The link's own name is the uri's file name; its target's bytes were sent.
        EXPECT_NE(stored.find("link-sbundle-"), std::string::npos) << stored;
        EXPECT_EQ(ReadFile(stored), ExpectedBundle("size=70000 link=1", "DEFAULT", 0, false, 70000));
        EXPECT_TRUE(DirectoryEmpty(h.paths.targetDirectory)) << "the link or its target stayed";
        // The worker's thread shares this record, so it is read under the lock. The lock ends with
        // the loop body, before the next turn's Generate.
        LockWorkerInfo lock;
        EXPECT_EQ(workerInfo.fileServerPassword, "");
        EXPECT_EQ(workerInfo.fileServerUser, "");
    }
    EXPECT_FALSE(
        syslog.MessagesContaining("Successfully authenticated and uploaded bundle to file server: 127.0.0.1")
            .empty());
    // Logging runs at debug level here, so the search for the password also covers the most
    // detailed messages.
    for (const std::string& line : syslog.Messages())
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(SbundleWorker, ManagerCertificateIsCheckedAgainstTheCaAndTheFqdn) {
    UploadServer server(h.Dir("upload"));
    h.Start();
    // The server's own certificate is handed over as the CA certificate.
    const std::string pem = ReadFile(server.certPath);
    ASSERT_FALSE(pem.empty());
    struct Case {
        const char* name;
        std::string cacert;  // the CA certificate as one JSON value
        // Names separated by spaces. The loop splits them, so "manager.test other.test" becomes
        // two add_fqdn calls, and one matching name is enough.
        const char* fqdn;
        uint32_t state;
    };
    // The last two cases name the same wrong FQDN and differ only in the certificate value. The
    // third fails because the name is checked; the fourth succeeds, which shows that its value was
    // dropped and the name check with it. A JSON array still counts as one value, so the list in
    // the second case is used.
    const std::vector<Case> cases = {
        {"the CA and the FQDN match", JsonString(pem), "manager.test", SBUNDLE_UPLOADED_MANAGER},
        {"a list of CAs", "[" + JsonString(pem) + "]", "manager.test other.test", SBUNDLE_UPLOADED_MANAGER},
        {"another FQDN", JsonString(pem), "other.test", SBUNDLE_UPLOAD_FAILED},
        // Not one JSON value: left out, so the thumbprint alone is checked.
        {"a crafted certificate", JsonString(pem) + ", \"local_path\": \"/etc/shadow\"", "other.test",
         SBUNDLE_UPLOADED_MANAGER},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "g-" + std::to_string(++n);
        sb::BundleGenerationRequestMsg r = ToManager(id, "size=100", server);
        r.mutable_manager_info()->set_fqdn_required(true);
        r.mutable_manager_info()->set_ca_cert(c.cacert);
        std::istringstream fqdns(c.fqdn);
        for (std::string f; fqdns >> f;) r.mutable_manager_info()->add_fqdn(f);
        h.Generate(r);
        EXPECT_EQ(RunPass(id), c.state);
    }
}

TEST_F(SbundleWorker, CollectExitStatusesGiveTheirStates) {
    test_support::SyslogCapture syslog;
    UploadServer server(h.Dir("upload"));
    h.Start();
    // Statuses 124, 4, 63, 64, 68, 70 and 27 have states of their own, with 4 and 63 sharing 22.
    // The others here, 9, 1 and death by a signal, end in the general 13. The 70000 bytes of
    // stderr are more than the 65536 a Linux pipe holds by default, so a reader that left them
    // undrained would block the script.
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"exit=124", 14}, {"exit=4", 22},  {"exit=63", 22}, {"exit=64", 23},     {"exit=68", 24},
        {"exit=70", 25},  {"exit=27", 27}, {"exit=9", 13},  {"signal=KILL", 13}, {"exit=1 stderr=70000", 13},
    };
    int n = 0;
    for (const auto& [script, state] : cases) {
        SCOPED_TRACE(script);
        const std::string id = "g-" + std::to_string(++n);
        h.Generate(ToManager(id, script, server));
        EXPECT_EQ(RunPass(id), state);
        EXPECT_EQ(h.page->support_bundle_status.load(), SUPPORT_BUNDLE_LAST_COLLECTION_FAILED);
    }
    EXPECT_EQ(HealthText(), "LAST_COLLECTION_FAILED");
    EXPECT_EQ(syslog.MessagesContaining("Bundle request failed, rc: ").size(), cases.size());
    // Only the script killed by a signal has no exit status and is logged as -1. The exit=1 case
    // logs a plain 1, which this text doesn't match.
    EXPECT_EQ(syslog.MessagesContaining("Bundle request failed, rc: -1").size(), 1u);
    // An empty result means that no such line came within the 100 ms.
    EXPECT_TRUE(server.peer.WaitForLine("upload ", 100ms).empty()) << "a failed collection was uploaded";
}

TEST_F(SbundleWorker, UploadFailuresGiveTheirStates) {
    test_support::SyslogCapture syslog;
    Logger::logLevel = LOG_LEVEL_DEBUG;
    UploadServer server(h.Dir("upload"));
    const std::string passwordFile = h.Write("password", kPassword);
    FileServer files(h.Dir("files"), passwordFile);
    h.Start();
    struct Case {
        const char* name;
        std::string mode;  // of the upload server
        sb::BundleGenerationRequestMsg request;
        uint32_t state;
    };
    // The requests are built without ids; the loop gives each its own just before Generate.
    sb::BundleGenerationRequestMsg wrongThumb = ToManager("", "size=100", server);
    wrongThumb.mutable_manager_info()->set_thumbprint(std::string(64, '0'));
    sb::BundleGenerationRequestMsg wrongKey =
        ToFileServer("", "size=100", files, sb::FileTransferProtocolMsg::SFTP);
    wrongKey.mutable_file_server_info()->mutable_protocol()->set_ssh_fingerprint("SHA256:AAAA");
    // The mode matters only to the requests for the manager; those for the file server leave it at
    // ok. A refused login is the one failure here with a state of its own, the others share
    // SBUNDLE_UPLOAD_FAILED.
    std::vector<Case> cases = {
        {"refused", "refuse", ToManager("", "size=100", server), SBUNDLE_UPLOAD_FAILED},
        {"closed mid-body", "close-mid", ToManager("", "size=200000", server), SBUNDLE_UPLOAD_FAILED},
        {"stalled", "stall", ToManager("", "size=100", server), SBUNDLE_UPLOAD_FAILED},
        {"wrong thumbprint", "ok", wrongThumb, SBUNDLE_UPLOAD_FAILED},
        {"wrong host key", "ok", wrongKey, SBUNDLE_UPLOAD_FAILED},
        {"login refused", "ok",
         ToFileServer("", "size=100", files, sb::FileTransferProtocolMsg::SCP, "wrong-password"),
         SBUNDLE_UPLOAD_EXIT_4},
        {"file server gone", "ok", ToFileServer("", "size=100", files, sb::FileTransferProtocolMsg::SFTP),
         SBUNDLE_UPLOAD_FAILED},
    };
    // Stays in scope through the loop, since the last case connects to its port.
    test_support::RefusingPort gone;
    ASSERT_TRUE(gone.ok());
    // This relies on "file server gone" being the last case. A case added after it would get the
    // refusing port instead.
    cases.back().request.mutable_file_server_info()->set_port(gone.port());
    int n = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Mode(c.mode);
        const std::string id = "g-" + std::to_string(++n);
        c.request.set_generate_id(id);
        h.Generate(c.request);
        EXPECT_EQ(RunPass(id), c.state);
        EXPECT_EQ(h.page->support_bundle_status.load(), SUPPORT_BUNDLE_LAST_UPLOAD_FAILED);
        // The bundle is removed after a failed upload too, so nothing piles up from one case to
        // the next.
        EXPECT_TRUE(DirectoryEmpty(h.paths.targetDirectory));
    }
    server.Mode("ok");
    EXPECT_EQ(HealthText(), "LAST_UPLOAD_FAILED");
    EXPECT_TRUE(server.peer.WaitForLine("upload ", 100ms).empty());
    EXPECT_EQ(syslog.MessagesContaining("Bundle upload failed, rc: ").size(), cases.size());
    // The comma ends the number, so a code such as 40 would not match.
    EXPECT_FALSE(syslog.MessagesContaining("Bundle upload failed, rc: 4,").empty());
    for (const std::string& line : syslog.Messages())
        EXPECT_EQ(line.find("wrong-password"), std::string::npos) << line;
}

TEST_F(SbundleWorker, OnlyAReportStartingWithFsMeansTheFileServer) {
    // The position decides: "FS: stored" has FS at offset 0 and means the file server, while " FS"
    // has it at offset 1 and counts as the manager.
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"FS: stored", SBUNDLE_UPLOADED_FILE_SERVER},
        {"uploaded, FS later", SBUNDLE_UPLOADED_MANAGER},
        {" FS", SBUNDLE_UPLOADED_MANAGER},
        {"", SBUNDLE_UPLOADED_MANAGER},
    };
    int n = 0;
    for (const auto& [report, state] : cases) {
        SCOPED_TRACE(report);
        // Each case needs its own worker, because the upload script is replaced before Start.
        SbundleHarness local;
        // The script reads its input to the end before it reports, so the worker can write the
        // whole request without meeting a closed pipe. JsonString supplies the quotes and escapes,
        // which Python reads as a string literal.
        local.paths.uploadScript = local.Write(
            "upload.py", "import sys\nsys.stdin.read()\nsys.stdout.write(" + JsonString(report) + ")\n");
        local.Start();
        const std::string id = "g-" + std::to_string(++n);
        // Names neither a manager nor a file server, so the final state can come only from what
        // the script reports.
        sb::BundleGenerationRequestMsg r;
        r.set_generate_id(id);
        r.set_request("size=5");
        local.Generate(r);
        local.Pass();
        SentReply done = local.Status(id);
        EXPECT_EQ(done.body.status(), state);
        EXPECT_EQ(done.body.message(), report);
    }
}

TEST_F(SbundleWorker, CancelWhileCollectingDropsTheBundleWithoutUpload) {
    UploadServer server(h.Dir("upload"));
    h.Start();
    const std::string gate = h.Dir("gate");
    h.Generate(ToManager("g-1", "size=1000 wait=" + gate, server));
    const uint64_t calls = h.clock->SleepCalls();
    h.clock->Advance(kSbundlePassSeconds);
    ASSERT_TRUE(Eventually([&] { return h.State() == SBUNDLE_COLLECTING; }));
    // Cancelling only marks the request. The collect script keeps waiting at its gate, and the
    // worker turns the mark into CANCELLED once the script has ended.
    EXPECT_EQ(h.Cancel("g-1").body.status(), SBUNDLE_CANCEL_REQUESTED);
    EXPECT_EQ(h.Status("g-1").body.status(), SBUNDLE_CANCEL_REQUESTED);
    h.Write("gate", "");
    ASSERT_TRUE(h.clock->WaitForSleepCalls(calls + 2, 30000));
    EXPECT_EQ(h.Status("g-1").body.status(), SBUNDLE_CANCELLED);
    // A cancelled request returns the page to idle and doesn't count as a failed collection.
    EXPECT_EQ(h.page->support_bundle_status.load(), SUPPORT_BUNDLE_IDLE);
    EXPECT_TRUE(DirectoryEmpty(h.paths.targetDirectory));
    EXPECT_TRUE(server.peer.WaitForLine("upload ", 200ms).empty()) << "a cancelled bundle was uploaded";
}

TEST_F(SbundleWorker, UnpolledRequestExpiresAfter3000SecondsAndPollingRefreshesIt) {
    test_support::SyslogCapture syslog;
    UploadServer server(h.Dir("upload"));
    h.Start();
    const std::string gate = h.Dir("gate");
    h.Generate(ToManager("g-1", "size=10 wait=" + gate, server));
    uint64_t calls = h.clock->SleepCalls();
    h.clock->Advance(kSbundlePassSeconds);
    ASSERT_TRUE(Eventually([&] { return h.State() == SBUNDLE_COLLECTING; }));
    // Only the status-check loop pauses from here on, until the gate opens.
    auto step = [&](double seconds) {
        calls = h.clock->SleepCalls();
        h.clock->Advance(seconds);
        ASSERT_TRUE(h.clock->WaitForSleepCalls(calls + 1));
    };
    // Here calls is still the count from before the first advance. The loop has to be asleep again
    // before the clock moves on, or the next step would count the wrong pause.
    ASSERT_TRUE(h.clock->WaitForSleepCalls(calls + 1));
    h.Status("g-1");  // refreshed at accept + 5
    // Counted from the accept, this ends at 2995 s, 2990 s after the poll at 5 s. The poll that
    // follows moves the refresh to 2995 s, without which the next step would already be far too
    // late.
    ASSERT_NO_FATAL_FAILURE(step(2990));
    EXPECT_EQ(h.Status("g-1").body.status(), SBUNDLE_COLLECTING);  // refreshed again
    ASSERT_NO_FATAL_FAILURE(step(3000));
    // The clock is at 5995 s, exactly 3000 s after the last poll, and the limit must be exceeded.
    // State is used because it reads the record without refreshing it; a Status call here would
    // start the 3000 s again.
    EXPECT_EQ(h.State(), SBUNDLE_COLLECTING) << "exactly 3000 s is not yet too old";
    EXPECT_TRUE(syslog.MessagesContaining("No status message received").empty());
    // One more pass of 5 s makes the age 3005 s, so the loop asks for the cancel.
    ASSERT_NO_FATAL_FAILURE(step(kSbundlePassSeconds));
    EXPECT_EQ(h.State(), SBUNDLE_CANCEL_REQUESTED);
    EXPECT_EQ(syslog
                  .MessagesContaining(
                      "No status message received within last 3000.000000 seconds, canceling active request")
                  .size(),
              1u);
    h.Write("gate", "");
    ASSERT_TRUE(Eventually([&] { return h.State() == SBUNDLE_CANCELLED; }, 20s));
    EXPECT_TRUE(server.peer.WaitForLine("upload ", 200ms).empty());
}

// Stopped by the worker's own stop or by the agent's shutdown: either is no failure, so the cut
// script is one INFO line and nothing is logged as an ERROR.
TEST_F(SbundleWorker, StopDuringCollectionEndsTheScriptAndRecords13) {
    for (const bool byShutdown : {false, true}) {
        SCOPED_TRACE(byShutdown ? "the agent's shutdown" : "Stop");
        SbundleHarness harness;
        UploadServer server(harness.Dir("upload"));
        harness.Start();
        const std::string pidFile = harness.Dir("collect.pid");
        // With hang=1 the script never finishes by itself, so only a stop can end it. The pid file
        // tells the test which process to look for afterwards.
        harness.Generate(ToManager("g-1", "pid=" + pidFile + " hang=1", server));
        test_support::SyslogCapture log;
        harness.clock->Advance(kSbundlePassSeconds);
        // The file can exist before the pid is written to it, so the test also waits for content
        // before it parses the number.
        ASSERT_TRUE(
            Eventually([&] { return std::filesystem::exists(pidFile) && !ReadFile(pidFile).empty(); }));
        const pid_t pid = std::stoi(ReadFile(pidFile));
        const auto start = std::chrono::steady_clock::now();
        if (byShutdown) {
            Util::CloseShutdownPipe();
            // Waiting for the state before Stop shows that closing the pipe alone ended the
            // script.
            EXPECT_TRUE(Eventually([&] { return harness.State() == SBUNDLE_COLLECT_FAILED; }));
        }
        harness.Stop();
        // The script gets kScriptStopGraceMs to end after it is told to; the other 3000 ms are
        // slack for the rest of the stop.
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(kScriptStopGraceMs + 3000));
        EXPECT_EQ(harness.State(), SBUNDLE_COLLECT_FAILED);
        // Signal 0 delivers nothing and only asks whether the process exists. An unreaped child
        // would still count as existing, so -1 needs both its end and its reaping; waitpid then
        // confirms that no such child is left.
        EXPECT_EQ(kill(pid, 0), -1) << "the collect script still runs";
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the collect script was not reaped";
        EXPECT_EQ(log.Count("level=\"ERROR\""), 0u) << log.All();
        EXPECT_EQ(log.Count("stopped at shutdown"), 1u) << log.All();
        if (byShutdown) {
            // The shutdown pipe belongs to the whole process, so it is opened again for the tests
            // that follow.
            ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        }
    }
}

// A request that ends without an upload (its collection failed, it was cancelled, the worker
// stopped) leaves no file-server credentials in the record.
TEST_F(SbundleWorker, CredentialsAreWipedWhenNoUploadFollows) {
    const std::string passwordFile = h.Write("password", kPassword);
    FileServer server(h.Dir("files"), passwordFile);
    const auto sftp = sb::FileTransferProtocolMsg::SFTP;
    // True while either the user or the password is left. The lock lasts for this one call, so the
    // worker isn't kept waiting between checks.
    auto held = [] {
        LockWorkerInfo lock;
        return !workerInfo.fileServerPassword.empty() || !workerInfo.fileServerUser.empty();
    };
    h.Start();
    h.Generate(ToFileServer("g-1", "exit=4", server, sftp));
    // Shows that the credentials were stored at all; without it, the later checks for their
    // absence would prove nothing.
    ASSERT_TRUE(held());
    EXPECT_EQ(RunPass("g-1"), 22u);
    EXPECT_FALSE(held()) << "after a failed collection";

    const std::string gate = h.Dir("gate");
    h.Generate(ToFileServer("g-2", "size=1000 wait=" + gate, server, sftp));
    const uint64_t calls = h.clock->SleepCalls();
    h.clock->Advance(kSbundlePassSeconds);
    ASSERT_TRUE(Eventually([&] { return h.State() == SBUNDLE_COLLECTING; }));
    EXPECT_EQ(h.Cancel("g-2").body.status(), SBUNDLE_CANCEL_REQUESTED);
    // The cancel request alone doesn't wipe them. They go when the worker finishes the request
    // after the gate opens.
    EXPECT_TRUE(held());
    h.Write("gate", "");
    ASSERT_TRUE(h.clock->WaitForSleepCalls(calls + 2, 30000));
    EXPECT_EQ(h.Status("g-2").body.status(), SBUNDLE_CANCELLED);
    EXPECT_FALSE(held()) << "after a cancel during the collection";

    const std::string pidFile = h.Dir("collect.pid");
    h.Generate(ToFileServer("g-3", "pid=" + pidFile + " hang=1", server, sftp));
    h.clock->Advance(kSbundlePassSeconds);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(pidFile) && !ReadFile(pidFile).empty(); }));
    EXPECT_TRUE(held());
    h.Stop();
    EXPECT_EQ(h.State(), SBUNDLE_COLLECT_FAILED);
    EXPECT_FALSE(held()) << "after a stop during the collection";
    EXPECT_TRUE(server.peer.WaitForLine("upload ", 100ms).empty());
}

// Stopped before its pass, an accepted request keeps no credentials either.
TEST_F(SbundleWorker, StopWipesTheCredentialsOfAnAcceptedRequest) {
    FileServer server(h.Dir("files"), h.Write("password", kPassword));
    h.Start();
    // The clock is not moved after this, so no pass takes the request, and the wiping has to come
    // from Stop itself.
    h.Generate(ToFileServer("g-1", "size=10", server, sb::FileTransferProtocolMsg::SCP));
    ASSERT_EQ(h.State(), SBUNDLE_ACCEPTED);
    h.Stop();
    LockWorkerInfo lock;
    EXPECT_EQ(workerInfo.fileServerPassword, "");
    EXPECT_EQ(workerInfo.fileServerUser, "");
}

}  // namespace
}  // namespace zem::Korvel::testing
