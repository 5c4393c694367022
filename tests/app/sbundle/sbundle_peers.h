// The support bundle's upload peers as the tests run them: the hostsim HTTPS upload server
// and SSH file server as child processes, and what the collect script writes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/app/sbundle/sbundle_harness.h"
#include "tests/fixtures/script_peer.h"

namespace zem::Korvel::testing {

using test_support::ScriptPeer;
using namespace std::chrono_literals;

// A password with the characters that need escaping on its way to the upload script.
inline constexpr const char* kPassword = "p\"a\\ss w0rd";

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bytes the collect script writes for these arguments.
inline std::string ExpectedBundle(const std::string& request, const std::string& filter, uint32_t number,
                                  bool flag, size_t size) {
    const std::string unit = "bundle " + request + "|" + filter + "|" + std::to_string(number) + "|" +
                             (flag ? "true" : "false") + "\n";
    std::string out;
    while (out.size() < size) out += unit;
    return out.substr(0, size);
}

// `dir`, created when missing.
inline std::string MadeDir(const std::string& dir) {
    std::filesystem::create_directories(dir);
    return dir;
}

inline bool DirectoryEmpty(const std::string& dir) {
    return std::filesystem::is_empty(dir);
}

// The simulated management plane's HTTPS upload endpoint.
struct UploadServer {
    explicit UploadServer(const std::string& dir)
        : peer({kPython, kScriptDir + "upload_server.py", "--dir", MadeDir(dir)}) {
        auto words = ScriptPeer::Words(peer.WaitForLine("listening "));
        EXPECT_EQ(words.size(), 4u) << "the upload server did not start";
        if (words.size() == 4) {
            port = static_cast<uint32_t>(std::stoul(words[1]));
            thumbprint = words[2];
            certPath = words[3];
        }
    }
    void Mode(const std::string& mode) {
        const size_t from = peer.Lines().size();
        peer.Send("mode " + mode);
        EXPECT_FALSE(peer.WaitForLine("mode " + mode, 10s, from).empty());
    }
    ScriptPeer peer;
    uint32_t port = 0;
    std::string thumbprint;
    std::string certPath;
};

// The SSH file server.
struct FileServer {
    FileServer(const std::string& dir, const std::string& passwordFile)
        : peer({kPython, kScriptDir + "file_server.py", "--dir", MadeDir(dir), "--user", "bob",
                "--password-file", passwordFile}),
          root(dir) {
        auto words = ScriptPeer::Words(peer.WaitForLine("listening ", 30s));
        EXPECT_EQ(words.size(), 3u) << "the file server did not start";
        if (words.size() == 3) {
            port = static_cast<uint32_t>(std::stoul(words[1]));
            fingerprint = words[2];
        }
    }
    ScriptPeer peer;
    std::string root;
    uint32_t port = 0;
    std::string fingerprint;
};

}  // namespace zem::Korvel::testing
