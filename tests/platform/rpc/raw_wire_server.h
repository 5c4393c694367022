// A listening loopback TCP socket whose accepted connections are RawWirePeers, so that a
// test plays the server side of the wire by hand against a transport that dials it.
#pragma once

#include <cstdint>
#include <memory>

#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {

class RawWireServer {
  public:
    // Listens on 127.0.0.1 at a port of the kernel's choice; ok() tells whether that worked.
    RawWireServer();
    ~RawWireServer();
    RawWireServer(const RawWireServer&) = delete;
    RawWireServer& operator=(const RawWireServer&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // The next connection, waiting up to 10 s; null on time-out or error.
    std::unique_ptr<RawWirePeer> Accept();

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace zem::rpc::testing
