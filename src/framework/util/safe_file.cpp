#include "framework/util/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace Util {

namespace {

// The most links one walk follows (the kernel's own bound for a path).
constexpr int kMaxLinks = 40;

std::vector<std::string> Levels(std::string_view path) {
    std::vector<std::string> names;
    for (size_t pos = 0; pos < path.size();) {
        const size_t next = std::min(path.find('/', pos), path.size());
        if (next > pos) names.emplace_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return names;
}

std::string PathOf(const std::vector<std::string>& names, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += "/" + names[i];
    return path.empty() ? std::string("/") : path;
}

bool OwnersOnly(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// Empty when the open level may be trusted, else why not.
std::string LevelRefusal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string(": ") + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return " is not a directory";
    if (!OwnersOnly(st)) return " belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return " may be changed by another user";
    return std::string();
}

// The levels a trusted link at level `at` of `names` leads to: its target in place of the
// link, read against the levels before it (already real directories, so ".." is their parent).
bool FollowLink(int parent, std::vector<std::string>& names, size_t at, std::string& error) {
    struct stat st {};
    const std::string here = PathOf(names, at + 1);
    if (::fstatat(parent, names[at].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = here + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        error = here + " is not a directory";
        return false;
    }
    if (!OwnersOnly(st)) {
        error = here + " is a link of another user";
        return false;
    }
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(parent, names[at].c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
        error = here + " is a link that cannot be read";
        return false;
    }
    target.resize(static_cast<size_t>(n));
    std::vector<std::string> next;
    if (target[0] != '/') next.assign(names.begin(), names.begin() + static_cast<long>(at));
    for (std::string& name : Levels(target)) {
        if (name == ".") continue;
        if (name == "..") {
            if (!next.empty()) next.pop_back();
            continue;
        }
        next.push_back(std::move(name));
    }
    next.insert(next.end(), names.begin() + static_cast<long>(at) + 1, names.end());
    names.swap(next);
    return true;
}

}  // namespace

int OpenCheckedDirectory(const std::string& dir, const DirectoryWalk& walk, std::string& error) {
    error.clear();
    if (dir.empty() || dir[0] != '/') {
        error = dir + " is not an absolute path";
        return -1;
    }
    std::vector<std::string> names = Levels(dir);
    for (const std::string& name : names) {
        if (name == "." || name == "..") {
            error = dir + " has a relative level";
            return -1;
        }
    }
    for (int links = 0;; ++links) {
        int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            error = std::string("/: ") + std::strerror(errno);
            return -1;
        }
        std::string why = LevelRefusal(fd);
        if (!why.empty()) {
            ::close(fd);
            error = "/" + why;
            return -1;
        }
        bool restart = false;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[i];
            if (walk.create && ::mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
                error = "cannot make " + PathOf(names, i + 1) + ": " + std::strerror(errno);
                ::close(fd);
                return -1;
            }
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                const int err = errno;
                if (err != ELOOP && err != ENOTDIR) {
                    error = PathOf(names, i + 1) + ": " + std::strerror(err);
                } else if (walk.links == DirectoryLinks::kRefuse) {
                    error = PathOf(names, i + 1) + " is a link or not a directory";
                } else if (links >= kMaxLinks) {
                    error = dir + " passes through too many links";
                } else if (FollowLink(fd, names, i, error)) {
                    restart = true;
                }
                ::close(fd);
                if (!restart) return -1;
                break;
            }
            ::close(fd);
            fd = child;
            why = LevelRefusal(fd);
            if (!why.empty()) {
                error = PathOf(names, i + 1) + why;
                ::close(fd);
                return -1;
            }
        }
        if (!restart) return fd;
    }
}

FileWrite WriteFileWhole(const std::string& path, std::string_view content, mode_t mode, std::string& error) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (path.empty() || path[0] != '/' || name.empty() || name == "." || name == "..") {
        error = path + " names no file in an absolute directory";
        return FileWrite::kNotOpened;
    }
    const int dir = OpenCheckedDirectory(slash == 0 ? "/" : path.substr(0, slash), DirectoryWalk{}, error);
    if (dir < 0) return FileWrite::kNotOpened;
    // A name of this process and call alone, so that two writers of one file never share it.
    static std::atomic<unsigned long> serial{0};
    const std::string temp =
        "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1)) + ".new";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, temp.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process of the same pid that ended before its rename.
        ::unlinkat(dir, temp.c_str(), 0);
        fd = ::openat(dir, temp.c_str(), flags, mode);
    }
    if (fd < 0) {
        error = path + ": cannot create a new file beside it: " + std::strerror(errno);
        ::close(dir);
        return FileWrite::kNotOpened;
    }
    size_t done = 0;
    int err = 0;
    while (done < content.size() && err == 0) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            err = errno;
        } else if (n == 0) {
            err = EIO;
        }
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        error = path + ": " + std::strerror(err);
    }
    ::close(dir);
    return err == 0 ? FileWrite::kWritten : FileWrite::kNotWritten;
}

}  // namespace Util
