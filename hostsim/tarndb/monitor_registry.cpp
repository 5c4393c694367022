/*
 * Keeps the open monitors in a map by serial number and turns store changes into messages on their
 * streams. A request passes Validate and then Add, which holds one statement per object type and
 * can send the matching stored objects at once. Publish later filters each transaction through
 * those statements, and Deliver numbers and sends what is left, while Configure edits the
 * statements in between. A monitor leaves the map when its id is opened again, when a send in
 * Publish fails, or when it is removed or ended.
 */
#include "hostsim/tarndb/monitor_registry.h"

#include "hostsim/tarndb/where_clause.h"

namespace zem::hostsim::tarndb {

using rpc::AppStatus;
namespace db = tarvex::zem::tarndb;

namespace {

AppStatus Invalid(std::string text) {
    return AppStatus(AppStatus::INVALID_ARGUMENT, std::move(text));
}

AppStatus CheckStatement(const db::MonitorStatementMsg& s, const ObjectStore& store) {
    if (!s.has_object()) return Invalid("a monitor statement has no object");
    std::string error;
    if (!ValidateStatement(s.object(), store.max_object_type(), &error)) return Invalid(error);
    return AppStatus();
}

// Compares serialized bytes, so clauses count as equal only when all their set fields agree,
// including the order of repeated ones.
bool SameClause(const db::WhereMsg& a, const db::WhereMsg& b) {
    return a.SerializeAsString() == b.SerializeAsString();
}

// A put of a new key has only a new value. A put over a stored record has both, and the old one is
// sent only under fetch_values. A delete or flush has only the old value.
void FillUpdate(const Change& c, const db::MonitorStatementMsg& s, db::MonitorUpdateMsg* u) {
    u->set_object_type(static_cast<db::ObjectType>(c.type));
    u->set_operation(c.operation);
    if (c.has_new) u->set_new_value(c.new_value);
    // Removals always say what went; other changes carry the old record on request.
    if (c.has_old && (!c.has_new || s.fetch_values())) u->set_old_value(c.old_value);
}

}  // namespace

AppStatus MonitorRegistry::Validate(const db::MonitorRequestMsg& request, const ObjectStore& store) {
    if (request.monitor_request_id().empty()) return Invalid("the monitor request id is empty");
    uint32_t vdb = request.has_vdb_id() ? request.vdb_id() : ObjectStore::kDefaultVdb;
    if (!store.HasVdb(vdb))
        return AppStatus(AppStatus::NOT_FOUND, "vdb " + std::to_string(vdb) + " does not exist");
    std::map<int, bool> seen;
    for (const auto& s : request.statements()) {
        AppStatus st = CheckStatement(s, store);
        if (!st.ok()) return st;
        // The lookup inserts false for a type not met before, so the first statement for type 3
        // passes and a second one finds true. Add keys its statements by type, so a duplicate
        // would silently replace the earlier one.
        if (seen[s.object().object_type()]) return Invalid("two statements for one object type");
        seen[s.object().object_type()] = true;
    }
    return AppStatus();
}

uint64_t MonitorRegistry::Add(const db::MonitorRequestMsg& request, Send send, End end,
                              const ObjectStore& store, bool snapshot) {
    for (auto it = monitors_.begin(); it != monitors_.end();) {
        if (it->second.id == request.monitor_request_id()) {
            // Must run before the erase, which destroys the function along with its monitor.
            it->second.end(AppStatus());
            it = monitors_.erase(it);
        } else {
            ++it;
        }
    }
    // Serials are not reused, so a late Remove with the serial of a replaced monitor finds nothing
    // and cannot drop its successor.
    uint64_t serial = next_serial_++;
    Monitor& m = monitors_[serial];
    m.id = request.monitor_request_id();
    m.vdb = request.has_vdb_id() ? request.vdb_id() : ObjectStore::kDefaultVdb;
    for (const auto& s : request.statements()) m.statements[s.object().object_type()] = s;
    m.send = std::move(send);
    m.end = std::move(end);
    // The snapshot is delivered even when no object matched: the client then gets a bare barrier
    // and knows that the initial contents are complete.
    if (snapshot) {
        db::MonitorResponseMsg message;
        for (const auto& [type, s] : m.statements) {
            for (const auto& o : store.Objects(m.vdb, type)) {
                if (!MatchStatement(s.object(), o.value())) continue;
                Change c;
                c.type = type;
                c.operation = "put";
                c.has_new = true;
                c.new_value = o.value();
                FillUpdate(c, s, message.add_updates());
            }
        }
        Deliver(m, message);
    }
    return serial;
}

void MonitorRegistry::Remove(uint64_t serial) {
    monitors_.erase(serial);
}

bool MonitorRegistry::Deliver(Monitor& m, db::MonitorResponseMsg& message) {
    message.mutable_control()->set_barrier(true);
    // The counter starts at 0 and is raised before use, so the first message has barrier 1. A
    // snapshot takes 1 and the first published change 2.
    message.mutable_control()->set_barrier_id(++m.barrier);
    return m.send(message);
}

// Edits a copy of the statements and swaps it in after the last check that can fail. Add ends any
// monitor with the same id, so at most one candidate matches.
AppStatus MonitorRegistry::Configure(const db::ConfigureMonitorRequestMsg& request, const ObjectStore& store,
                                     db::ConfigureMonitorResponseMsg* response) {
    Monitor* m = nullptr;
    for (auto& [serial, candidate] : monitors_)
        if (candidate.id == request.monitor_request_id()) m = &candidate;
    if (!m)
        return AppStatus(AppStatus::NOT_FOUND, "no monitor '" + request.monitor_request_id() + "' is open");
    if (request.has_vdb_id() && request.vdb_id() != m->vdb)
        return Invalid("monitor '" + m->id + "' is on vdb " + std::to_string(m->vdb));
    // Work on a copy so that a bad request changes nothing.
    auto statements = m->statements;
    // Only the object type counts here; removing a type that is not monitored does nothing. A type
    // both removed and added ends up with the added statement.
    for (const auto& s : request.remove()) {
        if (!s.has_object()) return Invalid("a statement to remove has no object");
        statements.erase(s.object().object_type());
    }
    for (const auto& s : request.add()) {
        AppStatus st = CheckStatement(s, store);
        if (!st.ok()) return st;
        statements[s.object().object_type()] = s;
    }
    // Runs after the additions, so an update can refine a statement that this same request added.
    for (const auto& u : request.update()) {
        auto it = statements.find(u.object_type());
        if (it == statements.end())
            return Invalid("object type " + std::to_string(u.object_type()) + " is not monitored");
        auto* where = it->second.mutable_object()->mutable_where();
        // Each clause to remove takes out at most one equal clause, and one without an equal is
        // ignored.
        for (const auto& r : u.remove()) {
            for (int i = 0; i < where->size(); ++i) {
                if (!SameClause(where->Get(i), r)) continue;
                where->DeleteSubrange(i, 1);
                break;
            }
        }
        // A clause already present is not added twice. Removals came first, so a clause that is
        // removed and added again moves to the end.
        for (const auto& a : u.add()) {
            std::string error;
            if (!ValidateWhere(a, &error)) return Invalid(error);
            bool present = false;
            for (const auto& w : *where) present = present || SameClause(w, a);
            if (!present) *where->Add() = a;
        }
    }
    m->statements = std::move(statements);
    // Built after the commit, so it shows the new statements. If monitor a holds types 2 and 3 and
    // b holds 3, the result is 2: a and 3: a, b.
    std::map<int, std::vector<std::string>> monitored;
    for (const auto& [serial, other] : monitors_)
        if (other.vdb == m->vdb)
            for (const auto& [type, s] : other.statements) monitored[type].push_back(other.id);
    for (const auto& [type, ids] : monitored) {
        auto* out = response->add_monitored();
        out->set_object_type(static_cast<db::ObjectType>(type));
        for (const auto& id : ids) out->add_monitor_request_ids(id);
    }
    return AppStatus();
}

void MonitorRegistry::Publish(const std::vector<Change>& changes) {
    for (auto it = monitors_.begin(); it != monitors_.end();) {
        Monitor& m = it->second;
        db::MonitorResponseMsg message;
        for (const Change& c : changes) {
            if (c.vdb != m.vdb) continue;
            auto s = m.statements.find(c.type);
            if (s == m.statements.end()) continue;
            // The old record counts too, so a client hears of an object leaving its filter. If a
            // statement matches a record before a patch but not after it, the update is still
            // sent.
            bool match = (c.has_new && MatchStatement(s->second.object(), c.new_value)) ||
                         (c.has_old && MatchStatement(s->second.object(), c.old_value));
            if (match) FillUpdate(c, s->second, message.add_updates());
        }
        // Skipping here, before Deliver, also leaves the barrier counter alone, so barrier ids on
        // a stream have no gaps from unrelated transactions.
        if (message.updates_size() == 0) {
            ++it;
            continue;
        }
        if (!Deliver(m, message)) {
            it = monitors_.erase(it);  // the stream has gone
            continue;
        }
        ++it;
    }
}

size_t MonitorRegistry::EndAll(uint32_t vdb, const AppStatus& status) {
    size_t n = 0;
    for (auto it = monitors_.begin(); it != monitors_.end();) {
        if (vdb != 0 && it->second.vdb != vdb) {
            ++it;
            continue;
        }
        // The end function belongs to the monitor, so it is called before the erase, which also
        // yields the next iterator.
        it->second.end(status);
        it = monitors_.erase(it);
        ++n;
    }
    return n;
}

// The map runs by rising serial, so an id that was opened again takes its place at the end.
std::vector<std::string> MonitorRegistry::Ids() const {
    std::vector<std::string> out;
    for (const auto& [serial, m] : monitors_) out.push_back(m.id);
    return out;
}

// Leaves the output untouched when it returns false, whether the id or the type is unknown.
bool MonitorRegistry::StatementFor(const std::string& id, int type, db::MonitorStatementMsg* out) const {
    for (const auto& [serial, m] : monitors_) {
        if (m.id != id) continue;
        auto it = m.statements.find(type);
        if (it == m.statements.end()) return false;
        *out = it->second;
        return true;
    }
    return false;
}

}  // namespace zem::hostsim::tarndb
