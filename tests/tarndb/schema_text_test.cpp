// The schema-text parser, the version table and the version comparison.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarndb/schema_text.h"

namespace zem::tarndb {
namespace {

// The count is the value given to the last member, not the number of members: the first text has
// two members and yields 250.
TEST(SchemaText, ObjectCountOfTheLastMember) {
    struct Case {
        std::string text;
        std::optional<int> count;
    };
    // Zero and nullopt are different answers: a last value that is not a number gives 0, while a
    // missing semicolon, equals sign, closing brace or ObjectType enum gives nullopt.
    const std::vector<Case> cases = {
        {"x enum ObjectType {\n A = 1;\n B = 250;\n} y", 250},
        {"enum ObjectType { A = 1; B = 17 ; }", 17},
        {"enum ObjectType { A = 1; B = x; }", 0},
        {"enum ObjectType { A = 1 }", std::nullopt},
        {"enum ObjectType { A; }", std::nullopt},
        {"enum Other { A = 3; }", std::nullopt},
        {"enum ObjectType { A = 3;", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseSchemaObjectCount(c.text), c.count) << c.text;
}

TEST(SchemaText, KnownVersionsByTheirFirstFiveCharacters) {
    // 3.1.2.12345 is looked up as 3.1.2 and gives 188; 3.3.0 has no entry and gives nullopt.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"3.0.0", 178},       {"3.0.3", 179}, {"3.1.0", 187},          {"3.1.2", 188},
        {"3.1.2.12345", 188}, {"3.2.0", 217}, {"3.3.0", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [version, count] : cases) EXPECT_EQ(KnownSchemaObjectCount(version), count) << version;
}

TEST(SchemaText, VersionAtLeastComparesNumbersInOrder) {
    struct Case {
        const char* server;
        const char* minimum;
        bool ok;
    };
    // A server version that ends early passes if nothing before decided against it, so 3 satisfies
    // 3.1 and so does the empty string; a part that is not a number fails on either side.
    const std::vector<Case> cases = {
        {"3.2.0", "3.1.5", true},  // a greater middle number decides
        {"3.1.2", "3.1", true},    {"3", "3.1", true},  {"3.0.9", "3.1", false}, {"3.1.5", "3.1.5", true},
        {"3.1.4", "3.1.5", false}, {"0", "3.1", false}, {"4", "3.9.9", true},    {"3.x", "3.1", false},
        {"3.1", "3.y", false},     {"", "3.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VersionAtLeast(c.server, c.minimum), c.ok) << c.server << " " << c.minimum;
}

}  // namespace
}  // namespace zem::tarndb
