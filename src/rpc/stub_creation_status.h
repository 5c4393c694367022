// zem::rpc::StubCreationStatus: the outcome a stub-creation callback receives.
#pragma once

#include <cstdint>

namespace zem::rpc {

enum StubCreationStatus : int32_t {
    STUB_CREATION_SUCCESS = 0,
    STUB_CREATION_FAILURE = 1,
};

}  // namespace zem::rpc
