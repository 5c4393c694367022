#include "platform/tuml2/tuml2.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <mutex>

namespace {

std::mutex modelMutex;
std::string modelPath;

std::string ModelPath() {
    if (!modelPath.empty()) return modelPath;
    const char* env = getenv("ZEM_HOST_MODEL");
    return env == nullptr ? std::string() : std::string(env);
}

}  // namespace

namespace tuml2 {

void SetHostModelPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(modelMutex);
    modelPath = path;
}

}  // namespace tuml2

extern "C" int TUML2BRAK_GetBraknic(const char* switchName, const char* device, int, int, int,
                                    void** handle) {
    if (switchName == nullptr || device == nullptr || handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(modelMutex);
    std::string path = ModelPath();
    boost::property_tree::ptree model;
    try {
        if (!path.empty()) boost::property_tree::read_json(path, model);
        for (const auto& [id, sw] : model.get_child("switches", {})) {
            if (sw.get<std::string>("name", "") != switchName) continue;
            auto vteps = sw.get_child_optional("vteps");
            if (!vteps) break;
            for (const auto& [unused, nic] : *vteps) {
                if (nic.get<std::string>("device", "") != device) continue;
                auto* record = new Tuml2Braknic{};
                record->endpointId = nic.get<uint16_t>("endpoint_id", 0);
                strncpy(record->device, device, sizeof(record->device) - 1);
                *handle = record;
                return 0;
            }
        }
    } catch (const std::exception&) {
    }
    errno = ENOENT;
    return -1;
}

extern "C" int TUML2BRAK_ReleaseBraknic(void* handle) {
    delete static_cast<Tuml2Braknic*>(handle);
    return 0;
}
