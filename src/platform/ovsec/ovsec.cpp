/*
 * Simulates the OVSec guest library inside the process: Model's methods script VMs, guests and
 * events, and the OVSec functions give the client its callbacks and queries. Model queues an Event
 * on the worker chosen for its VM; once callbacks are enabled, that worker runs the registered
 * handler with the mutex released. Meanwhile tls_current names the VM and event, and the query
 * functions answer from it and from the VM's Guest. VMs, queues, guests and handlers live in one
 * Library object under one mutex. The client initialises, registers handlers, enables callbacks,
 * and unloads at the end.
 */
#include "platform/ovsec/ovsec.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ovsec/ovsec_listener.h"
#include "platform/ovsec/ovsec_model.h"
#include "platform/ovsec/ovsec_record.h"

namespace {

using ovsec::Connection;
using ovsec::Guest;
using ovsec::SessionEvent;

struct Vm {
    uint64_t handle = 0;  // event handle of its latest power-on
    bool on = false;
    size_t worker = 0;
    // Events of this VM waiting in the worker's queue, checked against maxEventsPerVm. An event
    // stops counting when the worker takes it out, before its callback runs.
    size_t queued = 0;
};

struct Handlers {
    OVSecVMEventHandler vm = nullptr;
    OVSecNetworkEventHandler network = nullptr;
    OVSecSystemEventHandler system = nullptr;
    OVSecTimerEventHandler timer = nullptr;
    OVSecMuxEventHandler mux = nullptr;
    OVSecErrorHandler error = nullptr;
    OVSecPanicHandler panic = nullptr;
};

// One queued delivery; `vm` empty for multiplexer and error events.
struct Event {
    std::string vm;
    uint64_t onHandle = 0;  // the VM's power-on the event belongs to
    // Runs on the worker without the library mutex, so it may take the mutex itself; vmData is the
    // record attached to `onHandle`, or null.
    std::function<void(const Handlers&, void* vmData)> call;
    uint64_t handle = 0;  // the event's own handle, for the event queries
    // Set for network events only, as `session` is for system events; CheckEvent tells the kind of
    // event from which of the two is present.
    std::shared_ptr<const Connection> connection;
    std::shared_ptr<const SessionEvent> session;
};

// The callback running on this thread: what the guest-data queries answer for.
struct Current {
    const std::string* vm = nullptr;
    uint64_t handle = 0;
    const Connection* connection = nullptr;
    const SessionEvent* session = nullptr;
};
// Points into the Event that Work holds on its stack, so it is valid just for the length of the
// call. On other threads the pointers are null, and the guest queries answer
// OVSEC_ERROR_WRONG_CONTEXT.
thread_local Current tls_current;

// The members are guarded by `mutex`, which is not recursive: the methods expect the caller to
// hold it, except Work, which takes it itself.
class Library {
  public:
    std::mutex mutex;
    std::condition_variable wake;  // workers wait for events / enable / stop
    std::condition_variable idle;  // WaitIdle
    bool initialised = false;
    bool enabled = false;
    bool stopping = false;
    std::string port;
    size_t maxEventsPerVm = 99;
    Handlers handlers;
    std::map<std::string, Vm> vms;
    std::map<uint64_t, void*> records;  // power-on handle -> record attached by OVSecSetVMData
    // One queue for each worker. A VM keeps to one queue, so its events run in order and one at a
    // time, while VMs on other workers run in parallel.
    std::vector<std::deque<Event>> queues;
    std::vector<std::thread> workers;
    size_t running = 0;
    // Counts up from 1 across all kinds of events, so 0 is free to mean no handle.
    uint64_t nextHandle = 1;
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    std::map<std::string, uint32_t> failNext;
    std::map<std::string, Guest> guests;
    std::string solutionId;
    bool oversized = false;

    // Status scripted for `function`, consumed; 0 when none. Caller holds the mutex.
    uint32_t Scripted(const char* function) {
        auto it = failNext.find(function);
        if (it == failNext.end()) return 0;
        uint32_t status = it->second;
        failNext.erase(it);
        return status;
    }

    // Fails when there are no queues, as before initialisation and after an unload. The workers
    // share one condition variable but wait for their own queues, so waking a single one could
    // wake the wrong thread.
    bool Queue(size_t worker, Event event) {
        if (queues.empty()) return false;
        queues[worker % queues.size()].push_back(std::move(event));
        wake.notify_all();
        return true;
    }

    // Accepts an event only for a VM that is on. The event keeps the handle of the current
    // power-on, so a later restart does not give it the new record.
    bool QueueForVm(const std::string& id, std::function<void(const Handlers&, void*)> call,
                    uint64_t handle = 0, std::shared_ptr<const Connection> connection = nullptr,
                    std::shared_ptr<const SessionEvent> session = nullptr) {
        auto it = vms.find(id);
        if (it == vms.end() || !it->second.on || !initialised) return false;
        // With a limit of 99, the hundredth waiting event is refused and counted. Power-ons and
        // power-offs do not come through here: they add to `queued` but are not refused for it.
        if (it->second.queued >= maxEventsPerVm) {
            ++dropped;
            return false;
        }
        ++it->second.queued;
        return Queue(it->second.worker, Event{id, it->second.handle, std::move(call), handle,
                                              std::move(connection), std::move(session)});
    }

    // What an unload leaves: nothing queued, no VMs, no handlers. Caller holds the mutex.
    void ClearAfterUnload() {
        // Called after the workers have ended, since Work indexes `queues` without checking its
        // size. Guests, scripted failures, the solution id and the counters carry over to the next
        // initialisation.
        for (auto& q : queues) dropped += q.size();
        queues.clear();
        vms.clear();
        records.clear();
        handlers = Handlers();
        idle.notify_all();
    }

    // An event that left its queue counts in `running` until its callback has returned. Events
    // held back because callbacks are not enabled keep this false.
    bool Empty() const {
        for (const auto& q : queues) {
            if (!q.empty()) return false;
        }
        return running == 0;
    }

    void Work(size_t index) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // Events queued before OVSecEnableCallbacks wait here. Once `stopping` is set the
            // worker returns without emptying its queue, and ClearAfterUnload counts the rest as
            // dropped.
            wake.wait(lock, [&] { return stopping || (enabled && !queues[index].empty()); });
            if (stopping) return;
            Event event = std::move(queues[index].front());
            queues[index].pop_front();
            void* data = nullptr;
            if (!event.vm.empty()) {
                auto it = vms.find(event.vm);
                if (it != vms.end() && it->second.queued > 0) --it->second.queued;
                // Looked up at delivery and not when queued, so an event queued behind a power-on
                // finds the record that the power-on callback has attached by then.
                auto record = records.find(event.onHandle);
                if (record != records.end()) data = record->second;
            }
            Handlers handlers_copy = handlers;
            ++running;
            // Handlers call back into functions that lock this mutex, so holding it across the
            // call would deadlock. The copied handlers keep the call independent of registrations
            // made meanwhile.
            lock.unlock();
            tls_current = Current{&event.vm, event.handle, event.connection.get(), event.session.get()};
            event.call(handlers_copy, data);
            tls_current = Current();
            lock.lock();
            --running;
            ++delivered;
            if (Empty()) idle.notify_all();
        }
    }
};

Library& Lib() {
    static Library library;
    return library;
}

// `keys` ends with a null pointer and `values` runs parallel to it. A missing key, a null array
// and a null value all give null.
const char* Find(const char* const* keys, const char* const* values, const char* key) {
    for (size_t i = 0; keys != nullptr && keys[i] != nullptr; ++i) {
        if (strcmp(keys[i], key) == 0) return values != nullptr ? values[i] : nullptr;
    }
    return nullptr;
}

// A decimal in [low, high], or -1.
long Bounded(const char* text, long low, long high) {
    // The whole text must be a number: with the range 1 to 64, "64" gives 64, while "65", "64x"
    // and "" give -1. The ranges used here start at 0 or above, so -1 cannot be mistaken for a
    // value.
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    return (*end == '\0' && v >= low && v <= high) ? v : -1;
}

// Shared body of the handler registrations: `slot` picks the member of Handlers to fill. A
// scripted status is used up even when the library is not initialised. Registering again replaces
// the handler from the next delivery on; null is refused, so it cannot remove one.
template <typename H>
uint32_t Register(const char* function, H Handlers::*slot, H handler) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (uint32_t status = lib.Scripted(function)) return status;
    if (!lib.initialised) return OVSEC_ERROR_NOT_INITIALIZED;
    if (handler == nullptr) return OVSEC_ERROR_INVALID_POINTER;
    lib.handlers.*slot = handler;
    return OVSEC_SUCCESS;
}

}  // namespace

uint32_t OVSecLibInit(uint32_t version, const char* const* keys, const char* const* values,
                      uint32_t* statusWord) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (uint32_t status = lib.Scripted("OVSecLibInit")) return status;
    if (lib.initialised) return OVSEC_ERROR_ALREADY_SET;
    if (version != 1) return OVSEC_ERROR_INVALID_PARAMETER;
    const char* port = Find(keys, values, "OVSecPort");
    // OVSecPort and OVSecWorkerThreads must be given, because a missing text counts as -1.
    // OVSecMaxEventsVM may be left out and is then 99, but a bad value for it is refused.
    const long threads = Bounded(Find(keys, values, "OVSecWorkerThreads"), 1, 64);
    const char* maxText = Find(keys, values, "OVSecMaxEventsVM");
    const long maxEvents = maxText == nullptr ? 99 : Bounded(maxText, 1, 99);
    if (port == nullptr || Bounded(port, 0, 65535) < 0 || threads < 0 || maxEvents < 0) {
        return OVSEC_ERROR_INVALID_CONFIG;
    }
    lib.port = port;
    lib.maxEventsPerVm = static_cast<size_t>(maxEvents);
    lib.handlers = Handlers();
    lib.enabled = false;
    // An earlier unload leaves `stopping` true, and a worker started with it set would return at
    // once.
    lib.stopping = false;
    // Sized before the first worker starts, because each worker indexes its own queue. The workers
    // block on the mutex until this function returns.
    lib.queues.assign(static_cast<size_t>(threads), {});
    for (long i = 0; i < threads; ++i) {
        lib.workers.emplace_back([&lib, i] {
            char name[16];
            snprintf(name, sizeof(name), "OVSecWorker%ld", i);
            pthread_setname_np(pthread_self(), name);
            lib.Work(static_cast<size_t>(i));
        });
    }
    lib.initialised = true;
    if (statusWord != nullptr) *statusWord = 0;
    // The guest simulator's loopback listener; without it the library still works for callers
    // in the process (the tests).
    ovsec::StartListener(static_cast<uint16_t>(Bounded(port, 0, 65535)));
    return OVSEC_SUCCESS;
}

uint32_t OVSecRegisterVMEventHandler(OVSecVMEventHandler h) {
    return Register("OVSecRegisterVMEventHandler", &Handlers::vm, h);
}
uint32_t OVSecRegisterNetworkEventHandler(OVSecNetworkEventHandler h) {
    return Register("OVSecRegisterNetworkEventHandler", &Handlers::network, h);
}
uint32_t OVSecRegisterSystemEventHandler(OVSecSystemEventHandler h) {
    return Register("OVSecRegisterSystemEventHandler", &Handlers::system, h);
}
uint32_t OVSecRegisterTimerEventHandler(OVSecTimerEventHandler h) {
    return Register("OVSecRegisterTimerEventHandler", &Handlers::timer, h);
}
uint32_t OVSecRegisterMuxEventHandler(OVSecMuxEventHandler h) {
    return Register("OVSecRegisterMuxEventHandler", &Handlers::mux, h);
}
uint32_t OVSecRegisterErrorHandler(OVSecErrorHandler h) {
    return Register("OVSecRegisterErrorHandler", &Handlers::error, h);
}
uint32_t OVSecRegisterPanicHandler(OVSecPanicHandler h) {
    return Register("OVSecRegisterPanicHandler", &Handlers::panic, h);
}

uint32_t OVSecEnableCallbacks() {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (uint32_t status = lib.Scripted("OVSecEnableCallbacks")) return status;
    if (!lib.initialised) return OVSEC_ERROR_NOT_INITIALIZED;
    lib.enabled = true;
    lib.wake.notify_all();
    return OVSEC_SUCCESS;
}

// `event` has to be the handle of the latest power-on of a VM that is still on; the handle of a
// network event, or of a power-on that a restart replaced, is refused. The record is kept as a
// bare pointer, owned by the caller, and setting it again replaces it.
uint32_t OVSecSetVMData(uint64_t event, void* vmData) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (uint32_t status = lib.Scripted("OVSecSetVMData")) return status;
    if (!lib.initialised) return OVSEC_ERROR_NOT_INITIALIZED;
    for (auto& [id, vm] : lib.vms) {
        if (vm.on && vm.handle == event) {
            lib.records[event] = vmData;
            return OVSEC_SUCCESS;
        }
    }
    return OVSEC_ERROR_INVALID_HANDLE;
}

// Must not be called from a handler: the worker would be joining itself.
uint32_t OVSecLibUnload() {
    Library& lib = Lib();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(lib.mutex);
        if (uint32_t status = lib.Scripted("OVSecLibUnload")) return status;
        if (!lib.initialised) return OVSEC_ERROR_ALREADY_UNLOADED;
        lib.stopping = true;
        // From here on new VM events are refused, and guest queries made by callbacks still
        // running get OVSEC_ERROR_NOT_INITIALIZED.
        lib.initialised = false;
        lib.enabled = false;
        // Swapped out so that the join runs without the mutex, which a worker needs to finish its
        // callback and to see `stopping`.
        workers.swap(lib.workers);
        lib.wake.notify_all();
    }
    for (auto& t : workers) t.join();
    {
        std::lock_guard<std::mutex> guard(lib.mutex);
        lib.ClearAfterUnload();
    }
    // After the queues are gone: a simulator's "idle" that waits on the listener ends at once.
    ovsec::StopListener();
    return OVSEC_SUCCESS;
}

namespace {

// Family 0 is IPv4 and 1 is IPv6; with another family the address bytes stay zero. inet_pton
// writes them in network byte order.
void PutAddress(ovsec::RecordWriter& w, size_t offset, uint32_t family, const std::string& text) {
    OVSecIpAddress address{};
    address.family = family;
    if (family == 0) {
        inet_pton(AF_INET, text.c_str(), address.address);
    } else if (family == 1) {
        inet_pton(AF_INET6, text.c_str(), address.address);
    }
    w.Put(offset, address);
}

// The guest of the VM whose callback runs here, under the library's lock; status when none.
// The failing status scripted for `function` comes first.
template <typename F>
uint32_t WithGuest(const char* function, const void* out, F&& f) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (uint32_t status = lib.Scripted(function)) return status;
    if (!lib.initialised) return OVSEC_ERROR_NOT_INITIALIZED;
    // Callers pass their size pointer as `out`; a null data buffer is let through.
    if (out == nullptr) return OVSEC_ERROR_INVALID_POINTER;
    // Multiplexer and error events run with an empty VM id, so their handlers cannot query a
    // guest.
    if (tls_current.vm == nullptr || tls_current.vm->empty()) return OVSEC_ERROR_WRONG_CONTEXT;
    // A VM that was never described gets a default Guest here, so the queries still have something
    // to answer from.
    Guest& guest = lib.guests[*tls_current.vm];
    return f(guest);
}

// Event handles are good only inside their own callback. In a network callback with handle 7,
// event 7 with `network` true passes, 8 is an invalid handle, and 7 with `network` false is the
// wrong context.
uint32_t CheckEvent(uint64_t event, bool network) {
    if (tls_current.handle != event) return OVSEC_ERROR_INVALID_HANDLE;
    if (network ? tls_current.connection == nullptr : tls_current.session == nullptr) {
        return OVSEC_ERROR_WRONG_CONTEXT;
    }
    return OVSEC_SUCCESS;
}

// A process handle names the network event it was handed out with.
constexpr uint64_t kProcessHandleBit = 1ull << 62;

uint32_t Claimed();

// The texts of a guest: wide for Windows guests.
bool Wide(const Guest& g) {
    return g.osFamily == OVSEC_OS_WINDOWS;
}

// Entries of both kinds share one array, SIDs first: two SIDs and one group id give a count of 3,
// with the id in the third entry. The fixed part is sized for all of them up front.
uint32_t PutGroups(const std::vector<std::string>& sids, const std::vector<uint32_t>& gids, const Guest& g,
                   void* buffer, uint32_t* size) {
    const size_t count = sids.size() + gids.size();
    ovsec::RecordWriter w(offsetof(OVSecGroupList, entries) + count * sizeof(OVSecGroupEntry));
    // With oversized lengths on, the count claims UINT32_MAX entries while the record still holds
    // just the real ones.
    w.Put<uint32_t>(offsetof(OVSecGroupList, count),
                    Claimed() != 0 ? Claimed() : static_cast<uint32_t>(count));
    size_t at = offsetof(OVSecGroupList, entries);
    for (const auto& sid : sids) {
        w.Text(at + offsetof(OVSecGroupEntry, sid), sid, Wide(g), Claimed());
        at += sizeof(OVSecGroupEntry);
    }
    for (uint32_t gid : gids) {
        w.Put<uint32_t>(at + offsetof(OVSecGroupEntry, gid), gid);
        at += sizeof(OVSecGroupEntry);
    }
    return w.Deliver(buffer, size);
}

// Reads the running network event, so the caller must have passed CheckEvent first. The digest is
// narrow text for Windows guests too.
uint32_t PutHash(void* buffer, uint32_t* size) {
    const std::string& hash = tls_current.connection->hash;
    if (hash.empty()) return OVSEC_ERROR_NOT_FOUND;
    ovsec::RecordWriter w(sizeof(OVSecProcessHash));
    w.Text(offsetof(OVSecProcessHash, digest), hash, false, Claimed());
    return w.Deliver(buffer, size);
}

// `key` is a SID text or a decimal user id, both kept in one map; `first` is the user name and
// `second` the domain.
uint32_t PutUser(const Guest& g, const std::string& key, void* buffer, uint32_t* size) {
    auto it = g.users.find(key);
    if (it == g.users.end()) return OVSEC_ERROR_NOT_FOUND;
    ovsec::RecordWriter w(sizeof(OVSecUserInfo));
    w.Text(offsetof(OVSecUserInfo, userName), it->second.first, Wide(g), Claimed());
    w.Text(offsetof(OVSecUserInfo, domainName), it->second.second, Wide(g), Claimed());
    return w.Deliver(buffer, size);
}

// A library text the caller passed in: the low byte of each 16-bit unit when it is wide.
std::string CallerText(const OVSecLibText& text) {
    std::string out;
    if (text.data == nullptr) return out;
    const uint32_t length = std::min<uint32_t>(text.length, 4096);
    // A zero second byte marks 16-bit units: the bytes 53 00 2D 00 are read at 0 and 2 and give
    // "S-", while 53 2D is narrow.
    const bool wide = length > 1 && text.data[1] == 0;
    for (uint32_t i = 0; i < length; i += wide ? 2 : 1) {
        if (text.data[i] == 0) break;
        out.push_back(static_cast<char>(text.data[i]));
    }
    return out;
}

}  // namespace

namespace {

// The stand-in's datastore: where it writes the configuration files of guests given a KQ uuid.
// A directory it made itself goes at process exit.
class Datastore {
  public:
    ~Datastore() {
        if (!made_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(made_, ignored);
        }
    }
    // Caller holds the library's mutex.
    std::string Root() {
        // Chosen once and then kept, so a later change of the environment variable has no effect.
        // Stays empty when the temporary directory cannot be made; the next call tries again.
        if (!root_.empty()) return root_;
        if (const char* env = getenv("ZEM_OVSEC_DATASTORE"); env != nullptr && *env != '\0') {
            root_ = env;
            return root_;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "zem-ovsec-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) made_ = root_ = pattern;
        return root_;
    }

  private:
    std::string root_;
    std::string made_;
};

Datastore& TheDatastore() {
    static Datastore store;
    return store;
}

// The configuration path the VM id query answers; writes the file for a guest with a KQ uuid.
std::string ConfigFile(const std::string& vm, const Guest& g) {
    if (g.kqUuid.empty()) return g.configPath;
    const std::string root = TheDatastore().Root();
    if (root.empty()) return g.configPath;
    // VM "vm1" without a path gets "vm1/vm1.pendo". Leading slashes are then removed, because
    // joining an absolute path to the root would discard the root.
    std::string relative = g.configPath.empty() ? vm + "/" + vm + ".pendo" : g.configPath;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    const std::filesystem::path file = std::filesystem::path(root) / relative;
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    // Written anew on every query, so it follows changes of the guest. When it cannot be opened,
    // the path is answered all the same.
    if (FILE* f = fopen(file.c_str(), "w")) {
        fprintf(f, ".encoding = \"UTF-8\"\ndisplayName = \"%s\"\nkq.uuid = \"%s\"\n", vm.c_str(),
                g.kqUuid.c_str());
        fclose(f);
    }
    return file.string();
}

// Expects a hex digit, which OVSecGetVMId checks before the call: '7' gives 7, 'c' and 'C' give
// 12.
uint8_t HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    return static_cast<uint8_t>(tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Length to claim in place of the real one, or 0 for the real one. Reads `oversized` without
// locking, since its callers hold the mutex and locking twice would deadlock.
uint32_t Claimed() {
    return Lib().oversized ? UINT32_MAX : 0;
}

// Also fills the front of an OVSecOsInfoEx, with the offsets of OVSecOsInfo, so the two structs
// must begin alike. Families other than Windows and Linux get just osType.
void PutOsRecord(ovsec::RecordWriter& w, const Guest& g) {
    w.Put<uint32_t>(offsetof(OVSecOsInfo, osType), g.osFamily);
    if (g.osFamily == OVSEC_OS_WINDOWS) {
        w.Put<uint32_t>(offsetof(OVSecOsInfo, win.majorVersion), g.majorVersion);
        w.Put<uint32_t>(offsetof(OVSecOsInfo, win.minorVersion), g.minorVersion);
        w.Put<uint32_t>(offsetof(OVSecOsInfo, win.buildNumber), g.buildNumber);
        w.Text(offsetof(OVSecOsInfo, win.servicePack), g.servicePack, true, Claimed());
        w.Put<uint16_t>(offsetof(OVSecOsInfo, win.servicePackMajor), g.servicePackMajor);
        w.Put<uint16_t>(offsetof(OVSecOsInfo, win.servicePackMinor), g.servicePackMinor);
        w.Put<uint8_t>(offsetof(OVSecOsInfo, win.productType), g.productType);
    } else if (g.osFamily == OVSEC_OS_LINUX) {
        for (size_t i = 0; i < 8; ++i) {
            w.Text(offsetof(OVSecOsInfo, lin) + i * sizeof(OVSecLibText),
                   i < g.linuxTexts.size() ? g.linuxTexts[i] : std::string(), false, Claimed());
        }
    }
}

uint32_t PutSystemInfo(uint32_t infoClass, Guest& g, void* buffer, uint32_t* size) {
    if (infoClass == OVSEC_SYSTEM_INFO_OS) {
        // Unlike giAnswers below, this status is not used up by the query.
        if (g.osInfoStatus != 0) return g.osInfoStatus;
        ovsec::RecordWriter w(sizeof(OVSecOsInfo));
        PutOsRecord(w, g);
        return w.Deliver(buffer, size);
    }
    if (infoClass == OVSEC_SYSTEM_INFO_OS_EX) {
        if (!g.hostTypeKnown) return OVSEC_ERROR_NOT_SUPPORTED;
        // Two entries: an unrelated key first, then key 1 (the host type).
        ovsec::RecordWriter w(offsetof(OVSecOsInfoEx, entries) + 2 * sizeof(OVSecOsInfoExEntry));
        PutOsRecord(w, g);
        w.Put<uint32_t>(offsetof(OVSecOsInfoEx, count), Lib().oversized ? UINT32_MAX : 2);
        const size_t first = offsetof(OVSecOsInfoEx, entries);
        // The offsets take 16 bytes for each entry, with the key at 0 and the value byte at 8, and
        // must match OVSecOsInfoExEntry. A client has to search for key 1 and cannot just take the
        // first entry.
        w.Put<uint64_t>(first, 7);
        w.Byte(first + 8, 0);
        w.Put<uint64_t>(first + 16, 1);
        w.Byte(first + 24, g.rdsh ? 1 : 0);
        return w.Deliver(buffer, size);
    }
    if (infoClass == OVSEC_SYSTEM_INFO_INTROSPECTION) {
        // Only a call without a buffer takes an answer off the list. With one error and then
        // success listed, the first such call returns the error and the second goes on to the
        // record.
        if (buffer == nullptr && !g.giAnswers.empty()) {
            const uint32_t status = g.giAnswers.front();
            g.giAnswers.erase(g.giAnswers.begin());
            if (status != OVSEC_SUCCESS) return status;
        }
        auto text = [&](size_t i) { return i < g.giTexts.size() ? g.giTexts[i] : std::string(); };
        ovsec::RecordWriter w(sizeof(OVSecGiInfo));
        w.Put<uint32_t>(offsetof(OVSecGiInfo, osType), g.osFamily);
        if (g.osFamily == OVSEC_OS_WINDOWS) {
            w.Text(offsetof(OVSecGiInfo, win.driverVersion), text(0), true, Claimed());
            w.Text(offsetof(OVSecGiInfo, win.networkDriverVersion), text(1), true, Claimed());
            w.Text(offsetof(OVSecGiInfo, win.toolsVersion), text(2), true, Claimed());
            w.Text(offsetof(OVSecGiInfo, win.umcVersion), text(3), true, Claimed());
        } else if (g.osFamily == OVSEC_OS_LINUX) {
            w.Put<uint32_t>(offsetof(OVSecGiInfo, lin.status), g.agentStatus);
            w.Text(offsetof(OVSecGiInfo, lin.version), text(0), false, Claimed());
            w.Text(offsetof(OVSecGiInfo, lin.networkDriverVersion), text(1), false, Claimed());
        }
        return w.Deliver(buffer, size);
    }
    return OVSEC_ERROR_INVALID_PARAMETER;
}

}  // namespace

// The answer is the 16 raw id bytes followed directly by the zero-terminated configuration path.
uint32_t OVSecGetVMId(void* buffer, uint32_t* size) {
    return WithGuest("OVSecGetVMId", size, [&](Guest& g) {
        ovsec::RecordWriter w(16);
        // The hex digits of the BIOS UUID, two to a byte.
        uint8_t id[16] = {};
        size_t n = 0;
        for (char c : g.biosUuid) {
            // Dashes are skipped and digits after the 32nd ignored; a shorter UUID leaves the last
            // bytes zero.
            if (n >= 32 || !isxdigit(static_cast<unsigned char>(c))) continue;
            // The first digit of a pair fills the high half and the second the low: "4c" gives
            // 0x40, then 0x40 | 0x0c = 0x4c.
            id[n / 2] = static_cast<uint8_t>(id[n / 2] | (n % 2 == 0 ? HexValue(c) << 4 : HexValue(c)));
            ++n;
        }
        for (size_t i = 0; i < 16; ++i) w.Put<uint8_t>(i, id[i]);
        const std::string path = ConfigFile(*tls_current.vm, g);
        w.Append(path.c_str(), path.size() + 1);
        return w.Deliver(buffer, size);
    });
}

uint32_t OVSecQuerySystemInfo(uint32_t infoClass, void* buffer, uint32_t* size) {
    return WithGuest("OVSecQuerySystemInfo", size,
                     [&](Guest& g) { return PutSystemInfo(infoClass, g, buffer, size); });
}

// This query and the two after it refuse at once: they look neither at a scripted status nor at
// the library's state, and leave the size alone.
uint32_t OVSecQueryRegistry(uint64_t, const char*, void*, uint32_t*) {
    return OVSEC_ERROR_NOT_SUPPORTED;
}

uint32_t OVSecFileGetName(uint64_t, void*, uint32_t*) {
    return OVSEC_ERROR_NOT_SUPPORTED;
}

uint32_t OVSecLinuxQueryGidInfo(uint64_t, uint32_t, void*, uint32_t*) {
    return OVSEC_ERROR_NOT_SUPPORTED;
}

uint32_t OVSecNetworkGetEventInfo(uint64_t event, void* buffer, uint32_t* size) {
    return WithGuest("OVSecNetworkGetEventInfo", size, [&](const Guest& g) {
        if (uint32_t status = CheckEvent(event, true)) return status;
        const Connection& c = *tls_current.connection;
        ovsec::RecordWriter w(sizeof(OVSecNetworkEventInfo));
        w.Put<uint32_t>(offsetof(OVSecNetworkEventInfo, protocol), c.protocol);
        PutAddress(w, offsetof(OVSecNetworkEventInfo, source), c.family, c.source);
        w.Put<uint16_t>(offsetof(OVSecNetworkEventInfo, sourcePort), c.sourcePort);
        PutAddress(w, offsetof(OVSecNetworkEventInfo, destination), c.family, c.destination);
        w.Put<uint16_t>(offsetof(OVSecNetworkEventInfo, destinationPort), c.destinationPort);
        w.Text(offsetof(OVSecNetworkEventInfo, sid), c.sid, Wide(g), Claimed());
        w.Put<uint32_t>(offsetof(OVSecNetworkEventInfo, uid), c.uid);
        w.Put<uint64_t>(offsetof(OVSecNetworkEventInfo, pid), c.pid);
        w.Put<uint64_t>(offsetof(OVSecNetworkEventInfo, creationTime), c.creationTime);
        // Handles count up from 1, far below bit 62, so the bit marks a process handle: event 5
        // becomes 0x4000000000000005, and OVSecQueryProcessInfo clears the bit to get 5 back.
        w.Put<uint64_t>(offsetof(OVSecNetworkEventInfo, process), event | kProcessHandleBit);
        return w.Deliver(buffer, size);
    });
}

uint32_t OVSecQueryNetworkEventInformation(uint64_t event, uint32_t infoClass, void* buffer, uint32_t* size) {
    return WithGuest("OVSecQueryNetworkEventInformation", size, [&](const Guest& g) {
        if (uint32_t status = CheckEvent(event, true)) return status;
        if (infoClass == OVSEC_NETWORK_EVENT_INFO_HASH) return PutHash(buffer, size);
        if (infoClass != OVSEC_NETWORK_EVENT_INFO_PROCESS) return OVSEC_ERROR_INVALID_PARAMETER;
        ovsec::RecordWriter w(sizeof(OVSecProcessInfo));
        w.Text(offsetof(OVSecProcessInfo, name), tls_current.connection->processName, Wide(g), Claimed());
        w.Text(offsetof(OVSecProcessInfo, cmdline), tls_current.connection->cmdline, Wide(g), Claimed());
        return w.Deliver(buffer, size);
    });
}

uint32_t OVSecQueryProcessInfo(uint64_t process, uint32_t infoClass, void* buffer, uint32_t* size) {
    return WithGuest("OVSecQueryProcessInfo", size, [&](const Guest& g) {
        // A plain event handle is refused here. With the bit cleared, the handle must still be
        // that of the running network event.
        if ((process & kProcessHandleBit) == 0) return OVSEC_ERROR_INVALID_HANDLE;
        if (uint32_t status = CheckEvent(process & ~kProcessHandleBit, true)) return status;
        const Connection& c = *tls_current.connection;
        if (infoClass == OVSEC_PROCESS_INFO_HASH) return PutHash(buffer, size);
        if (infoClass == OVSEC_PROCESS_INFO_GROUPS)
            return PutGroups(c.groupSids, c.groupIds, g, buffer, size);
        return OVSEC_ERROR_INVALID_PARAMETER;
    });
}

// Needs no event handle, so any callback of the VM may ask, about any session set for the guest.
uint32_t OVSecQuerySessionInfo(uint32_t sessionId, uint32_t infoClass, void* buffer, uint32_t* size) {
    return WithGuest("OVSecQuerySessionInfo", size, [&](const Guest& g) {
        if (infoClass != OVSEC_SESSION_INFO_GROUPS) return OVSEC_ERROR_INVALID_PARAMETER;
        for (const auto& s : g.sessions) {
            if (s.id == sessionId) return PutGroups(s.groupSids, s.groupIds, g, buffer, size);
        }
        return OVSEC_ERROR_NOT_FOUND;
    });
}

uint32_t OVSecQuerySystemEventInformation(uint64_t event, uint32_t infoClass, void* buffer, uint32_t* size) {
    return WithGuest("OVSecQuerySystemEventInformation", size, [&](const Guest& g) {
        if (uint32_t status = CheckEvent(event, false)) return status;
        if (infoClass != OVSEC_SYSTEM_EVENT_INFO_SESSION) return OVSEC_ERROR_INVALID_PARAMETER;
        const SessionEvent& s = *tls_current.session;
        ovsec::RecordWriter w(sizeof(OVSecSystemEventInfo));
        w.Text(offsetof(OVSecSystemEventInfo, userName), s.userName, Wide(g), Claimed());
        w.Text(offsetof(OVSecSystemEventInfo, domainName), s.domainName, Wide(g), Claimed());
        w.Text(offsetof(OVSecSystemEventInfo, sid), s.sid, Wide(g), Claimed());
        w.Put<int32_t>(offsetof(OVSecSystemEventInfo, uid), s.uid);
        w.Put<uint32_t>(offsetof(OVSecSystemEventInfo, hasSid), s.sid.empty() ? 0 : 1);
        w.Put<uint32_t>(offsetof(OVSecSystemEventInfo, sessionId), s.sessionId);
        PutAddress(w, offsetof(OVSecSystemEventInfo, client), s.clientFamily, s.clientIp);
        return w.Deliver(buffer, size);
    });
}

uint32_t OVSecQuerySidInfo(uint64_t context, const OVSecLibText* sid, void* buffer, uint32_t* size) {
    return WithGuest("OVSecQuerySidInfo", size, [&](const Guest& g) {
        // Just the handle of the running event counts, whatever its kind; a timer callback runs
        // with handle 0.
        if (tls_current.handle != context) return OVSEC_ERROR_INVALID_HANDLE;
        if (sid == nullptr) return OVSEC_ERROR_INVALID_POINTER;
        return PutUser(g, CallerText(*sid), buffer, size);
    });
}

uint32_t OVSecLinuxQueryUidInfo(uint64_t context, uint32_t uid, void* buffer, uint32_t* size) {
    return WithGuest("OVSecLinuxQueryUidInfo", size, [&](const Guest& g) {
        if (tls_current.handle != context) return OVSEC_ERROR_INVALID_HANDLE;
        // Users are stored under text keys, so uid 1000 is looked up as "1000".
        return PutUser(g, std::to_string(uid), buffer, size);
    });
}

uint32_t OVSecQueryLogonSessionsEx(void* buffer, uint32_t* size) {
    return WithGuest("OVSecQueryLogonSessionsEx", size, [&](const Guest& g) {
        const size_t count = g.sessions.size();
        // The fixed part grows with the sessions, so a size learned in one call can be too small
        // for the next if a session was added between them.
        ovsec::RecordWriter w(offsetof(OVSecLogonSessionList, sessions) + count * sizeof(OVSecLogonSession));
        w.Put<uint32_t>(offsetof(OVSecLogonSessionList, count),
                        Claimed() != 0 ? Claimed() : static_cast<uint32_t>(count));
        size_t at = offsetof(OVSecLogonSessionList, sessions);
        for (const auto& s : g.sessions) {
            w.Put<uint64_t>(at + offsetof(OVSecLogonSession, sessionId), s.id);
            w.Put<uint32_t>(at + offsetof(OVSecLogonSession, state), s.state);
            w.Text(at + offsetof(OVSecLogonSession, userName), s.userName, Wide(g), Claimed());
            w.Text(at + offsetof(OVSecLogonSession, domainName), s.domainName, Wide(g), Claimed());
            w.Text(at + offsetof(OVSecLogonSession, sid), s.sid, Wide(g), Claimed());
            at += sizeof(OVSecLogonSession);
        }
        return w.Deliver(buffer, size);
    });
}

uint32_t OVSecConfigureEventsMask(uint64_t mask, bool enable, bool replace) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (uint32_t status = lib.Scripted("OVSecConfigureEventsMask")) return status;
    if (!lib.initialised) return OVSEC_ERROR_NOT_INITIALIZED;
    if (tls_current.vm == nullptr || tls_current.vm->empty()) return OVSEC_ERROR_WRONG_CONTEXT;
    Guest& g = lib.guests[*tls_current.vm];
    // With 0011 set and a mask of 0110, replace gives 0110 whatever `enable` says, enabling gives
    // 0111 and disabling 0001.
    g.eventsMask = replace ? mask : enable ? (g.eventsMask | mask) : (g.eventsMask & ~mask);
    ++g.eventsMaskPushes;
    return OVSEC_SUCCESS;
}

uint32_t OVSecQueryConfiguration(OVSecConfiguration* record, uint32_t* size) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (uint32_t status = lib.Scripted("OVSecQueryConfiguration")) return status;
    if (!lib.initialised) return OVSEC_ERROR_NOT_INITIALIZED;
    if (size == nullptr) return OVSEC_ERROR_INVALID_POINTER;
    // Tested before the context, so the size can also be asked for outside a callback.
    if (record == nullptr || *size < sizeof(OVSecConfiguration)) {
        *size = sizeof(OVSecConfiguration);
        return OVSEC_ERROR_BUFFER_TOO_SMALL;
    }
    if (tls_current.vm == nullptr || tls_current.vm->empty()) return OVSEC_ERROR_WRONG_CONTEXT;
    const Guest& g = lib.guests[*tls_current.vm];
    record->eventsMask = g.eventsMask;
    record->flags = 0;
    record->reserved = 0;
    *size = sizeof(OVSecConfiguration);
    return OVSEC_SUCCESS;
}

uint32_t OVSecSetConfiguration(const OVSecConfiguration* record) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (uint32_t status = lib.Scripted("OVSecSetConfiguration")) return status;
    if (!lib.initialised) return OVSEC_ERROR_NOT_INITIALIZED;
    if (record == nullptr) return OVSEC_ERROR_INVALID_POINTER;
    if (tls_current.vm == nullptr || tls_current.vm->empty()) return OVSEC_ERROR_WRONG_CONTEXT;
    Guest& g = lib.guests[*tls_current.vm];
    g.eventsMask = record->eventsMask;
    ++g.eventsMaskPushes;
    return OVSEC_SUCCESS;
}

// Belongs to no VM: it needs neither a callback nor an initialised library, but takes the mutex
// that Claimed relies on.
uint32_t OVSecGetSolutionId(void* buffer, uint32_t* size) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (uint32_t status = lib.Scripted("OVSecGetSolutionId")) return status;
    ovsec::RecordWriter w(sizeof(OVSecLibText));
    w.Text(0, lib.solutionId, false, Claimed());
    return w.Deliver(buffer, size);
}

namespace ovsec {

Model& Model::Instance() {
    static Model model;
    return model;
}

// Returns once the event is queued, not when the callback has run. The VM counts as on from here,
// so events may be queued behind the power-on at once.
bool Model::PowerOn(const std::string& vmId) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (!lib.initialised || lib.queues.empty()) return false;
    // A VM that is already on powers on again (a guest restart the library saw no power-off
    // for): a new handle, and the record attached to the old one is forgotten.
    Vm& vm = lib.vms[vmId];
    const uint64_t previous = vm.on ? vm.handle : 0;
    vm.on = true;
    vm.handle = lib.nextHandle++;
    // The id's hash gives the same worker at every power-on while the library stays loaded, which
    // keeps a VM's events in order across restarts.
    vm.worker = std::hash<std::string>()(vmId) % lib.queues.size();
    ++vm.queued;
    const uint64_t handle = vm.handle;
    // The power-on callback sees a null record: the record is attached during the callback.
    return lib.Queue(vm.worker, Event{vmId, handle,
                                      [&lib, handle, previous](const Handlers& h, void*) {
                                          // The old record goes here and not in PowerOn itself, so
                                          // events queued before the restart still get it.
                                          if (previous != 0) {
                                              // Released before the handler is called, as the
                                              // handler may attach the new record through
                                              // OVSecSetVMData, which locks the same mutex.
                                              std::lock_guard<std::mutex> guard(lib.mutex);
                                              lib.records.erase(previous);
                                          }
                                          if (h.vm) h.vm(OVSEC_VM_POWER_ON, handle, nullptr);
                                      },
                                      handle, nullptr, nullptr});
}

// The VM stays on until the callback has run, so events sent meanwhile are still accepted; they
// are delivered behind the power-off with a null record.
bool Model::PowerOff(const std::string& vmId) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    auto it = lib.vms.find(vmId);
    if (it == lib.vms.end() || !it->second.on || !lib.initialised) return false;
    Vm& vm = it->second;
    const uint64_t handle = lib.nextHandle++;
    const uint64_t onHandle = vm.handle;
    ++vm.queued;
    // The power-off carries the record as it is when the callback runs; then the VM is gone,
    // unless it powered on again meanwhile.
    return lib.Queue(vm.worker, Event{vmId, onHandle,
                                      [&lib, vmId, handle, onHandle](const Handlers& h, void* data) {
                                          if (h.vm) h.vm(OVSEC_VM_POWER_OFF, handle, data);
                                          std::lock_guard<std::mutex> guard(lib.mutex);
                                          lib.records.erase(onHandle);
                                          auto found = lib.vms.find(vmId);
                                          // Take power-on 1, power-off 2 and power-on 3 queued in
                                          // a row: when the power-off runs, the VM's handle is 3
                                          // and not 1, so it stays on.
                                          if (found != lib.vms.end() && found->second.handle == onHandle) {
                                              found->second.on = false;
                                          }
                                      },
                                      handle, nullptr, nullptr});
}

// The connection is copied, so the caller may change its own after the call. A handle is taken
// even when the event is then refused, so the numbers may have gaps.
bool Model::Network(const std::string& vmId, uint32_t eventClass, const Connection& connection) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    const uint64_t handle = lib.nextHandle++;
    return lib.QueueForVm(
        vmId,
        [eventClass, handle](const Handlers& h, void* data) {
            if (h.network) h.network(eventClass, handle, data);
        },
        handle, std::make_shared<const Connection>(connection), nullptr);
}

// Queued like a network event, but with a session, so OVSecQuerySystemEventInformation accepts its
// handle and the network queries do not.
bool Model::System(const std::string& vmId, uint32_t eventType, const SessionEvent& session) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    const uint64_t handle = lib.nextHandle++;
    return lib.QueueForVm(
        vmId,
        [eventType, handle](const Handlers& h, void* data) {
            if (h.system) h.system(eventType, handle, data);
        },
        handle, nullptr, std::make_shared<const SessionEvent>(session));
}

void Model::SetOversizedLengths(bool on) {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    Lib().oversized = on;
}

void Model::SetSolutionId(const std::string& id) {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    Lib().solutionId = id;
}

// Replaces the guest as a whole, with its users, sessions and events mask, so it has to come
// before SetSession and AddUser.
void Model::SetGuest(const std::string& vmId, const Guest& guest) {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    Lib().guests[vmId] = guest;
}

void Model::SetSession(const std::string& vmId, const ovsec::Session& session) {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    auto& sessions = Lib().guests[vmId].sessions;
    // A session with a known id is overwritten in its place; otherwise it is added at the end.
    for (auto& s : sessions) {
        if (s.id == session.id) {
            s = session;
            return;
        }
    }
    sessions.push_back(session);
}

// `key` must be written as the queries look it up: the SID text, or the user id in decimal. A
// second call with the same key replaces the user.
void Model::AddUser(const std::string& vmId, const std::string& key, const std::string& name,
                    const std::string& domain) {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    Lib().guests[vmId].users[key] = {name, domain};
}

// Uses find, because operator[] would create a guest for an unknown VM; such a VM reads as 0.
uint64_t Model::EventsMask(const std::string& vmId) const {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    auto it = Lib().guests.find(vmId);
    return it == Lib().guests.end() ? 0 : it->second.eventsMask;
}

uint64_t Model::EventsMaskPushes(const std::string& vmId) const {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    auto it = Lib().guests.find(vmId);
    return it == Lib().guests.end() ? 0 : it->second.eventsMaskPushes;
}

int Model::ListenPort() const {
    return ovsec::ListeningPort();
}

// A timer event has no handle, connection or session, but it counts against the VM's limit and
// carries the VM's record.
bool Model::Timer(const std::string& vmId) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    return lib.QueueForVm(vmId, [](const Handlers& h, void* data) {
        if (h.timer) h.timer(data);
    });
}

// Goes to worker 0 with an empty VM id: no limit applies, there is no record, and it waits its
// turn behind VM events on that worker.
void Model::Mux(uint32_t event) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    lib.Queue(0, Event{std::string(), 0,
                       [event](const Handlers& h, void*) {
                           if (h.mux) h.mux(event);
                       },
                       0, nullptr, nullptr});
}

void Model::Error(uint32_t status) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    lib.Queue(0, Event{std::string(), 0,
                       [status](const Handlers& h, void*) {
                           if (h.error) h.error(status);
                       },
                       0, nullptr, nullptr});
}

// `function` is the function's full name, such as OVSecLibInit. One status is kept for each name:
// a second call before it is used replaces the first, and 0 lets the next call go on as normal.
void Model::FailNext(const std::string& function, uint32_t status) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    lib.failNext[function] = status;
}

// False when the time runs out, as happens while events wait and callbacks stay disabled, or when
// a handler calls this itself, since its own event counts as running.
bool Model::WaitIdle(int timeoutMs) {
    Library& lib = Lib();
    std::unique_lock<std::mutex> lock(lib.mutex);
    return lib.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return lib.Empty(); });
}

uint64_t Model::Delivered() const {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    return Lib().delivered;
}

// Covers events over a VM's limit and those left at an unload; events refused because the VM was
// off are not counted.
uint64_t Model::Dropped() const {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    return Lib().dropped;
}

bool Model::Initialised() const {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    return Lib().initialised;
}

bool Model::Enabled() const {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    return Lib().enabled;
}

std::string Model::Port() const {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    return Lib().port;
}

int Model::WorkerThreads() const {
    std::lock_guard<std::mutex> guard(Lib().mutex);
    // Taken from the queues, so it is 0 before initialisation and after an unload.
    return static_cast<int>(Lib().queues.size());
}

}  // namespace ovsec
