// Writes the upload request from arbitrary texts and parses it back: the output must be one
// JSON object carrying every text unchanged, and a CA certificate only when it is one JSON value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "app/sbundle/upload_request.h"
#include "framework/logger.h"

namespace {

using zem::Korvel::UploadRequestFields;

// The text cJSON can hold of `s` (up to its first NUL byte).
std::string Held(const std::string& s) {
    // Without a NUL, find returns npos and substr keeps the whole text.
    return s.substr(0, s.find('\0'));
}

// Traps in every build, whereas assert vanishes under NDEBUG.
void Expect(bool ok) {
    if (!ok) __builtin_trap();
}

// A missing key and a value that is not a string both fail, and they are tested before valuestring
// is read.
void ExpectText(cJSON* parent, const char* key, const std::string& want) {
    cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, key);
    Expect(item != nullptr && cJSON_IsString(item) && Held(want) == item->valuestring);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    // Fields, each one length byte and that many bytes.
    std::vector<std::string> texts;
    // A length running past the end is cut to what is left: the bytes 05 'a' 'b' give the text
    // "ab". Bytes after the fourteenth text are ignored, though they still count in size.
    for (size_t at = 0; at < size && texts.size() < 14;) {
        size_t len = data[at++];
        len = std::min(len, size - at);
        texts.emplace_back(reinterpret_cast<const char*>(data + at), len);
        at += len;
    }
    // Short inputs are padded with empty texts, so all the indexes below exist.
    texts.resize(14);
    UploadRequestFields f;
    f.localPath = texts[0];
    f.generateId = texts[1];
    f.managerAddress = texts[2];
    f.thumbprint = texts[3];
    f.managerCaCert = texts[4];
    f.fqdns = texts[5];
    f.ipv4Addresses = texts[6];
    f.ipv6Addresses = texts[7];
    f.fileServerAddress = texts[8];
    f.fileServerDirectory = texts[9];
    f.fileServerProtocol = texts[10];
    f.sshFingerprint = texts[11];
    f.fileServerUser = texts[12];
    f.fileServerPassword = texts[13];
    f.managerPort = size;
    // A size divisible by 3 gives port 0, which must leave the file server section out; size 4
    // gives port 4 and keeps it.
    f.fileServerPort = size % 3 == 0 ? 0 : static_cast<uint32_t>(size);
    f.fqdnRequired = size % 2 == 0;

    const std::string text = zem::Korvel::WriteUploadRequest(f);
    // The last argument makes cJSON refuse anything after the JSON value. Parsing stops at the
    // first NUL, so the search for one below is needed to show that no output lies hidden behind
    // it.
    cJSON* root = cJSON_ParseWithOpts(text.c_str(), nullptr, 1);
    Expect(root != nullptr && cJSON_IsObject(root) && text.find('\0') == std::string::npos);
    ExpectText(root, "local_path", f.localPath);
    ExpectText(root, "generate_id", f.generateId);
    cJSON* m = cJSON_GetObjectItemCaseSensitive(root, "manager_info");
    Expect(m != nullptr);
    ExpectText(m, "server", f.managerAddress);
    ExpectText(m, "thumbprint", f.thumbprint);
    ExpectText(m, "fqdn", f.fqdns);
    ExpectText(m, "ipv4_address", f.ipv4Addresses);
    ExpectText(m, "ipv6_address", f.ipv6Addresses);
    const bool certKept = !f.managerCaCert.empty() && zem::Korvel::IsOneJsonValue(f.managerCaCert);
    // The certificate must be present exactly when it is one JSON value; any other text has to be
    // dropped, not written as a string.
    Expect((cJSON_GetObjectItemCaseSensitive(m, "manager_cacert") != nullptr) == certKept);
    // Lookup by name returns the first match, so only the count reveals an extra or repeated
    // member. A member added to the writer changes these numbers.
    Expect(cJSON_GetArraySize(m) == (certKept ? 8 : 7));
    cJSON* fs = cJSON_GetObjectItemCaseSensitive(root, "file_server_info");
    Expect((fs != nullptr) == (f.fileServerPort != 0));
    Expect(cJSON_GetArraySize(root) == (fs != nullptr ? 4 : 3));
    if (fs != nullptr) {
        ExpectText(fs, "server", f.fileServerAddress);
        // Held cuts the joined text, so a NUL in the directory also removes the slash and the base
        // name from what is expected.
        ExpectText(fs, "uri", f.fileServerDirectory + "/" + zem::Korvel::BaseName(f.localPath));
        cJSON* p = cJSON_GetObjectItemCaseSensitive(fs, "protocol");
        Expect(p != nullptr);
        ExpectText(p, "name", f.fileServerProtocol);
        ExpectText(p, "ssh_fingerprint", f.sshFingerprint);
        cJSON* a = cJSON_GetObjectItemCaseSensitive(p, "authentication_scheme");
        Expect(a != nullptr);
        ExpectText(a, "username", f.fileServerUser);
        ExpectText(a, "password", f.fileServerPassword);
    }
    // Frees the whole tree; the items looked up above belong to root and must not be deleted on
    // their own.
    cJSON_Delete(root);
    return 0;
}
