#include "platform/tuml2/tuml2.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex modelMutex;
std::string modelPath;

// The model's kernel NICs, (switch name, device) -> endpoint id, as last read, and the file
// state they were read from.
struct Cache {
    std::string path;
    struct timespec mtime {};
    off_t size = -1;
    ino_t inode = 0;
    std::map<std::pair<std::string, std::string>, uint16_t> nics;
};
Cache cache;

// What the calls changed or scripted, beside the host model.
struct Module {
    std::map<std::string, tuml2::TepHaSettings> settings;
    std::map<std::pair<std::string, std::string>, uint16_t> addedNics;
    std::map<std::pair<std::string, std::string>, int> states;
    std::map<std::pair<std::string, std::string>, int> recovered;
    // function -> (calls still to pass, errno)
    std::map<std::string, std::vector<std::pair<int, int>>> failures;
    std::vector<std::string> calls;
};
Module module;

// Counts the call; true (errno set) when a scripted failure is due. Caller holds modelMutex.
bool Failing(const char* function, const char* switchName) {
    module.calls.push_back(std::string(function) + " " + (switchName == nullptr ? "" : switchName));
    auto it = module.failures.find(function);
    if (it == module.failures.end()) return false;
    bool fail = false;
    int err = 0;
    for (auto& pending : it->second) {
        if (--pending.first == 0) {
            fail = true;
            err = pending.second;
        }
    }
    std::erase_if(it->second, [](const auto& p) { return p.first <= 0; });
    if (fail) errno = err;
    return fail;
}

std::string ModelPath() {
    if (!modelPath.empty()) return modelPath;
    const char* env = getenv("ZEM_HOST_MODEL");
    return env == nullptr ? std::string() : std::string(env);
}

// Re-reads the model when the file changed; a file being rewritten is read at the next call.
void Refresh() {
    const std::string path = ModelPath();
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        cache = Cache();
        return;
    }
    if (cache.path == path && cache.size == st.st_size && cache.inode == st.st_ino &&
        cache.mtime.tv_sec == st.st_mtim.tv_sec && cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return;
    boost::property_tree::ptree model;
    try {
        boost::property_tree::read_json(path, model);
        Cache fresh;
        // get_child returns the default it is given when the key is missing: a named empty tree
        // outlives the loops (a temporary would be gone before the loop body runs).
        const boost::property_tree::ptree none;
        for (const auto& [id, sw] : model.get_child("switches", none)) {
            const std::string name = sw.get<std::string>("name", "");
            for (const auto& [unused, nic] : sw.get_child("vteps", none))
                fresh.nics[{name, nic.get<std::string>("device", "")}] = nic.get<uint16_t>("endpoint_id", 0);
        }
        fresh.path = path;
        fresh.mtime = st.st_mtim;
        fresh.size = st.st_size;
        fresh.inode = st.st_ino;
        cache = std::move(fresh);
    } catch (const std::exception&) {
        cache = Cache();
    }
}

}  // namespace

namespace tuml2 {

void SetHostModelPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(modelMutex);
    modelPath = path;
    cache = Cache();
}

}  // namespace tuml2

extern "C" int TUML2BRAK_GetBraknic(const char* switchName, const char* device, int, int, int,
                                    void** handle) {
    if (switchName == nullptr || device == nullptr || handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(modelMutex);
    if (Failing("TUML2BRAK_GetBraknic", switchName)) return -1;
    Refresh();
    auto it = cache.nics.find({switchName, device});
    auto added = module.addedNics.find({switchName, device});
    if (it == cache.nics.end() && added == module.addedNics.end()) {
        errno = ENOENT;
        return -1;
    }
    auto* record = new Tuml2Braknic{};
    record->endpointId = added != module.addedNics.end() ? added->second : it->second;
    strncpy(record->device, device, sizeof(record->device) - 1);
    *handle = record;
    return 0;
}

extern "C" int TUML2BRAK_ReleaseBraknic(void* handle) {
    delete static_cast<Tuml2Braknic*>(handle);
    return 0;
}

namespace {

template <typename Field, typename Value>
int SetTepHa(const char* function, const char* switchName, Field field, Value value) {
    if (switchName == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(modelMutex);
    if (Failing(function, switchName)) return -1;
    module.settings[switchName].*field = value;
    return 0;
}

bool KnownNic(const std::string& switchName, const std::string& device) {
    Refresh();
    return cache.nics.count({switchName, device}) != 0 || module.addedNics.count({switchName, device}) != 0;
}

}  // namespace

using tuml2::TepHaSettings;

extern "C" int TUML2BRAK_SetTEPHA(const char* switchName, uint8_t enabled) {
    return SetTepHa("TUML2BRAK_SetTEPHA", switchName, &TepHaSettings::enabled, enabled);
}

extern "C" int TUML2BRAK_SetTEPHAAutoRecover(const char* switchName, uint8_t autoRecover) {
    return SetTepHa("TUML2BRAK_SetTEPHAAutoRecover", switchName, &TepHaSettings::autoRecover, autoRecover);
}

extern "C" int TUML2BRAK_SetTEPHAAutoRecoverStartTime(const char* switchName, uint16_t startTime) {
    return SetTepHa("TUML2BRAK_SetTEPHAAutoRecoverStartTime", switchName,
                    &TepHaSettings::autoRecoverStartTime, startTime);
}

extern "C" int TUML2BRAK_SetTEPHAAutoRecoverBackoff(const char* switchName, uint32_t backoff) {
    return SetTepHa("TUML2BRAK_SetTEPHAAutoRecoverBackoff", switchName, &TepHaSettings::autoRecoverBackoff,
                    backoff);
}

extern "C" int TUML2BRAK_SetTEPHATimeout(const char* switchName, uint8_t timeout) {
    return SetTepHa("TUML2BRAK_SetTEPHATimeout", switchName, &TepHaSettings::timeout, timeout);
}

extern "C" int TUML2BRAK_TEPHARecoverBraknic(const char* switchName, const char* device, int) {
    if (switchName == nullptr || device == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(modelMutex);
    if (Failing("TUML2BRAK_TEPHARecoverBraknic", switchName)) return -1;
    if (!KnownNic(switchName, device)) {
        errno = ENOENT;
        return -1;
    }
    ++module.recovered[{switchName, device}];
    return 0;
}

extern "C" int TUML2BRAK_SetBraknicState(const char* switchName, const char* device, int, int state) {
    if (switchName == nullptr || device == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(modelMutex);
    if (Failing("TUML2BRAK_SetBraknicState", switchName)) return -1;
    if (!KnownNic(switchName, device)) {
        errno = ENOENT;
        return -1;
    }
    if (state != 0 && state != 1) {
        errno = EINVAL;
        return -1;
    }
    module.states[{switchName, device}] = state;
    return 0;
}

namespace tuml2 {

void Tuml2Control::Reset() {
    std::lock_guard<std::mutex> lock(modelMutex);
    module = Module();
}

void Tuml2Control::AddBraknic(const std::string& switchName, const std::string& device, uint16_t endpointId) {
    std::lock_guard<std::mutex> lock(modelMutex);
    module.addedNics[{switchName, device}] = endpointId;
}

void Tuml2Control::FailCall(const std::string& function, int nth, int err) {
    std::lock_guard<std::mutex> lock(modelMutex);
    module.failures[function].push_back({nth < 1 ? 1 : nth, err});
}

TepHaSettings Tuml2Control::Settings(const std::string& switchName) {
    std::lock_guard<std::mutex> lock(modelMutex);
    auto it = module.settings.find(switchName);
    return it == module.settings.end() ? TepHaSettings{} : it->second;
}

std::optional<int> Tuml2Control::BraknicState(const std::string& switchName, const std::string& device) {
    std::lock_guard<std::mutex> lock(modelMutex);
    if (!KnownNic(switchName, device)) return std::nullopt;
    auto it = module.states.find({switchName, device});
    return it == module.states.end() ? 1 : it->second;
}

int Tuml2Control::RecoverCount(const std::string& switchName, const std::string& device) {
    std::lock_guard<std::mutex> lock(modelMutex);
    auto it = module.recovered.find({switchName, device});
    return it == module.recovered.end() ? 0 : it->second;
}

std::vector<std::string> Tuml2Control::Calls() {
    std::lock_guard<std::mutex> lock(modelMutex);
    return module.calls;
}

}  // namespace tuml2
