// Hands arbitrary bytes to the vNIC migration task as both of its request files (the braknic
// request and the VM port file) and runs each reader the way a migration run does, up to the
// built migration (never applied) and the VM port data kept by a host-daemon link that is not
// connected. Exceptions the run would turn into its failure text are caught the same way.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "app/zema/core/host_config_file.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/vnic_migration_task.h"
#include "framework/logger.h"
#include "tests/fuzz/fuzz_dir.h"

namespace {

const std::string& Dir() {
    return zem::test_support::FuzzDir();
}

zem::zema::VnicMigrationPaths Paths() {
    zem::zema::VnicMigrationPaths p;
    p.vmMapFile = Dir() + "/vm_map.json";
    p.requestFile = Dir() + "/k2p_vnics_migration.json";
    p.resultFile = Dir() + "/k2p_vnics_migration_result.txt";
    p.hostConfigFile = Dir() + "/host_config.bin";
    p.optionsFile = Dir() + "/zema.json";
    return p;
}

zem::zema::TrevdHandler& Link() {
    static zem::zema::TrevdHandler* link = [] {
        zem::zema::TrevdHandlerOptions o;
        o.socketPath = Dir() + "/trevd.sock";
        o.vifDvpSocketPath = Dir() + "/vifdvp.sock";
        o.startResync = false;
        o.startVifDvport = false;
        return new zem::zema::TrevdHandler(o);
    }();
    return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static const bool persisted = [] {
        tarvex::zem::switching::HostConfigMsg msg;
        auto* a = msg.add_host_switches();
        a->set_uuid("50 12 34 56 78 9a bc de-f0 12 34 56 78 9a bc de");
        a->set_name("mirox-a");
        a->add_vteps()->set_device_name("knic10");
        a->add_pnics()->set_device_name("pnic0");
        msg.add_host_switches()->set_uuid("dvs-b");
        return zem::Korvel::PersistHostConfigToFile(msg, Paths().hostConfigFile) == 0;
    }();
    if (!persisted) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const zem::zema::VnicMigrationPaths paths = Paths();
    for (const std::string& file : {paths.requestFile, paths.vmMapFile}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    unlink(paths.resultFile.c_str());
    zem::zema::VnicMigrationTask task(true, true, paths, &Link());
    try {
        bool write = false;
        std::string vmsId;
        task.LoadPortDataFromVmsMigrationFile("", write, vmsId);
        std::string requestId;
        task.PopulateBrakMigrationMsgFromFile(false, "", vmsId, write, requestId);
        task.SaveBrakMigrationResultToFile(requestId, vmsId);
        std::string lastId;
        std::string lastVms;
        task.readBrakMigrationResultFile(lastId, lastVms);
    } catch (const std::exception&) {
    }
    return 0;
}
