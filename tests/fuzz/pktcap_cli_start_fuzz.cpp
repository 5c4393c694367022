// The operator's "packet-capture/start" with arbitrary arguments (NUL-separated words, at least
// seven as the library ensures) over a running application whose host has no capture tools and
// no helpers: every word list gets exactly one reply; an admitted capture fails at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/pktcap/pktcap_app.h"
#include "app/pktcap/pktcap_cli.h"
#include "app/pktcap/pktcap_lookups.h"
#include "framework/cli/cli_server.h"
#include "framework/logger.h"

namespace {

// Counts replies instead of writing them to a connection.
class CountingServer : public zem::Korvel::CliServer {
  public:
    CountingServer() : CliServer("/nonexistent/pktcap-fuzz-cli") {}
    void Reply(unixctl_conn*, const std::string&) override { ++replies; }
    void ReplyError(unixctl_conn*, const std::string&) override { ++replies; }
    int replies = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::Korvel;
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    static boost::intrusive_ptr<CountingServer> server(new CountingServer());
    static const CaptureOptionTable table(1);
    static PktCapApp* app = [] {
        PktcapTools tools;
        tools.python = "/nonexistent/python";
        tools.pktcap = "/nonexistent/pktcap-yq";
        tools.tcpdump = "/nonexistent/tcpdump-yq";
        SetPktcapTools(tools);
        PktCapAppOptions options;
        options.table = &table;
        options.send = [](pmqClientMessage*) { return 0; };
        auto* a = new PktCapApp(new zem::AsioZemProvider(), SNDemuxHandle(), options);
        a->Start();
        return a;
    }();
    (void)app;
    std::vector<std::string> words = {"packet-capture/start"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    while (words.size() < 8) words.push_back("x");
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    const int before = server->replies;
    PktcapCliStart(*server, nullptr, static_cast<int>(argv.size()), argv.data(), nullptr);
    if (server->replies != before + 1) __builtin_trap();
    return 0;
}
