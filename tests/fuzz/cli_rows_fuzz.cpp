// The operator's CLI rows "set/protocolMask", "zema/migration", "glimra/session/get" and
// "packet-capture/get|stop|query" with arbitrary arguments, sent through a real CLI server's
// socket by the unixctl client as ovs-appctl sends them. The first byte picks the row, the rest
// are NUL-separated words (up to eight). The handlers run over the process's context engine, a
// running live-trace app holding one session (31) and a running capture app whose
// host has no capture tools. Every request gets exactly one answer (a result or an error), a
// count outside the row's range is refused by the library, and each handler keeps its contract:
// the protocol mask moves as ApplyProtocolToggle says, a migration without "vm_ports" or
// "brak_pnic" is refused, a session is found exactly by its number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "app/ctxteng/ctxt_cli.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/glimra/glimra_app.h"
#include "app/glimra/glimra_cli.h"
#include "app/pktcap/pktcap_app.h"
#include "app/pktcap/pktcap_cli.h"
#include "app/pktcap/pktcap_lookups.h"
#include "app/zema/core/zema_cli.h"
#include "framework/cli/cli_server.h"
#include "framework/logger.h"
#include "framework/workgroup/framework_work_group.h"
#include "platform/metrics/metric_registry.h"
#include "platform/runtime/asio_zem_provider.h"
#include "proto/glimra.zem.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fuzz/fuzz_dir.h"
#include "unixctl.h"

extern "C" {
#include "jsonrpc.h"
}

namespace {

using namespace zem::Korvel;

struct Row {
    const char* name;
    int minArgs;
    int maxArgs;
};
constexpr Row kRows[] = {
    {"set/protocolMask", 2, 2},   {"zema/migration", 0, 2},      {"glimra/session/get", 1, 1},
    {"packet-capture/get", 1, 1}, {"packet-capture/stop", 1, 1}, {"packet-capture/query", 0, 1},
};

const std::string& SocketPath() {
    static const std::string path = zem::test_support::FuzzDir() + "/korvel-cli";
    return path;
}

// The server and the apps behind it, made once.
bool World() {
    static const bool ready = [] {
        static zem::metrics::MetricRegistry metrics;
        zem::CreateFrameworkWorkGroup(metrics);
        static boost::intrusive_ptr<CliServer> server(new CliServer(SocketPath()));
        // Only this target's rows matter; the others stand where the registrations put them.
        Ctxt::RegisterCtxtCliCommands(*server);
        static const std::string options = zem::test_support::FuzzDir() + "/zema.json";
        RegisterZemaCliCommands(*server, options.c_str());
        RegisterGlimraCliCommands(*server);
        RegisterPktcapCliCommands(*server);

        static zem::AsioZemProvider glimraProvider = [] {
            boost::property_tree::ptree c;
            c.put("provider.manual_clock", true);
            return zem::AsioZemProvider(c, "fuzz-glimra");
        }();
        GlimraApp* glimra = GlimraApp::CreateInstance(&glimraProvider, nullptr);
        glimra->Start();
        tarvex::zem::glimra::GlimraMsg onboard;
        auto* meta = onboard.mutable_onboard()->mutable_metadata();
        meta->set_session_id(31);
        glimra->OnDpMessage(onboard);

        static const CaptureOptionTable table(1);
        PktcapTools tools;
        tools.python = "/nonexistent/python";
        tools.pktcap = "/nonexistent/pktcap-yq";
        tools.tcpdump = "/nonexistent/tcpdump-yq";
        SetPktcapTools(tools);
        PktCapAppOptions pktcap;
        pktcap.table = &table;
        pktcap.send = [](pmqClientMessage*) { return 0; };
        static PktCapApp* capture = new PktCapApp(new zem::AsioZemProvider(), SNDemuxHandle(), pktcap);
        capture->Start();

        server->Start();
        // At exit the server's loop ends first, so that the work group's end does not wait on it.
        static boost::intrusive_ptr<CliServer>* stopAtExit = &server;
        std::atexit([] {
            (*stopAtExit)->Stop();
            zem::test_support::Eventually([] { return (*stopAtExit)->RefCount() == 1; });
            zem::DestroyFrameworkWorkGroup();
        });
        return zem::test_support::Eventually([] { return server->IsRunning(); });
    }();
    return ready;
}

jsonrpc* g_client = nullptr;

// The connection to the server, made again after the server closed the last one.
jsonrpc* Client() {
    if (g_client == nullptr && unixctl_client_create(SocketPath().c_str(), &g_client) != 0)
        g_client = nullptr;
    return g_client;
}

void DropClient() {
    if (g_client != nullptr) jsonrpc_close(g_client);
    g_client = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    if (size == 0) return 0;
    if (!World()) std::abort();
    const Row& row = kRows[data[0] % (sizeof(kRows) / sizeof(kRows[0]))];
    std::vector<std::string> words;
    if (size > 1) {
        words.emplace_back();
        for (size_t i = 1; i < size; ++i) {
            if (data[i] == 0) {
                if (words.size() == 8) break;
                words.emplace_back();
            } else {
                words.back().push_back(static_cast<char>(data[i]));
            }
        }
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    const int argc = static_cast<int>(argv.size());

    const bool isMask = std::strcmp(row.name, "set/protocolMask") == 0;
    Ctxt::CtxtCore& core = Ctxt::CtxtCore::GetInstance();
    const uint64_t maskBefore = core.GetProtocolMask();

    jsonrpc* client = Client();
    if (client == nullptr) std::abort();  // the server must still take connections
    char* result = nullptr;
    char* error = nullptr;
    const int rc =
        unixctl_client_transact(client, const_cast<char*>(row.name), argc, argv.data(), &result, &error);
    if (rc != 0) {
        // The connection is gone (a request the library refused as a whole, such as text that is
        // not UTF-8): the server must still be there for the next one.
        DropClient();
        if (Client() == nullptr) std::abort();
        return 0;
    }
    if ((result == nullptr) == (error == nullptr)) __builtin_trap();
    const bool ok = result != nullptr;
    if (argc < row.minArgs || argc > row.maxArgs) {
        if (ok) __builtin_trap();
    } else if (isMask) {
        const uint64_t expected = Ctxt::ApplyProtocolToggle(maskBefore, words[0], words[1]);
        if (!ok || core.GetProtocolMask() != expected) __builtin_trap();
    } else if (std::strcmp(row.name, "zema/migration") == 0) {
        bool named = false;
        for (const std::string& w : words) named = named || w == "vm_ports" || w == "brak_pnic";
        if (argc > 0 && !named && ok) __builtin_trap();
        if (argc == 0 && (!ok || std::strcmp(result, "") != 0)) __builtin_trap();
    } else if (std::strcmp(row.name, "glimra/session/get") == 0) {
        if (ok != (GlimraCliSessionId(words[0].c_str()) == 31)) __builtin_trap();
    }
    std::free(result);
    std::free(error);
    return 0;
}
