#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/olk/profile_update.h"

namespace zem::tarndb {
class TarnDbClientInterface;
}

namespace zem::olk {

// The profile service: keeps the effective configuration profiles of the host's entities
// and tells registered callbacks when they change. Callbacks run on the service's own
// thread, one at a time, never under the service's lock (they may call the service again).
// Every member may be called from any thread except from inside a callback for Stop.
// The effective profiles are learned through SetEffectiveProfiles, which the test or the
// simulated host calls in place of the configuration database's profile tables.
class OLKService {
  public:
    // `db` may be empty (a node without a configuration database): the service then has no
    // profiles, Start fails and queries find nothing.
    explicit OLKService(boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db);
    // Stops the service.
    ~OLKService();

    OLKService(const OLKService&) = delete;
    OLKService& operator=(const OLKService&) = delete;

    // Starts the delivery thread and sends every registration that asked for it a full
    // sync; the first Start also subscribes to the database's EFFECTIVE_PROFILES objects (monitor
    // module kDatabaseModuleId) and reads those already there. Returns false without a database
    // client; true when running (also when already).
    bool Start();

    static constexpr uint32_t kDatabaseModuleId = 41;
    // Stops the delivery thread; deliveries not yet made are dropped. Registrations stay.
    void Stop();
    bool IsRunning() const;

    // Registers `callback` for changes of the profile types `profileTypes` on entities of
    // `entityType`. With `fullSync`, the callback first receives the complete current set
    // (at Start, or at once when already running). Returns the registration's id (> 0), or
    // 0 when the callback is empty.
    int RegisterProfileCallback(ProfileUpdateCallback callback, int entityType,
                                const std::vector<int>& profileTypes, bool fullSync = true);
    // Removes a registration; false when the id is unknown. A delivery already under way
    // still completes.
    bool UnregisterProfileCallback(int registrationId);

    // Appends one update per entity of `entityType` that has profiles of `profileType`
    // (old profiles empty, new profiles the current ones). Returns true when it appended
    // at least one; false when there is none, the service is not running or has no database.
    bool QueryEffectiveProfiles(int entityType, int profileType, std::vector<ProfileUpdate>& out) const;

    // Control: replaces the entity's profiles of one type (an empty list removes them) and
    // queues an update to every registration of that entity type and profile type. Returns
    // false (and changes nothing) without a database client.
    bool SetEffectiveProfiles(int entityType, const std::string& entityId, int profileType,
                              std::vector<ProfilePtr> profiles);

    // Control: waits until every queued delivery has been made (or dropped); false when
    // that did not happen within `timeout`.
    bool WaitForDeliveries(std::chrono::milliseconds timeout) const;

    // One monitor update of an EFFECTIVE_PROFILES object (a put sets the profiles, a removal
    // clears them). An object that does not parse is logged and dropped.
    void OnDatabaseUpdate(const std::string& newValue, const std::string& oldValue);

  private:
    struct Registration {
        ProfileUpdateCallback callback;
        int entityType = 0;
        std::vector<int> profileTypes;
        bool fullSync = true;
    };
    struct Delivery {
        int registrationId = 0;
        std::vector<ProfileUpdate> updates;
        bool fullSync = false;
    };
    // (entity type, entity id, profile type) -> profiles
    using ProfileKey = std::tuple<int, std::string, int>;

    std::vector<ProfilePtr> ProfilesOfLocked(int entityType, const std::string& entityId,
                                             const std::vector<int>& types) const;
    Delivery FullSyncLocked(int registrationId, const Registration& reg) const;
    void Run();
    void Subscribe();

    const boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool running_ = false;
    bool busy_ = false;  // a callback is running
    std::thread thread_;
    int nextId_ = 1;
    std::map<int, Registration> registrations_;
    std::map<ProfileKey, std::vector<ProfilePtr>> profiles_;
    std::deque<Delivery> queue_;
    // Lets the database's callbacks outlive this object: they run only while `alive` is set.
    struct Alive {
        std::mutex mu;
        OLKService* self = nullptr;
    };
    std::shared_ptr<Alive> alive_;
    bool subscribed_ = false;  // under mu_
};

}  // namespace zem::olk
