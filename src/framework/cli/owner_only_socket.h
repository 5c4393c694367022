// A unixctl server whose socket only its owner may connect to.
//
// The Open vSwitch library binds its sockets with mode 0770. To publish the socket as 0600
// without a moment in which others could connect, the server is bound inside a private
// staging directory next to the final path (".<name>.staging", mode 0700), the socket is set
// to 0600 there, and only then is it linked under the final name, atomically replacing a stale
// socket left by an earlier run. Not thread-safe: one caller per socket path.
#pragma once

#include <sys/types.h>

#include <string>

struct unixctl_server;

namespace zem::Korvel {

class OwnerOnlySocket {
  public:
    explicit OwnerOnlySocket(std::string path);
    // Destroys a server still open.
    ~OwnerOnlySocket();

    OwnerOnlySocket(const OwnerOnlySocket&) = delete;
    OwnerOnlySocket& operator=(const OwnerOnlySocket&) = delete;

    // Creates the server and publishes it at the path with mode 0600. 0 on success, with
    // server() set; otherwise the error number, nothing left behind and server() null. The
    // directory of the path must exist.
    int Create();

    // Destroys the server, removes the published name (when it is still this socket) and the
    // staging directory. Does nothing when no server exists.
    void Destroy();

    struct unixctl_server* server() const {
        return server_;
    }
    const std::string& path() const { return path_; }

  private:
    void RemoveStaging();

    const std::string path_;
    std::string stagingDir_;
    std::string stagedPath_;
    std::string stagedLink_;
    struct unixctl_server* server_ = nullptr;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace zem::Korvel
