/*
 * Keeps the effective profiles of entities in a map and turns changes into queued deliveries for
 * the matching registrations. Changes arrive from the database through Subscribe and
 * OnDatabaseUpdate, or directly through SetEffectiveProfiles, which stores them and queues old and
 * new views. Run, on its own thread, takes deliveries off the queue in order and calls the
 * callbacks with the lock released. One mutex guards the map, the registrations and the queue; one
 * condition variable serves both that thread and WaitForDeliveries, hence notify_all.
 */
#include "platform/olk/olk_service.h"

#include <algorithm>
#include <exception>
#include <set>

#include "platform/olk/olk_log_level.h"
#include "platform/runtime/platform_log.h"
#include "proto/tarndb.pb.h"
#include "tarndb/tarndb_client_interface.h"

namespace zem::olk {

namespace {

#define OLK_LOG(level, ...) ZEM_PLATFORM_LOG(zem::olk::library_log_level, level, "zem-olk", __VA_ARGS__)

bool Contains(const std::vector<int>& v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

OLKService::OLKService(boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db)
    : db_(std::move(db)), alive_(std::make_shared<Alive>()) {
    alive_->self = this;
}

OLKService::~OLKService() {
    {
        // Taking this mutex waits for a database callback that is inside OnDatabaseUpdate; later
        // ones find self null. Only then may the members go away.
        std::lock_guard<std::mutex> guard(alive_->mu);
        alive_->self = nullptr;
    }
    Stop();
}

void OLKService::OnDatabaseUpdate(const std::string& newValue, const std::string& oldValue) {
    // A removal carries no new value, so the old one is parsed to learn which entity and profile
    // type to clear; the empty list then erases the entry.
    const bool removed = newValue.empty();
    tarvex::zem::tarndb::EffectiveProfilesMsg object;
    if (!object.ParseFromString(removed ? oldValue : newValue) || !object.has_entity_id()) {
        OLK_LOG(zem::LOG_LEVEL_ERROR,
                "effective profiles of %zu bytes from the database do not parse, dropped",
                (removed ? oldValue : newValue).size());
        return;
    }
    std::vector<ProfilePtr> profiles;
    if (!removed) {
        for (const auto& p : object.profiles())
            profiles.push_back(std::make_shared<tarvex::zem::tarndb::ProfileMsg>(p));
    }
    SetEffectiveProfiles(object.entity_type(), object.entity_id(), object.profile_type(),
                         std::move(profiles));
}

bool OLKService::Start() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!db_) {
        OLK_LOG(zem::LOG_LEVEL_WARNING, "profile service not started: no configuration database");
        return false;
    }
    if (running_) return true;
    running_ = true;
    // Queued under the same lock that sets running_, so the full syncs come ahead of any update a
    // later change queues.
    for (const auto& [id, reg] : registrations_) {
        if (reg.fullSync) queue_.push_back(FullSyncLocked(id, reg));
    }
    thread_ = std::thread([this] { Run(); });
    OLK_LOG(zem::LOG_LEVEL_INFO, "profile service started with %zu registrations", registrations_.size());
    // The subscription outlives Stop, and changes keep reaching profiles_ while stopped. A second
    // Start must not subscribe again; its full syncs show what changed meanwhile.
    const bool subscribe = !subscribed_;
    subscribed_ = true;
    lock.unlock();
    // The database's callbacks run with its lock held and take ours: never call it under ours.
    if (subscribe) Subscribe();
    return true;
}

void OLKService::Subscribe() {
    namespace db = tarvex::zem::tarndb;
    std::weak_ptr<Alive> alive = alive_;
    auto deliver = [alive](const std::string& newValue, const std::string& oldValue) {
        auto a = alive.lock();
        if (!a) return;
        std::lock_guard<std::mutex> guard(a->mu);
        if (a->self != nullptr) a->self->OnDatabaseUpdate(newValue, oldValue);
    };
    db_->RegisterMonitorCallback(
        kDatabaseModuleId,
        [deliver](const db::MonitorUpdateMsg& update) {
            if (update.object_type() == db::EFFECTIVE_PROFILES)
                deliver(update.new_value(), update.old_value());
        },
        [] {}, 1);
    db::MonitorStatementMsg statement;
    statement.mutable_object()->set_object_type(db::EFFECTIVE_PROFILES);
    statement.set_fetch_values(true);
    if (!db_->ConfigureMonitor({statement}, {}, kDatabaseModuleId, 1)) {
        OLK_LOG(zem::LOG_LEVEL_ERROR, "cannot monitor the effective profiles in the database");
    }
    // The read comes after the monitor is set up, so an object written between the two steps is
    // not missed. Objects read are passed on as puts, with an empty old value.
    db::ObjectRequestMsg request;
    request.set_object_type(db::EFFECTIVE_PROFILES);
    db_->Get(
        {request},
        [deliver](const std::list<db::TypedObjectMsg>& objects, const zem::rpc::Status& status) {
            if (!status.ok()) {
                OLK_LOG(zem::LOG_LEVEL_ERROR, "reading the effective profiles failed: %s",
                        status.ToString().c_str());
                return;
            }
            for (const auto& o : objects) deliver(o.value(), std::string());
        },
        0);
}

void OLKService::Stop() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!running_) return;
        running_ = false;
        if (!queue_.empty()) {
            OLK_LOG(zem::LOG_LEVEL_INFO, "profile service stopping, %zu deliveries dropped", queue_.size());
        }
        queue_.clear();
        // The thread is moved out and joined without the lock, because Run has to take mu_ again
        // after a callback before it can see running_ false and return.
        t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
    cv_.notify_all();
}

bool OLKService::IsRunning() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
}

int OLKService::RegisterProfileCallback(ProfileUpdateCallback callback, int entityType,
                                        const std::vector<int>& profileTypes, bool fullSync) {
    if (!callback) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    // Ids start at 1 and are not reused, which leaves 0 to mean refused and lets Run recognise
    // deliveries of a removed registration.
    int id = nextId_++;
    Registration& reg = registrations_[id];
    reg.callback = std::move(callback);
    reg.entityType = entityType;
    reg.profileTypes = profileTypes;
    reg.fullSync = fullSync;
    if (running_ && fullSync) {
        queue_.push_back(FullSyncLocked(id, reg));
        cv_.notify_all();
    }
    return id;
}

bool OLKService::UnregisterProfileCallback(int registrationId) {
    std::lock_guard<std::mutex> lock(mu_);
    return registrations_.erase(registrationId) > 0;
}

bool OLKService::QueryEffectiveProfiles(int entityType, int profileType,
                                        std::vector<ProfileUpdate>& out) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_ || !db_) return false;
    bool found = false;
    for (const auto& [key, profiles] : profiles_) {
        if (std::get<0>(key) != entityType || std::get<2>(key) != profileType) continue;
        ProfileUpdate u;
        u.entityType = entityType;
        u.entityId = std::get<1>(key);
        u.newProfiles = profiles;
        out.push_back(std::move(u));
        found = true;
    }
    return found;
}

bool OLKService::SetEffectiveProfiles(int entityType, const std::string& entityId, int profileType,
                                      std::vector<ProfilePtr> profiles) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!db_) return false;
    // The old view of every registration is taken before the change.
    std::vector<std::pair<int, std::vector<ProfilePtr>>> before;
    // The views cover all the profile types of a registration, not just the one changed: with
    // types {1, 2} and a change of type 2, both lists also hold the type 1 profiles.
    for (const auto& [id, reg] : registrations_) {
        if (reg.entityType == entityType && Contains(reg.profileTypes, profileType)) {
            before.emplace_back(id, ProfilesOfLocked(entityType, entityId, reg.profileTypes));
        }
    }
    ProfileKey key(entityType, entityId, profileType);
    if (profiles.empty()) {
        profiles_.erase(key);
    } else {
        profiles_[key] = std::move(profiles);
    }
    if (!running_) return true;
    // Old and new are not compared, so setting the same profiles again still queues an update.
    for (auto& [id, old] : before) {
        Delivery d;
        d.registrationId = id;
        ProfileUpdate u;
        u.entityType = entityType;
        u.entityId = entityId;
        u.oldProfiles = std::move(old);
        u.newProfiles = ProfilesOfLocked(entityType, entityId, registrations_[id].profileTypes);
        d.updates.push_back(std::move(u));
        queue_.push_back(std::move(d));
    }
    cv_.notify_all();
    return true;
}

bool OLKService::WaitForDeliveries(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // busy_ covers the time when a delivery has left the queue but its callback has not returned.
    return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

std::vector<ProfilePtr> OLKService::ProfilesOfLocked(int entityType, const std::string& entityId,
                                                     const std::vector<int>& types) const {
    std::vector<ProfilePtr> out;
    // The set removes repeated types and fixes the order: {3, 1, 3} gives the profiles of 1, then
    // those of 3.
    for (int type : std::set<int>(types.begin(), types.end())) {
        auto it = profiles_.find(ProfileKey(entityType, entityId, type));
        if (it != profiles_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
}

OLKService::Delivery OLKService::FullSyncLocked(int registrationId, const Registration& reg) const {
    Delivery d;
    d.registrationId = registrationId;
    d.fullSync = true;
    // An entity with profiles of several wanted types gets one update, as the set holds its id
    // once. With no entity at all the delivery still goes out, with an empty list.
    std::set<std::string> entities;
    for (const auto& [key, profiles] : profiles_) {
        if (std::get<0>(key) == reg.entityType && Contains(reg.profileTypes, std::get<2>(key))) {
            entities.insert(std::get<1>(key));
        }
    }
    for (const auto& entity : entities) {
        ProfileUpdate u;
        u.entityType = reg.entityType;
        u.entityId = entity;
        u.newProfiles = ProfilesOfLocked(reg.entityType, entity, reg.profileTypes);
        d.updates.push_back(std::move(u));
    }
    return d;
}

void OLKService::Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
        cv_.wait(lock, [this] { return !running_ || !queue_.empty(); });
        if (!running_) return;
        Delivery d = std::move(queue_.front());
        queue_.pop_front();
        auto it = registrations_.find(d.registrationId);
        if (it == registrations_.end()) {
            // Skipping may have emptied the queue, so those in WaitForDeliveries must be woken
            // here too.
            cv_.notify_all();
            continue;
        }
        // A copy, since UnregisterProfileCallback may erase the registration while the callback
        // runs unlocked.
        ProfileUpdateCallback cb = it->second.callback;
        busy_ = true;
        lock.unlock();
        // An exception that left the thread's function would end the process, so it is logged and
        // the next delivery goes on.
        try {
            cb(d.updates, d.fullSync);
        } catch (const std::exception& e) {
            OLK_LOG(zem::LOG_LEVEL_ERROR, "profile callback %d threw: %s", d.registrationId, e.what());
        } catch (...) {
            OLK_LOG(zem::LOG_LEVEL_ERROR, "profile callback %d threw an unknown exception", d.registrationId);
        }
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

}  // namespace zem::olk
