// Reading what the database server says about its schema: the number of object
// types its schema text declares, the object count of a known schema version, and
// the comparison of a server version with a minimum version. Pure functions of
// their text arguments; safe from any thread and on any input.
#pragma once

#include <optional>
#include <string>

namespace zem::tarndb {

// The value of the last member of the "enum ObjectType {" block of `schema`: the
// text up to the first "}" after the marker is split at ";", the piece after the
// final ";" is dropped and the number after "=" of the new last piece is read as
// atoi does. Empty when the marker, a member or its "=" is missing; never throws.
std::optional<int> ParseSchemaObjectCount(const std::string& schema);

// The object count of a known server schema version, looked up with the first five
// characters of `version`; empty for a version the client does not know.
std::optional<int> KnownSchemaObjectCount(const std::string& version);

// True when `server` is at least `minimum`. Both are split at "." (empty pieces
// dropped) and compared number by number from the left: the first pair that
// differs decides; when either list runs out first, the versions count as equal.
// A piece that is not a plain decimal int makes the check fail.
bool VersionAtLeast(const std::string& server, const std::string& minimum);

}  // namespace zem::tarndb
