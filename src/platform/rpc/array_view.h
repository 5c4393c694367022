// The byte view the RPC library hands payloads over in (zem::array_view of the
// run-time layer).
#pragma once

#include "platform/runtime/array_view.h"
