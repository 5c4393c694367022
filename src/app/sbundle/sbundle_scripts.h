// The two scripts of a processing pass, run through ExecuteCmd: the collect script that builds
// the bundle and the upload script that sends it on. Both run with the environment
// "PYTHONIOENCODING=utf-8" alone. Called by the worker loop; safe on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace zem::Korvel {

// How long each script may run before its process group is killed.
inline constexpr std::chrono::minutes kCollectScriptTimeout{30};
inline constexpr std::chrono::minutes kUploadScriptTimeout{30};

// Where the interpreter and the scripts are; the defaults are the host's paths.
struct SbundlePaths {
    std::string python = "/usr/bin/python";
    std::string collectScript = "/opt/tarvex/zem-korvel/libexec/sbundle-collect.py";
    std::string uploadScript = "/opt/tarvex/zem-korvel/libexec/sbundle-upload.py";
    // Where the collect script writes the bundle; the only place a bundle is removed from.
    std::string targetDirectory = "/tmp";
};

// Runs the collect script with the target directory, the request text, the content filter,
// the collect number and "true" or "false", and an empty input. Returns its exit status or -1
// (after the error line OPS60014 for any non-zero result), or kScriptStopped without an error
// line when the stop ended it. `running` as for ExecuteCmd.
int RunCollectScript(const SbundlePaths& paths, const std::string& targetDirectory,
                     const std::string& requestText, const std::string& contentFilter, bool collectFlag,
                     uint32_t collectNumber, std::string* out, std::string* err,
                     const std::atomic<bool>* running);

// Runs the upload script with the bundle path as its argument and `request` as its input.
// Returns its exit status or -1 (after the error line OPS60015 for any non-zero result, in
// which `secret`, when not empty, is shown as "****"), or kScriptStopped without an error line
// when the stop ended it.
int RunUploadScript(const SbundlePaths& paths, const std::string& request, const std::string& bundlePath,
                    std::string* out, std::string* err, const std::atomic<bool>* running,
                    const std::string& secret);

// `text` with every occurrence of `secret` (when not empty) replaced by "****".
std::string MaskSecret(const std::string& text, const std::string& secret);

}  // namespace zem::Korvel
