// zem::hostsim::tarndb records: a stored object's value is a serialized protobuf
// message of a type the database does not know. The database reads it as raw fields:
// field 1 is the record's key; where clauses name fields by number ("3" or "3.2" for
// field 2 inside field 3). Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace zem::hostsim::tarndb {

// The identity of a record within its object type: the wire type and value of field 1,
// or, when the value does not parse or has no field 1, the whole value.
std::string RecordKey(const std::string& value);

// Parses a field path ("3", "3.2"). False for an empty path, a component that is not a
// decimal field number in 1..536870911, or an empty component.
bool ParseFieldPath(const std::string& path, std::vector<int>* numbers);

// Every value the path reaches in the record, in record order (repeated fields give
// several). Numbers (varint, fixed32, fixed64) come as decimal text, length-delimited
// fields as their bytes. Empty when the record does not parse or lacks the field.
std::vector<std::string> FieldValues(const std::string& value, const std::vector<int>& path);

// Applies a patch record: every field number present in the patch replaces all
// occurrences of that number in the record. False (record unchanged) when either does
// not parse.
bool ApplyPatch(const std::string& patch, std::string* record);

}  // namespace zem::hostsim::tarndb
