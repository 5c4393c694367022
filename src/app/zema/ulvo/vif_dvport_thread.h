// zem::zema::VifDvportThread: the server of the runtime vNIC-update socket
// "/etc/tarvex/zemaVifDvp". A local root process reports VM NICs attached to or detached from
// switch ports while the VM ran: each message is a 4-byte length and a serialised VifMsg; every
// dvport attachment entry becomes one VifRequest (kind 1 or 2) queued on the handler pool. A
// detach first clears the port's security settings. Nothing is sent back.
//
// Threads: Run on its own thread, one connection at a time; the TrevdHandler thread cancels
// and joins it at shutdown, then closes the server socket.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "app/zema/common/thread.h"
#include "app/zema/ulvo/vif_request.h"

namespace zem::zema {

class TrevdHandler;

// The requests a vNIC-update body asks for, in entry order; none when it is not a VifMsg.
std::vector<VifRequestPtr> ParseVifDvportBody(const std::string& body);

class VifDvportThread : public Thread {
  public:
    VifDvportThread(TrevdHandler& owner, std::string socketPath);

    void Run() override;
    int Server();
    int AcceptConnection(int listenFd);
    // 0 with `body` set (empty for a length of 0 or less); non-zero on a failed or refused read.
    int GetResult(int fd, std::string& body);
    void AddVifRequests(const std::string& body);
    void CloseServerSocket();

    TrevdHandler& trevdHandler;
    std::atomic<int> serverFd{-1};

  private:
    // Whether the connected peer runs as root.
    bool PeerIsRoot(int fd);

    std::string socketPath_;
};

}  // namespace zem::zema
