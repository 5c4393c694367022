#include "app/zema/core/controller_info.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/xml_parser.hpp>

#include "app/zema/common/util.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/ulvo/ulvo_clock.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "framework/uuid.h"

namespace zem::Korvel {

namespace pt = boost::property_tree;
namespace cfg = tarvex::zem::config;

namespace {

constexpr const char* kEndMarker = "-----END CERTIFICATE-----";
std::atomic<bool> tnUuidSaved{false};

uint32_t ToU32(const std::string& text) {
    if (text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > UINT32_MAX) return 0;
    return static_cast<uint32_t>(value);
}

std::array<uint8_t, 16> UuidBytes(const std::string& text) {
    UUID uuid;
    if (text.empty() || !UUID::FromString(text, &uuid)) return {};
    return uuid.Bytes();
}

std::array<uint8_t, 16> UuidBytes(uint64_t high, uint64_t low) {
    return UUID(high, low).Bytes();
}

std::string Ipv4Text(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {0};
    const uint32_t network = htonl(address);
    inet_ntop(AF_INET, &network, text, sizeof(text));
    return text;
}

std::string Ipv6Text(const std::string& bytes) {
    if (bytes.size() != 16) return std::string();
    char text[INET6_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET6, bytes.data(), text, sizeof(text)) == nullptr) return std::string();
    return text;
}

std::string VersionText(const cfg::ControllerVersionMsg& v) {
    std::string text;
    if (v.has_major()) text += std::to_string(v.major());
    text += ".";
    if (v.has_minor()) text += std::to_string(v.minor());
    text += ".";
    if (v.has_patch()) text += std::to_string(v.patch());
    text += ".";
    if (v.has_revision()) text += std::to_string(v.revision());
    text += ".";
    if (v.has_text()) text += v.text();
    text += ".";
    if (v.has_build()) text += std::to_string(v.build());
    return text;
}

// A PEM text read back with the whitespace trimming of the handler's read has its line breaks
// folded into blanks, which the PEM reader refuses: each block's base64 body is wrapped at 64
// characters again.
std::string RewrapPem(const std::string& text) {
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t begin = text.find(kBegin, start);
        const size_t end = begin == std::string::npos ? std::string::npos : text.find(kEndMarker, begin);
        if (end == std::string::npos) {
            out += text.substr(start);
            return out;
        }
        out += text.substr(start, begin - start) + kBegin + "\n";
        std::string body;
        for (size_t i = begin + kBegin.size(); i < end; ++i)
            if (!std::isspace(static_cast<unsigned char>(text[i]))) body += text[i];
        for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
        out += kEndMarker;
        out += "\n";
        start = end + std::strlen(kEndMarker);
        while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    }
}

// One "connection" element as the file holds it. `warn` names the address(es) in the warning
// of a certificate that does not read.
ControllerListHandlerTask::ConnConfig ReadConnection(const pt::ptree& node, bool withV6,
                                                     CertificateCache& certificates) {
    ControllerListHandlerTask::ConnConfig conn;
    conn.server = node.get("server", std::string());
    conn.port = ToU32(node.get("port", std::string()));
    conn.fqdn = node.get("fqdn", std::string());
    conn.uuid = UuidBytes(node.get("uuid", std::string()));
    conn.version = node.get("version", std::string());
    const std::string ssl = node.get("sslEnabled", std::string());
    conn.sslEnabled = ssl == "true" || ssl == "1";
    // The IPv6 half is read too: without it two IPv6-only controllers without uuid would be one.
    conn.serverV6 = node.get("serverV6", std::string());
    conn.portV6 = ToU32(node.get("portV6", std::string()));
    conn.fqdnV6 = node.get("fqdnV6", std::string());
    const std::string pem = RewrapPem(node.get("pemKey", std::string()));
    if (conn.sslEnabled && !pem.empty() && certificates.Parse(pem, conn.certificates)) {
        if (withV6) {
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put("[%s] Read certificate for server [%s]/[%s] failed", "ConfigViewUpdateConnID",
                     conn.server.c_str(), conn.serverV6.c_str());
        } else {
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put("[%s] Read certificate for server [%s] failed", "LoadControllerInfoFile",
                     conn.server.c_str());
        }
    }
    return conn;
}

pt::ptree ConnectionElement(const ControllerListHandlerTask::ConnConfig& conn, int index,
                            const std::string& pem) {
    pt::ptree node;
    node.put("<xmlattr>.id", index);
    if (!conn.server.empty()) node.add("server", conn.server);
    if (!conn.serverV6.empty()) node.add("serverV6", conn.serverV6);
    node.add("port", conn.port);
    node.add("portV6", conn.portV6);
    node.add("sslEnabled", conn.sslEnabled ? "true" : "false");
    if (!conn.fqdn.empty()) node.add("fqdn", conn.fqdn);
    if (!conn.fqdnV6.empty()) node.add("fqdnV6", conn.fqdnV6);
    if (!conn.version.empty()) node.add("version", conn.version);
    if (conn.HasUuid()) node.add("uuid", conn.UuidText());
    if (conn.sslEnabled) node.add("pemKey", pem);
    return node;
}

// Takes an exclusive open-file-description lock on the whole of `fd`, looking again every 100 ms
// while another process holds it, until `deadline` or the stop of the caller (the agent's
// shutdown, the task thread's stop). Such a lock belongs to the descriptor, so closing another
// descriptor of the same file (a read by path) does not drop it; it conflicts with the record
// locks other processes take. Empty, or why it was not taken.
std::string LockWholeFile(int fd, std::chrono::steady_clock::time_point deadline) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return std::string();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) return std::strerror(errno);
        if (std::chrono::steady_clock::now() >= deadline) {
            return "still locked by another process after " +
                   std::to_string(ControllerInfoSettings().lockWait.count()) + " ms";
        }
        if (zema::PauseUnlessStopped(zema::DefaultUlvoClock(), 100000)) return "the agent is stopping";
    }
}

}  // namespace

// The lock file lies beside the file and is never replaced; the file's own lock (the proxy's) is
// taken after it.
ControllerInfoLock::ControllerInfoLock(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + ControllerInfoSettings().lockWait;
    const std::string lockPath = path + ".lock";
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::string why = lockFd_ < 0 ? std::strerror(errno) : LockWholeFile(lockFd_, deadline);
    if (!why.empty()) {
        Release();
        throw std::runtime_error(lockPath + ": " + why);
    }
    fileFd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    why = fileFd_ < 0 ? std::strerror(errno) : LockWholeFile(fileFd_, deadline);
    if (!why.empty()) {
        Release();
        throw std::runtime_error(path + ": " + why);
    }
}

ControllerInfoLock::~ControllerInfoLock() {
    Release();
}

void ControllerInfoLock::Release() {
    if (fileFd_ >= 0) close(fileFd_);
    if (lockFd_ >= 0) close(lockFd_);
    fileFd_ = -1;
    lockFd_ = -1;
}

namespace {

bool ReadDocument(const std::string& path, pt::ptree& doc, int flags, std::string& error) {
    try {
        pt::ptree fresh;
        pt::read_xml(path, fresh, flags);
        doc.swap(fresh);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

void LogWriteFailure(const std::string& path, const std::string& error) {
    ULVO_ERROR("44081").put("Failed to write controller info to file %s, error: %s", path.c_str(),
                            error.c_str());
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        ULVO_ERROR("44083").put("File %s does not exist", path.c_str());
    } else {
        if (access(path.c_str(), W_OK) != 0)
            ULVO_ERROR("44084").put("No write permission for file %s", path.c_str());
        char a[32] = {0}, m[32] = {0}, c[32] = {0};
        ctime_r(&st.st_atime, a);
        ctime_r(&st.st_mtime, m);
        ctime_r(&st.st_ctime, c);
        for (char* t : {a, m, c}) t[std::strcspn(t, "\n")] = '\0';
        ULVO_LOG(LOG_LEVEL_INFO)
            .put(
                "Get file %s stat, st_mode: %lu, uid: %ld, gid: %ld, size: %ld, last access: %s, last "
                "modify: %s, "
                "last status change: %s",
                path.c_str(), static_cast<unsigned long>(st.st_mode), static_cast<long>(st.st_uid),
                static_cast<long>(st.st_gid), static_cast<long>(st.st_size), a, m, c);
    }
    ULVO_LOG(LOG_LEVEL_WARNING).put("zemproxy controllers file not updated");
}

void SetTnUuid(pt::ptree& doc, const std::string& uuid) {
    doc.put("config.transportNode.UUID", uuid);
}

int ReloadProxy(std::string& reply) {
    const ControllerInfoPaths paths = ControllerInfoSettings();
    return zema::ReloadControllerInfoInProxy(reply, paths.appctl, paths.proxySocket, paths.file);
}

}  // namespace

CertPtr PemToCertificate(const std::string& text) {
    if (text.empty() || text.size() > INT32_MAX) return nullptr;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio == nullptr) return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return CertPtr(cert);
}

std::string CertificateToPem(const X509* cert) {
    if (cert == nullptr) return std::string();
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return std::string();
    std::string text;
    if (PEM_write_bio_X509(bio, const_cast<X509*>(cert)) == 1) {
        BUF_MEM* mem = nullptr;
        BIO_get_mem_ptr(bio, &mem);
        if (mem != nullptr) text.assign(mem->data, mem->length);
    }
    BIO_free(bio);
    return text;
}

std::string CertificatesToPem(const CertList& certs) {
    std::string text;
    for (const CertPtr& cert : certs) text += CertificateToPem(cert.get());
    return text;
}

bool ParseCertificates(const std::string& text, CertList& certs) {
    size_t start = 0;
    while (true) {
        const size_t at = text.find(kEndMarker, start);
        if (at == std::string::npos) return false;
        const size_t end = at + std::strlen(kEndMarker);
        CertPtr cert = PemToCertificate(text.substr(start, end - start));
        if (!cert) return true;
        certs.push_back(std::move(cert));
        start = end;
    }
}

bool CertificateCache::Parse(const std::string& text, CertList& certs) {
    auto it = byText_.find(text);
    if (it == byText_.end()) {
        Read read;
        read.formatError = ParseCertificates(text, read.certificates);
        it = byText_.emplace(text, std::move(read)).first;
    }
    for (const CertPtr& cert : it->second.certificates) {
        X509_up_ref(cert.get());
        certs.emplace_back(cert.get());
    }
    return it->second.formatError;
}

ControllerInfoPaths& ControllerInfoSettings() {
    static ControllerInfoPaths paths;
    return paths;
}

bool IsTnUuidSavedInControllerInfo() {
    return tnUuidSaved.load();
}

void SetTnUuidSavedInControllerInfo(bool saved) {
    tnUuidSaved.store(saved);
}

std::string WriteControllerInfoDocument(const pt::ptree& doc, const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string tmp = dir + "/.controller-info.XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) return std::string("cannot create a temporary file in ") + dir + ": " + std::strerror(errno);
    struct stat old {};
    if (stat(path.c_str(), &old) == 0) {
        if (fchmod(fd, old.st_mode & 07777) != 0 || fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Kept as this process made it: still readable by the proxy, which runs as root.
        }
    } else {
        fchmod(fd, 0644);
    }
    std::ostringstream out;
    std::string error;
    try {
        pt::write_xml(out, doc, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    } catch (const std::exception& e) {
        error = e.what();
    }
    const std::string text = out.str();
    size_t done = 0;
    while (error.empty() && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
        } else {
            done += static_cast<size_t>(n);
        }
    }
    if (error.empty() && fsync(fd) != 0) error = std::strerror(errno);
    if (close(fd) != 0 && error.empty()) error = std::strerror(errno);
    if (error.empty() && rename(tmp.c_str(), path.c_str()) != 0) error = std::strerror(errno);
    if (!error.empty()) unlink(tmp.c_str());
    return error;
}

// ConnConfig

ControllerListHandlerTask::ConnConfig::ConnConfig(const std::array<uint8_t, 16>& uuid, std::string server,
                                                  std::string serverV6, uint32_t port, uint32_t portV6,
                                                  std::string fqdn, std::string fqdnV6, CertList certificates,
                                                  std::string version, bool sslEnabled, bool updated)
    : uuid(uuid),
      server(std::move(server)),
      serverV6(std::move(serverV6)),
      port(port),
      portV6(portV6),
      fqdn(std::move(fqdn)),
      fqdnV6(std::move(fqdnV6)),
      certificates(std::move(certificates)),
      version(std::move(version)),
      sslEnabled(sslEnabled),
      updated(updated) {}

ControllerListHandlerTask::ConnConfig::ConnConfig(const ConnConfig& other) {
    *this = other;
}

ControllerListHandlerTask::ConnConfig& ControllerListHandlerTask::ConnConfig::operator=(
    const ConnConfig& other) {
    if (this == &other) return *this;
    uuid = other.uuid;
    server = other.server;
    serverV6 = other.serverV6;
    port = other.port;
    portV6 = other.portV6;
    fqdn = other.fqdn;
    fqdnV6 = other.fqdnV6;
    certificates.clear();
    for (const CertPtr& cert : other.certificates) certificates.emplace_back(X509_dup(cert.get()));
    version = other.version;
    sslEnabled = other.sslEnabled;
    updated = other.updated;
    return *this;
}

bool ControllerListHandlerTask::ConnConfig::operator==(const ConnConfig& other) const {
    if (this == &other) return true;
    if (server != other.server || port != other.port || uuid != other.uuid || fqdn != other.fqdn ||
        version != other.version || sslEnabled != other.sslEnabled || serverV6 != other.serverV6 ||
        portV6 != other.portV6 || fqdnV6 != other.fqdnV6 || certificates.size() != other.certificates.size())
        return false;
    for (size_t i = 0; i < certificates.size(); ++i) {
        const X509* a = certificates[i].get();
        const X509* b = other.certificates[i].get();
        if (a == nullptr && b == nullptr) continue;
        if (a == nullptr || b == nullptr || X509_cmp(a, b) != 0) return false;
    }
    return true;
}

bool ControllerListHandlerTask::ConnConfig::HasUuid() const {
    for (uint8_t b : uuid)
        if (b != 0) return true;
    return false;
}

std::string ControllerListHandlerTask::ConnConfig::UuidText() const {
    return UUID(uuid).ToString();
}

bool ControllerListHandlerTask::ConnConfig::SameAddress(const ConnConfig& other) const {
    return server == other.server && port == other.port && serverV6 == other.serverV6 &&
           portV6 == other.portV6;
}

std::string ControllerListHandlerTask::ConnConfig::ToString() const {
    std::string text = server + ":" + std::to_string(port) + ":" + fqdn + ":" + UuidText() + ":" + version +
                       ":" + (sslEnabled ? "ssl enabled" : "ssl disabled");
    if (updated) text += "(updated)";
    return text;
}

// ControllerListHandlerTask

ControllerListHandlerTask* ControllerListHandlerTask::Create(zema::VekMessageSender* sender,
                                                             const std::string& correlationId,
                                                             const std::string& replyTo) {
    return new ControllerListHandlerTask(sender, correlationId, replyTo);
}

ControllerListHandlerTask::ControllerListHandlerTask(zema::VekMessageSender* sender,
                                                     const std::string& correlationId,
                                                     const std::string& replyTo)
    : VekMessageTask(sender, correlationId, replyTo), path_(ControllerInfoSettings().file) {}

void ControllerListHandlerTask::Run() {
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Started handling controller list message from mp", "Run");
    HandleControllerInfo();
}

void ControllerListHandlerTask::HandleControllerInfo() {
    const char* self = "HandleControllerInfo";
    if (!request_.has_update()) {
        // A message without its update part says nothing about the controllers: the file stays
        // (handled as an empty list it would purge every controller).
        ULVO_ERROR("44082").put("[%s] Received empty controller info message", self);
        return;
    }
    const cfg::MpLcpUpdateMsg& update = request_.update();
    pthread_setname_np(pthread_self(), "zema:loadctl");
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Locking controller-info file", self);
    std::unique_ptr<ControllerInfoLock> held;
    try {
        held = std::make_unique<ControllerInfoLock>(path_);
    } catch (const std::exception& e) {
        ULVO_ERROR("44081").put("[%s] Failed to open controller xml file : %s.", self, e.what());
        return;
    }
    LoadControllerInfoFile();
    if (update.controllers_size() == 0) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put(
                "[%s] Empty controller list received in controller info message, cleaning up controller info "
                "now ..",
                self);
        UpdateControllerInfo(true);
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Received controller info message with number of connections [%d]", self,
             update.controllers_size());
    for (int i = 0; i < update.controllers_size(); ++i) {
        const cfg::ControllerInfoMsg& entry = update.controllers(i);
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] Processing controller info [%s]", self, entry.ShortDebugString().c_str());
        ConnConfig conn;
        if (entry.has_host_address()) {
            if (entry.host_address().has_fqdn()) conn.fqdn = entry.host_address().fqdn();
            if (entry.host_address().addresses_size() > 0)
                conn.server = Ipv4Text(entry.host_address().addresses(0).ipv4());
        } else if (entry.has_ipv4_address()) {
            conn.server = Ipv4Text(entry.ipv4_address());
        }
        if (entry.has_ipv6_address()) {
            if (entry.ipv6_address().has_fqdn()) conn.fqdnV6 = entry.ipv6_address().fqdn();
            if (entry.ipv6_address().addresses_size() > 0)
                conn.serverV6 = Ipv6Text(entry.ipv6_address().addresses(0).ipv6());
        }
        if (!entry.has_host_address() && !entry.has_ipv6_address()) {
            ULVO_ERROR("44082").put("[%s] Incorrect controller address info in conrtoller info message",
                                    self);
            return;
        }
        if (!entry.has_port() && !entry.has_ipv6_port()) {
            ULVO_ERROR("44082").put("[%s] No port in controller info message", self);
            return;
        }
        conn.port = entry.port();
        conn.portV6 = entry.ipv6_port();
        if (entry.has_uuid()) {
            conn.uuid = UuidBytes(entry.uuid().left(), entry.uuid().right());
        } else {
            ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] No controller uuid in controller info message", self);
        }
        if (entry.has_product_version()) {
            conn.version = VersionText(entry.product_version());
        } else {
            ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] No controler version in controller info message", self);
        }
        if (!entry.has_ssl_enabled()) {
            ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] No sslEnabled in controller info message", self);
        }
        conn.sslEnabled = entry.ssl_enabled();
        if (conn.sslEnabled) {
            if (!entry.has_certificate() || entry.certificate().empty()) {
                ULVO_ERROR("44082").put("[%s] No certificate in controller info message", self);
                return;
            }
            if (certificates_.Parse(entry.certificate(), conn.certificates)) {
                ULVO_ERROR("44082").put("[%s] Controller certificate format error", self);
                return;
            }
        }
        conn.updated = true;
        ConfigViewUpdateConnID(conn, "ADD", i);

        auto match = connList_.end();
        for (auto it = connList_.begin(); it != connList_.end(); ++it) {
            const bool same = it->HasUuid() ? it->uuid == conn.uuid : it->SameAddress(conn);
            if (same) {
                match = it;
                break;
            }
        }
        const char* which = match != connList_.end() && match->HasUuid() ? "(2)" : "(1)";
        if (match == connList_.end()) {
            ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] adding new entry to conn id list", self);
            connList_.push_back(conn);
            continue;
        }
        if (*match == conn) {
            match->updated = true;
        } else {
            match->updated = false;
            connList_.push_back(conn);
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] %s Entries do not match, adding new entry to list", self, which);
        }
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] %s Updated connection : [%s]", self, which, conn.ToString().c_str());
    }
    pthread_setname_np(pthread_self(), "zema:updatectl");
    UpdateControllerInfo(false);
}

void ControllerListHandlerTask::LoadControllerInfoFile() {
    const char* self = "LoadControllerInfoFile";
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Loading controller info xml file", self);
    connList_.clear();
    std::string error;
    if (!ReadDocument(path_, doc_, pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace, error)) {
        ULVO_ERROR("44081").put("[%s] Failed to load controller xml file : %s.", self, error.c_str());
        doc_.clear();
        return;
    }
    auto list = doc_.get_child_optional("config.connectionList");
    if (!list) return;
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] size of connection list =  [%lu]", self, static_cast<unsigned long>(list->size()));
    for (const auto& [name, node] : *list) {
        if (name != "connection") continue;
        ConnConfig conn = ReadConnection(node, false, certificates_);
        if (ConfigConnIdExists(conn)) continue;
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] Restored connection info : [%s]", self, conn.ToString().c_str());
        connList_.push_back(std::move(conn));
    }
}

bool ControllerListHandlerTask::ConfigConnIdExists(const ConnConfig& conn) {
    for (const ConnConfig& entry : connList_) {
        if (entry == conn) {
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] Connection info exists server %s, port %d", "ConfigConnIdExists",
                     conn.server.c_str(), static_cast<int>(conn.port));
            return true;
        }
    }
    return false;
}

void ControllerListHandlerTask::ConfigViewUpdateConnID(const ConnConfig& conn, const std::string& operation,
                                                       int index) {
    const char* self = "ConfigViewUpdateConnID";
    const bool add = operation == "ADD";
    auto list = doc_.get_child_optional("config.connectionList");
    bool equal = false;
    pt::ptree::iterator match;
    if (list) {
        match = list->end();
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (it->first != "connection") continue;
            const ConnConfig existing = ReadConnection(it->second, true, certificates_);
            // Without uuid both address families name the controller, for a delete too: an
            // IPv6-only entry has no IPv4 address or port to tell it from the others.
            const bool same = conn.HasUuid() ? existing.uuid == conn.uuid : existing.SameAddress(conn);
            if (same) {
                match = it;
                equal = existing == conn;
                break;
            }
        }
    }
    if (!add) {
        if (list && equal) {
            list->erase(match);
        } else {
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] Config view does not exists [%s]", self, conn.ToString().c_str());
        }
        return;
    }
    if (list && equal) {
        list->erase(match);
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] Delete and re-add controller entry %s", self, conn.ToString().c_str());
    }
    const std::string pem = CertificatesToPem(conn.certificates);
    if (conn.sslEnabled && pem.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Controller %s/%s certificate format error", conn.server.c_str(), conn.serverV6.c_str());
        return;
    }
    pt::ptree& target = doc_.get_child_optional("config.connectionList")
                            ? doc_.get_child("config.connectionList")
                            : doc_.put_child("config.connectionList", pt::ptree());
    target.push_back({"connection", ConnectionElement(conn, index, pem)});
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] Setting config view connection [%s]", self, conn.ToString().c_str());
}

void ControllerListHandlerTask::UpdateControllerInfo(bool purge) {
    const char* self = "UpdateControllerInfo";
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] updating controller info", self);
    if (connList_.empty()) {
        ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] Connection info list is empty", self);
        return;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] Connection info list size [%lu]", self, static_cast<unsigned long>(connList_.size()));
    for (auto it = connList_.begin(); it != connList_.end();) {
        if (it->updated) {
            ++it;
            continue;
        }
        ConfigViewUpdateConnID(ConnConfig(*it), "DELETE", 0);
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Purged connection [%s]", self, it->ToString().c_str());
        it = connList_.erase(it);
    }
    if (purge) {
        FlushControllerInfoFile(false);
        return;
    }
    std::string tnUuid;
    const cfg::MpLcpUpdateMsg& update = request_.update();
    if (update.has_transport_node_id() && update.transport_node_id().size() == 16) {
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), update.transport_node_id().data(), 16);
        tnUuid = UUID(bytes).ToString();
    }
    if (tnUuid.empty() && !zema::GetHostId(tnUuid)) {
        ULVO_LOG(LOG_LEVEL_ERROR).put("[%s] Unable to populate host ID", self);
        tnUuid.clear();
    }
    if (tnUuid.empty()) {
        tarvex::zem::switching::HostConfigMsg persisted;
        if (RetrieveHostConfigMsgFromFile(persisted, nullptr)) {
            tnUuid = persisted.transport_node_id();
        } else {
            ULVO_ERROR("44061").put(
                "[%s] Failed to open host config file to read, TN UUID will not be updated.\n", self);
        }
    }
    if (tnUuid.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("updating controller info without TN UUID, it should be updated via HostConfigMsg");
        FlushControllerInfoFile(false);
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] updating controller info with TN UUID [%s]", self, tnUuid.c_str());
    SetTnUuid(doc_, tnUuid);
    UpdateTnUuidInFile(tnUuid);
    FlushControllerInfoFile(true);
}

void ControllerListHandlerTask::FlushControllerInfoFile(bool tnUuidWritten) {
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Updating controller info xml file", "FlushControllerInfoFile");
    if (path_.empty() || doc_.empty()) {
        ULVO_LOG(LOG_LEVEL_WARNING).put("zemproxy controllers file not updated");
        return;
    }
    const std::string error = WriteControllerInfoDocument(doc_, path_);
    if (!error.empty()) {
        LogWriteFailure(path_, error);
        return;
    }
    std::string reply;
    const int rc = ReloadProxy(reply);
    if (rc != 0)
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("ZEMCLI set zemproxy controllers file failed ret [%d], reply [%s]", rc, reply.c_str());
    if (tnUuidWritten) SetTnUuidSavedInControllerInfo(true);
}

// UpdateTnUuidTask

UpdateTnUuidTask::UpdateTnUuidTask(const std::string& tnUuid)
    : VekMessageTask(nullptr, std::string(), std::string()) {
    request_ = tnUuid;
}

void UpdateTnUuidTask::Run() {
    const char* self = "Run";
    pthread_setname_np(pthread_self(), "zema:UpdateTNid");
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Starting update tn uuid task", self);
    if (IsTnUuidSavedInControllerInfo()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] flag is already set", self);
        return;
    }
    const std::string path = ControllerInfoSettings().file;
    pt::ptree doc;
    std::string error;
    // The read, the rewrite and the rename run under the writers' lock, as the controller list's.
    std::unique_ptr<ControllerInfoLock> lock;
    try {
        lock = std::make_unique<ControllerInfoLock>(path);
    } catch (const std::exception& e) {
        ULVO_ERROR("44081").put("[%s] Failed to open controller xml file : %s.", self, e.what());
        return;
    }
    if (!ReadDocument(path, doc, pt::xml_parser::no_comments, error)) {
        ULVO_ERROR("44081").put("[%s] Failed to open controller xml file : %s.", self, error.c_str());
        return;
    }
    SetTnUuid(doc, request_);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Updating controller xml file with tnUUID [%s]", self, request_.c_str());
    error = WriteControllerInfoDocument(doc, path);
    lock.reset();
    if (!error.empty()) {
        ULVO_ERROR("44081").put("Failed to write controller info to file %s, error: %s", path.c_str(),
                                error.c_str());
        return;
    }
    std::string reply;
    const int rc = ReloadProxy(reply);
    if (rc != 0)
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("ZEMCLI set zem-proxy controllers file failed ret [%d], reply [%s]", rc, reply.c_str());
    SetTnUuidSavedInControllerInfo(true);
}

}  // namespace zem::Korvel
