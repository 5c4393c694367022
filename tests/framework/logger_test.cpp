/*
 * Pins the exact bytes, priority and gating of the records the logger emits, along with its two
 * file parsers and its start-up from files and environment values. A test builds a temporary
 * Logger, chains calls on it and lets its destructor write the line; a capture standing in for
 * syslog then supplies the record to compare. The level, the console switch, the tag definitions,
 * the component name and the syslog function are all process-wide, so the fixture puts the state
 * back around each test, and a test that calls Initialise must clear the capture afterwards, as
 * start-up writes lines of its own. Two tests go past the capture: one installs a syslog function
 * that can be cancelled, the other forks a child whose real syslog datagrams the parent reads.
 */
#include "framework/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/runtime/platform_log.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem {
namespace {

using test_support::SyslogCapture;

// The most the logger hands to syslog for one record.
constexpr size_t kMaxRecordSize = 61440;

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches everywhere and the
// loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

// The expected record with {pid} and {tid} filled in for the calling thread.
std::string Expected(const std::string& pattern) {
    return Replace(Replace(pattern, "{pid}", std::to_string(getpid())), "{tid}", std::to_string(gettid()));
}

// A private directory for one test's files, removed afterwards.
using test_support::TempDir;

// Every test starts from the default definitions and component name, and captures syslog.
class LoggerTest : public ::testing::Test {
  protected:
    // The reset comes before the clear because Initialise logs "Use default syslog", which would
    // otherwise be the first record each test sees.
    void SetUp() override {
        ResetState();
        capture_.Clear();
        Logger::logLevel = LOG_LEVEL_INFO;
        Logger::SetOutputToConsole(false);
    }
    void TearDown() override { ResetState(); }

    // Paths that do not exist make Initialise fall back to its defaults: the component name
    // "zem-ulvo" and no tag definitions, under which any tag is accepted.
    static void ResetState() {
        Logger::InitSources none;
        none.structuredDataPath = "/nonexistent/structured-data.txt";
        none.nodeTypePath = "/nonexistent/zem_issue";
        Logger::Initialise(none);
    }

    SyslogCapture capture_;
    TempDir dir_{"logger"};
};

TEST_F(LoggerTest, RecordText) {
    struct Case {
        const char* name;
        // A plain function pointer will do, since the lambdas in the table capture nothing.
        void (*fill)(Logger&);
        LibraryLogLevel level;
        std::string expected;
    };
    // Tags are split at the first colon: "a:b:c" becomes a="b:c" and "key:" becomes key="". A text
    // with no colon, or with nothing before it, is filed under the name tag, so "plain" gives
    // tag="plain" and ":v" gives tag="v". A lone ":", an empty text and null add nothing. The
    // parameters come in a fixed order, whatever the order of the calls: the component names,
    // entId, tid, level, then the tags.
    const std::vector<Case> cases = {
        {"error line of the framework",
         [](Logger& l) {
             l.subcomp("korvel")
                 .s2comp("framework")
                 .tag(Logger::ErrorCodeTag("OPS00001").c_str())
                 .put("boom %d", 7);
         },
         LOG_LEVEL_ERROR,
         R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" s2comp="framework" tid="{tid}" level="ERROR" errorCode="OPS00001"] boom 7)"},
        {"empty sub-component, no component tag, no text", [](Logger& l) { l.subcomp(""); }, LOG_LEVEL_INFO,
         R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" tid="{tid}" level="INFO"] )"},
        {"entity id, empty entity id ignored",
         [](Logger& l) {
             l.subcomp("vek-client").s2comp("zema").entid("vm-1").entid("").entid(nullptr).put("x");
         },
         LOG_LEVEL_WARNING,
         R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="vek-client" s2comp="zema" entId="vm-1" tid="{tid}" level="WARNING"] x)"},
        {"tag splitting",
         [](Logger& l) { l.tag("plain").tag("key:").tag(":").tag("a:b:c").tag("").tag(nullptr).tag(":v"); },
         LOG_LEVEL_DEBUG,
         R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" tid="{tid}" level="DEBUG" tag="plain" key="" a="b:c" tag="v"] )"},
        {"newline runs become one blank", [](Logger& l) { l.put("one\n\n\ntwo\n"); }, LOG_LEVEL_FATAL,
         R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" tid="{tid}" level="FATAL"] one two )"},
        {"carriage returns are escaped, puts append in order",
         [](Logger& l) { l.put("a\r\nb").put("%s", "c").put(); }, LOG_LEVEL_INFO,
         R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" tid="{tid}" level="INFO"] a\x0d bc)"},
        {"every control byte but the newline and the tab is escaped, in the text and the values",
         [](Logger& l) {
             l.entid("ulvo-1\r\n").tag("k:v\x1b[2J").put("%s", "\x01\t\x0b\x0c\x1f\x7f~ \xc3\xa9");
         },
         LOG_LEVEL_INFO,
         "ZEM {pid} - [zem@47219 comp=\"zem-ulvo\" subcomp=\"korvel\" entId=\"ulvo-1\\x0d\\x0a\" "
         "tid=\"{tid}\" "
         "level=\"INFO\" k=\"v\\x1b[2J\"] \\x01\t\\x0b\\x0c\\x1f\\x7f~ \xc3\xa9"},
        {"a backslash in the text is doubled, so that no text reads as an escape",
         [](Logger& l) { l.entid(R"(vm\x0d)").put("%s", "C:\\x0d\r \\\\ \\"); }, LOG_LEVEL_INFO,
         R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" entId="vm\\x0d" tid="{tid}" level="INFO"] C:\\x0d\x0d \\\\ \\)"},
        {"parameter values are escaped",
         [](Logger& l) { l.s2comp("c]").entid(R"(x"] y\z)").tag(R"(k:v"] injected="1)").put("text \"]"); },
         LOG_LEVEL_INFO,
         R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" s2comp="c\]" entId="x\"\] y\\z" tid="{tid}" level="INFO" k="v\"\] injected=\"1"] text "])"},
    };
    // The lowest threshold, so that lines of every level in the table get through.
    Logger::logLevel = LOG_LEVEL_TRACE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        {
            // The inner scope ends the logger's life, and only its destructor hands the record on;
            // a check inside the braces would find nothing.
            Logger line(c.level);
            c.fill(line);
        }
        auto records = capture_.Records();
        // Exactly one record, even for a line on which put was never called.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, Expected(c.expected));
    }
}

// A thread reuses its buffers and record heads: a line built while another is being built, a
// thread's heads for more component pairs than it keeps, and a component name changed between
// lines all give the records they would give alone.
TEST_F(LoggerTest, ReusedBuffersAndHeadsGiveWholeRecords) {
    Logger::logLevel = LOG_LEVEL_TRACE;
    // The inner line is built inside an argument of the outer one, when the outer already holds
    // "outer 1 ". Both temporaries live to the end of the statement and are destroyed in reverse
    // order, so the inner record comes out first. A buffer shared by the two would mix their
    // texts.
    Logger(LOG_LEVEL_INFO).put("outer %d ", 1).put("%d", (ZEM_LOG(LOG_LEVEL_ERROR, "zema").put("inner"), 2));
    EXPECT_EQ(capture_.Messages(),
              (std::vector<std::string>{
                  Expected(R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" s2comp="zema" )"
                           R"(tid="{tid}" level="ERROR"] inner)"),
                  Expected(R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" tid="{tid}" )"
                           R"(level="INFO"] outer 1 2)")}));

    // Five names with two sub-components make ten pairs. The repeats at the end of the list and
    // the second round come back to pairs used before, whether their heads are still kept or have
    // been dropped in between, and the record has to be the same in both situations.
    const char* comps[] = {"c1", "c2", "c3", "c4", "c5", "c1", "c5", "c2"};
    for (int round = 0; round < 2; ++round) {
        for (const char* comp : comps) {
            for (const char* sub : {"korvel", "vek-client"}) {
                SCOPED_TRACE(std::string(comp) + " " + sub);
                capture_.Clear();
                Logger(LOG_LEVEL_DEBUG).subcomp(sub).s2comp(comp).entid("ulvo-3").tag("k:v").put("t");
                // at() throws when nothing was captured, so a missing record fails the test
                // instead of reading past the end.
                EXPECT_EQ(capture_.Messages().at(0),
                          Expected(std::string(R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp=")") + sub +
                                   R"(" s2comp=")" + comp +
                                   R"(" entId="ulvo-3" tid="{tid}" level="DEBUG" k="v"] t)"));
            }
        }
    }

    Logger::InitSources sources;
    sources.structuredDataPath = dir_.Path("missing");
    // The pair korvel and c1 was logged several times above under the old component name. A head
    // kept from then would still say zem-ulvo, so the last check shows that a change of name
    // reaches heads already built.
    sources.nodeTypePath = dir_.Write("zem_issue", "node-type: zem-edge\n");
    Logger::Initialise(sources);
    capture_.Clear();
    Logger(LOG_LEVEL_INFO).s2comp("c1").put("t");
    EXPECT_EQ(capture_.Messages().at(0),
              Expected(R"(ZEM {pid} - [zem@47219 comp="zem-edge" subcomp="korvel" s2comp="c1" tid="{tid}" )"
                       R"(level="INFO"] t)"));
}

TEST_F(LoggerTest, LevelNamesAndPriorities) {
    struct Case {
        LibraryLogLevel level;
        const char* name;
        int priority;
    };
    // The priority joins the facility LOG_LOCAL6 and a severity. Syslog has nothing below
    // LOG_DEBUG, so DEBUG and TRACE share it and only the level text tells them apart.
    const Case cases[] = {
        {LOG_LEVEL_FATAL, "FATAL", LOG_LOCAL6 | LOG_CRIT},
        {LOG_LEVEL_ERROR, "ERROR", LOG_LOCAL6 | LOG_ERR},
        {LOG_LEVEL_WARNING, "WARNING", LOG_LOCAL6 | LOG_WARNING},
        {LOG_LEVEL_INFO, "INFO", LOG_LOCAL6 | LOG_INFO},
        {LOG_LEVEL_DEBUG, "DEBUG", LOG_LOCAL6 | LOG_DEBUG},
        {LOG_LEVEL_TRACE, "TRACE", LOG_LOCAL6 | LOG_DEBUG},
    };
    Logger::logLevel = LOG_LEVEL_TRACE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        Logger(c.level).put("x");
        auto records = capture_.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, c.priority);
        // The closing bracket is part of the search: with no tags, the level must be the last
        // parameter.
        EXPECT_NE(records[0].message.find(std::string("level=\"") + c.name + "\"]"), std::string::npos);
    }
}

TEST_F(LoggerTest, InvalidLevelWritesOnlyTheComplaint) {
    Logger::logLevel = LOG_LEVEL_TRACE;
    // The console is switched on to show that an invalid level suppresses that copy too, not just
    // the record.
    Logger::SetOutputToConsole(true);
    // 0 and 7 lie just outside the valid levels 1 to 6, and -1 covers the negative side.
    for (int level : {0, 7, -1}) {
        capture_.Clear();
        ::testing::internal::CaptureStdout();
        Logger(static_cast<LibraryLogLevel>(level)).s2comp("framework").put("never");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        auto records = capture_.Records();
        ASSERT_EQ(records.size(), 1u);
        // The complaint carries the bare severity without LOG_LOCAL6, and its text has no record
        // head.
        EXPECT_EQ(records[0].priority, LOG_ERR);
        EXPECT_EQ(records[0].message, "Invalid log level " + std::to_string(level));
    }
}

TEST_F(LoggerTest, LevelGateAndConsoleCopy) {
    Logger::logLevel = LOG_LEVEL_WARNING;

    // Below the level, console off: nothing at all.
    ::testing::internal::CaptureStdout();
    Logger(LOG_LEVEL_INFO).s2comp("framework").put("quiet");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(capture_.Records().empty());

    // Below the level, console on: only the console copy, escaped as the record would be, so
    // that a text from outside can neither start a line of its own nor forge an escape.
    Logger::SetOutputToConsole(true);
    ::testing::internal::CaptureStdout();
    Logger(LOG_LEVEL_INFO)
        .subcomp("korvel")
        .s2comp("framework")
        .put("one\n\n\ntwo\n2024-01-01T00:00:00.000Z [zem@47219] forged\r\x1b[2K \\x0a\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(capture_.Records().empty());
    // The console copy has a UTC time where the record has "ZEM", the process id and a dash. In
    // this raw pattern two backslashes match one, so the four before x0a stand for the doubled
    // backslash in the output. The newline ending the text turns into the blank before the real
    // line end, which leaves exactly one line.
    std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[zem@47219 comp="zem-ulvo" subcomp="korvel" )"
                    R"(s2comp="framework" tid="\d+" level="INFO"\] one two 2024-01-01T00:00:00\.000Z )"
                    R"(\[zem@47219\] forged\\x0d\\x1b\[2K \\\\x0a \n$)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;

    // At the level: both.
    ::testing::internal::CaptureStdout();
    Logger(LOG_LEVEL_WARNING).put("loud");
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(capture_.Records().size(), 1u);
    EXPECT_NE(out.find("level=\"WARNING\"] loud\n"), std::string::npos);
}

// Three separate puts make up the text, so a middle piece that is refused can be told from a whole
// line that is lost: "<" and ">" must remain.
TEST_F(LoggerTest, PieceLengthLimits) {
    struct Case {
        size_t length;
        bool appended;
        bool cut;  // the record passes its size and is cut
    };
    // A piece of 2097151 bytes is still appended and one of 2097152 is dropped whole. Separately,
    // 62000 bytes pass the record size of 61440, so that record is cut although the piece was
    // accepted.
    const Case cases[] = {
        {0, true, false},    {2047, true, false},   {2048, true, false},     {5000, true, false},
        {62000, true, true}, {2097151, true, true}, {2097152, false, false}, {3000000, false, false},
    };
    Logger::logLevel = LOG_LEVEL_TRACE;
    Logger::SetOutputToConsole(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        capture_.Clear();
        ::testing::internal::CaptureStdout();
        // The width makes the single value 0 print as `length` zeros, which yields pieces of any
        // size without a large argument.
        Logger(LOG_LEVEL_INFO).put("<").put("%0*d", static_cast<int>(c.length), 0).put(">");
        // The console copy carries the whole text; the record is cut at its size.
        std::string console = ::testing::internal::GetCapturedStdout();
        auto records = capture_.Records();
        ASSERT_EQ(records.size(), 1u);
        const std::string& msg = records[0].message;
        // A width of 0 still prints the digit itself, hence one zero for length 0. A refused piece
        // leaves just "<>".
        std::string tail = c.appended ? "<" + std::string(c.length ? c.length : 1, '0') + ">" : "<>";
        ASSERT_GE(console.size(), tail.size() + 1);
        // Compared from the end, because the head in front holds a time and a thread id that vary.
        EXPECT_EQ(console.compare(console.size() - tail.size() - 1, tail.size() + 1, tail + "\n"), 0);
        if (c.cut) {
            // The mark counts towards the limit: " <truncated>" takes 12 bytes, so 61428 bytes of
            // head and text stand before it.
            EXPECT_EQ(msg.size(), kMaxRecordSize);
            EXPECT_EQ(msg.substr(msg.size() - 14), "00 <truncated>");
        } else {
            ASSERT_GE(msg.size(), tail.size());
            EXPECT_EQ(msg.compare(msg.size() - tail.size(), tail.size(), tail), 0);
        }
    }
    Logger::SetOutputToConsole(false);

    capture_.Clear();
    const char* noFormat = nullptr;
    // A null format adds nothing, even with an argument behind it, and neither does an empty
    // result. The record then ends with the blank that follows the head.
    Logger(LOG_LEVEL_INFO).put(noFormat, 0).put("%s", "");
    ASSERT_EQ(capture_.Records().size(), 1u);
    EXPECT_EQ(capture_.Records()[0].message.back(), ' ');
}

TEST_F(LoggerTest, ErrorCodeTag) {
    // The codes starting with a capital letter stay as they are; those starting with a digit or an
    // underscore, and the empty one, get VEK in front, as 41520 gives VEK41520. The result has the
    // name:value form that tag() splits.
    const std::pair<const char*, const char*> cases[] = {
        {"OPS00001", "errorCode:OPS00001"},
        {"CTX177", "errorCode:CTX177"},
        {"ERR_PIPE_FAIL", "errorCode:ERR_PIPE_FAIL"},
        {"41520", "errorCode:VEK41520"},
        {"_x", "errorCode:VEK_x"},
        {"", "errorCode:VEK"},
    };
    for (const auto& [code, tag] : cases) EXPECT_EQ(Logger::ErrorCodeTag(code), tag) << code;
}

TEST_F(LoggerTest, TagValidationAgainstDefinitions) {
    Logger::InitSources sources;
    // A name with nothing after its colon takes any value, while mode takes only the two listed.
    sources.structuredDataPath = dir_.Write("sd.txt", "errorCode:\nmode: on,off\n");
    sources.nodeTypePath = dir_.Path("missing");
    Logger::Initialise(sources);
    capture_.Clear();

    Logger::logLevel = LOG_LEVEL_INFO;
    // Once definitions are loaded, tags are checked against them. Of these five, mode:auto has a
    // value not listed, while undefined and bare have no definition. All three are left out, and
    // together they add a single invalid="true" after the tags that were kept.
    Logger(LOG_LEVEL_ERROR)
        .tag(Logger::ErrorCodeTag("OPS00001").c_str())
        .tag("mode:on")
        .tag("mode:auto")
        .tag("undefined:x")
        .tag("bare")
        .put("t");
    // The mark must not carry over from the line before, and a lone ":" does not count as invalid.
    Logger(LOG_LEVEL_ERROR).tag("mode:off").tag(":").put("ok");
    auto messages = capture_.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0],
              Expected(R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" tid="{tid}" level="ERROR" )"
                       R"(errorCode="OPS00001" mode="on" invalid="true"] t)"));
    EXPECT_EQ(messages[1],
              Expected(R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" tid="{tid}" level="ERROR" )"
                       R"(mode="off"] ok)"));
}

TEST_F(LoggerTest, CallSiteMacros) {
    int evaluated = 0;
    // Each evaluation of the argument leaves a trace, so the tests can tell whether a suppressed
    // line skipped its arguments or merely threw the text away.
    auto count = [&evaluated] { return ++evaluated; };

    Logger::logLevel = LOG_LEVEL_WARNING;
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("%d", count());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture_.Records().empty());

    ZEM_LOG(LOG_LEVEL_WARNING, "framework").entid("e").put("%d", count());
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(capture_.Messages().size(), 1u);
    EXPECT_EQ(
        capture_.Messages()[0],
        Expected(R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" s2comp="framework" entId="e" )"
                 R"(tid="{tid}" level="WARNING"] 1)"));

    // Library lines need both levels.
    struct Case {
        int library;
        int process;
        bool written;
    };
    // DEBUG is level 5. With library 4 and process 5 the library's own threshold stops the line,
    // with 5 and 4 the process's does, and in both cases the argument must stay unevaluated.
    const Case cases[] = {{5, 5, true}, {4, 5, false}, {5, 4, false}, {6, 6, true}};
    for (const Case& c : cases) {
        capture_.Clear();
        evaluated = 0;
        Logger::logLevel = c.process;
        int library = c.library;
        ZEM_LIB_LOG(library, LOG_LEVEL_DEBUG, "zem-rpc").put("%d", count());
        EXPECT_EQ(evaluated, c.written ? 1 : 0);
        auto messages = capture_.Messages();
        ASSERT_EQ(messages.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(messages[0], Expected(R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" )"
                                            R"(s2comp="zem-rpc" tid="{tid}" level="DEBUG"] 1)"));
        }
    }

    // One expression: safe as an unbraced branch.
    capture_.Clear();
    Logger::logLevel = LOG_LEVEL_INFO;
    for (bool branch : {true, false}) {
        // If the macro expanded to a bare if, the else below would attach to that one, and the
        // false branch would write nothing.
        if (branch)
            ZEM_LOG(LOG_LEVEL_INFO, "framework").put("then");
        else
            ZEM_LOG(LOG_LEVEL_INFO, "framework").put("else");
    }
    auto messages = capture_.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].substr(messages[0].size() - 5), " then");
    EXPECT_EQ(messages[1].substr(messages[1].size() - 5), " else");
}

TEST_F(LoggerTest, PlatformLinesGoThroughTheLogger) {
    Logger::logLevel = LOG_LEVEL_INFO;
    // The second argument ends up as s2comp, the rest is a printf format with its arguments, and
    // the usual process level applies, so the DEBUG line below disappears.
    platform::Log(LOG_LEVEL_ERROR, "zem-rpc", "channel %s failed", "c1");
    platform::Log(LOG_LEVEL_DEBUG, "zem-rpc", "suppressed by the process level");
    auto records = capture_.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, LOG_LOCAL6 | LOG_ERR);
    EXPECT_EQ(records[0].message,
              Expected(R"(ZEM {pid} - [zem@47219 comp="zem-ulvo" subcomp="korvel" )"
                       R"(s2comp="zem-rpc" tid="{tid}" level="ERROR"] channel c1 failed)"));
}

TEST(LoggerParse, StructuredData) {
    using Defs = Logger::StructuredData;
    // Longer than one line may be. With "k:" in front the line has 602 characters, of which 511
    // are used, leaving 509 of the value.
    const std::string longValue(600, 'v');
    struct Case {
        const char* name;
        std::string text;
        Defs expected;
    };
    // An empty list of values means that any value is allowed, whereas a list holding an empty
    // piece allows the empty value. Blanks are trimmed at the outer ends of the value text only,
    // so " a , b " yields "a " and " b". A line that does not split into exactly two parts at its
    // colons is ignored. After an overlong line nothing more is read, which is why "after" is
    // missing there but present behind a line of exactly 511.
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"comment, values, any-value key", "#c:x\nk:a,b\nany:\n", {{"k", {"a", "b"}}, {"any", {}}}},
        {"value text trimmed as a whole, pieces kept", "k: a , b \t\n", {{"k", {"a ", " b"}}}},
        {"empty piece allows the empty value", "k:a,\n", {{"k", {"a", ""}}}},
        {"not exactly two parts", "a:b:c\nnocolon\n\n", {}},
        {"later line replaces", "k:a\nk:b\n", {{"k", {"b"}}}},
        {"key untrimmed", " k :x\n", {{" k ", {"x"}}}},
        {"last line without newline", "k:x", {{"k", {"x"}}}},
        {"long line used cut, then reading stops",
         "k:" + longValue + "\nafter:x\n",
         {{"k", {std::string(509, 'v')}}}},
        {"line of 511 fits",
         "k:" + std::string(509, 'v') + "\nafter:x\n",
         {{"k", {std::string(509, 'v')}}, {"after", {"x"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Logger::ParseStructuredData(c.text), c.expected);
    }
}

TEST(LoggerParse, ComponentName) {
    struct Case {
        const char* name;
        std::string text;
        bool found;
        std::string component;
    };
    // The key must begin the line and touch its colon, and the name is the first word after it. A
    // line of 255 characters is read and passed over, while one of 300 ends the reading, so the
    // valid line behind it does not count.
    const std::vector<Case> cases = {
        {"one word", "node-type: zem-edge\n", true, "zem-edge"},
        {"two words give the first", "node-type: zem-manager zem-controller\n", true, "zem-manager"},
        {"tab, carriage return", "node-type:\tzem-kvm\r\n", true, "zem-kvm"},
        {"blank before the colon", "node-type : zem-edge\n", false, ""},
        {"blank before the key", " node-type: zem-edge\n", false, ""},
        {"empty value", "node-type:\n", true, ""},
        {"comment skipped, last wins", "#node-type: x\nnode-type: a\nnode-type: b\n", true, "b"},
        {"three parts", "node-type: a:b\n", false, ""},
        {"a longer line stops reading", std::string(300, 'x') + "\nnode-type: zem-edge\n", false, ""},
        {"line of 255 is read", std::string(255, 'x') + "\nnode-type: zem-edge\n", true, "zem-edge"},
        {"no file text", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker no case expects: for "node-type:" with nothing after it, the parser has to
        // overwrite this with an empty name and still report success.
        std::string name = "unset";
        EXPECT_EQ(Logger::ParseComponentName(c.text, &name), c.found);
        // On failure only the return value is pinned; what the output then holds is left open.
        if (c.found) {
            EXPECT_EQ(name, c.component);
        }
    }
}

TEST_F(LoggerTest, StartUpFromFilesAndEnvironment) {
    struct Case {
        const char* name;
        // Null stands for a variable that is not set, an empty string for one that is set to
        // nothing; the latter is reported as invalid.
        const char* logLevelEnv;
        const char* syslogMethodEnv;
        int level;  // expected level; -1 for unchanged
        std::vector<std::pair<int, std::string>> messages;
    };
    const std::string invalidPort = "Invalid UDP port provided in ZEM_SYSLOG_METHOD environment variable: ";
    const std::string portTail = ". Using default syslog UDP port";
    // Level names must match exactly: "debug" and "INFOMATION" are refused and the level falls
    // back to INFO, 4. The syslog method may be DEVLOG or a decimal number with an optional sign
    // that fits 32 signed bits, so 2147483647 passes and 2147483648 is reported. Whatever the
    // outcome, the last line is "Use default syslog". These lines ignore the threshold, as the
    // INFO ones appear even when the level has just been set to 1.
    const std::vector<Case> cases = {
        {"nothing set", nullptr, nullptr, -1, {{LOG_INFO, "Use default syslog"}}},
        {"PANIC",
         "PANIC",
         nullptr,
         1,
         {{LOG_INFO, "Set log level to PANIC"}, {LOG_INFO, "Use default syslog"}}},
        {"ERROR",
         "ERROR",
         nullptr,
         2,
         {{LOG_INFO, "Set log level to ERROR"}, {LOG_INFO, "Use default syslog"}}},
        {"WARNING",
         "WARNING",
         nullptr,
         3,
         {{LOG_INFO, "Set log level to WARNING"}, {LOG_INFO, "Use default syslog"}}},
        {"VERBOSE",
         "VERBOSE",
         nullptr,
         5,
         {{LOG_INFO, "Set log level to VERBOSE"}, {LOG_INFO, "Use default syslog"}}},
        {"TRIVIA",
         "TRIVIA",
         nullptr,
         6,
         {{LOG_INFO, "Set log level to TRIVIA"}, {LOG_INFO, "Use default syslog"}}},
        {"lower case",
         "debug",
         nullptr,
         4,
         {{LOG_ERR, "Invalid log level debug, ignore"},
          {LOG_INFO, "Set log level to INFO"},
          {LOG_INFO, "Use default syslog"}}},
        {"longer text beginning with a name",
         "INFOMATION",
         nullptr,
         4,
         {{LOG_ERR, "Invalid log level INFOMATION, ignore"},
          {LOG_INFO, "Set log level to INFO"},
          {LOG_INFO, "Use default syslog"}}},
        {"empty level",
         "",
         nullptr,
         4,
         {{LOG_ERR, "Invalid log level , ignore"},
          {LOG_INFO, "Set log level to INFO"},
          {LOG_INFO, "Use default syslog"}}},
        {"port 514", nullptr, "514", -1, {{LOG_INFO, "Use default syslog"}}},
        {"port -3", nullptr, "-3", -1, {{LOG_INFO, "Use default syslog"}}},
        {"DEVLOG", nullptr, "DEVLOG", -1, {{LOG_INFO, "Use default syslog"}}},
        {"int32 bounds", nullptr, "-2147483648", -1, {{LOG_INFO, "Use default syslog"}}},
        {"plus sign", nullptr, "+2147483647", -1, {{LOG_INFO, "Use default syslog"}}},
        {"beyond int32",
         nullptr,
         "2147483648",
         -1,
         {{LOG_ERR, invalidPort + "2147483648" + portTail}, {LOG_INFO, "Use default syslog"}}},
        {"non-numeric",
         nullptr,
         "udp",
         -1,
         {{LOG_ERR, invalidPort + "udp" + portTail}, {LOG_INFO, "Use default syslog"}}},
        {"empty port",
         nullptr,
         "",
         -1,
         {{LOG_ERR, invalidPort + portTail}, {LOG_INFO, "Use default syslog"}}},
        {"trailing junk",
         nullptr,
         "514x",
         -1,
         {{LOG_ERR, invalidPort + "514x" + portTail}, {LOG_INFO, "Use default syslog"}}},
        {"sign alone",
         nullptr,
         "-",
         -1,
         {{LOG_ERR, invalidPort + "-" + portTail}, {LOG_INFO, "Use default syslog"}}},
        {"leading blank",
         nullptr,
         " 5",
         -1,
         {{LOG_ERR, invalidPort + " 5" + portTail}, {LOG_INFO, "Use default syslog"}}},
    };
    Logger::InitSources sources;
    sources.structuredDataPath = dir_.Write("sd.txt", "errorCode:\n");
    // One file serves all cases: the comment line is skipped and "extra" is ignored, which leaves
    // zem-kvm.
    sources.nodeTypePath = dir_.Write("zem_issue", "# managed\nnode-type: zem-kvm extra\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        // A value that start-up never sets, so that a level left alone can be told from one set to
        // the default.
        Logger::logLevel = 99;
        sources.logLevelEnv = c.logLevelEnv;
        sources.syslogMethodEnv = c.syslogMethodEnv;
        Logger::Initialise(sources);
        EXPECT_EQ(Logger::logLevel, c.level < 0 ? 99 : c.level);
        std::vector<std::pair<int, std::string>> got;
        // Priorities are compared as well, since an invalid setting must be reported as an error
        // and the rest as information.
        for (const auto& r : capture_.Records()) got.emplace_back(r.priority, r.message);
        EXPECT_EQ(got, c.messages);
        EXPECT_EQ(Logger::ComponentName(), "zem-kvm");
        EXPECT_EQ(Logger::Definitions(), (Logger::StructuredData{{"errorCode", {}}}));
    }

    // Missing files put the defaults back, without any message of their own.
    capture_.Clear();
    sources.structuredDataPath = dir_.Path("gone");
    sources.nodeTypePath = dir_.Path("gone");
    sources.logLevelEnv = nullptr;
    sources.syslogMethodEnv = nullptr;
    Logger::Initialise(sources);
    // The name and the definitions from the earlier files must be gone: each Initialise replaces
    // the old state and does not merge with it.
    EXPECT_EQ(Logger::ComponentName(), "zem-ulvo");
    EXPECT_TRUE(Logger::Definitions().empty());
    EXPECT_EQ(capture_.Messages(), std::vector<std::string>{"Use default syslog"});

    // The component name reaches the records.
    sources.nodeTypePath = dir_.Write("zem_issue2", "node-type: zem-edge\n");
    Logger::Initialise(sources);
    capture_.Clear();
    Logger::logLevel = LOG_LEVEL_INFO;
    Logger(LOG_LEVEL_INFO).put("x");
    ASSERT_EQ(capture_.Messages().size(), 1u);
    EXPECT_NE(capture_.Messages()[0].find("[zem@47219 comp=\"zem-edge\" subcomp="), std::string::npos);
}

// A thread cancelled while a line is being written: the write is a cancellation point, and an
// unwind from there could not leave the logger's destructor (the process would abort). The line
// is written whole and the thread ends at its next cancellation point.
std::atomic<int> g_linesSeen{0};
void CancellingSyslog(int, const char*) {
    pthread_testcancel();  // a cancellation point inside the write, as syslog and write are
    // Reached only if the pending cancel was held back at the call above, so a count of 1 means
    // that the write ran to its end.
    ++g_linesSeen;
}

// A cancel of the calling thread, pending until a cancellation point with cancellation enabled.
__attribute__((noinline)) void PendCancelOfThisThread() {
    int old = 0;
    // The request is made with cancellation disabled, so it cannot act at once. Enabling it again
    // does not act on it either, as the default type is deferred and waits for a cancellation
    // point.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    pthread_cancel(pthread_self());
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
}

__attribute__((noinline)) void WriteOneLine() {
    // The temporary is destroyed, and the line written, before this function returns, so no Logger
    // is on the stack when the caller is unwound.
    Logger(LOG_LEVEL_ERROR).put("written while a cancel is pending");
}

// The frame that the cancellation unwinds holds no locals of its own (AddressSanitizer does not
// clear the marks of frames left by a cancellation).
void* LogWithCancelPending(void*) {
    PendCancelOfThisThread();
    WriteOneLine();
    pthread_testcancel();
    // Reached only if the cancel got lost on the way; the join would then give null and not
    // PTHREAD_CANCELED.
    return nullptr;
}

TEST_F(LoggerTest, CancellationDuringAWriteWaitsForTheLineToEnd) {
    // This takes the place of the capture's own function, which is kept and put back once the
    // thread has been joined.
    const Logger::SyslogFunction previous = Logger::SetSyslogFunction(&CancellingSyslog);
    g_linesSeen = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &LogWithCancelPending, nullptr), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    Logger::SetSyslogFunction(previous);
    // The two results belong together: the cancelled status shows that the request outlived the
    // write, and the count shows that the line was written once and not abandoned.
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(g_linesSeen.load(), 1);
}

// Runs `body` in a child process whose /dev/log is a datagram socket bound by this test, with
// the default syslog function, and returns each datagram as a reader with a 64 KiB buffer
// (the sandbox's) takes it in; `cut` counts the datagrams that did not fit. Sets `skipped`
// when this host does not let the child have a mount namespace of its own.
std::vector<std::string> DatagramsFromChild(const TempDir& dir, void (*body)(), int* cut, bool* skipped) {
    std::vector<std::string> out;
    *cut = 0;
    *skipped = false;
    const std::string path = dir.Path("log");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero is copied too, so the directory's path has to be short enough for
    // sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bound before the fork, so the child finds a receiver from its first line on, and datagrams
    // queue up until the parent reads them.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ADD_FAILURE() << "log socket: " << std::strerror(errno);
        if (fd >= 0) close(fd);
        return out;
    }
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child gets its own mount table and makes every mount in it private, so that the
        // tmpfs it lays over /dev does not spread to the host. A refusal of any of the three calls
        // ends in status 77, which the parent reports as skipped; 78 and 79 count as failures.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) {
            _exit(77);
        }
        // A bind mount needs an existing target, and a socket can be mounted over an empty file.
        int target = open("/dev/log", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (target < 0) _exit(78);
        close(target);
        if (mount(path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) _exit(79);
        // Drops a syslog connection inherited from the parent, so that the next line connects anew
        // and finds the socket mounted at /dev/log.
        closelog();
        // The fork copied the parent's capture as well; without this the lines would end up in the
        // child's memory.
        Logger::SetSyslogFunction(nullptr);
        body();
        closelog();
        // Leaves without running exit handlers or flushing streams, which belong to the parent's
        // test run.
        _exit(0);
    }
    std::vector<char> buffer(65536);
    int status = -1;
    // Reads and checks for the child's end in turn. Datagrams may still be queued when the child
    // is gone, so the loop stops only when a poll after that has found nothing for 100 ms.
    for (bool exited = false;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            // MSG_TRUNC makes recv return the datagram's real size, even when that exceeds the
            // buffer. One of 70000 bytes would be counted as cut and kept as its first 65536.
            ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
            if (n > static_cast<ssize_t>(buffer.size())) {
                ++*cut;
                n = static_cast<ssize_t>(buffer.size());
            }
            if (n >= 0) out.emplace_back(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        if (exited) break;
        // Must not block: a child waiting for room in the socket's queue could not finish if the
        // parent stopped reading to wait for it.
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    close(fd);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        *skipped = true;
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    return out;
}

void LogHostileTexts() {
    Logger::logLevel = LOG_LEVEL_INFO;
    // A peer's input with carriage returns, an escape sequence and other control bytes.
    Logger(LOG_LEVEL_ERROR)
        .entid("knic1\r")
        .put("%s",
             "guest said \"a\r\rb\x1b[2K\x01"
             "c\x7f\"\n");
    // A text far past the record size, of two-byte characters and escapes.
    std::string big;
    // Each round of three adds a two-byte character, a carriage return and a backslash: 4 bytes
    // raw, but 2 + 4 + 2 = 8 once escaped. The whole is 53334 bytes raw, which is below the record
    // size, and 106666 escaped, so the limit has to be applied to the escaped text.
    for (int i = 0; i < 40000; ++i) big += i % 3 == 0 ? "\xc3\xa9" : i % 3 == 1 ? "\r" : "\\";
    Logger(LOG_LEVEL_WARNING).put("x%s", big.c_str());
    // Shows that a line following a cut one is whole again.
    Logger(LOG_LEVEL_INFO).put("after");
}

TEST_F(LoggerTest, RecordsThroughADatagramSocketAreWholeAndFreeOfControlBytes) {
    int cut = 0;
    bool skipped = false;
    std::vector<std::string> datagrams = DatagramsFromChild(dir_, &LogHostileTexts, &cut, &skipped);
    if (skipped) GTEST_SKIP() << "no mount namespace for the child here";
    // The longest record, together with what syslog puts in front of it, has to fit the 64 KiB
    // buffer.
    EXPECT_EQ(cut, 0) << "a datagram passed the reader's buffer";
    ASSERT_EQ(datagrams.size(), 3u);
    for (const std::string& d : datagrams) {
        SCOPED_TRACE(d.substr(0, 200));
        for (char ch : d) {
            // Unsigned, as the bytes of two-byte characters would be negative in a signed char and
            // pass for control bytes.
            unsigned char c = static_cast<unsigned char>(ch);
            // Stricter than the logger, which lets a tab through; none of the texts logged here
            // holds one.
            EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte " << static_cast<int>(c);
            // One failure for each datagram is enough; a broken long record would otherwise report
            // thousands.
            if (c < 0x20 || c == 0x7f) break;
        }
    }
    EXPECT_NE(datagrams[0].find(R"(entId="knic1\x0d")"), std::string::npos);
    EXPECT_NE(datagrams[0].find(R"(] guest said "a\x0d\x0db\x1b[2K)"), std::string::npos) << datagrams[0];
    // The cut record: the longest that fits, ended on a whole character or escape, then the mark.
    const std::string& big = datagrams[1];
    size_t text = big.find("level=\"WARNING\"] x");
    ASSERT_NE(text, std::string::npos);
    ASSERT_GE(big.size(), 12u);
    EXPECT_EQ(big.substr(big.size() - 12), " <truncated>");
    // The 64 bytes leave room for the prefix that syslog adds ahead of the record.
    EXPECT_LE(big.size(), kMaxRecordSize + 64);
    // The text between the "x" and the mark: the searched pattern has 18 characters and the mark
    // 12.
    std::string kept = big.substr(text + 18, big.size() - 12 - text - 18);
    // Guards against cutting too early: the head, the mark and a unit dropped at the end may
    // together cost less than 400 bytes.
    EXPECT_GT(kept.size(), kMaxRecordSize - 400);
    // Walks the kept text unit by unit. Each step must find a whole escape of 4 bytes, a doubled
    // backslash or a two-byte character, so a cut that left "\x0" or half a character at the end
    // matches none of them and fails.
    for (size_t at = 0; at < kept.size();) {
        if (kept.compare(at, 4, "\\x0d") == 0) {
            at += 4;
        } else if (kept.compare(at, 2, "\\\\") == 0) {
            at += 2;
        } else if (kept.compare(at, 2, "\xc3\xa9") == 0) {
            at += 2;
        } else {
            ADD_FAILURE() << "cut inside a character or escape at " << at << ": " << kept.substr(at);
            break;
        }
    }
    EXPECT_NE(datagrams[2].find("] after"), std::string::npos);
}

}  // namespace
}  // namespace zem
