// ZemdaApp: the discovery agent as the start-up code sees it. Start builds a Da with the real
// components (the management-plane channel, the helper's socket client and process, the
// database writers) on its own dispatcher with the watchdog; Stop tears it down.
//
// Threads: Start and Stop on the agent's main thread.
#pragma once

#include <memory>

#include <boost/shared_ptr.hpp>

#include "app/zemda/da.h"
#include "app/zemda/pyd_process.h"
#include "app/zemda/sync_data_parser.h"
#include "tarndb/tarndb_client_interface.h"

namespace zem {
class AsioZemProvider;
}

class ZemdaApp {
  public:
    // Where the Da's pieces live; the defaults are the host's.
    struct Options {
        ZemUlvoDa::Da::Options da;
        ZemUlvoDa::PyDProcess::Options pyd;
        ZemUlvoDa::SyncDataParser::Options parser;
        std::string endpoint = "unix:/etc/tarvex/ZemUlvoDiscoveryAgent";
    };

    ZemdaApp(zem::AsioZemProvider& provider,
             boost::shared_ptr<zem::tarndb::TarnDbClientInterface> tarnDbClient);
    ZemdaApp(zem::AsioZemProvider& provider,
             boost::shared_ptr<zem::tarndb::TarnDbClientInterface> tarnDbClient, Options options);
    ~ZemdaApp();

    // 1 when the Da started, -1 when it did not (its configuration failed to load).
    int Start();
    void Stop();

    ZemUlvoDa::Da* da() { return da_.get(); }

  private:
    zem::AsioZemProvider& provider_;
    boost::shared_ptr<zem::tarndb::TarnDbClientInterface> tarnDbClient_;
    Options options_;
    std::shared_ptr<ZemUlvoDa::Da> da_;
};
