// zem::tarndb::TarnDbClientInterface: how every component reaches the host's local
// configuration database: monitors, modifications, reads, queries, virtual
// databases, the schema requests and the daemon's echo. Implemented by
// TarnDbClient; users hold it through a boost::shared_ptr (empty on node types
// without a database). Every operation may be called from any thread. The
// update, barrier, channel-status and modification callbacks run with the client
// lock held and may call the client again: a lock that such a callback takes comes
// after the client lock, so its owner must not hold it while calling the client.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <boost/function.hpp>

#include "platform/rpc/status.h"
#include "proto/daemon.pb.h"
#include "proto/tarndb.pb.h"

namespace zem::tarndb {

class TarnDbClientInterface {
  public:
    using UpdateCallback = boost::function<void(const tarvex::zem::tarndb::MonitorUpdateMsg&)>;
    using BarrierCallback = boost::function<void()>;
    using ChannelStatusCallback = boost::function<void(bool)>;
    using SchemaVersionCallback = boost::function<void(const std::string&, const rpc::Status&)>;
    using SchemaCallback = boost::function<void(const std::string&, const std::string&, const rpc::Status&)>;
    using ModifyCallback = boost::function<void()>;
    using ObjectsCallback =
        boost::function<void(const std::list<tarvex::zem::tarndb::TypedObjectMsg>&, const rpc::Status&)>;
    using CreateVDbCallback = boost::function<void(unsigned int, const rpc::Status&)>;
    using DeleteVDbCallback = boost::function<void(const rpc::Status&)>;
    using VDbIdCallback =
        boost::function<void(const std::list<tarvex::zem::tarndb::VDbMsg>&, const rpc::Status&)>;
    using EchoCallback = boost::function<void(const std::string&, const rpc::Status&)>;
    using Statements = std::list<tarvex::zem::tarndb::MonitorStatementMsg>;
    using StatementUpdates = std::list<tarvex::zem::tarndb::MonitorStatementUpdateMsg>;

    virtual ~TarnDbClientInterface() = default;

    // Registers a module's update and barrier callbacks for a vdb. False when the vdb
    // (other than 1) has no session or the module already has a callback there.
    virtual bool RegisterMonitorCallback(uint32_t module_id, const UpdateCallback& update,
                                         const BarrierCallback& barrier, uint16_t vdb_id) = 0;
    // Adds a callback told of every channel up (true) and down (false); it is called
    // once at once with whether the database stub is held.
    virtual void AddChannelStatusCallback(const ChannelStatusCallback& callback) = 0;
    // Creates the monitor session of a vdb; false when it already exists.
    virtual bool AddMonitorSession(uint16_t vdb_id) = 0;
    // Drops the monitor session of a vdb and everything registered for it; false
    // when the vdb has no session.
    virtual bool RemoveMonitorSession(uint16_t vdb_id) = 0;
    // Turns session creation on once all stubs are held; true when it is (now) on.
    virtual bool EnableMonitorSessionCreation() = 0;
    // Adds and removes a module's monitor statements in a vdb; false on the first
    // statement that cannot be applied (earlier ones stay applied).
    virtual bool ConfigureMonitor(const Statements& add, const Statements& remove, uint32_t module_id,
                                  uint16_t vdb_id) = 0;
    // Changes where clauses of monitored statements; all or nothing.
    virtual bool UpdateMonitor(const StatementUpdates& updates, uint16_t vdb_id) = 0;
    // Asks the server for its schema version; false when not connected or a version
    // request is still outstanding. The callback runs once when the call ends.
    virtual bool GetServerSchemaVersion(const SchemaVersionCallback& callback) = 0;
    // Asks the server for its schema text; as GetServerSchemaVersion.
    virtual bool GetServerSchema(const SchemaCallback& callback) = 0;
    // Queues modifications; the callback runs after the server acknowledged them.
    // Never fails; the work survives reconnections.
    virtual void Modify(const std::list<tarvex::zem::tarndb::ModifyRequestMsg>& requests,
                        const ModifyCallback& callback) = 0;
    // Reads objects by id (vdb 0: none sent). False when not connected, and then
    // the callback never runs; otherwise it runs exactly once.
    virtual bool Get(const std::list<tarvex::zem::tarndb::ObjectRequestMsg>& objects,
                     const ObjectsCallback& callback, uint16_t vdb_id) = 0;
    // Reads the objects matching a statement; as Get.
    virtual bool Query(const tarvex::zem::tarndb::StatementMsg& statement, const ObjectsCallback& callback,
                       uint16_t vdb_id) = 0;
    // Creates a virtual database; as Get.
    virtual bool CreateVDb(const std::string& name, const CreateVDbCallback& callback) = 0;
    // Deletes a virtual database and takes `vdb_id` (when not 0) out of the
    // modifications not yet sent; as Get.
    virtual bool DeleteVDb(const std::string& name, const DeleteVDbCallback& callback, uint16_t vdb_id) = 0;
    // Looks a virtual database up by name; as Get.
    virtual bool GetVDbId(const std::string& name, const VDbIdCallback& callback) = 0;
    // Echo through the daemon health service; false without its stub.
    virtual bool Echo(const std::string& text, const EchoCallback& callback) = 0;
    // Connects and blocks until the client is connected.
    virtual void Start() = 0;
};

}  // namespace zem::tarndb
