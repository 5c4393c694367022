#include "app/pktcap/pktcap_uploader.h"

#include "app/pktcap/pktcap_lookups.h"
#include "app/pktcap/pktcap_runner.h"
#include "framework/logger.h"
#include "platform/metrics/json_line_serializer.h"

namespace zem::Korvel {

namespace {

std::string Quoted(const std::string& text) {
    std::string out;
    metrics::AppendJsonString(out, text);
    return out;
}

bool SafePathPart(const std::string& part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

std::string Document(const std::string& localPath, const std::string& token, const std::string& urlPath,
                     const std::string& port, const std::string& server, const std::string& thumbprint) {
    std::string doc = "{\n";
    doc += "\t\"local_path\":" + Quoted(localPath) + ",\n";
    doc += "\t\"generate_id\":" + Quoted(token) + ",\n";
    doc += "\t\"manager_info\":{\n";
    doc += "\t\t\"manager_uri\":" + Quoted(urlPath) + ",\n";
    doc += "\t\t\"port\":" + port + ",\n";
    doc += "\t\t\"server\":" + Quoted(server) + ",\n";
    doc += "\t\t\"thumbprint\":" + Quoted(thumbprint) + "}\n";
    doc += "}\n";
    return doc;
}

}  // namespace

PktcapUploader::PktcapUploader(std::string sessionId, std::string localPath, std::string token,
                               std::string urlPath, std::string server, std::string port,
                               std::string thumbprint, std::function<void(const std::string&, int)> done)
    : sessionId_(std::move(sessionId)),
      localPath_(std::move(localPath)),
      token_(std::move(token)),
      urlPath_(std::move(urlPath)),
      server_(std::move(server)),
      thumbprint_(std::move(thumbprint)),
      done_(std::move(done)) {
    // The port goes into the document as a number: anything but digits would change it.
    port_ = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos ? port : "0";
}

PktcapUploader::~PktcapUploader() {
    WipeString(token_);
    WipeString(urlPath_);
    WipeString(thumbprint_);
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
        .put("Session %s uploader destructed, token %s, url %s and thumbprint %s cleared.",
             sessionId_.c_str(), token_.c_str(), urlPath_.c_str(), thumbprint_.c_str());
}

void PktcapUploader::BuildUploadParams(std::string& out) const {
    out += Document(localPath_, token_, urlPath_, port_, server_, thumbprint_);
}

std::string PktcapUploader::MaskedParams() const {
    return Document(localPath_, "******", "******", port_, server_, thumbprint_);
}

void PktcapUploader::Upload() {
    std::string params;
    BuildUploadParams(params);
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
        .put("Session %s starts to uploading file %s, parameters %s", sessionId_.c_str(), localPath_.c_str(),
             MaskedParams().c_str());
    const PktcapTools tools = GetPktcapTools();
    std::string out, err;
    int rc = InvokeCmd({tools.python, tools.uploadScript}, params, &out, &err, kPktcapUploadTimeout, &stop_);
    WipeString(params);
    if (rc != 0) {
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap")
            .put("Session %s failed to upload file %s, ret %d, error %s", sessionId_.c_str(),
                 localPath_.c_str(), rc, err.c_str());
    } else {
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("Session %s uploaded file %s", sessionId_.c_str(), localPath_.c_str());
    }
    if (done_) done_(sessionId_, rc);
}

std::string PktcapUploadPath(const std::string& sessionId, const std::string& token) {
    if (!SafePathPart(sessionId) || !SafePathPart(token)) return "";
    return "api/v1/pktcap/session/" + sessionId + "/capturefile/" + token;
}

}  // namespace zem::Korvel
