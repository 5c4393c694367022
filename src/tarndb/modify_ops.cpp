/*
 * Edits modification messages in place, chiefly to take one virtual database out of a list of
 * requests. ScrubVDb walks the requests and their operations and asks ScrubList about each
 * operation's vdb list; an operation that must go is erased through RemoveModifyMsg. ScrubList
 * decides on a set built by UpdateVDbIdsSet and shortens the list itself with
 * RemoveVDbFromRepeatedField. No state is kept between calls.
 */
#include "tarndb/modify_ops.h"

namespace zem::tarndb {

using tarvex::zem::tarndb::ModifyMsg;
using tarvex::zem::tarndb::ModifyRequestMsg;
using tarvex::zem::tarndb::ObjectType;

void RemoveModifyMsg(int index, ModifyMsgs* operations) {
    if (index < 0 || index >= operations->size()) return;
    for (int i = index; i + 1 < operations->size(); ++i) {
        operations->Mutable(i)->CopyFrom(operations->Get(i + 1));
    }
    operations->RemoveLast();
}

void RemoveVDbFromRepeatedField(uint16_t vdb, VDbIds* ids) {
    for (int i = 0; i < ids->size(); ++i) {
        if (ids->Get(i) != vdb) continue;
        if (i != ids->size() - 1) ids->Set(i, ids->Get(ids->size() - 1));
        ids->RemoveLast();
        return;
    }
}

void UpdateVDbIdsSet(const VDbIds& ids, std::set<uint16_t>* set) {
    if (ids.empty()) return;
    set->clear();
    for (uint32_t id : ids) set->insert(static_cast<uint16_t>(id));
}

ObjectType ModifyObjectType(const ModifyMsg& op) {
    ObjectType type = tarvex::zem::tarndb::OBJECT_TYPE_INVALID;
    if (op.has_put() && op.put().has_object()) type = op.put().object().object_type();
    if (op.has_flush()) type = op.flush().object_type();
    if (op.has_patch()) type = op.patch().object_type();
    if (op.has_delete_() && op.delete_().has_object()) type = op.delete_().object().object_type();
    if (op.has_copy() && op.copy().has_object()) type = op.copy().object().object_type();
    return type;
}

namespace {

// What to do with one operation's vdb list when `vdb` is deleted: true when the
// whole operation must go.
bool ScrubList(uint16_t vdb, VDbIds* ids, bool* changed) {
    // The set starts as the default vdb because UpdateVDbIdsSet leaves it alone for an empty list:
    // deleting vdb 1 thus matches an operation that names none.
    std::set<uint16_t> applies{1};
    UpdateVDbIdsSet(*ids, &applies);
    if (applies.count(vdb) == 0) return false;
    *changed = true;
    // An emptied list would mean vdb 1, so the operation goes instead when this was its one vdb.
    // With ids 4, 7 and vdb 4 the list becomes 7 and the operation stays.
    if (applies.size() == 1) return true;
    RemoveVDbFromRepeatedField(vdb, ids);
    return false;
}

}  // namespace

bool ScrubVDb(uint16_t vdb, std::list<ModifyRequestMsg>* requests) {
    bool changed = false;
    for (auto it = requests->begin(); it != requests->end();) {
        ModifyMsgs* ops = it->mutable_modify();
        // Tells a request emptied by this loop from one that arrived without operations; the
        // latter is kept.
        const bool was_empty = ops->empty();
        for (int i = 0; i < ops->size();) {
            ModifyMsg* op = ops->Mutable(i);
            bool drop = false;
            if (op->has_put()) {
                drop = ScrubList(vdb, op->mutable_put()->mutable_vdb_ids(), &changed);
            } else if (op->has_delete_()) {
                drop = ScrubList(vdb, op->mutable_delete_()->mutable_vdb_ids(), &changed);
            } else if (op->has_flush()) {
                drop = ScrubList(vdb, op->mutable_flush()->mutable_vdb_ids(), &changed);
            } else if (op->has_patch()) {
                drop = ScrubList(vdb, op->mutable_patch()->mutable_vdb_ids(), &changed);
            } else if (op->has_copy()) {
                if (op->copy().vdb_id() == vdb) {
                    drop = true;
                    changed = true;
                } else {
                    drop = ScrubList(vdb, op->mutable_copy()->mutable_vdb_ids(), &changed);
                }
            }
            if (drop) {
                // The next operation has moved down to i, so i must not advance.
                RemoveModifyMsg(i, ops);
            } else {
                ++i;
            }
        }
        if (ops->empty() && !was_empty) {
            it = requests->erase(it);
        } else {
            ++it;
        }
    }
    return changed;
}

}  // namespace zem::tarndb
