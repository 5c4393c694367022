// The in-memory model of the host's distributed switches behind the stand-in
// "liblorxPublic.so": switches with their ports, port properties, host and global properties,
// and the fault plan and call log of the control interface. Internal to the library; callers use
// lorx_public.h and lorx_control.h.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lorx {

struct Value {
    std::string bytes;
    uint32_t flags = 0;
};
using PropMap = std::map<std::string, Value>;

struct Port {
    PropMap props;
    bool persistent = false;  // posted with event 22: survives a host restart
};

struct Switch {
    std::string alias;
    std::map<std::string, Port> ports;
    PropMap hostProps;
    PropMap globalProps;
};

// The serialised form of a property container (and of a port's state): "LXD1", u32 count, then
// per property u32 name length, name, u32 flags, u32 value length, value; any zero bytes may
// follow. Little-endian host order.
std::string SerializeProps(const PropMap& props);
// False when the bytes are not a whole container followed only by zero bytes.
bool DeserializeProps(const void* data, size_t len, PropMap& out);

class Model {
  public:
    static Model& Get();

    // Counts the call, logs it and says whether the fault plan fails it (status in *status).
    bool Enter(const char* function, const std::string& args, uint32_t* status);

    // Runs one control command; the reply's first line is "ok" or "error: ...".
    std::string Command(const std::string& line);

    std::mutex mutex;
    std::map<std::string, Switch> switches;
    std::vector<std::pair<std::string, std::string>> loaded;  // DVSState_* loaded config: id, alias

  private:
    struct Fault {
        uint64_t from = 0;
        uint64_t count = 0;  // 0 = every call from `from` on
        uint32_t status = 0;
        uint64_t seen = 0;
        // When set, only calls whose arguments begin with these words count (and fail).
        std::string match;
    };
    std::map<std::string, std::vector<Fault>> faults_;
    std::vector<std::string> calls_;
    bool logCalls_ = true;
};

}  // namespace lorx
