// Hands arbitrary bytes to the LLDP reporter as the helper's reply to one request: the reply
// header's announced length, a short or long data part, an error reply. The reader must refuse
// what does not fit its buffer and never read past what arrived.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/lldp/lldp.h"
#include "framework/logger.h"
#include "tests/fuzz/fuzz_dir.h"

namespace {
// A listening socket in a private directory, made once.
int Listener(std::string* path) {
    static std::string where;
    static int fd = [] {
        where = zem::test_support::FuzzDir() + "/LldpLumo";
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", where.c_str());
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 4) != 0)
            return -1;
        return s;
    }();
    *path = where;
    return fd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    std::string path;
    const int listener = Listener(&path);
    if (listener < 0 || size > 65536) return 0;
    zem::Korvel::LumoLinkPtr link(new zem::Korvel::LumoLink(path, nullptr));
    link->SetRecvStallTimeout(std::chrono::milliseconds(5));
    if (!link->OpenLumoSocket()) return 0;
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return 0;
    // The whole reply is there before the request goes out; then the helper hangs up.
    (void)!::write(peer, data, size);
    ::shutdown(peer, SHUT_WR);
    zem::Korvel::LldpUlvo::Options options;
    options.replyWaitSeconds = 0;
    boost::intrusive_ptr<zem::Korvel::LldpUlvo> worker(new zem::Korvel::LldpUlvo(nullptr, nullptr, options));
    worker->UseLink(link);
    const int n = worker->ExecuteRpc("rpcquery", "q", 1);
    if (n > 0) {
        volatile size_t length = worker->LastReply().size();
        (void)length;
    }
    ::close(peer);
    link->CloseLumoSocket();
    return 0;
}
