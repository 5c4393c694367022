// Helpers over the database's modification messages: removing one operation from a
// request, the object type an operation writes, and taking a virtual database out
// of the operations that name it. Pure functions of their arguments; the caller
// serialises access to the messages it passes.
#pragma once

#include <cstdint>
#include <list>
#include <set>

#include <google/protobuf/repeated_field.h>

#include "proto/tarndb.pb.h"

namespace zem::tarndb {

using ModifyMsgs = google::protobuf::RepeatedPtrField<tarvex::zem::tarndb::ModifyMsg>;
using VDbIds = google::protobuf::RepeatedField<uint32_t>;

// Removes the operation at `index`, keeping the order of the others: each later
// operation is copied one place down and the last place is dropped. An index out
// of range changes nothing.
void RemoveModifyMsg(int index, ModifyMsgs* operations);

// Finds the first element equal to `vdb`; drops it when it is last, otherwise
// writes the last element into its place and drops the last. Absent: no change.
void RemoveVDbFromRepeatedField(uint16_t vdb, VDbIds* ids);

// When `ids` is not empty, replaces the contents of `set` with its values cut to
// 16 bits; when it is empty, leaves `set` as it is.
void UpdateVDbIdsSet(const VDbIds& ids, std::set<uint16_t>* set);

// The object type an operation concerns: its parts are examined in the order put,
// flush, patch, delete, copy and the last present one gives the type; 0 when no
// part (or no type) is present.
tarvex::zem::tarndb::ObjectType ModifyObjectType(const tarvex::zem::tarndb::ModifyMsg& operation);

// Takes `vdb` out of every operation of `requests`: an operation that applies only
// to `vdb` (an empty list meaning the default vdb 1; a copy whose own vdb, 1 when
// absent, is `vdb`) is removed, otherwise the id leaves its list. Requests left
// without operations are removed. Returns true when anything changed.
bool ScrubVDb(uint16_t vdb, std::list<tarvex::zem::tarndb::ModifyRequestMsg>* requests);

}  // namespace zem::tarndb
