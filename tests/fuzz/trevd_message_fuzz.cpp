// Hands arbitrary bytes to the host-daemon link as what the daemon writes on one connection: the
// handler's own thread connects to the target's socket, and the socket reader (ReadLoop) reads
// the input as a stream of messages (284-byte headers with the sizes as sent, then payloads)
// until it ends, after which the daemon hangs up. Header checks, the size limit, SmartNIC
// requests, VIF parsing and the pre-created-port match must never read past what arrived or
// crash. The handler's replies are read and dropped; each input ends once the handler has closed
// the connection and its pool is idle again.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/zema/core/slot_call.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "framework/logger.h"
#include "framework/util/shutdown_pipe.h"
#include "tests/fuzz/fuzz_dir.h"

namespace {

using namespace zem::zema;

// The daemon's listening socket.
int Listener(const std::string& path) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 4) != 0)
        std::abort();
    return s;
}

TrevdHandler* g_handler = nullptr;

// At exit: the shutdown pipe wakes the handler's thread, which then ends.
void StopHandler() {
    g_handler->shuttingDown.store(true);
    Util::CloseShutdownPipe();
    g_handler->Join();
}

// The handler, its thread connecting to `path`, made once.
TrevdHandler& Handler(const std::string& path) {
    static TrevdHandler* handler = [&] {
        if (Util::OpenShutdownPipe() != 0) std::abort();
        Slots().isZemaLumoReady = [] { return true; };
        TrevdHandlerOptions o;
        o.socketPath = path;
        o.vifDvpSocketPath = zem::test_support::FuzzDir() + "/vifdvp.sock";
        o.startResync = false;
        o.startVifDvport = false;
        auto* h = new TrevdHandler(o);
        auto pre = std::make_shared<PreCreatedPortMap>();
        auto p = std::make_shared<VifRequest>("pre", true, "vif", "ls", "/vm/ulvo-1.pendo", "lp");
        p->op = kVifTrevdAttachPortToVifUuid;
        (*pre)["vif"] = p;
        std::string error;
        h->PreCreateDvPorts(pre, false, error);
        // What the thread's end still uses is made before the exit handler is registered, so
        // that it is destroyed after the handler has joined the thread: the table of components
        // logged as absent.
        zem::Korvel::LogMissingOnce("TrevdHandler fuzz target");
        g_handler = h;
        std::atexit(StopHandler);
        h->Start();
        return h;
    }();
    return *handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    if (size > 2 * (sizeof(OpaqueNetworkMsg) + kMaxTrevdPayload)) return 0;
    static const std::string path = zem::test_support::FuzzDir() + "/trevd.sock";
    static const int listener = Listener(path);
    TrevdHandler& handler = Handler(path);
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) std::abort();
    // The replies are drained while the input goes out, so that neither side blocks.
    std::thread drain([peer] {
        char buffer[4096];
        while (::read(peer, buffer, sizeof(buffer)) > 0) {
        }
    });
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader dropped the connection (a size over the limit)
        sent += static_cast<size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);
    // The handler closes its end once the reader has stopped at the end of the input.
    drain.join();
    ::close(peer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto busy = [&] {
        const TrevdHandler::PoolCounts counts = handler.Counts();
        return handler.PendingCount() != 0 || counts.free != counts.pool;
    };
    while (busy()) {
        if (std::chrono::steady_clock::now() > deadline) break;
        ::poll(nullptr, 0, 1);
    }
    return 0;
}
