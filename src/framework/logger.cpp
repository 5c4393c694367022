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

bool IsEscapedControl(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

void AppendHexEscape(std::string* out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    out->append(esc, 4);
}

// Appends ` name="value"`: `"`, `\` and `]` in the value get a backslash, and every control
// byte (0x00 to 0x1f and 0x7f, newline and carriage return included, the tab not) is written
// as "\xNN", so that no byte from outside can end or split a record for a reader that takes a
// control byte as a line end.
void AppendParam(std::string* out, std::string_view name, std::string_view value) {
    out->push_back(' ');
    out->append(name);
    out->append("=\"");
    size_t plain = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        bool quote = c == '"' || c == '\\' || c == ']';
        if (!quote && !IsEscapedControl(c)) continue;
        out->append(value.data() + plain, i - plain);
        plain = i + 1;
        if (quote) {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else {
            AppendHexEscape(out, c);
        }
    }
    out->append(value.data() + plain, value.size() - plain);
    out->push_back('"');
}

// Appends the text with each run of newlines replaced by one blank, every other control byte
// but the tab written as "\xNN" and a backslash as "\\", so that no text from outside reads as
// one of these escapes. Stops once `out` passes `stop` bytes: what follows would be cut anyway.
void AppendBody(std::string* out, std::string_view text, size_t stop) {
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '\\' && !IsEscapedControl(c)) continue;
        out->append(text.data() + plain, i - plain);
        if (out->size() > stop) return;
        if (c == '\\') {
            out->append("\\\\");
        } else if (c == '\n') {
            out->push_back(' ');
            while (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            AppendHexEscape(out, c);
        }
        plain = i + 1;
    }
    out->append(text.data() + plain, text.size() - plain);
}

// The length, at most `keep`, at which the escaped `text` may be cut: never inside an escape
// ("\\" or "\xNN", read from the start, since a backslash always begins one) nor inside a
// UTF-8 sequence.
size_t CutPosition(std::string_view text, size_t keep) {
    for (size_t at = 0; at < keep;) {
        if (text[at] != '\\') {
            ++at;
            continue;
        }
        const size_t length = at + 1 < text.size() && text[at + 1] == 'x' ? 4 : 2;
        if (at + length > keep) return at;
        at += length;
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
            Logger::TextSet allowed;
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

// Bumped whenever what the cached record heads hold may have changed: the definitions and
// component name (Initialise) and the process and thread ids (in the child of a fork).
std::atomic<uint64_t> g_headGeneration{1};

void BumpHeadGeneration() {
    g_headGeneration.fetch_add(1, std::memory_order_relaxed);
}

struct StaticInit {
    StaticInit() {
        // Every record from the first one carries the process id in its syslog header; the
        // entry sequence opens the log again with the agent's identity once its file is read.
        openlog(nullptr, LOG_PID, 0);
        pthread_atfork(nullptr, nullptr, &BumpHeadGeneration);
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

// A buffer that grew past this for one huge line is given back afterwards.
constexpr size_t kKeptBuffer = 256 * 1024;

void ResetBuffer(std::string* s) {
    if (s->capacity() > kKeptBuffer) {
        std::string().swap(*s);
    } else {
        s->clear();
    }
}

}  // namespace

struct Logger::Line {
    // The record head up to the structured data's sub-component and component tag, for one
    // pair of them: "ZEM <pid> - [zem@47219 comp=".." subcomp=".." s2comp=".."".
    struct Head {
        std::string subcomp;
        std::string s2comp;
        bool hasS2comp = false;
        std::string text;
    };
    static constexpr int kHeads = 4;

    // What the line being built holds.
    std::string text;
    std::string entityId;
    std::string subcomp;
    std::string tags;  // each tag ended by a NUL
    std::string record;
    bool busy = false;

    // What stays the same on this thread, built at its first use.
    uint64_t generation = 0;
    std::string lead;                           // "ZEM <pid> - [zem@47219 comp="..""
    std::string tidLevel[LOG_LEVEL_TRACE + 1];  // " tid=".." level=".."", by level
    Head heads[kHeads];
    int usedHeads = 0;
    int nextHead = 0;

    // Empties what a line holds, for the next line of the thread.
    void Reset() {
        ResetBuffer(&text);
        ResetBuffer(&record);
        entityId.clear();
        subcomp.clear();
        tags.clear();
    }

    // Forgets the cached pieces when the generation moved on.
    void Refresh() {
        uint64_t now = g_headGeneration.load(std::memory_order_relaxed);
        if (generation == now) return;
        generation = now;
        lead = "ZEM ";
        lead.append(std::to_string(getpid()));
        lead.append(" - [");
        lead.append(kStructuredDataId);
        AppendParam(&lead, "comp", ComponentName());
        std::string tid = std::to_string(gettid());
        for (int level = LOG_LEVEL_FATAL; level <= LOG_LEVEL_TRACE; ++level) {
            tidLevel[level].clear();
            AppendParam(&tidLevel[level], "tid", tid);
            AppendParam(&tidLevel[level], "level", LevelName(static_cast<LibraryLogLevel>(level)));
        }
        usedHeads = 0;
        nextHead = 0;
    }

    // The head for this line's sub-component and `s2comp`.
    const std::string& HeadFor(const char* s2comp) {
        for (int i = 0; i < usedHeads; ++i) {
            const Head& h = heads[i];
            if (h.subcomp == subcomp && h.hasS2comp == (s2comp != nullptr) &&
                (s2comp == nullptr || h.s2comp == s2comp)) {
                return h.text;
            }
        }
        Head& h = heads[nextHead];
        nextHead = (nextHead + 1) % kHeads;
        if (usedHeads < kHeads) ++usedHeads;
        h.subcomp = subcomp;
        h.hasS2comp = s2comp != nullptr;
        h.s2comp = s2comp != nullptr ? s2comp : "";
        h.text = lead;
        AppendParam(&h.text, "subcomp",
                    subcomp.empty() ? std::string_view("korvel") : std::string_view(subcomp));
        if (s2comp != nullptr) AppendParam(&h.text, "s2comp", s2comp);
        return h.text;
    }
};

namespace {

// The thread's own line. The pointer and the flag are plain thread-local values, still there
// while the thread's other thread-local objects are destroyed; LineOwner frees the line at the
// thread's end, and lines written after that get lines of their own.
thread_local Logger::Line* t_line = nullptr;
thread_local bool t_lineGone = false;

struct LineOwner {
    ~LineOwner() {
        delete t_line;
        t_line = nullptr;
        t_lineGone = true;
    }
};
thread_local LineOwner t_lineOwner;

}  // namespace

Logger::Logger(LibraryLogLevel level) : level_(level) {
    if (t_line == nullptr && !t_lineGone) {
        t_line = new Line;
        (void)&t_lineOwner;  // registers the owner's destructor for this thread
    }
    threadLine_ = t_line != nullptr && !t_line->busy;
    line_ = threadLine_ ? t_line : new Line;
    line_->busy = true;
}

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
    if (threadLine_) {
        line_->Reset();
        line_->busy = false;
    } else {
        delete line_;
    }
}

Logger& Logger::subcomp(const char* name) {
    line_->subcomp = name != nullptr ? name : "";
    return *this;
}

Logger& Logger::s2comp(const char* name) {
    s2comp_ = name;
    return *this;
}

Logger& Logger::entid(const char* id) {
    if (id != nullptr && *id != '\0') line_->entityId = id;
    return *this;
}

Logger& Logger::tag(const char* text) {
    if (text != nullptr && *text != '\0') {
        line_->tags.append(text);
        line_->tags.push_back('\0');
    }
    return *this;
}

Logger& Logger::put(const char* format, ...) {
    if (format == nullptr || *format == '\0') return *this;
    std::string& text = line_->text;
    char buf[kFirstPieceBuffer];
    va_list ap;
    va_list again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = vsnprintf(buf, sizeof(buf), format, ap);
    if (n >= 0) {
        size_t len = static_cast<size_t>(n);
        if (len < sizeof(buf)) {
            text.append(buf, len);
        } else if (len < kMaxPieceBuffer) {
            size_t old = text.size();
            text.resize(old + len);
            vsnprintf(text.data() + old, len + 1, format, again);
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

Logger::CodeTag::CodeTag(const char* code) {
    if (code == nullptr) code = "";
    const char* prefix = std::isalpha(static_cast<unsigned char>(code[0])) ? "errorCode:" : "errorCode:VEK";
    size_t p = std::strlen(prefix);
    size_t c = std::strlen(code);
    if (p + c < sizeof(short_)) {
        std::memcpy(short_, prefix, p);
        std::memcpy(short_ + p, code, c + 1);
    } else {
        short_[0] = '\0';
        long_.assign(prefix).append(code);
    }
}

size_t Logger::AppendHead() {
    Line& l = *line_;
    l.Refresh();
    std::string& rec = l.record;
    rec.append(l.HeadFor(s2comp_));
    if (!l.entityId.empty()) AppendParam(&rec, "entId", l.entityId);
    rec.append(l.tidLevel[level_]);
    const StructuredData& defs = Definitions();
    bool invalid = false;
    std::string_view tags = l.tags;
    while (!tags.empty()) {
        size_t end = tags.find('\0');
        std::string_view t = tags.substr(0, end);
        tags.remove_prefix(end + 1);
        size_t colon = t.find(':');
        std::string_view key = colon == std::string_view::npos ? std::string_view() : t.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? t : t.substr(colon + 1);
        if (key.empty() && value.empty()) continue;
        if (key.empty()) key = "tag";
        if (!defs.empty()) {
            auto it = defs.find(key);
            if (it == defs.end() || (!it->second.empty() && it->second.find(value) == it->second.end())) {
                invalid = true;
                continue;
            }
        }
        AppendParam(&rec, key, value);
    }
    if (invalid) AppendParam(&rec, "invalid", "true");
    size_t sdEnd = rec.size();
    rec.append("] ");
    return sdEnd;
}

void Logger::Emit() {
    if (LevelName(level_) == nullptr) {
        PlainSyslog(LOG_ERR, "Invalid log level %d", static_cast<int>(level_));
        return;
    }
    bool toSyslog = level_ <= logLevel;
    bool toConsole = OutputToConsole();
    if (!toSyslog && !toConsole) return;
    std::string& rec = line_->record;
    rec.clear();
    size_t sdEnd = AppendHead();
    size_t bodyStart = rec.size();
    if (toSyslog) {
        // The text, cut with kCutMark when the record would pass kMaxRecordSize.
        AppendBody(&rec, line_->text, kMaxRecordSize + 4);
        if (rec.size() > kMaxRecordSize) {
            const size_t mark = std::strlen(kCutMark);
            size_t room = kMaxRecordSize > bodyStart + mark ? kMaxRecordSize - bodyStart - mark : 0;
            std::string_view body(rec.data() + bodyStart, rec.size() - bodyStart);
            rec.resize(bodyStart + CutPosition(body, room));
            rec.append(kCutMark);
        }
        WriteSyslog(LOG_LOCAL6 | Severity(level_), rec.c_str());
    }
    if (toConsole) {
        // Escaped as the record is, uncut: a peer's text cannot start a line of its own there.
        size_t sdBegin = rec.find('[');
        std::string line = ConsoleTimestamp();
        line.push_back(' ');
        line.append(rec, sdBegin, sdEnd + 1 - sdBegin);
        line.push_back(' ');
        AppendBody(&line, line_->text, std::string::npos);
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
    // The threads' record heads hold the component name.
    BumpHeadGeneration();
}

}  // namespace zem
