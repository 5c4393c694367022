#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace zem::tarndb {
class TarnDbClientInterface;
}

namespace zem::smartnic::demux {

// Entity kinds that the demultiplexer is asked about.
enum SNEntityType : int {
    SN_ENTITY_SWITCH = 1,       // a switch, named by its switch id text
    SN_ENTITY_SWITCH_PORT = 3,  // a switch port, named by its UUID text
    SN_ENTITY_UPLINK = 7,       // an uplink, named by its device name
};

// Answers which SmartNICs serve or own an entity of the host. One object per process,
// shared by pointer; every member may be called from any thread. What it knows comes from
// the mappings it has learned (SetActiveSmartNICs / SetOwnerSmartNICs, which a test or the
// simulated host calls); an entity without a mapping is handled by the host itself.
class SNDemuxUtil {
  public:
    SNDemuxUtil() = default;

    SNDemuxUtil(const SNDemuxUtil&) = delete;
    SNDemuxUtil& operator=(const SNDemuxUtil&) = delete;

    // Keeps the configuration-database client (may be empty on nodes without a database).
    // Returns true when a client was given.
    bool Init(const boost::shared_ptr<zem::tarndb::TarnDbClientInterface>& db);

    // Ids of the active SmartNICs that serve the entity; empty when none does.
    std::vector<std::string> QueryActiveSmartNICID(int entityType, const std::string& id) const;

    // Ids of the SmartNICs that own the entity; empty when none does.
    std::vector<std::string> QuerySmartNICID(int entityKind, const std::string& id) const;

    // Control: replaces the mapping for one entity (an empty list removes it).
    void SetActiveSmartNICs(int entityType, const std::string& id, std::vector<std::string> smartNICs);
    void SetOwnerSmartNICs(int entityKind, const std::string& id, std::vector<std::string> smartNICs);
    // Control: whether Init ran and whether it was given a database client.
    bool IsInitialised() const;
    bool HasDatabase() const;

  private:
    using Key = std::pair<int, std::string>;
    using Table = std::map<Key, std::vector<std::string>>;

    static std::vector<std::string> Lookup(const Table& table, int type, const std::string& id);
    static void Store(Table& table, int type, const std::string& id, std::vector<std::string> smartNICs);

    mutable std::mutex mu_;
    bool initialised_ = false;
    boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db_;
    Table active_;
    Table owners_;
};

}  // namespace zem::smartnic::demux
