#pragma once

#include <string>
#include <vector>

// One SmartNIC of the host, as the SmartNIC utility knows it.
struct SmartNICIdentity {
    std::string id;         // the SmartNIC id used by the agent and the management plane
    std::string ip;         // its management address
    std::string ulvoId;     // the host OS's id of the device
    std::string dvsSnUuid;  // the id under which the distributed switch names it
};

// Scripts the record behind SNUtil, for tests and for the simulated host. Once a setter has
// been called, SNUtil::Init no longer reads the configuration file, so a component that calls
// Init itself still sees the scripted values. Every member may be called from any thread.
class SNUtilControl {
  public:
    // The SmartNIC configuration file read by SNUtil::Init. One setting per line, "#" starts a
    // comment:
    //   persona=<1|2|3>
    //   host_uuid=<uuid>
    //   smartnic=<id>,<ip>,<ulvo id>,<dvs smartnic uuid>
    static constexpr const char* kDefaultConfigPath = "/etc/tarvex/zem-korvel/smartnic.conf";

    static void SetConfigPath(const std::string& path);
    static void SetNodePersona(int persona);
    static void SetSNHostUUID(const std::string& uuid);
    static void SetSmartNICs(const std::vector<SmartNICIdentity>& smartNICs);
    static std::vector<SmartNICIdentity> GetSmartNICs();

    // How many times SNUtil::Init has run since the last Reset.
    static int InitCount();

    // Back to the state of a fresh process: nothing scripted, not initialised, default path.
    static void Reset();
};
