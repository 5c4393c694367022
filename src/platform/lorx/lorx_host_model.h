// The switches of the simulated host's model: the JSON file named by ZEM_HOST_MODEL, which the
// management-API helper "zemaLumo.py" fills ("switches": id -> {"name", "status", ...}). Each
// switch of the file exists in the library with its status host property; a switch that the
// file made and no longer lists is gone. Internal to the library.
#pragma once

#include <map>
#include <string>

#include "platform/lorx/lorx_model.h"

namespace lorx {

inline constexpr const char* kHostModelEnv = "ZEM_HOST_MODEL";

// Brings `switches` in line with the file when it changed since the last call; the caller holds
// the model's mutex. A missing or unreadable file changes nothing.
void SyncHostModel(std::map<std::string, Switch>& switches);

}  // namespace lorx
