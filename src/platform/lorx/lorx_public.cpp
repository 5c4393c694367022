// The exported functions of the stand-in "liblorxPublic.so", each over the model of
// lorx_model.h under its one mutex.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "platform/lorx/lorx_check.h"
#include "platform/lorx/lorx_model.h"
#include "platform/lorx/lorx_public.h"

// C linkage keeps the plain names that dlsym looks up, and default visibility keeps them exported
// even in a build that hides symbols by default.
#define LORX_EXPORT extern "C" __attribute__((visibility("default")))

// Holds its own copy of the name, so that DVSData_Next can find the following property, and
// DVSData_Name can answer, from this pointer alone.
struct LorxDataProp {
    std::string name;
    lorx::Value value;
};

// Belongs to the caller that made it and is not part of the model. The map keeps its elements in
// place, so a LorxDataProp pointer stays valid while other properties are added or removed.
struct LorxData {
    std::map<std::string, LorxDataProp> props;
    // Given when the container is made and used by DVSData_Free, so the memory goes back to the
    // allocator it came from.
    LorxFreeFn release = nullptr;
};

// Names the port instead of pointing at it, so a port removed between allocating and posting is
// found missing rather than reached through a stale pointer.
struct LorxEvent {
    uint32_t kind = 0;
    std::string dvs;
    std::string port;
};

struct LorxSwitch {
    char id[kLorxSwitchIdLength];
};

namespace {

using lorx::Model;
using lorx::Port;
using lorx::PropMap;
using lorx::Switch;

// Builds text for the call log and the fault plan. A std::string must not be made from a null
// pointer, and these arguments are put together before the functions check their parameters.
std::string Str(const char* s) {
    return s != nullptr ? s : "(null)";
}

// Copies `bytes` into a malloc'ed buffer for the caller (null for an empty value).
uint32_t HandOut(const std::string& bytes, void** buf, uint32_t* len) {
    if (buf == nullptr || len == nullptr) return kLorxStatusBadParam;
    *buf = nullptr;
    *len = static_cast<uint32_t>(bytes.size());
    // An empty value is a success with a null buffer and length 0, so callers must tell a missing
    // property by the status and not by the pointer.
    if (bytes.empty()) return kLorxStatusOk;
    *buf = malloc(bytes.size());
    if (*buf == nullptr) return kLorxStatusBadParam;
    memcpy(*buf, bytes.data(), bytes.size());
    return kLorxStatusOk;
}

// The result points into the model's map and holds only while the caller keeps the lock; once that
// is released, another thread may remove the switch.
Switch* FindSwitch(const char* dvs) {
    if (dvs == nullptr) return nullptr;
    auto it = Model::Get().switches.find(dvs);
    return it == Model::Get().switches.end() ? nullptr : &it->second;
}

Port* FindPort(const char* dvs, const char* port) {
    Switch* s = FindSwitch(dvs);
    if (s == nullptr || port == nullptr) return nullptr;
    auto it = s->ports.find(port);
    return it == s->ports.end() ? nullptr : &it->second;
}

// Takes the model's lock and runs the fault plan; a planned failure returns its status.
#define LORX_ENTER(args)                                  \
    std::lock_guard<std::mutex> lock(Model::Get().mutex); \
    uint32_t planned = 0;                                 \
    if (Model::Get().Enter(__func__, (args), &planned)) return planned

// A null `props` means that the switch or port was not found, as the helpers below return it, so
// one status covers a missing owner and a missing property. Only the bytes are handed out, not the
// flags.
uint32_t PropGet(PropMap* props, const char* prop, void** buf, uint32_t* len) {
    if (props == nullptr || prop == nullptr) return kLorxStatusNotFound;
    auto it = props->find(prop);
    if (it == props->end()) return kLorxStatusNotFound;
    return HandOut(it->second.bytes, buf, len);
}

// A missing owner is reported before bad parameters. A null `data` passes only with length 0. An
// existing value is replaced together with its flags.
uint32_t PropSet(PropMap* props, const char* prop, const void* data, uint32_t len, uint32_t flags) {
    if (props == nullptr) return kLorxStatusNotFound;
    if (prop == nullptr || *prop == '\0' || (data == nullptr && len > 0)) return kLorxStatusBadParam;
    (*props)[prop] = lorx::Value{std::string(static_cast<const char*>(data), len), flags};
    return kLorxStatusOk;
}

uint32_t PropClear(PropMap* props, const char* prop) {
    if (props == nullptr || prop == nullptr) return kLorxStatusNotFound;
    return props->erase(prop) > 0 ? kLorxStatusOk : kLorxStatusNotFound;
}

PropMap* HostProps(const char* dvs) {
    Switch* s = FindSwitch(dvs);
    return s != nullptr ? &s->hostProps : nullptr;
}

PropMap* GlobalProps(const char* dvs) {
    Switch* s = FindSwitch(dvs);
    return s != nullptr ? &s->globalProps : nullptr;
}

PropMap* PortProps(const char* dvs, const char* port) {
    Port* p = FindPort(dvs, port);
    return p != nullptr ? &p->props : nullptr;
}

}  // namespace

// LORX_ENTER passes __func__, so the exported name is what the log shows and what a fault command
// must give. The lock it takes lasts to the end of the function, which keeps the pointer from
// FindPort valid.
LORX_EXPORT uint32_t DVSBRAK_PortFind(const char* dvs, const char* port) {
    LORX_ENTER(Str(dvs) + " " + Str(port));
    return FindPort(dvs, port) != nullptr ? kLorxStatusOk : kLorxStatusNotFound;
}

// Takes the bytes that DVSBRAK_PortStateGet and DVSData_Serialize hand out. The new port starts
// out not persistent, even if its state came from a persistent one.
LORX_EXPORT uint32_t DVSBRAK_PortAdd(const char* dvs, const char* port, const void* data, uint32_t len) {
    LORX_ENTER(Str(dvs) + " " + Str(port) + " " + std::to_string(len));
    Switch* s = FindSwitch(dvs);
    if (s == nullptr) return kLorxStatusNotFound;
    if (port == nullptr || *port == '\0') return kLorxStatusBadParam;
    if (s->ports.count(port) > 0) return kLorxStatusExists;
    // Filled on the side and moved into the switch only once the data has parsed, so bad data
    // leaves no half-made port behind.
    Port p;
    if (!lorx::DeserializeProps(data, len, p.props)) return kLorxStatusBadData;
    s->ports[port] = std::move(p);
    return kLorxStatusOk;
}

LORX_EXPORT uint32_t DVSBRAK_PortRemove(const char* dvs, const char* port) {
    LORX_ENTER(Str(dvs) + " " + Str(port));
    Switch* s = FindSwitch(dvs);
    if (s == nullptr || port == nullptr) return kLorxStatusNotFound;
    return s->ports.erase(port) > 0 ? kLorxStatusOk : kLorxStatusNotFound;
}

LORX_EXPORT uint32_t DVSBRAK_PortStateGet(const char* dvs, const char* port, void** buf, uint32_t* len) {
    LORX_ENTER(Str(dvs) + " " + Str(port));
    Port* p = FindPort(dvs, port);
    if (p == nullptr) return kLorxStatusNotFound;
    // A port without properties still serialises to the 8-byte header, so on success the buffer is
    // not null.
    return HandOut(lorx::SerializeProps(p->props), buf, len);
}

LORX_EXPORT uint32_t DVSBRAK_PersistentPortStateGet(const char* dvs, const char* port, uint32_t version,
                                                    void** buf, uint32_t* len) {
    LORX_ENTER(Str(dvs) + " " + Str(port) + " " + std::to_string(version));
    // The version is checked before the lookup, so a wrong one gives kLorxStatusBadParam even for
    // a port that does not exist.
    if (version != kLorxSerializeVersion) return kLorxStatusBadParam;
    // Finds the port whether or not it has been marked persistent.
    Port* p = FindPort(dvs, port);
    if (p == nullptr) return kLorxStatusNotFound;
    return HandOut(lorx::SerializeProps(p->props), buf, len);
}

LORX_EXPORT uint32_t DVSBRAK_PortDataGet(const char* dvs, const char* port, const char* prop, void** buf,
                                         uint32_t* len) {
    LORX_ENTER(Str(dvs) + " " + Str(port) + " " + Str(prop));
    return PropGet(PortProps(dvs, port), prop, buf, len);
}

LORX_EXPORT uint32_t DVSBRAK_PortDataSet(const char* dvs, const char* port, const char* prop,
                                         const void* data, uint32_t len, uint32_t flags) {
    // The log text carries the length and flags but not the data, for example "sw1 p1 name 4 16"
    // for 4 bytes with flags 16.
    LORX_ENTER(Str(dvs) + " " + Str(port) + " " + Str(prop) + " " + std::to_string(len) + " " +
               std::to_string(flags));
    return PropSet(PortProps(dvs, port), prop, data, len, flags);
}

LORX_EXPORT uint32_t DVSBRAK_PortDataClear(const char* dvs, const char* port, const char* prop) {
    LORX_ENTER(Str(dvs) + " " + Str(port) + " " + Str(prop));
    return PropClear(PortProps(dvs, port), prop);
}

LORX_EXPORT uint32_t DVSBRAK_SwitchPortList(const char* dvs, void** list, uint32_t* len, uint32_t which) {
    LORX_ENTER(Str(dvs) + " " + std::to_string(which));
    Switch* s = FindSwitch(dvs);
    if (s == nullptr) return kLorxStatusNotFound;
    if (list == nullptr || len == nullptr) return kLorxStatusBadParam;
    *list = nullptr;
    *len = 0;
    // A switch without ports gives success with a null list and length 0, not a header with a
    // count of 0.
    if (s->ports.empty()) return kLorxStatusOk;
    // Three ports take 8 + 52 * 3 = 164 bytes. Filling with zeros also sets the 4 header bytes
    // after the count and the NUL that ends each key.
    std::string out(kLorxPortListHeader + kLorxPortListEntry * s->ports.size(), '\0');
    int32_t count = static_cast<int32_t>(s->ports.size());
    memcpy(out.data(), &count, 4);
    size_t i = 0;
    for (const auto& [key, p] : s->ports) {
        // At most 51 bytes of a key are copied, so the last byte of the entry stays NUL. The third
        // entry starts at 8 + 52 * 2 = 112.
        memcpy(out.data() + kLorxPortListHeader + kLorxPortListEntry * i, key.data(),
               std::min(key.size(), kLorxPortListEntry - 1));
        ++i;
    }
    return HandOut(out, list, len);
}

LORX_EXPORT uint32_t DVSBRAK_HostPropGet(const char* dvs, const char* prop, void** buf, uint32_t* len) {
    LORX_ENTER(Str(dvs) + " " + Str(prop));
    return PropGet(HostProps(dvs), prop, buf, len);
}

LORX_EXPORT uint32_t DVSBRAK_HostPropSet(const char* dvs, const char* prop, const void* data, uint32_t len,
                                         uint32_t flags) {
    LORX_ENTER(Str(dvs) + " " + Str(prop) + " " + std::to_string(len) + " " + std::to_string(flags));
    return PropSet(HostProps(dvs), prop, data, len, flags);
}

LORX_EXPORT uint32_t DVSBRAK_HostPropClear(const char* dvs, const char* prop) {
    LORX_ENTER(Str(dvs) + " " + Str(prop));
    return PropClear(HostProps(dvs), prop);
}

LORX_EXPORT uint32_t DVSBRAK_GlobalPropGet(const char* dvs, const char* prop, void** buf, uint32_t* len) {
    LORX_ENTER(Str(dvs) + " " + Str(prop));
    return PropGet(GlobalProps(dvs), prop, buf, len);
}

LORX_EXPORT uint32_t DVSBRAK_GlobalPropSet(const char* dvs, const char* prop, const void* data, uint32_t len,
                                           uint32_t flags) {
    LORX_ENTER(Str(dvs) + " " + Str(prop) + " " + std::to_string(len) + " " + std::to_string(flags));
    const uint32_t status = PropSet(GlobalProps(dvs), prop, data, len, flags);
    // PropSet succeeds only for a non-null name, so strcmp is reached with a valid one; the status
    // test must stay first. The hook runs after the value is stored and with the lock still held,
    // so it must not take the lock itself.
    if (status == kLorxStatusOk && strcmp(prop, lorx::kCheckDeployProp) == 0)
        lorx::OnCheckDeployed(Model::Get(), dvs);
    return status;
}

LORX_EXPORT uint32_t DVSBRAK_GlobalPropClear(const char* dvs, const char* prop) {
    LORX_ENTER(Str(dvs) + " " + Str(prop));
    return PropClear(GlobalProps(dvs), prop);
}

// The switch state: "LXS1", u32 count, then per switch u32 id length, id, u32 alias length, alias.
LORX_EXPORT uint32_t DVSBRAK_StateGet(void** buf, uint32_t* len) {
    LORX_ENTER("");
    std::string out("LXS1");
    auto put = [&out](const std::string& s) {
        uint32_t n = static_cast<uint32_t>(s.size());
        out.append(reinterpret_cast<const char*>(&n), 4);
        out += s;
    };
    // The count comes before the entries because DVSState_ConfigDeserialize reads that many pairs.
    // One switch with id "a" and alias "bc" gives 8 + 5 + 6 = 19 bytes, and no switches give 8,
    // the least that function accepts.
    uint32_t n = static_cast<uint32_t>(Model::Get().switches.size());
    out.append(reinterpret_cast<const char*>(&n), 4);
    for (const auto& [id, s] : Model::Get().switches) {
        put(id);
        put(s.alias);
    }
    return HandOut(out, buf, len);
}

LORX_EXPORT void DVSState_ConfigReset(void) {
    std::lock_guard<std::mutex> lock(Model::Get().mutex);
    uint32_t ignored = 0;
    // Called so that the reset is logged and counted. The function has no status to return, so a
    // planned failure does not stop the clearing.
    Model::Get().Enter(__func__, "", &ignored);
    Model::Get().loaded.clear();
}

// Loads the pairs that DVSState_SwitchFindByAlias searches and leaves the model's own switches
// alone. Bytes after the last pair are not looked at.
LORX_EXPORT uint32_t DVSState_ConfigDeserialize(const void* data, uint32_t len) {
    LORX_ENTER(std::to_string(len));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (p == nullptr || len < 8 || memcmp(p, "LXS1", 4) != 0) return kLorxStatusBadData;
    size_t pos = 4;
    auto u32 = [&](uint32_t& v) {
        // pos never passes len, so the subtraction cannot wrap.
        if (len - pos < 4) return false;
        memcpy(&v, p + pos, 4);
        pos += 4;
        return true;
    };
    auto text = [&](std::string& s) {
        uint32_t n = 0;
        if (!u32(n) || len - pos < n) return false;
        s.assign(reinterpret_cast<const char*>(p + pos), n);
        pos += n;
        return true;
    };
    uint32_t count = 0;
    if (!u32(count)) return kLorxStatusBadData;
    std::vector<std::pair<std::string, std::string>> loaded;
    // Each pair uses at least 8 bytes or fails, so a count larger than the data ends in
    // kLorxStatusBadData instead of a long loop.
    for (uint32_t i = 0; i < count; ++i) {
        std::string id, alias;
        if (!text(id) || !text(alias)) return kLorxStatusBadData;
        loaded.emplace_back(id, alias);
    }
    // Replaced only after the whole input has parsed; a failed call keeps the configuration loaded
    // before it.
    Model::Get().loaded = std::move(loaded);
    return kLorxStatusOk;
}

// Searches the loaded configuration, not the live switches, so DVSState_ConfigDeserialize has to
// come first. A planned failure shows as null, whatever its status. If two switches share an
// alias, the first one loaded is found.
LORX_EXPORT LorxSwitch* DVSState_SwitchFindByAlias(const char* alias) {
    std::lock_guard<std::mutex> lock(Model::Get().mutex);
    uint32_t ignored = 0;
    if (Model::Get().Enter(__func__, Str(alias), &ignored) || alias == nullptr) return nullptr;
    // One handle per alias, kept for the life of the process (callers keep them).
    static std::map<std::string, LorxSwitch> handles;
    for (const auto& [id, a] : Model::Get().loaded) {
        if (a != alias) continue;
        // When the same alias is later loaded with another id, the handle is rewritten in place,
        // so a pointer that a caller kept then shows the new id. Clearing it first removes the
        // tail of a longer id and leaves room for the closing NUL.
        LorxSwitch& h = handles[a];
        memset(h.id, 0, sizeof(h.id));
        memcpy(h.id, id.data(), std::min(id.size(), sizeof(h.id) - 1));
        return &h;
    }
    return nullptr;
}

// The text lies inside the handle, so the caller must not free it.
LORX_EXPORT const char* DVS_SwitchId(LorxSwitch* sw) {
    return sw != nullptr ? sw->id : nullptr;
}

LORX_EXPORT uint32_t DVSData_Alloc(LorxData** obj, LorxAllocFn alloc, LorxFreeFn release) {
    LORX_ENTER("");
    if (obj == nullptr || alloc == nullptr || release == nullptr) return kLorxStatusBadParam;
    // The caller's allocator returns raw memory, so the object is built in it with placement new.
    // It runs under the model's lock and must not call back into a function that takes that lock.
    void* mem = alloc(sizeof(LorxData));
    if (mem == nullptr) return kLorxStatusBadParam;
    *obj = new (mem) LorxData();
    (*obj)->release = release;
    return kLorxStatusOk;
}

LORX_EXPORT uint32_t DVSData_Update(LorxData* obj, const char* prop, const void* data, uint32_t len,
                                    uint32_t flags) {
    LORX_ENTER(Str(prop) + " " + std::to_string(len) + " " + std::to_string(flags));
    if (obj == nullptr || prop == nullptr || *prop == '\0' || (data == nullptr && len > 0)) {
        return kLorxStatusBadParam;
    }
    // An existing property is assigned in place: its LorxDataProp pointer stays valid, but a data
    // pointer taken earlier from DVSData_Data may not.
    obj->props[prop] =
        LorxDataProp{prop, lorx::Value{std::string(static_cast<const char*>(data), len), flags}};
    return kLorxStatusOk;
}

// Destroys the property, so pointers to it end here. A loop that removes as it goes must call
// DVSData_Next before it removes the current one.
LORX_EXPORT uint32_t DVSData_Remove(LorxData* obj, const char* prop) {
    LORX_ENTER(Str(prop));
    if (obj == nullptr || prop == nullptr) return kLorxStatusBadParam;
    return obj->props.erase(prop) > 0 ? kLorxStatusOk : kLorxStatusNotFound;
}

LORX_EXPORT uint32_t DVSData_Serialize(LorxData* obj, void** buf, uint32_t* len, uint32_t version) {
    LORX_ENTER(std::to_string(version));
    if (obj == nullptr || version != kLorxSerializeVersion) return kLorxStatusBadParam;
    // Copied into a plain PropMap so that containers and port states share one serialised form.
    PropMap props;
    for (const auto& [name, p] : obj->props) props[name] = p.value;
    return HandOut(lorx::SerializeProps(props), buf, len);
}

LORX_EXPORT uint32_t DVSData_Deserialize(LorxData** obj, const void* data, uint32_t len, LorxAllocFn alloc,
                                         LorxFreeFn release) {
    LORX_ENTER(std::to_string(len));
    if (obj == nullptr || alloc == nullptr || release == nullptr) return kLorxStatusBadParam;
    PropMap props;
    // Parsed before anything is allocated, so bad data leaves *obj untouched and nothing to free.
    if (!lorx::DeserializeProps(data, len, props)) return kLorxStatusBadData;
    void* mem = alloc(sizeof(LorxData));
    if (mem == nullptr) return kLorxStatusBadParam;
    *obj = new (mem) LorxData();
    (*obj)->release = release;
    for (auto& [name, v] : props) (*obj)->props[name] = LorxDataProp{name, std::move(v)};
    return kLorxStatusOk;
}

// Ends a container from DVSData_Alloc or DVSData_Deserialize, even when a failure is planned for
// this call. A null pointer returns before it is logged.
LORX_EXPORT void DVSData_Free(LorxData* obj) {
    if (obj == nullptr) return;
    {
        // The inner block drops the lock before the caller's release function runs, so that
        // function may use the library.
        std::lock_guard<std::mutex> lock(Model::Get().mutex);
        uint32_t ignored = 0;
        Model::Get().Enter(__func__, "", &ignored);
    }
    // Copied out first, because the destructor ends the life of the object that holds it.
    LorxFreeFn release = obj->release;
    obj->~LorxData();
    release(obj);
}

// Finds the first name greater than that of `prev`, so the container keeps no cursor and several
// walks can run over it at once. With "a" and "c", the calls give "a", then "c", then null. No
// lock is taken here or in the accessors below, so threads that share a container must coordinate
// among themselves.
LORX_EXPORT LorxDataProp* DVSData_Next(LorxData* obj, LorxDataProp* prev) {
    if (obj == nullptr) return nullptr;
    auto it = prev == nullptr ? obj->props.begin() : obj->props.upper_bound(prev->name);
    return it == obj->props.end() ? nullptr : &it->second;
}

LORX_EXPORT const char* DVSData_Name(LorxDataProp* prop) {
    return prop != nullptr ? prop->name.c_str() : nullptr;
}

// The bytes stay in the container and must not be freed. They are not NUL-ended text by contract,
// so use the length. For a null property *len is not written.
LORX_EXPORT const void* DVSData_Data(LorxDataProp* prop, uint32_t* len) {
    if (prop == nullptr) return nullptr;
    if (len != nullptr) *len = static_cast<uint32_t>(prop->value.bytes.size());
    return prop->value.bytes.data();
}

// Returns the flags word given to DVSData_Update or read from the serialised form. A null property
// gives 0, the same as a property stored with flags 0.
LORX_EXPORT uint32_t DVSData_PropType(LorxDataProp* prop) {
    return prop != nullptr ? prop->value.flags : 0;
}

#ifndef LORX_WITHOUT_EVENT_ALLOC
LORX_EXPORT LorxEvent* DVSEvent_Alloc(uint32_t kind, const char* dvs, const char* port, uint32_t arg1,
                                      uint32_t arg2) {
    std::lock_guard<std::mutex> lock(Model::Get().mutex);
    uint32_t ignored = 0;
    if (Model::Get().Enter(__func__, std::to_string(kind) + " " + Str(dvs) + " " + Str(port), &ignored)) {
        return nullptr;
    }
    // FindPort returns null for null names, so past this line both are valid for building the
    // strings of the event. Nothing in the model changes until the event is posted.
    if (kind != kLorxEventPersistPort || FindPort(dvs, port) == nullptr) return nullptr;
    return new LorxEvent{kind, dvs, port};
}
#endif

LORX_EXPORT uint32_t DVSEvent_PostMsg(LorxEvent* event) {
    // The log text is built before the null check below, so it has to handle a null event itself.
    LORX_ENTER(event != nullptr ? event->dvs + " " + event->port : "(null)");
    if (event == nullptr) return kLorxStatusBadParam;
    Port* p = FindPort(event->dvs.c_str(), event->port.c_str());
    if (p == nullptr) return kLorxStatusNotFound;
    // This is the mark that the restart-host command looks at. Posting again changes nothing more,
    // and the event still has to be freed with DVSEvent_Free.
    p->persistent = true;
    return kLorxStatusOk;
}

// Deleting a null pointer does nothing, so the null from a failed DVSEvent_Alloc may be passed.
// This call is not logged.
LORX_EXPORT void DVSEvent_Free(LorxEvent* event) {
    delete event;
}

LORX_EXPORT int LorxControl_Command(const char* line, char** reply) {
    // Takes no lock here, because Command takes the same mutex and would wait on itself. A null
    // line is run as an empty one, which gets an error reply.
    std::string out = Model::Get().Command(line != nullptr ? line : "");
    // The copy comes from malloc and is the caller's to free. It is handed out for error replies
    // too.
    if (reply != nullptr) *reply = strdup(out.c_str());
    return out.rfind("ok", 0) == 0 ? 0 : -1;
}
