// Files the agent writes as root into folders whose path, or a level of it, another user could
// have changed: each level is checked on the descriptor it is opened through, and a file is
// replaced whole through a new file beside it, so that a link another user planted is never
// followed. What root or the agent put there (a link to another partition, a folder of root's
// group, a file mounted in place) is a layout of the host and is written as it stands.
// Any thread; no locks, no state but a counter that names the new files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace Util {

// How OpenCheckedDirectory treats a symbolic link in place of a level.
enum class DirectoryLinks {
    // Followed when the link belongs to root or the agent's user (it then sits in a level that
    // passed the check, so no one else put it there); its target is walked the same way. This
    // is how the host's own links (/var/run to /run) are passed.
    kFollowTrusted,
    // Refused, whoever owns it.
    kRefuse,
};

struct DirectoryWalk {
    DirectoryLinks links = DirectoryLinks::kFollowTrusted;
    // Missing levels are made (mode 0700, less the umask) instead of refusing the path.
    bool create = false;
};

// Opens the directory `dir` (an absolute path without "." or ".." levels), walked from "/" one
// level at a time through open descriptors, never by name, so that what is checked is what the
// next level is opened in. Every level, "/" included, must be a directory owned by root or the
// agent's user that others may not write to, nor its group unless that is root's group or the
// agent's own, unless it is sticky (their entries are then kept apart from ours). Returns the directory's
// descriptor (read-only, close-on-exec; the caller closes it), or -1 with `error` naming the level refused
// and why.
int OpenCheckedDirectory(const std::string& dir, const DirectoryWalk& walk, std::string& error);

// How WriteFileWhole ended.
enum class FileWrite {
    kWritten,
    kNotOpened,   // the directory was refused or the new file could not be made
    kNotWritten,  // writing, syncing or renaming the new file failed
};

// The file a write left: what RemoveWrittenFile checks an entry against before it removes it.
// An inode number is given again as soon as a file is gone, so its last change time (to the
// nanosecond) and size are part of what names it.
struct WrittenFile {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
    off_t size = 0;
    bool empty() const { return inode == 0; }
    // True when `st` describes this file as it was left.
    bool Is(const struct stat& st) const;
};

// Writes `content` as the whole new content of the file `path` (absolute). Its directory is
// opened by OpenCheckedDirectory (trusted links followed, nothing made); a link at the file's
// name is followed under the same rule (root's or the agent's: its target's folder is checked
// the same way and the file written there; another user's link is refused). A new file beside
// it, opened with O_CREAT | O_EXCL | O_NOFOLLOW and `mode` (less the umask), is written,
// fsync'ed and renamed over the file, so a reader sees the old content or the new, never a part.
// A file that is a mount point (the rename is refused with EBUSY) is written in place instead,
// whole and fsync'ed. New files left beside it by writers that died before their rename (of
// processes that no longer run) are removed. On success `written` (when given) names the file;
// on failure `error` says why, the old file is then as it was and the new one gone.
FileWrite WriteFileWhole(const std::string& path, std::string_view content, mode_t mode, std::string& error,
                         WrittenFile* written = nullptr);

// How RemoveWrittenFile ended.
enum class FileRemoval {
    kRemoved,
    kNotFound,    // nothing at the path, or `written` is empty (nothing was written there)
    kRefused,     // the folder was refused, or the entry is not the file `written` names
    kNotRemoved,  // the unlink failed
};

// Removes the file at `path`, reached as WriteFileWhole reaches it (its folder checked, a
// trusted link at its name followed; the link itself stays), only when the entry there is the
// regular file `written` names: a removal never goes through another user's link, nor takes a
// file the agent did not write. `error` says why when not kRemoved.
FileRemoval RemoveWrittenFile(const std::string& path, const WrittenFile& written, std::string& error);

}  // namespace Util
