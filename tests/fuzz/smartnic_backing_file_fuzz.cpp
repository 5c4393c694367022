// Hands arbitrary bytes to the SmartNIC manager as its backing-map file. Whatever it accepts,
// writing the state back and reading that file again must give the same records and mappings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/zema/ulvo/smartnic_manager.h"
#include "framework/logger.h"
#include "tests/fuzz/fuzz_dir.h"

namespace {

using zem::zema::SmartNICManager;

// A field added to the record is left out of the round-trip check until it is compared here.
bool Same(const SmartNICManager::HostSwitchSmartNICInfo& a,
          const SmartNICManager::HostSwitchSmartNICInfo& b) {
    return a.activeSnicId == b.activeSnicId && a.stbySnicId == b.stbySnicId &&
           a.currentActiveSnicId == b.currentActiveSnicId && a.failoverInProgress == b.failoverInProgress &&
           a.vdbId == b.vdbId && a.zemEnabled == b.zemEnabled;
}

// The first call also installs the manager's dependencies, so it has to come before the manager is
// used. The hooks give no database client and a helper command that always fails with an empty
// reply.
const std::string& Path() {
    static const std::string path = [] {
        zem::Logger::logLevel = 0;
        const std::string& dir = zem::test_support::FuzzDir();
        SmartNICManager::Dependencies deps;
        deps.backingFilePath = dir + "/hs_backing_msgs.bin";
        deps.tarnDbClient = [] { return boost::shared_ptr<zem::tarndb::TarnDbClientInterface>(); };
        deps.invokeCommand = [](const std::string&, const std::string&, std::string& reply) {
            reply.clear();
            return -1;
        };
        SmartNICManager::SetDependencies(deps);
        return deps.backingFilePath;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string& path = Path();
    // Drops the state of the previous input, which would otherwise mix with what this file holds.
    SmartNICManager::ResetForTest();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the manager opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    SmartNICManager* manager = SmartNICManager::GetInstance();
    // A refused file must leave both maps empty: a partial load counts as a failure.
    if (!manager->ReadHostSwitchSmartNICBackingMap(true)) {
        if (!manager->HostSwitchInfoMapCopy().empty() || !manager->SnIdMapCopy().empty()) std::abort();
        return 0;
    }
    const auto records = manager->HostSwitchInfoMapCopy();
    const auto mappings = manager->SnIdMapCopy();
    for (const auto& [id, info] : records) {
        // An accepted record needs a switch id, and its vdbId and zemEnabled must still be 0 and
        // false after the read.
        if (id.empty() || info.vdbId != 0 || info.zemEnabled) std::abort();
        // A standby id may be empty, but the all-zero UUID must not come through as one.
        if (!info.stbySnicId.empty() && info.stbySnicId == "00000000-0000-0000-0000-000000000000")
            std::abort();
    }
    if (!manager->PersistHostSwitchSmartNICBackingMap()) std::abort();
    // Memory is cleared so that the second read can take its records only from the rewritten file.
    // The manager pointer stays in use, so ResetForTest has to clear the instance in place, not
    // replace it.
    SmartNICManager::ResetForTest();
    if (!manager->ReadHostSwitchSmartNICBackingMap(true)) std::abort();
    const auto again = manager->HostSwitchInfoMapCopy();
    // Equal sizes here, with every earlier id found again below, show that no record was lost or
    // added.
    if (again.size() != records.size() || manager->SnIdMapCopy() != mappings) std::abort();
    for (const auto& [id, info] : records) {
        auto it = again.find(id);
        if (it == again.end() || !Same(it->second, info)) std::abort();
    }
    return 0;
}
