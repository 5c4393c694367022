// The session logic of PktCapApp: admission, start, stop, upload and the ends of captures and
// uploads.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/pktcap/brakctl_proxy.h"
#include "app/pktcap/pktcap_app.h"
#include "app/pktcap/pktcap_lookups.h"
#include "app/pktcap/pktcap_runner.h"
#include "framework/logger.h"
#include "framework/workgroup/work_item.h"

namespace zem::Korvel {

namespace pc = tarvex::zem::packetcapture;

namespace {

constexpr uint32_t kDefaultSnapLen = 65535;

struct CapKind {
    uint32_t capType;
    const char* option;
    const char* notFound;
};
constexpr CapKind kCapKinds[] = {
    {1, "vnic", "Not found vnic"},           {2, "braknic", "Not found braknic"},
    {3, "pravnic", "Not found pravnic"},     {4, "kavoport", "Not found kavoPort"},
    {5, "sorfilter", "Not found sorfilter"}, {6, "lport", "Not found lport"},
    {8, "fcport", "Not found fcport"},       {9, "pnic", "Not found pnic"},
};

const CapKind* FindCapKind(uint32_t capType) {
    for (const CapKind& kind : kCapKinds)
        if (kind.capType == capType) return &kind;
    return nullptr;
}

// Copies `from` into the new file `to` (0600, never through a link, never over a file that
// exists); a partial copy is removed. False with errno set.
bool CopyToNewFile(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int saved = errno;
        close(in);
        errno = saved;
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                ok = false;
            else
                done += w;
        }
        if (!ok) break;
    }
    if (ok && fsync(out) != 0) ok = false;
    const int saved = errno;
    if (close(out) != 0) ok = false;
    close(in);
    if (!ok) {
        unlink(to.c_str());
        errno = saved != 0 ? saved : EIO;
    }
    return ok;
}

// Moves `from` to `to` unless `to` exists; never replaces a file created meanwhile. Across file
// systems the file is copied and the original removed. False with errno set: `from` stays.
bool MoveNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EXDEV || !CopyToNewFile(from, to)) return false;
    unlink(from.c_str());
    return true;
}

}  // namespace

std::string ErrorCodeToString(uint32_t code) {
    switch (code) {
        case 0:
            return "ok";
        case 1:
            return "general error";
        case 2:
            return "get switch port fail";
        case 3:
            return "get vnic port client name fail";
        case 4:
            return "get braknic fail";
        case 5:
            return "get pravnic fail";
        case 6:
            return "get kavoport fail";
        case 7:
            return "get sorfilter fail";
        case 8:
            return "get logical port fail";
        case 9:
            return "get fcport fail";
        case 10:
            return "get pnic fail";
        case 11:
            return "get ifname fail";
        case 12:
            return "invalid session id";
        case 13:
            return "missing cap duration";
        case 14:
            return "missing cap mode";
        case 15:
            return "missing cap type";
        case 16:
            return "missing cap value";
        case 17:
            return "missing stream address";
        case 18:
            return "unknown cap mode";
        case 19:
            return "unknown cap type";
        case 20:
            return "max active session reached on host";
        case 21:
            return "session not found on host";
        case 22:
            return "host not support packet capture CLI";
        case 23:
            return "launch pktcap-yq fail";
        case 24:
            return "file transfer error";
        case 25:
            return "unknown or unsupported direction";
        case 26:
            return "nsupported on ULVO host lower than 67U1";
        case 28:
            return "unknown stage";
        default:
            return std::string();
    }
}

PktCapSession::~PktCapSession() {
    if (request.cap_mode() == 1) {
        if (!uploadToken.empty()) {
            WipeString(uploadToken);
            ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("session upload token %s cleared.", uploadToken.c_str());
        }
        if (!repositoryThumbprint.empty()) {
            WipeString(repositoryThumbprint);
            ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
                .put("session fingerprint %s cleared.", repositoryThumbprint.c_str());
        }
    }
    exporter.reset();
    uploader.reset();
}

PktCapResult PktCapApp::StartSession(const std::string& sessionId, const std::string& targetFile,
                                     const pc::PktCapRequestMsg& request) {
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Starting packet capture session %s", sessionId.c_str());
    PktCapResult result;
    result.sessionId = sessionId;
    std::string captureFile;
    auto refuse = [&](uint32_t code, const std::string& text) {
        if (!text.empty()) {
            ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
                .tag(Logger::ErrorCodeTag("VEK00104").c_str())
                .put("%s", text.c_str());
        }
        result.state = PKTCAP_STATE_FAILED;
        result.errorCode = code;
        return result;
    };
    if (!request.has_cap_duration())
        return refuse(PKTCAP_MISSING_CAP_DURATION, "Field cap_duration not exist");

    const std::string id = sessionId;
    boost::intrusive_ptr<PktcapExporter> exporter(new PktcapExporter(
        sessionId, CaptureOptions(*table_), [this, id](int rc) { OnExporterDone(id, rc); }));
    const uint64_t unlimited = PktcapExporter::kUnlimited;
    uint64_t rate = request.has_cap_rate() ? request.cap_rate() : unlimited;
    if (request.has_cap_rate() && rate == 0) rate = 4294967295u;
    exporter->SetLimits(request.cap_duration(), request.has_cap_packets() ? request.cap_packets() : unlimited,
                        request.has_cap_bytes() ? request.cap_bytes() : unlimited, rate, unlimited);
    CaptureOptions& options = exporter->Options();
    options.snapLen = request.has_snaplen() ? request.snaplen() : kDefaultSnapLen;
    options.demux = demux_;

    if (!request.has_cap_type()) return refuse(PKTCAP_MISSING_CAP_TYPE, "Field cap_type not exist");
    if (!request.has_cap_value()) return refuse(PKTCAP_MISSING_CAP_VALUE, "Field cap_value not exist");
    if (!request.has_cap_mode()) return refuse(PKTCAP_MISSING_CAP_MODE, "Field cap_mode not exist");
    if (request.cap_mode() == 1) {
        captureFile = GetPktcapTools().tempDir + "/pktcapApp-tmp.XXXXXX";
        if (MakeTempName(captureFile) != 0) return refuse(PKTCAP_LAUNCH_FAILED, "Failed to create temp file");
        exporter->SetLocalFile(captureFile);
    } else if (request.cap_mode() == 2) {
        if (!request.has_stream_address() || !request.has_stream_port())
            return refuse(PKTCAP_MISSING_STREAM_ADDRESS, "Field stream_address or stream_port not exist");
        exporter->SetRemoteReceiver(request.stream_address(), static_cast<uint16_t>(request.stream_port()),
                                    true);
    } else {
        return refuse(PKTCAP_UNKNOWN_CAP_MODE,
                      "Unsupported value capMode " + std::to_string(request.cap_mode()));
    }

    const CapKind* kind = FindCapKind(request.cap_type());
    if (kind == nullptr)
        return refuse(PKTCAP_UNKNOWN_CAP_TYPE,
                      "Unsupported value capType " + std::to_string(request.cap_type()));
    if (int c = exporter->SetOption(kind->option, request.cap_value()); c != 0) {
        return refuse(
            static_cast<uint32_t>(c),
            std::string(c == PKTCAP_NOT_SUPPORTED ? "Unsupported command on host" : kind->notFound) + ": " +
                request.cap_value());
    }
    if (request.has_stage()) {
        const char* stage = request.stage() == 1 ? "pre" : request.stage() == 2 ? "post" : nullptr;
        if (stage == nullptr)
            return refuse(PKTCAP_UNKNOWN_STAGE, "Unsupported stage " + std::to_string(request.stage()));
        if (int c = exporter->SetOption("stage", stage); c != 0)
            return refuse(static_cast<uint32_t>(c), std::string("Failed to set stage ") + stage);
    }
    if (request.cap_type() != 5) {
        if (!request.has_direction())
            return refuse(PKTCAP_UNKNOWN_DIRECTION, "Not found direction " + request.cap_value());
        const uint32_t d = request.direction();
        const char* dir = d == 1 ? "input" : d == 2 ? "output" : d == 3 ? "dual" : nullptr;
        if (dir == nullptr)
            return refuse(PKTCAP_UNKNOWN_DIRECTION, "Unsupported direction " + std::to_string(d));
        if (int c = exporter->SetOption("dir", dir); c != 0)
            return refuse(static_cast<uint32_t>(c), std::string("Failed to set dir ") + dir);
    }
    if (request.has_core()) {
        const std::string core = std::to_string(request.core());
        if (int c = exporter->SetOption("core", core); c != 0)
            return refuse(static_cast<uint32_t>(c), "Invalid core parameter " + core);
    }
    for (const pc::PktCapParamMsg& param : request.params()) {
        if (int c = exporter->SetOption(param.name(), param.value()); c != 0) {
            return refuse(static_cast<uint32_t>(c),
                          "Invalid Param " + param.name() + " or value " + param.value() + " is ignored");
        }
    }

    auto record = std::make_unique<PktCapSession>();
    record->exporter = exporter;
    record->request = request;
    record->captureFile = captureFile;
    record->targetFile = targetFile;

    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (sessions_.count(sessionId) != 0) return refuse(PKTCAP_INVALID_SESSION_ID, std::string());
    if (CountCaptureTools() > kPktCapMaxCaptureTools || sessions_.size() > kPktCapMaxSessions - 1)
        return refuse(PKTCAP_MAX_SESSIONS, std::string());
    PktCapSession& inserted = *(sessions_[sessionId] = std::move(record));
    if (StartExporter(inserted) != 0) {
        sessions_.erase(sessionId);
        return refuse(PKTCAP_LAUNCH_FAILED, std::string());
    }
    return result;
}

unsigned PktCapApp::CountCaptureTools() {
    unsigned count = 1;
    std::shared_ptr<BrakctlProxy> proxy = GetBrakctlProxy();
    std::vector<WorldInfo> worlds;
    if (!proxy || BrakctlProxy::ListWorlds(*proxy, &worlds) != 0) return count;
    for (const WorldInfo& w : worlds) {
        if (w.worldName != "pktcap-yq") continue;
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("Found active pktcap-yq process %lu, \"%s\"", static_cast<unsigned long>(w.worldId),
                 w.commandLine.c_str());
        ++count;
    }
    return count;
}

int PktCapApp::StartExporter(PktCapSession& record) {
    if (stopping_.load() || !workGroup_) return -1;
    ++activeExporters_;
    if (!workGroup_->Post(MakeWorkItem(record.exporter.get(), &PktcapExporter::Run))) {
        --activeExporters_;
        return -1;
    }
    return 0;
}

void PktCapApp::SetUploadInfo(PktCapSession& record, const std::string& uploadToken,
                              const pc::HttpsRepositoryInfoMsg& repository) {
    if (record.request.cap_mode() != 1) return;
    WipeString(record.uploadToken);
    record.uploadToken = uploadToken;
    record.repositoryServer = repository.server();
    record.repositoryPort = std::to_string(repository.port());
    WipeString(record.repositoryThumbprint);
    record.repositoryThumbprint = repository.thumbprint();
}

int PktCapApp::StartUploader(const std::string& sessionId, PktCapSession& record) {
    // Neither the id nor the token may change the repository path.
    std::string path = PktcapUploadPath(sessionId, record.uploadToken);
    if (path.empty()) {
        ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
            .tag(Logger::ErrorCodeTag("VEK00104").c_str())
            .put("Session %s: refused upload path", sessionId.c_str());
        return -1;
    }
    const std::string id = sessionId;
    record.uploader =
        new PktcapUploader(sessionId, record.captureFile, record.uploadToken, path, record.repositoryServer,
                           record.repositoryPort, record.repositoryThumbprint,
                           [this](const std::string& s, int rc) { OnUploaderDone(s, rc); });
    WipeString(path);
    if (stopping_.load() || !workGroup_) return -1;
    ++activeUploaders_;
    if (!workGroup_->Post(MakeWorkItem(record.uploader.get(), &PktcapUploader::Upload))) {
        --activeUploaders_;
        return -1;
    }
    return 0;
}

PktCapResult PktCapApp::StopSession(const std::string& sessionId, const std::string& uploadToken,
                                    const pc::HttpsRepositoryInfoMsg& repository) {
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Stopping session %s", sessionId.c_str());
    PktCapResult result;
    result.sessionId = sessionId;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        auto it = sessions_.find(sessionId);
        if (it != sessions_.end()) {
            PktCapSession& record = *it->second;
            if (record.state == PKTCAP_STATE_RUNNING) {
                if (record.request.cap_mode() == 1) SetUploadInfo(record, uploadToken, repository);
                record.exporter->Stop();
                accepted = true;
            } else if (record.state == PKTCAP_STATE_CAPTURED && record.request.cap_mode() == 1 &&
                       !record.uploader && !uploadToken.empty()) {
                SetUploadInfo(record, uploadToken, repository);
                accepted = StartUploader(sessionId, record) == 0;
                // An uploader that could not be posted leaves the session waiting for the next one.
                if (!accepted) record.uploader.reset();
            }
        }
    }
    if (accepted) {
        result.state = PKTCAP_STATE_CAPTURED;
    } else {
        result.state = PKTCAP_STATE_FAILED;
        result.errorCode = PKTCAP_NOT_SUPPORTED;
    }
    return result;
}

int PktCapApp::CliStartSession(const std::string& sessionId, const std::string& targetFile,
                               const pc::PktCapRequestMsg& request, std::string* error) {
    const PktCapResult result = StartSession(sessionId, targetFile, request);
    if (result.errorCode != 0) {
        *error = ErrorCodeToString(result.errorCode);
        return -1;
    }
    return 0;
}

int PktCapApp::CliStopSession(const std::string& sessionId) {
    return StopSession(sessionId, std::string(), pc::HttpsRepositoryInfoMsg()).errorCode != 0 ? -1 : 0;
}

int PktCapApp::GetSession(const std::string& sessionId, pc::PktCapRequestMsg* request) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return -1;
    *request = it->second->request;
    return 0;
}

std::vector<std::pair<std::string, pc::PktCapRequestMsg>> PktCapApp::ListSessions() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    std::vector<std::pair<std::string, pc::PktCapRequestMsg>> list;
    for (const auto& [id, record] : sessions_) list.emplace_back(id, record->request);
    return list;
}

void PktCapApp::OnExporterDone(const std::string& sessionId, int rc) {
    PktCapResult result;
    result.sessionId = sessionId;
    bool report = false, removed = false;
    // A CLI capture goes to its target first, with no lock held: a copy across file systems may
    // take a while.
    std::string from, to;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        auto it = sessions_.find(sessionId);
        if (rc == 0 && !stopping_.load() && it != sessions_.end() && it->second->request.cap_mode() == 1 &&
            !it->second->targetFile.empty()) {
            from = it->second->captureFile;
            to = it->second->targetFile;
        }
    }
    bool moved = false;
    int moveError = 0;
    if (!to.empty()) {
        moved = MoveNoReplace(from, to);
        if (!moved) moveError = errno;
    }
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        --activeExporters_;
        Lowered();
        auto it = sessions_.find(sessionId);
        if (stopping_.load() || it == sessions_.end()) return;
        PktCapSession& record = *it->second;
        const bool fileMode = record.request.cap_mode() == 1;
        bool remove = false;
        if (fileMode && record.targetFile.empty() && rc == 0) {
            record.state = result.state = PKTCAP_STATE_CAPTURED;
            report = true;
            if (record.uploadToken.empty()) {
                result.fileReady = true;
            } else if (StartUploader(sessionId, record) != 0) {
                record.state = result.state = PKTCAP_STATE_FAILED;
                result.errorCode = PKTCAP_FILE_TRANSFER_ERROR;
                unlink(record.captureFile.c_str());
                remove = true;
            }
        } else if (fileMode && !record.targetFile.empty()) {
            if (rc == 0 && moved) {
                record.state = result.state = PKTCAP_STATE_COMPLETED;
            } else if (rc == 0) {
                // The capture is kept where it is: the operator finds it by this line.
                ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
                    .put("Session %s: capture kept in %s, it cannot be moved to %s: %s", sessionId.c_str(),
                         record.captureFile.c_str(), record.targetFile.c_str(), strerror(moveError));
                record.state = result.state = PKTCAP_STATE_FAILED;
                result.errorCode = PKTCAP_LAUNCH_FAILED;
            } else {
                record.state = result.state = PKTCAP_STATE_FAILED;
                result.errorCode = PKTCAP_LAUNCH_FAILED;
                unlink(record.captureFile.c_str());
            }
            remove = true;
        } else {
            report = remove = true;
            if (rc == 0) {
                result.state = PKTCAP_STATE_CAPTURED;
                record.state = PKTCAP_STATE_COMPLETED;
            } else {
                result.state = record.state = PKTCAP_STATE_FAILED;
                result.errorCode = PKTCAP_LAUNCH_FAILED;
                // A failed capture's partial file is of no use and must not stay in /tmp.
                if (fileMode) unlink(record.captureFile.c_str());
            }
        }
        if (remove) {
            sessions_.erase(it);
            removed = true;
        }
    }
    if (report) SendReportStatus(result);
    if (removed) {
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("Session %s finished with status %s", sessionId.c_str(),
                 ErrorCodeToString(result.errorCode).c_str());
    }
}

void PktCapApp::OnUploaderDone(const std::string& sessionId, int rc) {
    PktCapResult result;
    result.sessionId = sessionId;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        --activeUploaders_;
        Lowered();
        auto it = sessions_.find(sessionId);
        if (stopping_.load() || it == sessions_.end()) return;
        PktCapSession& record = *it->second;
        if (rc != 0) {
            record.state = result.state = PKTCAP_STATE_FAILED;
            result.errorCode = PKTCAP_FILE_TRANSFER_ERROR;
        } else {
            record.state = result.state = PKTCAP_STATE_COMPLETED;
        }
        unlink(record.captureFile.c_str());
        sessions_.erase(it);
    }
    SendReportStatus(result);
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
        .put("Session %s finished with status %s", sessionId.c_str(),
             ErrorCodeToString(result.errorCode).c_str());
}

}  // namespace zem::Korvel
