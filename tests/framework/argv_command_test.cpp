// Util::ExecuteArgvGetOutput: real child processes; arguments reach the program untouched, the
// output is collected and capped, the input is fed, exit codes come back.
#include "framework/util/argv_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/fixtures/syslog_capture.h"

namespace {

using zem::test_support::SyslogCapture;

constexpr std::chrono::milliseconds kWait{10000};

TEST(ArgvCommandTest, ArgumentsReachTheProgramUntouched) {
    const std::string hostile = "a b; echo $HOME `id` \"q\" 'r' | cat > /tmp/x";
    std::string out;
    EXPECT_EQ(Util::ExecuteArgvGetOutput({"printf", "%s|%s", hostile, "$(whoami)"}, "", out, 0, kWait), 0);
    EXPECT_EQ(out, hostile + "|$(whoami)");
}

TEST(ArgvCommandTest, InputIsFedAndOutputAppended) {
    std::string out = "before:";
    EXPECT_EQ(Util::ExecuteArgvGetOutput({"/bin/cat"}, std::string(200000, 'z'), out, 0, kWait), 0);
    EXPECT_EQ(out, "before:" + std::string(200000, 'z'));
}

TEST(ArgvCommandTest, ExitCodesAndStartFailures) {
    SyslogCapture logs;
    std::string out;
    EXPECT_EQ(Util::ExecuteArgvGetOutput({"sh", "-c", "echo partial; exit 7"}, "", out, 0, kWait), 7);
    EXPECT_EQ(out, "partial\n");
    EXPECT_EQ(Util::ExecuteArgvGetOutput({"/nonexistent/tool"}, "", out, 0, kWait), -1);
    EXPECT_EQ(Util::ExecuteArgvGetOutput({}, "", out, 0, kWait), -1);
    EXPECT_EQ(logs.MessagesContaining("errorCode=\"ERR_ULVO_POPEN_FAIL\"").size(), 2u);
    // A child that stops reading its input is still waited for.
    EXPECT_EQ(Util::ExecuteArgvGetOutput({"true"}, std::string(1 << 20, 'i'), out, 0, kWait), 0);
}

TEST(ArgvCommandTest, StandardErrorJoinsTheOutputOnlyWhenAsked) {
    const std::vector<std::string> both = {"sh", "-c", "printf out; printf err >&2; printf more"};
    std::string joined;
    EXPECT_EQ(Util::ExecuteArgvGetOutput(both, "", joined, 0, kWait, true), 0);
    EXPECT_EQ(joined, "outerrmore");
    std::string plain;
    EXPECT_EQ(Util::ExecuteArgvGetOutput(both, "", plain, 0, kWait), 0);
    EXPECT_EQ(plain, "outmore");
}

// The short form keeps at most its limit and gives the command's own code; only the limited form
// refuses a reply past its limit whole, ending the command there.
TEST(ArgvCommandTest, TheLimitBoundsWhatIsKeptAndTheLimitedFormRefusesMore) {
    SyslogCapture logs;
    std::string out;
    EXPECT_EQ(Util::ExecuteArgvGetOutput({"sh", "-c", "head -c 9000 /dev/zero; exit 4"}, "", out, 3, kWait),
              4);
    EXPECT_EQ(out.size(), 3000u);
    EXPECT_EQ(logs.MessagesContaining("printed [6000] bytes past its output cap").size(), 1u);
    EXPECT_TRUE(logs.MessagesContaining("ERR_CMD_EXEC_FAIL_MAX_OUTPUT").empty());

    out.clear();
    EXPECT_EQ(Util::ExecuteArgvLimitedOutput({"head", "-c", "3000", "/dev/zero"}, out, 3, kWait), 0);
    EXPECT_EQ(out.size(), 3000u);
    out.clear();
    // An endless writer is ended once it passes the limit.
    EXPECT_EQ(Util::ExecuteArgvLimitedOutput({"cat", "/dev/zero"}, out, 2, kWait), -1);
    EXPECT_EQ(
        out,
        "Running commands which have a response greater than [2 KB] size are not supported. Please run this "
        "ZEMCLI command directly on the ULVO Host Transport node");
    EXPECT_EQ(logs.MessagesContaining("reaching maximum allowed output size [2]").size(), 1u);
}

}  // namespace
