#include "framework/logger.h"

#include <pthread.h>

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <istream>
#include <sstream>

#include "platform/runtime/platform_log.h"

namespace zem {

namespace tarndb {
std::atomic<int> library_log_level = LOG_LEVEL_INFO;
}  // namespace tarndb

std::atomic<int> Logger::logLevel = LOG_LEVEL_INFO;

namespace {

constexpr size_t kStructuredDataLineLimit = 511;
constexpr size_t kNodeTypeLineLimit = 255;
constexpr size_t kFirstPieceBuffer = 2048;
constexpr const char* kWhitespace = " \t\n\v\f\r";

// The longest text handed to syslog for one record, below the 64 KiB a datagram reader takes
// in with the syslog header added. A longer record's text is cut at a character (or escape)
// boundary and ends in kCutMark.
constexpr size_t kMaxRecordSize = 61440;
constexpr const char* kCutMark = " <truncated>";

// Process-wide state that is not a plain integer. Allocated once and never destroyed, so that
// lines written from static destructors still find it.
struct State {
    std::string componentName = Logger::kDefaultComponentName;
    Logger::StructuredData definitions;
};

State& GetState() {
    static State* state = new State;
    return *state;
}

std::atomic<bool> g_outputToConsole{false};

void DefaultSyslog(int priority, const char* message) {
    ::syslog(priority, "%s", message);
}

std::atomic<Logger::SyslogFunction> g_syslog{&DefaultSyslog};

void WriteSyslog(int priority, const char* message) {
    g_syslog.load(std::memory_order_acquire)(priority, message);
}

// Formats into a fixed buffer (longer texts are cut) and hands the text to syslog. Used for
// the plain messages that are not structured records; does not allocate and does not throw.
void PlainSyslog(int priority, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void PlainSyslog(int priority, const char* format, ...) noexcept {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if (n < 0) return;
    WriteSyslog(priority, buf);
}

int Severity(LibraryLogLevel level) {
    switch (level) {
        case LOG_LEVEL_FATAL:
            return LOG_CRIT;
        case LOG_LEVEL_ERROR:
            return LOG_ERR;
        case LOG_LEVEL_WARNING:
            return LOG_WARNING;
        case LOG_LEVEL_INFO:
            return LOG_INFO;
        default:
            return LOG_DEBUG;
    }
}

const char* LevelName(LibraryLogLevel level) {
    switch (level) {
        case LOG_LEVEL_FATAL:
            return "FATAL";
        case LOG_LEVEL_ERROR:
            return "ERROR";
        case LOG_LEVEL_WARNING:
            return "WARNING";
        case LOG_LEVEL_INFO:
            return "INFO";
        case LOG_LEVEL_DEBUG:
            return "DEBUG";
        case LOG_LEVEL_TRACE:
            return "TRACE";
        default:
            return nullptr;
    }
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(kWhitespace);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(kWhitespace);
    return s.substr(b, e - b + 1);
}

// Splits `line` at its one colon. False unless the line holds exactly one colon (two parts).
bool SplitTwoParts(const std::string& line, std::string* first, std::string* second) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos) return false;
    *first = line.substr(0, colon);
    *second = line.substr(colon + 1);
    return true;
}

// `value` with every control byte (0x00 to 0x1f and 0x7f, carriage return included) written as
// "\xNN", newlines too unless `keepNewlines`, so that no byte from outside can end or split a
// record for a reader that takes a control byte as a line end. A tab stays: it ends no line,
// and the agent's own texts indent with it.
std::string EscapeControls(const std::string& value, bool keepNewlines) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t' && !(keepNewlines && c == '\n')) || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out.append(hex, 4);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

void AppendParam(std::string* out, const char* name, const std::string& value) {
    out->push_back(' ');
    out->append(name);
    out->append("=\"");
    out->append(EscapeControls(Logger::EscapeParamValue(value), false));
    out->push_back('"');
}

// The text with each run of newlines replaced by one blank.
std::string CollapseNewlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    for (char c : text) {
        if (c == '\n') {
            if (!inRun) out.push_back(' ');
            inRun = true;
        } else {
            out.push_back(c);
            inRun = false;
        }
    }
    return out;
}

// The length, at most `keep`, at which `text` may be cut: never inside a "\xNN" escape nor
// inside a UTF-8 sequence.
size_t CutPosition(const std::string& text, size_t keep) {
    for (size_t back = 1; back <= 3 && back <= keep; ++back) {
        size_t at = keep - back;
        if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'x') {
            keep = at;
            break;
        }
    }
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return keep;
}

// UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string ConsoleTimestamp() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(buf + n, sizeof(buf) - n, ".%03ldZ", static_cast<long>(ts.tv_nsec / 1000000));
    return buf;
}

// "ZEM <pid> - <structured data> <text>": the text with newline runs collapsed and the other
// control bytes escaped, cut with kCutMark when the record would pass kMaxRecordSize.
std::string SyslogMessage(const std::string& sd, const std::string& text) {
    std::string msg = "ZEM ";
    msg.append(std::to_string(getpid()));
    msg.append(" - ");
    msg.append(sd);
    msg.push_back(' ');
    std::string body = EscapeControls(CollapseNewlines(text), true);
    const size_t mark = std::strlen(kCutMark);
    if (msg.size() + body.size() <= kMaxRecordSize) {
        msg.append(body);
        return msg;
    }
    size_t room = kMaxRecordSize > msg.size() + mark ? kMaxRecordSize - msg.size() - mark : 0;
    body.resize(CutPosition(body, room));
    msg.append(body);
    msg.append(kCutMark);
    return msg;
}

Logger::StructuredData ParseStructuredDataStream(std::istream& in) {
    Logger::StructuredData defs;
    std::string line;
    while (std::getline(in, line)) {
        bool last = false;
        if (line.size() > kStructuredDataLineLimit) {
            line.resize(kStructuredDataLineLimit);
            last = true;
        }
        std::string key, values;
        if (!line.empty() && line[0] != '#' && SplitTwoParts(line, &key, &values)) {
            std::unordered_set<std::string> allowed;
            values = Trim(values);
            if (!values.empty()) {
                size_t start = 0;
                for (;;) {
                    size_t comma = values.find(',', start);
                    allowed.insert(
                        values.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            }
            defs[key] = std::move(allowed);
        }
        if (last) break;
    }
    return defs;
}

bool ParseComponentNameStream(std::istream& in, std::string* name) {
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kNodeTypeLineLimit) break;
        if (!line.empty() && line[0] == '#') continue;
        std::string key, value;
        if (!SplitTwoParts(line, &key, &value) || key != "node-type") continue;
        value = Trim(value);
        *name = value.substr(0, value.find_first_of(" \t"));
        found = true;
    }
    return found;
}

// Writes a suppressed-or-not line of platform code through the logger, so that it carries the
// same record format.
void PlatformSink(int level, const char* component, const std::string& text) {
    if (Logger::logLevel < level) return;
    Logger(static_cast<LibraryLogLevel>(level)).s2comp(component).put("%s", text.c_str());
}

struct StaticInit {
    StaticInit() {
        // Every record from the first one carries the process id in its syslog header; the
        // entry sequence opens the log again with the agent's identity once its file is read.
        openlog(nullptr, LOG_PID, 0);
        Logger::InitSources sources;
        sources.structuredDataPath = Logger::kStructuredDataPath;
        sources.nodeTypePath = Logger::kNodeTypePath;
        sources.logLevelEnv = std::getenv("ZEM_LOG_LEVEL");
        sources.syslogMethodEnv = std::getenv("ZEM_SYSLOG_METHOD");
        Logger::Initialise(sources);
        platform::SetLogSink(&PlatformSink);
    }
};

StaticInit g_staticInit;

}  // namespace

Logger::Logger(LibraryLogLevel level) : level_(level) {}

Logger::~Logger() {
    // Writing the line reaches cancellation points (write, syslog); a thread cancelled there
    // would unwind through this destructor, which cannot let the unwind pass. The line is
    // written with cancellation held off; a pending cancel is acted on at the next point.
    int oldState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    try {
        Emit();
    } catch (const std::exception& e) {
        PlainSyslog(LOG_ERR, "Failed to log message: %s", e.what());
    } catch (...) {
        PlainSyslog(LOG_ERR, "Failed to log message: unknown error");
    }
    pthread_setcancelstate(oldState, nullptr);
}

Logger& Logger::subcomp(const char* name) {
    subcomp_ = name != nullptr ? name : "";
    return *this;
}

Logger& Logger::s2comp(const char* name) {
    s2comp_ = name;
    return *this;
}

Logger& Logger::entid(const char* id) {
    if (id != nullptr && *id != '\0') entityId_ = id;
    return *this;
}

Logger& Logger::tag(const char* text) {
    if (text != nullptr && *text != '\0') tags_.emplace_back(text);
    return *this;
}

Logger& Logger::put(const char* format, ...) {
    if (format == nullptr || *format == '\0') return *this;
    char buf[kFirstPieceBuffer];
    va_list ap;
    va_list again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = vsnprintf(buf, sizeof(buf), format, ap);
    if (n >= 0) {
        size_t len = static_cast<size_t>(n);
        if (len < sizeof(buf)) {
            text_.append(buf, len);
        } else if (len < kMaxPieceBuffer) {
            size_t old = text_.size();
            text_.resize(old + len);
            vsnprintf(text_.data() + old, len + 1, format, again);
        }
    }
    va_end(again);
    va_end(ap);
    return *this;
}

std::string Logger::EscapeParamValue(const std::string& value) {
    if (value.find_first_of("\"\\]") == std::string::npos) return value;
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        if (c == '"' || c == '\\' || c == ']') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string Logger::ErrorCodeTag(const char* code) {
    if (code == nullptr) code = "";
    std::string tag = std::isalpha(static_cast<unsigned char>(code[0])) ? "errorCode:" : "errorCode:VEK";
    tag.append(code);
    return tag;
}

std::string Logger::FormatStructuredData() const {
    const char* levelName = LevelName(level_);
    if (levelName == nullptr) return std::string();
    std::string sd;
    sd.reserve(160);
    sd.push_back('[');
    sd.append(kStructuredDataId);
    AppendParam(&sd, "comp", ComponentName());
    AppendParam(&sd, "subcomp", subcomp_.empty() ? std::string("korvel") : subcomp_);
    if (s2comp_ != nullptr) AppendParam(&sd, "s2comp", s2comp_);
    if (!entityId_.empty()) AppendParam(&sd, "entId", entityId_);
    AppendParam(&sd, "tid", std::to_string(gettid()));
    AppendParam(&sd, "level", levelName);
    const StructuredData& defs = Definitions();
    bool invalid = false;
    for (const std::string& t : tags_) {
        size_t colon = t.find(':');
        std::string key = colon == std::string::npos ? std::string() : t.substr(0, colon);
        std::string value = colon == std::string::npos ? t : t.substr(colon + 1);
        if (key.empty() && value.empty()) continue;
        if (key.empty()) key = "tag";
        if (!defs.empty()) {
            auto it = defs.find(key);
            if (it == defs.end() || (!it->second.empty() && it->second.count(value) == 0)) {
                invalid = true;
                continue;
            }
        }
        AppendParam(&sd, key.c_str(), value);
    }
    if (invalid) AppendParam(&sd, "invalid", "true");
    sd.push_back(']');
    return sd;
}

void Logger::Emit() {
    if (LevelName(level_) == nullptr) {
        PlainSyslog(LOG_ERR, "Invalid log level %d", static_cast<int>(level_));
        return;
    }
    bool toSyslog = level_ <= logLevel;
    bool toConsole = OutputToConsole();
    if (!toSyslog && !toConsole) return;
    std::string sd = FormatStructuredData();
    if (toSyslog) {
        std::string msg = SyslogMessage(sd, text_);
        WriteSyslog(LOG_LOCAL6 | Severity(level_), msg.c_str());
    }
    if (toConsole) {
        std::string line = ConsoleTimestamp();
        line.push_back(' ');
        line.append(sd);
        line.push_back(' ');
        line.append(text_);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

void Logger::SetOutputToConsole(bool on) {
    g_outputToConsole.store(on, std::memory_order_relaxed);
}

bool Logger::OutputToConsole() {
    return g_outputToConsole.load(std::memory_order_relaxed);
}

const std::string& Logger::ComponentName() {
    return GetState().componentName;
}

const Logger::StructuredData& Logger::Definitions() {
    return GetState().definitions;
}

Logger::SyslogFunction Logger::SetSyslogFunction(SyslogFunction fn) {
    return g_syslog.exchange(fn != nullptr ? fn : &DefaultSyslog, std::memory_order_acq_rel);
}

Logger::StructuredData Logger::ParseStructuredData(const std::string& text) {
    std::istringstream in(text);
    return ParseStructuredDataStream(in);
}

bool Logger::ParseComponentName(const std::string& text, std::string* name) {
    std::istringstream in(text);
    return ParseComponentNameStream(in, name);
}

int Logger::ParseLogLevelEnv(const char* value) {
    static const struct {
        const char* name;
        int level;
    } kNames[] = {{"PANIC", LOG_LEVEL_FATAL}, {"ERROR", LOG_LEVEL_ERROR},   {"WARNING", LOG_LEVEL_WARNING},
                  {"INFO", LOG_LEVEL_INFO},   {"VERBOSE", LOG_LEVEL_DEBUG}, {"TRIVIA", LOG_LEVEL_TRACE}};
    if (value == nullptr) return -1;
    for (const auto& n : kNames) {
        if (std::strncmp(value, n.name, 9) == 0) return n.level;
    }
    return -1;
}

bool Logger::IsValidSyslogMethod(const char* value) {
    if (value == nullptr) return false;
    if (std::strcmp(value, "DEVLOG") == 0) return true;
    const char* p = value;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == '\0') return false;
    const int64_t limit = negative ? int64_t{INT32_MAX} + 1 : int64_t{INT32_MAX};
    int64_t n = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > limit) return false;
    }
    return true;
}

void Logger::Initialise(const InitSources& sources) {
    State& state = GetState();

    {
        std::ifstream in(sources.structuredDataPath);
        state.definitions = in ? ParseStructuredDataStream(in) : StructuredData();
    }

    if (sources.logLevelEnv != nullptr) {
        int level = ParseLogLevelEnv(sources.logLevelEnv);
        const char* name = sources.logLevelEnv;
        if (level < 0) {
            PlainSyslog(LOG_ERR, "Invalid log level %s, ignore", sources.logLevelEnv);
            level = LOG_LEVEL_INFO;
            name = "INFO";
        }
        logLevel = level;
        PlainSyslog(LOG_INFO, "Set log level to %s", name);
    }

    {
        std::string name;
        std::ifstream in(sources.nodeTypePath);
        state.componentName = in && ParseComponentNameStream(in, &name) ? name : kDefaultComponentName;
    }

    if (sources.syslogMethodEnv != nullptr && !IsValidSyslogMethod(sources.syslogMethodEnv)) {
        PlainSyslog(LOG_ERR,
                    "Invalid UDP port provided in ZEM_SYSLOG_METHOD environment variable: %s. Using default "
                    "syslog UDP port",
                    sources.syslogMethodEnv);
    }
    PlainSyslog(LOG_INFO, "Use default syslog");
}

}  // namespace zem
