#include "app/zema/ulvo/port_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/zema/ulvo/ops_manager.h"
#include "framework/logger.h"

namespace zem::zema {

namespace {

constexpr const char* kFileComp = "UpdateExtraConfigInPortDataFile";

void* AlignUp(void* p) {
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(p) + kPortFileBlock - 1) &
                                   ~(kPortFileBlock - 1));
}

// Opens with direct I/O first, then without it.
int OpenDirectOrPlain(const char* path, int flags, mode_t mode = 0) {
    int fd = open(path, flags | O_DIRECT, mode);
    if (fd < 0) fd = open(path, flags, mode);
    return fd;
}

void LogPortFileError(const char* format, const std::string& a, const std::string& b = "") {
    ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
        .tag(Logger::ErrorCodeTag("OPS60012").c_str())
        .put(format, a.c_str(), b.c_str());
}

}  // namespace

bool IsSafePathComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool IsSafeVmDirectory(const std::string& dir) {
    if (dir.empty() || dir[0] != '/' || dir.find('\0') != std::string::npos) return false;
    size_t pos = 1;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        const std::string part = dir.substr(pos, next - pos);
        if (part == "." || part == "..") return false;
        pos = next + 1;
    }
    return true;
}

std::string VmDirectoryOf(const std::string& pendoPath) {
    const size_t slash = pendoPath.rfind('/');
    return slash == std::string::npos ? std::string() : pendoPath.substr(0, slash);
}

std::string PortFilePathFor(const std::string& vmDir, const std::string& dvsId, const std::string& portKey) {
    if (!IsSafeVmDirectory(vmDir) || !IsSafePathComponent(dvsId) || !IsSafePathComponent(portKey)) return "";
    return vmDir + "/" + kDvsDataDir + "/" + dvsId + "/" + portKey;
}

int ReadPortFile(const std::string& path, void*& data, int32_t& size, int32_t& offset) {
    data = nullptr;
    size = 0;
    offset = 0;
    // Never follows a link and never blocks on a special file; only a regular file is read.
    const int fd = OpenDirectOrPlain(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = -2;
    } else if (!S_ISREG(st.st_mode)) {
        rc = -1;
    } else if (st.st_size == 0 || st.st_size > INT32_MAX - static_cast<off_t>(kPortFileBlock)) {
        rc = -2;
    } else if (st.st_size % kPortFileBlock != 0) {
        rc = -3;
    }
    if (rc != 0) {
        close(fd);
        return rc;
    }
    const size_t want = static_cast<size_t>(st.st_size);
    char* raw = static_cast<char*>(malloc(want + kPortFileBlock - 1));
    if (raw == nullptr) {
        close(fd);
        return -4;
    }
    char* aligned = static_cast<char*>(AlignUp(raw));
    size_t done = 0;
    while (done < want) {
        const ssize_t n = pread(fd, aligned + done, want - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != want) {
        free(raw);
        return -5;
    }
    data = aligned;
    size = static_cast<int32_t>(want);
    offset = static_cast<int32_t>(aligned - raw);
    return 0;
}

void FreePortFileData(void* data, int32_t offset) {
    if (data != nullptr) free(static_cast<char*>(data) - offset);
}

int WritePortFile(const std::string& path, const void* data, int32_t length) {
    if (length < 0 || (data == nullptr && length > 0)) return -4;
    const std::filesystem::path target(path);
    const std::string temp = (target.parent_path() / ("." + target.filename().string() + ".tmp")).string();
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    unlink(temp.c_str());
    int fd = open(temp.c_str(), flags | O_DIRECT, 0600);
    if (fd < 0) {
        // A file system without direct I/O may have made the file before refusing the open.
        unlink(temp.c_str());
        fd = open(temp.c_str(), flags, 0600);
    }
    if (fd < 0) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Error creating/opening port file:%d", errno);
        return -1;
    }
    int rc = 0;
    char* raw = nullptr;
    const size_t padded =
        length == 0 ? kPortFileBlock
                    : (static_cast<size_t>(length) + kPortFileBlock - 1) / kPortFileBlock * kPortFileBlock;
    if (ftruncate(fd, 0) != 0) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Error truncating file:%d", errno);
        rc = -2;
    } else if ((raw = static_cast<char*>(malloc(padded + kPortFileBlock - 1))) == nullptr) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Error mallocing");
        rc = -3;
    } else {
        char* aligned = static_cast<char*>(AlignUp(raw));
        if (length > 0) memcpy(aligned, data, static_cast<size_t>(length));
        memset(aligned + length, 0, padded - static_cast<size_t>(length));
        size_t done = 0;
        while (done < padded) {
            const ssize_t n = pwrite(fd, aligned + done, padded - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done != padded || fsync(fd) != 0) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Error writing to file:%d", errno);
            rc = -4;
        }
    }
    free(raw);
    close(fd);
    if (rc == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Error writing to file:%d", errno);
        rc = -4;
    }
    if (rc != 0) {
        unlink(temp.c_str());
        return rc;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Wrote to port file:[%s]", path.c_str());
    return 0;
}

int CreatePortDirs(const std::string& vmDir, const std::string& dvsId) {
    const std::string dataDir = vmDir + "/" + kDvsDataDir;
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("dvsData Dir is:[%s]", dataDir.c_str());
    if (!IsSafeVmDirectory(vmDir) || (mkdir(dataDir.c_str(), 0755) != 0 && errno != EEXIST)) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Error creating dir .dvsData:%d", errno);
        return -1;
    }
    const std::string switchDir = dataDir + "/" + dvsId;
    if (!IsSafePathComponent(dvsId) || (mkdir(switchDir.c_str(), 0755) != 0 && errno != EEXIST)) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Error creating dir for dvs UUID:%d", errno);
        return -2;
    }
    return 0;
}

bool DeletePortFiles(const std::string& path) {
    if (path.empty()) return false;
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Deleting file:[%s]", path.c_str());
    const std::string marker = std::string(kDvsDataDir) + "/";
    const size_t at = path.rfind(marker);
    if (at == std::string::npos) return true;
    // Only "<absolute VM dir>/.dvsData/<switch>/<port>" is accepted, so that the removal stays
    // inside that VM's own ".dvsData".
    const std::string vmDir = at > 0 ? path.substr(0, at - 1) : "";
    const std::string rest = path.substr(at + marker.size());
    const size_t slash = rest.find('/');
    const bool shaped = at > 0 && path[at - 1] == '/' && IsSafeVmDirectory(vmDir) &&
                        slash != std::string::npos && IsSafePathComponent(rest.substr(0, slash)) &&
                        IsSafePathComponent(rest.substr(slash + 1));
    const std::string dataDir = path.substr(0, at) + kDvsDataDir;
    if (!shaped) {
        LogPortFileError("Refusing to delete port files of [%s]: not a port file path", path);
        return false;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Path to .dvsData is:[%s]", dataDir.c_str());
    try {
        const std::filesystem::file_status st = std::filesystem::symlink_status(dataDir);
        if (!std::filesystem::exists(st)) return true;
        if (!std::filesystem::is_directory(st)) {
            LogPortFileError("Refusing to delete port files of [%s]: [%s] is not a directory", path, dataDir);
            return false;
        }
        std::filesystem::remove_all(dataDir);
    } catch (const std::exception&) {
        LogPortFileError("Port file deletion caught some exception", "");
        return false;
    }
    return true;
}

int UpdateExtraConfigInPortDataFile(const std::string& path, const std::string& name,
                                    const std::string* value) {
    if (path.empty()) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[%s] Port File Path is empty", kFileComp);
        return -1;
    }
    void* data = nullptr;
    int32_t size = 0, offset = 0;
    const int rc = ReadPortFile(path, data, size, offset);
    if (rc < 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
            .tag(Logger::ErrorCodeTag("44205").c_str())
            .put("[%s] Port [%s] file read failed: %d", kFileComp, path.c_str(), rc);
        return -1;
    }
    struct FileData {
        void* data;
        int32_t offset;
        ~FileData() { FreePortFileData(data, offset); }
    } file{data, offset};
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[%s] Deserializing data from port file", kFileComp);
    const PortOpsTable& t = portOpsTable;
    LorxData* obj = nullptr;
    const uint32_t ds = t.DVSData_Deserialize != nullptr && t.DVSData_Free != nullptr
                            ? t.DVSData_Deserialize(&obj, data, static_cast<uint32_t>(size), malloc, free)
                            : kDvsStatusUnresolved;
    if (ds != kDvsStatusOk) {
        ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
            .tag(Logger::ErrorCodeTag("44205").c_str())
            .put("[%s] Deserilize port data from [%s] failed: %u", kFileComp, path.c_str(), ds);
        return -1;
    }
    struct Obj {
        LorxData* obj;
        ~Obj() { portOpsTable.DVSData_Free(obj); }
    } held{obj};
    uint32_t status = kDvsStatusUnresolved;
    if (value != nullptr && t.DVSData_Update != nullptr) {
        status =
            t.DVSData_Update(obj, name.c_str(), value->c_str(), static_cast<uint32_t>(value->size() + 1), 16);
    } else if (value == nullptr && t.DVSData_Remove != nullptr) {
        status = t.DVSData_Remove(obj, name.c_str());
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[%s] in-memory port data [%s] of extraconfig [%s] status: [%u]", kFileComp,
             value != nullptr ? "update" : "remove", name.c_str(), status);
    if (status != kDvsStatusOk) return -1;
    DvsBuffer out;
    uint32_t outLen = 0;
    const uint32_t ss = t.DVSData_Serialize != nullptr ? t.DVSData_Serialize(obj, out.out(), &outLen, 100)
                                                       : kDvsStatusUnresolved;
    if (ss != kDvsStatusOk) {
        ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
            .tag(Logger::ErrorCodeTag("44203").c_str())
            .put("[%s] port data serialize failed, error code [%u]", kFileComp, ss);
        return -1;
    }
    const int wr = WritePortFile(path, out.get(), static_cast<int32_t>(outLen));
    if (wr != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
            .tag(Logger::ErrorCodeTag("44205").c_str())
            .put("[%s] Error saving port data to file, error code [%u]", kFileComp,
                 static_cast<uint32_t>(wr));
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[%s] Saved port data to file successfully", kFileComp);
    return 0;
}

}  // namespace zem::zema
