// Util::WriteFileWhole and Util::OpenCheckedDirectory on real folders: a link at the file's place
// is replaced and its target left alone, the levels of the folder are checked one by one (links
// of root followed, links and levels of another user refused), a write that cannot finish leaves
// the old file, and writers of one file at once never share the new file beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/util/safe_file.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Util::FileWrite;
using zem::test_support::TempDir;

std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `dir`.
std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

TEST(WriteFileWhole, ALinkAtThePathIsReplacedAndItsTargetLeftAlone) {
    TempDir dir("safe-file");
    const std::string victim = dir.Write("victim", "not the agent's to change");
    const std::string path = dir.Path("kafka-broker-cert-korvel.pem");
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    std::string error;
    ASSERT_EQ(Util::WriteFileWhole(path, "-----BEGIN CERTIFICATE-----\n", 0600, error), FileWrite::kWritten)
        << error;
    EXPECT_EQ(Text(victim), "not the agent's to change");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(Text(path), "-----BEGIN CERTIFICATE-----\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A longer old file is replaced whole, and nothing is left beside it.
    ASSERT_EQ(Util::WriteFileWhole(path, "short", 0600, error), FileWrite::kWritten) << error;
    EXPECT_EQ(Text(path), "short");
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"kafka-broker-cert-korvel.pem", "victim"}));
}

// Each level of the folder: a link of root is followed (as the host's /var/run is), relative or
// not; a link of another user, a level of another user and one others may write to without the
// sticky bit refuse the write; a sticky level others may write to is passed.
TEST(WriteFileWhole, EveryLevelOfTheFolderIsChecked) {
    TempDir dir("safe-levels");
    const auto made = [&](const std::string& name, mode_t mode, uid_t owner) {
        const std::string path = dir.Path(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    };
    made("real", 0755, 0);
    made("real/etc", 0755, 0);
    made("shared", 01777, 0);
    made("open", 0777, 0);
    made("theirs", 0755, 4321);
    ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("run").c_str()), 0);
    ASSERT_EQ(::symlink("../real/etc", dir.Path("shared/relative").c_str()), 0);
    ASSERT_EQ(::symlink(dir.Path("real/etc").c_str(), dir.Path("shared/planted").c_str()), 0);
    ASSERT_EQ(::lchown(dir.Path("shared/planted").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::symlink(dir.Path("loop").c_str(), dir.Path("loop").c_str()), 0);
    struct Case {
        std::string path;
        FileWrite result;
        std::string written;  // where the content lands, when it is written
    };
    const std::vector<Case> cases = {
        {dir.Path("run/etc/a.bin"), FileWrite::kWritten, dir.Path("real/etc/a.bin")},
        {dir.Path("shared/relative/b.bin"), FileWrite::kWritten, dir.Path("real/etc/b.bin")},
        {dir.Path("shared/c.bin"), FileWrite::kWritten, dir.Path("shared/c.bin")},
        {dir.Path("shared/planted/d.bin"), FileWrite::kNotOpened, dir.Path("real/etc/d.bin")},
        {dir.Path("theirs/e.bin"), FileWrite::kNotOpened, dir.Path("theirs/e.bin")},
        {dir.Path("open/f.bin"), FileWrite::kNotOpened, dir.Path("open/f.bin")},
        {dir.Path("missing/g.bin"), FileWrite::kNotOpened, ""},
        {dir.Path("loop/h.bin"), FileWrite::kNotOpened, ""},
        {dir.Path("real/../real/i.bin"), FileWrite::kNotOpened, dir.Path("real/i.bin")},
        {"relative/j.bin", FileWrite::kNotOpened, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(Util::WriteFileWhole(c.path, "content", 0644, error), c.result);
        EXPECT_EQ(error.empty(), c.result == FileWrite::kWritten) << error;
        if (!c.written.empty()) {
            EXPECT_EQ(std::filesystem::exists(c.written), c.result == FileWrite::kWritten) << error;
        }
    }
}

// The walk the live-trace capture folder uses: no link at all, missing levels made.
TEST(OpenCheckedDirectory, RefusingLinksMakesTheMissingLevelsAndNothingThroughALink) {
    TempDir dir("safe-walk");
    ASSERT_EQ(::mkdir(dir.Path("real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("top").c_str()), 0);
    const Util::DirectoryWalk walk{Util::DirectoryLinks::kRefuse, true};
    std::string error;
    const int fd = Util::OpenCheckedDirectory(dir.Path("a/b/c"), walk, error);
    ASSERT_GE(fd, 0) << error;
    ::close(fd);
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path("a/b/c")));
    EXPECT_EQ(Util::OpenCheckedDirectory(dir.Path("top/new"), walk, error), -1);
    EXPECT_NE(error.find("top is a link or not a directory"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir.Path("real/new")));
}

// The old file stays when the new one cannot take its place (a folder is in the way), and the
// new one is removed.
TEST(WriteFileWhole, AWriteThatCannotFinishLeavesTheOldFile) {
    TempDir dir("safe-cut");
    std::filesystem::create_directories(dir.Path("busy/inside"));
    std::string error;
    EXPECT_EQ(Util::WriteFileWhole(dir.Path("busy"), "new", 0644, error), FileWrite::kNotWritten);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"busy"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path("busy/inside")));
}

// Two threads replace one file at once: every write succeeds, the file ends as one of them
// wrote it, whole, and nothing is left beside it.
TEST(WriteFileWhole, WritersOfOneFileAtOnceNeverShareTheNewFile) {
    TempDir dir("safe-race");
    const std::string path = dir.Path("hs_backing_msgs.bin");
    const std::string a(65536, 'a'), b(65536, 'b');
    int failedA = 0, failedB = 0;
    auto writer = [&](const std::string& content, int* failed) {
        for (int i = 0; i < 200; ++i) {
            std::string error;
            if (Util::WriteFileWhole(path, content, 0644, error) != FileWrite::kWritten) ++*failed;
        }
    };
    std::thread first(writer, std::cref(a), &failedA);
    std::thread second(writer, std::cref(b), &failedB);
    first.join();
    second.join();
    EXPECT_EQ(failedA + failedB, 0);
    const std::string text = Text(path);
    EXPECT_TRUE(text == a || text == b) << text.size();
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"hs_backing_msgs.bin"}));
}

}  // namespace
