#include "app/ctxteng/ids/ids_event_convert.h"

// The parser skips plain runs of a string 16 bytes at a time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <algorithm>
#include <bit>
#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/logger.h"

namespace IdsEvtEng {

namespace {

namespace rj = rapidjson;
using tarvex::zem::context::ids::EventInfo;
using tarvex::zem::context::ids::EventMetadataMsg;

constexpr const char* kComp = "ctxteng";
constexpr size_t kMaxUrlLen = 1024;

void LogError(const char* code, const std::string& text) {
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag(zem::Logger::ErrorCodeTag(code).c_str()).put("%s", text.c_str());
}

// Where a conversion's complaints go: logged one by one (the conversions of the header), or,
// for the intake, counted with the first error and the first debug line kept and none logged.
class Sink {
  public:
    explicit Sink(DatagramFaults* faults) : faults_(faults) {}
    void Error(const char* code, std::string text) {
        if (faults_ == nullptr) {
            LogError(code, text);
            return;
        }
        if (faults_->count++ == 0) {
            faults_->code = code;
            faults_->text = std::move(text);
        }
    }
    // Whether a debug line would be kept: only while debug records are written.
    bool WantsDebug() const {
        return zem::Logger::logLevel >= zem::LOG_LEVEL_DEBUG &&
               (faults_ == nullptr || faults_->debug.empty());
    }
    void Debug(std::string text) {
        if (faults_ == nullptr) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("%s", text.c_str());
        } else if (faults_->debug.empty()) {
            faults_->debug = std::move(text);
        }
    }

  private:
    DatagramFaults* faults_;
};

// The keys the conversions read, by dotted path of object keys. A `Path` names one of them and
// is made at compile time: a path that is not listed here does not compile.
constexpr std::string_view kPaths[] = {"flow_id",
                                       "event_type",
                                       "src_ip",
                                       "dest_ip",
                                       "src_port",
                                       "dest_port",
                                       "proto",
                                       "snip_ts_us",
                                       "app_proto",
                                       "timestamp",
                                       "direction",
                                       "alert.signature_id",
                                       "alert.signature",
                                       "alert.action",
                                       "alert.severity",
                                       "alert.target.ip",
                                       "alert.target.port",
                                       "alert.metadata.flip_endpoints",
                                       "alert.metadata.detector_id",
                                       "alert.metadata.ids_mode",
                                       "zem_metadata.flow_src_ip",
                                       "zem_metadata.flow_dest_ip",
                                       "zem_metadata.flow_dir",
                                       "zem_metadata.user_id",
                                       "zem_metadata.rule_id",
                                       "zem_metadata.profile_id",
                                       "zem_metadata.vm_uuid",
                                       "zem_metadata.vnic_id",
                                       "zem_metadata.lsp_uuid",
                                       "zem_metadata.session_dir",
                                       "zem_metadata.event_dir",
                                       "flow.bytes_toserver",
                                       "flow.bytes_toclient",
                                       "http.hostname",
                                       "http.http_port",
                                       "http.url",
                                       "flow-snip.snip_ts_us"};
constexpr size_t kKeyCount = std::size(kPaths);

class Path {
  public:
    consteval Path(const char* text) : key_(IndexOf(text)) {}
    size_t key() const { return key_; }
    std::string_view text() const { return kPaths[key_]; }

  private:
    static consteval size_t IndexOf(std::string_view text) {
        for (size_t i = 0; i < kKeyCount; ++i) {
            if (kPaths[i] == text) return i;
        }
        throw "a path the conversions do not read";
    }
    size_t key_;
};

// The nodes of the tree of the listed paths, the root among them: one per distinct prefix that
// ends at a dot or at the end of a path.
consteval size_t CountPathNodes() {
    size_t nodes = 1;
    for (size_t k = 0; k < kKeyCount; ++k) {
        const std::string_view path = kPaths[k];
        for (size_t end = 1; end <= path.size(); ++end) {
            if (end < path.size() && path[end] != '.') continue;
            bool earlier = false;
            for (size_t j = 0; j < k && !earlier; ++j) {
                const std::string_view other = kPaths[j];
                earlier = other.size() >= end && other.substr(0, end) == path.substr(0, end) &&
                          (other.size() == end || other[end] == '.');
            }
            nodes += earlier ? 0 : 1;
        }
    }
    return nodes;
}

// The listed paths as a tree of key names, made once.
struct PathTree {
    static constexpr size_t kMaxNodes = 64;
    // A walk marks the nodes it has taken in an array of this size, and children are bytes.
    static_assert(CountPathNodes() <= kMaxNodes, "more listed paths than the walk has room for");
    struct Node {
        std::string_view name;
        int key = -1;  // the path that ends here, if any
        std::vector<uint8_t> children;
        uint8_t parent = 0;
    };

    PathTree() {
        nodes.emplace_back();
        for (size_t k = 0; k < kKeyCount; ++k) {
            std::string_view path = kPaths[k];
            size_t node = 0;
            for (;;) {
                const size_t dot = path.find('.');
                const std::string_view name = path.substr(0, dot);
                size_t next = 0;
                for (const uint8_t c : nodes[node].children) {
                    if (nodes[c].name == name) next = c;
                }
                if (next == 0) {
                    nodes.push_back({name, -1, {}, static_cast<uint8_t>(node)});
                    next = nodes.size() - 1;
                    nodes[node].children.push_back(static_cast<uint8_t>(next));
                    size_t slot = Slot(node, name.data(), name.size());
                    while (slots[slot] != 0) slot = (slot + 1) % kSlots;
                    slots[slot] = static_cast<uint8_t>(next);
                }
                node = next;
                if (dot == std::string_view::npos) break;
                path.remove_prefix(dot + 1);
            }
            nodes[node].key = static_cast<int>(k);
        }
    }
    static const PathTree& Get() {
        static const PathTree tree;
        return tree;
    }

    // The child of `parent` with the key `name`; 0 when it has none.
    size_t ChildNamed(size_t parent, const char* name, size_t length) const {
        for (size_t slot = Slot(parent, name, length);; slot = (slot + 1) % kSlots) {
            const uint8_t c = slots[slot];
            if (c == 0) return 0;
            const Node& child = nodes[c];
            if (child.parent == parent && child.name.size() == length &&
                std::memcmp(child.name.data(), name, length) == 0)
                return c;
        }
    }

    std::vector<Node> nodes;  // nodes[0] is the root

  private:
    // The children of every node in one open-addressed table, by parent and name: a key costs
    // one or two looks, not a look at each sibling. The root is no child, so 0 marks a free slot.
    static constexpr size_t kSlots = 4 * kMaxNodes;
    static size_t Slot(size_t parent, const char* name, size_t length) {
        const size_t edges = length == 0 ? 0
                                         : static_cast<unsigned char>(name[0]) * 7u +
                                               static_cast<unsigned char>(name[length - 1]) * 3u +
                                               static_cast<unsigned char>(name[length / 2]);
        return (parent * 37 + length * 11 + edges) % kSlots;
    }
    uint8_t slots[kSlots] = {};
};

// The most key names a listed path has.
consteval size_t MaxPathDepth() {
    size_t most = 0;
    for (const std::string_view path : kPaths) {
        most = std::max(most, static_cast<size_t>(std::count(path.begin(), path.end(), '.')) + 1);
    }
    return most;
}

// What a datagram holds at one listed path: a scalar's text (a number as it was written;
// "true", "false", "null"), or, for an object or an array, "" and what the conversions read of
// its children: how many there are, the first's and the last's text ("" for a child that is an
// object or an array) and whether an object's first key is empty.
struct Found {
    enum class Kind : uint8_t { kAbsent, kScalar, kObject, kArray };
    Kind kind = Kind::kAbsent;
    bool firstKeyEmpty = false;
    uint32_t children = 0;
    std::string_view text;
    std::string_view first;
    std::string_view last;
};

// One datagram's JSON, read once as a stream of parser events: the usual datagram by a quick
// reader of its own (texts found are views into the datagram), anything else by RapidJSON's, in
// place in a copy of the text (strings decoded where they stand, views into the copy). At each
// level only the keys of a listed path are followed; the first of equal keys is the one taken,
// also when it holds no object; everything else is skipped by counting its depth, however deep.
// The whole text is still read, so a fault anywhere in it is a parse error. A datagram of the
// usual size costs no allocation.
class Json : public rj::BaseReaderHandler<rj::UTF8<>, Json> {
  public:
    Json() : paths_(PathTree::Get()) {}

    bool Parse(std::string_view text, std::string* err) {
        constexpr unsigned kFlags =
            rj::kParseInsituFlag | rj::kParseNumbersAsStringsFlag | rj::kParseIterativeFlag;
        // A NUL byte is never JSON; the in-place parse would take it for the end.
        if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
            *err = "Invalid character (NUL) at offset " +
                   std::to_string(static_cast<const char*>(nul) - text.data());
            return false;
        }
        if (Quick(text)) return true;
        Reset();
        char* buffer =
            text.size() < sizeof text_ ? text_ : (heapText_.assign(text.size() + 1, '\0'), heapText_.data());
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        rj::GenericReader<rj::UTF8<>, rj::UTF8<>, rj::MemoryPoolAllocator<>> reader(&stackAlloc_, kStack);
        rj::InsituStringStream in(buffer);
        // Plain ASCII is valid UTF-8 as it stands: only other text has its encoding checked.
        const rj::ParseResult result = IsAscii(text)
                                           ? reader.Parse<kFlags>(in, *this)
                                           : reader.Parse<kFlags | rj::kParseValidateEncodingFlag>(in, *this);
        if (!result.IsError()) return true;
        *err = std::string(rj::GetParseError_En(result.Code())) + " at offset " +
               std::to_string(result.Offset());
        return false;
    }

    // What the datagram holds at `path`; null when it holds nothing there.
    const Found* Find(Path path) const {
        const Found& found = found_[path.key()];
        return found.kind == Found::Kind::kAbsent ? nullptr : &found;
    }

    // The parser's events. None stops the parse: a fault later in the text must still be seen.
    bool Null() { return Scalar("null"); }
    bool Bool(bool b) { return Scalar(b ? "true" : "false"); }
    bool RawNumber(const char* text, rj::SizeType length, bool) { return Scalar({text, length}); }
    bool String(const char* text, rj::SizeType length, bool) { return Scalar({text, length}); }
    bool StartObject() { return Open(Found::Kind::kObject); }
    bool StartArray() { return Open(Found::Kind::kArray); }
    bool EndObject(rj::SizeType) { return Close(); }
    bool EndArray(rj::SizeType) { return Close(); }
    bool Key(const char* name, rj::SizeType length, bool) {
        if (skipped_ > 0) return true;
        const Frame& frame = frames_[depth_ - 1];
        if (frame.held >= 0 && found_[frame.held].children == 0)
            found_[frame.held].firstKeyEmpty = length == 0;
        if (frame.node < 0) return true;
        const size_t c = paths_.ChildNamed(static_cast<size_t>(frame.node), name, length);
        if (c != 0 && !seen_[c]) {
            seen_[c] = true;
            next_ = static_cast<int>(c);
        }
        return true;
    }

  private:
    // An open object or array that is not skipped: the path node whose children its keys may
    // name (-1 for none, and for every array), and the listed key whose children it is (-1 for
    // none).
    struct Frame {
        int8_t node;
        int8_t held;
    };

    // A child of the innermost open object or array: counted for the listed key it belongs to,
    // and taken as the value of the key just named, when that is listed. Returns that key.
    int Child(std::string_view text, Found::Kind kind) {
        if (depth_ > 0 && frames_[depth_ - 1].held >= 0) {
            Found& holder = found_[frames_[depth_ - 1].held];
            if (holder.children++ == 0) holder.first = text;
            holder.last = text;
        }
        const int node = next_;
        next_ = -1;
        const int key = node >= 0 ? paths_.nodes[node].key : -1;
        if (key >= 0) {
            found_[key].kind = kind;
            found_[key].text = text;
        }
        return node;
    }
    bool Scalar(std::string_view text) {
        if (skipped_ == 0) Child(text, Found::Kind::kScalar);
        return true;
    }
    bool Open(Found::Kind kind) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        const int node = depth_ == 0 ? 0 : Child({}, kind);
        const int key = node >= 0 ? paths_.nodes[node].key : -1;
        const bool walked = kind == Found::Kind::kObject && node >= 0 && !paths_.nodes[node].children.empty();
        if (!walked && key < 0) {
            ++skipped_;
            return true;
        }
        frames_[depth_++] = {static_cast<int8_t>(walked ? node : -1), static_cast<int8_t>(key)};
        return true;
    }
    bool Close() {
        if (skipped_ > 0) {
            --skipped_;
        } else {
            --depth_;
        }
        return true;
    }

    // The usual datagram, read without the general parser and without a copy: plain ASCII
    // strings with no escapes, whole numbers of at most 18 digits, the three literals, and
    // nesting at most kQuickDepth deep. It hands this handler the events the general parser
    // would, and gives up (false) at the first thing outside that, or wrong, for the general
    // parser to read the whole text again and name the fault. Its texts are views into `text`.
    bool Quick(std::string_view text) {
        const char* p = text.data();
        const char* const end = p + text.size();
        bool inObject[kQuickDepth];
        size_t depth = 0;
        SkipSpace(p, end);
        for (;;) {
            // A value.
            if (p == end) return false;
            const char c = *p;
            if (c == '{' || c == '[') {
                const bool object = c == '{';
                ++p;
                object ? StartObject() : StartArray();
                SkipSpace(p, end);
                if (p != end && *p == (object ? '}' : ']')) {
                    ++p;
                    object ? EndObject(0) : EndArray(0);
                } else {
                    if (depth == kQuickDepth) return false;
                    inObject[depth++] = object;
                    if (object && !QuickKey(p, end)) return false;
                    continue;
                }
            } else if (c == '"') {
                std::string_view value;
                if (!QuickString(p, end, &value)) return false;
                String(value.data(), static_cast<rj::SizeType>(value.size()), false);
            } else if (c == 't' || c == 'f' || c == 'n') {
                const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
                if (static_cast<size_t>(end - p) < word.size() ||
                    std::memcmp(p, word.data(), word.size()) != 0)
                    return false;
                p += word.size();
                c == 'n' ? Null() : Bool(c == 't');
            } else {
                const char* start = p;
                if (!QuickNumber(p, end)) return false;
                RawNumber(start, static_cast<rj::SizeType>(p - start), false);
            }
            // After a value: a comma, the end of the innermost object or array, or of the text.
            for (;;) {
                SkipSpace(p, end);
                if (depth == 0) return p == end;
                if (p == end) return false;
                const bool object = inObject[depth - 1];
                if (*p == ',') {
                    ++p;
                    SkipSpace(p, end);
                    if (object && !QuickKey(p, end)) return false;
                    break;
                }
                if (*p != (object ? '}' : ']')) return false;
                ++p;
                --depth;
                object ? EndObject(0) : EndArray(0);
            }
        }
    }
    static void SkipSpace(const char*& p, const char* end) {
        while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }
    static bool QuickString(const char*& p, const char* end, std::string_view* out) {
        const char* start = ++p;
        if constexpr (std::endian::native == std::endian::little) {
            // Eight bytes at a time up to the first that is a quote, a backslash, below 0x20 or
            // not ASCII (a borrow can mark bytes after the first such one, never before it).
            constexpr uint64_t kOnes = 0x0101010101010101ull;
            constexpr uint64_t kHighs = 0x8080808080808080ull;
            while (end - p >= 8) {
                uint64_t word;
                std::memcpy(&word, p, 8);
                const uint64_t quote = word ^ (kOnes * '"');
                const uint64_t backslash = word ^ (kOnes * '\\');
                const uint64_t marks = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                        (word - kOnes * 0x20) | word) &
                                       kHighs;
                if (marks == 0) {
                    p += 8;
                    continue;
                }
                p += std::countr_zero(marks) / 8;
                break;
            }
        }
        for (; p != end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                *out = {start, static_cast<size_t>(p - start)};
                ++p;
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        }
        return false;
    }
    // A key, its colon and the space up to its value.
    bool QuickKey(const char*& p, const char* end) {
        std::string_view name;
        if (p == end || *p != '"' || !QuickString(p, end, &name)) return false;
        Key(name.data(), static_cast<rj::SizeType>(name.size()), false);
        SkipSpace(p, end);
        if (p == end || *p != ':') return false;
        ++p;
        SkipSpace(p, end);
        return true;
    }
    // "-"? then "0" or a digit other than 0 and more digits, at most 18 in all, and nothing
    // that would carry the number on ("." or an exponent, or a digit after a leading 0).
    static bool QuickNumber(const char*& p, const char* end) {
        if (p != end && *p == '-') ++p;
        const char* digits = p;
        if (p == end || *p < '0' || *p > '9') return false;
        if (*p++ != '0') {
            while (p != end && *p >= '0' && *p <= '9') ++p;
        }
        if (p - digits > 18) return false;
        return p == end || (*p != '.' && *p != 'e' && *p != 'E' && (*p < '0' || *p > '9'));
    }
    // Back to nothing read, for the general parser after the quick one gave up.
    void Reset() {
        std::fill(std::begin(found_), std::end(found_), Found{});
        std::fill(std::begin(seen_), std::end(seen_), false);
        depth_ = 0;
        skipped_ = 0;
        next_ = -1;
    }

    static bool IsAscii(std::string_view text) {
        uint64_t bits = 0;
        size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            bits |= word;
        }
        for (; i < text.size(); ++i) bits |= static_cast<unsigned char>(text[i]);
        return (bits & 0x8080808080808080ull) == 0;
    }

    // The root and one frame a key name of the longest path: deeper levels are skipped.
    static constexpr size_t kMaxFrames = MaxPathDepth() + 1;
    static constexpr size_t kQuickDepth = 32;
    static_assert(PathTree::kMaxNodes <= 127 && kKeyCount <= 127, "a frame keeps nodes and keys in a byte");

    const PathTree& paths_;
    Found found_[kKeyCount];
    bool seen_[PathTree::kMaxNodes] = {};
    Frame frames_[kMaxFrames];
    size_t depth_ = 0;
    size_t skipped_ = 0;
    int next_ = -1;  // the path node of the key just named, when it is listed and the first
    // The parser's stack (one entry a level of nesting) keeps its chunk header in the arena;
    // deeper texts take chunks from the heap.
    static constexpr size_t kStack = 1024;
    char text_[4096];
    std::string heapText_;
    char stackArena_[2 * kStack];
    rj::MemoryPoolAllocator<> stackAlloc_{stackArena_, sizeof stackArena_};
};

// The text at `path`, in the parsed datagram ("" for an object or an array); false when there
// is no such node, with the reason when `err` is given.
bool View(const Json& json, Path path, std::string_view* out, std::string* err) {
    const Found* node = json.Find(path);
    if (node == nullptr) {
        if (err != nullptr) *err = "No such node (" + std::string(path.text()) + ")";
        return false;
    }
    *out = node->text;
    return true;
}

bool Text(const Json& json, Path path, std::string* out, std::string* err) {
    std::string_view text;
    if (!View(json, path, &text, err)) return false;
    out->assign(text);
    return true;
}

// A whole decimal number of type T, range-checked; false for any text that is not entirely one.
template <typename T>
bool ToNumber(std::string_view text, T* out) {
    const char* first = text.data();
    const char* last = first + text.size();
    T value{};
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last || text.empty()) return false;
    *out = value;
    return true;
}

template <typename T>
bool Number(const Json& json, Path path, T* out, std::string* err) {
    std::string_view text;
    if (!View(json, path, &text, err)) return false;
    if (!ToNumber(text, out)) {
        if (err != nullptr)
            *err = "conversion of data to type \"" +
                   std::string(std::is_signed_v<T> ? "signed" : "unsigned") + " integer\" failed";
        return false;
    }
    return true;
}

// The text of the first element of the array at `path`; false when it is no array (an object
// whose first key is empty counts as one, as it always has).
bool FirstElement(const Json& json, Path path, std::string* out) {
    const Found* node = json.Find(path);
    if (node == nullptr || node->children == 0) return false;
    if (node->kind == Found::Kind::kArray || (node->kind == Found::Kind::kObject && node->firstKeyEmpty)) {
        out->assign(node->first);
        return true;
    }
    return false;
}

// Reads the keys of one datagram into a record, each complaint to the sink.
class Reader {
  public:
    Reader(const Json& json, Sink& sink) : tree_(json), sink_(sink) {}

    // "Exception while retrieving <what> from JSON, <reason>" with CTX729.
    void KeyError(const char* what, const std::string& err) {
        sink_.Error("CTX729", std::string("Exception while retrieving ") + what + " from JSON, " + err);
    }

    template <typename T>
    void ReadNumber(Path path, const char* what, T* out, T absent) {
        std::string err;
        if (!Number(tree_, path, out, what ? &err : nullptr)) {
            *out = absent;
            if (what) KeyError(what, err);
        }
    }

    void ReadText(Path path, const char* what, std::string* out) {
        std::string err;
        if (!Text(tree_, path, out, what ? &err : nullptr)) {
            out->clear();
            if (what) KeyError(what, err);
        }
    }

    // A 32-bit number widened: the byte counters of the flow.
    void ReadBytes(Path path, const char* what, int64_t* out) {
        int32_t v = 0;
        ReadNumber<int32_t>(path, what, &v, 0);
        *out = v;
    }

    void ReadFlowId(const char* function, IdsEvent* event) {
        std::string err;
        if (!Number(tree_, "flow_id", &event->flowId, &err)) {
            event->flowId = 0;
            sink_.Error("CTX729",
                        std::string(function) + ": Exception while retrieving flow id from JSON, " + err);
        }
    }

    void ReadFlowDir(IdsEvent* event) {
        int64_t dir = 0;
        std::string err;
        if (!Number(tree_, "zem_metadata.flow_dir", &dir, &err)) {
            event->flowDir = 0;
            KeyError("flow dir", err);
            return;
        }
        if (dir == 1 || dir == 2) {
            event->flowDir = static_cast<uint8_t>(dir);
        } else {
            event->flowDir = 0;
            sink_.Error("CTX731", "Invalid flow dir received: " + std::to_string(dir));
        }
    }

    // The keys a flow-snip shares with an alert, read after its addresses and ports.
    void ReadZemMetadata(IdsEvent* event) {
        ReadNumber<uint32_t>("zem_metadata.user_id", "user id", &event->userId, 0);
        ReadNumber<int32_t>("zem_metadata.rule_id", "rule id", &event->ruleId, -1);
        ReadText("zem_metadata.profile_id", "profile id", &event->profileId);
        ReadText("zem_metadata.vm_uuid", "vm uuid", &event->vmUuid);
    }

    void ReadEndpoints(IdsEvent* event) {
        ReadText("src_ip", "src IP", &event->srcIp);
        ReadText("dest_ip", "dest IP", &event->destIp);
        ReadNumber<int32_t>("src_port", "src port", &event->srcPort, -1);
        ReadNumber<int32_t>("dest_port", "dest port", &event->destPort, -1);
        ReadText("proto", "protocol", &event->proto);
    }

    void Alert(IdsEvent* event);
    void FlowSnip(IdsEvent* event);
    // 1 an alert, 2 a flow-snip, 0 anything else; a missing type is logged.
    int EventType(const char* function);

  private:
    const Json& tree_;
    Sink& sink_;
};

int32_t Mapped(const std::string& text, std::initializer_list<const char*> names) {
    int32_t i = 1;
    for (const char* n : names) {
        if (text == n) return i;
        ++i;
    }
    return 0;
}

bool EqualsIgnoreCase(std::string_view a, const char* b) {
    size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

void AddPair(EventInfo* info, const std::string& key, const std::string& value) {
    EventMetadataMsg* m = info->add_metadata();
    m->set_key(key);
    m->set_value(value);
}

int Reader::EventType(const char* function) {
    std::string type;
    std::string err;
    if (!Text(tree_, "event_type", &type, &err)) {
        sink_.Error("CTX729",
                    std::string(function) + ": Exception while retrieving event type from JSON, " + err);
        return 0;
    }
    if (type == "alert") return 1;
    if (type == "flow-snip") return 2;
    return 0;
}

void Reader::Alert(IdsEvent* event) {
    static const char* const kFunction = "ConvertJsonToEvent";
    std::string err;
    ReadFlowId(kFunction, event);
    std::string type;
    if (!Text(tree_, "event_type", &type, &err)) {
        sink_.Error("CTX729",
                    std::string(kFunction) + ": Exception while retrieving event type from JSON, " + err);
    } else {
        event->type = type == "alert" ? 1 : 0;
    }
    ReadEndpoints(event);
    if (!Number(tree_, "snip_ts_us", &event->snipTsUs, sink_.WantsDebug() ? &err : nullptr)) {
        event->snipTsUs = 0;
        if (sink_.WantsDebug())
            sink_.Debug("Exception while retrieving alert snip time stamp from JSON, " + err);
    }
    ReadText("app_proto", nullptr, &event->appProto);
    ReadNumber<int32_t>("alert.signature_id", "signature id", &event->signatureId, -1);
    ReadText("alert.signature", "signature name", &event->signature);
    ReadText("zem_metadata.flow_src_ip", "flow src IP", &event->flowSrcIp);
    ReadText("zem_metadata.flow_dest_ip", "flow dest IP", &event->flowDestIp);

    event->attackerRole = 0;
    if (!event->srcIp.empty() && !event->flowSrcIp.empty()) {
        if (event->srcIp == event->flowSrcIp) {
            event->attackerRole = 1;
        } else if (event->srcIp == event->flowDestIp) {
            event->attackerRole = 2;
        }
    }
    if (event->attackerRole == 0) {
        char text[512];
        snprintf(text, sizeof(text),
                 "Invalid IP addresses received, attack src: %s, dest : %s, flow src: %s, dest: %s",
                 event->srcIp.c_str(), event->destIp.c_str(), event->flowSrcIp.c_str(),
                 event->flowDestIp.c_str());
        sink_.Error("CTX608", text);
    }

    ReadFlowDir(event);
    std::string action;
    if (!Text(tree_, "alert.action", &action, &err)) {
        event->action = 3;
        KeyError("effective action", err);
    } else if (action == "allowed") {
        event->action = 0;
    } else if (action == "drop") {
        event->action = 1;
    } else if (action == "reject") {
        event->action = 2;
    } else {
        event->action = 3;
        sink_.Error("CTX731", "Invalid effective flow action received: " + action);
    }
    ReadZemMetadata(event);
    ReadNumber<int32_t>("zem_metadata.vnic_id", nullptr, &event->vnicId, -1);
    ReadBytes("flow.bytes_toserver", "bytes to server", &event->bytesToServer);
    ReadBytes("flow.bytes_toclient", "bytes to client", &event->bytesToClient);
    ReadText("zem_metadata.lsp_uuid", nullptr, &event->lspUuid);

    std::string text;
    event->sessionDir =
        Text(tree_, "zem_metadata.session_dir", &text, nullptr) ? Mapped(text, {"source", "destination"}) : 0;
    event->eventDir = Text(tree_, "zem_metadata.event_dir", &text, nullptr)
                          ? Mapped(text, {"ingress", "egress", "both"})
                          : 0;
    ReadText("timestamp", "timestamp", &event->eventTime);
    ReadNumber<int32_t>("alert.severity", "severity", &event->severity, -1);
    if (Text(tree_, "direction", &text, &err)) {
        event->direction = Mapped(text, {"to_client", "to_server"});
    } else {
        event->direction = 0;
        KeyError("direction", err);
    }
    ReadText("alert.target.ip", "target IP", &event->targetIp);
    ReadNumber<int32_t>("alert.target.port", "target port", &event->targetPort, -1);

    // Each element of the list (or value of an object) sets it in turn: the last one counts.
    const Found* flip = tree_.Find("alert.metadata.flip_endpoints");
    if (flip == nullptr) {
        KeyError("alert metadata information flip_endpoints", "No such node (alert.metadata.flip_endpoints)");
    } else if (flip->children > 0) {
        event->flipEndpoints = EqualsIgnoreCase(flip->last, "true") ? 2 : 1;
    }

    ReadText("http.hostname", nullptr, &event->httpHostname);
    ReadNumber<int32_t>("http.http_port", nullptr, &event->httpPort, -1);
    ReadText("http.url", nullptr, &event->httpUrl);
    if (event->httpUrl.size() > kMaxUrlLen) event->httpUrl.resize(kMaxUrlLen);
    if (!FirstElement(tree_, "alert.metadata.detector_id", &text) || !ToNumber(text, &event->detectorId)) {
        event->detectorId = -1;
    }
    if (!FirstElement(tree_, "alert.metadata.ids_mode", &event->idsMode)) event->idsMode.clear();
}

void Reader::FlowSnip(IdsEvent* event) {
    static const char* const kFunction = "ConvertJsonToEventPcap";
    std::string err;
    ReadFlowId(kFunction, event);
    std::string type;
    if (!Text(tree_, "event_type", &type, &err)) {
        KeyError("event type", err);
    } else if (type == "flow-snip") {
        event->type = 2;
    } else {
        return;
    }
    ReadEndpoints(event);
    ReadText("app_proto", nullptr, &event->appProto);
    ReadBytes("flow.bytes_toserver", "bytes to server", &event->bytesToServer);
    ReadBytes("flow.bytes_toclient", "bytes to client", &event->bytesToClient);
    ReadNumber<uint64_t>("flow-snip.snip_ts_us", "flow snip time stamp", &event->snipTsUs, 0);
    ReadFlowDir(event);
    ReadZemMetadata(event);
}

// Clears the record's type and parses its text; false (logged as "<function>: Exception while
// parsing JSON string, ...") when there is nothing to convert.
bool StartEvent(const std::string& json, IdsEvent* event, const std::string& function, Json* doc) {
    if (event == nullptr) return false;
    event->type = 0;
    if (json.empty()) return false;
    std::string err;
    if (!doc->Parse(json, &err)) {
        LogError("CTX729", function + ": Exception while parsing JSON string, " + err);
        return false;
    }
    return true;
}

// Sets the capture id when both halves are known; either way one debug line, "<kind> flow id:
// ..." or "<badKind> flow id: ...".
template <typename Msg>
void SetCaptureId(const IdsEvent& event, Msg* msg, const char* kind, const char* badKind) {
    const auto flowId = static_cast<unsigned long long>(event.flowId);
    const auto snipTsUs = static_cast<unsigned long long>(event.snipTsUs);
    if (flowId != 0 && snipTsUs != 0) {
        SetUuid(event.flowId, event.snipTsUs, msg->mutable_pcap_id());
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("%s flow id: %llu, snip timestamp: %llu pcap id: %s", kind, flowId, snipTsUs,
                 UuidText(event.flowId, event.snipTsUs).c_str());
    } else {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("%s flow id: %llu, snip timestamp: %llu", badKind, flowId, snipTsUs);
    }
}

constexpr const char* kProbe = "ConvertJsonGetEventType";

}  // namespace

int ConvertJsonGetEventType(const std::string& json) {
    if (json.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("%s: %d: Empty parse string", kProbe, 172);
        return 0;
    }
    Json doc;
    std::string err;
    if (!doc.Parse(json, &err)) {
        LogError("CTX729", std::string(kProbe) + ": Exception while parsing JSON string, " + err);
        return 0;
    }
    Sink sink(nullptr);
    return Reader(doc, sink).EventType(kProbe);
}

void ConvertJsonToEvent(const std::string& json, IdsEvent* event) {
    Json doc;
    if (!StartEvent(json, event, ":ConvertJsonToEvent", &doc)) return;
    Sink sink(nullptr);
    Reader(doc, sink).Alert(event);
}

void ConvertJsonToEventPcap(const std::string& json, IdsEvent* event) {
    Json doc;
    if (!StartEvent(json, event, "ConvertJsonToEventPcap", &doc)) return;
    Sink sink(nullptr);
    Reader(doc, sink).FlowSnip(event);
}

int ConvertDatagram(std::string_view json, IdsEvent* event, DatagramFaults* faults) {
    Sink sink(faults);
    if (json.empty()) {
        sink.Error("CTX729", std::string(kProbe) + ": 172: Empty parse string");
        return 0;
    }
    Json doc;
    std::string err;
    if (!doc.Parse(json, &err)) {
        sink.Error("CTX729", std::string(kProbe) + ": Exception while parsing JSON string, " + err);
        return 0;
    }
    Reader reader(doc, sink);
    const int type = reader.EventType(kProbe);
    event->type = 0;
    if (type == 1) reader.Alert(event);
    if (type == 2) reader.FlowSnip(event);
    return type;
}

std::string UuidText(uint64_t flowId, uint64_t snipTsUs) {
    char text[40];
    snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%04x%08x", static_cast<unsigned>(flowId >> 32),
             static_cast<unsigned>((flowId >> 16) & 0xFFFF), static_cast<unsigned>(flowId & 0xFFFF),
             static_cast<unsigned>(snipTsUs >> 48), static_cast<unsigned>((snipTsUs >> 32) & 0xFFFF),
             static_cast<unsigned>(snipTsUs & 0xFFFFFFFF));
    return text;
}

void SetUuid(uint64_t flowId, uint64_t snipTsUs, tarvex::zem::UuidMsg* uuid) {
    uuid->set_left(flowId);
    uuid->set_right(snipTsUs);
}

void EncodeIpAddress(tarvex::zem::IpAddressMsg* msg, const std::string& text) {
    if (msg == nullptr) return;
    if (text.empty()) {
        LogError("CTX729", "IP address for encoding is of length 0");
        return;
    }
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
    if (ec) {
        LogError("CTX610", "Failure to convert ipv4 " + text + " address from string");
        msg->set_ipv6(std::string(16, '\0'));
        return;
    }
    if (address.is_v4()) {
        msg->set_ipv4(address.to_v4().to_uint());
    } else {
        auto bytes = address.to_v6().to_bytes();
        msg->set_ipv6(std::string(bytes.begin(), bytes.end()));
    }
}

int64_t ConvertTimeToEpoch(const std::string& text) {
    namespace bpt = boost::posix_time;
    static const char* const kFormats[] = {"%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M:%S", "%d.%m.%Y %H:%M:%S",
                                           "%Y-%m-%d"};
    // One locale per format, made once; the facets are owned by the locales.
    static const std::vector<std::locale> kLocales = [] {
        std::vector<std::locale> v;
        for (const char* f : kFormats) v.emplace_back(std::locale::classic(), new bpt::time_input_facet(f));
        return v;
    }();
    static const bpt::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
    try {
        for (const std::locale& loc : kLocales) {
            std::istringstream in(text);
            in.imbue(loc);
            bpt::ptime t(bpt::not_a_date_time);
            in >> t;
            if (!in.fail() && !t.is_not_a_date_time() && !t.is_special()) {
                int64_t secs = (t - kEpoch).total_seconds();
                return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(secs)));
            }
        }
    } catch (const std::exception& e) {
        LogError("CTX730", std::string("Exception while converting time to epoch, ") + e.what());
    }
    return 0;
}

void FillEventInfo(const IdsEvent* event, EventInfo* info, const FillSources& sources) {
    if (event == nullptr || info == nullptr) return;
    if (!event->srcIp.empty() && !event->destIp.empty() && event->srcPort != -1 && event->destPort != -1) {
        bool targetIsSource = event->srcIp == event->targetIp;
        const std::string& attacker = targetIsSource ? event->destIp : event->srcIp;
        const std::string& target = targetIsSource ? event->srcIp : event->destIp;
        EncodeIpAddress(info->mutable_attacker_ip(), attacker);
        EncodeIpAddress(info->mutable_target_ip(), target);
        info->set_attacker_port(targetIsSource ? event->destPort : event->srcPort);
        info->set_target_port(targetIsSource ? event->srcPort : event->destPort);
        if (event->attackerRole != 0) {
            info->set_attacker_is_initiator(targetIsSource ? event->attackerRole != 1
                                                           : event->attackerRole == 1);
        }
    }
    if (!event->proto.empty()) info->set_protocol(event->proto);
    if (!event->appProto.empty()) info->set_app_protocol(event->appProto);
    if (event->signatureId != -1) info->set_signature_id(event->signatureId);
    if (!event->signature.empty()) info->set_signature(event->signature);
    if (event->flowDir != 0) info->set_flow_dir_is_one(event->flowDir == 1);
    if (event->action >= 0 && event->action <= 2) {
        info->set_action(static_cast<tarvex::zem::context::ids::EventAction>(event->action));
    }
    if (event->userId != 0) {
        std::shared_ptr<Ctxt::LRUCacheValue> user =
            sources.users ? sources.users->Get(event->userId) : nullptr;
        info->set_user(user ? user->userName : "0");
    }
    if (event->ruleId != -1) {
        info->set_rule_id(event->ruleId);
        if (sources.tenancy) {
            tarvex::zem::TenantContextMsg tenant;
            sources.tenancy(event->ruleId, &tenant);
            if (tenant.ByteSizeLong() > 0) *info->mutable_tenant_context() = tenant;
        }
    }
    if (!event->profileId.empty()) info->set_profile_id(event->profileId);
    if (!event->vmUuid.empty()) info->set_vm_uuid(event->vmUuid);
    if (!event->lspUuid.empty()) info->set_lsp_uuid(event->lspUuid);
    if (event->vnicId != -1) info->set_vnic_id(event->vnicId);
    if (event->bytesToServer != 0) info->set_bytes_to_server(event->bytesToServer);
    if (event->bytesToClient != 0) info->set_bytes_to_client(event->bytesToClient);
    if (event->sessionDir != 0) {
        info->set_session_dir(static_cast<tarvex::zem::context::ids::SessionDirection>(event->sessionDir));
    }
    if (event->eventDir != 0) {
        info->set_event_dir(static_cast<tarvex::zem::context::ids::EventDirection>(event->eventDir));
    }
    if (!event->eventTime.empty()) info->set_event_time(ConvertTimeToEpoch(event->eventTime));
    if (event->severity != -1) info->set_severity(event->severity);
    SetCaptureId(*event, info, "Event", "BAD event");
    info->set_count(event->count);
}

void AddHttpMetadata(const IdsEvent& event, EventInfo* info) {
    if (info == nullptr) return;
    if (!event.httpHostname.empty()) AddPair(info, "http_hostname", event.httpHostname);
    if (event.httpPort != -1) AddPair(info, "http_port", std::to_string(event.httpPort));
    const std::string& url = event.httpUrl;
    if (url.empty()) return;
    if (url[0] == '/') {
        AddPair(info, "http_url", url);
        return;
    }
    std::string scheme;
    size_t authStart = 0;
    size_t sep = url.find("://");
    if (sep != std::string::npos) {
        scheme = url.substr(0, sep);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        authStart = sep + 3;
    }
    std::string authority;
    std::string path;
    size_t slash = url.find('/', authStart);
    if (slash == std::string::npos) {
        authority = url.substr(authStart);
        path = "/";
    } else {
        authority = url.substr(authStart, slash - authStart);
        path = url.substr(slash);
    }
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority;
    std::string port;
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        port = authority.substr(colon + 1);
        int64_t number = 0;
        if (ToNumber(port, &number)) {
            host = authority.substr(0, colon);
        } else {
            port.clear();
        }
    }
    if (!scheme.empty()) AddPair(info, "http_protocol", scheme);
    if (event.httpHostname.empty()) AddPair(info, "http_hostname", host);
    if (event.httpPort == -1 && !port.empty()) AddPair(info, "http_port", port);
    AddPair(info, "http_url", path);
}

void SetPcapId(const IdsEvent* event, tarvex::zem::context::ids::PcapMsg* pcap) {
    if (event == nullptr || pcap == nullptr) return;
    SetCaptureId(*event, pcap, "Pcap", "BAD pcap");
}

}  // namespace IdsEvtEng
