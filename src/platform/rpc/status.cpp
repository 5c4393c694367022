/*
 * Turns a status into text; without a message no colon follows the code.
 */
#include "platform/rpc/status.h"

namespace zem::rpc {

std::string Status::ToString() const {
    if (message_.empty()) return std::to_string(code_);
    return std::to_string(code_) + ": " + message_;
}

}  // namespace zem::rpc
