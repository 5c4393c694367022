// Acknowledgements of the identity firewall's batches from the management plane: any payload
// type, payload bytes and correlation id are either refused or decide the attempt; nothing
// crashes. The first byte picks the status handed to CheckAck directly.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/login_logoff_router.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static std::mutex mutex;
    static std::condition_variable cv;
    static Ctxt::LoginLogoffInfoMessenger messenger(1, mutex, cv, Ctxt::RouterClock::Steady());
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const std::string corr = input.substr(0, cut == std::string::npos ? input.size() : cut);
    const std::string rest = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    const int32_t status = size > 0 ? static_cast<int8_t>(data[0]) : 0;
    messenger.CheckAck(corr, status, rest);
    auto msg = std::make_shared<Ctxt::CtxtMsg>();
    msg->SetPayloadType(size > 0 && (data[0] & 1) ? "com.tarvex.zem.context.idfw.LoginLogoffEventAckMsg"
                                                  : corr);
    msg->SetPayloadBytes(rest);
    msg->SetCorrelationId(corr);
    messenger.HandleMsg(msg);
    return 0;
}
