// The send step of the multiplexer configuration: the push and the health report are
// OVSecUtil's (ovsec_util.h); the feeders' results go to the health reporter from here.
#pragma once

#include <cstdint>
#include <string>

#include "app/ctxteng/ovsec_util.h"

namespace Ctxt {

// Reports a configuration feeder's result to the context-engine health reporter.
void ReportContextError(int32_t code, const std::string& text);

}  // namespace Ctxt
