#include "app/zema/ulvo/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "framework/util/safe_file.h"

namespace zem::zema {

namespace {

bool OwnedAndPrivate(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string FolderOf(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

// Empty when the folder may be trusted, else why not.
std::string CheckFolder(const std::string& path) {
    const std::string folder = FolderOf(path);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) return folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return folder + " is not a directory";
    if (!OwnedAndPrivate(st)) return folder + " is not owned by the agent's user or is writable by others";
    return std::string();
}

}  // namespace

OwnedFileRead ReadOwnedFile(const std::string& path, std::string& content, std::string& error) {
    content.clear();
    error.clear();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return OwnedFileRead::kMissing;
        error = path + ": " + std::strerror(errno);
        return OwnedFileRead::kRefused;
    }
    error = CheckFolder(path);
    if (!error.empty()) return OwnedFileRead::kRefused;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return OwnedFileRead::kRefused;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
    } else if (!OwnedAndPrivate(st)) {
        error = path + " is not owned by the agent's user or is writable by others";
    }
    if (!error.empty()) {
        close(fd);
        return OwnedFileRead::kRefused;
    }
    char block[4096];
    while (true) {
        const ssize_t n = read(fd, block, sizeof(block));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            close(fd);
            return OwnedFileRead::kRefused;
        }
        if (n == 0) break;
        content.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return content.empty() ? OwnedFileRead::kMissing : OwnedFileRead::kRead;
}

bool ReplaceOwnedFile(const std::string& path, const std::string& content, std::string& error) {
    error = CheckFolder(path);
    if (!error.empty()) return false;
    return Util::WriteFileWhole(std::filesystem::absolute(path).string(), content, 0644, error) ==
           Util::FileWrite::kWritten;
}

}  // namespace zem::zema
