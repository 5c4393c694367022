// The agent's build identity. Safe to call from any thread.
#pragma once

namespace zem {

class BuildInfo {
  public:
    // The build number text ("25145108"); a static string.
    static const char* c_str();
};

}  // namespace zem
