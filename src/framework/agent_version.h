// The agent's version: what its daemon-health service reports (DaemonHealth.Echo) and what the
// CLI's "version" answers. Constants only.
#pragma once

namespace zem {

inline constexpr unsigned kAgentVersionMajor = 2;
inline constexpr unsigned kAgentVersionMinor = 3;
inline constexpr const char* kAgentVersionText = "2.3";

}  // namespace zem
