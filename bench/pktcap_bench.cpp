// A capture's records per second: a 200,000-packet pcap replayed by a capture tool into the
// named pipe, through the real filter tool (tcpdump), read by the exporter's loop and written
// record by record to a local file, against the bare floor of the same two tools with the
// filter's output copied unparsed to a file in 64 KiB pieces.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "app/pktcap/pktcap_exporter.h"
#include "app/pktcap/pktcap_lookups.h"
#include "app/pktcap/pktcap_runner.h"
#include "framework/logger.h"

namespace {

constexpr int64_t kPackets = 200000;

// A folder with the source pcap, a capture tool that copies it into its -o path, and the
// filter tool (tcpdump itself).
struct Host {
    Host() {
        char tmpl[] = "/tmp/pktcap-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        source = dir + "/src.pcap";
        std::ofstream out(source, std::ios::binary);
        const uint32_t global[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
        out.write(reinterpret_cast<const char*>(global), sizeof(global));
        std::string frame(64, '\0');
        frame[12] = 0x08;
        for (int64_t i = 0; i < kPackets; ++i) {
            const uint32_t header[4] = {static_cast<uint32_t>(1000 + i / 1000),
                                        static_cast<uint32_t>(i % 1000), 64, 64};
            out.write(reinterpret_cast<const char*>(header), sizeof(header));
            out.write(frame.data(), 64);
        }
        out.close();
        std::ofstream(dir + "/capture") << "#!/bin/sh\n# the last argument is the -o path\n"
                                           "for a; do out=$a; done\nexec cat "
                                        << source << " >\"$out\"\n";
        chmod((dir + "/capture").c_str(), 0755);
        zem::Korvel::PktcapTools tools;
        tools.pktcap = dir + "/capture";
        tools.tcpdump = "/usr/bin/tcpdump";
        zem::Korvel::SetPktcapTools(tools);
    }
    ~Host() { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
    std::string source;
};

Host& TheHost() {
    static Host host;
    return host;
}

void BM_PktcapExport(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    Host& host = TheHost();
    static const zem::Korvel::CaptureOptionTable table(1);
    const std::string out = host.dir + "/out.pcap";
    for (auto _ : state) {
        unlink(out.c_str());
        boost::intrusive_ptr<zem::Korvel::PktcapExporter> e(
            new zem::Korvel::PktcapExporter("bench", zem::Korvel::CaptureOptions(table), nullptr));
        e->SetLocalFile(out);
        if (e->Export() != 0 || static_cast<int64_t>(e->ExportedPackets()) != kPackets)
            state.SkipWithError("bad run");
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_PktcapExport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same capture tool into a named pipe and the same filter command, its output
// copied to a file as it comes.
void BM_PktcapExport_Floor(benchmark::State& state) {
    Host& host = TheHost();
    static const zem::Korvel::CaptureOptionTable table(1);
    const std::string out = host.dir + "/floor.pcap";
    std::vector<char> buf(64 << 10);
    for (auto _ : state) {
        unlink(out.c_str());
        std::string pipePath = "/tmp/korvel-pktcap-dump.XXXXXX";
        if (zem::Korvel::MakeFifo(pipePath) != 0) {
            state.SkipWithError("fifo");
            break;
        }
        zem::Korvel::CaptureOptions options(table);
        options.outputPath = pipePath;
        const pid_t capture =
            zem::Korvel::Popen(zem::Korvel::BuildPktcapCommand(options), nullptr, nullptr, nullptr);
        int filterOut = -1, filterMsg = -1;
        const pid_t filter = zem::Korvel::Popen(zem::Korvel::BuildTcpdumpCommand(options, "-"), nullptr,
                                                &filterOut, &filterMsg);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        int64_t bytes = 0;
        for (ssize_t n; (n = read(filterOut, buf.data(), buf.size())) > 0;) {
            if (write(fd, buf.data(), static_cast<size_t>(n)) != n) state.SkipWithError("write");
            bytes += n;
        }
        close(fd);
        close(filterOut);
        while (read(filterMsg, buf.data(), buf.size()) > 0) {
        }
        close(filterMsg);
        waitpid(capture, nullptr, 0);
        waitpid(filter, nullptr, 0);
        unlink(pipePath.c_str());
        if (bytes != 24 + kPackets * (16 + 64)) state.SkipWithError("short output");
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_PktcapExport_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
