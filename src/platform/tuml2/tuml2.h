// The overlay kernel module's library: C calls on the module's kernel NICs, the switch name
// first; 0 on success, else non-zero with the reason in errno. Callers may call from any thread.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

extern "C" {

// The record a kernel NIC's handle points to; the endpoint id is the u16 at byte offset 4.
struct Tuml2Braknic {
    uint32_t flags;
    uint16_t endpointId;
    uint16_t reserved;
    char device[32];
};

// Looks up kernel NIC `device` of switch `switchName`; on 0 `*handle` holds a record that the
// caller gives back with TUML2BRAK_ReleaseBraknic. ENOENT when the module does not know it.
int TUML2BRAK_GetBraknic(const char* switchName, const char* device, int a, int b, int c, void** handle);
int TUML2BRAK_ReleaseBraknic(void* handle);

// TEP high availability of switch `switchName`, one setting per call.
int TUML2BRAK_SetTEPHA(const char* switchName, uint8_t enabled);
int TUML2BRAK_SetTEPHAAutoRecover(const char* switchName, uint8_t autoRecover);
int TUML2BRAK_SetTEPHAAutoRecoverStartTime(const char* switchName, uint16_t startTime);
int TUML2BRAK_SetTEPHAAutoRecoverBackoff(const char* switchName, uint32_t backoff);
int TUML2BRAK_SetTEPHATimeout(const char* switchName, uint8_t timeout);
// Recovers kernel NIC `device` of the switch, or sets its admin state (1 up, 0 down, -1 unknown).
int TUML2BRAK_TEPHARecoverBraknic(const char* switchName, const char* device, int flags);
int TUML2BRAK_SetBraknicState(const char* switchName, const char* device, int flags, int state);
}

namespace tuml2 {

// Tests: read the host model from `path` instead of $ZEM_HOST_MODEL ("" goes back to it).
void SetHostModelPath(const std::string& path);

// The TEP HA settings of one switch as the module received them (absent: never set).
struct TepHaSettings {
    std::optional<uint8_t> enabled;
    std::optional<uint8_t> autoRecover;
    std::optional<uint16_t> autoRecoverStartTime;
    std::optional<uint32_t> autoRecoverBackoff;
    std::optional<uint8_t> timeout;
};

// Scripts and reads the module's state behind the C calls, for tests and the simulated host.
// Kernel NICs added here exist besides those of the host model. Any thread.
class Tuml2Control {
  public:
    // Back to a fresh module: no added NICs, settings, failures or call log.
    static void Reset();
    // A kernel NIC of switch `switchName` with its endpoint id, admin state 1.
    static void AddBraknic(const std::string& switchName, const std::string& device, uint16_t endpointId);
    // The `nth` call from now (1 = the next) of `function` (its C name) fails with `err`.
    static void FailCall(const std::string& function, int nth, int err);
    static TepHaSettings Settings(const std::string& switchName);
    // Admin state of a kernel NIC (nullopt: unknown NIC) and how often it was recovered.
    static std::optional<int> BraknicState(const std::string& switchName, const std::string& device);
    static int RecoverCount(const std::string& switchName, const std::string& device);
    // Every call made, in order: the C name and the switch name ("TUML2BRAK_SetTEPHA sw1").
    static std::vector<std::string> Calls();
};

}  // namespace tuml2
