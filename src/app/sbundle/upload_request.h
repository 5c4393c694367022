// The upload request that the support bundle hands to the upload script on its standard input:
// one JSON object on one line, members in a fixed order, separated by ", ", each key followed
// by ": ". Every text is written as a JSON string (cJSON's escaping), so any value, the password
// included, reaches the script unchanged. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zem::Korvel {

// What the request is built from: the bundle path and a copy of the worker record's fields.
struct UploadRequestFields {
    std::string localPath;
    std::string generateId;
    std::string managerAddress;
    uint32_t managerPort = 0;
    std::string thumbprint;
    bool fqdnRequired = false;
    std::string managerCaCert;  // one JSON value as text; empty: left out
    std::string fqdns;
    std::string ipv4Addresses;
    std::string ipv6Addresses;
    uint32_t fileServerPort = 0;  // 0: no "file_server_info"
    std::string fileServerAddress;
    std::string fileServerDirectory;
    std::string fileServerProtocol;
    std::string sshFingerprint;
    std::string fileServerUser;
    std::string fileServerPassword;
};

// `text` as one JSON string, quotes included.
std::string JsonString(const std::string& text);

// True when `text` is exactly one JSON value (surrounding white space allowed, no NUL byte).
bool IsOneJsonValue(const std::string& text);

// The request text. A CA certificate that is not exactly one JSON value is left out with an
// error line (it would otherwise add or override members of the request).
std::string WriteUploadRequest(const UploadRequestFields& fields);

// The last path component of `path` (all of it when it has no "/").
std::string BaseName(const std::string& path);

}  // namespace zem::Korvel
