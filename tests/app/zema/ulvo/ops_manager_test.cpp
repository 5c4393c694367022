// The switch-library binding: status texts, the 25-entry table, the library absent (one 44201
// per attempt, objects recreated) and the build without DVSEvent_Alloc. The last two run in a
// child process of this binary whose loader path names another folder.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/ulvo/ops_manager.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::zema {
namespace {

using test_support::LorxBinding;
using test_support::SyslogCapture;

constexpr const char* kChildEnv = "ZEM_LORX_TEST_CHILD";

// Runs the tests of `filter` in a child process of this binary with LD_LIBRARY_PATH = `libPath`
// and kChildEnv = `role`; its exit status.
int RunChild(const std::string& filter, const std::string& libPath, const std::string& role) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("LD_LIBRARY_PATH", libPath.c_str(), 1);
        setenv(kChildEnv, role.c_str(), 1);
        const std::string arg = "--gtest_filter=" + filter;
        execl("/proc/self/exe", "child", arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool IsChild(const char* role) {
    const char* v = getenv(kChildEnv);
    return v != nullptr && std::string(v) == role;
}

TEST(DvsStatusToHexTest, LowerCaseWithoutPrefixOrLeadingZeros) {
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0xbad0003, "bad0003"}, {0, "0"}, {0x10, "10"}, {0xffffffff, "ffffffff"}};
    for (const auto& [status, text] : cases) EXPECT_EQ(DvsStatusToHex(status), text);
}

TEST(DvsBufferTest, ResetFreesTheHeldBufferAndHoldsTheNext) {
    DvsBuffer b(malloc(8));
    void* second = malloc(8);
    b.Reset(second);
    EXPECT_EQ(b.get(), second);
    void** out = b.out();
    EXPECT_EQ(*out, nullptr);
}

TEST(OpsManagerTest, OpenResolvesEveryEntryAndCloseClearsThem) {
    SyslogCapture logs;
    LorxBinding lorx;
    ASSERT_EQ(lorx.openResult(), 0);
    EXPECT_NE(OpsManager::Instance(), nullptr);
    EXPECT_NE(PortOpsManager::Instance(), nullptr);
    EXPECT_NE(ConfigOpsManager::Instance(), nullptr);
    // Every entry of the table, as an array of pointers after the handle.
    const void* const* entries = reinterpret_cast<const void* const*>(&portOpsTable);
    const size_t n = sizeof(PortOpsTable) / sizeof(void*);
    ASSERT_EQ(n, 26u);
    for (size_t i = 0; i < n; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
    EXPECT_EQ(logs.Count("Initializing port ops methods"), 1u);
    OpsManager::CloseSwitchLibrary();
    EXPECT_EQ(OpsManager::LibraryHandle(), nullptr);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(entries[i], nullptr) << "entry " << i;
    // An operation on a closed binding fails without calling anything.
    std::string error;
    EXPECT_EQ(PortOpsManager::Instance()->SetPortExtraConfig("sw", "p", "k", "v", error), -1);
    EXPECT_EQ(error, "ffffffff");
}

TEST(OpsManagerTest, LibraryAbsentFailsEachAttemptAndRecreatesTheObjects) {
    test_support::TempDir empty("nolorx");
    EXPECT_EQ(RunChild("OpsManagerChild.LibraryAbsent", empty.path().string(), "absent"), 0);
}

TEST(OpsManagerChild, LibraryAbsent) {
    if (!IsChild("absent")) GTEST_SKIP() << "runs in the child of LibraryAbsentFailsEachAttempt...";
    SyslogCapture logs;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        OpsManager::Init();
        PortOpsManager* ports = PortOpsManager::Instance();
        ASSERT_NE(ports, nullptr);
        EXPECT_EQ(OpsManager::OpenSwitchLibrary(), -1);
        EXPECT_EQ(logs.Count("Error in opening switch library [liblorxPublic.so"),
                  static_cast<size_t>(attempt));
        EXPECT_TRUE(logs.Has({"VEK44201", "Error in opening switch library"})) << logs.All();
        EXPECT_EQ(logs.Count("Initializing port ops methods"), 0u);
        // The start-up's undo of a failed attempt.
        if (OpsManager::Instance() != nullptr) {
            OpsManager::CloseSwitchLibrary();
            OpsManager::DeleteInstances();
        }
        EXPECT_EQ(OpsManager::Instance(), nullptr);
        EXPECT_EQ(PortOpsManager::Instance(), nullptr);
        EXPECT_EQ(ConfigOpsManager::Instance(), nullptr);
    }
}

TEST(OpsManagerTest, BuildWithoutEventAllocFailsOnlyThePersistenceStep) {
    EXPECT_EQ(RunChild("OpsManagerChild.NoEventAlloc", test_support::LorxNoEventLibraryDir(), "noevent"), 0);
}

TEST(OpsManagerChild, NoEventAlloc) {
    if (!IsChild("noevent")) GTEST_SKIP() << "runs in the child of BuildWithoutEventAlloc...";
    SyslogCapture logs;
    LorxBinding lorx;
    ASSERT_EQ(lorx.openResult(), 0);
    EXPECT_EQ(portOpsTable.DVSEvent_Alloc, nullptr);
    EXPECT_NE(portOpsTable.DVSEvent_PostMsg, nullptr);
    ASSERT_TRUE(lorx.control().AddSwitch("dvs-1"));
    std::string kind = "LORX", error;
    EXPECT_EQ(lorx.ports().CreatePort("port-1", "ls-1", "tz-1", "dvs-1", kind, "vif-1", "braknic", 0, "", 0,
                                      "", {}, {}, "", "", "", error),
              0);
    EXPECT_EQ(logs.Count("[PortOp] Failed to allocate dvs/port persistence event"), 1u);
    EXPECT_EQ(lorx.control().Ports("dvs-1"), std::vector<std::string>{"port-1"});
}

}  // namespace
}  // namespace zem::zema
