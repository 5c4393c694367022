// The agent's XML configuration file and the settings taken from it at start-up. The two trees
// are process-wide: filled once by LoadAgentConfig on the main thread before any component
// exists, then only read (the provider, the metrics collector, the bring-up).
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace zem {

constexpr const char* kAgentConfigPath = "/etc/tarvex/zem-korvel/zem-korvel.xml";

// The whole parsed configuration file.
boost::property_tree::ptree& ConfigurationTree();

// A copy of the file's "config.korvel" sub-tree; the provider and the metrics collector are
// built from it.
boost::property_tree::ptree& AgentConfiguration();

// Loads the configuration file at `path` and applies it, in order: parses the file (comments
// dropped, whitespace trimmed) and keeps "config.korvel"; sets the agent and library log levels
// and the console switch; opens syslog as "zem-korvel" and logs the build number; sets the
// tracing levels; sets the RPC listeners' connection bound ("rpc.maxConnections", default 64; a
// value that is not a number from 1 to 65536 is logged and the default kept); stores the
// eighteen application switches (with their node conditions, so Util::LoadPlatformInfo must
// have run). Other absent or unconvertible keys take their defaults.
// Returns 0, or -1 when the file cannot be read or parsed or has no "config.korvel": then an
// OPS00001 error line is logged, the failure text is written to standard output, and nothing
// of the file is applied.
int LoadAgentConfig(const std::string& path = kAgentConfigPath);

}  // namespace zem
