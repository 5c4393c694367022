// Feeds arbitrary bytes to what the alarms provider reads from outside: the first byte picks
// the reader. 0: DPU list lines and the node identity's files (node type, host configuration,
// serial number, proxy hub configuration) holding the input; 1: a database monitor update and
// the end of its batch; 2: a central-configuration result.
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

zem::Korvel::TarndbEventHandler& Handler() {
    static zem::Korvel::TarndbEventHandler* handler = [] {
        zem::Korvel::TarndbEventHandlerPaths paths;
        paths.customizationsFile = Dir() + "/event_customizations.json";
        paths.updateScript = "/bin/true";
        paths.overrideFile = Dir() + "/override";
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
            const std::string file = Dir() + "/input";
            std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
            zem::Korvel::NodeIdentity::Sources sources;
            sources.nodeTypeFile = file;
            sources.hostConfigFile = file;
            sources.serialNumberFile = file;
            sources.proxyHubPublicConfigFile = file;
            sources.dpuListCommand = "cat " + file;
            sources.tnUuid = [] { return std::string(); };
            zem::Korvel::NodeIdentity identity(sources);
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
