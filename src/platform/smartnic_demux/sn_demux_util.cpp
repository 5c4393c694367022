/*
 * Keeps two independent tables, active and owning SmartNICs, keyed by entity type and id. The
 * setters write them through Store and the queries read them through Lookup, so answers come from
 * these tables alone. One mutex covers both tables and the state left by Init; the public methods
 * take it, and the static helpers rely on that.
 */
#include "platform/smartnic_demux/sn_demux_util.h"

#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::smartnic::demux {

bool SNDemuxUtil::Init(const boost::shared_ptr<zem::tarndb::TarnDbClientInterface>& db) {
    std::lock_guard<std::mutex> lock(mu_);
    initialised_ = true;
    // A later call replaces the client, and a call without one still counts as initialised.
    db_ = db;
    ZEM_PLATFORM_LOG(zem::smartnic::demux::library_log_level, zem::LOG_LEVEL_INFO, "zem-sndemux",
                     "SmartNIC demultiplexer initialised %s a configuration database",
                     db ? "with" : "without");
    return static_cast<bool>(db);
}

std::vector<std::string> SNDemuxUtil::QueryActiveSmartNICID(int entityType, const std::string& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return Lookup(active_, entityType, id);
}

std::vector<std::string> SNDemuxUtil::QuerySmartNICID(int entityKind, const std::string& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return Lookup(owners_, entityKind, id);
}

void SNDemuxUtil::SetActiveSmartNICs(int entityType, const std::string& id,
                                     std::vector<std::string> smartNICs) {
    std::lock_guard<std::mutex> lock(mu_);
    Store(active_, entityType, id, std::move(smartNICs));
}

void SNDemuxUtil::SetOwnerSmartNICs(int entityKind, const std::string& id,
                                    std::vector<std::string> smartNICs) {
    std::lock_guard<std::mutex> lock(mu_);
    Store(owners_, entityKind, id, std::move(smartNICs));
}

bool SNDemuxUtil::IsInitialised() const {
    std::lock_guard<std::mutex> lock(mu_);
    return initialised_;
}

bool SNDemuxUtil::HasDatabase() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(db_);
}

std::vector<std::string> SNDemuxUtil::Lookup(const Table& table, int type, const std::string& id) {
    auto it = table.find(Key(type, id));
    if (it == table.end()) return {};
    // Returned by value, so the caller's list stays valid after the mutex is released and the
    // mapping changes.
    return it->second;
}

void SNDemuxUtil::Store(Table& table, int type, const std::string& id, std::vector<std::string> smartNICs) {
    // An empty list is erased rather than stored, since Lookup answers the same for a missing key.
    if (smartNICs.empty()) {
        table.erase(Key(type, id));
    } else {
        table[Key(type, id)] = std::move(smartNICs);
    }
}

}  // namespace zem::smartnic::demux
