// The controller-information file that the host's local proxy reads
// ("/etc/tarvex/zem/controller-info.xml"): one "connection" element per controller under
// "config.connectionList" and the transport node's uuid under "config.transportNode.UUID"; any
// other content is kept. ControllerListHandlerTask keeps it in step with each controller-list
// message of the management plane; UpdateTnUuidTask writes the transport node's uuid when the
// agent learns it first. After each write the proxy is asked to reload the file.
//
// Threads: both tasks run on "controllerTaskThread" only, one at a time. Every rewrite holds the
// writers' lock (ControllerInfoLock) from before the read until after the rename, and replaces the
// file whole (temporary file, fsync, rename), so the proxy never reads a partial file and a writer
// that updates the file in place under the writers' lock never loses its update. The
// transport-node-uuid-saved flag is an atomic read from any thread.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "app/zema/common/vek_message_task.h"
#include "app/zema/common/zema_constants.h"
#include "proto/config_ext.pb.h"

namespace zem::Korvel {

// Frees an X.509 certificate.
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using CertList = std::vector<CertPtr>;

// The certificate of the first PEM block of `text`; null for empty text or text without one.
CertPtr PemToCertificate(const std::string& text);
// The certificate's PEM text; empty when it cannot be encoded.
std::string CertificateToPem(const X509* cert);
// The PEM texts of `certs`, concatenated in order.
std::string CertificatesToPem(const CertList& certs);
// Appends every certificate of `text` (pieces ending in "-----END CERTIFICATE-----") to `certs`.
// True on a format error (a piece that does not read; those before it stay appended).
bool ParseCertificates(const std::string& text, CertList& certs);

// ParseCertificates with each text parsed once: a text seen before gets the certificates read
// then (shared, by reference count) and the same answer. For the walks of one task, which read
// every entry of the file once per controller of a list.
class CertificateCache {
  public:
    bool Parse(const std::string& text, CertList& certs);

  private:
    struct Read {
        bool formatError = false;
        CertList certificates;
    };
    std::unordered_map<std::string, Read> byText_;
};

// Where the file lives and how the proxy is asked to reload it; tests name their own.
struct ControllerInfoPaths {
    std::string file = zema::kControllerInfoFile;
    std::string appctl = zema::kZemAppctlTool;
    std::string proxySocket = zema::kZemProxyCliSocket;
    // How long a rewrite waits for the file's locks that another process holds.
    std::chrono::milliseconds lockWait{30000};
};
ControllerInfoPaths& ControllerInfoSettings();

// The writers' lock on the controller-information file at `path`, held while the object lives:
// an exclusive open-file-description lock on the lock file "<path>.lock" beside it (created when
// missing, never replaced, so a rename of the file does not leave it unlocked), then one on the
// file itself, the lock the proxy takes to read it. Both belong to the object's descriptors:
// closing any other descriptor of the files (a read by path) does not drop them. Waits for locks
// another process holds up to ControllerInfoSettings().lockWait in all, and only until the
// agent's shutdown or the stop of the task thread that takes it; throws std::runtime_error when a
// file cannot be opened or locked, or the wait ends first.
class ControllerInfoLock {
  public:
    explicit ControllerInfoLock(const std::string& path);
    ~ControllerInfoLock();
    ControllerInfoLock(const ControllerInfoLock&) = delete;
    ControllerInfoLock& operator=(const ControllerInfoLock&) = delete;

  private:
    void Release();
    int lockFd_ = -1;
    int fileFd_ = -1;
};

bool IsTnUuidSavedInControllerInfo();
void SetTnUuidSavedInControllerInfo(bool saved);

class ControllerListHandlerTask : public zema::VekMessageTask<tarvex::zem::config::MpLcpMsg> {
  public:
    // One controller connection. Owns its certificates (a copy duplicates them).
    class ConnConfig {
      public:
        ConnConfig() = default;
        ConnConfig(const std::array<uint8_t, 16>& uuid, std::string server, std::string serverV6,
                   uint32_t port, uint32_t portV6, std::string fqdn, std::string fqdnV6,
                   CertList certificates, std::string version, bool sslEnabled, bool updated);
        ConnConfig(const ConnConfig& other);
        ConnConfig& operator=(const ConnConfig& other);
        ConnConfig(ConnConfig&&) = default;
        ConnConfig& operator=(ConnConfig&&) = default;
        virtual ~ConnConfig() = default;

        // Same identity and content: addresses, ports, names, uuid, version, TLS and each
        // certificate at the same position (X509_cmp). `updated` takes no part.
        bool operator==(const ConnConfig& other) const;
        // "server:port:fqdn:uuid:version:ssl enabled" (or "ssl disabled"), then "(updated)".
        std::string ToString() const;
        bool HasUuid() const;
        std::string UuidText() const;
        // Nil-uuid identity: both address families' address and port.
        bool SameAddress(const ConnConfig& other) const;

        std::array<uint8_t, 16> uuid{};
        std::string server;
        std::string serverV6;
        uint32_t port = 0;
        uint32_t portV6 = 0;
        std::string fqdn;
        std::string fqdnV6;
        CertList certificates;
        std::string version;
        bool sslEnabled = false;
        bool updated = false;
    };

    // Owned by the caller until queued.
    static ControllerListHandlerTask* Create(zema::VekMessageSender* sender, const std::string& correlationId,
                                             const std::string& replyTo);
    ControllerListHandlerTask(zema::VekMessageSender* sender, const std::string& correlationId,
                              const std::string& replyTo);

    void Run() override;
    // Locks the file (waiting as long as the holder keeps it), loads it, applies the message and
    // writes it back. A controller without an address, without a port or with TLS and no readable
    // certificate leaves the file as it was. Throws boost interprocess_exception when the file
    // cannot be opened for the lock.
    void HandleControllerInfo();
    void LoadControllerInfoFile();
    bool ConfigConnIdExists(const ConnConfig& conn);
    void ConfigViewUpdateConnID(const ConnConfig& conn, const std::string& operation, int index);
    void UpdateControllerInfo(bool purge);
    void FlushControllerInfoFile(bool tnUuidWritten);

    const boost::property_tree::ptree& Document() const { return doc_; }
    const std::list<ConnConfig>& Connections() const { return connList_; }

  private:
    boost::property_tree::ptree doc_;
    std::list<ConnConfig> connList_;
    std::string path_;
    CertificateCache certificates_;
};

// Writes the transport node's uuid into the file (under the writers' lock) unless the flag says
// it is there already.
class UpdateTnUuidTask : public zema::VekMessageTask<std::string> {
  public:
    explicit UpdateTnUuidTask(const std::string& tnUuid);
    void Run() override;
};

// Writes `doc` to `path` whole (XML declaration "utf-8", one tab per level) through a temporary
// file in the same folder, keeping the old file's mode and owner. Empty on success, else the
// error text.
std::string WriteControllerInfoDocument(const boost::property_tree::ptree& doc, const std::string& path);

}  // namespace zem::Korvel
