// The operator's "simulate-snic-failover" and "zema/migration" with arbitrary arguments, through
// the rows' own handlers as the agent registers them, on an agent without a SmartNIC manager or
// a host-switch manager. The first byte picks the row; the rest are NUL-separated words (four
// for the failover, as the library ensures; up to two for the migration). Every word list gets
// exactly one reply, and failover arguments that are accepted hold nothing that could change
// the helper command they reach.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/zema/core/zema_cli.h"
#include "framework/cli/cli_command.h"
#include "framework/cli/cli_server.h"
#include "framework/logger.h"

namespace {

// Counts replies instead of writing them to a connection.
class CountingServer : public zem::Korvel::CliServer {
  public:
    CountingServer() : CliServer("/nonexistent/zema-cli-rows-fuzz") {}
    void Reply(unixctl_conn*, const std::string&) override {
        ++replies;
        lastAccepted = true;
    }
    void ReplyError(unixctl_conn*, const std::string&) override {
        ++replies;
        lastAccepted = false;
    }
    int replies = 0;
    bool lastAccepted = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::Korvel;
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    static boost::intrusive_ptr<CountingServer> server = [] {
        boost::intrusive_ptr<CountingServer> s(new CountingServer());
        RegisterZemaCliCommands(*s, "/nonexistent/zema.json");
        return s;
    }();
    if (size == 0) return 0;
    const bool failover = data[0] % 2 == 0;
    const char* name = failover ? "simulate-snic-failover" : "zema/migration";
    const CliCommand* row = server->TableRow(name);
    if (row == nullptr) __builtin_trap();
    std::vector<std::string> words = {name};
    std::string word;
    for (size_t i = 1; i < size && words.size() < 8; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    // The library hands a row only an argument count in its range.
    const size_t count = words.size() - 1;
    const size_t wanted = count < static_cast<size_t>(row->minArgs)   ? static_cast<size_t>(row->minArgs)
                          : count > static_cast<size_t>(row->maxArgs) ? static_cast<size_t>(row->maxArgs)
                                                                      : count;
    words.resize(wanted + 1, "x");
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    const int before = server->replies;
    row->handler(*server, nullptr, static_cast<int>(argv.size()), argv.data(), row->data);
    if (server->replies != before + 1) __builtin_trap();
    if (failover && server->lastAccepted) {
        for (size_t i = 1; i < words.size(); ++i) {
            for (char c : words[i]) {
                const unsigned char u = static_cast<unsigned char>(c);
                if (std::strchr("|();,", c) != nullptr || u < 0x20 || u >= 0x7f) __builtin_trap();
            }
        }
    }
    return 0;
}
