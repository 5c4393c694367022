// The upload request: its exact layout, and every text carried unchanged through a JSON parser.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "app/sbundle/sbundle_threads.h"
#include "app/sbundle/upload_request.h"
#include "app/sbundle/worker_info.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel {
namespace {

// Checks the JSON text of the upload request, first byte for byte and then by parsing it back with
// cJSON through the Json helper. WriteUploadRequest is tested on plain UploadRequestFields,
// BuildUploadRequest on the shared workerInfo record, which it also changes. Json owns the parsed
// tree and refuses text after the first value; Find gives null when a step of the path is missing,
// and Text turns that into a marker, so a missing field differs from an empty one.
struct Json {
    explicit Json(const std::string& text) : root(cJSON_ParseWithOpts(text.c_str(), nullptr, 1)) {}
    ~Json() { cJSON_Delete(root); }
    std::string Text(std::initializer_list<const char*> path) const {
        cJSON* at = Find(path);
        return at != nullptr && cJSON_IsString(at) ? std::string(at->valuestring) : std::string("<absent>");
    }
    cJSON* Find(std::initializer_list<const char*> path) const {
        cJSON* at = root;
        // A null step carries through to the end. For a repeated key cJSON returns the first
        // match, so a later duplicate shows only in the size checks of the tests.
        for (const char* key : path) at = at != nullptr ? cJSON_GetObjectItemCaseSensitive(at, key) : nullptr;
        return at;
    }
    cJSON* root;
};

// A request without a file server: its port stays unset, and file_server_info is left out.
UploadRequestFields Fields() {
    UploadRequestFields f;
    f.localPath = "/tmp/b.tgz";
    f.generateId = "g-1";
    f.managerAddress = "10.0.0.1";
    f.managerPort = 443;
    f.thumbprint = "ab";
    return f;
}

TEST(SbundleUploadRequest, LayoutWithoutAndWithFileServer) {
    UploadRequestFields f = Fields();
    EXPECT_EQ(
        WriteUploadRequest(f),
        "{\"local_path\": \"/tmp/b.tgz\", \"generate_id\": \"g-1\", \"manager_info\": {\"server\": "
        "\"10.0.0.1\", \"port\": 443, \"thumbprint\": \"ab\", \"fqdn_required\": false, \"fqdn\": \"\", "
        "\"ipv4_address\": \"\", \"ipv6_address\": \"\"}}");
    f.fqdnRequired = true;
    // Goes in as JSON and not as a quoted string, so this array is an array in the output too.
    f.managerCaCert = "[\"pem1\", \"pem2\"]";
    f.fqdns = "a.test b.test";
    // A port other than 0 is enough to bring in file_server_info: the next test finds it even when
    // every file-server text is empty.
    f.fileServerPort = 2222;
    f.fileServerAddress = "fs";
    // The uri is this directory plus the file name of localPath: /up and /tmp/b.tgz give
    // /up/b.tgz.
    f.fileServerDirectory = "/up";
    f.fileServerProtocol = "sftp";
    f.sshFingerprint = "SHA256:x";
    f.fileServerUser = "bob";
    f.fileServerPassword = "pw";
    EXPECT_EQ(
        WriteUploadRequest(f),
        "{\"local_path\": \"/tmp/b.tgz\", \"generate_id\": \"g-1\", \"manager_info\": {\"server\": "
        "\"10.0.0.1\", \"port\": 443, \"thumbprint\": \"ab\", \"fqdn_required\": true, \"manager_cacert\": "
        "[\"pem1\", \"pem2\"], \"fqdn\": \"a.test b.test\", \"ipv4_address\": \"\", \"ipv6_address\": \"\"}, "
        "\"file_server_info\": {\"server\": \"fs\", \"port\": 2222, \"uri\": \"/up/b.tgz\", \"protocol\": "
        "{\"name\": \"sftp\", \"ssh_fingerprint\": \"SHA256:x\", \"authentication_scheme\": "
        "{\"scheme_name\": "
        "\"password\", \"username\": \"bob\", \"password\": \"pw\"}}}}");
}

TEST(SbundleUploadRequest, EveryTextIsEscapedAndParsesBack) {
    // The fourth text would, unescaped, end its string and add a second local_path. The sixth is
    // given its length, 8, because a plain literal would stop at the NUL byte.
    const std::vector<std::string> texts = {
        "plain",
        "quote\"mark",
        "back\\slash",
        "\"}, \"local_path\": \"/etc/shadow",
        "new\nline\ttab\r",
        std::string("nul\0byte", 8),
        "\x01\x1f control",
        "utf-8 \xc3\xa9\xe2\x82\xac",
        "",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        UploadRequestFields f;
        f.localPath = "/tmp/" + t;
        f.generateId = t;
        f.managerAddress = t;
        f.thumbprint = t;
        f.fqdns = t;
        f.ipv4Addresses = t;
        f.ipv6Addresses = t;
        f.fileServerPort = 1;
        f.fileServerAddress = t;
        f.fileServerDirectory = t;
        f.fileServerProtocol = t;
        f.sshFingerprint = t;
        f.fileServerUser = t;
        f.fileServerPassword = t;
        const std::string text = WriteUploadRequest(f);
        // Holds for the text with a newline too: it has to be written as an escape, so the request
        // stays on one line.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        Json json(text);
        ASSERT_NE(json.root, nullptr) << text;
        // cJSON's texts end at a NUL byte; compare what it can hold.
        const std::string want = t.substr(0, t.find('\0'));
        EXPECT_EQ(json.Text({"local_path"}), "/tmp/" + want);
        EXPECT_EQ(json.Text({"generate_id"}), want);
        for (const char* key : {"server", "thumbprint", "fqdn", "ipv4_address", "ipv6_address"})
            EXPECT_EQ(json.Text({"manager_info", key}), want) << key;
        EXPECT_EQ(json.Text({"file_server_info", "server"}), want);
        EXPECT_EQ(json.Text({"file_server_info", "protocol", "name"}), want);
        EXPECT_EQ(json.Text({"file_server_info", "protocol", "ssh_fingerprint"}), want);
        EXPECT_EQ(json.Text({"file_server_info", "protocol", "authentication_scheme", "username"}), want);
        EXPECT_EQ(json.Text({"file_server_info", "protocol", "authentication_scheme", "password"}), want);
        // The four are local_path, generate_id, manager_info and file_server_info; a fifth would
        // mean that a text had broken out of its quotes.
        EXPECT_EQ(cJSON_GetArraySize(json.root), 4);
    }
}

TEST(SbundleUploadRequest, CaCertificateOnlyAsOneJsonValue) {
    test_support::SyslogCapture syslog;
    struct Case {
        std::string cert;
        bool kept;
    };
    // The certificate goes in unquoted, so a document that parses is not proof enough. The fifth
    // case closes manager_info and opens another object, which would still parse as a whole; the
    // seventh looks like one value up to its NUL byte, but more text follows.
    const std::vector<Case> cases = {
        {"\"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\"", true},
        {"[\"a\", \"b\"]", true},
        {" {\"pem\": \"x\"} ", true},
        {"\"x\", \"local_path\": \"/etc/shadow\"", false},
        {"\"x\"} , \"y\": {\"z\": 1", false},
        {"not json", false},
        {std::string("\"a\"\0, \"b\": 1", 12), false},
        {"", true},  // empty: left out without a word
    };
    size_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        UploadRequestFields f = Fields();
        f.managerCaCert = c.cert;
        Json json(WriteUploadRequest(f));
        ASSERT_NE(json.root, nullptr);
        EXPECT_EQ(json.Text({"local_path"}), "/tmp/b.tgz");
        EXPECT_EQ(json.Find({"manager_info", "manager_cacert"}) != nullptr, c.kept && !c.cert.empty());
        // Seven members without the certificate, eight with it; anything the certificate text
        // added beside itself would raise the count.
        EXPECT_EQ(cJSON_GetArraySize(json.Find({"manager_info"})), c.kept && !c.cert.empty() ? 8 : 7);
        if (!c.kept) ++refused;
    }
    EXPECT_EQ(syslog.MessagesContaining("Manager CA certificate is not one JSON value").size(), refused);
}

TEST(SbundleUploadRequest, BuiltFromTheRecordWhichLosesTheCredentials) {
    ResetWorkerInfoForTest(0);
    {
        // The block gives the lock back before BuildUploadRequest changes the same record.
        LockWorkerInfo lock;
        workerInfo.state = 6;
        workerInfo.generateId = "g-7";
        workerInfo.fileServerPort = 22;
        workerInfo.fileServerAddress = "fs";
        workerInfo.fileServerDirectory = "/d";
        workerInfo.fileServerProtocol = "scp";
        workerInfo.fileServerUser = "bob";
        workerInfo.fileServerPassword = "s3cret";
        workerInfo.statusMessage = "old";
    }
    Json json(BuildUploadRequest("/tmp/x/bundle.tgz"));
    EXPECT_EQ(json.Text({"file_server_info", "uri"}), "/d/bundle.tgz");
    EXPECT_EQ(json.Text({"file_server_info", "protocol", "authentication_scheme", "password"}), "s3cret");
    LockWorkerInfo lock;
    EXPECT_EQ(workerInfo.state, 7u);
    EXPECT_EQ(workerInfo.statusMessage, "");
    // The user name and password leave the record once they are in the request, so a second build
    // would lack them; the address stays.
    EXPECT_EQ(workerInfo.fileServerUser, "");
    EXPECT_EQ(workerInfo.fileServerPassword, "");
    EXPECT_EQ(workerInfo.fileServerAddress, "fs");
}

}  // namespace
}  // namespace zem::Korvel
