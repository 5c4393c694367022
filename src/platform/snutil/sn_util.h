#pragma once

#include <cstdint>
#include <string>

// The node's SmartNIC role and the identities of its SmartNICs. Plain functions over one
// process-wide record; every member may be called from any thread. The record is filled by
// Init from the SmartNIC configuration file (see SNUtilControl), or scripted by a test.
class SNUtil {
  public:
    // Node personas returned by GetNodePersona.
    static constexpr int kPersonaUnknown = 0;
    static constexpr int kPersonaHostWithSmartNICs = 1;
    static constexpr int kPersonaSmartNIC = 2;
    static constexpr int kPersonaRegularHost = 3;

    // Prepares the library: reads the SmartNIC configuration file unless a test has scripted
    // the record. May be called any number of times; a missing file means a regular host.
    // Returns false when the file exists but cannot be read or holds a malformed line (the
    // valid lines still apply).
    static bool Init();

    // 1 host with SmartNICs, 2 running on a SmartNIC, 3 regular host; 0 (none of these) when
    // neither Init nor a test has set the record.
    static int GetNodePersona();

    // On a host with SmartNICs, how many SmartNICs it has; 0 otherwise.
    static uint32_t GetNumSmartNICs();

    // On a SmartNIC, the uuid of the host that carries it; empty when unknown.
    static std::string GetSNHostUUID();

    // The SmartNIC id of the SmartNIC that has the management address `ip`; empty when none.
    static std::string GetSNUUIDFromIP(const std::string& ip);

    // The host OS's id of the SmartNIC that the switch knows as `dvsSnUuid`; empty when none.
    static std::string GetUlvoSNUUIDFromDvsSnUuid(const std::string& dvsSnUuid);
};
