// Port files: each VM-NIC port's state, as the switch library serialises it, kept in
// "<VM directory>/.dvsData/<switch id>/<port key>" so that the port can be added again after the
// host restarts. The content is padded with zeros to a non-zero multiple of 512 bytes; files are
// read and written with direct I/O from 512-aligned buffers where the file system allows it.
//
// The path's parts come from outside (the VM configuration path from the host daemon or the
// management plane, the port key from the management plane, names found under ".dvsData"):
// every part is checked (IsSafePathComponent, an absolute VM directory) before a file is made,
// read or removed. A file is replaced by writing a temporary file beside it and renaming it over,
// so a failed or interrupted write keeps the previous state.
//
// Threads: no state; two threads writing the same port file are not serialised here.
#pragma once

#include <stdint.h>

#include <string>

namespace zem::zema {

inline constexpr const char* kDvsDataDir = ".dvsData";
inline constexpr size_t kPortFileBlock = 512;

// False for an empty name, ".", "..", or one holding "/" or a NUL.
bool IsSafePathComponent(const std::string& name);
// An absolute directory path without "." or ".." parts.
bool IsSafeVmDirectory(const std::string& dir);
// The VM directory of a pendo path (before its last "/"); empty when it has no "/".
std::string VmDirectoryOf(const std::string& pendoPath);
// "<vmDir>/.dvsData/<dvsId>/<portKey>", or empty when a part is unsafe.
std::string PortFilePathFor(const std::string& vmDir, const std::string& dvsId, const std::string& portKey);

// Reads a whole port file. 0 with `data` (512-aligned), `size` and `offset` (of `data` into the
// allocation: free(static_cast<char*>(data) - offset), or FreePortFileData); -1 not openable
// (or not a regular file), -2 empty or no status, -3 not a multiple of 512, -4 no memory,
// -5 short read.
int ReadPortFile(const std::string& path, void*& data, int32_t& size, int32_t& offset);
void FreePortFileData(void* data, int32_t offset);

// Writes `data` padded to a multiple of 512 (mode 0600) through a temporary file renamed over
// `path`. 0; -1 not creatable, -2 not truncatable, -3 no memory, -4 short write or rename failed.
int WritePortFile(const std::string& path, const void* data, int32_t length);

// Makes "<vmDir>/.dvsData" and "<vmDir>/.dvsData/<dvsId>" (mode 0755). 0; -1, -2 (also for an
// unsafe directory or switch id).
int CreatePortDirs(const std::string& vmDir, const std::string& dvsId);

// Removes the whole ".dvsData" directory of the VM that holds the port file `path`. False for an
// empty path or on failure ("errorCode:OPS60012"); true when removed, or when the path has no
// ".dvsData/" (nothing removed). A path that is not "<absolute VM dir>/.dvsData/<id>/<key>" with
// safe parts, or whose ".dvsData" is not a directory, removes nothing and gives false.
bool DeletePortFiles(const std::string& path);

// Updates (value given) or removes (value null) one property inside the port file's state and
// rewrites the file. 0 or -1.
int UpdateExtraConfigInPortDataFile(const std::string& path, const std::string& name,
                                    const std::string* value);

}  // namespace zem::zema
