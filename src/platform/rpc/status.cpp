#include "platform/rpc/status.h"

#include "platform/rpc/log_level.h"

namespace zem::rpc {

int32_t library_log_level = 3;

std::string Status::ToString() const {
    if (message_.empty()) return std::to_string(code_);
    return std::to_string(code_) + ": " + message_;
}

}  // namespace zem::rpc
