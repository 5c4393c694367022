// QueryDvsNames: the helper's map from host-switch uuid to switch name ("queryDvsNames"), used
// by the tunnel-endpoint recovery and admin-state tasks and by the router-port disconnect.
//
// Threads: any thread that may talk to the helper (its link serialises the commands).
#pragma once

#include <map>
#include <string>

namespace zem::zema {

// Switch uuid to switch name.
using DvsNameMap = std::map<std::string, std::string>;

// The entries of a "queryDvsNames" reply: "ok;" and then "uuid|name" entries separated by ";".
// False (and an empty map) when the reply does not begin with "ok;"; an entry that is not
// exactly two "|" parts is logged and skipped; a later entry for a uuid replaces an earlier one.
bool ParseDvsNamesReply(const std::string& reply, DvsNameMap& names);

// Asks the helper for the names of `uuidText` (each uuid followed by ","). Empty when the helper
// failed or answered out of grammar (logged with its reply).
DvsNameMap QueryDvsNames(const std::string& uuidText);

}  // namespace zem::zema
