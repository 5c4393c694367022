// Util::WriteFileWhole, Util::RemoveWrittenFile and Util::OpenCheckedDirectory on real folders:
// a link at the file's place is written through when it is root's and refused when it is another
// user's, the levels of the folder are checked one by one (links of root followed, links and
// levels of another user refused, a level of root's group passed), a mounted file is written in
// place, a write that cannot finish leaves the old file, writers of one file at once never share
// the new file beside it, a dead writer's new file goes, and a removal takes only what was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/util/safe_file.h"
#include "tests/fixtures/planted_link.h"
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

// A link at the file's own name: root's (the host keeping the file on another partition) is
// written through and stays, whether absolute, relative or one of a chain; another user's is
// refused and its target left alone, as is root's link into a folder of another user.
TEST(WriteFileWhole, ALinkAtTheNameIsFollowedOnlyWhenItIsRootsOrTheAgents) {
    TempDir dir("safe-file");
    std::filesystem::create_directories(dir.Path("part/etc"));
    std::filesystem::create_directories(dir.Path("theirs"));
    ASSERT_EQ(::chown(dir.Path("theirs").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::symlink(dir.Path("part/etc/host_config.bin").c_str(), dir.Path("host_config.bin").c_str()),
              0);
    ASSERT_EQ(::symlink("part/etc/mmode.bin", dir.Path("mmode.bin").c_str()), 0);
    ASSERT_EQ(::symlink("../part/etc/backing.bin", dir.Path("part/backing.bin").c_str()), 0);
    ASSERT_EQ(::symlink(dir.Path("part/backing.bin").c_str(), dir.Path("backing.bin").c_str()), 0);
    const std::string victim = dir.Write("victim", "not the agent's to change");
    ASSERT_TRUE(zem::test_support::PlantLink(victim, dir.Path("kafka-broker-cert-korvel.pem")));
    ASSERT_EQ(::symlink(dir.Path("theirs/zem-lumo.pid").c_str(), dir.Path("zem-lumo.pid").c_str()), 0);
    struct Case {
        std::string name;
        FileWrite result;
        std::string lands;  // where the content is then, and the refusal's text otherwise
    };
    const std::vector<Case> cases = {
        {"host_config.bin", FileWrite::kWritten, dir.Path("part/etc/host_config.bin")},
        {"mmode.bin", FileWrite::kWritten, dir.Path("part/etc/mmode.bin")},
        {"backing.bin", FileWrite::kWritten, dir.Path("part/etc/backing.bin")},
        {"kafka-broker-cert-korvel.pem", FileWrite::kNotOpened,
         "kafka-broker-cert-korvel.pem is a link of another user"},
        {"zem-lumo.pid", FileWrite::kNotOpened, "theirs belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Path(c.name);
        for (const std::string content : {"-----BEGIN CERTIFICATE-----\n", "short"}) {
            std::string error;
            Util::WrittenFile written;
            ASSERT_EQ(Util::WriteFileWhole(path, content, 0600, error, &written), c.result) << error;
            EXPECT_TRUE(std::filesystem::is_symlink(path));
            if (c.result != FileWrite::kWritten) {
                EXPECT_NE(error.find(c.lands), std::string::npos) << error;
                EXPECT_TRUE(written.empty());
                continue;
            }
            EXPECT_EQ(Text(c.lands), content);
            EXPECT_EQ(Text(path), content);
            struct stat st {};
            ASSERT_EQ(::stat(c.lands.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_TRUE(written.Is(st));
        }
    }
    EXPECT_EQ(Text(victim), "not the agent's to change");
    EXPECT_FALSE(std::filesystem::exists(dir.Path("theirs/zem-lumo.pid")));
    // Nothing is left beside any of them.
    EXPECT_EQ(Entries(dir.Path("part/etc")),
              (std::set<std::string>{"host_config.bin", "mmode.bin", "backing.bin"}));
}

// A plain file is replaced whole, its mode the one given, and nothing is left beside it.
TEST(WriteFileWhole, AFileIsReplacedWhole) {
    TempDir dir("safe-whole");
    const std::string path = dir.Write("kafka-broker-cert-korvel.pem", "an older and longer certificate");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::string error;
    ASSERT_EQ(Util::WriteFileWhole(path, "short", 0600, error), FileWrite::kWritten) << error;
    EXPECT_EQ(Text(path), "short");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"kafka-broker-cert-korvel.pem"}));
}

// Each level of the folder: a link of root is followed (as the host's /var/run is), relative or
// not; a link of another user, a level of another user and one others (or another group) may
// write to without the sticky bit refuse the write; a sticky level others may write to and a
// level of the agent's own group that the group may write to are passed.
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
    made("rootgroup", 0775, 0);
    made("othergroup", 0775, 0);
    ASSERT_EQ(::chown(dir.Path("othergroup").c_str(), 0, 4321), 0);
    ASSERT_EQ(::chown(dir.Path("rootgroup").c_str(), ::geteuid(), ::getegid()), 0);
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
        {dir.Path("rootgroup/k.bin"), FileWrite::kWritten, dir.Path("rootgroup/k.bin")},
        {dir.Path("othergroup/l.bin"), FileWrite::kNotOpened, dir.Path("othergroup/l.bin")},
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

// A file the host mounted in place (a bind mount of another file) cannot be renamed over: it is
// written in place, whole, and stays mounted. In a mount namespace of a thread of its own.
TEST(WriteFileWhole, AMountedFileIsWrittenInPlace) {
    TempDir dir("safe-mount");
    const std::string source = dir.Write("source", "an older and longer configuration");
    const std::string path = dir.Write("host_config.bin", "");
    std::string error, text, left;
    FileWrite result = FileWrite::kNotOpened;
    bool mounted = false;
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return;
        mounted = true;
        result = Util::WriteFileWhole(path, "new", 0600, error);
        text = Text(path);
        for (const std::string& name : Entries(dir.path())) left += name + " ";
        ::umount2(path.c_str(), MNT_DETACH);
    });
    inside.join();
    if (!mounted) GTEST_SKIP() << "needs root to mount";
    EXPECT_EQ(result, FileWrite::kWritten) << error;
    EXPECT_EQ(text, "new");
    EXPECT_EQ(Text(source), "new");
    EXPECT_EQ(left, "host_config.bin source ");
}

// The new files of writers that died before their rename go at the next write; those of a
// process that runs (and of this one) stay, as does another user's.
TEST(WriteFileWhole, NewFilesOfDeadWritersAreRemoved) {
    TempDir dir("safe-leftover");
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child), self = std::to_string(::getpid());
    const std::string deadNew = ".hs_backing_msgs.bin." + dead + ".3.new";
    const std::string liveNew = ".hs_backing_msgs.bin.1.0.new";
    const std::string selfNew = ".hs_backing_msgs.bin." + self + ".999999.new";
    const std::string theirsNew = ".hs_backing_msgs.bin." + dead + ".4.new";
    const std::string otherFile = ".host_config.bin." + dead + ".0.new";
    for (const std::string& name : {deadNew, liveNew, selfNew, theirsNew, otherFile}) dir.Write(name, "part");
    ASSERT_EQ(::chown(dir.Path(theirsNew).c_str(), 4321, 4321), 0);
    std::string error;
    ASSERT_EQ(Util::WriteFileWhole(dir.Path("hs_backing_msgs.bin"), "whole", 0644, error),
              FileWrite::kWritten)
        << error;
    EXPECT_EQ(Entries(dir.path()),
              (std::set<std::string>{"hs_backing_msgs.bin", liveNew, selfNew, theirsNew, otherFile}));
}

// A removal takes the file a write left, through a root link at its name (the link stays), and
// nothing else: not a file put there since, not one reached through another user's link, and
// nothing when nothing was written.
TEST(RemoveWrittenFile, RemovesOnlyTheFileTheWriteLeft) {
    TempDir dir("safe-remove");
    std::filesystem::create_directories(dir.Path("store"));
    std::filesystem::create_directories(dir.Path("rootonly"));
    ASSERT_EQ(::symlink(dir.Path("store/kept.pem").c_str(), dir.Path("linked.pem").c_str()), 0);
    std::string error;
    Util::WrittenFile plain, linked, replaced;
    ASSERT_EQ(Util::WriteFileWhole(dir.Path("plain.pem"), "a", 0600, error, &plain), FileWrite::kWritten);
    ASSERT_EQ(Util::WriteFileWhole(dir.Path("linked.pem"), "b", 0600, error, &linked), FileWrite::kWritten);
    ASSERT_EQ(Util::WriteFileWhole(dir.Path("replaced.pem"), "c", 0600, error, &replaced),
              FileWrite::kWritten);
    // Root's own file, the same name, in a folder the agent never wrote to, and another user's
    // link to that folder.
    const std::string roots = dir.Write("rootonly/kafka-broker-cert-korvel.pem", "root's");
    ASSERT_TRUE(zem::test_support::PlantLink(dir.Path("rootonly"), dir.Path("planted")));
    ASSERT_EQ(::unlink(dir.Path("replaced.pem").c_str()), 0);
    dir.Write("replaced.pem", "put there since");
    struct Case {
        std::string path;
        Util::WrittenFile written;
        Util::FileRemoval result;
    };
    const std::vector<Case> cases = {
        {dir.Path("plain.pem"), plain, Util::FileRemoval::kRemoved},
        {dir.Path("plain.pem"), plain, Util::FileRemoval::kNotFound},
        {dir.Path("linked.pem"), linked, Util::FileRemoval::kRemoved},
        {dir.Path("replaced.pem"), replaced, Util::FileRemoval::kRefused},
        {dir.Path("planted/kafka-broker-cert-korvel.pem"), replaced, Util::FileRemoval::kRefused},
        {dir.Path("planted/kafka-broker-cert-korvel.pem"), Util::WrittenFile{}, Util::FileRemoval::kNotFound},
        {roots, Util::WrittenFile{}, Util::FileRemoval::kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Util::RemoveWrittenFile(c.path, c.written, error), c.result) << error;
        EXPECT_EQ(error.empty(), c.result == Util::FileRemoval::kRemoved) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Path("plain.pem")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.Path("linked.pem")));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("store/kept.pem")));
    EXPECT_EQ(Text(dir.Path("replaced.pem")), "put there since");
    EXPECT_EQ(Text(roots), "root's");
}

}  // namespace
