#include "framework/util/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
    // A sticky level keeps others' entries apart from ours; a group of root's or the agent's
    // own is no other user's.
    const bool groupOfOthers = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != ::getegid();
    if (((st.st_mode & S_IWOTH) != 0 || groupOfOthers) && (st.st_mode & S_ISVTX) == 0)
        return " may be changed by another user";
    return std::string();
}

// The target of the link `name` in `parent` (`size` as lstat gave it), or false.
bool ReadLinkAt(int parent, const std::string& name, off_t size, std::string& target) {
    target.assign(static_cast<size_t>(size) + 1, '\0');
    const ssize_t n = ::readlinkat(parent, name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
    target.resize(static_cast<size_t>(n));
    return true;
}

// `levels` (real directories, so ".." is their parent) with the path `target` read against
// them: from "/" when it is absolute.
std::vector<std::string> Resolve(std::vector<std::string> levels, const std::string& target) {
    if (!target.empty() && target[0] == '/') levels.clear();
    for (std::string& name : Levels(target)) {
        if (name == ".") continue;
        if (name == "..") {
            if (!levels.empty()) levels.pop_back();
            continue;
        }
        levels.push_back(std::move(name));
    }
    return levels;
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
    std::string target;
    if (!ReadLinkAt(parent, names[at], st.st_size, target)) {
        error = here + " is a link that cannot be read";
        return false;
    }
    std::vector<std::string> next =
        Resolve(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(at)), target);
    next.insert(next.end(), names.begin() + static_cast<long>(at) + 1, names.end());
    names.swap(next);
    return true;
}

// OpenCheckedDirectory, which also gives the levels of the directory it opened (every one a
// real directory, the links on the way replaced by their targets).
int OpenWalk(const std::string& dir, const DirectoryWalk& walk, std::string& error,
             std::vector<std::string>& real) {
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
        if (!restart) {
            real = std::move(names);
            return fd;
        }
    }
}

// The checked folder (its descriptor) and the name in it of the file `path`, after the links
// at its name that root or the agent own; -1 with `error` when the path is refused.
int OpenFilePlace(const std::string& path, std::string& name, std::string& error) {
    std::string file = path;
    for (int links = 0;; ++links) {
        const size_t slash = file.rfind('/');
        name = slash == std::string::npos ? file : file.substr(slash + 1);
        if (file.empty() || file[0] != '/' || name.empty() || name == "." || name == "..") {
            error = path + " names no file in an absolute directory";
            return -1;
        }
        std::vector<std::string> real;
        const int dir = OpenWalk(slash == 0 ? "/" : file.substr(0, slash), DirectoryWalk{}, error, real);
        if (dir < 0) return -1;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return dir;
        real.push_back(name);
        const std::string here = PathOf(real, real.size());
        real.pop_back();
        std::string target;
        if (!OwnersOnly(st)) {
            error = here + " is a link of another user";
        } else if (links >= kMaxLinks) {
            error = path + " passes through too many links";
        } else if (!ReadLinkAt(dir, name, st.st_size, target)) {
            error = here + " is a link that cannot be read";
        }
        ::close(dir);
        if (!error.empty()) return -1;
        const std::vector<std::string> next = Resolve(std::move(real), target);
        file = PathOf(next, next.size());
    }
}

// 0, or the errno of the first write that failed.
int WriteAll(int fd, std::string_view content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// The file `name` in `dir` written in place (it is a mount point, which no rename replaces):
// truncated, written whole and fsync'ed; `st` then describes it. 0 or the errno.
int WriteInPlace(int dir, const std::string& name, std::string_view content, struct stat& st) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EBUSY;
    } else if (::ftruncate(fd, 0) != 0) {
        err = errno;
    } else if ((err = WriteAll(fd, content)) == 0 && (::fsync(fd) != 0 || ::fstat(fd, &st) != 0)) {
        err = errno;
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// The digits of `text`, when it is nothing else.
bool Number(std::string_view text, long& value) {
    if (text.empty() || text.size() > 9) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Removes from `dir` the new files of `name` (".name.pid.n.new") that writers left when they
// died before their rename: the agent's own regular files of processes that no longer run.
void RemoveLeftovers(int dir, const std::string& name) {
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* entries = copy < 0 ? nullptr : ::fdopendir(copy);
    if (entries == nullptr) {
        if (copy >= 0) ::close(copy);
        return;
    }
    const std::string prefix = "." + name + ".";
    const std::string_view suffix = ".new";
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view text = entry->d_name;
        if (text.size() <= prefix.size() + suffix.size() || text.substr(0, prefix.size()) != prefix ||
            text.substr(text.size() - suffix.size()) != suffix)
            continue;
        const std::string_view middle =
            text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
        const size_t dot = middle.find('.');
        long pid = 0, serial = 0;
        if (dot == std::string_view::npos || !Number(middle.substr(0, dot), pid) ||
            !Number(middle.substr(dot + 1), serial) || pid <= 0 || pid == ::getpid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(entries);
}

}  // namespace

int OpenCheckedDirectory(const std::string& dir, const DirectoryWalk& walk, std::string& error) {
    std::vector<std::string> real;
    return OpenWalk(dir, walk, error, real);
}

FileWrite WriteFileWhole(const std::string& path, std::string_view content, mode_t mode, std::string& error,
                         WrittenFile* written) {
    error.clear();
    std::string name;
    const int dir = OpenFilePlace(path, name, error);
    if (dir < 0) return FileWrite::kNotOpened;
    RemoveLeftovers(dir, name);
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
    struct stat st {};
    int err = WriteAll(fd, content);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    bool inPlace = false;
    if (err == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        err = errno;
        inPlace = err == EBUSY;
    }
    // After the rename, which changes the file's change time.
    if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (inPlace) {
        ::unlinkat(dir, temp.c_str(), 0);
        err = WriteInPlace(dir, name, content, st);
    }
    if (err != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        error = path + ": " + std::strerror(err);
    } else if (written != nullptr) {
        *written = WrittenFile{st.st_dev, st.st_ino, st.st_ctim, st.st_size};
    }
    ::close(dir);
    return err == 0 ? FileWrite::kWritten : FileWrite::kNotWritten;
}

bool WrittenFile::Is(const struct stat& st) const {
    return st.st_dev == device && st.st_ino == inode && st.st_ctim.tv_sec == changed.tv_sec &&
           st.st_ctim.tv_nsec == changed.tv_nsec && st.st_size == size;
}

FileRemoval RemoveWrittenFile(const std::string& path, const WrittenFile& written, std::string& error) {
    error.clear();
    if (written.empty()) {
        error = path + " was not written by the agent";
        return FileRemoval::kNotFound;
    }
    std::string name;
    const int dir = OpenFilePlace(path, name, error);
    if (dir < 0) return FileRemoval::kRefused;
    struct stat st {};
    FileRemoval result = FileRemoval::kRemoved;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        result = err == ENOENT ? FileRemoval::kNotFound : FileRemoval::kNotRemoved;
        error = path + ": " + std::strerror(err);
    } else if (!S_ISREG(st.st_mode) || !written.Is(st)) {
        // The folder is checked, so no one else can swap the entry between this look and the unlink.
        result = FileRemoval::kRefused;
        error = path + " is not the file the agent wrote";
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
        const int err = errno;
        result = FileRemoval::kNotRemoved;
        error = path + ": " + std::strerror(err);
    }
    ::close(dir);
    return result;
}

}  // namespace Util
