// Hands one capture file to the management plane's HTTPS repository through the host's upload
// script, which reads a JSON parameter document on its standard input. The upload token, the
// URL path and the thumbprint are overwritten with zero bytes when the uploader is destroyed
// and never logged in the clear.
//
// Threads: Upload runs once on a work-group thread; Stop may come from any thread. Reference
// counted: the session and the work item each hold a reference.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "framework/refcounted.h"

namespace zem::Korvel {

// How long one run of the upload script may take before its process group is killed.
inline constexpr std::chrono::minutes kPktcapUploadTimeout{10};

class PktcapUploader : public RefCounted<PktcapUploader, IRefCountable> {
  public:
    // `done` (may be empty) receives the session id and the result of Upload: 0 uploaded, -1 not
    // (the script failed, could not run or was stopped).
    PktcapUploader(std::string sessionId, std::string localPath, std::string token, std::string urlPath,
                   std::string server, std::string port, std::string thumbprint,
                   std::function<void(const std::string&, int)> done);
    ~PktcapUploader() override;

    // Asks a running upload to end; the script is interrupted within about a second.
    void Stop() { stop_ = true; }

    // Runs the upload script to its end and calls the completion.
    void Upload();

    // Appends the parameter document to `out`.
    void BuildUploadParams(std::string& out) const;

    // The parameter document with the token's values masked, for the log.
    std::string MaskedParams() const;

  private:
    std::string sessionId_;
    std::string localPath_;
    std::string token_;
    std::string urlPath_;
    std::string server_;
    std::string port_;
    std::string thumbprint_;
    std::function<void(const std::string&, int)> done_;
    std::atomic<bool> stop_{false};
};

// The repository path of a session's capture file: "api/v1/pktcap/session/<id>/capturefile/<token>".
// Empty when the id or the token is empty, is "." or "..", or holds "/", "\" or a control
// character, so neither can change the path.
std::string PktcapUploadPath(const std::string& sessionId, const std::string& token);

}  // namespace zem::Korvel
