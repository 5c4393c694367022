#include "framework/cli/failover_arguments.h"

#include <cstring>

namespace zem::Korvel {

std::string FailoverArgumentError(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        const char* bad = strpbrk(arg, kFailoverForbiddenChars);
        if (bad != nullptr) {
            return "simulate-snic-failover: argument " + std::to_string(i) + " contains '" +
                   std::string(1, *bad) + "', which is not allowed";
        }
    }
    return std::string();
}

}  // namespace zem::Korvel
