#include "framework/cli/owner_only_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "unixctl.h"

namespace zem::Korvel {

OwnerOnlySocket::OwnerOnlySocket(std::string path) : path_(std::move(path)) {
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    stagingDir_ = (dir.empty() ? std::string("/") : dir + "/") + "." + base + ".staging";
    stagedPath_ = stagingDir_ + "/" + base;
    stagedLink_ = stagingDir_ + "/published";
}

OwnerOnlySocket::~OwnerOnlySocket() {
    Destroy();
}

int OwnerOnlySocket::Create() {
    if (server_ != nullptr) return EBUSY;
    if (path_.empty() || path_.back() == '/') return EINVAL;

    // A run that ended without Destroy leaves its staging directory behind.
    RemoveStaging();
    if (mkdir(stagingDir_.c_str(), 0700) != 0) return errno;

    int error = unixctl_server_create(stagedPath_.c_str(), &server_);
    if (error == 0 && server_ == nullptr) error = EINVAL;  // the library's "none" path
    struct stat st {};
    if (error == 0 && chmod(stagedPath_.c_str(), 0600) != 0) error = errno;
    if (error == 0 && link(stagedPath_.c_str(), stagedLink_.c_str()) != 0) error = errno;
    if (error == 0 && stat(stagedLink_.c_str(), &st) != 0) error = errno;
    if (error == 0 && rename(stagedLink_.c_str(), path_.c_str()) != 0) error = errno;
    if (error != 0) {
        if (server_ != nullptr) unixctl_server_destroy(server_);
        server_ = nullptr;
        RemoveStaging();
        return error;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return 0;
}

void OwnerOnlySocket::Destroy() {
    if (server_ == nullptr) return;
    unixctl_server_destroy(server_);
    server_ = nullptr;
    // Another process may have published its own socket here since; leave that one alone.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        unlink(path_.c_str());
    }
    RemoveStaging();
}

void OwnerOnlySocket::RemoveStaging() {
    unlink(stagedLink_.c_str());
    unlink(stagedPath_.c_str());
    rmdir(stagingDir_.c_str());
}

}  // namespace zem::Korvel
