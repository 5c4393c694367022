/*
 * Reads and edits serialized protobuf records without their schema, by parsing them into unknown
 * field sets and working with field numbers. Render turns a field into text, which serves both as
 * the key that identifies a record and as the values found along a field path. Nothing here keeps
 * state between calls.
 */
#include "hostsim/tarndb/record.h"

#include <google/protobuf/unknown_field_set.h>

#include <charconv>
#include <set>

namespace zem::hostsim::tarndb {

namespace pb = google::protobuf;

namespace {

constexpr int kMaxFieldNumber = 536870911;

bool Parse(const std::string& value, pb::UnknownFieldSet* set) {
    return set->ParseFromArray(value.data(), static_cast<int>(value.size()));
}

// Numbers as decimal text, bytes as they are; false for groups.
bool Render(const pb::UnknownField& f, std::string* out) {
    // Numbers are shown unsigned: a negative int32 of -1 is a 64-bit varint and gives
    // 18446744073709551615. The wire type is lost, so varint 7 and string "7" both give "7".
    switch (f.type()) {
        case pb::UnknownField::TYPE_VARINT:
            *out = std::to_string(f.varint());
            return true;
        case pb::UnknownField::TYPE_FIXED32:
            *out = std::to_string(f.fixed32());
            return true;
        case pb::UnknownField::TYPE_FIXED64:
            *out = std::to_string(f.fixed64());
            return true;
        case pb::UnknownField::TYPE_LENGTH_DELIMITED:
            *out = f.length_delimited();
            return true;
        default:
            return false;
    }
}

// Walks one path step per level; depth must stay below the path's length, which FieldValues
// ensures by refusing an empty path. Repeated fields are all followed, so path 4.1 yields field 1
// of each field 4. Nested bytes that do not parse are skipped.
void Collect(const pb::UnknownFieldSet& set, const std::vector<int>& path, size_t depth,
             std::vector<std::string>* out) {
    for (int i = 0; i < set.field_count(); ++i) {
        const pb::UnknownField& f = set.field(i);
        if (f.number() != path[depth]) continue;
        if (depth + 1 == path.size()) {
            std::string v;
            if (Render(f, &v)) out->push_back(std::move(v));
            continue;
        }
        if (f.type() != pb::UnknownField::TYPE_LENGTH_DELIMITED) continue;
        pb::UnknownFieldSet nested;
        if (Parse(f.length_delimited(), &nested)) Collect(nested, path, depth + 1, out);
    }
}

}  // namespace

std::string RecordKey(const std::string& value) {
    pb::UnknownFieldSet set;
    if (!value.empty() && Parse(value, &set)) {
        for (int i = 0; i < set.field_count(); ++i) {
            const pb::UnknownField& f = set.field(i);
            std::string v;
            // The wire type keeps equal texts apart: varint 7 gives "0:7" and string "7" gives
            // "3:7".
            if (f.number() == 1 && Render(f, &v)) return std::to_string(static_cast<int>(f.type())) + ":" + v;
        }
    }
    // Without a usable field 1 the whole record is its own key. The '#' cannot clash with the keys
    // above, which start with a digit.
    return "#" + value;
}

bool ParseFieldPath(const std::string& path, std::vector<int>* numbers) {
    numbers->clear();
    if (path.empty()) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        if (dot == std::string::npos) dot = path.size();
        if (dot == start) return false;
        int n = 0;
        auto [ptr, ec] = std::from_chars(path.data() + start, path.data() + dot, n);
        // The whole part must be a number, so "1x" fails on the pointer and "-1" on the range.
        if (ec != std::errc() || ptr != path.data() + dot || n < 1 || n > kMaxFieldNumber) return false;
        numbers->push_back(n);
        // For "4.1" the second part ends at the string's end and leaves the loop, while "4." stops
        // with start at the end and is refused.
        start = dot + 1;
        if (dot == path.size()) break;
        if (start == path.size()) return false;  // trailing dot
    }
    return true;
}

std::vector<std::string> FieldValues(const std::string& value, const std::vector<int>& path) {
    std::vector<std::string> out;
    pb::UnknownFieldSet set;
    if (path.empty() || !Parse(value, &set)) return out;
    Collect(set, path, 0, &out);
    return out;
}

bool ApplyPatch(const std::string& patch, std::string* record) {
    pb::UnknownFieldSet p, r;
    if (!Parse(patch, &p) || !Parse(*record, &r)) return false;
    std::set<int> numbers;
    for (int i = 0; i < p.field_count(); ++i) numbers.insert(p.field(i).number());
    // Old fields go first because merging appends. Record {2: 5, 3: 9} with patch {2: 6} becomes
    // {3: 9, 2: 6}; without the delete it would hold both 5 and 6. A repeated field is thus
    // replaced as a whole.
    for (int n : numbers) r.DeleteByNumber(n);
    r.MergeFrom(p);
    std::string out;
    if (!r.SerializeToString(&out)) return false;
    *record = std::move(out);
    return true;
}

}  // namespace zem::hostsim::tarndb
