// zem::Korvel::GlimraUploader: uploads one live-trace capture file to the management plane
// through the host's upload script (given a JSON request on its standard input), removes the
// local file and then, unless it was asked to stop, hands the session's results to its
// completion. The generate id (the upload's token, also inside the manager URI) and the
// thumbprint are masked in every line and overwritten when the uploader is destroyed.
//
// Threads: Run executes once, on a thread of its own; RequestStop may come from any thread at
// any time. Reference counted: the session that started it and its thread each hold one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/refcounted.h"
#include "proto/glimra.pb.h"

namespace zem::Korvel {

// Where live trace finds the upload script and the data path's capture files. Tests point
// these at their own copies.
struct GlimraUploadTools {
    std::string python = "/usr/bin/python";
    std::string uploadScript = "/opt/tarvex/zem-korvel/libexec/sbundle-upload.py";
    std::string captureDir = "/tmp/glimra/pktcap/";  // ends with "/"
};
GlimraUploadTools GetGlimraUploadTools();
void SetGlimraUploadTools(const GlimraUploadTools& tools);

// Makes the capture directory when missing and leaves it a directory of this process's user
// with mode 0700 (the data path writes into it; no other user may place or swap files there).
// Every level above it must be root's or ours and, when others may write to it, sticky. False
// (logged) when the path is not absolute, a level on it is a link or fails those checks, the
// path is not a directory of ours (a file, another owner) or cannot be made or changed.
bool PrepareGlimraCaptureDir(const std::string& dir);

class GlimraUploader : public RefCounted<GlimraUploader, IRefCountable> {
  public:
    using Barrier = std::shared_ptr<const tarvex::zem::glimra::GlimraBarrierMsg>;
    using Response = std::shared_ptr<const tarvex::zem::glimra::GlimraResponseMsg>;
    // The application's OnUploadDone; its result is only logged.
    using Completion = std::function<int(const Barrier&, const Response&)>;

    // Copies every value; starts nothing. `completion` and `response` may be empty.
    GlimraUploader(std::string localPath, std::string generateId, std::string server, uint32_t port,
                   std::string thumbprint, Completion completion, Barrier barrier, Response response,
                   std::string managerUri);
    ~GlimraUploader() override;

    // The thread body: runs the script, removes the local file, calls the completion unless
    // stopped. A local path that exists but is not a regular file (a link, a pipe) is not
    // uploaded: the script does not run and the results are still delivered.
    void Run();
    // Asks Run to end: a running script is interrupted within about a second and the
    // completion is not called.
    void RequestStop() { stop_ = true; }
    bool StopRequested() const { return stop_; }
    // True once Run has returned from everything it does.
    bool Finished() const { return finished_; }

    // The script's request: one JSON object (see the upload script interface).
    std::string BuildRequest() const;
    // The same with the generate id and the manager URI masked, for the log.
    std::string MaskedRequest() const;

    const std::string& localPath() const { return localPath_; }
    // The barrier whose results the completion hands on (identifies the upload to its session).
    const Barrier& barrier() const { return barrier_; }

  private:
    std::string Request(const std::string& generateId, const std::string& managerUri) const;

    std::string localPath_;
    std::string generateId_;
    std::string server_;
    uint32_t port_;
    std::string thumbprint_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    Completion completion_;
    Barrier barrier_;
    Response response_;
    std::string managerUri_;
};

// The manager URI of a session's capture file: "api/v1/glimras/<id>/capturefile/<generate id>".
std::string GlimraManagerUri(uint64_t sessionId, const std::string& generateId);

// Overwrites `text` with zero bytes and empties it.
void WipeGlimraSecret(std::string& text);

}  // namespace zem::Korvel
