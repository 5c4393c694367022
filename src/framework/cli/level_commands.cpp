/*
 * Serves set and get commands for levels with one handler each, driven by a constant entry that
 * arrives through the command's data pointer. The entry supplies the functions that read and write
 * one level, the choice between two name sets, and the log and reply texts, so the handlers hold
 * no code for a particular level. Setting turns a name into a number and stores it; getting turns
 * the stored number into a name and replies with it. The handlers keep no state of their own.
 */
#include "framework/cli/level_commands.h"

#include <atomic>

#include <string>

#include "framework/cli/cli_json.h"
#include "framework/cli/cli_server.h"
#include "framework/cli/level_names.h"
#include "framework/config/log_settings.h"
#include "framework/logger.h"
#include "platform/rix/workflow_util.h"
#include "platform/runtime/log_level.h"

namespace zem::Korvel {
namespace {

int ReadAgentLevel() {
    return Logger::logLevel;
}
void WriteAgentLevel(int level) {
    ::SetLogLevel(level);
}

// The atomic's address is a template argument, so each library level gets its own function, whose
// plain address fits the read pointer of LevelFamily. The variable must therefore have static
// storage.
template <std::atomic<int>* Level>
int ReadLibLevel() {
    return Level->load();
}
template <std::atomic<int>* Level>
void WriteLibLevel(int level) {
    *Level = level;
}

int ReadTraceLevel() {
    return static_cast<int>(rix::WorkflowUtil::GetTraceLevel());
}
void WriteTraceLevel(int level) {
    // The narrowing loses nothing for what HandleSetLevel passes: TraceLevelFromName yields 0 to
    // 4, and its -1, which would become 255 here, is filtered out before the write.
    rix::WorkflowUtil::SetTraceLevel(static_cast<uint8_t>(level));
}

std::string NameOf(const LevelFamily& family, int level) {
    return family.traceNames ? TraceLevelToName(level) : ::LogLevelToName(level);
}

// The name sets number the same word differently: "warn" is 1 as a trace level but 3 as a log
// level, so an entry's traceNames must match the variable its functions access.
int NumberOf(const LevelFamily& family, const std::string& name) {
    return family.traceNames ? TraceLevelFromName(name) : LogLevelFromName(name);
}

}  // namespace

const LevelFamily kAgentLogLevel = {
    false,       ReadAgentLevel, WriteAgentLevel, "log level", "Setting Korvel logging level from ",
    "log level", nullptr};
const LevelFamily kMetricsLogLevel = {false,
                                      ReadLibLevel<&metrics::library_log_level>,
                                      WriteLibLevel<&metrics::library_log_level>,
                                      "metrics log level",
                                      "Setting Korvel metrics logging level from ",
                                      "metrics log level",
                                      "Current Korvel metrics logging level is: "};
const LevelFamily kNetLogLevel = {false,
                                  ReadLibLevel<&net::library_log_level>,
                                  WriteLibLevel<&net::library_log_level>,
                                  "net log level",
                                  "Setting Korvel net logging level from ",
                                  "net log level",
                                  "Current Korvel net logging level is: "};
const LevelFamily kRpcLogLevel = {false,
                                  ReadLibLevel<&rpc::library_log_level>,
                                  WriteLibLevel<&rpc::library_log_level>,
                                  "rpc log level",
                                  "Setting Korvel rpc logging level from ",
                                  "rpc log level",
                                  "Current Korvel rpc logging level is: "};
// The one entry that uses trace names. Its null set subject makes HandleSetLevel skip the log
// line, while HandleGetLevel still writes its own.
const LevelFamily kRixTraceLevel = {
    true,          ReadTraceLevel, WriteTraceLevel, nullptr, "Setting Korvel trace level from ",
    "trace level", nullptr};
// Distinct from the trace level above, though both belong to rix: this one takes log-level names,
// so "fatal" and "error" are known here and unknown there.
const LevelFamily kRixLogLevel = {false,
                                  ReadLibLevel<&rix::library_log_level>,
                                  WriteLibLevel<&rix::library_log_level>,
                                  "workflow tracing log level",
                                  "Setting Korvel workflow tracing logging level from ",
                                  "workflow tracing log level",
                                  nullptr};
const LevelFamily kHviaLogLevel = {false,
                                   ReadLibLevel<&hvia::library_log_level>,
                                   WriteLibLevel<&hvia::library_log_level>,
                                   "HVIA client lib log level",
                                   "Setting Korvel HVIA client lib logging level from ",
                                   "HVIA client lib log level",
                                   nullptr};
const LevelFamily kSmartNICDemuxLogLevel = {false,
                                            ReadLibLevel<&smartnic::demux::library_log_level>,
                                            WriteLibLevel<&smartnic::demux::library_log_level>,
                                            "SmartNIC demux lib log level",
                                            "Setting Korvel SmartNIC demux lib logging level from ",
                                            "SmartNIC demux lib log level",
                                            "Current Korvel SmartNIC demux lib logging level is: "};

void HandleSetLevel(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data) {
    const LevelFamily& family = *static_cast<const LevelFamily*>(data);
    // argv[1] is read without looking at argc, so the command's row must demand at least one
    // argument.
    const std::string requested = argv[1];
    // Read before the write, because the reply names the old level.
    const std::string current = NameOf(family, family.read());
    const int level = NumberOf(family, requested);

    // Comes before the name is judged, so a request with an unknown name is logged too.
    if (family.setSubject != nullptr) {
        ZEM_LOG(LOG_LEVEL_INFO, "framework")
            .put("CliServer: setting %s from %s to %s", family.setSubject, current.c_str(),
                 requested.c_str());
    }
    std::string reply = family.setReplyPrefix + current + " to " + requested;
    // With the metrics level at "info", the argument "debug" gives 5 and the reply "Setting Korvel
    // metrics logging level from info to debug successfully". The argument "verbose" gives -1,
    // stores nothing and ends the reply in "to verbose failed".
    if (level != -1) {
        family.write(level);
        reply += " successfully";
    } else {
        reply += " failed";
    }
    server.Reply(conn, reply);
}

void HandleGetLevel(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data) {
    const LevelFamily& family = *static_cast<const LevelFamily*>(data);
    const std::string current = NameOf(family, family.read());
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("CliServer: getting %s %s", family.getSubject, current.c_str());
    // A prefix selects a text reply, such as "Current Korvel net logging level is: warn"; null
    // selects the JSON object.
    if (family.getReplyPrefix == nullptr) {
        ReplyLevelJson(server, conn, current);
    } else {
        server.Reply(conn, family.getReplyPrefix + current);
    }
}

void ReplyLevelJson(CliServer& server, unixctl_conn* conn, const std::string& name) {
    server.Reply(conn, LevelJsonText(name));
}

}  // namespace zem::Korvel
