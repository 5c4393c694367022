// Files the agent writes as root into folders whose path, or a level of it, another user could
// have changed: each level is checked on the descriptor it is opened through, and a file is
// replaced whole through a new file beside it, so that a planted link is never followed.
// Any thread; no locks, no state but a counter that names the new files.
#pragma once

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
// agent's user that group and others may not write to, unless it is sticky (their entries are
// then kept apart from ours). Returns the directory's descriptor (read-only, close-on-exec; the
// caller closes it), or -1 with `error` naming the level refused and why.
int OpenCheckedDirectory(const std::string& dir, const DirectoryWalk& walk, std::string& error);

// How WriteFileWhole ended.
enum class FileWrite {
    kWritten,
    kNotOpened,   // the directory was refused or the new file could not be made
    kNotWritten,  // writing, syncing or renaming the new file failed
};

// Writes `content` as the whole new content of the file `path` (absolute): its directory opened
// by OpenCheckedDirectory (trusted links followed, nothing made), a new file beside it opened
// with O_CREAT | O_EXCL | O_NOFOLLOW and `mode` (less the umask), written, fsync'ed and renamed
// over `path`. Whatever was at `path`, a link included, is replaced, never written through, and
// a reader sees the old content or the new, never a part. On failure `error` says why; the old
// file is then as it was and the new one gone.
FileWrite WriteFileWhole(const std::string& path, std::string_view content, mode_t mode, std::string& error);

}  // namespace Util
