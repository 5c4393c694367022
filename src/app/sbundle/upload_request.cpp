#include "app/sbundle/upload_request.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <memory>

#include "app/sbundle/worker_info.h"
#include "framework/logger.h"

namespace zem::Korvel {

namespace {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct TextDeleter {
    void operator()(char* text) const { cJSON_free(text); }
};

// Appends `"key": value` with the member separator before every member but the first.
class ObjectWriter {
  public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    void Raw(const char* key, const std::string& value) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += JsonString(key);
        out_ += ": ";
        out_ += value;
    }
    void String(const char* key, const std::string& value) { Raw(key, JsonString(value)); }
    void Number(const char* key, uint32_t value) { Raw(key, std::to_string(value)); }
    void Bool(const char* key, bool value) { Raw(key, value ? "true" : "false"); }
    void End() { out_ += '}'; }

  private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

std::string JsonString(const std::string& text) {
    // cJSON works on C strings: a NUL byte would end the text early, so it is written as \u0000.
    std::string out = "\"";
    size_t start = 0;
    while (start <= text.size()) {
        size_t nul = text.find('\0', start);
        std::string piece = text.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
        JsonPtr item(cJSON_CreateString(piece.c_str()));
        std::unique_ptr<char, TextDeleter> printed(item ? cJSON_PrintUnformatted(item.get()) : nullptr);
        if (!printed) throw std::bad_alloc();
        std::string quoted(printed.get());
        out.append(quoted, 1, quoted.size() - 2);
        if (nul == std::string::npos) break;
        out += "\\u0000";
        start = nul + 1;
    }
    out += '"';
    return out;
}

bool IsOneJsonValue(const std::string& text) {
    if (text.find('\0') != std::string::npos) return false;
    const char* end = nullptr;
    JsonPtr value(cJSON_ParseWithOpts(text.c_str(), &end, 1));
    return value != nullptr;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WriteUploadRequest(const UploadRequestFields& f) {
    std::string out;
    ObjectWriter top(out);
    top.String("local_path", f.localPath);
    top.String("generate_id", f.generateId);

    std::string manager;
    ObjectWriter m(manager);
    m.String("server", f.managerAddress);
    m.Number("port", f.managerPort);
    m.String("thumbprint", f.thumbprint);
    m.Bool("fqdn_required", f.fqdnRequired);
    if (!f.managerCaCert.empty()) {
        if (IsOneJsonValue(f.managerCaCert)) {
            m.Raw("manager_cacert", f.managerCaCert);
        } else {
            ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
                .tag(Logger::ErrorCodeTag("OPS60008").c_str())
                .put("Manager CA certificate is not one JSON value, left out of the upload request");
        }
    }
    m.String("fqdn", f.fqdns);
    m.String("ipv4_address", f.ipv4Addresses);
    m.String("ipv6_address", f.ipv6Addresses);
    m.End();
    top.Raw("manager_info", manager);

    if (f.fileServerPort != 0) {
        std::string auth;
        ObjectWriter a(auth);
        a.String("scheme_name", "password");
        a.String("username", f.fileServerUser);
        a.String("password", f.fileServerPassword);
        a.End();

        std::string protocol;
        ObjectWriter p(protocol);
        p.String("name", f.fileServerProtocol);
        p.String("ssh_fingerprint", f.sshFingerprint);
        p.Raw("authentication_scheme", auth);
        p.End();

        std::string server;
        ObjectWriter s(server);
        s.String("server", f.fileServerAddress);
        s.Number("port", f.fileServerPort);
        s.String("uri", f.fileServerDirectory + "/" + BaseName(f.localPath));
        s.Raw("protocol", protocol);
        s.End();
        top.Raw("file_server_info", server);
        // The intermediate texts held the credentials.
        for (std::string* text : {&auth, &protocol, &server}) WipeText(*text);
    }
    top.End();
    return out;
}

}  // namespace zem::Korvel
