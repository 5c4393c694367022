// zem::hostsim::tarndb::ObjectStore: the simulated database's contents: virtual
// databases (vdb 1, "default", always exists), and in each, objects per object type
// keyed by their record key (record.h). It applies modifications, answers reads and
// queries and reports every change it makes. Not thread-safe: its owner locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/rpc/app_status.h"
#include "proto/tarndb.pb.h"

namespace zem::hostsim::tarndb {

// One change a modification made to one object.
struct Change {
    uint32_t vdb = 1;
    int type = 0;
    std::string operation;  // "put", "delete", "flush", "patch" or "copy"
    std::string key;
    bool has_new = false;  // put, patch, copy: the record after the change
    std::string new_value;
    bool has_old = false;  // the record before the change, when there was one
    std::string old_value;
};

class ObjectStore {
  public:
    static constexpr uint32_t kDefaultVdb = 1;
    static constexpr uint32_t kMaxVdb = 65535;  // vdb ids travel as 16-bit numbers

    // Object types 1..max_object_type are served; others are refused.
    explicit ObjectStore(int max_object_type);

    // Checks every operation of the request against the current contents: OK, or
    // INVALID_ARGUMENT (an operation without exactly one part, a missing object, an
    // object type not served, a patch that is not a record) or NOT_FOUND (a vdb that
    // does not exist). Nothing is changed.
    rpc::AppStatus Validate(const tarvex::zem::tarndb::ModifyRequestMsg& request) const;
    // Applies a validated request, operation by operation, appending what changed.
    // Deleting, patching or copying an object that is not there changes nothing.
    void Apply(const tarvex::zem::tarndb::ModifyRequestMsg& request, std::vector<Change>* changes);

    // Reads: OK with the objects (per request, in key order), or NOT_FOUND for an
    // unknown vdb, INVALID_ARGUMENT for an object type not served or a bad statement.
    rpc::AppStatus Get(const tarvex::zem::tarndb::GetRequestMsg& request,
                       tarvex::zem::tarndb::GetResponseMsg* response) const;
    rpc::AppStatus Query(const tarvex::zem::tarndb::QueryRequestMsg& request,
                         tarvex::zem::tarndb::QueryResponseMsg* response) const;

    // Creates a vdb, or finds the one of that name (creating is idempotent). OK with
    // its id; INVALID_ARGUMENT for an empty name; RESOURCE_EXHAUSTED when every id is
    // taken.
    rpc::AppStatus CreateVDb(const std::string& name, uint32_t* id);
    // Deletes a vdb and its objects. OK with the id it had; INVALID_ARGUMENT for an
    // empty name or the default vdb; NOT_FOUND for an unknown name.
    rpc::AppStatus DeleteVDb(const std::string& name, uint32_t* id);
    // The vdbs of the names (unknown names are left out), or all vdbs for no names.
    void GetVDbIds(const tarvex::zem::tarndb::GetVDbIdRequestMsg& request,
                   tarvex::zem::tarndb::GetVDbIdResponseMsg* response) const;

    bool HasVdb(uint32_t vdb) const { return vdbs_.count(vdb) != 0; }
    bool TypeServed(int type) const { return type >= 1 && type <= max_object_type_; }
    int max_object_type() const { return max_object_type_; }
    // The objects of one type in one vdb, in key order (empty when there are none).
    std::vector<tarvex::zem::tarndb::TypedObjectMsg> Objects(uint32_t vdb, int type) const;
    // Every object of one vdb, by type and key.
    std::vector<tarvex::zem::tarndb::TypedObjectMsg> AllObjects(uint32_t vdb) const;
    size_t ObjectCount() const;
    // Drops every object and every vdb but the default one.
    void Clear();

  private:
    using Objects_ = std::map<std::string, std::string>;  // key -> record
    struct Vdb {
        std::string name;
        std::map<int, Objects_> types;
    };

    rpc::AppStatus CheckVdbs(const google::protobuf::RepeatedField<uint32_t>& ids) const;
    static std::vector<uint32_t> Targets(const google::protobuf::RepeatedField<uint32_t>& ids);
    void Put(uint32_t vdb, int type, const std::string& value, const char* op, std::vector<Change>* changes);

    const int max_object_type_;
    std::map<uint32_t, Vdb> vdbs_;
};

}  // namespace zem::hostsim::tarndb
