// string_format, UUIDs, remap, array_view, thread names and the platform log sink.
#include <gtest/gtest.h>

#include <pthread.h>

#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/uuid/uuid_io.hpp>

#include "platform/runtime/array_view.h"
#include "platform/runtime/platform_log.h"
#include "platform/runtime/remap.h"
#include "platform/runtime/string_format.h"
#include "platform/runtime/thread_name.h"
#include "platform/runtime/uuid_generator.h"

namespace zem {
namespace {

TEST(StringFormat, ShortAndLongOutputs) {
    EXPECT_EQ(string_format("%s=%d", "a", 42), "a=42");
    EXPECT_EQ(string_format("%s", ""), "");
    // The brackets and the printed number lengthen the output: 255 gives 255 + 2 + 3 = 260
    // characters. Comparing the whole text would show a cut or a stray terminator at any of these
    // sizes.
    for (size_t len : {255u, 256u, 257u, 4096u, 1u << 20}) {
        std::string big(len, 'x');
        std::string out = string_format("[%s]%zu", big.c_str(), len);
        EXPECT_EQ(out, "[" + big + "]" + std::to_string(len)) << len;
    }
    EXPECT_EQ(string_format("%c%c", 'a', '\0').size(), 2u);  // embedded NUL kept
}

TEST(Uuid, FormatAndUniqueness) {
    // Besides the grouping, this pins the version digit to 4 and the variant digit to 8, 9, a or
    // b, as a random UUID requires.
    const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    uuids::UuidGenerator<policy::threading::Lockless> lockless;
    uuids::UuidGenerator<policy::threading::Locked> locked;
    // One set for all three sources, so a value repeated between generators fails as well as one
    // repeated within a generator.
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        for (const auto& u : {lockless(), locked.Generate(), uuids::RandomUuid()}) {
            std::string s = boost::uuids::to_string(u);
            EXPECT_TRUE(std::regex_match(s, v4)) << s;
            EXPECT_TRUE(seen.insert(s).second) << "duplicate " << s;
        }
    }
    EXPECT_EQ(uuids::RandomUuidString().size(), 36u);
}

TEST(Remap, ViewsFollowTheCopy) {
    std::string old_text = "tcp://127.0.0.1:2480";
    // Equal text in a buffer of its own: remap has to go by position in the old buffer, which the
    // check on data() proves where comparing text could not.
    std::string new_text = old_text;
    std::string_view host(old_text.data() + 6, 9);
    std::string_view moved = remap(host, old_text, new_text);
    EXPECT_EQ(moved, "127.0.0.1");
    EXPECT_EQ(moved.data(), new_text.data() + 6);
    // Empty view at the end, a view from elsewhere, and a copy too short for the view.
    EXPECT_EQ(remap(std::string_view(old_text.data() + old_text.size(), 0), old_text, new_text).data(),
              new_text.data() + new_text.size());
    std::string other = "elsewhere";
    EXPECT_TRUE(remap(std::string_view(other), old_text, new_text).empty());
    EXPECT_EQ(remap(std::string_view(), old_text, new_text).data(), nullptr);
    // The view needs 6 + 9 = 15 characters, but the new text has only 7.
    EXPECT_TRUE(remap(host, old_text, std::string("tcp://1")).empty());
    // A view that starts inside but runs past the end of the old text.
    EXPECT_TRUE(remap(std::string_view(old_text.data() + 15, 10), old_text, new_text).empty());
}

TEST(ArrayView, BytesAndSubviews) {
    std::string s("abcdef");
    array_view v(s);
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(v[1], 'b');
    EXPECT_EQ(v.subview(2, 3).to_string(), "cde");
    EXPECT_EQ(v.subview(4).to_string(), "ef");
    // An offset past the end gives an empty view, not an error.
    EXPECT_TRUE(v.subview(10).empty());
    EXPECT_TRUE(array_view().empty());
}

TEST(ThreadName, SetsAndCutsToFifteenBytes) {
    // Runs on a thread of its own so that the test runner's thread keeps its name.
    std::thread([] {
        // Linux holds 15 bytes plus a terminator and pthread_setname_np refuses longer names, so
        // the name must be cut first; a cut still counts as success.
        EXPECT_TRUE(SetCurrentThreadName("Main:Velquist_st"));  // 16 bytes
        EXPECT_EQ(GetCurrentThreadName(), "Main:Velquist_s");
        EXPECT_TRUE(SetCurrentThreadName("ops:Active"));
        EXPECT_EQ(GetCurrentThreadName(), "ops:Active");
        // Threads started now begin with the same name.
        std::thread([] { EXPECT_EQ(GetCurrentThreadName(), "ops:Active"); }).join();
    }).join();
}

struct Captured {
    int level;
    std::string component;
    std::string text;
};
// Global because the sink is a plain function with no state of its own; the test clears it before
// use.
std::vector<Captured> g_captured;
void CaptureSink(int level, const char* component, const std::string& text) {
    g_captured.push_back({level, component, text});
}

TEST(PlatformLog, MacroIsGatedAndSinkReceivesFormattedText) {
    g_captured.clear();
    platform::SetLogSink(CaptureSink);
    int level = LOG_LEVEL_WARNING;
    int evaluated = 0;
    // Counts its calls, which shows whether the macro evaluates the arguments of a message that
    // the level holds back.
    auto arg = [&] {
        ++evaluated;
        return 5;
    };
    ZEM_PLATFORM_LOG(level, LOG_LEVEL_DEBUG, "zem-rpc", "hidden %d", arg());
    EXPECT_EQ(evaluated, 0);
    // The text comes to 8 + 600 = 608 characters, so a short fixed buffer on the way to the sink
    // would show.
    ZEM_PLATFORM_LOG(level, LOG_LEVEL_ERROR, "zem-rpc", "shown %d %s", arg(), std::string(600, 'y').c_str());
    EXPECT_EQ(evaluated, 1);
    // Removed before the ASSERT below, which returns early on failure and would otherwise leave
    // the sink installed for later tests.
    platform::SetLogSink(nullptr);
    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_EQ(g_captured[0].level, LOG_LEVEL_ERROR);
    EXPECT_EQ(g_captured[0].component, "zem-rpc");
    EXPECT_EQ(g_captured[0].text, "shown 5 " + std::string(600, 'y'));
}

}  // namespace
}  // namespace zem
