// The agent's health record, which the health-agent notification handler reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/hvia/timestamp.h"

// One per process, created by the bring-up and shared by pointer with the support-bundle client
// and the alarms provider. Each field has one writer and is read and written as one atomic
// value, without a lock, from any thread.
struct zem_YQMetricKorvelMetricPage {
    // The health agent's timestamp (milliseconds) when the page was created.
    std::atomic<uint64_t> start_time{0};
    // The transport-node proxy connection state last reported.
    std::atomic<bool> tn_proxy_connected{false};
    // Whether the alarms provider's own connection is up.
    std::atomic<bool> alarms_provider_up{false};
    // 0 idle, 1 processing, 2 last collection failed, 3 last upload failed.
    std::atomic<uint64_t> support_bundle_status{0};
};

namespace zem {

enum SupportBundleStatus : uint64_t {
    SUPPORT_BUNDLE_IDLE = 0,
    SUPPORT_BUNDLE_PROCESSING = 1,
    SUPPORT_BUNDLE_LAST_COLLECTION_FAILED = 2,
    SUPPORT_BUNDLE_LAST_UPLOAD_FAILED = 3,
};

using KorvelMetricPagePtr = std::shared_ptr<zem_YQMetricKorvelMetricPage>;

// A zero-filled page whose start time is the health agent's current timestamp.
inline KorvelMetricPagePtr CreateKorvelMetricPage() {
    auto page = std::make_shared<zem_YQMetricKorvelMetricPage>();
    page->start_time.store(hvia::GetTimestamp());
    return page;
}

// The text that the health report gives for a support-bundle state; "UP" for idle and for any
// value outside the four states.
inline const char* SupportBundleStatusText(uint64_t status) {
    switch (status) {
        case SUPPORT_BUNDLE_PROCESSING:
            return "PROCESSING";
        case SUPPORT_BUNDLE_LAST_COLLECTION_FAILED:
            return "LAST_COLLECTION_FAILED";
        case SUPPORT_BUNDLE_LAST_UPLOAD_FAILED:
            return "LAST_UPLOAD_FAILED";
        default:
            return "UP";
    }
}

}  // namespace zem
