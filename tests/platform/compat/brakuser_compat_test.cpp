// The compatibility library's command start, run against real shells and
// programs over real pipes.
#include "platform/compat/brakuser_compat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/temp_dir.h"

namespace {

std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    int r() const { return fds[0]; }
    int w() const { return fds[1]; }
    void CloseRead() {
        if (fds[0] != -1) close(fds[0]);
        fds[0] = -1;
    }
    void CloseWrite() {
        if (fds[1] != -1) close(fds[1]);
        fds[1] = -1;
    }
};

int Reap(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(BrakuserCompatPOpen, ReadModeDeliversOutputAndExitStatus) {
    struct Case {
        const char* cmd;
        std::string output;
        int exitStatus;
    };
    const Case cases[] = {
        {"printf hello", "hello", 0},
        {"echo one; echo two; exit 4", "one\ntwo\n", 4},
        {"head -c 100000 /dev/zero | tr '\\0' z", std::string(100000, 'z'), 0},
        {"true", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        BrakuserCompat_POpenHandle h;
        ASSERT_EQ(BrakuserCompat_POpen(c.cmd, "r", &h), BRAKUSER_STATUS_OK);
        EXPECT_GT(h.pid, 0);
        EXPECT_EQ(fcntl(h.pipeFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(ReadAll(h.pipeFd), c.output);
        int exitStatus = -2;
        EXPECT_EQ(BrakuserCompat_PClose(&h, &exitStatus), BRAKUSER_STATUS_OK);
        EXPECT_EQ(exitStatus, c.exitStatus);
        EXPECT_EQ(h.pipeFd, -1);
    }
}

TEST(BrakuserCompatPOpen, WriteModeFeedsStandardInput) {
    zem::test_support::TempDir tmp("compat");
    const std::string file = tmp.Path("in.txt");
    std::string cmd = "cat > '" + file + "'";
    BrakuserCompat_POpenHandle h;
    ASSERT_EQ(BrakuserCompat_POpen(cmd.c_str(), "w", &h), BRAKUSER_STATUS_OK);
    const std::string input = "line 1\nline 2\n";
    ASSERT_EQ(write(h.pipeFd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    int exitStatus = -2;
    EXPECT_EQ(BrakuserCompat_PClose(&h, &exitStatus), BRAKUSER_STATUS_OK);
    EXPECT_EQ(exitStatus, 0);
    std::ifstream in(file);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), input);
}

TEST(BrakuserCompatPOpen, RefusesBadArguments) {
    struct Case {
        const char* cmd;
        const char* mode;
    };
    const Case cases[] = {{"true", "x"}, {"true", "rw"}, {"true", ""}, {nullptr, "r"}, {"true", nullptr}};
    for (const Case& c : cases) {
        BrakuserCompat_POpenHandle h{123, 456};
        EXPECT_EQ(BrakuserCompat_POpen(c.cmd, c.mode, &h), EINVAL);
        EXPECT_EQ(h.pid, -1);
        EXPECT_EQ(h.pipeFd, -1);
    }
    EXPECT_EQ(BrakuserCompat_POpen("true", "r", nullptr), EINVAL);
}

TEST(BrakuserCompatPClose, ReportsSignalsAndReapedChildren) {
    BrakuserCompat_POpenHandle h;
    ASSERT_EQ(BrakuserCompat_POpen("kill -9 $$", "r", &h), BRAKUSER_STATUS_OK);
    int exitStatus = 0;
    ASSERT_EQ(BrakuserCompat_PClose(&h, &exitStatus), BRAKUSER_STATUS_OK);
    EXPECT_TRUE(WIFSIGNALED(exitStatus));
    EXPECT_EQ(WTERMSIG(exitStatus), SIGKILL);
    // The child is gone: a second close cannot wait for it.
    EXPECT_EQ(BrakuserCompat_PClose(&h, &exitStatus), ECHILD);
    EXPECT_EQ(exitStatus, -1);
}

TEST(BrakuserCompatForkExec, MapsDescriptorsAndPassesOnlyTheGivenEnvironment) {
    Pipe in, out, err;
    const char* argv[] = {"/bin/sh", "-c", "echo out; echo err >&2; read x; echo \"got $x\"; echo \"e=$E\"",
                          nullptr};
    const char* envp[] = {"E=1", nullptr};
    int fdMap[3] = {in.r(), out.w(), err.w()};
    int pid = -1;
    ASSERT_EQ(BrakuserCompat_ForkExec("/bin/sh", argv, envp, -1, fdMap, 3, -1, -1, 0, &pid),
              BRAKUSER_STATUS_OK);
    in.CloseRead();
    out.CloseWrite();
    err.CloseWrite();
    ASSERT_EQ(write(in.w(), "abc\n", 4), 4);
    in.CloseWrite();
    EXPECT_EQ(ReadAll(out.r()), "out\ngot abc\ne=1\n");
    EXPECT_EQ(ReadAll(err.r()), "err\n");
    int status = Reap(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The two flags: a group of its own, and SIGKILL when the starting thread (not the process) ends.
TEST(BrakuserCompatForkExec, OwnGroupAndTheKillWhenTheStartingThreadEnds) {
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    int fdMap[3] = {-1, -1, STDERR_FILENO};
    struct Case {
        const char* name;
        int flags;
        bool ownGroup;
        int endedBy;  // what ends it once its starting thread has ended and it got SIGTERM
    };
    const Case cases[] = {
        {"no flag", 0, false, SIGTERM},
        {"own group", BRAKUSER_FORKEXEC_NEW_PROCESS_GROUP, true, SIGTERM},
        {"killed with the starting thread", BRAKUSER_FORKEXEC_KILL_WITH_PARENT, false, SIGKILL},
        {"both", BRAKUSER_FORKEXEC_NEW_PROCESS_GROUP | BRAKUSER_FORKEXEC_KILL_WITH_PARENT, true, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pid = -1;
        pid_t starter = 0;
        std::thread([&] {
            starter = static_cast<pid_t>(syscall(SYS_gettid));
            EXPECT_EQ(BrakuserCompat_ForkExec(argv[0], argv, nullptr, -1, fdMap, 3, -1, -1, c.flags, &pid),
                      BRAKUSER_STATUS_OK);
        }).join();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(getpgid(pid) == pid, c.ownGroup);
        // The starting thread is gone for good: its parent-death signal has been sent by now.
        for (int i = 0;
             i < 10000 && access(("/proc/self/task/" + std::to_string(starter)).c_str(), F_OK) == 0; ++i)
            usleep(1000);
        kill(pid, SIGTERM);
        const int status = Reap(pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.endedBy);
    }
}

TEST(BrakuserCompatForkExec, ChildSeesExactlyTheMappedDescriptors) {
    // A descriptor of the caller without close-on-exec, and a mapped slot left closed.
    int stray = dup2(STDERR_FILENO, 50);
    ASSERT_EQ(stray, 50);
    struct Case {
        const char* script;
        bool closeStdin;
    };
    const Case cases[] = {
        {"test ! -e /proc/self/fd/50", false},
        {"test ! -e /proc/self/fd/0", true},
        {"echo a; echo b >&2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Pipe out;
        const char* argv[] = {"/bin/sh", "-c", c.script, nullptr};
        // Output and error share one pipe.
        int fdMap[3] = {c.closeStdin ? -1 : 0, out.w(), out.w()};
        int pid = -1;
        ASSERT_EQ(BrakuserCompat_ForkExec("/bin/sh", argv, nullptr, -1, fdMap, 3, -1, -1, 0, &pid),
                  BRAKUSER_STATUS_OK);
        out.CloseWrite();
        std::string got = ReadAll(out.r());
        int status = Reap(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (std::strncmp(c.script, "echo", 4) == 0) {
            EXPECT_EQ(got, "a\nb\n");
        }
    }
    close(stray);
}

TEST(BrakuserCompatForkExec, AnUnopenedOwnDescriptorStaysClosed) {
    // As for a daemon without standard streams: slot 60 passes on descriptor 60, which is not open.
    constexpr int kSlot = 60;
    ASSERT_EQ(fcntl(kSlot, F_GETFD), -1);
    std::vector<int> fdMap(kSlot + 1, -1);
    fdMap[0] = 0;
    fdMap[1] = 1;
    fdMap[2] = 2;
    fdMap[kSlot] = kSlot;
    const char* argv[] = {"/bin/sh", "-c", "test ! -e /proc/self/fd/60", nullptr};
    int pid = -1;
    ASSERT_EQ(BrakuserCompat_ForkExec("/bin/sh", argv, nullptr, -1, fdMap.data(), kSlot + 1, -1, -1, 0, &pid),
              BRAKUSER_STATUS_OK);
    int status = Reap(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(BrakuserCompatForkExec, ChangesIntoTheWorkingDirectory) {
    zem::test_support::TempDir tmp("compat");
    const std::string dir = tmp.path().string();
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    Pipe out;
    const char* argv[] = {"/bin/pwd", "-P", nullptr};
    int fdMap[3] = {0, out.w(), 2};
    int pid = -1;
    ASSERT_EQ(BrakuserCompat_ForkExec("/bin/pwd", argv, nullptr, dirFd, fdMap, 3, -1, -1, 0, &pid),
              BRAKUSER_STATUS_OK);
    out.CloseWrite();
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    EXPECT_EQ(ReadAll(out.r()), std::string(real) + "\n");
    Reap(pid);
    close(dirFd);
}

TEST(BrakuserCompatForkExec, FailuresAreReportedWithoutAChildLeft) {
    const char* argv[] = {"x", nullptr};
    int fdMap[3] = {0, 1, 2};
    zem::test_support::TempDir tmp("compat");
    const std::string plainFile = tmp.Path("plain");
    std::ofstream(plainFile) << "not a program\n";
    chmod(plainFile.c_str(), 0644);
    int tooMany[65] = {};
    struct Case {
        const char* name;
        const char* path;
        const int* map;
        int numFds;
        int uid;
        int flags;
        BrakuserStatus expected;
    };
    const Case cases[] = {
        {"missing program", "/nonexistent/program", fdMap, 3, -1, 0, ENOENT},
        {"not executable", plainFile.c_str(), fdMap, 3, -1, 0, EACCES},
        {"null path", nullptr, fdMap, 3, -1, 0, EINVAL},
        {"too many descriptors", "/bin/true", tooMany, 65, -1, 0, EINVAL},
        {"uid given", "/bin/true", fdMap, 3, 0, 0, EINVAL},
        {"unknown flags given", "/bin/true", fdMap, 3, -1, 4, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pid = -7;
        EXPECT_EQ(
            BrakuserCompat_ForkExec(c.path, argv, nullptr, -1, c.map, c.numFds, c.uid, -1, c.flags, &pid),
            c.expected);
        EXPECT_EQ(pid, -7);
        // Nothing was left to reap.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    int badMap[3] = {0, 987, 2};
    int pid = -7;
    EXPECT_EQ(BrakuserCompat_ForkExec("/bin/true", argv, nullptr, -1, badMap, 3, -1, -1, 0, &pid), EBADF);
}

TEST(BrakuserStatusCodeToString, GivesTheTextOfTheCode) {
    char buf[128];
    EXPECT_STREQ(BrakuserStatus_CodeToString(0, buf, sizeof(buf)), "Success");
    EXPECT_STREQ(BrakuserStatus_CodeToString(ENOENT, buf, sizeof(buf)), std::strerror(ENOENT));
    char small[4];
    EXPECT_STREQ(BrakuserStatus_CodeToString(ENOENT, small, sizeof(small)),
                 std::string(std::strerror(ENOENT)).substr(0, 3).c_str());
    EXPECT_EQ(BrakuserStatus_CodeToString(ENOENT, nullptr, 0), nullptr);
}

}  // namespace
