// zem::hostsim::tarndb::WhereOp and the where-clause evaluator: how the database
// matches a statement's clauses (a `WhereMsg` each: field path, operator, value)
// against a stored record. All clauses of a statement must hold. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "proto/tarndb.pb.h"

namespace zem::hostsim::tarndb {

// The operators of `WhereMsg.op`. Ordered comparisons compare as integers when both
// sides are decimal integers, else byte-wise.
enum WhereOp : uint32_t {
    WHERE_EQ = 0,  // some value of the field equals the clause's value
    WHERE_NE = 1,  // no value of the field equals it (an absent field matches)
    WHERE_LT = 2,  // some value is below
    WHERE_LE = 3,
    WHERE_GT = 4,
    WHERE_GE = 5,
    WHERE_PREFIX = 6,    // some value starts with the clause's bytes
    WHERE_CONTAINS = 7,  // some value contains them
    WHERE_EXISTS = 8,    // the field is present (the clause's value is ignored)
    WHERE_OP_MAX = 8,
};

// Checks a clause: false, with the reason in *error, when its field path or operator
// is not one of the above.
bool ValidateWhere(const tarvex::zem::tarndb::WhereMsg& where, std::string* error);

// Checks every clause of a statement and its object type (1..max_object_type).
bool ValidateStatement(const tarvex::zem::tarndb::StatementMsg& statement, int max_object_type,
                       std::string* error);

// True when the record satisfies the clause; an invalid clause matches nothing.
bool MatchWhere(const tarvex::zem::tarndb::WhereMsg& where, const std::string& record);

// True when the record satisfies every clause of the statement (its type is not looked at).
bool MatchStatement(const tarvex::zem::tarndb::StatementMsg& statement, const std::string& record);

}  // namespace zem::hostsim::tarndb
