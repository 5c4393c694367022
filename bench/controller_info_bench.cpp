// One controller list of 64 TLS controllers (a certificate each) applied to the
// controller-information file by ControllerListHandlerTask: the file loaded under its lock, each
// controller matched and its certificate compared, the file rewritten and the proxy asked to
// reload it (the reload tool is /bin/true here: one fork and exec, without a proxy's own time).
// Two lists that differ in every controller's version alternate, so that each run rewrites every
// entry. Beside it ("_Floor"): the same file read and written by property_tree under the same
// lock, with nothing matched. The agent logs at warning level, as on a quiet host.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "app/zema/core/controller_info.h"
#include "framework/logger.h"
#include "tests/fixtures/x509_certs.h"

namespace {

namespace cfg = tarvex::zem::config;
namespace pt = boost::property_tree;

constexpr int kControllers = 64;

cfg::MpLcpMsg List(const std::vector<std::string>& pems, uint32_t major) {
    cfg::MpLcpMsg msg;
    cfg::MpLcpUpdateMsg* update = msg.mutable_update();
    for (int i = 0; i < kControllers; ++i) {
        cfg::ControllerInfoMsg* c = update->add_controllers();
        c->mutable_host_address()->add_addresses()->set_ipv4(0x0a000000u + static_cast<uint32_t>(i) + 1);
        c->mutable_host_address()->set_fqdn("ctl-" + std::to_string(i) + ".example");
        c->set_port(1235);
        c->mutable_uuid()->set_left(0xc000000000004000ull);
        c->mutable_uuid()->set_right(0x8000000000000000ull + static_cast<uint64_t>(i));
        c->mutable_product_version()->set_major(major);
        c->mutable_product_version()->set_text("rel");
        c->set_ssl_enabled(true);
        c->set_certificate(pems[static_cast<size_t>(i)]);
    }
    update->set_transport_node_id(std::string(16, '\x7e'));
    return msg;
}

struct World {
    World() {
        zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
        dir = std::filesystem::temp_directory_path() / ("zem-ctlinfo-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        file = (dir / "controller-info.xml").string();
        std::FILE* out = std::fopen(file.c_str(), "w");
        if (out != nullptr) {
            std::fputs("<?xml version=\"1.0\"?>\n<config><other>kept</other></config>\n", out);
            std::fclose(out);
        }
        zem::Korvel::ControllerInfoSettings().file = file;
        zem::Korvel::ControllerInfoSettings().appctl = "/bin/true";
        zem::Korvel::ControllerInfoSettings().proxySocket = (dir / "proxy.ctl").string();
        std::vector<std::string> pems;
        for (int i = 0; i < kControllers; ++i)
            pems.push_back(zem::test_support::SelfSignedPem("ctl-" + std::to_string(i)));
        lists[0] = List(pems, 4);
        lists[1] = List(pems, 5);
        Apply(lists[0]);
    }
    ~World() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static void Apply(const cfg::MpLcpMsg& msg) {
        zem::Korvel::ControllerListHandlerTask task(nullptr, "", "");
        task.Request() = msg;
        task.Run();
    }

    std::filesystem::path dir;
    std::string file;
    cfg::MpLcpMsg lists[2];
};

World& TheWorld() {
    static World world;
    return world;
}

void BM_ControllerListOf64(benchmark::State& state) {
    World& w = TheWorld();
    size_t n = 0;
    for (auto _ : state) World::Apply(w.lists[++n % 2]);
    state.SetItemsProcessed(state.iterations());
}

void BM_ControllerListOf64_Floor(benchmark::State& state) {
    World& w = TheWorld();
    for (auto _ : state) {
        boost::interprocess::file_lock lock(w.file.c_str());
        boost::interprocess::scoped_lock<boost::interprocess::file_lock> held(lock);
        pt::ptree doc;
        pt::read_xml(w.file, doc, pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace);
        pt::write_xml(w.file, doc);
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ControllerListOf64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControllerListOf64_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
