// zem::hostsim::tarndb::MonitorRegistry: the open monitor streams of the simulated
// database, each with its id, vdb and one statement per object type. It turns the
// changes of one transaction into one stream message per interested monitor (its
// updates, then a barrier) and applies ConfigureMonitor requests. The streams are
// reached through the functions each monitor was added with. Not thread-safe: its
// owner locks, and the functions must not call back into the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hostsim/tarndb/object_store.h"
#include "platform/rpc/app_status.h"
#include "proto/tarndb.pb.h"

namespace zem::hostsim::tarndb {

class MonitorRegistry {
  public:
    // Writes one message to the stream; false when the stream is gone.
    using Send = std::function<bool(const tarvex::zem::tarndb::MonitorResponseMsg&)>;
    // Ends the stream with the status (OK ends it in order).
    using End = std::function<void(const rpc::AppStatus&)>;

    // Checks a request: OK, INVALID_ARGUMENT (no id, a statement without an object, a
    // bad statement, two statements for one type) or NOT_FOUND (unknown vdb).
    static rpc::AppStatus Validate(const tarvex::zem::tarndb::MonitorRequestMsg& request,
                                   const ObjectStore& store);

    // Adds a validated monitor and returns its serial. A monitor already open under the
    // same id is ended in order first. With snapshot set, the new stream first gets every
    // stored object its statements match (as "put" updates) and a barrier.
    uint64_t Add(const tarvex::zem::tarndb::MonitorRequestMsg& request, Send send, End end,
                 const ObjectStore& store, bool snapshot);
    // Forgets the monitor of that serial (its stream has ended); no effect otherwise.
    void Remove(uint64_t serial);

    // Changes the statements of the monitor that the request names: removals (by object
    // type), additions (replacing the type's statement) and where-clause updates, in that
    // order. OK with the types monitored in that vdb and by which monitors; NOT_FOUND
    // for an unknown monitor id; INVALID_ARGUMENT (nothing changed) for a bad statement
    // or an update of a type it does not monitor.
    rpc::AppStatus Configure(const tarvex::zem::tarndb::ConfigureMonitorRequestMsg& request,
                             const ObjectStore& store,
                             tarvex::zem::tarndb::ConfigureMonitorResponseMsg* response);

    // Sends each monitor the changes of one transaction that its statements match, as
    // one message ending with a barrier; monitors with nothing to see get nothing.
    void Publish(const std::vector<Change>& changes);

    // Ends the streams of one vdb (0: of every vdb) with the status and forgets them;
    // returns how many.
    size_t EndAll(uint32_t vdb, const rpc::AppStatus& status);
    // Forgets every monitor without writing to its stream (the connections are gone).
    void Clear() { monitors_.clear(); }

    size_t size() const { return monitors_.size(); }
    // The ids of the open monitors, in opening order.
    std::vector<std::string> Ids() const;
    // The statement a monitor holds for a type (false when none).
    bool StatementFor(const std::string& id, int type, tarvex::zem::tarndb::MonitorStatementMsg* out) const;

  private:
    struct Monitor {
        std::string id;
        uint32_t vdb = 1;
        std::map<int, tarvex::zem::tarndb::MonitorStatementMsg> statements;
        Send send;
        End end;
        uint64_t barrier = 0;
    };

    // Ends the message with the monitor's next barrier and writes it; false when the
    // stream is gone.
    static bool Deliver(Monitor& m, tarvex::zem::tarndb::MonitorResponseMsg& message);

    std::map<uint64_t, Monitor> monitors_;
    uint64_t next_serial_ = 1;
};

}  // namespace zem::hostsim::tarndb
