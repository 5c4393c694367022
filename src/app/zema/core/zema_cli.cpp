#include "app/zema/core/zema_cli.h"

#include "app/zema/common/options.h"
#include "framework/cli/cli_command.h"
#include "framework/logger.h"

namespace zem::Korvel {
namespace {

void HandleReloadOptions(CliServer& server, unixctl_conn* conn, int, const char*[], const void* path) {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("CliServer: reloading zema options from file");
    const std::string error = CliReloadOptions(static_cast<const char*>(path));
    if (error.empty()) {
        server.Reply(conn, "Reloaded zema options from file");
    } else {
        server.ReplyError(conn, error);
    }
}

constexpr CliCommand kReloadOptions = {"zema/reload_options", "",     0, 0, CliRegistration::kAlways,
                                       HandleReloadOptions,   nullptr};

}  // namespace

std::string CliReloadOptions(const std::string& path) {
    return zema::ReloadOptions(path);
}

bool RegisterZemaCliCommands(CliServer& server, const char* optionsPath) {
    CliCommand row = kReloadOptions;
    row.data = optionsPath;
    return server.AddCommand(row);
}

}  // namespace zem::Korvel
