#include "platform/lorx/lorx_host_model.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <set>

namespace lorx {

namespace {

constexpr const char* kStatusProperty = "com.tarvex.common.opaqueDvs.status.component.vswitch";

struct Seen {
    bool valid = false;
    struct timespec mtime {};
    off_t size = 0;
    ino_t inode = 0;
};

}  // namespace

void SyncHostModel(std::map<std::string, Switch>& switches) {
    static Seen seen;
    static std::set<std::string> fromModel;
    const char* path = getenv(kHostModelEnv);
    if (path == nullptr || *path == '\0') return;
    struct stat st {};
    if (stat(path, &st) != 0) return;
    if (seen.valid && seen.size == st.st_size && seen.inode == st.st_ino &&
        seen.mtime.tv_sec == st.st_mtim.tv_sec && seen.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return;
    boost::property_tree::ptree model;
    try {
        boost::property_tree::read_json(path, model);
    } catch (const std::exception&) {
        return;  // being rewritten, or not JSON: the next call looks again
    }
    seen = {true, st.st_mtim, st.st_size, st.st_ino};
    std::set<std::string> now;
    if (auto list = model.get_child_optional("switches")) {
        for (const auto& [id, sw] : *list) {
            now.insert(id);
            auto [it, made] = switches.try_emplace(id);
            if (made) fromModel.insert(id);
            if (made || it->second.alias.empty()) it->second.alias = sw.get<std::string>("name", "");
            it->second.hostProps[kStatusProperty].bytes = sw.get<std::string>("status", "up");
        }
    }
    for (auto it = fromModel.begin(); it != fromModel.end();) {
        if (now.count(*it) == 0) {
            switches.erase(*it);
            it = fromModel.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace lorx
