// The live-trace uploader with a recording upload script as a real child process: the request
// it writes, what happens to the local file, and when the completion runs.
#include "app/glimra/glimra_uploader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

namespace gl = tarvex::zem::glimra;
using namespace std::chrono_literals;

// A path that can't be opened yields an empty string instead of an error, so a request that was
// never written shows up as a failed comparison.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Test and child process talk through files in dir_: the test sets "exit" and "sleep", the script
// leaves "request" and "started". GoogleTest builds a new fixture for each test, so none of these
// carry over.
class GlimraUploaderTest : public ::testing::Test {
  protected:
    // The script reads stdin to its end before it writes anything, so the uploader has to close
    // the child's input. "started" is written after "request", so once it exists the request has
    // been taken in.
    void SetUp() override {
        // The script keeps its request and exits with the code in "exit" (sleeping first when
        // "sleep" exists).
        script_ = dir_.Write("upload.py",
                             "import os, sys, time\n"
                             "d = os.path.dirname(os.path.abspath(__file__))\n"
                             "open(os.path.join(d, 'request'), 'w').write(sys.stdin.read())\n"
                             "open(os.path.join(d, 'started'), 'w').write('1')\n"
                             "if os.path.exists(os.path.join(d, 'sleep')): time.sleep(30)\n"
                             "sys.exit(int(open(os.path.join(d, 'exit')).read()))\n");
        // The script opens "exit" unconditionally; without the file Python would end with a
        // traceback and code 1.
        dir_.Write("exit", "0");
        GlimraUploadTools tools;
        tools.python = "/usr/bin/python3";
        tools.uploadScript = script_;
        SetGlimraUploadTools(tools);
        file_ = dir_.Write("f.pcap", "pcap bytes");
    }
    // The tools are set outside the fixture object, so a default value is put back; otherwise a
    // later test would inherit the path of this test's script.
    void TearDown() override { SetGlimraUploadTools(GlimraUploadTools{}); }

    // Uses file_ as it is at the time of the call, so a test changes it beforehand. `calls` is
    // kept as a raw pointer and must outlive the uploader.
    boost::intrusive_ptr<GlimraUploader> Make(const std::string& generateId, uint32_t port,
                                              std::atomic<int>* calls) {
        auto barrier = std::make_shared<gl::GlimraBarrierMsg>();
        barrier->mutable_metadata()->set_session_id(42);
        // The quotes in the manager name make the request depend on JSON escaping: the expected
        // text holds mgr \"one\" with the backslashes.
        return boost::intrusive_ptr<GlimraUploader>(new GlimraUploader(
            file_, generateId, "mgr \"one\"", port, "AB:CD",
            [calls](const GlimraUploader::Barrier& b, const GlimraUploader::Response& r) {
                EXPECT_EQ(b->metadata().session_id(), 42u);
                EXPECT_FALSE(r);
                ++*calls;
                return 0;
            },
            barrier, nullptr, GlimraManagerUri(42, generateId)));
    }

    test_support::TempDir dir_{"glimra-up"};
    test_support::SyslogCapture log_;
    std::string script_;
    std::string file_;
};

TEST_F(GlimraUploaderTest, WritesTheRequestRemovesTheFileAndCompletesAlsoAfterAFailure) {
    struct Case {
        const char* exitCode;
        uint32_t port;
    };
    // Port 0 is written out like any other. As the ports differ, a "request" left by the first
    // case can't match in the second.
    for (const Case& c : {Case{"0", 443}, Case{"3", 0}}) {
        SCOPED_TRACE(c.exitCode);
        // The previous pass ended with the file deleted, so each case needs it written again.
        file_ = dir_.Write("f.pcap", "pcap bytes");
        dir_.Write("exit", c.exitCode);
        std::atomic<int> calls{0};
        // Run is expected to return only after the script has ended and the completion has run;
        // the checks below don't wait.
        Make("tok-9", c.port, &calls)->Run();
        // The comparison is byte for byte, including the line break after the manager_uri member
        // and the missing space after its colon.
        EXPECT_EQ(
            Read(dir_.Path("request")),
            std::string(R"({"local_path": ")") + file_ +
                R"(", "generate_id": "tok-9", "manager_info": {"manager_uri":"api/v1/glimras/42/capturefile/tok-9",)"
                "\n"
                R"("server": "mgr \"one\"", "port": )" +
                std::to_string(c.port) + R"(, "thumbprint": "AB:CD"}})");
        EXPECT_FALSE(std::filesystem::exists(file_));
        EXPECT_EQ(calls, 1);
    }
    EXPECT_TRUE(log_.MessagesContaining("tok-9").empty()) << "the generate id was logged";
    // The capture covers both cases, so the single line belongs to the run that exits with 3.
    EXPECT_EQ(log_.Count("ret=3, inStr: "), 1u);
    EXPECT_EQ(log_.Count("Failed to delete file"), 0u);
}

TEST_F(GlimraUploaderTest, StopWhileTheScriptRunsSkipsTheCompletion) {
    // Only the existence of "sleep" matters to the script, not its content.
    dir_.Write("sleep", "");
    std::atomic<int> calls{0};
    auto uploader = Make("tok", 1, &calls);
    // The lambda holds its own reference, which keeps the uploader alive for as long as the thread
    // runs.
    std::thread thread([uploader] { uploader->Run(); });
    // Stopping before this point could catch the uploader with no child running, which is a
    // different path.
    ASSERT_TRUE(test_support::Eventually([&] { return std::filesystem::exists(dir_.Path("started")); }));
    const auto start = std::chrono::steady_clock::now();
    uploader->RequestStop();
    // A repeated stop must change nothing: the log below still has a single ret=-1 line.
    uploader->RequestStop();
    thread.join();
    // The script would sleep for 30 s, so returning within 5 s shows that Run did not wait for it
    // to finish by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(uploader->Finished());
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(log_.Count("ret=-1"), 1u);
}

TEST_F(GlimraUploaderTest, MissingFileStillRunsTheScriptAndALinkIsNeverUploaded) {
    std::filesystem::remove(file_);
    std::atomic<int> calls{0};
    Make("tok", 1, &calls)->Run();
    EXPECT_TRUE(std::filesystem::exists(dir_.Path("request"))) << "the script did not run";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log_.Count("Failed to delete file"), 0u);

    // Cleared so that a "request" found later could only come from the second run.
    std::filesystem::remove(dir_.Path("request"));
    const std::string secret = dir_.Write("secret", "not for upload");
    ASSERT_EQ(::symlink(secret.c_str(), file_.c_str()), 0);
    Make("tok", 1, &calls)->Run();
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("request"))) << "the script ran for a link";
    // The counter is shared by both runs: one completion for the missing file, one for the link.
    EXPECT_EQ(calls, 2) << "the results are delivered all the same";
    EXPECT_TRUE(std::filesystem::exists(secret));
    // is_symlink examines the link itself, whereas exists would follow it; the link goes and its
    // target stays.
    EXPECT_FALSE(std::filesystem::is_symlink(file_));
}

TEST(GlimraCaptureDir, MadeOwnerOnlyAndRefusedWhenALink) {
    test_support::TempDir dir("glimra-dir");
    const std::string made = dir.Path("a/b/pktcap/");
    ASSERT_TRUE(PrepareGlimraCaptureDir(made));
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(made.c_str(), 0777);
    // An existing directory is accepted but brought back to 0700 after the chmod to 0777.
    ASSERT_TRUE(PrepareGlimraCaptureDir(made));
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::symlink(made.c_str(), dir.Path("link").c_str()), 0);
    // The target is a directory that was just accepted, so the refusal is due to the link alone.
    // With a trailing slash, ordinary path lookup would follow it.
    EXPECT_FALSE(PrepareGlimraCaptureDir(dir.Path("link") + "/"));
    EXPECT_FALSE(PrepareGlimraCaptureDir(dir.Write("file", "x") + "/"));
    EXPECT_FALSE(PrepareGlimraCaptureDir(dir.Path("link") + "/deeper/"));
}

// Every level is checked: a link in place of any level, a level of another user or one that
// others may write to without the sticky bit is refused, and nothing is made beyond it.
TEST(GlimraCaptureDir, EveryLevelIsChecked) {
    test_support::TempDir dir("glimra-levels");
    ASSERT_EQ(::mkdir(dir.Path("real").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.Path("real/pktcap").c_str(), 0700), 0);
    // 0755 differs from the 0700 that a prepared directory gets, so tightening the target through
    // a link would show in the last check.
    ASSERT_EQ(::chmod(dir.Path("real/pktcap").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("top").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.Path("mid").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.Path("real/pktcap").c_str(), dir.Path("mid/pktcap").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.Path("foreign").c_str(), 0755), 0);
    // Giving a directory to another user normally needs root; without that right the test stops
    // here.
    ASSERT_EQ(::chown(dir.Path("foreign").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::mkdir(dir.Path("open").c_str(), 0700), 0);
    // The umask filters mkdir's mode but not chmod's, so the write bits for others are set in a
    // separate step.
    ASSERT_EQ(::chmod(dir.Path("open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(dir.Path("shared").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.Path("shared").c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(dir.Path("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.Path("theirs").c_str(), 4321, 4321), 0);
    struct Case {
        std::string path;
        bool accepted;
        // Relative to the test directory and named by its real location: for top/new/pktcap the
        // level to look for is real/new, since top links to real.
        const char* made;  // a level that must not appear when refused
    };
    const std::vector<Case> cases = {
        {dir.Path("top") + "/pktcap/", false, nullptr},         // a link at an upper level
        {dir.Path("mid") + "/pktcap/", false, nullptr},         // a link at the last level
        {dir.Path("top") + "/new/pktcap/", false, "real/new"},  // nothing made through a link
        {dir.Path("foreign") + "/pktcap/", false, "foreign/pktcap"},
        {dir.Path("open") + "/pktcap/", false, "open/pktcap"},
        {dir.Path("theirs") + "/", false, nullptr},  // the last level is another user's
        {dir.Path("shared") + "/pktcap/", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PrepareGlimraCaptureDir(c.path), c.accepted);
        if (c.made != nullptr) {
            EXPECT_FALSE(std::filesystem::exists(dir.Path(c.made)));
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path("shared/pktcap").c_str(), &st), 0);
    // The mask 07777 also covers the sticky bit, so the new level must not take it over from its
    // 01777 parent.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(dir.Path("real/pktcap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "a link's target was changed";
}

}  // namespace
}  // namespace zem::Korvel
