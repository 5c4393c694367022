#include "app/sbundle/temp_bundle_link_resource.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/sbundle/upload_request.h"
#include "framework/logger.h"

namespace zem::Korvel {

namespace {

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string DirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void LogLeft(const std::string& path, const char* why) {
    ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
        .tag(Logger::ErrorCodeTag("OPS60012").c_str())
        .put("Bundle %s left in place: %s", path.c_str(), why);
}

void LogUnlinkFailure(const std::string& path, int error) {
    ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
        .tag(Logger::ErrorCodeTag("OPS60012").c_str())
        .put("Could not remove bundle %s: errno %d", path.c_str(), error);
}

class DirFd {
  public:
    explicit DirFd(const std::string& path)
        : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~DirFd() {
        if (fd_ != -1) close(fd_);
    }
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Removes the bundle. Every removal is an unlinkat of a name directly in the target directory,
// so nothing outside it can be reached, whatever is swapped under /tmp meanwhile.
void RemoveBundle(const std::string& path, const std::string& targetDirectory) {
    if (path.empty()) return;
    const std::string dir = RealPath(targetDirectory);
    if (dir.empty()) return LogLeft(path, "the target directory cannot be resolved");
    const std::string parent = RealPath(DirName(path));
    if (parent.empty()) return;  // gone already
    if (parent != dir) return LogLeft(path, "not in the target directory");
    DirFd dirFd(dir);
    if (dirFd.get() == -1) return LogLeft(path, "the target directory cannot be opened");

    const std::string name = BaseName(path);
    struct stat st;
    if (name.empty() || name == "." || name == "..") return LogLeft(path, "not a file");
    if (fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone already
    if (S_ISREG(st.st_mode)) {
        if (unlinkat(dirFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) LogUnlinkFailure(path, errno);
        return;
    }
    if (!S_ISLNK(st.st_mode)) return LogLeft(path, "not a regular file or a link");

    char target[PATH_MAX];
    ssize_t n = readlinkat(dirFd.get(), name.c_str(), target, sizeof(target) - 1);
    if (n < 0) return LogLeft(path, "the link cannot be read");
    target[n] = '\0';
    const std::string targetText(target);
    const std::string targetName = BaseName(targetText);
    if (targetText.find('/') != std::string::npos) {
        const std::string targetParent =
            RealPath(targetText[0] == '/' ? DirName(targetText) : dir + "/" + DirName(targetText));
        if (targetParent != dir) return LogLeft(path, "the link names a file outside the target directory");
    }
    if (targetName.empty() || targetName == "." || targetName == "..")
        return LogLeft(path, "the link names no file");
    if (fstatat(dirFd.get(), targetName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return LogLeft(path, "the link does not name a regular file");
        if (unlinkat(dirFd.get(), targetName.c_str(), 0) != 0 && errno != ENOENT)
            LogUnlinkFailure(dir + "/" + targetName, errno);
    }
    if (unlinkat(dirFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) LogUnlinkFailure(path, errno);
}

}  // namespace

TempBundleLinkResource::~TempBundleLinkResource() {
    try {
        RemoveBundle(path_, targetDirectory_);
    } catch (...) {
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60012").c_str())
            .put("caught unknown exception\n");
    }
}

}  // namespace zem::Korvel
