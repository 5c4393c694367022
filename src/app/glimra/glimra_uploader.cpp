#include "app/glimra/glimra_uploader.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "framework/logger.h"
#include "framework/util/fork_exec.h"
#include "framework/util/safe_file.h"
#include "platform/metrics/json_line_serializer.h"

#define GL_LOG(level) ZEM_LOG(::zem::level, "glimra")

namespace zem::Korvel {

namespace {

constexpr const char* kMasked = "******";
// How long one run of the upload script may take before its process group is killed.
constexpr std::chrono::minutes kGlimraUploadTimeout{10};

// Both live until the process ends, never destroyed: an upload thread still running while the
// process exits reads them after the exit handlers ran.
std::mutex& ToolsMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

GlimraUploadTools& Tools() {
    static auto* tools = new GlimraUploadTools;
    return *tools;
}

std::string Quoted(const std::string& text) {
    std::string out;
    metrics::AppendJsonString(out, text);
    return out;
}

}  // namespace

GlimraUploadTools GetGlimraUploadTools() {
    std::lock_guard<std::mutex> lock(ToolsMutex());
    return Tools();
}

void SetGlimraUploadTools(const GlimraUploadTools& tools) {
    std::lock_guard<std::mutex> lock(ToolsMutex());
    Tools() = tools;
}

bool PrepareGlimraCaptureDir(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') {
        GL_LOG(LOG_LEVEL_ERROR).put("Capture directory %s is not an absolute path", dir.c_str());
        return false;
    }
    const size_t end = dir.find_last_not_of('/');
    if (end == std::string::npos) {
        GL_LOG(LOG_LEVEL_ERROR).put("Capture directory %s names no directory", dir.c_str());
        return false;
    }
    const size_t slash = dir.rfind('/', end);
    const std::string name = dir.substr(slash + 1, end - slash);
    // Every level above it is root's or ours, and one that others may write to keeps their
    // entries apart (sticky); no level is a link, and the missing ones are made. The last is
    // made ours and owner-only, whatever its mode was.
    std::string error;
    const int parent = Util::OpenCheckedDirectory(slash == 0 ? "/" : dir.substr(0, slash),
                                                  {Util::DirectoryLinks::kRefuse, true}, error);
    if (parent < 0) {
        GL_LOG(LOG_LEVEL_ERROR).put("Capture directory %s refused: %s", dir.c_str(), error.c_str());
        return false;
    }
    if (name == "." || name == "..") {
        GL_LOG(LOG_LEVEL_ERROR).put("Capture directory path %s has a relative level", dir.c_str());
        ::close(parent);
        return false;
    }
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        GL_LOG(LOG_LEVEL_ERROR)
            .put("Failed to create capture directory %s: %s", dir.c_str(), strerror(errno));
        ::close(parent);
        return false;
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(parent);
    if (fd < 0) {
        GL_LOG(LOG_LEVEL_ERROR)
            .put("Capture directory path %s is a link, no directory or cannot be read", dir.c_str());
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        GL_LOG(LOG_LEVEL_ERROR)
            .put("Capture directory %s is not a directory of this agent's user", dir.c_str());
        ::close(fd);
        return false;
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        GL_LOG(LOG_LEVEL_ERROR)
            .put("Failed to restrict capture directory %s: %s", dir.c_str(), strerror(errno));
        ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

void WipeGlimraSecret(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

std::string GlimraManagerUri(uint64_t sessionId, const std::string& generateId) {
    return "api/v1/glimras/" + std::to_string(sessionId) + "/capturefile/" + generateId;
}

GlimraUploader::GlimraUploader(std::string localPath, std::string generateId, std::string server,
                               uint32_t port, std::string thumbprint, Completion completion, Barrier barrier,
                               Response response, std::string managerUri)
    : localPath_(std::move(localPath)),
      generateId_(std::move(generateId)),
      server_(std::move(server)),
      port_(port),
      thumbprint_(std::move(thumbprint)),
      completion_(std::move(completion)),
      barrier_(std::move(barrier)),
      response_(std::move(response)),
      managerUri_(std::move(managerUri)) {}

GlimraUploader::~GlimraUploader() {
    WipeGlimraSecret(generateId_);
    WipeGlimraSecret(managerUri_);
    WipeGlimraSecret(thumbprint_);
}

std::string GlimraUploader::Request(const std::string& generateId, const std::string& managerUri) const {
    std::string out = "{\"local_path\": " + Quoted(localPath_);
    out += ", \"generate_id\": " + Quoted(generateId);
    out += ", \"manager_info\": {\"manager_uri\":" + Quoted(managerUri) + ",\n";
    out += "\"server\": " + Quoted(server_);
    out += ", \"port\": " + std::to_string(port_);
    out += ", \"thumbprint\": " + Quoted(thumbprint_) + "}}";
    return out;
}

std::string GlimraUploader::BuildRequest() const {
    return Request(generateId_, managerUri_);
}

std::string GlimraUploader::MaskedRequest() const {
    return Request(kMasked, kMasked);
}

void GlimraUploader::Run() {
    const GlimraUploadTools tools = GetGlimraUploadTools();
    const std::vector<std::string> args = {tools.python, tools.uploadScript};
    std::string request = BuildRequest();
    GL_LOG(LOG_LEVEL_INFO).put("Start uploading file %s", localPath_.c_str());
    int ret = -1;
    struct stat st {};
    if (::lstat(localPath_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // Only a regular file leaves the host: never what a link points at.
        GL_LOG(LOG_LEVEL_WARNING)
            .put("Capture file %s is not a regular file, not uploaded", localPath_.c_str());
    } else {
        ret = Util::ExecuteCmd(args, request, &stop_, kGlimraUploadTimeout);
    }
    WipeGlimraSecret(request);
    GL_LOG(LOG_LEVEL_INFO)
        .put("Finished uploading file %s: ret=%d, inStr: %s", localPath_.c_str(), ret,
             MaskedRequest().c_str());
    if (::unlink(localPath_.c_str()) != 0 && errno != ENOENT)
        GL_LOG(LOG_LEVEL_WARNING).put("Failed to delete file %s", localPath_.c_str());
    if (completion_ && !stop_) {
        const int rc = completion_(barrier_, response_);
        if (rc != 0)
            GL_LOG(LOG_LEVEL_DEBUG).put("Upload completion of %s returned %d", localPath_.c_str(), rc);
    }
    finished_ = true;
}

}  // namespace zem::Korvel
