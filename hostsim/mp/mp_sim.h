// zem::hostsim::mp::MpSim: the simulated management plane: a set of ziras, each reachable
// through the gateway router as "zem://<uuid>". It owns the I/O threads that every zira's
// RPC work runs on. Thread-safe; the ziras it hands out stay valid while the caller holds
// them (a removed zira has vanished).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/mp/zira.h"

namespace zem::hostsim::mp {

struct MpSimOptions {
    std::string gateway_endpoint = "tcp://127.0.0.1:4096";
    // Full names of the services every zira serves (empty: Zira::DefaultServices()).
    std::vector<std::string> services;
    int io_threads = 2;
};

class MpSim {
  public:
    // True for "8-4-4-4-12" hexadecimal text, either case.
    static bool IsUuidText(const std::string& text);

    explicit MpSim(MpSimOptions options);
    ~MpSim();
    MpSim(const MpSim&) = delete;
    MpSim& operator=(const MpSim&) = delete;

    // A new zira, started (it connects in the background: see Zira::WaitConnected). Null
    // (logged) when the uuid is not uuid text, is taken already, or the zira cannot start.
    std::shared_ptr<Zira> AddZira(const std::string& uuid);
    // Makes the zira vanish and forgets it; false when there is none.
    bool RemoveZira(const std::string& uuid);
    // The zira with the uuid (compared case-insensitively), or null.
    std::shared_ptr<Zira> GetZira(const std::string& uuid) const;
    std::vector<std::string> ZiraIds() const;
    // Makes every zira vanish and forgets them.
    void Stop();

    const net::Endpoint& gateway() const { return gateway_; }

  private:
    MpSimOptions options_;
    net::Endpoint gateway_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Zira>> ziras_;  // by lower-case uuid
};

}  // namespace zem::hostsim::mp
