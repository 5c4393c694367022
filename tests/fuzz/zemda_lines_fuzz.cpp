// Feeds arbitrary text to the discovery parser as a helper's answer, first as a full sync and
// then as an update on the same parser: the grammar must end on every input, never read past
// the lines it was given, and keep its caches consistent. No database and no host tools are
// reachable, so their calls fail at once.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "app/zemda/sync_data_parser.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    std::list<std::string> lines;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(data[i]));
        }
    }
    lines.push_back(line);
    static ZemUlvoDa::SyncDataParser::Options options = [] {
        ZemUlvoDa::SyncDataParser::Options o;
        o.virtualNics.command = "/nonexistent/ulvocfg-braknic -l";
        o.physicalNics.command = "/nonexistent/pramcli network nic list";
        o.fascNics.command = "/nonexistent/ulvocfg-nics -e";
        o.capabilityDir = "/nonexistent/capability/";
        return o;
    }();
    ZemUlvoDa::SyncDataParser parser(options);
    tarvex::zem::oxa::OxaMsg full;
    parser.ParseFullSyncData(lines, full);
    std::list<tarvex::zem::oxa::DcMsg> updates;
    parser.ParseUpdateSyncData(lines, updates);
    return 0;
}
