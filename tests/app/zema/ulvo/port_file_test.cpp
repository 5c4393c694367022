// Port files on a disk-backed directory (direct I/O) and on tmpfs: sizes and padding, the read
// results, the replacement that keeps the old file when a write fails, directory creation, and
// the removal that stays inside the VM's own ".dvsData".
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/zema/ulvo/port_file.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::zema {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A directory on the build's disk and one on tmpfs.
class PortFileTest : public ::testing::TestWithParam<bool> {
  protected:
    PortFileTest() : dir_(GetParam() ? std::string("/dev/shm") : std::string()) {}
    std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

    struct Dir {
        explicit Dir(const std::string& base) {
            if (base.empty()) {
                temp = std::make_unique<test_support::TempDir>("portfile");
                p = temp->path();
            } else {
                char tmpl[] = "/dev/shm/zem-portfile-XXXXXX";
                p = mkdtemp(tmpl);
            }
        }
        ~Dir() {
            std::error_code ec;
            if (!temp) fs::remove_all(p, ec);
        }
        const fs::path& path() const { return p; }
        std::unique_ptr<test_support::TempDir> temp;
        fs::path p;
    } dir_;
    test_support::SyslogCapture logs_;
};

TEST_P(PortFileTest, WritesPadToWholeBlocksAndReadBack) {
    struct Case {
        int32_t length;
        size_t fileSize;
    };
    for (const Case& c : {Case{700, 1024}, Case{512, 512}, Case{1, 512}, Case{1025, 1536}}) {
        SCOPED_TRACE(c.length);
        std::string data(static_cast<size_t>(c.length), '\x5a');
        const std::string path = Path("port-" + std::to_string(c.length));
        ASSERT_EQ(WritePortFile(path, data.data(), c.length), 0);
        const std::string file = Slurp(path);
        ASSERT_EQ(file.size(), c.fileSize);
        EXPECT_EQ(file.substr(0, data.size()), data);
        EXPECT_EQ(file.find_first_not_of('\0', data.size()), std::string::npos);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        void* got = nullptr;
        int32_t size = 0, offset = 0;
        ASSERT_EQ(ReadPortFile(path, got, size, offset), 0);
        EXPECT_EQ(static_cast<size_t>(size), c.fileSize);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(got) % 512, 0u);
        EXPECT_EQ(std::string(static_cast<char*>(got), size), file);
        FreePortFileData(got, offset);
    }
    // No temporary file is left beside the port files.
    for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_NE(e.path().filename().string()[0], '.');
}

TEST_P(PortFileTest, ReadRefusesWhatIsNotAWholeRegularPortFile) {
    std::ofstream(Path("cut"), std::ios::binary) << std::string(1000, 'x');
    std::ofstream(Path("empty"), std::ios::binary);
    fs::create_directory(Path("dir"));
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    std::ofstream(Path("target"), std::ios::binary) << std::string(512, 'x');
    fs::create_symlink(Path("target"), Path("link"));
    const std::vector<std::pair<std::string, int>> cases = {
        {"cut", -3}, {"empty", -2}, {"missing", -1}, {"dir", -1}, {"fifo", -1}, {"link", -1}, {"target", 0}};
    for (const auto& [name, rc] : cases) {
        SCOPED_TRACE(name);
        void* got = nullptr;
        int32_t size = 0, offset = 0;
        EXPECT_EQ(ReadPortFile(Path(name), got, size, offset), rc);
        FreePortFileData(got, offset);
    }
}

TEST_P(PortFileTest, FailedWriteKeepsThePreviousFile) {
    const std::string path = Path("port");
    ASSERT_EQ(WritePortFile(path, "old", 3), 0);
    // The temporary file's place is taken by a directory that cannot be removed.
    fs::create_directories(Path(".port.tmp/inside"));
    EXPECT_EQ(WritePortFile(path, "new", 3), -1);
    EXPECT_EQ(Slurp(path).substr(0, 3), "old");
}

TEST_P(PortFileTest, CreatePortDirsRefusesUnsafePartsAndKeepsExistingOnes) {
    const std::string vm = Path("vm1");
    fs::create_directory(vm);
    EXPECT_EQ(CreatePortDirs(vm, "dvs-1"), 0);
    EXPECT_EQ(CreatePortDirs(vm, "dvs-1"), 0);
    EXPECT_TRUE(fs::is_directory(vm + "/.dvsData/dvs-1"));
    EXPECT_EQ(fs::status(vm + "/.dvsData").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(CreatePortDirs(vm, ".."), -2);
    EXPECT_EQ(CreatePortDirs(vm, "a/b"), -2);
    EXPECT_EQ(CreatePortDirs("relative/vm", "dvs-1"), -1);
    EXPECT_EQ(CreatePortDirs(vm + "/../vm1", "dvs-1"), -1);
    EXPECT_EQ(PortFilePathFor(vm, "dvs-1", "p1"), vm + "/.dvsData/dvs-1/p1");
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
        EXPECT_EQ(PortFilePathFor(vm, "dvs-1", bad), "");
        EXPECT_EQ(PortFilePathFor(vm, bad, "p1"), "");
    }
}

TEST_P(PortFileTest, DeletePortFilesRemovesOnlyTheVmsOwnDvsData) {
    const std::string vm = Path("vm");
    fs::create_directories(vm + "/.dvsData/dvs-1");
    fs::create_directories(vm + "/.dvsData/dvs-2");
    std::ofstream(vm + "/.dvsData/dvs-1/p1") << "x";
    std::ofstream(vm + "/vm.pendo") << "config";
    const std::string outside = Path("outside");
    fs::create_directories(outside + "/keep");

    EXPECT_FALSE(DeletePortFiles(""));
    EXPECT_TRUE(DeletePortFiles(vm + "/vm.pendo"));  // no ".dvsData/": nothing removed
    EXPECT_TRUE(fs::exists(vm + "/vm.pendo"));
    for (const std::string& bad : std::vector<std::string>{
             vm + "/../outside/.dvsData/dvs-1/p1", std::string("rel/.dvsData/dvs-1/p1"),
             vm + "/.dvsData/dvs-1", vm + "/.dvsData/../p1", vm + "x.dvsData/dvs-1/p1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(DeletePortFiles(bad));
    }
    EXPECT_TRUE(fs::exists(vm + "/.dvsData/dvs-1/p1"));

    // A ".dvsData" that is a link to elsewhere is not followed.
    const std::string vm2 = Path("vm2");
    fs::create_directory(vm2);
    fs::create_directory_symlink(outside, vm2 + "/.dvsData");
    EXPECT_FALSE(DeletePortFiles(vm2 + "/.dvsData/keep/p"));
    EXPECT_TRUE(fs::exists(outside + "/keep"));

    EXPECT_TRUE(DeletePortFiles(vm + "/.dvsData/dvs-1/p1"));
    EXPECT_FALSE(fs::exists(vm + "/.dvsData"));
    EXPECT_TRUE(fs::exists(vm + "/vm.pendo"));
}

TEST_P(PortFileTest, UpdateExtraConfigRewritesTheStateInTheFile) {
    test_support::LorxBinding lorx;
    ASSERT_EQ(lorx.openResult(), 0);
    ASSERT_TRUE(lorx.control().AddSwitch("dvs-1"));
    ASSERT_TRUE(lorx.control().AddPort("dvs-1", "p1"));
    ASSERT_TRUE(lorx.control().SetPortProp("dvs-1", "p1", "keep", std::string("k\0", 2)));
    ASSERT_TRUE(lorx.control().SetPortProp("dvs-1", "p1", "drop", std::string("d\0", 2)));
    const std::string path = Path("p1");
    ASSERT_EQ(lorx.ports().SavePortDataFile(path, "dvs-1", "p1"), 0);
    const std::string op = "attach_port";
    EXPECT_EQ(UpdateExtraConfigInPortDataFile(path, "rpc", &op), 0);
    EXPECT_EQ(UpdateExtraConfigInPortDataFile(path, "drop", nullptr), 0);
    EXPECT_EQ(UpdateExtraConfigInPortDataFile("", "drop", nullptr), -1);
    EXPECT_EQ(UpdateExtraConfigInPortDataFile(path, "absent", nullptr), -1);
    // The file is what the library adds back: the port after a restart.
    ASSERT_TRUE(lorx.control().RestartHost());
    void* data = nullptr;
    int32_t size = 0, offset = 0;
    ASSERT_EQ(ReadPortFile(path, data, size, offset), 0);
    EXPECT_EQ(portOpsTable.DVSBRAK_PortAdd("dvs-1", "p1", data, static_cast<uint32_t>(size)), 0u);
    FreePortFileData(data, offset);
    EXPECT_EQ(lorx.control().PortProp("dvs-1", "p1", "rpc"), std::string("attach_port\0", 12));
    EXPECT_TRUE(lorx.control().PortProp("dvs-1", "p1", "keep").has_value());
    EXPECT_FALSE(lorx.control().PortProp("dvs-1", "p1", "drop").has_value());

    // A port the switch does not know leaves the file as it is.
    const std::string before = Slurp(path);
    EXPECT_EQ(lorx.ports().SavePortDataFile(path, "dvs-1", "unknown"), -1);
    EXPECT_EQ(Slurp(path), before);
}

INSTANTIATE_TEST_SUITE_P(DiskAndTmpfs, PortFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tmpfs" : "Disk"; });

}  // namespace
}  // namespace zem::zema
