// The check that keeps the management plane's strings from changing a helper command: the
// helper's command grammar separates fields with "|", joins keys and values with "=", lists with
// ",", records with ";" and pairs with "~", and ends at ")". An id, name, device or address of a
// host configuration that holds one of them is refused before the first command is sent.
//
// Threads: pure functions.
#pragma once

#include <string>

#include "proto/switching.pb.h"

namespace zem::zema {

// The characters no value placed in a helper command may hold.
inline constexpr const char* kHelperSeparators = "|,;~=)";

// Whether `value` holds a helper separator.
bool HasHelperSeparator(const std::string& value);

// The empty text when every id, name, device and tunnel-endpoint value of `msg` is free of
// helper separators; otherwise the refusal text, naming the first offending field
// ("host_switches[0].vteps[1].device_name").
std::string FindUnsafeHelperValue(const tarvex::zem::switching::HostConfigMsg& msg);

}  // namespace zem::zema
