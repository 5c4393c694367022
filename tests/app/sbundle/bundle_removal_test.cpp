// Removing a pass's bundle: only a regular file in the target directory, and one link to one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/sbundle/temp_bundle_link_resource.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class BundleRemoval : public ::testing::Test {
  protected:
    void SetUp() override {
        target = root.Path("tmp");
        other = root.Path("elsewhere");
        fs::create_directories(target);
        fs::create_directories(other);
    }
    void Remove(const std::string& path) { TempBundleLinkResource resource(path, target); }

    test_support::TempDir root{"removal"};
    std::string target;
    std::string other;
};

TEST_F(BundleRemoval, FilesAndLinksInTheTargetDirectoryGo) {
    const std::string file = target + "/b.tgz";
    root.Write("tmp/b.tgz", "x");
    Remove(file);
    EXPECT_FALSE(Exists(file));

    // A link with its target, absolute or relative.
    for (bool absolute : {true, false}) {
        root.Write("tmp/t.tgz", "x");
        const std::string link = target + "/l.tgz";
        ASSERT_EQ(symlink(absolute ? (target + "/t.tgz").c_str() : "t.tgz", link.c_str()), 0);
        Remove(link);
        EXPECT_FALSE(Exists(link));
        EXPECT_FALSE(Exists(target + "/t.tgz"));
    }
    // Gone already, a dangling link, an empty path: no error.
    test_support::SyslogCapture syslog;
    Remove(target + "/missing.tgz");
    ASSERT_EQ(symlink((target + "/nothing").c_str(), (target + "/dangling").c_str()), 0);
    Remove(target + "/dangling");
    EXPECT_FALSE(Exists(target + "/dangling"));
    Remove("");
    EXPECT_TRUE(syslog.MessagesContaining("left in place").empty());
}

TEST_F(BundleRemoval, AnythingElseIsLeftAndLogged) {
    test_support::SyslogCapture syslog;
    const std::string outside = root.Write("elsewhere/precious", "keep");
    struct Case {
        std::string path;
        std::string link;  // made as a link to `path` inside the target directory when not empty
    };
    // A link in /tmp to a file elsewhere: neither the file nor (to keep the evidence) the link goes.
    ASSERT_EQ(symlink(outside.c_str(), (target + "/evil").c_str()), 0);
    Remove(target + "/evil");
    EXPECT_TRUE(Exists(outside));
    EXPECT_TRUE(Exists(target + "/evil"));
    // A relative link climbing out.
    ASSERT_EQ(symlink("../elsewhere/precious", (target + "/climb").c_str()), 0);
    Remove(target + "/climb");
    EXPECT_TRUE(Exists(outside));
    // A path outside the target directory, and one that climbs out of it.
    Remove(outside);
    Remove(target + "/../elsewhere/precious");
    EXPECT_TRUE(Exists(outside));
    // A directory, and a link to one, and a chain of links.
    fs::create_directories(target + "/dir");
    Remove(target + "/dir");
    EXPECT_TRUE(Exists(target + "/dir"));
    ASSERT_EQ(symlink("dir", (target + "/dirlink").c_str()), 0);
    Remove(target + "/dirlink");
    EXPECT_TRUE(Exists(target + "/dir"));
    root.Write("tmp/real", "x");
    ASSERT_EQ(symlink("real", (target + "/hop1").c_str()), 0);
    ASSERT_EQ(symlink("hop1", (target + "/hop2").c_str()), 0);
    Remove(target + "/hop2");
    EXPECT_TRUE(Exists(target + "/real"));
    EXPECT_TRUE(Exists(target + "/hop1"));
    EXPECT_EQ(syslog.MessagesContaining("left in place").size(), 7u);
}

}  // namespace
}  // namespace zem::Korvel
