// The CLI's level commands: pairs of "set/..." and "get/..." commands over one level each
// (the agent's own log level, the platform libraries' log levels, the workflow-trace level).
// The handlers run on the CLI server's loop thread; the levels are plain integers that other
// threads read without synchronisation and see either the old or the new value.
#pragma once

#include "framework/cli/cli_command.h"

namespace zem::Korvel {

// One level as the CLI sees it: how to read and write it, which names it takes, and the texts
// of its two commands.
struct LevelFamily {
    bool traceNames;             // trace-level names ("off", "warn", ...) instead of log-level names
    int (*read)();               // the current level
    void (*write)(int);          // stores a known level
    const char* setSubject;      // "CliServer: setting <subject> from %s to %s"; null: no line
    const char* setReplyPrefix;  // followed by "<old> to <arg> successfully|failed"
    const char* getSubject;      // "CliServer: getting <subject> %s"
    const char* getReplyPrefix;  // followed by the name; null: reply {"level": name}
};

extern const LevelFamily kAgentLogLevel;
extern const LevelFamily kMetricsLogLevel;
extern const LevelFamily kNetLogLevel;
extern const LevelFamily kRpcLogLevel;
extern const LevelFamily kRixTraceLevel;
extern const LevelFamily kRixLogLevel;
extern const LevelFamily kHviaLogLevel;
extern const LevelFamily kSmartNICDemuxLogLevel;

// "set/...": `data` is the LevelFamily. Logs the family's set line at info, stores the level
// named by argv[1] when the name is known, and always answers a success reply that ends in
// " successfully" or, for an unknown name (level unchanged), " failed".
void HandleSetLevel(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data);

// "get/...": `data` is the LevelFamily. Logs the family's get line at info and replies the
// current level's name, as text or as {"level": name}; a level without a name reads as "".
void HandleGetLevel(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data);

// Replies {"level": name} as the success reply.
void ReplyLevelJson(CliServer& server, unixctl_conn* conn, const std::string& name);

}  // namespace zem::Korvel
