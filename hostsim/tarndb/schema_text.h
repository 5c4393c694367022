// The schema definition text the simulated database serves through GetSchema: a
// proto file whose "enum ObjectType { ... }" lists the object types 0..max_object_type.
#pragma once

#include <string>

namespace zem::hostsim::tarndb {

// The text for a server that knows the object types up to max_object_type (clamped to
// the types this build knows).
std::string SchemaText(int max_object_type);

}  // namespace zem::hostsim::tarndb
