#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvex::zem::tarndb {
class ProfileMsg;
}

namespace zem::olk {

// Entity types to which profiles apply.
enum EntityType : int {
    ENTITY_LOGICAL_SWITCH_PORT = 1,
    ENTITY_TRANSPORT_NODE = 2,
    ENTITY_VM = 3,
};

// A profile as stored in the configuration database. Shared and immutable once published.
using ProfilePtr = std::shared_ptr<const tarvex::zem::tarndb::ProfileMsg>;

// One change of one entity's effective profiles, limited to the profile types of the
// registration (or query) it is delivered for. An empty `newProfiles` means the entity has
// no such profile any more.
struct ProfileUpdate {
    int entityType = 0;
    std::string entityId;
    std::vector<ProfilePtr> oldProfiles;
    std::vector<ProfilePtr> newProfiles;
};

// Receives profile updates; `fullSync` true means the list is the complete current set.
using ProfileUpdateCallback = std::function<void(const std::vector<ProfileUpdate>&, bool fullSync)>;

}  // namespace zem::olk
