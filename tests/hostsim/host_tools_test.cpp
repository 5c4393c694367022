// hostsim/tools: laid out at a host's paths by tools/install, the tools answer as scripted in
// their state folder and record what they received.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/util/argv_command.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::TempDir;

// A file that cannot be opened gives "", just like an empty one, so a caller that expects content
// also checks that the file exists. Binary mode and the stream buffer copy keep NUL bytes, which
// the argv check below depends on.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(HostToolsTest, InstallLaysThemOutAtTheHostPaths) {
    TempDir root("zem-tools-root");
    TempDir state("zem-tools-state");
    std::string out;
    ASSERT_EQ(Util::ExecuteArgvGetOutput(
                  {std::string(ZEM_SOURCE_DIR) + "/hostsim/tools/install", root.path().string()}, "", out, 0,
                  std::chrono::seconds(30)),
              0);
    // The state folder reaches a tool through `env NAME=value program args`, so the variable is
    // set in the child alone and the test process keeps its own environment.
    const std::string env = "ZEM_HOST_TOOLS_STATE=" + state.path().string();
    auto run = [&](const std::string& hostPath, std::vector<std::string> args,
                   const std::string& input = "") {
        std::vector<std::string> argv = {"env", env, root.path().string() + hostPath};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        int rc = Util::ExecuteArgvGetOutput(argv, input, output, 0, std::chrono::seconds(30));
        return std::make_pair(rc, output);
    };
    EXPECT_EQ(run("/opt/tarvex/hostsim/bin/uname", {"-s", "-r"}),
              std::make_pair(0, std::string("Brakos 6.7.0\n")));
    // Written after the install and with no second one: the next uname run answers 7.0.3 where the
    // run before it answered 6.7.0, and `tarvex -l` takes up the same release.
    state.Write("uname.release", "7.0.3\n");
    EXPECT_EQ(run("/opt/tarvex/hostsim/bin/uname", {"-r"}), std::make_pair(0, std::string("7.0.3\n")));
    EXPECT_EQ(run("/opt/tarvex/hostsim/bin/tarvex", {"-l"}).second, "Tarvex Brakos 7.0.3 build-20480000\n");
    EXPECT_EQ(run("/opt/tarvex/hostsim/bin/lsb_release", {"-si"}),
              std::make_pair(0, std::string("Ubuntu\n")));
    EXPECT_EQ(run("/opt/tarvex/zem-cli/bin/zem-appctl", {"-t", "sock", "x"}),
              std::make_pair(0, std::string("OK\n")));

    state.Write("zemcli.reply", "scripted\n");
    // The text "3" becomes the exit status of the next zemcli run, beside the scripted output.
    state.Write("zemcli.rc", "3");
    EXPECT_EQ(run("/opt/tarvex/zem-cli/bin/scripts/zemcli", {"--cmd", "a; b $c"}, "yes"),
              std::make_pair(3, std::string("scripted\n")));
    // Each argument is followed by a NUL: 5 + 1 bytes for "--cmd" and 7 + 1 for "a; b $c" make 14.
    // The length has to be passed, since a string built from the bare literal would end at the
    // first NUL. The second argument arrives whole, so no shell has split it at ';' or expanded
    // $c.
    EXPECT_EQ(Read(state.Path("zemcli.argv")), std::string("--cmd\0a; b $c\0", 14));
    EXPECT_EQ(Read(state.Path("zemcli.stdin")), "yes");
    EXPECT_NE(Read(state.Path("zemcli.log")).find("zemcli --cmd a; b $c"), std::string::npos);
}

}  // namespace
