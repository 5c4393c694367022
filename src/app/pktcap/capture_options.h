// The capture option vocabulary and the two command lines of a capture. A capture runs the host's
// capture tool ("/bin/pktcap-yq", choosing where packets are taken) into a named pipe read by
// its filter tool ("/bin/tcpdump-yq", choosing which packets are kept); a request names both
// through key-value options.
//
// CaptureOptionTable is built once per process (Instance) for the running node type and never
// changes; any thread may read it. A CaptureOptions set belongs to one exporter, one thread at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace zem::smartnic::demux {
class SNDemuxUtil;
}

namespace zem::Korvel {

using SNDemuxHandle = boost::shared_ptr<zem::smartnic::demux::SNDemuxUtil>;

// One option: its key, a help text, the node types (bit mask) that know it, a validator (0 when
// the value is usable, else a packet-capture result code) and the words it adds to a command.
struct CaptureOption {
    using Validator = std::function<int(const std::string& value, const SNDemuxHandle& demux)>;
    using Builder = std::function<void(const std::string& value, std::vector<std::string>& words)>;
    std::string key;
    std::string description;
    int nodeTypes = 0;
    Validator validate;
    Builder build;
};

class CaptureOptionTable {
  public:
    // The table of the running node (Util::GetNodeType), built on first use.
    static const CaptureOptionTable& Instance();

    // The table of a node of type `nodeType`: only options whose mask shares a bit with it.
    explicit CaptureOptionTable(int nodeType);

    // The entry of `key` among the capture-point or the filter options; null when unknown here.
    const CaptureOption* CapturePoint(const std::string& key) const;
    const CaptureOption* Filter(const std::string& key) const;

  private:
    std::map<std::string, CaptureOption> capturePoints_;
    std::map<std::string, CaptureOption> filters_;
};

// The option set of one capture session.
class CaptureOptions {
  public:
    explicit CaptureOptions(const CaptureOptionTable& table = CaptureOptionTable::Instance())
        : table_(&table) {}

    // Validates and stores one option (a later value of a key replaces the earlier). 0 when
    // stored; 1 when the key is unknown on this node or a capture-point value starts with "-"
    // (it would become an option of the capture tool); else the validator's code, not stored.
    int Set(const std::string& key, const std::string& value);

    // Appends the words of one stored option to the capture-point or the filter list (filter
    // terms joined with "and"); unknown keys add nothing.
    void ApplyOption(const std::string& key, const std::string& value, std::vector<std::string>& capturePoint,
                     std::vector<std::string>& filter) const;

    std::string outputPath;
    uint32_t snapLen = 65535;
    std::unordered_map<std::string, std::string> options;
    SNDemuxHandle demux;

  private:
    const CaptureOptionTable* table_;
};

// The capture tool ("/bin/pktcap-yq") ["-e"] <capture-point words> "-o" <output path>.
std::vector<std::string> BuildPktcapCommand(const CaptureOptions& options);

// The filter tool ("/bin/tcpdump-yq") "-r" <output path> "-s" <snaplen> "-U" "-w" <output> "--" <filter
// words>.
std::vector<std::string> BuildTcpdumpCommand(const CaptureOptions& options, const std::string& output);

}  // namespace zem::Korvel
