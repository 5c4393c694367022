// Files that the agent reads and replaces in a folder where others could plant them: a file is
// used only when it is a regular file, not a symlink, owned by the agent's user and not writable
// by group or others, and its folder passes the same test (a directory of the agent's user that
// no one else can write). Replacing is Util::WriteFileWhole's (a new file beside it renamed over
// the old one), so a planted link is replaced, never followed. Any thread; no locks.
#pragma once

#include <string>

namespace zem::zema {

enum class OwnedFileRead { kMissing, kRead, kRefused };

// kMissing: absent, or empty. kRefused: `error` says why (also a read failure).
OwnedFileRead ReadOwnedFile(const std::string& path, std::string& content, std::string& error);
// False with `error` set when the folder is refused or the file cannot be written.
bool ReplaceOwnedFile(const std::string& path, const std::string& content, std::string& error);

}  // namespace zem::zema
