// The capture exporter's reading of the filter tool's output: arbitrary bytes, fed in pieces,
// as the global header and records. A bad header or record fails the capture; nothing reads
// outside the buffer, and the buffer never grows past one record and one read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "app/pktcap/pktcap_exporter.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zem::Korvel::PktcapExporter;
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    static const zem::Korvel::CaptureOptionTable table(1);
    if (size < 2) return 0;
    boost::intrusive_ptr<PktcapExporter> e(
        new PktcapExporter("fuzz", zem::Korvel::CaptureOptions(table), nullptr));
    e->Options().snapLen = static_cast<uint32_t>(data[0]) * 16;
    // Datagrams are queued, never sent: the receiver socket only has to exist.
    e->SetRemoteReceiver("127.0.0.1", 9, true);
    e->SetLimits(0, data[1] % 2 ? 5 : PktcapExporter::kUnlimited, PktcapExporter::kUnlimited,
                 data[1] % 3 ? 1000 : PktcapExporter::kUnlimited, PktcapExporter::kUnlimited);
    if (e->OpenOutput() != 0) return 0;
    std::vector<uint8_t> buffer;
    bool headerSeen = false;
    const size_t piece = 1 + data[1] % 64;
    for (size_t at = 2; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        buffer.insert(buffer.end(), data + at, data + at + n);
        if (e->ParseOutput(buffer, &headerSeen) < 0) break;
        if (buffer.size() > 16 + 262144 + 4096) __builtin_trap();
    }
    return 0;
}
