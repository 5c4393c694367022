// Hands arbitrary bytes to the offload and VTEP steps as the helper's reply: the first byte picks
// the command (the switch-name query, the passthrough-vNIC check, the enabled-state query); the
// rest is the reply line. Every piece count and separator must end in a map, a found list or an
// error text, never a read out of range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_smartnic.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/query_dvs_names.h"
#include "framework/logger.h"
#include "tests/fixtures/lumo_canned_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::zema;
    zem::Logger::logLevel = 0;
    if (size == 0 || size > 65536) return 0;
    static zem::test_support::NoSleepUlvoClock clock;
    zem::test_support::CannedLumoReply canned(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                                              &clock);
    if (canned.lumo() == nullptr) return 0;
    HostConfigRealisationSlots().lumo = canned.lumo();
    HostConfigRealisationSlots().clock = &clock;
    switch (data[0] % 3) {
        case 0: {
            const DvsNameMap names = QueryDvsNames("hs-a,hs-b,");
            for (const auto& [id, name] : names) {
                if (id.find(';') != std::string::npos || name.find('|') != std::string::npos)
                    __builtin_trap();
            }
            break;
        }
        case 1: {
            std::string found, error;
            if (CheckYOXVNICsOnDeletedDVSes({"hs-a", "hs-b"}, found, error) && !error.empty())
                __builtin_trap();
            break;
        }
        default: {
            HostConfigTaskUlvo task;
            std::string error;
            FetchHostSwitchSmartNICEnabledInfo(task, error);
            break;
        }
    }
    HostConfigRealisationSlots().lumo = nullptr;
    return 0;
}
