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

// A command as registered. A server copies its rows, but the library keeps the usage text of a
// command's first registration for the life of the process, and handlers receive `data`
// unchanged: the texts and the data a row points at must live as long as the process (string
// literals and objects of static storage).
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
