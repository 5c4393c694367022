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
    Refresh();
    auto it = cache.nics.find({switchName, device});
    if (it == cache.nics.end()) {
        errno = ENOENT;
        return -1;
    }
    auto* record = new Tuml2Braknic{};
    record->endpointId = it->second;
    strncpy(record->device, device, sizeof(record->device) - 1);
    *handle = record;
    return 0;
}

extern "C" int TUML2BRAK_ReleaseBraknic(void* handle) {
    delete static_cast<Tuml2Braknic*>(handle);
    return 0;
}
