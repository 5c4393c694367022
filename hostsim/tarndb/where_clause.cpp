/*
 * Evaluates statement clauses against a stored record, in validation and matching passes that
 * share no state. Validation reports the first bad field path, operator or object type as text;
 * matching parses the path again, extracts the field's values as strings and tests them one by
 * one. One satisfying value is enough, except for inequality, which every value must pass.
 */
#include "hostsim/tarndb/where_clause.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "hostsim/tarndb/record.h"

namespace zem::hostsim::tarndb {

namespace {

// Succeeds only when the entire string is one number that fits T: "12x", "+5" and "" fail, and so
// does "-5" for an unsigned T.
template <class T>
bool ParseWhole(const std::string& s, T* out) {
    if (s.empty()) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// <0, 0, >0 as a is below, equal to or above b.
int Compare(const std::string& a, const std::string& b) {
    int64_t sa = 0, sb = 0;
    // Numeric order puts "9" below "10", where bytes would put it above.
    if (ParseWhole(a, &sa) && ParseWhole(b, &sb)) return sa < sb ? -1 : (sa > sb ? 1 : 0);
    uint64_t ua = 0, ub = 0;
    // Some side does not fit int64 here. For "-1" against "18446744073709551615", a parses only as
    // signed and b only as unsigned, so the result is -1.
    bool a_num = ParseWhole(a, &ua) || ParseWhole(a, &sa);
    bool b_num = ParseWhole(b, &ub) || ParseWhole(b, &sb);
    if (a_num && b_num) {
        // At least one side is above the int64 range, so it is the larger unless both are.
        if (!ParseWhole(a, &ua)) return -1;  // a is negative
        if (!ParseWhole(b, &ub)) return 1;
        return ua < ub ? -1 : (ua > ub ? 1 : 0);
    }
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Tests one present value. WHERE_NE has no case because MatchWhere settles it over all values.
// Equality is textual: "007" against "7" fails WHERE_EQ yet satisfies WHERE_LE and WHERE_GE.
bool Holds(uint32_t op, const std::string& v, const std::string& want) {
    switch (op) {
        case WHERE_EQ:
            return v == want;
        case WHERE_LT:
            return Compare(v, want) < 0;
        case WHERE_LE:
            return Compare(v, want) <= 0;
        case WHERE_GT:
            return Compare(v, want) > 0;
        case WHERE_GE:
            return Compare(v, want) >= 0;
        case WHERE_PREFIX:
            // A value shorter than the prefix compares unequal; an empty prefix matches.
            return v.compare(0, want.size(), want) == 0;
        case WHERE_CONTAINS:
            return v.find(want) != std::string::npos;
        case WHERE_EXISTS:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool ValidateWhere(const tarvex::zem::tarndb::WhereMsg& where, std::string* error) {
    std::vector<int> path;
    if (!ParseFieldPath(where.field(), &path)) {
        *error = "where clause field '" + where.field() + "' is not a field path";
        return false;
    }
    if (where.op() > WHERE_OP_MAX) {
        *error = "where clause operator " + std::to_string(where.op()) + " is unknown";
        return false;
    }
    return true;
}

bool ValidateStatement(const tarvex::zem::tarndb::StatementMsg& statement, int max_object_type,
                       std::string* error) {
    int type = statement.object_type();
    if (!statement.has_object_type() || type < 1 || type > max_object_type) {
        *error = "statement object type " + std::to_string(type) + " is not served";
        return false;
    }
    for (const auto& w : statement.where())
        if (!ValidateWhere(w, error)) return false;
    return true;
}

bool MatchWhere(const tarvex::zem::tarndb::WhereMsg& where, const std::string& record) {
    std::vector<int> path;
    if (!ParseFieldPath(where.field(), &path) || where.op() > WHERE_OP_MAX) return false;
    std::vector<std::string> values = FieldValues(record, path);
    if (where.op() == WHERE_NE) {
        for (const auto& v : values)
            if (v == where.value()) return false;
        return true;
    }
    for (const auto& v : values)
        if (Holds(where.op(), v, where.value())) return true;
    return false;
}

bool MatchStatement(const tarvex::zem::tarndb::StatementMsg& statement, const std::string& record) {
    // A statement without clauses matches every record.
    for (const auto& w : statement.where())
        if (!MatchWhere(w, record)) return false;
    return true;
}

}  // namespace zem::hostsim::tarndb
