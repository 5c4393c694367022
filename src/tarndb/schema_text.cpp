/*
 * Turns the server's schema and version text into values the client can compare. Text that cannot
 * be read gives an empty optional from the count functions and false from VersionAtLeast, not an
 * exception. SplitNonEmpty does the cutting for both the schema and the versions, and no state
 * changes between calls.
 */
#include "tarndb/schema_text.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

namespace zem::tarndb {

namespace {

std::vector<std::string> SplitNonEmpty(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    boost::split(pieces, text, boost::is_any_of(separators), boost::token_compress_on);
    // token_compress_on merges neighbouring separators but still yields an empty piece at a
    // leading or trailing one; those are dropped here.
    std::vector<std::string> out;
    for (auto& p : pieces) {
        if (!p.empty()) out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

std::optional<int> ParseSchemaObjectCount(const std::string& schema) {
    static const std::string kMarker = "enum ObjectType {";
    const size_t begin = schema.find(kMarker);
    if (begin == std::string::npos) return std::nullopt;
    const size_t end = schema.find('}', begin);
    if (end == std::string::npos) return std::nullopt;
    // For "enum ObjectType { A = 1; B = 7; }" the pieces are "enum ObjectType { A = 1", " B = 7"
    // and " "; the last is dropped and B gives 7.
    std::vector<std::string> members = SplitNonEmpty(schema.substr(begin, end - begin), ";");
    // The piece after the final ";" is not a member.
    if (members.size() < 2) return std::nullopt;
    members.pop_back();
    const std::string& last = members.back();
    const size_t eq = last.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::vector<std::string> words = SplitNonEmpty(last.substr(eq + 1), " ");
    if (words.empty()) return std::nullopt;
    return std::atoi(words.front().c_str());
}

std::optional<int> KnownSchemaObjectCount(const std::string& version) {
    static const std::pair<const char*, int> kTable[] = {
        {"3.0.0", 178}, {"3.0.1", 178}, {"3.0.2", 179}, {"3.0.3", 179}, {"3.1.0", 187},
        {"3.1.1", 188}, {"3.1.2", 188}, {"3.1.3", 188}, {"3.2.0", 217},
    };
    // A suffix is ignored: "3.1.2-5" is looked up as "3.1.2" and gives 188.
    const std::string key = version.substr(0, 5);
    for (const auto& [name, count] : kTable) {
        if (key == name) return count;
    }
    return std::nullopt;
}

bool VersionAtLeast(const std::string& server, const std::string& minimum) {
    const std::vector<std::string> have = SplitNonEmpty(server, ".");
    const std::vector<std::string> want = SplitNonEmpty(minimum, ".");
    for (size_t i = 0; i < have.size() && i < want.size(); ++i) {
        int h = 0;
        int w = 0;
        if (!boost::conversion::try_lexical_convert(have[i], h)) return false;
        if (!boost::conversion::try_lexical_convert(want[i], w)) return false;
        // Pieces compare as numbers, so 3.10.0 is at least 3.9.0 although "10" sorts before "9" as
        // text.
        if (h != w) return h > w;
    }
    return true;
}

}  // namespace zem::tarndb
