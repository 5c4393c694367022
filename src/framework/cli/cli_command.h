// One row of the CLI server's command table: what the unixctl library is told at
// registration and which of the agent's handlers answers the command.
#pragma once

struct unixctl_conn;

namespace zem::Korvel {

class CliServer;

// When a row is registered by a server.
enum class CliRegistration {
    kAlways,        // on every node
    kSmartNICHost,  // only when the node persona is 1 (a host with SmartNICs)
};

// An agent handler. It runs on the server's loop thread, answers exactly once through
// server.Reply or server.ReplyError, and may rely on the library having checked the
// argument count: argv[0] is the command name, argv[1] .. argv[argc - 1] its arguments.
// `data` is the row's data pointer.
using CliHandler = void (*)(CliServer& server, unixctl_conn* conn, int argc, const char* argv[],
                            const void* data);

// A command as registered. Rows live in static storage for the life of the process: the
// library keeps a pointer to each row as the command's extra argument.
struct CliCommand {
    const char* name;
    const char* usage;  // shown by "list-commands"; "" for none
    int minArgs;        // argument count bounds, the command name not counted
    int maxArgs;
    CliRegistration when;
    CliHandler handler;
    const void* data;  // handed to the handler unchanged; may be null
};

}  // namespace zem::Korvel
