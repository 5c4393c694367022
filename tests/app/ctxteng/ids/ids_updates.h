// Test support for the IDS client's handlers: configuration-database updates as the database
// delivers them (the object serialised, the operation as field 1 of an operation message).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "proto/tarndb.pb.h"

namespace Ctxt::test {

namespace db = tarvex::zem::tarndb;

inline db::MonitorUpdateMsg Update(db::ObjectType type, const google::protobuf::Message& object,
                                   uint32_t op) {
    db::MonitorUpdateMsg u;
    u.set_object_type(type);
    u.set_new_value(object.SerializeAsString());
    db::RuleOpMsg opMsg;  // every operation message has the operation as field 1
    opMsg.mutable_operation()->set_op_code(op);
    u.set_operation(opMsg.SerializeAsString());
    return u;
}

// A toggle with (feature type, enabled) pairs; -1 leaves a field unset.
inline db::SecurityFeatureToggleMsg Toggle(uint64_t id, std::initializer_list<std::pair<int, int>> features) {
    db::SecurityFeatureToggleMsg t;
    t.mutable_id()->set_left(id);
    t.mutable_id()->set_right(id);
    for (auto [type, enabled] : features) {
        auto* f = t.add_features();
        if (type >= 0) f->set_feature_type(type);
        if (enabled >= 0) f->set_enabled(enabled != 0);
    }
    return t;
}

}  // namespace Ctxt::test
