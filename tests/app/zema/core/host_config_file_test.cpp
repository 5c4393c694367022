// The host-config file: a round trip, the failures of each step with their codes, a write that
// cannot complete leaving the stored configuration whole, and the checksum.
#include "app/zema/core/host_config_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/planted_link.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

using test_support::SyslogCapture;
using test_support::TempDir;
namespace sw = tarvex::zem::switching;

// The names in the folder, sorted.
std::vector<std::string> Entries(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

sw::HostConfigMsg Config(const std::string& host) {
    sw::HostConfigMsg msg;
    msg.set_transport_node_id("tn-1");
    msg.set_host_id(host);
    msg.set_body(std::string(200, 'b'));
    return msg;
}

TEST(HostConfigFileTest, WrittenConfigurationReadsBackWhole) {
    SyslogCapture log;
    TempDir dir;
    const std::string path = dir.Path("host_config.bin");
    EXPECT_TRUE(IsHostConfigFileEmpty(path));
    ASSERT_EQ(PersistHostConfigToFile(Config("host-1"), path), 0);
    ASSERT_EQ(PersistHostConfigToFile(Config("host-2"), path), 0);
    EXPECT_FALSE(IsHostConfigFileEmpty(path));
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"host_config.bin"}) << "a new file was left beside it";
    sw::HostConfigMsg read;
    std::string error = "untouched";
    ASSERT_TRUE(RetrieveHostConfigMsgFromFile(read, &error, path));
    EXPECT_EQ(read.host_id(), "host-2");
    EXPECT_EQ(read.body(), std::string(200, 'b'));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(log.Count("persisted host config to file."), 2u);
}

// A link another user planted at the file's place, or at the place of a file beside it, is
// never written through: the write is refused, with what was refused and why, and what it points
// at stays as it was. Root's own link there (the host keeping the file on another partition) is
// written through and read back through.
TEST(HostConfigFileTest, OnlyARootLinkAtTheFilesPlaceIsWrittenThrough) {
    SyslogCapture log;
    TempDir dir;
    const std::string path = dir.Path("host_config.bin");
    const std::string victim = dir.Write("victim", "not a configuration");
    ASSERT_TRUE(test_support::PlantLink(victim, path));
    ASSERT_TRUE(test_support::PlantLink(victim, path + ".tmp"));
    std::string why;
    EXPECT_EQ(PersistHostConfigToFile(Config("host-1"), path, &why), -1);
    EXPECT_NE(why.find("host_config.bin is a link of another user"), std::string::npos) << why;
    EXPECT_TRUE(log.Has({"VEK44061", "Failed to open host config file to write", why})) << log.All();
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a configuration");

    std::filesystem::create_directories(dir.Path("part"));
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir.Path("part/host_config.bin"), path);
    ASSERT_EQ(PersistHostConfigToFile(Config("host-1"), path), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    sw::HostConfigMsg read;
    ASSERT_TRUE(RetrieveHostConfigMsgFromFile(read, nullptr, dir.Path("part/host_config.bin")));
    EXPECT_EQ(read.host_id(), "host-1");
}

TEST(HostConfigFileTest, FailuresAreReportedWithTheirCodes) {
    SyslogCapture log;
    TempDir dir;
    sw::HostConfigMsg read;
    std::string error;
    // Missing file.
    EXPECT_FALSE(RetrieveHostConfigMsgFromFile(read, &error, dir.Path("none.bin")));
    EXPECT_EQ(error, "Failed to open host config file to read.");
    EXPECT_EQ(log.Count("errorCode=\"VEK44061\""), 1u);
    // A file cut short inside a field (a crash while it was written in place).
    const std::string whole = Config("host-1").SerializeAsString();
    const std::string cut = dir.Write("cut.bin", whole.substr(0, whole.size() - 50));
    EXPECT_FALSE(RetrieveHostConfigMsgFromFile(read, nullptr, cut));
    EXPECT_FALSE(RetrieveHostConfigMsgFromFile(read, &error, cut));
    EXPECT_EQ(error, "Failed to parse config file.");
    EXPECT_EQ(log.Count("errorCode=\"VEK44064\""), 2u);
    // The directory of the file is missing: the temporary file cannot be opened.
    EXPECT_EQ(PersistHostConfigToFile(Config("host-1"), dir.Path("no-dir/host_config.bin")), -1);
    EXPECT_EQ(log.Count("Failed to open host config file to write"), 1u);
    // Neither file exists: two delete failures.
    log.Clear();
    DeleteHostConfigFiles(dir.Path("a.bin"), dir.Path("b.bin"));
    EXPECT_EQ(log.Count("errorCode=\"VEK44065\""), 2u);
    EXPECT_EQ(log.Count("Failed to delete maintenance mode config file"), 1u);
    const std::string present = dir.Write("present.bin", "x");
    EXPECT_EQ(DeleteHostConfigFile(present), 0);
    EXPECT_FALSE(std::filesystem::exists(present));
}

// The new configuration cannot replace the file (its place is taken by a directory): the write
// fails and what was there stays, with no temporary file left behind.
TEST(HostConfigFileTest, AWriteCutBeforeTheRenameLeavesTheStoredConfiguration) {
    SyslogCapture log;
    TempDir dir;
    const std::string path = dir.Path("host_config.bin");
    std::filesystem::create_directories(path + "/busy");
    EXPECT_EQ(PersistHostConfigToFile(Config("host-2"), path), -1);
    EXPECT_EQ(log.Count("errorCode=\"VEK44062\""), 1u);
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"host_config.bin"}) << "a new file was left beside it";
    std::filesystem::remove_all(path);
    ASSERT_EQ(PersistHostConfigToFile(Config("host-1"), path), 0);
    // A stale file beside it (a write cut by a crash, or anyone's) changes nothing for a reader
    // nor for the next write.
    dir.Write("host_config.bin.tmp", "half a configuration");
    sw::HostConfigMsg read;
    ASSERT_TRUE(RetrieveHostConfigMsgFromFile(read, nullptr, path));
    EXPECT_EQ(read.host_id(), "host-1");
    ASSERT_EQ(PersistHostConfigToFile(Config("host-3"), path), 0);
    ASSERT_TRUE(RetrieveHostConfigMsgFromFile(read, nullptr, path));
    EXPECT_EQ(read.host_id(), "host-3");
}

TEST(HostConfigFileTest, ChecksumIsTheSha256OfHostIdTransportNodeAndBody) {
    EXPECT_EQ(GetHostConfigChecksum(sw::HostConfigMsg()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ComputeChecksumHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sw::HostConfigMsg msg;
    msg.set_host_id("a");
    msg.set_transport_node_id("b");
    msg.set_body("c");
    EXPECT_EQ(GetHostConfigChecksum(msg), ComputeChecksumHex("abc"));
    msg.clear_transport_node_id();
    EXPECT_EQ(GetHostConfigChecksum(msg), ComputeChecksumHex("ac"));
}

}  // namespace
}  // namespace zem::Korvel
