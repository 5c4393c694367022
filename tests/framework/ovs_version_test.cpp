// The check of the Open vSwitch library's version (cmake/OvsVersion.cmake, run as a script the
// way the configure step includes it and the build runs it): the library this tree is built with and
// the release the CLI's mirror of its records was checked against pass; another release, a
// config.h without a version and a folder without config.h stop it with a message naming why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "framework/util/argv_command.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::TempDir;

// A value of the build tree's CMake cache ("NAME:TYPE=value"); `fallback` when it is absent.
std::string CacheValue(const std::string& name, const std::string& fallback) {
    std::ifstream in(std::string(ZEM_BINARY_DIR) + "/CMakeCache.txt");
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        const size_t equals = line.find('=');
        if (colon != std::string::npos && equals != std::string::npos && line.compare(0, colon, name) == 0 &&
            colon == name.size())
            return line.substr(equals + 1);
    }
    return fallback;
}

// The check run on the library folder `dir`: its exit code and what it printed, with each run
// of white space made one blank (CMake wraps its messages).
Util::ChildResult Check(const std::string& dir) {
    Util::ChildRequest request;
    request.args = {CacheValue("CMAKE_COMMAND", "cmake"), "-DZEM_OVS_DIR=" + dir, "-P",
                    std::string(ZEM_SOURCE_DIR) + "/cmake/OvsVersion.cmake"};
    request.timeout = std::chrono::seconds(60);
    request.stderrMode = Util::ChildStderr::Merge;
    Util::ChildResult result = Util::RunChild(request);
    std::string flat;
    for (char c : result.out) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank)
            flat.push_back(c);
        else if (!flat.empty() && flat.back() != ' ')
            flat.push_back(' ');
    }
    result.out = flat;
    return result;
}

TEST(OvsVersionCheck, OnlyACheckedReleasePassesTheConfigureStep) {
    const Util::ChildResult built = Check(CacheValue("ZEM_OVS_DIR", ""));
    EXPECT_TRUE(built.Succeeded()) << built.out;
    EXPECT_NE(built.out.find("(layout checked)"), std::string::npos) << built.out;

    struct Case {
        const char* name;
        const char* config;  // null: no config.h
        bool passes;
        const char* says;
    };
    const Case cases[] = {
        {"the checked release", "#define PACKAGE_NAME \"openvswitch\"\n#define PACKAGE_VERSION \"3.1.0\"\n",
         true, "Open vSwitch library 3.1.0 (layout checked)"},
        {"a later release", "#define PACKAGE_VERSION \"3.2.1\"\n", false, "is version 3.2.1;"},
        {"an earlier release", "#define PACKAGE_VERSION \"3.1\"\n", false, "is version 3.1;"},
        {"no version", "#define PACKAGE_NAME \"openvswitch\"\n", false, "is version (none found);"},
        {"no config.h", nullptr, false, "has no config.h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("ovs-version");
        if (c.config != nullptr) dir.Write("config.h", c.config);
        const Util::ChildResult ran = Check(dir.path().string());
        ASSERT_EQ(ran.end, Util::ChildEnd::Exited) << ran.out;
        EXPECT_EQ(ran.exitCode == 0, c.passes) << ran.out;
        EXPECT_NE(ran.out.find(c.says), std::string::npos) << ran.out;
    }
}

// The build runs the check as well, after the library and its config.h last changed (a library
// replaced after the configure step is checked by the next build): its stamp in the build tree
// is no older than either.
TEST(OvsVersionCheck, TheBuildChecksTheLibraryItLinks) {
    const std::string ovs = CacheValue("ZEM_OVS_DIR", "");
    const auto changed = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return std::pair<long, long>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    const auto stamp = changed(std::string(ZEM_BINARY_DIR) + "/ovs-version.checked");
    EXPECT_GE(stamp, changed(ovs + "/lib/.libs/libopenvswitch.a"));
    EXPECT_GE(stamp, changed(ovs + "/config.h"));
}

}  // namespace
