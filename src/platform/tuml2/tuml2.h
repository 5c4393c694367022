// The overlay kernel module's library: C calls on the module's kernel NICs, the switch name
// first; 0 on success, else non-zero with the reason in errno. Callers may call from any thread.
#pragma once

#include <stdint.h>

#include <string>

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
}

namespace tuml2 {

// Tests: read the host model from `path` instead of $ZEM_HOST_MODEL ("" goes back to it).
void SetHostModelPath(const std::string& path);

}  // namespace tuml2
