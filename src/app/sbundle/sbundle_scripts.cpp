#include "app/sbundle/sbundle_scripts.h"

#include <vector>

#include "app/sbundle/execute_cmd.h"
#include "framework/logger.h"

namespace zem::Korvel {

std::string MaskSecret(const std::string& text, const std::string& secret) {
    if (secret.empty()) return text;
    std::string out;
    size_t start = 0;
    for (size_t at; (at = text.find(secret, start)) != std::string::npos; start = at + secret.size()) {
        out.append(text, start, at - start);
        out += "****";
    }
    out.append(text, start, std::string::npos);
    return out;
}

int RunCollectScript(const SbundlePaths& paths, const std::string& targetDirectory,
                     const std::string& requestText, const std::string& contentFilter, bool collectFlag,
                     uint32_t collectNumber, std::string* out, std::string* err,
                     const std::atomic<bool>* running) {
    const std::vector<std::string> args = {paths.python,
                                           paths.collectScript,
                                           targetDirectory,
                                           requestText,
                                           contentFilter,
                                           std::to_string(collectNumber),
                                           collectFlag ? "true" : "false"};
    int rc = ExecuteCmd(args, std::string(), out, err, kCollectScriptTimeout, running);
    if (rc != 0 && rc != kScriptStopped) {
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60014").c_str())
            .put("Error invoking collect script, ret: %d, output: %s, error: %s\n", rc,
                 out ? out->c_str() : "", err ? err->c_str() : "");
    }
    return rc;
}

int RunUploadScript(const SbundlePaths& paths, const std::string& request, const std::string& bundlePath,
                    std::string* out, std::string* err, const std::atomic<bool>* running,
                    const std::string& secret) {
    const std::vector<std::string> args = {paths.python, paths.uploadScript, bundlePath};
    int rc = ExecuteCmd(args, request, out, err, kUploadScriptTimeout, running);
    if (rc != 0 && rc != kScriptStopped) {
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60015").c_str())
            .put("Error invoking upload script, ret: %d, output: %s, error: %s\n", rc,
                 MaskSecret(out ? *out : std::string(), secret).c_str(),
                 MaskSecret(err ? *err : std::string(), secret).c_str());
    }
    return rc;
}

}  // namespace zem::Korvel
