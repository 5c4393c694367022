// Feeds arbitrary bytes to what the alarms provider reads from outside: the first byte picks
// the reader. 0: DPU list lines and the node identity's files (node type, host configuration,
// serial number, proxy hub configuration) holding the input, and the input as a whole DPU
// listing; 1: a database monitor update and the end of its batch; 2: a central-configuration
// result. The node identity is made once (its DPU listing is a command run by the shell, and
// reads a fixed listing): each input's files are read through it again, and the input goes to
// the listing's parsers directly.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>
#include <string>

#include "app/alarmsprovider/node_identity.h"
#include "app/alarmsprovider/tarndb_event_handler.h"
#include "tests/fuzz/fuzz_dir.h"

namespace {

namespace db = tarvex::zem::tarndb;

const std::string& Dir() {
    return zem::test_support::FuzzDir();
}

const std::string& InputFile() {
    static const std::string file = Dir() + "/input";
    return file;
}

// Every file source names the input file; the DPU listing is read once, at the construction.
zem::Korvel::NodeIdentity& Identity() {
    static zem::Korvel::NodeIdentity* identity = [] {
        const std::string listing = Dir() + "/dpu-list";
        std::ofstream(listing) << "DPU 0:\n   Id: 'a1000000-0000-4000-8000-000000000001',\n"
                                  "   Transport Address: '10.0.0.1',\n   Device Alias: 'knic1',\n";
        zem::Korvel::NodeIdentity::Sources sources;
        sources.nodeTypeFile = InputFile();
        sources.hostConfigFile = InputFile();
        sources.serialNumberFile = InputFile();
        sources.proxyHubPublicConfigFile = InputFile();
        sources.dpuListCommand = "cat " + listing;
        sources.tnUuid = [] { return std::string(); };
        return new zem::Korvel::NodeIdentity(sources);
    }();
    return *identity;
}

zem::Korvel::TarndbEventHandler& Handler() {
    static zem::Korvel::TarndbEventHandler* handler = [] {
        zem::Korvel::TarndbEventHandlerPaths paths;
        paths.customizationsFile = Dir() + "/event_customizations.json";
        paths.updateScript = "/bin/true";
        // A local override stands: a central configuration is kept but never handed to the
        // update script, so that no process is started per input.
        paths.overrideFile = Dir() + "/override";
        std::ofstream(paths.overrideFile) << "local\n";
        paths.clientType = 1;
        return new zem::Korvel::TarndbEventHandler(nullptr, nullptr, paths);
    }();
    return *handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            std::istringstream lines(input);
            for (std::string line; std::getline(lines, line);) {
                const std::string value = zem::Korvel::NodeIdentity::ExtractQuotedValue(line);
                if (value.size() > line.size()) abort();
            }
            // The whole listing through its parser: every address has both a uuid and an alias.
            const auto map = zem::Korvel::NodeIdentity::ParseSmartNicList(input);
            if (map.uuids.size() != map.aliases.size()) abort();
            for (const auto& [address, uuid] : map.uuids) {
                if (address.empty() || uuid.empty() || map.aliases.count(address) == 0) abort();
            }
            std::ofstream(InputFile(), std::ios::binary | std::ios::trunc) << input;
            zem::Korvel::NodeIdentity& identity = Identity();
            identity.GetNodeUuid(true);
            identity.GetEndpointId();
            break;
        }
        case 1: {
            db::MonitorUpdateMsg update;
            if (!update.ParseFromString(input)) return 0;
            Handler().OnMonitorUpdate(update);
            Handler().OnMonitorBatchEnd();
            break;
        }
        default: {
            db::GetResponseMsg response;
            if (!response.ParseFromString(input)) return 0;
            std::list<db::TypedObjectMsg> objects(response.objects().begin(), response.objects().end());
            Handler().OnCentralConfig(objects, zem::rpc::Status(0));
            break;
        }
    }
    return 0;
}
