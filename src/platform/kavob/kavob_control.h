// Scripts and reads the model behind the router-library stand-in (kavob.h), for tests and the
// simulated host. Every member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct KavobPlumbedPort {
    std::string portName;
    std::string vmac;
    std::string teaming;
    std::string uplinks;
    int32_t ecmpMode = 0;
};

class KavobControl {
  public:
    // The switch's router MAC ("aa:bb:..." text); an empty text removes it (ENOENT).
    static void SetRouterMac(const std::string& dvsId, const std::string& mac);
    // The next GetVMAC of the switch fails with this errno (0 clears).
    static void FailGetVmac(const std::string& dvsId, int err);
    // Plumbing or unplumbing the switch fails until cleared.
    static void FailPlumb(const std::string& dvsId, bool fail);
    static void FailUnplumb(const std::string& dvsId, int code);
    // The next `checks` deletion checks report pending; a non-zero `failure` makes every check
    // fail with it instead.
    static void SetPendingDeletions(int checks, int failure = 0);

    static std::optional<KavobPlumbedPort> Plumbed(const std::string& dvsId);
    // Every call in order: "GetVMAC dvs", "Plumb dvs vmac teaming uplinks ecmp", "UnPlumb dvs",
    // "Check".
    static std::vector<std::string> Calls();
    static void Reset();
};
