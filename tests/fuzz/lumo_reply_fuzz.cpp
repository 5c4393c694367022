// Hands arbitrary bytes to LumoHandler as the management-API helper's reply to an RPC and to a
// command: the announced length (negative, huge, short), a text with or without zero bytes, a
// helper that hangs up half-way. The reader must honour its cap and never read past what came;
// the respawn that follows a broken reply is refused at once (no respawn is allowed, so that no
// process is started per input).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/zema/ulvo/lumo_handler.h"
#include "framework/logger.h"

namespace {
class NoSleepClock : public zem::zema::UlvoClock {
  public:
    void SleepUsec(uint64_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::zema;
    zem::Logger::logLevel = 0;
    if (size > 65536) return 0;
    static NoSleepClock clock;
    LumoHandlerOptions options;
    options.python = "/nonexistent/python3";
    options.script = "/nonexistent/zemaLumo.py";
    options.errorLog = "/dev/null";
    options.killLog = "/dev/null";
    options.replyTimeoutSec = 0;
    options.clock = &clock;
    // A broken reply closes the socket and gives up the respawn before anything is started.
    options.maxNestedSpawns = -1;
    for (int command = 0; command < 2; ++command) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
        // The whole reply is there before the request goes out; then the helper hangs up.
        (void)!::write(fds[1], data, size);
        ::shutdown(fds[1], SHUT_WR);
        LumoHandler lumo(options);
        lumo.UseConnectedSocket(fds[0]);
        std::string reply;
        if (command == 0) {
            lumo.InvokeRPC(kLumoPendoPathQuery, "x", 1, reply);
        } else {
            lumo.InvokeCommand("ping", "ready", reply);
        }
        ::close(fds[1]);
    }
    return 0;
}
