/*
 * Holds records as serialized bytes in nested maps: vdb id, then object type, then record key. A
 * modification is checked as a whole by Validate and then carried out by Apply, which relies on
 * those checks and appends a Change with the old and new record for each object it touches.
 * Between the two calls the contents must stay the same, or a checked vdb may be gone. Reads look
 * entries up without creating any and return objects in key order.
 */
#include "hostsim/tarndb/object_store.h"

#include <google/protobuf/unknown_field_set.h>

#include "hostsim/tarndb/record.h"
#include "hostsim/tarndb/where_clause.h"
#include "platform/rpc/status.h"

namespace zem::hostsim::tarndb {

using rpc::AppStatus;
namespace db = tarvex::zem::tarndb;

namespace {

// This name is taken from the start, so CreateVDb called with it returns the default vdb's id.
const char kDefaultName[] = "default";

AppStatus Invalid(std::string text) {
    return AppStatus(AppStatus::INVALID_ARGUMENT, std::move(text));
}

// Validate insists on a count of one. Apply tests the parts in an else-if chain, so with two parts
// set it would carry out the first and drop the other.
int PartCount(const db::ModifyMsg& m) {
    return int(m.has_put()) + int(m.has_delete_()) + int(m.has_flush()) + int(m.has_patch()) +
           int(m.has_copy());
}

}  // namespace

ObjectStore::ObjectStore(int max_object_type) : max_object_type_(max_object_type) {
    Clear();
}

// Also called by the constructor, so the default vdb exists before any request arrives.
void ObjectStore::Clear() {
    vdbs_.clear();
    vdbs_[kDefaultVdb].name = kDefaultName;
}

// No ids means the default vdb. Repeated ids are dropped and the first order kept, so 3, 1, 3
// gives 3, 1; otherwise one put would be applied and reported twice in vdb 3.
std::vector<uint32_t> ObjectStore::Targets(const google::protobuf::RepeatedField<uint32_t>& ids) {
    if (ids.empty()) return {kDefaultVdb};
    std::vector<uint32_t> out;
    for (uint32_t id : ids) {
        bool seen = false;
        for (uint32_t o : out) seen = seen || o == id;
        if (!seen) out.push_back(id);
    }
    return out;
}

// Goes through Targets so that it checks the same vdbs Apply will use. An empty list passes,
// because the default vdb cannot be deleted.
AppStatus ObjectStore::CheckVdbs(const google::protobuf::RepeatedField<uint32_t>& ids) const {
    for (uint32_t id : Targets(ids))
        if (!HasVdb(id))
            return AppStatus(AppStatus::NOT_FOUND, "vdb " + std::to_string(id) + " does not exist");
    return AppStatus();
}

// Stops at the first bad operation and names its index, counted from 0. Each operation is checked
// against the contents as they stand, without the effects of those before it.
AppStatus ObjectStore::Validate(const db::ModifyRequestMsg& request) const {
    for (int i = 0; i < request.modify_size(); ++i) {
        const db::ModifyMsg& m = request.modify(i);
        std::string where = "operation " + std::to_string(i) + ": ";
        if (PartCount(m) != 1) return Invalid(where + "expected exactly one part");
        int type = 0;
        // Stays OK unless a vdb check below replaces it; exactly one of the parts is set, so no
        // check overwrites another's result.
        AppStatus vdbs;
        if (m.has_put() || m.has_delete_() || m.has_copy()) {
            const db::TypedObjectMsg* object = nullptr;
            if (m.has_put() && m.put().has_object()) object = &m.put().object();
            if (m.has_delete_() && m.delete_().has_object()) object = &m.delete_().object();
            if (m.has_copy() && m.copy().has_object()) object = &m.copy().object();
            if (!object) return Invalid(where + "the object is missing");
            type = object->object_type();
        } else if (m.has_flush()) {
            type = m.flush().object_type();
        } else {
            type = m.patch().object_type();
            // Parsed only to prove that the bytes are well-formed fields; the result is thrown
            // away and ApplyPatch parses them again.
            google::protobuf::UnknownFieldSet fields;
            if (!m.patch().has_patch() ||
                !fields.ParseFromArray(m.patch().patch().data(), static_cast<int>(m.patch().patch().size())))
                return Invalid(where + "the patch is not a record");
        }
        if (!TypeServed(type))
            return Invalid(where + "object type " + std::to_string(type) + " is not served");
        if (m.has_put()) vdbs = CheckVdbs(m.put().vdb_ids());
        if (m.has_delete_()) vdbs = CheckVdbs(m.delete_().vdb_ids());
        if (m.has_flush()) vdbs = CheckVdbs(m.flush().vdb_ids());
        if (m.has_patch()) vdbs = CheckVdbs(m.patch().vdb_ids());
        // The source vdb is looked up only when the targets are fine, so a target error is
        // reported first.
        if (m.has_copy()) {
            vdbs = CheckVdbs(m.copy().vdb_ids());
            if (vdbs.ok() && !HasVdb(m.copy().vdb_id()))
                vdbs = AppStatus(AppStatus::NOT_FOUND,
                                 "copy source vdb " + std::to_string(m.copy().vdb_id()) + " does not exist");
        }
        // Keeps the code and puts the index in front, as in "operation 1: vdb 7 does not exist".
        if (!vdbs.ok()) return AppStatus(vdbs.code(), where + vdbs.message());
    }
    return AppStatus();
}

// Shared by put and copy, which differ only in the operation name. The key comes from the record
// itself. A change is reported even when the new record equals the old one.
void ObjectStore::Put(uint32_t vdb, int type, const std::string& value, const char* op,
                      std::vector<Change>* changes) {
    Change c;
    c.vdb = vdb;
    c.type = type;
    c.operation = op;
    c.key = RecordKey(value);
    // Indexing creates the type's map on first use. It would also create a nameless vdb for an
    // unknown id, which is why the request must be validated first.
    auto& objects = vdbs_[vdb].types[type];
    auto it = objects.find(c.key);
    // The old record has to be saved before the assignment below overwrites it.
    if (it != objects.end()) {
        c.has_old = true;
        c.old_value = it->second;
    }
    objects[c.key] = value;
    c.has_new = true;
    c.new_value = value;
    changes->push_back(std::move(c));
}

// Operations run in request order on the live maps, so a patch can change an object that an
// earlier put in the same request stored. Changes are appended in that order too.
void ObjectStore::Apply(const db::ModifyRequestMsg& request, std::vector<Change>* changes) {
    for (const db::ModifyMsg& m : request.modify()) {
        if (m.has_put()) {
            for (uint32_t vdb : Targets(m.put().vdb_ids()))
                Put(vdb, m.put().object().object_type(), m.put().object().value(), "put", changes);
        } else if (m.has_delete_()) {
            int type = m.delete_().object().object_type();
            std::string key = RecordKey(m.delete_().object().value());
            for (uint32_t vdb : Targets(m.delete_().vdb_ids())) {
                auto& objects = vdbs_[vdb].types[type];
                auto it = objects.find(key);
                if (it == objects.end()) continue;
                // The old record is copied into the change before the erase destroys it. The false
                // and true are has_new and has_old.
                Change c{vdb, type, "delete", key, false, {}, true, it->second};
                objects.erase(it);
                changes->push_back(std::move(c));
            }
        } else if (m.has_flush()) {
            int type = m.flush().object_type();
            for (uint32_t vdb : Targets(m.flush().vdb_ids())) {
                auto& objects = vdbs_[vdb].types[type];
                // Reports one change per object, so monitors see each removed record and not just
                // that the type was emptied.
                for (auto& [key, value] : objects)
                    changes->push_back(Change{vdb, type, "flush", key, false, {}, true, value});
                objects.clear();
            }
        } else if (m.has_patch()) {
            int type = m.patch().object_type();
            const std::string& patch = m.patch().patch();
            // A patch that names a key changes that object; one without changes them all.
            std::string key = RecordKey(patch);
            // RecordKey never returns an empty string. It starts with a digit when field 1 was
            // found and with '#' when not, so this character tells the two cases apart.
            bool keyed = key[0] != '#';
            for (uint32_t vdb : Targets(m.patch().vdb_ids())) {
                auto& objects = vdbs_[vdb].types[type];
                for (auto& [k, value] : objects) {
                    if (keyed && k != key) continue;
                    // The patch works on a copy, so the stored record stays as it was if patching
                    // fails.
                    std::string next = value;
                    // Records that cannot be patched are passed over, and a patch that leaves the
                    // bytes the same reports no change.
                    if (!ApplyPatch(patch, &next) || next == value) continue;
                    // Recorded before the assignment below, while value still holds the old
                    // record.
                    changes->push_back(Change{vdb, type, "patch", k, true, next, true, value});
                    value = next;
                }
            }
        } else if (m.has_copy()) {
            int type = m.copy().object().object_type();
            std::string key = RecordKey(m.copy().object().value());
            uint32_t from = m.copy().vdb_id();
            auto& source = vdbs_[from].types[type];
            auto it = source.find(key);
            if (it == source.end()) continue;
            std::string value = it->second;
            // The source vdb is skipped as a target. With no target ids the target is the default
            // vdb, so a copy from vdb 1 without targets changes nothing.
            for (uint32_t vdb : Targets(m.copy().vdb_ids()))
                if (vdb != from) Put(vdb, type, value, "copy", changes);
        }
    }
}

AppStatus ObjectStore::Get(const db::GetRequestMsg& request, db::GetResponseMsg* response) const {
    uint32_t vdb = request.has_vdb_id() ? request.vdb_id() : kDefaultVdb;
    auto v = vdbs_.find(vdb);
    if (v == vdbs_.end())
        return AppStatus(AppStatus::NOT_FOUND, "vdb " + std::to_string(vdb) + " does not exist");
    // All types are checked before the first object is added, so a refused request leaves the
    // response empty of partial results.
    for (const db::ObjectRequestMsg& r : request.objects())
        if (!TypeServed(r.object_type()))
            return Invalid("object type " + std::to_string(r.object_type()) + " is not served");
    for (const db::ObjectRequestMsg& r : request.objects()) {
        auto t = v->second.types.find(r.object_type());
        if (t == v->second.types.end()) continue;
        // An empty query counts as none and returns every object of the type.
        if (r.has_query() && !r.query().empty()) {
            // Only the query's key is used, so a record with just field 1 set is enough to find
            // the whole object; its other fields are not compared.
            auto it = t->second.find(RecordKey(r.query()));
            if (it == t->second.end()) continue;
            auto* o = response->add_objects();
            o->set_object_type(r.object_type());
            o->set_value(it->second);
            continue;
        }
        for (const auto& [key, value] : t->second) {
            auto* o = response->add_objects();
            o->set_object_type(r.object_type());
            o->set_value(value);
        }
    }
    return AppStatus();
}

AppStatus ObjectStore::Query(const db::QueryRequestMsg& request, db::QueryResponseMsg* response) const {
    uint32_t vdb = request.has_vdb_id() ? request.vdb_id() : kDefaultVdb;
    auto v = vdbs_.find(vdb);
    if (v == vdbs_.end())
        return AppStatus(AppStatus::NOT_FOUND, "vdb " + std::to_string(vdb) + " does not exist");
    if (!request.has_statement()) return Invalid("the statement is missing");
    std::string error;
    // Checked before the type is looked up, so a bad statement is refused even when the vdb holds
    // no objects.
    if (!ValidateStatement(request.statement(), max_object_type_, &error)) return Invalid(error);
    auto t = v->second.types.find(request.statement().object_type());
    if (t == v->second.types.end()) return AppStatus();
    for (const auto& [key, value] : t->second) {
        if (!MatchStatement(request.statement(), value)) continue;
        auto* o = response->add_objects();
        o->set_object_type(request.statement().object_type());
        o->set_value(value);
    }
    return AppStatus();
}

AppStatus ObjectStore::CreateVDb(const std::string& name, uint32_t* id) {
    if (name.empty()) return Invalid("the vdb name is empty");
    // Looking for the name first keeps names unique, which lets DeleteVDb stop at its first match.
    for (const auto& [vid, v] : vdbs_) {
        if (v.name == name) {
            *id = vid;
            return AppStatus();
        }
    }
    // Takes the lowest free id, so ids are reused: with 1, 2 and 3 in use, deleting 2 makes the
    // next new vdb 2 again.
    for (uint32_t candidate = kDefaultVdb + 1; candidate <= kMaxVdb; ++candidate) {
        if (vdbs_.count(candidate)) continue;
        vdbs_[candidate].name = name;
        *id = candidate;
        return AppStatus();
    }
    return AppStatus(rpc::Status::RESOURCE_EXHAUSTED, "every vdb id is taken");
}

AppStatus ObjectStore::DeleteVDb(const std::string& name, uint32_t* id) {
    if (name.empty()) return Invalid("the vdb name is empty");
    for (auto it = vdbs_.begin(); it != vdbs_.end(); ++it) {
        if (it->second.name != name) continue;
        if (it->first == kDefaultVdb) return Invalid("the default vdb cannot be deleted");
        *id = it->first;
        // The objects go with the map entry and no Change is reported for them. The id was read
        // first, since the erase invalidates the iterator.
        vdbs_.erase(it);
        return AppStatus();
    }
    return AppStatus(AppStatus::NOT_FOUND, "no vdb is named '" + name + "'");
}

// Walks the vdbs rather than the names, so results come in id order and a name asked for twice
// appears once.
void ObjectStore::GetVDbIds(const db::GetVDbIdRequestMsg& request, db::GetVDbIdResponseMsg* response) const {
    for (const auto& [id, v] : vdbs_) {
        bool wanted = request.names_size() == 0;
        for (const auto& n : request.names()) wanted = wanted || n == v.name;
        if (!wanted) continue;
        auto* out = response->add_vdbs();
        out->set_name(v.name);
        out->set_vdb_id(id);
    }
}

// Returns copies, which stay valid when the store changes later.
std::vector<db::TypedObjectMsg> ObjectStore::Objects(uint32_t vdb, int type) const {
    std::vector<db::TypedObjectMsg> out;
    auto v = vdbs_.find(vdb);
    if (v == vdbs_.end()) return out;
    auto t = v->second.types.find(type);
    if (t == v->second.types.end()) return out;
    for (const auto& [key, value] : t->second) {
        db::TypedObjectMsg o;
        o.set_object_type(static_cast<db::ObjectType>(type));
        o.set_value(value);
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<db::TypedObjectMsg> ObjectStore::AllObjects(uint32_t vdb) const {
    std::vector<db::TypedObjectMsg> out;
    auto v = vdbs_.find(vdb);
    if (v == vdbs_.end()) return out;
    for (const auto& [type, objects] : v->second.types) {
        auto part = Objects(vdb, type);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Counts over all vdbs, so an object copied into two vdbs counts twice.
size_t ObjectStore::ObjectCount() const {
    size_t n = 0;
    for (const auto& [id, v] : vdbs_)
        for (const auto& [type, objects] : v.types) n += objects.size();
    return n;
}

}  // namespace zem::hostsim::tarndb
