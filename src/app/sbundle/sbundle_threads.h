// The two loops of the support bundle, each run for the application's whole life on one thread
// of the "sbundle" work group: the worker loop takes the accepted request out of the worker
// record, runs the collect script, builds the upload request, runs the upload script and records
// the outcome; the status-check loop cancels a request whose requester stopped polling. Both
// pause on the SbundleClock between passes and end at their next test of their running flag
// (workerRunning, statusCheckRunning) once Stop cleared it. The record's lock is taken for each
// step and never held while a script runs.
#pragma once

#include <string>

#include "app/sbundle/sbundle_clock.h"
#include "app/sbundle/sbundle_scripts.h"
#include "framework/refcounted.h"

namespace zem::Korvel {

// The pause between two passes of either loop, and the age of the last status request after
// which an active request is cancelled (seconds).
inline constexpr double kSbundlePassSeconds = 5.0;
inline constexpr double kSbundleStatusExpirySeconds = 3000.0;

// Under the lock: sets the state to 7 and returns the upload request for `bundlePath` written
// from the record; the file server's credentials are wiped from the record once written.
std::string BuildUploadRequest(const std::string& bundlePath);

class SupportBundleWorkerThread : public RefCounted<SupportBundleWorkerThread, IRefCountable> {
  public:
    // `clock` must outlive the loop.
    SupportBundleWorkerThread(SbundlePaths paths, SbundleClock& clock)
        : paths_(std::move(paths)), clock_(clock) {}

    // The worker loop; returns once workerRunning is clear.
    void Run();
    // One processing pass (the loop's body after its pause).
    void RunPass();

  private:
    void ProcessRequest();

    const SbundlePaths paths_;
    SbundleClock& clock_;
};

class SupportBundleStatusCheckThread : public RefCounted<SupportBundleStatusCheckThread, IRefCountable> {
  public:
    explicit SupportBundleStatusCheckThread(SbundleClock& clock) : clock_(clock) {}

    // The status-check loop; returns once statusCheckRunning is clear.
    void Run();
    // One test of the record's last status time.
    void CheckOnce();

  private:
    SbundleClock& clock_;
};

}  // namespace zem::Korvel
