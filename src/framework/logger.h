// The agent's logger: one zem::Logger object builds exactly one log line and writes it when it
// is destroyed, as a structured record to syslog (facility LOCAL6) and, when the console switch
// is on, as a plain copy to standard output.
//
// Call sites go through ZEM_LOG / ZEM_LIB_LOG, which test the level before anything is built:
//   ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework").tag(zem::Logger::ErrorCodeTag("OPS00001").c_str())
//       .put("text %d", n);
//   ZEM_LIB_LOG(zem::rpc::library_log_level, zem::LOG_LEVEL_DEBUG, "zem-rpc").put("...");
//
// A Logger object belongs to the thread that created it. The process-wide settings (level,
// console switch, component name, structured-data definitions) are plain variables: the level
// and the console switch may be changed at any time while other threads log; the component name
// and the definitions are set up before main and only read afterwards.
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/runtime/log_level.h"

namespace zem {

namespace tarndb {
// Level of the compiled-in configuration-database client (LibraryLogLevel values). Starts at
// LOG_LEVEL_INFO and is not changed by the agent.
extern std::atomic<int> library_log_level;
}  // namespace tarndb

class Logger {
  public:
    // Tag key -> allowed values. An empty map disables tag validation; a key with an empty set
    // accepts any value.
    // Looked up by std::string_view as well, so that checking a tag builds no string.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
    using StructuredData = std::unordered_map<std::string, TextSet, TextHash, std::equal_to<>>;

    // An error-code tag's text ("errorCode:..."), held in the object itself for the usual short
    // codes, so that a line carrying one allocates nothing.
    class CodeTag {
      public:
        explicit CodeTag(const char* code);
        const char* c_str() const { return long_.empty() ? short_ : long_.c_str(); }
        operator std::string() const { return c_str(); }
        friend bool operator==(const CodeTag& tag, std::string_view text) { return text == tag.c_str(); }

      private:
        char short_[64];
        std::string long_;
    };

    // Receives every text the logger hands to syslog: the full priority (facility | severity)
    // and the message. The default calls syslog(priority, "%s", message). Must be thread-safe.
    using SyslogFunction = void (*)(int priority, const char* message);

    // Where the process-wide state comes from before main. The environment values are the
    // variables' texts, or null when a variable is not set.
    struct InitSources {
        std::string structuredDataPath;
        std::string nodeTypePath;
        const char* logLevelEnv = nullptr;
        const char* syslogMethodEnv = nullptr;
    };

    static constexpr const char* kStructuredDataPath = "/opt/tarvex/zem-common/logging/structured-data.txt";
    static constexpr const char* kNodeTypePath = "/etc/zem_issue";
    static constexpr const char* kDefaultComponentName = "zem-ulvo";

    // The structured-data id of every record.
    static constexpr const char* kStructuredDataId = "zem@47219";

    // A piece of text at least this long is left out of the line.
    static constexpr size_t kMaxPieceBuffer = 2097152;

    // Starts an empty line of `level`. Does not test the level against logLevel.
    explicit Logger(LibraryLogLevel level);

    // Writes the line (Emit). Never throws; a failure while writing loses the line and writes
    // "Failed to log message: ..." to syslog instead.
    virtual ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Copies the sub-component (empty shows as "korvel"). `name` must not be null.
    Logger& subcomp(const char* name);
    // Stores the component tag pointer; the text must outlive this object (a literal).
    Logger& s2comp(const char* name);
    // Copies the entity id; null or empty leaves it unchanged.
    Logger& entid(const char* id);
    // Appends a "key:value" tag; null or empty is ignored.
    Logger& tag(const char* text);
    // Appends the printf-style text. A null or empty format, a formatting error, or a result of
    // kMaxPieceBuffer characters or more appends nothing.
    Logger& put(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Does nothing: for lines that carry their whole message in a tag.
    Logger& put() { return *this; }

    // Builds the record and writes it to syslog (when the level passes logLevel) and to the
    // console (when the console switch is on). Run by the destructor; may throw.
    void Emit();

    // "errorCode:" + code when the code begins with a letter, else "errorCode:VEK" + code.
    static CodeTag ErrorCodeTag(const char* code) { return CodeTag(code); }

    // Escapes `"`, `\` and `]` with a backslash, as a structured-data parameter value needs.
    static std::string EscapeParamValue(const std::string& value);

    // The process's log level: a line reaches syslog only when its level is at most this.
    static std::atomic<int> logLevel;

    // Console copy switch (configuration "log.outputToConsole").
    static void SetOutputToConsole(bool on);
    static bool OutputToConsole();

    // The component name written as `comp` in every record.
    static const std::string& ComponentName();
    // The structured-data definitions in force.
    static const StructuredData& Definitions();

    // Replaces the syslog function; nullptr restores the default. Returns the previous one.
    static SyslogFunction SetSyslogFunction(SyslogFunction fn);

    // Runs the start-up steps from `sources`, in order: structured-data file, ZEM_LOG_LEVEL,
    // node-type file (component name), ZEM_SYSLOG_METHOD. Definitions and component name are
    // replaced (defaults when a file is missing); logLevel changes only when logLevelEnv is set.
    // Before main it runs once with the real paths and environment.
    static void Initialise(const InitSources& sources);

    // Parses the structured-data file text. Lines of more than 511 characters end the parse
    // (their first 511 characters still count); "#" lines are comments; "key:v1,v2" defines a
    // key, "key:" a key with any value; a later line for a key replaces the earlier one.
    static StructuredData ParseStructuredData(const std::string& text);

    // The component name from the node-type file text: the first word of the trimmed value of
    // the last "node-type:<value>" line. False when no line matches (lines after the first one
    // longer than 255 characters are not read).
    static bool ParseComponentName(const std::string& text, std::string* name);

    // ZEM_LOG_LEVEL: the level named by `value` (PANIC, ERROR, WARNING, INFO, VERBOSE, TRIVIA),
    // or -1 for any other text.
    static int ParseLogLevelEnv(const char* value);

    // ZEM_SYSLOG_METHOD: true for "DEVLOG" and for a decimal int32 with an optional sign.
    static bool IsValidSyslogMethod(const char* value);

    // Lets the call-site macros end in a void expression.
    struct Voidify {
        void operator&(Logger&) {}
    };

    // The buffers of a line being built (text, tags, entity id, sub-component, the record) and
    // the parts of the record that stay the same on a thread (defined in logger.cpp). Each
    // thread keeps one and reuses it, so that a line allocates nothing once the buffers have
    // grown; a line started while the thread's own is in use (a line logged while another is
    // built or written) gets its own.
    struct Line;

  private:
    // Appends to line_->record everything before the text: "ZEM <pid> - [<structured data>] ".
    // Returns the offset of the structured data's end (the "]").
    size_t AppendHead();

    LibraryLogLevel level_;
    Line* line_;
    bool threadLine_;  // line_ is the thread's own (else this object's, deleted with it)
    const char* s2comp_ = nullptr;
};

}  // namespace zem

// A line of the agent's own code: sub-component "korvel", component tag `comp`. When
// zem::Logger::logLevel is below `level` nothing is constructed or evaluated. The macro is one
// expression, so it is safe as the body of an unbraced if/else.
#define ZEM_LOG(level, comp)            \
    (::zem::Logger::logLevel < (level)) \
        ? (void)0                       \
        : ::zem::Logger::Voidify() &    \
              ::zem::Logger(static_cast<::zem::LibraryLogLevel>(level)).subcomp("korvel").s2comp(comp)

// A line of compiled-in library code: gated by the library's level and by zem::Logger::logLevel;
// no sub-component.
#define ZEM_LIB_LOG(liblevel, level, comp)                      \
    ((liblevel) < (level) || ::zem::Logger::logLevel < (level)) \
        ? (void)0                                               \
        : ::zem::Logger::Voidify() & ::zem::Logger(static_cast<::zem::LibraryLogLevel>(level)).s2comp(comp)
